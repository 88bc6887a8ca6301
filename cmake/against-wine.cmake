# The i386 build's own models of Windows held against Wine (scripts/wine32, set up by
# scripts/setup.sh): the PE loader with its stub DLLs, and the Linux stand-in for the
# adapter query. Each question is asked by one source built twice, as an i386 Linux program
# and as a 32-bit Windows program run under Wine, and a test compares the two answers.
# Included by peloader.cmake, after the loader and its probe DLLs.

find_program(ORVANE_MINGW_GXX NAMES i686-w64-mingw32-g++-posix i686-w64-mingw32-g++ REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(ORVANE_WINE32 ${CMAKE_SOURCE_DIR}/scripts/wine32)
set(ORVANE_WINE_PROBE_DIR ${CMAKE_BINARY_DIR}/wine-probes)

# The DLL that asks the questions from inside, loaded by either loader. Built without the C
# runtime, like the loader's other probe DLLs, so that it imports only what the loader
# provides, plus the few names whose answer is that the loader stops.
set(ORVANE_FACTS_DLL ${ORVANE_PROBE_DIR}/facts_probe.dll)
add_custom_command(
  OUTPUT ${ORVANE_FACTS_DLL}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ORVANE_PROBE_DIR}
  COMMAND ${ORVANE_MINGW_GCC} -O1 -Wall -shared -nostdlib -o ${ORVANE_FACTS_DLL}
    ${CMAKE_SOURCE_DIR}/tests/peloader/probe_dlls/facts_probe.c
    -Wl,-e,_FactsMain@12 -Wl,--dynamicbase -lkernel32 -lmsvcrt -liphlpapi
  DEPENDS ${CMAKE_SOURCE_DIR}/tests/peloader/probe_dlls/facts_probe.c
  VERBATIM)

# The Windows builds, static so that Wine has no MinGW runtime DLL to find.
set(ORVANE_WINE_FACTS ${ORVANE_WINE_PROBE_DIR}/loader_facts.exe)
set(ORVANE_WINE_RECORDS ${ORVANE_WINE_PROBE_DIR}/adapter_records_dump.exe)
add_custom_command(
  OUTPUT ${ORVANE_WINE_FACTS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ORVANE_WINE_PROBE_DIR}
  COMMAND ${ORVANE_MINGW_GXX} -std=c++17 -O1 ${ORVANE_WARNINGS} -static -o ${ORVANE_WINE_FACTS}
    ${CMAKE_SOURCE_DIR}/tests/peloader/loader_facts.cpp
  DEPENDS ${CMAKE_SOURCE_DIR}/tests/peloader/loader_facts.cpp
  VERBATIM)
add_custom_command(
  OUTPUT ${ORVANE_WINE_RECORDS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ORVANE_WINE_PROBE_DIR}
  COMMAND ${ORVANE_MINGW_GXX} -std=c++17 -O1 ${ORVANE_WARNINGS} -static -o ${ORVANE_WINE_RECORDS}
    ${CMAKE_SOURCE_DIR}/tests/system/adapter_records_dump.cpp -liphlpapi -lws2_32
  DEPENDS ${CMAKE_SOURCE_DIR}/tests/system/adapter_records_dump.cpp
  VERBATIM)
add_custom_target(orvane_wine_probes ALL DEPENDS ${ORVANE_FACTS_DLL} ${ORVANE_WINE_FACTS} ${ORVANE_WINE_RECORDS})

# The i386 Linux builds: the facts host runs the DLL through the loader; the record dump
# reads the stand-in.
add_executable(loader_facts tests/peloader/loader_facts.cpp)
target_link_libraries(loader_facts PRIVATE orvane_peloader)
target_compile_options(loader_facts PRIVATE ${ORVANE_WARNINGS})
add_dependencies(loader_facts orvane_wine_probes)

add_executable(adapter_records_standin tests/system/adapter_records_dump.cpp)
target_link_libraries(adapter_records_standin PRIVATE orvane_standins)
target_compile_options(adapter_records_standin PRIVATE ${ORVANE_WARNINGS})
add_dependencies(adapter_records_standin orvane_wine_probes)

# Every fact on both, compared where they must agree; the README's differences printed.
add_test(NAME loader_against_wine
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/peloader/loader_against_wine.py
    --loader ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:loader_facts>
    --wine ${ORVANE_WINE32} ${ORVANE_WINE_FACTS}
    --dll ${ORVANE_FACTS_DLL})
set_tests_properties(loader_against_wine PROPERTIES TIMEOUT 300)

# The stand-in's records against Wine's in a network namespace of the test's own, and the
# i386 tool (the release DLL through the loader) against the stand-in's records there. It
# ends the prefix's Wine session and starts one inside: no other Wine program may run
# meanwhile. 77: not root.
add_test(NAME namespace_adapters_standin
  COMMAND ${CMAKE_SOURCE_DIR}/tests/system/namespace_adapters.sh
    --wine32 ${ORVANE_WINE32}
    --records-exe ${ORVANE_WINE_RECORDS}
    --standin $<TARGET_FILE:adapter_records_standin>
    --standin-tool $<TARGET_FILE:orvane-adapters>
    --emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
set_tests_properties(namespace_adapters_standin PROPERTIES RUN_SERIAL TRUE SKIP_RETURN_CODE 77 TIMEOUT 300)
