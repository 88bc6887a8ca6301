# The fuzzers. libFuzzer comes with clang, not with the project's g++, so each fuzzer and
# the code under test are compiled by clang here, with sanitizer instrumentation, and
# linked with clang's i386 fuzzer runtime. Only the code under test carries coverage
# instrumentation, so that coverage steers the search through it and not through the
# simulated host or the checks.
find_program(ORVANE_CLANGXX NAMES clang++ clang++-14)
if(NOT ORVANE_CLANGXX)
  message(STATUS "clang++ not found: the fuzzers are not built")
  return()
endif()

set(ORVANE_FUZZ_COMMON_FLAGS
  -m32 -std=c++17 -g -O1 -fno-omit-frame-pointer
  -fsanitize=address,undefined -fno-sanitize-recover=all
  -I${CMAKE_SOURCE_DIR})
set(ORVANE_FUZZ_DIR ${CMAKE_BINARY_DIR}/fuzz)

# Compiles one source for fuzzer NAME into ${NAME}_objects; COVERAGE adds the coverage
# instrumentation that steers the fuzzer.
function(orvane_fuzz_object name source coverage)
  string(MAKE_C_IDENTIFIER ${source} stem)
  set(object ${ORVANE_FUZZ_DIR}/${name}/${stem}.o)
  set(flags ${ORVANE_FUZZ_COMMON_FLAGS})
  if(coverage)
    list(APPEND flags -fsanitize=fuzzer-no-link)
  endif()
  # The depfile makes a change to any header the source includes rebuild the object.
  add_custom_command(OUTPUT ${object}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ORVANE_FUZZ_DIR}/${name}
    COMMAND ${ORVANE_CLANGXX} ${flags} -MD -MF ${object}.d -c ${CMAKE_SOURCE_DIR}/${source} -o ${object}
    DEPENDS ${CMAKE_SOURCE_DIR}/${source}
    DEPFILE ${object}.d
    COMMENT "clang (${name}) ${source}"
    VERBATIM)
  set(${name}_objects ${${name}_objects} ${object} PARENT_SCOPE)
endfunction()

# The fuzzer NAME: its own source and the code under test with coverage, SUPPORT without.
# A short run with a fixed seed and run count from the committed seed corpus joins the
# test suite as ${NAME}_fuzz_short; new inputs go to a scratch folder that the run
# empties first, so every run does the same work. scripts/fuzz.sh makes the long runs.
function(orvane_fuzzer name short_runs)
  cmake_parse_arguments(FUZZ "" "" "UNDER_TEST;SUPPORT" ${ARGN})
  set(${name}_objects)
  orvane_fuzz_object(${name} fuzz/${name}_fuzzer.cpp ON)
  foreach(source ${FUZZ_UNDER_TEST})
    orvane_fuzz_object(${name} ${source} ON)
  endforeach()
  foreach(source ${FUZZ_SUPPORT})
    orvane_fuzz_object(${name} ${source} OFF)
  endforeach()
  set(fuzzer ${CMAKE_BINARY_DIR}/bin/${name}_fuzzer)
  add_custom_command(OUTPUT ${fuzzer}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bin
    COMMAND ${ORVANE_CLANGXX} ${ORVANE_FUZZ_COMMON_FLAGS} -fsanitize=fuzzer ${${name}_objects} -o ${fuzzer}
    DEPENDS ${${name}_objects}
    COMMENT "Linking the ${name} fuzzer"
    VERBATIM)
  add_custom_target(${name}_fuzzer ALL DEPENDS ${fuzzer})
  add_test(NAME ${name}_fuzz_short
    COMMAND ${CMAKE_SOURCE_DIR}/fuzz/short_run.sh
            ${fuzzer} ${ORVANE_FUZZ_DIR}/${name}/short-run ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name}
            ${short_runs})
  # Under qemu-i386 a crash can end the run with exit code 0: libFuzzer's closing line
  # says it went through every run.
  set_tests_properties(${name}_fuzz_short PROPERTIES
    TIMEOUT 300 LABELS fuzz
    PASS_REGULAR_EXPRESSION "Done ${short_runs} runs in" FAIL_REGULAR_EXPRESSION "ERROR: ")
endfunction()

# The adapter walk over generated chains of adapter records. 1,000 inputs keep its short
# run to well under a minute under qemu.
orvane_fuzzer(adapter_walk 1000
  UNDER_TEST
    plugin/commands/adapter_walk.cpp
    plugin/commands/utf8_to_wide.cpp
    plugin/system/linux/heap.cpp
    plugin/system/linux/utf8_standin.cpp
  SUPPORT
    host/sim/adapter_laying.cpp)

# The whole command under host fault schedules, with the simulated host, the sweeps'
# checks and their allocation count linked in. A command takes some 20 ms here, so the
# short run makes 500.
orvane_fuzzer(host_schedule 500
  UNDER_TEST
    ${ORVANE_PORTABLE_SOURCES}
    ${ORVANE_HOST_SOURCES}
    ${ORVANE_LINUX_PLATFORM}
    plugin/system/linux/adapters_standin.cpp
    plugin/system/linux/utf8_standin.cpp
  SUPPORT
    host/load/call_watch.cpp
    host/sim/fault_schedule.cpp
    host/sim/sim_host.cpp
    host/sim/sim_host_memory.cpp
    host/sim/sim_host_values.cpp
    host/sim/harness.cpp
    host/check/command_run.cpp
    tests/support/alloc_counter.cpp
    tests/support/command_run.cpp
    tests/support/schedule_run.cpp)

# The judge under whatever a plug-in may leave behind: a fake plug-in made of the input
# writes the outputs, and the judge and the tool's reading of them must stay inside every
# block. A run takes well under a millisecond of the judge's own, so the short run makes
# 2,000.
orvane_fuzzer(plugin_outputs 2000
  UNDER_TEST
    host/check/command_run.cpp
    host/sim/sim_host.cpp
    host/sim/sim_host_memory.cpp
    host/sim/sim_host_values.cpp
    tool/report.cpp
  SUPPORT
    host/load/call_watch.cpp
    host/sim/fault_schedule.cpp
    host/sim/harness.cpp)
