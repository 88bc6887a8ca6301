# Real adapters through the real API, for the Wine tier: in a network namespace of its own
# (tests/system/namespace_adapters.sh, needs root), the Windows tool runs the release DLL's
# whole command under Wine, and its four lists and its result must be what Wine's own
# GetAdaptersAddresses reports there, read by a separate small program, by the primary
# adapter rule, with the MACs the kernel shows.
# Needs from the including build: the tool target `orvane-adapters`, ORVANE_RELEASE_DLL,
# ORVANE_WINE_BIN, and the Wine wrapper as CMAKE_CROSSCOMPILING_EMULATOR.
add_executable(adapter_records_dump tests/system/adapter_records_dump.cpp)
target_link_libraries(adapter_records_dump PRIVATE iphlpapi ws2_32)
target_compile_options(adapter_records_dump PRIVATE ${ORVANE_WARNINGS})
set_target_properties(adapter_records_dump PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ORVANE_WINE_BIN})

add_test(NAME namespace_adapters_wine
  COMMAND ${CMAKE_SOURCE_DIR}/tests/system/namespace_adapters.sh
    --wine32 ${CMAKE_CROSSCOMPILING_EMULATOR}
    --records-exe $<TARGET_FILE:adapter_records_dump>
    --tool $<TARGET_FILE:orvane-adapters>
    --dll ${ORVANE_RELEASE_DLL})
# Wine runs in a prefix of the test's own, copied from the wrapper's, whose session starts
# inside the namespace and ends with the test: no other run's session is met or ended.
# 77: not root, or no namespace or interface of the kinds it needs
# can be made here. It passes on the comparison's closing line, never on its exit code alone.
set_tests_properties(namespace_adapters_wine PROPERTIES RUN_SERIAL TRUE SKIP_RETURN_CODE 77 TIMEOUT 180
  PASS_REGULAR_EXPRESSION "(^|\n)0 problem[(]s[)]")

# Where no namespace can be made (as root in a user namespace), the test above skips, saying why.
add_test(NAME namespace_adapters_skips
  COMMAND ${CMAKE_SOURCE_DIR}/tests/system/namespace_adapters_test.sh ${CMAKE_SOURCE_DIR}/tests/system/namespace_adapters.sh)
set_tests_properties(namespace_adapters_skips PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60
  PASS_REGULAR_EXPRESSION "namespace_adapters test: passed")
