# Tests of the Windows build, run under Wine through CTest's cross-compiling emulator.
# Each test program is one CTest test: every Wine start costs a process start of its own,
# so listing the cases separately would only make the run slower.
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
foreach(gtest_target gtest gtest_main gmock gmock_main)
  target_compile_options(${gtest_target} PRIVATE -Wno-error)
endforeach()

set(_tests "${CMAKE_SOURCE_DIR}/tests")
# Wine sees the build machine's root as drive Z:.
set(TQ_WINDOWS_SOURCE_DIR "Z:${CMAKE_SOURCE_DIR}")

function(tq_windows_test name)
  cmake_parse_arguments(T "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE "${_tests}")
  target_compile_definitions(${name} PRIVATE TQ_SOURCE_DIR="${TQ_WINDOWS_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${T_LIBS} gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES LABELS "unit;windows" TIMEOUT ${T_TIMEOUT})
  if(T_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
endfunction()

# The same sources as on Linux.
tq_windows_test(mcp_protocol_test
  SOURCES ${_tests}/mcp/protocol_test.cpp
  LIBS tq_mcp_relay)
tq_windows_test(mcp_frames_test
  SOURCES ${_tests}/mcp/frames_test.cpp ${_tests}/mcp/connection_pair_windows.cpp
  LIBS tq_mcp_relay)

# A stand-in child for the process tests: sleeps, echoes, or starts a grandchild.
add_executable(tq_windows_child ${_tests}/platform/windows/child_helper.cpp)
set_target_properties(tq_windows_child PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")

# The user's pipe name is one per user: the tests that listen on it take turns.
tq_windows_test(windows_pipe_test RESOURCE_LOCK windows_user_pipe
  SOURCES ${_tests}/platform/windows/pipe_test.cpp
  LIBS tq_mcp_relay)
tq_windows_test(windows_relay_process_test RESOURCE_LOCK windows_user_pipe
  SOURCES ${_tests}/platform/windows/relay_process_test.cpp
  LIBS tq_mcp_relay)
add_dependencies(windows_relay_process_test tessavel-quorvan)

tq_windows_test(windows_credential_manager_test
  SOURCES ${_tests}/platform/windows/credential_manager_test.cpp
  LIBS tq_secure_store_windows advapi32)

tq_windows_test(windows_process_test
  SOURCES ${_tests}/platform/windows/process_test.cpp
  LIBS tq_core_minimal)
add_dependencies(windows_process_test tq_windows_child)
