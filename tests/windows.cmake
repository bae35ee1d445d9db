# Tests of the Windows build, run under Wine through CTest's cross-compiling emulator.
# They are one program (every Wine start is a process start of its own, and one program
# is one compiler run), listed in CTest by group with a GoogleTest filter each.
add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
foreach(gtest_target gtest gtest_main)
  target_compile_options(${gtest_target} PRIVATE -Wno-error)
endforeach()

set(_tests "${CMAKE_SOURCE_DIR}/tests")

# The MCP protocol and frame tests are the same sources as on Linux; they come first in
# the one translation unit, before any source that includes <windows.h>.
add_executable(windows_tests
  ${_tests}/mcp/protocol_test.cpp
  ${_tests}/mcp/frames_test.cpp
  ${_tests}/mcp/connection_pair_windows.cpp
  ${_tests}/platform/windows/credential_manager_test.cpp
  ${_tests}/platform/windows/loopback_socket_test.cpp
  ${_tests}/platform/windows/pipe_test.cpp
  ${_tests}/platform/windows/process_test.cpp
  ${_tests}/platform/windows/relay_process_test.cpp
)
target_include_directories(windows_tests PRIVATE "${_tests}")
# Wine sees the build machine's root as drive Z:.
target_compile_definitions(windows_tests PRIVATE TQ_SOURCE_DIR="Z:${CMAKE_SOURCE_DIR}")
target_link_libraries(windows_tests PRIVATE tq_mcp_relay tq_secure_store tq_loopback_socket advapi32 ws2_32 gtest_main)
set_target_properties(windows_tests PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}"
  UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
add_dependencies(windows_tests tessavel-quorvan tq_windows_child)

# A stand-in child for the process tests: sleeps, echoes, or starts a grandchild.
add_executable(tq_windows_child ${_tests}/platform/windows/child_helper.cpp)
set_target_properties(tq_windows_child PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")

# name, GoogleTest filter
set(_groups
  mcp_protocol_test "Protocol.*"
  mcp_frames_test "Frames.*:RequestLine.*"
  windows_pipe_test "PipeName.*:Pipe.*"
  windows_relay_process_test "RelayProcess.*"
  windows_credential_manager_test "CredentialManager.*"
  windows_loopback_socket_test "LoopbackSocket.*"
  windows_process_test "ToolLookup.*:ToolSearchPath.*:ChildProcess.*:KnownFolders.*:RandomSource.*")
while(_groups)
  list(POP_FRONT _groups _name _filter)
  add_test(NAME ${_name} COMMAND windows_tests --gtest_color=no "--gtest_filter=${_filter}")
  set_tests_properties(${_name} PROPERTIES LABELS "unit;windows" TIMEOUT 120)
endwhile()
# The user's pipe name is one per user: the tests that listen on it take turns.
set_tests_properties(windows_pipe_test windows_relay_process_test PROPERTIES RESOURCE_LOCK windows_user_pipe)
