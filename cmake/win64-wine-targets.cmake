# 64-bit Windows under wine64: the shared code (query with retry, walk, UTF-8 conversion)
# against the real Windows API, and the per-thread host error in a DLL loaded at run time.
# The host protocol itself is 32-bit only and is not built here.
enable_testing()

# Everything runs under Wine as a single file: no toolchain DLL is to be found there.
set(ORVANE_WIN_STATIC_RUNTIME -static -static-libgcc -static-libstdc++)

add_library(orvane_portable STATIC ${ORVANE_PORTABLE_SOURCES})
target_include_directories(orvane_portable PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(orvane_portable PRIVATE ${ORVANE_WARNINGS} ${ORVANE_NO_THROW})
target_link_libraries(orvane_portable PUBLIC iphlpapi)

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# A DLL around the host-error record, loaded by the tests with LoadLibrary the way the
# host loads the plug-in, with the plug-in's own DllMain taking and giving back its TLS
# index; it sits beside the test program, where LoadLibrary looks first.
add_library(orvane_host_error_probe SHARED
  plugin/entry/dll_main.cpp
  plugin/hostapi/call_block.cpp
  plugin/system/windows/host_error_slot.cpp
  tests/hostapi/host_error_probe.cpp)
target_include_directories(orvane_host_error_probe PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(orvane_host_error_probe PRIVATE ${ORVANE_WARNINGS})
target_link_options(orvane_host_error_probe PRIVATE ${ORVANE_WIN_STATIC_RUNTIME})
set_target_properties(orvane_host_error_probe PROPERTIES
  PREFIX ""
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin
  ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)

# The shared tests are the ones the i386 build runs against its stand-ins; here they meet
# the real API.
file(GLOB ORVANE_SHARED_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/commands/*_test.cpp)
add_executable(windows_platform_test
  ${ORVANE_SHARED_TESTS}
  tests/hostapi/host_error_tls_test.cpp
  tests/system/real_adapters_test.cpp)
target_link_libraries(windows_platform_test PRIVATE orvane_portable GTest::gtest_main)
target_compile_options(windows_platform_test PRIVATE ${ORVANE_WARNINGS})
target_link_options(windows_platform_test PRIVATE ${ORVANE_WIN_STATIC_RUNTIME})
target_compile_definitions(windows_platform_test PRIVATE
  ORVANE_HOST_ERROR_PROBE_DLL=L"$<TARGET_FILE_NAME:orvane_host_error_probe>")
set_target_properties(windows_platform_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
add_dependencies(windows_platform_test orvane_host_error_probe)

# One Wine start per suite rather than per test: each start costs about a second.
foreach(suite Utf8ToWide WalkAdapterRecords QueryAdapterRecords HostErrorTls)
  add_test(NAME ${suite} COMMAND windows_platform_test --gtest_filter=*${suite}.*)
endforeach()
# The real query is compared with what Linux reports, read outside Wine and handed in.
add_test(NAME RealAdapters
  COMMAND sh ${CMAKE_SOURCE_DIR}/tests/system/with_linux_links.sh
    ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:windows_platform_test>
    --gtest_filter=RealAdapters.*)
set_tests_properties(Utf8ToWide WalkAdapterRecords QueryAdapterRecords HostErrorTls RealAdapters
  PROPERTIES TIMEOUT 120)
