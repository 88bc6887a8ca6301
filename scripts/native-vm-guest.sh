#!/bin/bash
# The guest stage of scripts/native-vm.sh, run by the VM's init as process 1 inside the
# host's own system (read-only, under a tmpfs overlay): runs the command that the host wrote
# into the run's share with the host's environment essentials, its standard output and
# error on the VM's two virtio consoles, writes its exit status to the share and
# powers the VM off. Its own messages go to the console (the first serial port, the run's
# console log).
run=/run/orvane-vm
exec </dev/null >/dev/console 2>&1

off() {
  sync
  /bin/busybox poweroff -f
  echo o >/proc/sysrq-trigger
  sleep 60
}
fail() { echo "native-vm guest: $* failed"; off; }

mkdir -p /dev/pts /dev/shm
# What udev would add to devtmpfs.
ln -sfn /proc/self/fd /dev/fd
ln -sfn /proc/self/fd/0 /dev/stdin
ln -sfn /proc/self/fd/1 /dev/stdout
ln -sfn /proc/self/fd/2 /dev/stderr
ln -sfn pts/ptmx /dev/ptmx
mount -t devpts -o newinstance,ptmxmode=666 devpts /dev/pts || fail "mounting /dev/pts"
mount -t tmpfs -o mode=1777 tmpfs /dev/shm || fail "mounting /dev/shm"
ip link set lo up || fail "bringing up lo"
# Raw: a program's "\n" must not come out as "\r\n" on the host. Held open, since a
# console's settings are reset when the last file open on it closes.
exec 5<>/dev/hvc0 6<>/dev/hvc1 || fail "opening the consoles"
for port in /dev/hvc0 /dev/hvc1; do
  stty -F "$port" raw -echo || fail "setting $port raw"
done

. "$run/env" || fail "reading $run/env"
. "$run/command" || fail "reading $run/command"
# Debian's Wine puts the wineserver's socket under TMPDIR: a tmpfs here, not 9p.
export TMPDIR=/tmp
cd "$dir" || fail "cd $dir"
echo "native-vm guest: running ${command[*]}"
# Through FIFOs rather than the consoles themselves, so that the command's streams are not
# terminals, as they are not under a test runner.
mkfifo /run/out /run/err || fail "making the output FIFOs"
cat /run/out >&5 &
out_pid=$!
cat /run/err >&6 &
err_pid=$!
rc=0
"${command[@]}" </dev/null >/run/out 2>/run/err || rc=$?
wait "$out_pid" "$err_pid"
# Wine's session outlives the command by its persist time: ended here, so that its
# registry is saved and nothing writes to the shares while we power off.
# (Only a prefix setup began: the server would leave a folder of its own in an empty one.)
(. scripts/wine32-common.sh && [ -f "$wine32_native_prefix/.orvane-made" ] &&
   WINEPREFIX=$wine32_native_prefix timeout 20 "$wine32_native_server" -k) >/dev/null 2>&1
# What the command wrote may still wait in the consoles' buffers.
python3 -c 'import os, sys, termios
for p in sys.argv[1:]: termios.tcdrain(os.open(p, os.O_WRONLY | os.O_NOCTTY))' /dev/hvc0 /dev/hvc1 ||
  echo "native-vm guest: could not drain the consoles"
echo "native-vm guest: exit status $rc"
echo "$rc" >"$run/status.new" && mv "$run/status.new" "$run/status" || echo "native-vm guest: cannot write $run/status"
off
