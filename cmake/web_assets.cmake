# The web UI is built with Vite into the build tree, then every file is compressed into
# a generated source. Without TQ_BUILD_WEB a placeholder page is embedded instead, which
# keeps native-only builds fast and free of Node.js.
set(TQ_WEB_DIR "${CMAKE_SOURCE_DIR}/web")
set(TQ_WEB_DIST "${CMAKE_BINARY_DIR}/web-dist")
include("${CMAKE_CURRENT_LIST_DIR}/notices.cmake")

function(tq_web_build out_dir_var stamp_var)
  if(TQ_BUILD_WEB)
    file(GLOB_RECURSE _web_sources CONFIGURE_DEPENDS
      "${TQ_WEB_DIR}/src/*" "${TQ_WEB_DIR}/public/*")
    set(_stamp "${CMAKE_BINARY_DIR}/web-dist.stamp")
    tq_native_notice_rule()
    add_custom_command(
      OUTPUT "${_stamp}"
      COMMAND ${CMAKE_COMMAND} -E env "TQ_NATIVE_NOTICE=${TQ_NATIVE_NOTICE}"
              npm run --silent build -- --outDir "${TQ_WEB_DIST}" --emptyOutDir
      COMMAND ${CMAKE_COMMAND} -E touch "${_stamp}"
      WORKING_DIRECTORY "${TQ_WEB_DIR}"
      DEPENDS ${_web_sources} "${TQ_WEB_DIR}/index.html" "${TQ_WEB_DIR}/package.json"
              "${TQ_WEB_DIR}/vite.config.ts" "${TQ_WEB_DIR}/tsconfig.json"
              "${TQ_WEB_DIR}/build/third_party_notices.mjs" "${TQ_NATIVE_NOTICE}"
      COMMENT "Building the web UI"
      VERBATIM)
    set(${out_dir_var} "${TQ_WEB_DIST}" PARENT_SCOPE)
    set(${stamp_var} "${_stamp}" PARENT_SCOPE)
  else()
    set(${out_dir_var} "${CMAKE_SOURCE_DIR}/src/app_config/placeholder" PARENT_SCOPE)
    file(GLOB _placeholder CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/app_config/placeholder/*")
    set(${stamp_var} ${_placeholder} PARENT_SCOPE)
  endif()
endfunction()
