# 32-bit Windows: the product DLL, and checks of the built file, which read the file from
# outside. The DLL's behaviour is tested by the win32-wine build, under Wine, which builds
# the same DLL itself.
set(ORVANE_FILE_DESCRIPTION "Orvane plug-in: lists the network adapters")
set(ORVANE_PRODUCT_NAME "Orvane Network Adapters")
configure_file(${CMAKE_SOURCE_DIR}/plugin/system/windows/version.rc.in
               ${CMAKE_BINARY_DIR}/orvane_adapters_version.rc @ONLY)
# The text that travels with the DLL in the distributable (scripts/dist.sh). Its sentences
# are held to docs/command.md and docs/supported-platforms.md by readme_txt_contract below.
configure_file(${CMAKE_SOURCE_DIR}/docs/README.txt.in
               ${CMAKE_BINARY_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)

add_library(orvane_adapters SHARED
  ${ORVANE_PORTABLE_SOURCES}
  ${ORVANE_HOST_SOURCES}
  plugin/entry/dll_main.cpp
  plugin/entry/orvane_packex.def
  plugin/system/windows/host_error_slot.cpp
  ${CMAKE_BINARY_DIR}/orvane_adapters_version.rc
)
target_include_directories(orvane_adapters PRIVATE ${CMAKE_SOURCE_DIR})
# No unwind tables either: nothing unwinds through the plug-in's frames.
target_compile_options(orvane_adapters PRIVATE
  $<$<COMPILE_LANGUAGE:CXX>:${ORVANE_WARNINGS} ${ORVANE_NO_THROW} -fno-asynchronous-unwind-tables
                            -ffunction-sections -fdata-sections>)
# The host loads a single file that brings no C++ runtime into its process: no libstdc++,
# no unwinder, no winpthreads and no start-up code. The system calls DllMain itself, and
# the DLL imports only the system's KERNEL32, IPHLPAPI and msvcrt (malloc, free and
# strlen: the compiler inlines every copy and fill it emits, so no memcpy or memset);
# libgcc is there for the helpers the compiler may call, such as the stack probe. No link
# timestamp, so that the same sources give the same bytes. The map records where every
# symbol landed, which the checks need once the symbols are stripped. NO_SEH is true of
# it: nothing in it registers an exception handler, and the flag keeps a 32-bit image
# without a SafeSEH table from being usable as one.
set(ORVANE_DLL_MAP ${CMAKE_BINARY_DIR}/orvane_adapters.map)
target_link_options(orvane_adapters PRIVATE
  -nostdlib
  -Wl,--entry,_DllMain@12
  -Wl,--gc-sections
  -Wl,--dynamicbase -Wl,--nxcompat -Wl,--no-seh
  -Wl,--no-insert-timestamp
  -Wl,-Map=${ORVANE_DLL_MAP}
  $<$<NOT:$<CONFIG:Debug>>:-s>)
target_link_libraries(orvane_adapters PRIVATE iphlpapi kernel32 msvcrt gcc)
# The import library is a by-product: nothing links against the plug-in, the host finds
# its export by name.
set_target_properties(orvane_adapters PROPERTIES
  PREFIX ""
  OUTPUT_NAME orvane_adapters
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin
  ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib
  LINK_DEPENDS ${CMAKE_SOURCE_DIR}/plugin/entry/orvane_packex.def)

# Holds the adapter record constants to the system headers; compiles to nothing.
add_library(orvane_adapter_layout_check OBJECT tests/system/adapter_record_layout_check.cpp)
target_include_directories(orvane_adapter_layout_check PRIVATE ${CMAKE_SOURCE_DIR})

# Checks of the built DLL --------------------------------------------------------------
enable_testing()
find_program(ORVANE_OBJDUMP NAMES i686-w64-mingw32-objdump REQUIRED)
find_package(Python3 3.7 REQUIRED COMPONENTS Interpreter)

set(ORVANE_DLL_CHECKS
  format exports imports stdcall_export version_resource dll_characteristics dll_main
  host_error_tls no_runtime size)
# The most the DLL may weigh, stripped.
set(ORVANE_DLL_MAX_BYTES 49152)
foreach(check ${ORVANE_DLL_CHECKS})
  add_test(NAME dll_${check}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/dll/check_dll.py
      --objdump ${ORVANE_OBJDUMP}
      --dll $<TARGET_FILE:orvane_adapters>
      --map ${ORVANE_DLL_MAP}
      --version ${PROJECT_VERSION}
      --description "${ORVANE_FILE_DESCRIPTION}"
      --product "${ORVANE_PRODUCT_NAME}"
      --max-bytes ${ORVANE_DLL_MAX_BYTES}
      ${check})
endforeach()

# The archive's README.txt says nothing that the users' documents do not: each of its
# sentences stands in docs/command.md (its "Runs on" part in docs/supported-platforms.md).
add_test(NAME readme_txt_contract
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/docs/readme_txt_test.py
    ${CMAKE_BINARY_DIR}/README.txt ${CMAKE_SOURCE_DIR}/docs/command.md ${CMAKE_SOURCE_DIR}/docs/supported-platforms.md)
set_tests_properties(readme_txt_contract PROPERTIES
  PASS_REGULAR_EXPRESSION "readme-txt test: [0-9]+ sentences, each in its document: passed\n")

# The tool as it ships beside the DLL (scripts/dist.sh): the simulated host running the DLL
# in the tool's own folder, for a look at what the plug-in reports on a Windows machine
# without Orvane. Linked statically, so that it needs no runtime DLL either. Neither the
# link time nor the build's folders go into the file, so that two build trees give the same
# bytes. NO_SEH is true of it too: C++ exceptions unwind by DWARF tables, the start-up code
# sets an unhandled-exception filter and the plug-in loader a vectored handler, neither of
# which is a frame handler; the loader's only stores to fs:[0] put back the chain it saved.
set(ORVANE_JSON_INCLUDE ${CMAKE_BINARY_DIR}/json-include)
file(MAKE_DIRECTORY ${ORVANE_JSON_INCLUDE})
file(CREATE_LINK /usr/include/nlohmann ${ORVANE_JSON_INCLUDE}/nlohmann SYMBOLIC)
add_executable(orvane-adapters
  tool/orvane_adapters_main.cpp tool/report.cpp tool/plugin_heap_count.cpp
  ${ORVANE_HOST_SIMULATION_SOURCES} host/load/plugin_loader_windows.cpp host/load/import_table_windows.cpp
  host/load/dll_imports_count_windows.cpp)
target_include_directories(orvane-adapters PRIVATE ${CMAKE_SOURCE_DIR})
target_include_directories(orvane-adapters SYSTEM PRIVATE ${ORVANE_JSON_INCLUDE})
target_compile_options(orvane-adapters PRIVATE ${ORVANE_WARNINGS}
  -ffile-prefix-map=${CMAKE_SOURCE_DIR}/= -ffile-prefix-map=${CMAKE_BINARY_DIR}/=)
target_compile_definitions(orvane-adapters PRIVATE ORVANE_PLUGIN_BESIDE_TOOL="orvane_adapters.dll")
target_link_libraries(orvane-adapters PRIVATE shell32)
# Its map, like the DLL's, says what the linker took in, for the release's notices.
target_link_options(orvane-adapters PRIVATE
  -static
  -Wl,--dynamicbase -Wl,--nxcompat -Wl,--no-seh
  -Wl,--no-insert-timestamp
  -Wl,-Map=${CMAKE_BINARY_DIR}/orvane-adapters.map
  $<$<NOT:$<CONFIG:Debug>>:-s>)
set_target_properties(orvane-adapters PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# The hardening check of the two files the release ships (scripts/check-hardening.py): on the
# built files, and on copies of them each lacking one property, which it must name. It needs
# pefile, which Debian packages for its own python3 (python3-pefile): that interpreter,
# whichever python3 comes first on PATH.
set(ORVANE_PEFILE_PYTHON /usr/bin/python3)
execute_process(COMMAND ${ORVANE_PEFILE_PYTHON} -c "import pefile"
  RESULT_VARIABLE ORVANE_PEFILE_MISSING OUTPUT_QUIET ERROR_QUIET)
if(ORVANE_PEFILE_MISSING)
  message(FATAL_ERROR "${ORVANE_PEFILE_PYTHON} cannot import pefile: install python3-pefile (scripts/setup.sh does)")
endif()
add_test(NAME check_hardening
  COMMAND ${ORVANE_PEFILE_PYTHON} ${CMAKE_SOURCE_DIR}/scripts/check-hardening.py
    --dll $<TARGET_FILE:orvane_adapters> --exe $<TARGET_FILE:orvane-adapters>)
add_test(NAME check_hardening_broken_copies
  COMMAND ${ORVANE_PEFILE_PYTHON} ${CMAKE_SOURCE_DIR}/tests/scripts/check_hardening_test.py
    ${CMAKE_SOURCE_DIR}/scripts/check-hardening.py $<TARGET_FILE:orvane_adapters> $<TARGET_FILE:orvane-adapters>)

# The check that the shipped files load on the Windows versions they are meant for
# (scripts/check-windows-versions.py, with its list of known imports): the DLL on Windows XP
# SP3 by its header and imports, the tool's minimum stated from its imports. On the built
# files, and on copies of them, each asking for more, which it must name. Each passes on its
# closing line only.
add_test(NAME check_windows_versions
  COMMAND ${ORVANE_PEFILE_PYTHON} ${CMAKE_SOURCE_DIR}/scripts/check-windows-versions.py
    --dll $<TARGET_FILE:orvane_adapters> --exe $<TARGET_FILE:orvane-adapters>)
set_tests_properties(check_windows_versions PROPERTIES PASS_REGULAR_EXPRESSION
  "orvane_adapters[.]dll: loads on Windows XP SP3 and later[^\n]*\ncheck-windows-versions: orvane-adapters[.]exe: minimum Windows Vista [^\n]*\ncheck-windows-versions: passed\n")
add_test(NAME check_windows_versions_broken_copies
  COMMAND ${ORVANE_PEFILE_PYTHON} ${CMAKE_SOURCE_DIR}/tests/scripts/check_windows_versions_test.py
    ${CMAKE_SOURCE_DIR}/scripts/check-windows-versions.py $<TARGET_FILE:orvane_adapters> $<TARGET_FILE:orvane-adapters>)
set_tests_properties(check_windows_versions_broken_copies PROPERTIES
  PASS_REGULAR_EXPRESSION "check-windows-versions test: passed\n")

# The release's notices (scripts/third-party-notices.py, as scripts/dist.sh runs it): what
# the two shipped files took in from outside the project, each traced to its package, whose
# notices go with every copy. Made here too, so that a file no package owns fails the tests
# and not only a release.
add_test(NAME third_party_notices
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/third-party-notices.py
    ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/THIRD-PARTY-NOTICES.txt
    --map ${ORVANE_DLL_MAP}=orvane_adapters.dir --map ${CMAKE_BINARY_DIR}/orvane-adapters.map=orvane-adapters.dir)
set_tests_properties(third_party_notices PROPERTIES
  PASS_REGULAR_EXPRESSION "packages: .*mingw-w64-i686-dev")
