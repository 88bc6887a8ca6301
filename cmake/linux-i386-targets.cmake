# i386 Linux: the plug-in as a shared object, the simulated host, the tool and the tests,
# all under AddressSanitizer and UndefinedBehaviorSanitizer.
# The benchmark build turns them off: it measures the optimised code, not the checks.
option(ORVANE_SANITIZE "Build under AddressSanitizer and UndefinedBehaviorSanitizer" ON)
if(ORVANE_SANITIZE)
  set(ORVANE_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(${ORVANE_SANITIZERS})
  add_link_options(${ORVANE_SANITIZERS})
endif()

# What the system gives the DLL, played by Linux code: the adapter query and the UTF-8
# conversion. They are the system's, not the plug-in's, and may use the whole library.
set(ORVANE_LINUX_STANDINS
  plugin/system/linux/adapters_standin.cpp
  plugin/system/linux/adapters_standin.h
  plugin/system/linux/utf8_standin.cpp
)
# The plug-in's own Linux parts: its heap and its per-thread host error.
set(ORVANE_LINUX_PLATFORM
  plugin/system/linux/heap.cpp
  plugin/system/linux/host_error_slot.cpp
)

# Compiled once, linked into the shared object and straight into the tests.
add_library(orvane_objects OBJECT ${ORVANE_PORTABLE_SOURCES} ${ORVANE_HOST_SOURCES} ${ORVANE_LINUX_PLATFORM})
target_include_directories(orvane_objects PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(orvane_objects PRIVATE ${ORVANE_WARNINGS} ${ORVANE_NO_THROW})
set_target_properties(orvane_objects PROPERTIES POSITION_INDEPENDENT_CODE ON)
add_library(orvane_standin_objects OBJECT ${ORVANE_LINUX_STANDINS})
target_include_directories(orvane_standin_objects PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(orvane_standin_objects PRIVATE ${ORVANE_WARNINGS})
set_target_properties(orvane_standin_objects PROPERTIES POSITION_INDEPENDENT_CODE ON)
set(ORVANE_PLUGIN_OBJECTS $<TARGET_OBJECTS:orvane_objects> $<TARGET_OBJECTS:orvane_standin_objects>)

# The plug-in, loaded by the tool the way the host loads the DLL.
add_library(orvane_adapters SHARED ${ORVANE_PLUGIN_OBJECTS})
set_target_properties(orvane_adapters PROPERTIES
  CXX_VISIBILITY_PRESET hidden
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
# Visible from outside: the export, the heap pair that the tests replace, and the adapter
# query's hook, orvane_system_adapter_query, that the differential check's runner replaces.
target_link_options(orvane_adapters PRIVATE -Wl,--version-script=${CMAKE_SOURCE_DIR}/plugin/system/linux/exports.map)

find_package(nlohmann_json 3 REQUIRED)

add_library(orvane_host STATIC ${ORVANE_HOST_SIMULATION_SOURCES} host/load/plugin_loader.cpp)
target_include_directories(orvane_host PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(orvane_host PRIVATE ${ORVANE_WARNINGS} -O1)
target_link_libraries(orvane_host PUBLIC ${CMAKE_DL_LIBS})

add_executable(orvane-adapters tool/orvane_adapters_main.cpp tool/report.cpp tool/plugin_heap_count.cpp
  host/load/machine_query_hook.cpp)
target_link_libraries(orvane-adapters PRIVATE orvane_host nlohmann_json::nlohmann_json)
# The tool's own heap pair serves the shared object it loads, so that --check counts the
# plug-in's blocks (tool/plugin_heap_count.h); its adapter query hook lets it serve the shared
# object machines of its own (host/load/machine_query.h).
target_link_options(orvane-adapters PRIVATE
  -Wl,--export-dynamic-symbol=orvane_heap_allocate -Wl,--export-dynamic-symbol=orvane_heap_free
  -Wl,--export-dynamic-symbol=orvane_system_adapter_query)
target_compile_options(orvane-adapters PRIVATE ${ORVANE_WARNINGS})
target_compile_definitions(orvane-adapters PRIVATE
  ORVANE_DEFAULT_PLUGIN="$<TARGET_FILE:orvane_adapters>")
set_target_properties(orvane-adapters PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
add_dependencies(orvane-adapters orvane_adapters)

# Tests -----------------------------------------------------------------------------
enable_testing()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(GoogleTest)

file(GLOB ORVANE_TEST_SUPPORT CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
add_library(orvane_test_support STATIC ${ORVANE_TEST_SUPPORT})
target_link_libraries(orvane_test_support PUBLIC orvane_host GTest::gtest GTest::gmock)
target_include_directories(orvane_test_support PUBLIC ${CMAKE_SOURCE_DIR})
# The allocation counter's heap pair must also serve the shared object a test loads, which
# finds it only in the program's dynamic symbol table.
target_link_options(orvane_test_support INTERFACE
  -Wl,--export-dynamic-symbol=orvane_heap_allocate -Wl,--export-dynamic-symbol=orvane_heap_free)
target_compile_options(orvane_test_support PRIVATE -O1)

# One executable per test file, each linked with the plug-in's own objects. The tests of
# commands/ hold on every platform and run again under Wine against the real API.
file(GLOB ORVANE_LINUX_TESTS CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/tests/entry/*_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/hostapi/*_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/commands/*_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/system/*_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/host/*_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/export/*_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/tool/*_test.cpp)
# These need the Windows API itself, or the DLL's import table, and run in the Wine build
# only.
list(FILTER ORVANE_LINUX_TESTS EXCLUDE REGEX "/(host_error_tls|real_adapters|system_query|host_error_slot)_test\\.cpp$")
foreach(test_source ${ORVANE_LINUX_TESTS})
  get_filename_component(test_name ${test_source} NAME_WE)
  add_executable(${test_name} ${test_source} ${ORVANE_PLUGIN_OBJECTS})
  target_link_libraries(${test_name} PRIVATE orvane_test_support GTest::gtest_main nlohmann_json::nlohmann_json)
  target_compile_options(${test_name} PRIVATE ${ORVANE_WARNINGS})
  target_compile_definitions(${test_name} PRIVATE
    ORVANE_PLUGIN_PATH="${CMAKE_BINARY_DIR}/bin/liborvane_adapters.so"
    ORVANE_TOOL_PATH="${CMAKE_BINARY_DIR}/bin/orvane-adapters"
    ORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(${test_name} orvane_adapters orvane-adapters)
  # The fault schedules run 10^4 commands per case on the shared object: minutes each.
  set(test_timeout 300)
  if(test_name STREQUAL "fault_schedule_sweep_test")
    set(test_timeout 1800)
  endif()
  gtest_discover_tests(${test_name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT ${test_timeout} ${ORVANE_GTEST_VERDICT})
  # Once more against a host that moves every unlocked block at every call: the tests
  # whose host calls handle blocks (the host call layer, the export, the
  # tool, the entry point). The thread test stays out: there one thread's call moves
  # another thread's block while that thread writes an element without a lock. The
  # fault schedules run half of their commands against such a host already.
  if(test_source MATCHES "/tests/(hostapi|export|tool|entry)/"
     AND NOT test_name MATCHES "^(threads_test|fault_schedule_sweep_test)$")
    gtest_discover_tests(${test_name}
      TEST_PREFIX "compacting:"
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120
      PROPERTIES ENVIRONMENT_MODIFICATION "ORVANE_SIM_COMPACTING=set:1"
                 TIMEOUT 300 LABELS compacting ${ORVANE_GTEST_VERDICT})
  endif()
endforeach()

# Stand-in plug-ins for the tool's test (cmake/stand-ins.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/stand-ins.cmake)
foreach(stand_in_entry ${ORVANE_STAND_INS})
  string(REPLACE "|" ";" stand_in ${stand_in_entry})
  list(GET stand_in 0 stand_in_name)
  list(GET stand_in 1 stand_in_definition)
  add_library(orvane_stand_in_${stand_in_name} SHARED tests/tool/stand_in_plugin.cpp)
  target_include_directories(orvane_stand_in_${stand_in_name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(orvane_stand_in_${stand_in_name} PRIVATE ${ORVANE_WARNINGS})
  target_compile_definitions(orvane_stand_in_${stand_in_name} PRIVATE ${stand_in_definition})
  set_target_properties(orvane_stand_in_${stand_in_name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  add_dependencies(tool_test orvane_stand_in_${stand_in_name})
  string(TOUPPER ${stand_in_name} stand_in_macro)
  target_compile_definitions(tool_test PRIVATE
    ORVANE_${stand_in_macro}_PLUGIN="$<TARGET_FILE:orvane_stand_in_${stand_in_name}>")
endforeach()
# The contract check's test serves the shared object machines as the tool does.
target_sources(contract_check_test PRIVATE host/load/machine_query_hook.cpp)
target_link_options(contract_check_test PRIVATE -Wl,--export-dynamic-symbol=orvane_system_adapter_query)

# The differential check's runner on the shared object: machines of its own answer the
# shared object's adapter query through its weak hook, which the program exports. Its
# Windows twin and the check that compares the two run in the win32-wine build.
add_executable(differential_runner tests/differential/differential_runner.cpp ${ORVANE_PLUGIN_OBJECTS})
target_link_libraries(differential_runner PRIVATE orvane_test_support)
target_compile_options(differential_runner PRIVATE ${ORVANE_WARNINGS})
target_compile_definitions(differential_runner PRIVATE
  ORVANE_PLUGIN_PATH="${CMAKE_BINARY_DIR}/bin/liborvane_adapters.so")
target_link_options(differential_runner PRIVATE -Wl,--export-dynamic-symbol=orvane_system_adapter_query)
set_target_properties(differential_runner PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
add_dependencies(differential_runner orvane_adapters)

# Programs that live in folders of their own: the fuzzer and the benchmarks; and the Linux
# stand-in held against Wine.
include(${CMAKE_CURRENT_LIST_DIR}/fuzz.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/bench.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/against-wine.cmake)

# The wrapper every program of this build starts through, without an i386 program: the mode
# it takes from setup's record and ORVANE_I386_MODE, its refusals, and the leak checker's
# setting it hands on.
add_test(NAME run_i386_script
  COMMAND ${CMAKE_SOURCE_DIR}/tests/scripts/run_i386_test.sh ${CMAKE_SOURCE_DIR}/scripts/run-i386)
set_tests_properties(run_i386_script PROPERTIES TIMEOUT 60
  PASS_REGULAR_EXPRESSION "run-i386 test: passed" FAIL_REGULAR_EXPRESSION "FAIL")

# The tool's --check on copies of the shared object built with one fault planted each.
include(${CMAKE_CURRENT_LIST_DIR}/planted-faults.cmake)
orvane_planted_faults(so ${CMAKE_BINARY_DIR} orvane_adapters bin/liborvane_adapters.so orvane-adapters)
