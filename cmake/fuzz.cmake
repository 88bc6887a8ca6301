# The adapter-walk fuzzer. libFuzzer comes with clang, not with the project's g++, so the
# fuzzer and the code under test are compiled by clang here, each with its own coverage and
# sanitizer instrumentation, and linked with clang's i386 fuzzer runtime.
find_program(ORVANE_CLANGXX NAMES clang++ clang++-14)
if(NOT ORVANE_CLANGXX)
  message(STATUS "clang++ not found: the adapter-walk fuzzer is not built")
  return()
endif()

set(ORVANE_FUZZ_FLAGS
  -m32 -std=c++17 -g -O1 -fno-omit-frame-pointer
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
  -I${CMAKE_SOURCE_DIR})
set(ORVANE_FUZZ_SOURCES
  fuzz/adapter_walk_fuzzer.cpp
  plugin/commands/adapter_walk.cpp
  plugin/commands/utf8_to_wide.cpp
  plugin/system/linux/heap.cpp
  plugin/system/linux/utf8_standin.cpp)
set(ORVANE_FUZZ_DIR ${CMAKE_BINARY_DIR}/fuzz)
set(ORVANE_FUZZER ${CMAKE_BINARY_DIR}/bin/adapter_walk_fuzzer)

set(ORVANE_FUZZ_OBJECTS)
foreach(source ${ORVANE_FUZZ_SOURCES})
  string(MAKE_C_IDENTIFIER ${source} stem)
  set(object ${ORVANE_FUZZ_DIR}/${stem}.o)
  # The depfile makes a change to any header the source includes rebuild the object.
  add_custom_command(OUTPUT ${object}
    COMMAND ${ORVANE_CLANGXX} ${ORVANE_FUZZ_FLAGS} -MD -MF ${object}.d -c ${CMAKE_SOURCE_DIR}/${source} -o ${object}
    DEPENDS ${CMAKE_SOURCE_DIR}/${source}
    DEPFILE ${object}.d
    COMMENT "clang (fuzzer) ${source}"
    VERBATIM)
  list(APPEND ORVANE_FUZZ_OBJECTS ${object})
endforeach()

add_custom_command(OUTPUT ${ORVANE_FUZZER}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bin
  COMMAND ${ORVANE_CLANGXX} ${ORVANE_FUZZ_FLAGS} ${ORVANE_FUZZ_OBJECTS} -o ${ORVANE_FUZZER}
  DEPENDS ${ORVANE_FUZZ_OBJECTS}
  COMMENT "Linking the adapter-walk fuzzer"
  VERBATIM)
add_custom_target(adapter_walk_fuzzer ALL DEPENDS ${ORVANE_FUZZER})

# A short run with a fixed seed and run count from the committed corpus; new inputs go to
# a scratch folder that the run empties first, so every run does the same work. The run
# count keeps it to well under a minute under qemu; scripts/fuzz.sh makes the long runs.
set(ORVANE_FUZZ_SHORT_RUNS 1000)
add_test(NAME adapter_walk_fuzz_short
  COMMAND ${CMAKE_SOURCE_DIR}/fuzz/short_run.sh
          ${ORVANE_FUZZER} ${ORVANE_FUZZ_DIR}/short-run ${CMAKE_SOURCE_DIR}/fuzz/corpus
          ${ORVANE_FUZZ_SHORT_RUNS})
set_tests_properties(adapter_walk_fuzz_short PROPERTIES
  ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0" TIMEOUT 300 LABELS fuzz)
