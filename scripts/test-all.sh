#!/usr/bin/env bash
# test-all.sh
# Builds every configuration and runs every test: the i386 plug-in with the simulated host
# under ASan/UBSan; the Windows product DLL and its checks; and the Windows builds of the
# simulated host, the tool and the tests that drive the export, on the release DLL under
# Wine, with the shared platform code against the real Windows API.
# The i386 tier runs in the mode setup recorded (scripts/i386-common.sh; ORVANE_I386_MODE may
# choose it): natively with ASan's leak checker where the kernel runs 32-bit code, and then a
# smoke check under qemu-i386 as well (the fuzzers' short runs and a few suites), so that the
# emulated path keeps working; where the kernel runs no 32-bit code, all of it under qemu.
# Wine runs in the mode this machine has (scripts/wine32-common.sh): the whole Wine tier runs
# there (ORVANE_WINE32_MODE may choose it). The other mode gets a smoke check besides: the
# tool's --json, the fault test and one export suite. Where the kernel runs no 32-bit code,
# native mode's check runs in a VM whose kernel does (scripts/native-vm.sh), and
# ORVANE_WINE32_MODE=native runs the whole Wine tier there. The emulated mode's check is
# skipped, with a line saying so, when the backports that serve its qemu cannot be reached.
#
# After the win32-wine tier, the Windows test kit (scripts/test-kit.py) made from its build runs
# under Wine's own cmd.exe, in the same mode, and each of its runs must get the verdict CTest
# gave the same program (tests/scripts/test_kit_test.py, from the tier's JUnit report).
# Then, where the kernel runs 32-bit code, the same kit, the archive's --check and the
# namespace test under Debian 13's Wine 10 (scripts/wine10).
#
# test-all.sh --smoke native|emulated   only that mode's smoke check, on a build made before
#                                        (what the VM runs)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# Caps on a VM run, against a hang (ORVANE_NATIVE_VM_TIMEOUT sets both): the whole native
# tier, and the smoke check with a native set-up from nothing, each about twice what they
# took here (docs/measurements.md).
vm_tier_timeout=${ORVANE_NATIVE_VM_TIMEOUT:-5400}
vm_smoke_timeout=${ORVANE_NATIVE_VM_TIMEOUT:-1800}
# The i386 tier's smoke check under qemu-i386, beside a native run: both fuzzers' short runs,
# the whole command through the export, the tool as a program, and the threads.
i386_smoke_tests='^(adapter_walk_fuzz_short|host_schedule_fuzz_short|BothBuilds/WholeCommandTest[.].*|BothBuilds/ToolRunTest[.].*|ThreadsTest[.].*)$'

# smoke MODE: readies MODE and runs its smoke check on the build in build/win32-wine. A
# failure says which step it was. Returns 69, saying nothing, when setup could not reach the
# backports: the caller says whether that skips the check or fails the run.
smoke() {
  local mode=$1 rc=0
  export ORVANE_WINE32_MODE=$mode
  scripts/setup.sh || rc=$?
  if [ "$rc" != 0 ]; then
    [ "$rc" = 69 ] || echo "== win32-wine, $mode mode: smoke check failed: scripts/setup.sh (exit code $rc)"
    return "$rc"
  fi
  scripts/wine32 --describe
  build/win32-wine/wine32 build/win32-wine/bin/orvane-adapters.exe --json |
    python3 -c 'import json, sys; r = json.load(sys.stdin); print("tool --json:", len(r["adapters"]), "adapters, primary", repr(r["primary"]))' ||
    { rc=$?; echo "== win32-wine, $mode mode: smoke check failed: the tool's --json (exit code $rc)"; return "$rc"; }
  ctest --preset win32-wine -R '^(wine32_fault_shim|BothBuilds/WholeCommandTest[.].*)$' ||
    { rc=$?; echo "== win32-wine, $mode mode: smoke check failed: ctest (exit code $rc)"; return "$rc"; }
}

# i386_smoke: the i386 tier's smoke check under qemu-i386, beside a native run. Its qemu comes
# from the backports, as the emulated Wine mode's does: when they cannot be reached (setup's
# exit 69) the check is skipped, saying so.
i386_smoke() {
  local rc=0
  echo "== linux-i386, emulated under qemu-i386 (smoke check)"
  ORVANE_I386_MODE=emulated scripts/setup.sh --packages-only || rc=$?
  if [ "$rc" = 69 ]; then
    echo "== linux-i386, emulated: smoke check skipped: the distribution's backports, which serve its qemu-i386, cannot be reached"
    return 0
  fi
  [ "$rc" = 0 ] || { echo "== linux-i386, emulated: smoke check failed: scripts/setup.sh (exit code $rc)"; return "$rc"; }
  ORVANE_I386_MODE=emulated scripts/run-i386 --describe
  ORVANE_I386_MODE=emulated ctest --preset linux-i386 -R "$i386_smoke_tests"
}

# in_vm TIMEOUT WHAT COMMAND...: readies the VM and runs COMMAND there; a failure of either
# says which, and where the VM's console log was kept (native-vm.sh names it).
in_vm() {
  local timeout=$1 what=$2 rc=0
  shift 2
  scripts/native-vm.sh --setup || rc=$?
  if [ "$rc" != 0 ]; then
    echo "== $what: failed: the VM's set-up (scripts/native-vm.sh --setup, exit code $rc)"
    return 1
  fi
  local start=$SECONDS
  scripts/native-vm.sh --timeout "$timeout" "$@" || rc=$?
  if [ "$rc" != 0 ]; then
    echo "== $what: failed in the VM after $((SECONDS - start)) s (exit code $rc; 125: the VM gave no exit status)"
    return 1
  fi
  echo "== $what: passed in the VM in $((SECONDS - start)) s"
}

case "${1:-}" in
  --smoke)
    [ $# = 2 ] && { [ "$2" = native ] || [ "$2" = emulated ]; } ||
      { echo "usage: test-all.sh [--smoke native|emulated]" >&2; exit 2; }
    smoke "$2"
    exit ;;
  "") ;;
  *) echo "usage: test-all.sh [--smoke native|emulated]" >&2; exit 2 ;;
esac

# Native mode asked for on a kernel that setup found runs no 32-bit code: the host readies
# its own mode for everything but the Wine tier, which runs in the VM.
asked=${ORVANE_WINE32_MODE:-auto}
. scripts/wine32-common.sh
tier_in_vm=0
if [ "$asked" = native ]; then
  ORVANE_WINE32_MODE=auto scripts/setup.sh
  wine32_record_read || true
  if [ "$wine32_kernel" = no-i386 ]; then
    tier_in_vm=1
    unset ORVANE_WINE32_MODE
  fi
fi
scripts/setup.sh
scripts/run-i386 --describe
if [ "$tier_in_vm" = 1 ]; then
  echo "wine32: the win32-wine tier runs native WoW64 Wine in a VM (chosen by ORVANE_WINE32_MODE; $wine32_kernel_why)"
else
  scripts/wine32 --describe
fi
# The tier's report, and the kit's check against it, in the tree's own Wine session
# (build/win32-wine/wine32, cmake/wine32-tree.cmake), as the tier's programs run.
junit=build/win32-wine/ctest-junit.xml
kit_check="python3 tests/scripts/test_kit_test.py --build build/win32-wine --junit $junit --wine32 build/win32-wine/wine32"
for preset in linux-i386 win32 win32-wine; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  if [ "$preset" = win32-wine ] && [ "$tier_in_vm" = 1 ]; then
    in_vm "$vm_tier_timeout" "win32-wine, native mode (the whole tier)" \
      env ORVANE_WINE32_MODE=native sh -c "scripts/setup.sh && scripts/wine32 --describe && ctest --preset win32-wine --output-junit \"\$PWD/$junit\" && $kit_check"
  elif [ "$preset" = win32-wine ]; then
    ctest --preset "$preset" --output-junit "$root/$junit"
    echo "== win32-wine: the test kit under Wine's cmd.exe, against CTest's verdicts"
    $kit_check
  else
    ctest --preset "$preset"
  fi
  if [ "$preset" = linux-i386 ] && [ "$(scripts/run-i386 --mode)" = native ]; then
    i386_smoke
  fi
done

# What ships is what was tested: the archive takes the win32 build's files (scripts/dist.sh),
# the Wine tier ran its own release build of the same sources and configuration.
echo "== the shipped files against the ones the Wine tier tested"
for f in orvane_adapters.dll orvane-adapters.exe; do
  if ! cmp build/win32/bin/$f build/win32-wine/win32-release/bin/$f; then
    echo "== build/win32/bin/$f, which the archive ships, differs from build/win32-wine/win32-release/bin/$f, which the Wine tier tested"
    exit 1
  fi
  echo "same bytes: $f ($(stat -c %s build/win32/bin/$f) bytes, sha256 $(sha256sum build/win32/bin/$f | cut -c1-16)...)"
done

# Wine 10, a second Windows API (scripts/wine10, Debian 13's Wine in a root of its own): where
# the kernel runs 32-bit code, --check of the files the release archive ships (build/win32/bin),
# under Wine 10's own presentation and under each Windows version it can present
# (tests/system/windows_versions.sh, as the win32-wine tier's windows_versions runs it),
# the test kit against the win32-wine tier's verdicts, and both namespace tests (the release
# DLL's, and the Linux stand-in's records against Wine 10's), each in a prefix of its own
# copied from the booted one, so that none meets another run's session. Elsewhere one line
# says why not.
. scripts/wine10-common.sh
wine10_kernel_check
if [ "$wine10_kernel_ok" = 1 ]; then
  echo "== Wine 10"
  scripts/wine10 --describe
  wine10_start=$SECONDS
  wine10_runs=$root/build/wine10-tier
  rm -rf "$wine10_runs"
  mkdir -p "$wine10_runs"
  # wine10_run NAME COMMAND...: COMMAND with a prefix of its own, whose session ends with it.
  wine10_run() {
    local name=$1 rc=0
    shift
    scripts/wine10 --clone "$wine10_runs/$name"
    ORVANE_WINE10_PREFIX="$wine10_runs/$name" "$@" || rc=$?
    ORVANE_WINE10_PREFIX="$wine10_runs/$name" scripts/wine10 wineserver -k >/dev/null 2>&1 || true
    ORVANE_WINE10_PREFIX="$wine10_runs/$name" scripts/wine10 wineserver -w >/dev/null 2>&1 || true
    rm -rf "${wine10_runs:?}/$name"
    return "$rc"
  }
  echo "== Wine 10: orvane-adapters.exe --check on the archive's files (build/win32/bin)"
  wine10_run check scripts/wine10 build/win32/bin/orvane-adapters.exe --check
  echo "== Wine 10: --check under each Windows version Wine 10 presents, the DLL's own programs under Windows XP's"
  tests/system/windows_versions.sh scripts/wine10 build/win32/bin/orvane-adapters.exe build/win32/bin/orvane_adapters.dll \
    build/win32-wine/bin/load_cycles_test.exe build/win32-wine/bin/new_thread_first_command_test.exe \
    build/win32-wine/bin/threads_alive_at_unload_test.exe
  echo "== Wine 10: the test kit under Wine 10's cmd.exe, against CTest's verdicts under Wine 8"
  wine10_run kit python3 tests/scripts/test_kit_test.py --build build/win32-wine --junit "$junit" --wine32 scripts/wine10
  # namespace_wine10 WHAT ARGS...: the namespace test under Wine 10, in a prefix of its own
  # (tests/system/namespace_adapters.sh clones one); 77, no namespace can be made here, skips.
  namespace_wine10() {
    local what=$1 rc=0
    shift
    echo "== Wine 10: $what"
    tests/system/namespace_adapters.sh --wine32 scripts/wine10 "$@" || rc=$?
    [ "$rc" = 0 ] || [ "$rc" = 77 ] || { echo "== Wine 10: $what failed (exit code $rc)"; exit 1; }
  }
  namespace_wine10 "the namespace test (namespace_adapters_wine's run, under Wine 10)" \
    --records-exe build/win32-wine/bin/adapter_records_dump.exe --tool build/win32-wine/bin/orvane-adapters.exe \
    --dll build/win32-wine/win32-release/bin/orvane_adapters.dll
  namespace_wine10 "the stand-in's namespace test (namespace_adapters_standin's run, under Wine 10)" \
    --records-exe build/linux-i386/wine-probes/adapter_records_dump.exe \
    --standin build/linux-i386/adapter_records_standin --standin-tool build/linux-i386/bin/orvane-adapters \
    --emulator scripts/run-i386
  rm -rf "$wine10_runs"
  echo "== Wine 10: passed in $((SECONDS - wine10_start)) s; its root takes $(du -sm "$wine10_root" | cut -f1) MB," \
       "its booted prefix $(du -sm "$wine10_booted_prefix" | cut -f1) MB ($wine10_dir)"
else
  echo "== Wine 10: skipped: $wine10_kernel_why"
fi

# The other mode: the tool's --json and one export suite. Whether the kernel runs 32-bit
# code is what setup recorded when it asked.
wine32_resolve_mode
other=emulated
[ "$wine32_mode" = emulated ] && other=native
[ "$tier_in_vm" = 0 ] || other=emulated
if [ "$other" = native ] && [ "$wine32_kernel" != runs-i386 ]; then
  # Unknown is not "no": a machine whose probe could not run may well run native mode, and
  # should, rather than a VM.
  if [ "$wine32_kernel" != no-i386 ]; then
    echo "== win32-wine, native mode: not run ($wine32_kernel_why)"
    exit 1
  fi
  echo "== win32-wine, native mode in a VM (smoke check; $wine32_kernel_why)"
  in_vm "$vm_smoke_timeout" "win32-wine, native mode in a VM (smoke check)" scripts/test-all.sh --smoke native
  exit
fi
echo "== win32-wine, $other mode (smoke check)"
# Here, beside native mode, the emulated mode's qemu comes from the backports; when they
# cannot be reached (setup's exit 69) the check is skipped, saying so. Every other failure
# of setup, and 69 in the main mode above, fails the run.
rc=0
smoke "$other" || rc=$?
if [ "$rc" = 69 ] && [ "$other" = emulated ]; then
  echo "== win32-wine, emulated mode: smoke check skipped: the distribution's backports, which serve its qemu-i386, cannot be reached"
  exit 0
fi
[ "$rc" != 69 ] || echo "== win32-wine, $other mode: smoke check failed: scripts/setup.sh (exit code 69)"
exit "$rc"
