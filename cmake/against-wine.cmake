# The i386 build's own model of a Windows call held against Wine (scripts/wine32, set up by
# scripts/setup.sh): the Linux stand-in for the adapter query. One source,
# tests/system/adapter_records_dump.cpp, is built twice, as an i386 Linux program reading
# the stand-in and as a 32-bit Windows program reading Wine's GetAdaptersAddresses, and the
# test compares the two answers in a network namespace of its own.

find_program(ORVANE_MINGW_GXX NAMES i686-w64-mingw32-g++-posix i686-w64-mingw32-g++ REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/wine32-tree.cmake)
orvane_wine32_tree_wrapper(ORVANE_WINE32)
set(ORVANE_WINE_PROBE_DIR ${CMAKE_BINARY_DIR}/wine-probes)

# The Windows build, static so that Wine has no MinGW runtime DLL to find.
set(ORVANE_WINE_RECORDS ${ORVANE_WINE_PROBE_DIR}/adapter_records_dump.exe)
add_custom_command(
  OUTPUT ${ORVANE_WINE_RECORDS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ORVANE_WINE_PROBE_DIR}
  COMMAND ${ORVANE_MINGW_GXX} -std=c++17 -O1 ${ORVANE_WARNINGS} -static -o ${ORVANE_WINE_RECORDS}
    ${CMAKE_SOURCE_DIR}/tests/system/adapter_records_dump.cpp -liphlpapi -lws2_32
  DEPENDS ${CMAKE_SOURCE_DIR}/tests/system/adapter_records_dump.cpp
  VERBATIM)
add_custom_target(orvane_wine_probes ALL DEPENDS ${ORVANE_WINE_RECORDS})

# The i386 Linux build reads the stand-in.
add_executable(adapter_records_standin tests/system/adapter_records_dump.cpp $<TARGET_OBJECTS:orvane_standin_objects>)
target_include_directories(adapter_records_standin PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(adapter_records_standin PRIVATE ${ORVANE_WARNINGS})
add_dependencies(adapter_records_standin orvane_wine_probes)

# The stand-in's records against Wine's in a network namespace of the test's own, and the
# i386 tool (the shared object, whose adapter query is the stand-in) against the
# stand-in's records there. Wine runs there in a prefix of the test's own, copied from the
# wrapper's, whose session starts inside the namespace and ends with the test: no other
# run's session is met or ended. 77: not root, or no namespace or interface of the
# kinds it needs can be made here. It passes on the comparison's closing line.
add_test(NAME namespace_adapters_standin
  COMMAND ${CMAKE_SOURCE_DIR}/tests/system/namespace_adapters.sh
    --wine32 ${ORVANE_WINE32}
    --records-exe ${ORVANE_WINE_RECORDS}
    --standin $<TARGET_FILE:adapter_records_standin>
    --standin-tool $<TARGET_FILE:orvane-adapters>
    --emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
set_tests_properties(namespace_adapters_standin PROPERTIES RUN_SERIAL TRUE SKIP_RETURN_CODE 77 TIMEOUT 300
  PASS_REGULAR_EXPRESSION "(^|\n)0 problem[(]s[)]")
