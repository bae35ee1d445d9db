# Turns the deployment file (a flat JSON object of strings) into a generated header
# `tq/deployment.h` with one constant per member, so that no value is read at run time.
file(READ "${TQ_DEPLOYMENT}" _tq_deployment_json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TQ_DEPLOYMENT}")
string(JSON _tq_count LENGTH "${_tq_deployment_json}")
math(EXPR _tq_last "${_tq_count} - 1")
set(_tq_lines "")
foreach(_i RANGE ${_tq_last})
  string(JSON _key MEMBER "${_tq_deployment_json}" ${_i})
  string(JSON _value GET "${_tq_deployment_json}" "${_key}")
  string(REPLACE "\\" "\\\\" _value "${_value}")
  string(REPLACE "\"" "\\\"" _value "${_value}")
  string(APPEND _tq_lines "inline constexpr std::string_view ${_key} = \"${_value}\";\n")
endforeach()
set(TQ_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
file(CONFIGURE OUTPUT "${TQ_GENERATED_DIR}/tq/deployment.h" CONTENT
"// Generated from the deployment file at configure time. Do not edit.
#pragma once
#include <string_view>

namespace tq::deployment {
${_tq_lines}}
")
