#!/usr/bin/env bash
# usage: wine32_tree_session_test.sh WRAPPER BUILD_DIR
# The build tree's wrapper (cmake/wine32-tree.cmake) runs a Windows program in the tree's own
# prefix, BUILD_DIR/wine-prefix (emulated mode: wine-prefix-emulated), never in the booted
# prefix that every tree would share; when the caller names a prefix in ORVANE_WINE32_PREFIX,
# in that one. The program is Wine's cmd.exe, which shows the WINEPREFIX it was given. Ends
# with "wine32 tree session: passed".
set -u
wrapper=$1 build=$(realpath "$2")
rc=0
shown=$("$wrapper" cmd /c 'echo %WINEPREFIX%' </dev/null 2>&1) || rc=$?
shown=$(printf '%s' "$shown" | tr -d '\r')
if [ -n "${ORVANE_WINE32_PREFIX:-}" ]; then
  base=$(realpath -m -- "$ORVANE_WINE32_PREFIX") whose="the prefix ORVANE_WINE32_PREFIX names"
else
  base=$build/wine-prefix whose="the build tree's own prefix"
fi
if [ "$rc" = 0 ] && { [ "$shown" = "$base" ] || [ "$shown" = "$base-emulated" ]; }; then
  echo "the program ran in $shown, $whose"
  echo "wine32 tree session: passed"
else
  echo "FAIL: wanted the program to run in $base (or $base-emulated), $whose; it ran with exit code $rc in: $shown"
  exit 1
fi
