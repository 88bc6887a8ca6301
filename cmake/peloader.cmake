# The PE32 loader that runs the Windows product DLL's own code in this i386 Linux build,
# its stub system DLLs, the release DLL it runs, and the loader's tests.

find_package(Threads REQUIRED)

# The Linux stand-ins for the system calls, shared by the stub DLLs and the plug-in.
add_library(orvane_standins STATIC ${ORVANE_LINUX_STANDINS})
target_include_directories(orvane_standins PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(orvane_standins PRIVATE ${ORVANE_WARNINGS})

add_library(orvane_peloader STATIC
  peloader/pe_module.cpp
  peloader/thread_env.cpp
  peloader/stubs.cpp
  peloader/stubs_kernel32.cpp
  peloader/stubs_msvcrt.cpp
  peloader/stubs_iphlpapi.cpp)
target_include_directories(orvane_peloader PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(orvane_peloader PRIVATE ${ORVANE_WARNINGS})
target_link_libraries(orvane_peloader PUBLIC orvane_standins Threads::Threads)

# Small DLLs for the loader's tests, built without the C runtime so that each imports
# exactly what its source names. The base is fixed, so a test can take it first.
find_program(ORVANE_MINGW_GCC NAMES i686-w64-mingw32-gcc-posix i686-w64-mingw32-gcc REQUIRED)
set(ORVANE_PROBE_DIR ${CMAKE_BINARY_DIR}/peloader)
set(ORVANE_PROBE_BASE 0x5a000000)
set(ORVANE_PROBE_DLLS)
foreach(probe probe probe_refuse probe_unknown)
  set(source ${CMAKE_SOURCE_DIR}/tests/peloader/probe_dlls/${probe}.c)
  set(defines)
  set(libraries -lkernel32)
  if(probe STREQUAL probe_refuse)
    set(source ${CMAKE_SOURCE_DIR}/tests/peloader/probe_dlls/probe.c)
    set(defines -DPROBE_REFUSE_ATTACH)
  elseif(probe STREQUAL probe_unknown)
    list(APPEND libraries -luser32)
  endif()
  add_custom_command(
    OUTPUT ${ORVANE_PROBE_DIR}/${probe}.dll
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ORVANE_PROBE_DIR}
    COMMAND ${ORVANE_MINGW_GCC} -O1 -Wall -shared -nostdlib ${defines} -o ${ORVANE_PROBE_DIR}/${probe}.dll ${source}
      -Wl,-e,_ProbeMain@12 -Wl,--image-base,${ORVANE_PROBE_BASE} -Wl,--dynamicbase ${libraries}
    DEPENDS ${source}
    VERBATIM)
  list(APPEND ORVANE_PROBE_DLLS ${ORVANE_PROBE_DIR}/${probe}.dll)
endforeach()
add_custom_target(orvane_probe_dlls DEPENDS ${ORVANE_PROBE_DLLS})

add_executable(peloader_test
  tests/peloader/pe_module_test.cpp
  tests/peloader/stubs_test.cpp)
target_link_libraries(peloader_test PRIVATE orvane_peloader GTest::gtest_main)
target_compile_options(peloader_test PRIVATE ${ORVANE_WARNINGS})
target_compile_definitions(peloader_test PRIVATE
  ORVANE_PROBE_DIR="${ORVANE_PROBE_DIR}"
  ORVANE_PROBE_BASE=${ORVANE_PROBE_BASE}
  ORVANE_MINGW_LIB_DIR="/usr/i686-w64-mingw32/lib")
add_dependencies(peloader_test orvane_probe_dlls)
gtest_discover_tests(peloader_test
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 120
  PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0" TIMEOUT 120)

# The release DLL that the loader runs.
include(${CMAKE_CURRENT_LIST_DIR}/release_dll.cmake)

# The simulated host's plug-in loader runs the DLL through this loader; the tool's
# default plug-in is the release DLL.
target_link_libraries(orvane_host PUBLIC orvane_peloader)
add_dependencies(orvane-adapters orvane_release_dll)
target_compile_definitions(orvane-adapters PRIVATE ORVANE_RELEASE_DLL="${ORVANE_RELEASE_DLL}")

# Every i386 test may drive both builds of the plug-in (tests/support/plugin_files.h).
foreach(test_source ${ORVANE_LINUX_TESTS})
  get_filename_component(test_name ${test_source} NAME_WE)
  target_compile_definitions(${test_name} PRIVATE
    ORVANE_RELEASE_DLL_PATH="${ORVANE_RELEASE_DLL}"
    ORVANE_PROBE_DIR="${ORVANE_PROBE_DIR}")
  add_dependencies(${test_name} orvane_release_dll orvane_probe_dlls)
endforeach()

# The loader and the stand-in held against Wine.
include(${CMAKE_CURRENT_LIST_DIR}/against-wine.cmake)
