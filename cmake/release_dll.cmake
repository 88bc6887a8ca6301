# The release DLL, built from this same tree with the Windows toolchain into a folder of
# the including build, so that building the preset yields the very file its tool and
# tests run. Its own ninja decides whether anything changed. Sets ORVANE_RELEASE_DLL. The
# tool as it ships beside the DLL is built there too, ORVANE_SHIPPED_TOOL, for the tests
# that run the two as the release archive lays them out.
include(ExternalProject)
set(ORVANE_RELEASE_DLL_DIR ${CMAKE_BINARY_DIR}/win32-release)
set(ORVANE_RELEASE_DLL ${ORVANE_RELEASE_DLL_DIR}/bin/orvane_adapters.dll)
set(ORVANE_SHIPPED_TOOL ${ORVANE_RELEASE_DLL_DIR}/bin/orvane-adapters.exe)
ExternalProject_Add(orvane_release_dll
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${ORVANE_RELEASE_DLL_DIR}
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/win32.cmake
    -DCMAKE_BUILD_TYPE=MinSizeRel
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target orvane_adapters orvane-adapters
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${ORVANE_RELEASE_DLL} ${ORVANE_SHIPPED_TOOL})
