#!/usr/bin/env bash
# usage: setup_test.sh SETUP
# Runs scripts/setup.sh (the emulated mode) against scratch caches and prefixes that make it
# fail at a known step, with a stand-in apt-get where the failure needs one. Each failure
# must name its step and why, keep its log, and exit with its code: 69 only when the
# backports cannot be reached, so that test-all may skip that mode's smoke check on a
# machine whose main mode is native. And --native-files, which must leave the record of the
# machine's mode and the prefix alone. Nothing is downloaded, and Wine 10's root is never
# made (ORVANE_WINE10=off, though every case ends before set-up would reach it). Prints one
# line per case, then "setup test: passed" when every case held.
set -u
setup=$1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/setup_test.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT

# apt-get that succeeds: `update` leaves the backports' Release file in the lists folder it
# is given, `download` leaves $FAKE_DEB, if set, where it runs.
fakebin=$scratch/bin
mkdir -p "$fakebin"
cat >"$fakebin/apt-get" <<'SH'
#!/bin/sh
echo "stand-in apt-get $*"
lists=$(printf '%s\n' "$@" | sed -n 's/^Dir::State::Lists=//p')
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
case " $* " in
  *" update "*) [ -z "$lists" ] || touch "$lists/test_dists_$codename-backports_InRelease" ;;
  *" download "*) [ -z "${FAKE_DEB:-}" ] || cp "$FAKE_DEB" . ;;
esac
exit 0
SH
chmod 755 "$fakebin/apt-get"
# A qemu-user package whose qemu-i386 runs but fails, as a broken or foreign build would.
pkg=$scratch/pkg
mkdir -p "$pkg/DEBIAN" "$pkg/usr/bin"
printf 'Package: qemu-user\nVersion: 1:10.0.2\nArchitecture: amd64\nMaintainer: test <test@example.org>\nDescription: test\n' \
  >"$pkg/DEBIAN/control"
printf '#!/bin/sh\necho "this qemu is broken" >&2\nexit 3\n' >"$pkg/usr/bin/qemu-i386"
chmod 755 "$pkg/usr/bin/qemu-i386"
broken_deb=$scratch/qemu-user_10.0.2_amd64.deb
dpkg-deb -b "$pkg" "$broken_deb" >/dev/null || { echo "FAIL: could not build the test's package"; exit 1; }

# fetched_qemu NAME: the case's cache holds a qemu-i386 that set-up fetched before, so that
# a case about Wine's prefix meets its own failure first. Without it, on a kernel that runs
# no i386 programs, set-up fetches the i386 programs' qemu before it looks at the prefix,
# and the stand-in apt-get, which serves no package, fails that fetch instead.
fetched_qemu() {
  local qemu_dir=$scratch/$1/cache/qemu-user
  mkdir -p "$qemu_dir"
  printf '#!/bin/sh\necho "qemu-i386 version 10.0.2 (stand-in)"\n' >"$qemu_dir/qemu-i386"
  chmod 755 "$qemu_dir/qemu-i386"
  echo 10.0.2 >"$qemu_dir/version"
}

failures=0
# case NAME WANT_RC WANT_TEXT [VAR=VALUE...]: setup with a cache and prefix of the case's own
# (prepared beforehand under $scratch/NAME) must exit WANT_RC and say WANT_TEXT.
case_() {
  local name=$1 want_rc=$2 want=$3 out rc=0 kept
  shift 3
  local dir=$scratch/$name
  mkdir -p "$dir/tmp"
  out=$(env ORVANE_WINE10=off ORVANE_WINE32_MODE=emulated ORVANE_WINE32_CACHE="$dir/cache" ORVANE_WINE32_PREFIX="$dir/pfx" \
          TMPDIR="$dir/tmp" "$@" "$setup" 2>&1) || rc=$?
  if [ "$rc" != "$want_rc" ] || [[ "$out" != *"$want"* ]]; then
    echo "FAIL: $name: wanted exit code $want_rc and \"$want\", got $rc:"
    printf '%s\n' "$out" | sed 's/^/    /'
    failures=$((failures + 1))
    return
  fi
  kept=$(printf '%s\n' "$out" | sed -n 's/.*(whole log kept in \(.*\)):$/\1/p')
  if [ -n "$kept" ] && [ ! -s "$kept" ]; then
    echo "FAIL: $name: the log it names, $kept, is gone"
    failures=$((failures + 1))
    return
  fi
  echo "ok: $name: exit code $rc, $(printf '%s\n' "$out" | grep -m1 '^setup: .*fail')${kept:+ (log kept)}"
}

case_ no_package_left 1 "setup: fetching qemu-i386 (qemu-user from the backports) failed: apt-get download left no qemu-user_*.deb" \
  PATH="$fakebin:$PATH"
case_ qemu_does_not_run 1 "failed: the downloaded qemu-i386 does not run (qemu-i386 --version gave exit code 3)" \
  PATH="$fakebin:$PATH" FAKE_DEB="$broken_deb"
# Port 9 (discard) on this machine: nothing listens, the connection is refused at once.
case_ backports_unreachable 69 "failed: could not reach " ORVANE_BACKPORTS_MIRROR=http://127.0.0.1:9/debian
# A command that fails where no check expects it still names the step.
mkdir -p "$scratch/unexpected/cache" && touch "$scratch/unexpected/cache/qemu-user"
case_ unexpected 1 "setup: failed while fetching qemu-i386 (qemu-user from the backports) (exit code 1; last command: mkdir -p" \
  PATH="$fakebin:$PATH"
mkdir -p "$scratch/not_ours/pfx-emulated" && echo mine >"$scratch/not_ours/pfx-emulated/notes.txt"
fetched_qemu not_ours
case_ not_ours 1 "failed: $scratch/not_ours/pfx-emulated holds something that setup did not make" \
  PATH="$fakebin:$PATH"
fetched_qemu nested
case_ nested 1 "would put the emulated prefix, /-emulated, inside it" PATH="$fakebin:$PATH" ORVANE_WINE32_PREFIX=/
if [ "$(id -u)" = 0 ]; then
  mkdir -p "$scratch/foreign/pfx-emulated" && chown 65534:65534 "$scratch/foreign/pfx-emulated"
  fetched_qemu foreign
  case_ foreign 1 "failed: the prefix $scratch/foreign/pfx-emulated belongs to $(getent passwd 65534 | cut -d: -f1 | grep . || echo 'user 65534') (uid 65534), not to root (uid 0)" \
    PATH="$fakebin:$PATH"
else
  echo "skipped case: foreign (a prefix of another user's takes root to make)"
fi

# --native-files (for the VM of scripts/native-vm.sh, on any kernel) readies native mode's
# files and nothing else: the record of this machine's mode stays as it was, no prefix is
# made, and no download happens when the DLLs are there already (the stand-in apt-get would
# leave none).
dir=$scratch/native_files
version=$(dpkg-query -W -f='${Version}' wine64 2>/dev/null)
mkdir -p "$dir/cache/$version/i386-windows" "$dir/tmp"
touch "$dir/cache/$version/i386-windows/kernel32.dll"
printf 'mode=emulated\nkernel=no-i386\nwhy=recorded before\n' >"$dir/cache/mode"
rc=0
out=$(env -u ORVANE_WINE32_MODE -u ORVANE_IN_VM ORVANE_WINE10=off ORVANE_WINE32_CACHE="$dir/cache" ORVANE_WINE32_PREFIX="$dir/pfx" \
        TMPDIR="$dir/tmp" PATH="$fakebin:$PATH" "$setup" --native-files 2>&1) || rc=$?
got="exit code $rc, record $(sed -n 's/^mode=//p' "$dir/cache/mode"), prefix $([ -e "$dir/pfx" ] && echo made || echo none)"
got="$got, dllpath $(readlink "$dir/cache/$version/dllpath/i386-windows")"
want="exit code 0, record emulated, prefix none, dllpath $dir/cache/$version/i386-windows"
if [ "$got" = "$want" ]; then
  echo "ok: native_files: $got"
else
  echo "FAIL: native_files: got [$got], wanted [$want]; it said:"
  printf '%s\n' "$out" | sed 's/^/    /'
  failures=$((failures + 1))
fi

# --packages-only asks the kernel and records how i386 programs run, beside Wine's record,
# which it leaves alone; it makes no prefix.
dir=$scratch/packages_only
mkdir -p "$dir/cache" "$dir/tmp"
fetched_qemu packages_only
printf 'mode=emulated\nkernel=no-i386\nwhy=recorded before\n' >"$dir/cache/mode"
rc=0
out=$(env -u ORVANE_WINE32_MODE -u ORVANE_IN_VM ORVANE_WINE10=off ORVANE_WINE32_CACHE="$dir/cache" ORVANE_WINE32_PREFIX="$dir/pfx" \
        TMPDIR="$dir/tmp" PATH="$fakebin:$PATH" "$setup" --packages-only 2>&1) || rc=$?
. "$(dirname "$setup")/wine32-common.sh"
wine32_probe_kernel "$dir/tmp"
kernel_mode=emulated
[ "$wine32_kernel" != runs-i386 ] || kernel_mode=native
got="exit code $rc, i386 record [$(paste -sd' ' "$dir/cache/i386-mode" 2>/dev/null)], Wine's $(sed -n 's/^mode=//p' "$dir/cache/mode"), prefix $([ -e "$dir/pfx" ] && echo made || echo none)"
want="exit code 0, i386 record [mode=$kernel_mode kernel=$wine32_kernel why=$wine32_kernel_why], Wine's emulated, prefix none"
if [ "$got" = "$want" ]; then
  echo "ok: packages_only: $got"
else
  echo "FAIL: packages_only: got [$got], wanted [$want]; it said:"
  printf '%s\n' "$out" | sed 's/^/    /'
  failures=$((failures + 1))
fi

if [ "$failures" = 0 ]; then echo "setup test: passed"; else echo "setup test: $failures case(s) failed"; exit 1; fi
