#!/usr/bin/env bash
# dist.sh [--sign FILE.pfx [--timestamp URL]]
# Builds the release (the `win32` preset: the plug-in DLL and the Windows tool that runs it),
# runs the checks of the built files, and packs dist/orvane-adapters-<version>-win32.zip:
# orvane_adapters.dll, orvane-adapters.exe, README.txt, THIRD-PARTY-NOTICES.txt (what the two
# binaries took in from outside the project, scripts/third-party-notices.py) and SHA256SUMS.
# The same sources give the same archive, byte for byte: every entry carries the time of the
# last commit (or SOURCE_DATE_EPOCH), in the order of their names, with the same permissions.
#
# Beside it, dist/orvane-adapters-<version>-win32-tests.zip, the Windows test kit
# (scripts/test-kit.py): the win32-wine preset's test programs that need nothing of Linux,
# the archive's own DLL and tool, run-tests.cmd with kit_run.exe, README-tests.txt and the
# kit's own THIRD-PARTY-NOTICES.txt, reproducible the same way. Its programs are built in build/win32-wine, whose release DLL and tool must be the
# very files packed (before signing): those are the files the Wine tier ran its programs on.
#
# --sign signs both binaries with the certificate and key in FILE.pfx (Authenticode, SHA-256,
# scripts/authenticode-sign.sh), its password taken from ORVANE_SIGN_PASSWORD (empty when
# unset), and verifies them; the signing time is that same fixed time, so the same
# certificate gives the same archive again. --timestamp has a time-stamping server
# countersign the signatures (the archive then differs from run to run).
#
# The hardening check (scripts/check-hardening.py) and the Windows versions check
# (scripts/check-windows-versions.py) run on the very files packed. Any failure ends the run
# with no archive. ORVANE_BUILD_DIR, ORVANE_WINE_BUILD_DIR and ORVANE_DIST_DIR choose other
# places for the two builds and the result.
#
# The arguments, the certificate file, the result's folder and the sources' time are checked
# before anything is removed. Then the archives of an earlier run (orvane-adapters-*-win32.zip
# and orvane-adapters-*-win32-tests.zip, of any version) go from the result's folder, and
# nothing else there: it may be a folder of the caller's that holds other files.
set -euo pipefail
usage() { echo "usage: dist.sh [--sign FILE.pfx [--timestamp URL]]" >&2; exit 2; }
fail() { echo "dist: $*" >&2; exit 1; }
root=$(cd "$(dirname "$0")/.." && pwd)
build="${ORVANE_BUILD_DIR:-$root/build/win32}"
wine_build="${ORVANE_WINE_BUILD_DIR:-$root/build/win32-wine}"
dist="${ORVANE_DIST_DIR:-$root/dist}"

pfx="" timestamp=""
while [ $# -gt 0 ]; do
  case "$1" in
    --sign) [ $# -ge 2 ] || usage; pfx=$2; shift 2 ;;
    --timestamp) [ $# -ge 2 ] || usage; timestamp=$2; shift 2 ;;
    *) usage ;;
  esac
done
[ -z "$timestamp" ] || [ -n "$pfx" ] || fail "--timestamp needs --sign"

if [ -n "$pfx" ]; then
  [ -f "$pfx" ] && [ -r "$pfx" ] || fail "no certificate file $pfx"
  pfx=$(cd "$(dirname "$pfx")" && pwd)/$(basename "$pfx")
fi
[ ! -e "$dist" ] || [ -d "$dist" ] || fail "$dist is not a folder (ORVANE_DIST_DIR): no archive made"

# The time every entry (and a signature) carries: the sources' own, not the build's. Git's
# refusal is told apart from a tree without history: a checkout owned by another user (a CI
# container's root running on the runner's checkout) is refused by git since 2.35.2.
if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
  release_time=$SOURCE_DATE_EPOCH
else
  command -v git >/dev/null || fail "no git to read the last commit's time: install git, or set SOURCE_DATE_EPOCH to the sources' time (seconds since 1970)"
  git_said=$(git -C "$root" log -1 --format=%ct 2>&1) || {
    case "$git_said" in
      *"dubious ownership"*)
        fail "git refuses $root: it belongs to uid $(stat -c %u "$root"), not to this user (uid $(id -u)); trust it with: git config --global --add safe.directory $root" ;;
      *"not a git repository"*)
        fail "$root is not a git checkout: set SOURCE_DATE_EPOCH to the sources' time (seconds since 1970)" ;;
      *) fail "git cannot read the last commit's time in $root: $(printf '%s\n' "$git_said" | head -n 1)" ;;
    esac
  }
  release_time=$git_said
  [ -n "$release_time" ] || fail "$root has no commit: set SOURCE_DATE_EPOCH to the sources' time (seconds since 1970)"
fi

# No archive of an earlier run outlives a failed one; the folder and its other files stay.
mkdir -p "$dist" || fail "cannot make $dist (ORVANE_DIST_DIR): no archive made"
rm -f "$dist"/orvane-adapters-*-win32.zip "$dist"/orvane-adapters-*-win32-tests.zip

cd "$root"
# Debian's python3 and its pefile, whichever python3 is first on PATH.
python=/usr/bin/python3
scripts/setup.sh --packages-only

cmake --preset win32 -B "$build" >/dev/null
cmake --build "$build"
# Files that fail a check are not handed out.
ctest --test-dir "$build" --output-on-failure
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no CMAKE_PROJECT_VERSION in $build/CMakeCache.txt"
# The test kit's programs, and the Wine tier's own build of the release.
cmake --preset win32-wine -B "$wine_build" >/dev/null
cmake --build "$wine_build" --target orvane_test_kit_programs
for file in orvane_adapters.dll orvane-adapters.exe; do
  cmp -s "$build/bin/$file" "$wine_build/win32-release/bin/$file" ||
    fail "$file of $build differs from the one the test programs ran on, in $wine_build/win32-release: no archive made"
done

stage=$(mktemp -d "${TMPDIR:-/tmp}/orvane-dist.XXXXXX")
trap 'rm -rf "$stage"' EXIT
# THIRD-PARTY-NOTICES.txt is the win32 tier's (its test third_party_notices made it just now,
# from this build's linker maps and headers).
[ -s "$build/THIRD-PARTY-NOTICES.txt" ] || fail "no $build/THIRD-PARTY-NOTICES.txt: no archive made"
cp "$build/bin/orvane_adapters.dll" "$build/bin/orvane-adapters.exe" "$build/README.txt" \
  "$build/THIRD-PARTY-NOTICES.txt" "$stage/"
if [ -n "$pfx" ]; then
  sign=(scripts/authenticode-sign.sh --pfx "$pfx" --time "$release_time")
  [ -z "$timestamp" ] || sign+=(--timestamp "$timestamp")
  "${sign[@]}" "$stage/orvane_adapters.dll" "$stage/orvane-adapters.exe" || fail "signing failed: no archive made"
fi
"$python" scripts/check-hardening.py --dll "$stage/orvane_adapters.dll" --exe "$stage/orvane-adapters.exe" ||
  fail "the hardening check failed: no archive made"
"$python" scripts/check-windows-versions.py --dll "$stage/orvane_adapters.dll" --exe "$stage/orvane-adapters.exe" ||
  fail "the Windows versions check failed: no archive made"
(cd "$stage" && sha256sum orvane-adapters.exe orvane_adapters.dll README.txt THIRD-PARTY-NOTICES.txt >SHA256SUMS)

archive=orvane-adapters-$version-win32.zip
"$python" scripts/release-zip.py --time "$release_time" "$stage/$archive" \
  "$stage/orvane_adapters.dll" "$stage/orvane-adapters.exe" "$stage/README.txt" "$stage/THIRD-PARTY-NOTICES.txt" \
  "$stage/SHA256SUMS"
kit=orvane-adapters-$version-win32-tests.zip
"$python" scripts/test-kit.py --manifest "$wine_build/test-kit/manifest.tsv" --version "$version" \
  --time "$release_time" --tree "$root" \
  --replace "orvane_adapters.dll=$stage/orvane_adapters.dll" --replace "orvane-adapters.exe=$stage/orvane-adapters.exe" \
  "$stage/$kit" >/dev/null || fail "the test kit could not be made: no archive made"
mv "$stage/$archive" "$dist/$archive"
mv "$stage/$kit" "$dist/$kit"
echo "dist: $dist/$archive, $(stat -c '%s' "$dist/$archive") bytes$([ -z "$pfx" ] || echo ", signed")"
echo "dist: sha256 $(sha256sum "$dist/$archive" | cut -d' ' -f1)"
echo "dist: $dist/$kit, $(stat -c '%s' "$dist/$kit") bytes (the test kit; its programs unsigned)"
echo "dist: sha256 $(sha256sum "$dist/$kit" | cut -d' ' -f1)"
