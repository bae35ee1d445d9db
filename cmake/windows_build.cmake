# The Windows build (cross-compiled with cmake/mingw-w64.cmake): relay mode and the
# Windows backends with their tests. Window mode is not part of it: WebView2's SDK is
# not available to this build. Only header-only libraries come from the build machine,
# through a folder that holds nothing but them (the whole /usr/include would bring the
# build machine's C library headers).
set(TQ_WINDOWS_INCLUDE "${CMAKE_BINARY_DIR}/header-only")
file(MAKE_DIRECTORY "${TQ_WINDOWS_INCLUDE}")
foreach(header_folder nlohmann fmt toml++)
  if(NOT EXISTS "${TQ_WINDOWS_INCLUDE}/${header_folder}")
    file(CREATE_LINK "/usr/include/${header_folder}" "${TQ_WINDOWS_INCLUDE}/${header_folder}" SYMBOLIC)
  endif()
endforeach()

add_library(tq_header_only INTERFACE)
target_include_directories(tq_header_only SYSTEM INTERFACE "${TQ_WINDOWS_INCLUDE}")
target_compile_definitions(tq_header_only INTERFACE FMT_HEADER_ONLY=1)

# Windows 10 and later; Unicode entry points.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
# No MinGW runtime DLL has to be found next to the programs. Stripped: Wine reads a
# program's whole image at every start, and debug sections would make it several times
# larger.
add_link_options(-static -s)

set(_src "${CMAKE_SOURCE_DIR}/src")
set(_win "${_src}/platform/windows")

add_library(tq_core_minimal STATIC
  ${_src}/core/base64.cpp
  ${_src}/core/json.cpp
  ${_src}/core/os_error.cpp
  ${_src}/core/process/child.cpp
  ${_src}/core/process/command.cpp
  ${_src}/core/process/line_tail.cpp
  ${_src}/core/process/stream.cpp
  ${_src}/core/random.cpp
  ${_src}/core/text.cpp
  ${_src}/core/tool_search.cpp
  ${_src}/core/utf8.cpp
  ${_win}/executable_path.cpp
  ${_win}/paths.cpp
  ${_win}/child_process.cpp
  ${_win}/process_pipes.cpp
  ${_win}/process_run.cpp
  ${_win}/process_text.cpp
  ${_win}/random_source.cpp
  ${_win}/tool_files.cpp
  ${_win}/wide.cpp
)
target_include_directories(tq_core_minimal PUBLIC "${_src}")
target_link_libraries(tq_core_minimal PUBLIC tq_header_only tq_version PRIVATE bcrypt shell32 ole32 uuid)

add_library(tq_version STATIC ${_src}/app_config/version.cpp)
target_include_directories(tq_version PRIVATE "${_src}")
target_compile_definitions(tq_version PRIVATE TQ_VERSION_TEXT="${TQ_VERSION}")

add_library(tq_mcp_relay STATIC
  ${_src}/mcp/protocol.cpp
  ${_src}/mcp/ipc.cpp
  ${_src}/mcp/relay.cpp
  ${_win}/mcp_pipe.cpp
  ${_win}/relay_launch.cpp
)
target_link_libraries(tq_mcp_relay PUBLIC tq_core_minimal PRIVATE advapi32)
# One translation unit per library: the portable sources come before the Windows ones,
# so that no macro of <windows.h> reaches them.
set_target_properties(tq_mcp_relay PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)

add_library(tq_run_mode STATIC ${_src}/app/run_mode.cpp)
target_include_directories(tq_run_mode PUBLIC "${_src}")

add_executable(tessavel-quorvan ${_win}/main.cpp)
target_link_libraries(tessavel-quorvan PRIVATE tq_mcp_relay tq_run_mode)
set_target_properties(tessavel-quorvan PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")

# The value store over the Credential Manager, without the command surface.
add_library(tq_secure_store_windows STATIC
  ${_src}/secure_store/store.cpp
  ${_win}/credential_manager.cpp
)
target_link_libraries(tq_secure_store_windows PUBLIC tq_core_minimal PRIVATE advapi32)
set_target_properties(tq_secure_store_windows PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)

if(TQ_BUILD_TESTS)
  enable_testing()
  include(tests/windows.cmake)
endif()
if(TQ_BUILD_BENCH)
  include(bench/windows.cmake OPTIONAL)
endif()
