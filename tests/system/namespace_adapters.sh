#!/usr/bin/env bash
# Real adapters through the real API: makes a network namespace holding interfaces of this
# test's choosing, runs the plug-in's whole command there in the release DLL under Wine,
# and compares what it reports with Wine's own GetAdaptersAddresses (read by a separate
# small program) and with the kernel's `ip -j link`. With --standin it also reads the
# Linux stand-in's records there and checks that they differ from Wine's only in the
# documented ways, and with --standin-tool that the i386 tool, running the shared object
# (whose adapter query is the stand-in), reports what those records give
# (tests/system/namespace_adapters.py holds the comparison).
#
# usage: namespace_adapters.sh --wine32 WRAPPER --records-exe DUMP.exe
#            [--tool TOOL.exe --dll PLUGIN.dll]
#            [--standin DUMP [--standin-tool TOOL] [--emulator EMULATOR]] [--keep DIR]
#   --wine32       scripts/wine32 or scripts/wine10 (runs 32-bit Windows programs under Wine)
#   --records-exe  the Windows build of tests/system/adapter_records_dump.cpp
#   --tool/--dll   the Windows build of the tool, and the DLL it runs
#   --standin      the i386 Linux build of adapter_records_dump.cpp (the stand-in)
#   --standin-tool the i386 Linux tool (its default plug-in: the shared object)
#   --emulator     runs the i386 programs (scripts/run-i386)
#   --keep DIR     keep every output there (default: a temporary folder, removed)
# Exit: 0 all agree; 1 a difference or a failed step; 77 skipped, with a line saying why
# (not root; no `ip netns`; a namespace, or one of the interface kinds, that this kernel or
# container cannot make, as root in a user namespace or without the veth module).
#
# Wine answers the adapter query from its server and device processes, which serve the
# network namespace they were started in. So Wine runs here in a prefix of this test's own,
# copied from the one the wrapper would use, whose session starts inside the namespace and
# is ended before the namespace goes: no other run's session is ever met or ended.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

wine32="" records_exe="" tool="" dll="" standin="" standin_tool="" emulator="" keep=""
while [ $# -gt 0 ]; do
  case "$1" in
    --wine32) wine32=$2; shift 2 ;;
    --records-exe) records_exe=$2; shift 2 ;;
    --tool) tool=$2; shift 2 ;;
    --dll) dll=$2; shift 2 ;;
    --standin) standin=$2; shift 2 ;;
    --standin-tool) standin_tool=$2; shift 2 ;;
    --emulator) emulator=$2; shift 2 ;;
    --keep) keep=$2; shift 2 ;;
    *) echo "namespace_adapters: unknown argument $1" >&2; exit 1 ;;
  esac
done
if [ -z "$wine32" ] || [ -z "$records_exe" ] || { [ -n "$tool" ] && [ -z "$dll" ]; }; then
  echo "namespace_adapters: needs --wine32 and --records-exe, and --dll with --tool" >&2
  exit 1
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "namespace_adapters: skipped: making a network namespace needs root"
  exit 77
fi
if ! ip netns list >/dev/null 2>&1; then
  echo "namespace_adapters: skipped: \`ip netns\` does not work here"
  exit 77
fi

if [ -n "$keep" ]; then
  out=$keep
  mkdir -p "$out"
else
  out=$(mktemp -d "${TMPDIR:-/tmp}/namespace_adapters.XXXXXX")
fi
# The wrapper's booted prefix, copied by the wrapper itself (--clone), so that this test's
# session, which it ends, is no other run's.
own_prefix() {
  "$wine32" --clone "$out/prefix" || return 1
  case "$(basename "$wine32")" in
    wine10) export ORVANE_WINE10_PREFIX="$out/prefix" ;;
    *) export ORVANE_WINE32_PREFIX="$out/prefix" ;;
  esac
}
ns="orvane-adapters-$$"
ns_made=0
wine_inside=0
holder=""

cleanup() {
  local rc=$?
  trap - EXIT INT TERM HUP
  if [ "$wine_inside" = 1 ]; then
    ip netns exec "$ns" "$wine32" wineserver -k >/dev/null 2>&1 || true
    ip netns exec "$ns" "$wine32" wineserver -w >/dev/null 2>&1 || true
  fi
  if [ -n "$holder" ]; then
    kill "$holder" 2>/dev/null || true
    wait "$holder" 2>/dev/null || true
  fi
  [ "$ns_made" = 0 ] || ip netns del "$ns" 2>/dev/null || true
  rm -rf "$out/prefix" "$out/prefix-emulated"
  [ -n "$keep" ] || rm -rf "$out"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

step() {  # runs a step, and on failure says which one
  if ! "$@"; then
    echo "namespace_adapters: failed: $*" >&2
    exit 1
  fi
}
# can WHAT COMMAND...: a step that only this machine's kernel or container can refuse (`ip
# netns list` works as root in a user namespace, where `ip netns add` does not); a refusal
# skips the test, naming what could not be made and why.
can() {
  local what=$1 err
  shift
  if ! err=$("$@" 2>&1); then
    echo "namespace_adapters: skipped: cannot make $what here: $(printf '%s' "$err" | tail -n 1)"
    exit 77
  fi
}
in_ns() { ip netns exec "$ns" "$@"; }

can "a network namespace" ip netns add "$ns"
ns_made=1
# Made in this order, so that the interface indexes (the system's order) are known:
#   lo; a veth pair with chosen MACs (a peer's index comes first); a tap left down; a bridge
#   with "bluetooth" in lower case (no ports: up without carrier), the last Ethernet
#   adapter that counts, so the primary; a tap with "Bluetooth" (never primary); a tun
#   kept open (carrier) and one left idle, neither with a hardware address.
step in_ns ip link set lo up
can "a veth pair" in_ns ip link add veth-zz address 02:00:5e:10:00:01 type veth peer name veth-aa address 02:00:5e:10:00:02
can "a tap device" in_ns ip tuntap add mode tap name tap-down0
step in_ns ip link set tap-down0 address 02:00:5e:10:00:05
can "a bridge" in_ns ip link add bluetoothbr0 address 02:00:5e:10:00:03 type bridge
step in_ns ip tuntap add mode tap name Bluetooth-tap0
step in_ns ip link set Bluetooth-tap0 address 02:00:5e:10:00:04
can "a tun device" in_ns ip tuntap add mode tun name tun-held0
step in_ns ip tuntap add mode tun name tun-idle0
for dev in veth-zz veth-aa bluetoothbr0 Bluetooth-tap0 tun-held0 tun-idle0; do
  step in_ns ip link set "$dev" up
done
# Documentation-range addresses, inside the private namespace; nothing is sent.
step in_ns ip addr add 192.0.2.1/24 dev veth-zz
step in_ns ip addr add 198.51.100.1/24 dev bluetoothbr0
step in_ns ip addr add 203.0.113.1/24 dev tun-held0
primary_mac=02:00:5e:10:00:03

# A tun has a carrier only while a program holds it open. The holder is this script's own
# child (`ip netns exec` becomes the program), lets go of our streams, so that nothing
# waiting for them waits for it, and ends by itself when this script is gone, however it
# ended.
ip netns exec "$ns" python3 -c '
import fcntl, os, struct, time
fd = os.open("/dev/net/tun", os.O_RDWR)
TUNSETIFF, IFF_TUN, IFF_NO_PI = 0x400454CA, 0x0001, 0x1000
fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", b"tun-held0", IFF_TUN | IFF_NO_PI))
parent = os.getppid()
while os.getppid() == parent:
    time.sleep(0.2)
' </dev/null >/dev/null 2>&1 &
holder=$!
for _ in $(seq 50); do
  in_ns ip -j link show tun-held0 | grep -q LOWER_UP && break
  sleep 0.1
done
in_ns ip -j link show tun-held0 | grep -q LOWER_UP ||
  { echo "namespace_adapters: tun-held0 did not get a carrier" >&2; exit 1; }

step in_ns ip -j link >"$out/links.json"
step in_ns ip -br link >"$out/links.txt"

# A session of this test's own, started inside the namespace, so that it serves that one.
step own_prefix
wine_inside=1
rc=0
in_ns "$wine32" "$records_exe" >"$out/wine-records.json" 2>"$out/wine-records.err" || rc=$?
if [ "$rc" != 0 ]; then
  echo "namespace_adapters: the record dump under Wine exited $rc:" >&2
  cat "$out/wine-records.err" >&2
  exit 1
fi
args=(--links "$out/links.json" --wine "$out/wine-records.json" --primary "$primary_mac")
if [ -n "$tool" ]; then
  rc=0
  in_ns "$wine32" "$tool" --json --params=all "$dll" >"$out/tool.json" 2>"$out/tool.err" || rc=$?
  if [ "$rc" != 0 ]; then
    echo "namespace_adapters: the tool under Wine exited $rc:" >&2
    cat "$out/tool.err" >&2
    exit 1
  fi
  args+=(--tool "$out/tool.json")
fi
in_ns "$wine32" wineserver -k >/dev/null 2>&1 || true
in_ns "$wine32" wineserver -w >/dev/null 2>&1 || true
wine_inside=0

if [ -n "$standin" ]; then
  rc=0
  in_ns ${emulator:+"$emulator"} "$standin" >"$out/standin-records.json" 2>"$out/standin-records.err" || rc=$?
  if [ "$rc" != 0 ]; then
    echo "namespace_adapters: the stand-in's record dump exited $rc:" >&2
    cat "$out/standin-records.err" >&2
    exit 1
  fi
  args+=(--standin "$out/standin-records.json")
  if [ -n "$standin_tool" ]; then
    rc=0
    in_ns ${emulator:+"$emulator"} "$standin_tool" --json --params=all >"$out/standin-tool.json" \
      2>"$out/standin-tool.err" || rc=$?
    if [ "$rc" != 0 ]; then
      echo "namespace_adapters: the i386 tool exited $rc:" >&2
      cat "$out/standin-tool.err" >&2
      exit 1
    fi
    args+=(--standin-tool "$out/standin-tool.json")
  fi
fi

cat "$out/links.txt"
python3 "$here/namespace_adapters.py" "${args[@]}"
