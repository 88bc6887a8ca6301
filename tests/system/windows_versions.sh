#!/usr/bin/env bash
# usage: windows_versions.sh RUNNER TOOL.exe DLL [DLL_PROGRAM...]
# The release DLL under each Windows version a Wine presents. RUNNER runs a Windows program
# under one Wine (scripts/wine32, a build tree's wrapper of it, or scripts/wine10) and makes
# copies of its booted prefix (RUNNER --clone DIR; the variable ORVANE_<RUNNER>_PREFIX, from
# RUNNER's file name, then runs in DIR). For each version below that this Wine's winecfg
# offers, in a copy of the prefix of its own: the version is set (HKCU\Software\Wine
# Version), what the prefix then presents is shown (cmd /c ver) and must be that version's
# number, and `TOOL.exe --check DLL` must pass. The tool needs Vista or later; the DLL runs
# on XP SP3 too, so under the winxp presentation (which Wine's ntdll honours in a 64-bit
# prefix too, though winecfg lists only winxp64 there) each DLL_PROGRAM runs as
# `DLL_PROGRAM DLL` and must end with its ": passed" line. Each copy's session is started
# here and ended here, and the copy removed. Ends with "windows versions: every presentation
# passed" when every run held.
set -u
runner=$(realpath "$1") tool=$2 dll=$3
shift 3
name=$(basename "$runner")
variable="ORVANE_$(printf '%s' "$name" | tr '[:lower:]' '[:upper:]')_PREFIX"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/windows_versions.XXXXXX") || exit 1
current=""
cleanup() {
  [ -z "$current" ] || env "$variable=$current" "$runner" wineserver -k >/dev/null 2>&1
  rm -rf "$scratch"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The presentations: winecfg's name, the version number `ver` must show (major.minor), the
# least build number, and who runs there: the tool's --check, or the programs of the DLL
# alone.
presentations='vista|6.0|6000|tool
win2008|6.0|6001|tool
win7|6.1|7600|tool
win2008r2|6.1|7600|tool
win8|6.2|9200|tool
win81|6.3|9600|tool
win10|10.0|10240|tool
win11|10.0|22000|tool
winxp|5.1|2600|dll'

# What this Wine's winecfg offers. winxp is not among the names of a 64-bit prefix, which
# lists winxp64 instead: the registry value is honoured all the same, and `ver` shows it.
offered=$("$runner" winecfg /? 2>&1 </dev/null | sed -n 's/^ *\([a-z0-9]*\)  *Windows .*/\1/p' | tr '\n' ' ')
echo "$("$runner" --describe)"
echo "offered by this Wine's winecfg: ${offered:-(nothing)}"
[ -n "$offered" ] || fail "winecfg /? listed no Windows versions"

# run_in DIR PROGRAM ARGS...: the program under RUNNER in the copy DIR.
run_in() { local dir=$1; shift; env "$variable=$dir" "$runner" "$@" </dev/null; }

while IFS='|' read -r version number build who; do
  if [ "$version" != winxp ] && [[ " $offered " != *" $version "* ]]; then
    echo "$version: not offered by this Wine"
    continue
  fi
  dir=$scratch/$version
  if ! "$runner" --clone "$dir" >"$scratch/clone.log" 2>&1; then
    fail "$version: could not copy the runner's prefix: $(cat "$scratch/clone.log")"
    continue
  fi
  current=$dir
  rc=0
  run_in "$dir" reg add 'HKCU\Software\Wine' /v Version /d "$version" /f >"$scratch/reg.log" 2>&1 || rc=$?
  [ "$rc" = 0 ] || fail "$version: reg add gave exit code $rc: $(cat "$scratch/reg.log")"
  shown=$(run_in "$dir" cmd /c ver 2>&1 | tr -d '\r' | grep -m1 'Windows')
  echo "$version: presents as \"$shown\""
  got=${shown##* }   # major.minor.build
  if ! [[ "$got" =~ ^${number//./\.}\.([0-9]+)$ ]] || [ "${BASH_REMATCH[1]}" -lt "$build" ]; then
    fail "$version: the prefix presents \"$shown\", not Windows $number (build $build or later)"
  elif [ "$who" = tool ]; then
    rc=0
    out=$(run_in "$dir" "$tool" --check "$dll" 2>&1) || rc=$?
    verdict=$(printf '%s\n' "$out" | tr -d '\r' | grep -E '^[0-9]+ passed, [0-9]+ failed' | tail -n 1)
    if [ "$rc" = 0 ] && [[ "$verdict" == *" 0 failed"* ]]; then
      echo "$version: --check: $verdict"
    else
      fail "$version: --check gave exit code $rc${verdict:+ ($verdict)}:"
      printf '%s\n' "$out" | sed 's/^/    /'
    fi
  else
    for program in "$@"; do
      rc=0
      out=$(run_in "$dir" "$program" "$dll" 2>&1) || rc=$?
      line=$(printf '%s\n' "$out" | tr -d '\r' | grep -E ': passed$' | tail -n 1)
      if [ "$rc" = 0 ] && [ -n "$line" ]; then
        echo "$version: $line"
      else
        fail "$version: $(basename "$program") gave exit code $rc without its passed line:"
        printf '%s\n' "$out" | sed 's/^/    /'
      fi
    done
  fi
  run_in "$dir" wineserver -k >/dev/null 2>&1
  current=""
  rm -rf "$dir" "$dir-emulated"
done <<<"$presentations"

if [ "$failures" = 0 ]; then
  echo "windows versions: every presentation passed"
else
  echo "windows versions: $failures run(s) failed"
  exit 1
fi
