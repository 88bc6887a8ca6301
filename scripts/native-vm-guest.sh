#!/bin/bash
# The guest stage of scripts/native-vm.sh, run by the VM's init as process 1 inside the
# host's own system (read-only, under a tmpfs overlay): runs the command that the host wrote
# into the run's share with the host's environment essentials, its standard output and
# error on the VM's two virtio serial ports, writes its exit status to the share and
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
# The ports by the names the host gave them. Not terminals: nothing to make raw, and a
# write returns once the host has taken it, so nothing is lost at power-off.
for port in /sys/class/virtio-ports/*; do
  case "$(cat "$port/name" 2>/dev/null)" in
    orvane.out) exec 5>"/dev/${port##*/}" || fail "opening the output port" ;;
    orvane.err) exec 6>"/dev/${port##*/}" || fail "opening the error port" ;;
  esac
done
[ -e /proc/self/fd/5 ] && [ -e /proc/self/fd/6 ] || fail "finding the output ports"

. "$run/env" || fail "reading $run/env"
. "$run/command" || fail "reading $run/command"
# Debian's Wine puts the wineserver's socket under TMPDIR: a tmpfs here, not 9p.
export TMPDIR=/tmp
cd "$dir" || fail "cd $dir"
echo "native-vm guest: at $(cut -d" " -f1 /proc/uptime) s, running ${command[*]}"
# Through FIFOs: a port takes one opener only, and a command may open /dev/stdout again.
mkfifo /run/out /run/err || fail "making the output FIFOs"
cat /run/out >&5 &
out_pid=$!
cat /run/err >&6 &
err_pid=$!
rc=0
"${command[@]}" </dev/null >/run/out 2>/run/err || rc=$?
wait "$out_pid" "$err_pid"
echo "native-vm guest: at $(cut -d" " -f1 /proc/uptime) s, the command ended"
# Wine's session outlives the command by its persist time: ended here, so that its
# registry is saved and nothing writes to the shares while we power off. (Only in a prefix
# setup began: the server would leave a file of its own in an empty one. The host gives the
# prefix's path absolute.)
if [ -f "$ORVANE_WINE32_PREFIX/.orvane-made" ]; then
  WINEPREFIX=$ORVANE_WINE32_PREFIX timeout 20 /usr/lib/wine/wineserver -k >/dev/null 2>&1
fi
echo "native-vm guest: at $(cut -d" " -f1 /proc/uptime) s, exit status $rc"
echo "$rc" >"$run/status.new" && mv "$run/status.new" "$run/status" || echo "native-vm guest: cannot write $run/status"
off
