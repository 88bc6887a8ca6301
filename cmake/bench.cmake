# Google Benchmark programs over the plug-in's own objects and the simulated host.
#
# The benchmark preset (ORVANE_BENCH, optimised and without sanitizers) builds them to be
# run by scripts/bench.sh. The everyday build compiles and links the same program under
# its sanitizers but never runs it, so that a change that breaks the benchmarks shows in
# CI at the cost of one compile; without the library it is skipped.
option(ORVANE_BENCH "Build the benchmarks to be run, optimised and without sanitizers" OFF)

if(ORVANE_BENCH)
  if(ORVANE_SANITIZE)
    message(FATAL_ERROR "ORVANE_BENCH needs ORVANE_SANITIZE=OFF: sanitizers would be measured")
  endif()
  find_package(benchmark REQUIRED)
else()
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    message(STATUS "Google Benchmark for i386 not found: the benchmarks are not compiled")
    return()
  endif()
endif()

add_executable(orvane-bench
  ${CMAKE_SOURCE_DIR}/bench/bench_support.cpp
  ${CMAKE_SOURCE_DIR}/bench/text_array_bench.cpp
  ${CMAKE_SOURCE_DIR}/bench/command_bench.cpp
  ${ORVANE_PLUGIN_OBJECTS})
target_link_libraries(orvane-bench PRIVATE orvane_host benchmark::benchmark benchmark::benchmark_main)
target_compile_options(orvane-bench PRIVATE ${ORVANE_WARNINGS})
set_target_properties(orvane-bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
