# The release DLL, built from this same tree with the Windows toolchain into a folder of
# the including build, so that building the preset yields the very file its tool and
# tests run. Its own ninja decides whether anything changed. Sets ORVANE_RELEASE_DLL.
include(ExternalProject)
set(ORVANE_RELEASE_DLL_DIR ${CMAKE_BINARY_DIR}/win32-release)
set(ORVANE_RELEASE_DLL ${ORVANE_RELEASE_DLL_DIR}/bin/orvane_adapters.dll)
ExternalProject_Add(orvane_release_dll
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${ORVANE_RELEASE_DLL_DIR}
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/win32.cmake
    -DCMAKE_BUILD_TYPE=MinSizeRel
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target orvane_adapters
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${ORVANE_RELEASE_DLL})
