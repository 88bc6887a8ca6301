#!/bin/sh
# usage: namespace_adapters_test.sh NAMESPACE_ADAPTERS
# tests/system/namespace_adapters.sh where no network namespace can be made: as root in a
# user namespace (`unshare -U -r`), where `ip netns list` works but `ip netns add` does not,
# it must skip (77) with a line naming what it could not make, before any Wine program runs
# (its wrapper here is /bin/false). Ends with "namespace_adapters test: passed".
set -u
script=$1
if ! unshare -U -r true 2>/dev/null; then
  echo "namespace_adapters test: skipped: this machine makes no user namespaces (unshare -U -r)"
  exit 77
fi
out=$(unshare -U -r "$script" --wine32 /bin/false --records-exe /nonexistent.exe 2>&1)
rc=$?
echo "as root in a user namespace (exit code $rc):"
echo "$out"
case "$rc:$out" in
  "77:namespace_adapters: skipped: cannot make a network namespace here: "*) echo "namespace_adapters test: passed" ;;
  *) echo "namespace_adapters test: FAIL: wanted exit code 77 and a line saying no namespace can be made"; exit 1 ;;
esac
