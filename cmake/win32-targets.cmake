# 32-bit Windows: the product DLL, and checks of the built file, which read the file from
# outside. The DLL's behaviour is tested by the win32-wine build, under Wine, which builds
# the same DLL itself.
set(ORVANE_FILE_DESCRIPTION "Orvane plug-in: lists the network adapters")
set(ORVANE_PRODUCT_NAME "Orvane Network Adapters")
configure_file(${CMAKE_SOURCE_DIR}/plugin/system/windows/version.rc.in
               ${CMAKE_BINARY_DIR}/orvane_adapters_version.rc @ONLY)
# The text that travels with the DLL in the distributable (scripts/dist.sh).
configure_file(${CMAKE_SOURCE_DIR}/plugin/system/windows/README.txt.in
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
# symbol landed, which the checks need once the symbols are stripped.
set(ORVANE_DLL_MAP ${CMAKE_BINARY_DIR}/orvane_adapters.map)
target_link_options(orvane_adapters PRIVATE
  -nostdlib
  -Wl,--entry,_DllMain@12
  -Wl,--gc-sections
  -Wl,--dynamicbase -Wl,--nxcompat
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
