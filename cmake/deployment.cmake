# Turns the deployment file (a flat JSON object of strings) into a generated header
# `tq/deployment.h` with one constant per member, so that no value is read at run time.
file(READ "${TQ_DEPLOYMENT}" _tq_deployment_json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TQ_DEPLOYMENT}")
string(JSON _tq_count LENGTH "${_tq_deployment_json}")
math(EXPR _tq_last "${_tq_count} - 1")
set(_tq_lines "")
# A test deployment may name a certificate authority for its TLS runs, as a path inside
# the build folder; production names none and trusts the system's store alone.
set(TQ_TEST_AUTHORITY "")
foreach(_i RANGE ${_tq_last})
  string(JSON _key MEMBER "${_tq_deployment_json}" ${_i})
  string(JSON _value GET "${_tq_deployment_json}" "${_key}")
  if(_key STREQUAL "test_certificate_authority" AND NOT _value STREQUAL "")
    set(TQ_TEST_AUTHORITY "${CMAKE_BINARY_DIR}/${_value}")
    set(_value "${TQ_TEST_AUTHORITY}")
  endif()
  string(REPLACE "\\" "\\\\" _value "${_value}")
  string(REPLACE "\"" "\\\"" _value "${_value}")
  string(APPEND _tq_lines "inline constexpr std::string_view ${_key} = \"${_value}\";\n")
endforeach()
if(NOT _tq_deployment_json MATCHES "\"test_certificate_authority\"")
  string(APPEND _tq_lines "inline constexpr std::string_view test_certificate_authority = \"\";\n")
endif()
# The authority is made once per build folder, so that the program built here and the dev
# cloud started for its tests agree on it; its key never leaves the build folder.
if(TQ_TEST_AUTHORITY AND NOT EXISTS "${TQ_TEST_AUTHORITY}")
  get_filename_component(_tq_authority_dir "${TQ_TEST_AUTHORITY}" DIRECTORY)
  get_filename_component(_tq_authority_name "${TQ_TEST_AUTHORITY}" NAME_WE)
  file(MAKE_DIRECTORY "${_tq_authority_dir}")
  execute_process(
    COMMAND openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650
            -subj "/CN=Tessavel Quorvan test authority" -addext "basicConstraints=critical,CA:TRUE"
            -addext "keyUsage=critical,keyCertSign,cRLSign"
            -keyout "${_tq_authority_dir}/${_tq_authority_name}-key.pem" -out "${TQ_TEST_AUTHORITY}"
    RESULT_VARIABLE _tq_openssl OUTPUT_QUIET ERROR_QUIET)
  if(NOT _tq_openssl EQUAL 0)
    message(FATAL_ERROR "openssl could not make the test certificate authority ${TQ_TEST_AUTHORITY}")
  endif()
endif()
set(TQ_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
file(CONFIGURE OUTPUT "${TQ_GENERATED_DIR}/tq/deployment.h" CONTENT
"// Generated from the deployment file at configure time. Do not edit.
#pragma once
#include <string_view>

namespace tq::deployment {
${_tq_lines}}
")
