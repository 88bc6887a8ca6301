# A Wine session of the build tree's own. Every Windows program the tree runs starts through
# <build>/wine32, which hands scripts/wine32 a prefix inside the tree (<build>/wine-prefix,
# copied from the booted prefix on first use), so that two trees' test runs never share a
# wineserver and one ending its session cannot cut the other's programs off. A prefix the
# user names in ORVANE_WINE32_PREFIX still wins (scripts/wine32-common.sh).

# orvane_wine32_tree_wrapper(<variable>): writes the tree's wrapper and sets <variable> to it.
function(orvane_wine32_tree_wrapper variable)
  set(wrapper ${CMAKE_BINARY_DIR}/wine32)
  file(CONFIGURE OUTPUT ${wrapper} CONTENT
    "#!/bin/sh\n# scripts/wine32 in this build tree's own Wine session (cmake/wine32-tree.cmake).\nORVANE_WINE32_TREE_PREFIX='${CMAKE_BINARY_DIR}/wine-prefix'\nexport ORVANE_WINE32_TREE_PREFIX\nexec '${CMAKE_SOURCE_DIR}/scripts/wine32' \"$@\"\n")
  file(CHMOD ${wrapper} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
  set(${variable} ${wrapper} PARENT_SCOPE)
endfunction()
