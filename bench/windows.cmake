# The Windows build's benchmark: relay start under Wine beside the same trivial program
# as on Linux, built the same way (bench/startup/relay_start_wine.sh runs it).
add_executable(bench_trivial "${CMAKE_SOURCE_DIR}/bench/startup/trivial.cpp")
set_target_properties(bench_trivial PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
