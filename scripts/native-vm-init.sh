#!/bin/busybox sh
# /init of the initramfs that scripts/native-vm.sh --setup builds (static busybox and the
# VM kernel's modules): it gives the guest the host's own system, read-only under a tmpfs
# overlay, with the host's work folders shared writable at their own paths, then hands over
# to the run's guest stage (scripts/native-vm-guest.sh), which runs the command.
# On any failure it says which step failed on the console and powers off: the host then
# finds no exit status and keeps the console log.
/bin/busybox --install -s /bin
export PATH=/bin

fail() {
  echo "native-vm init: $* failed" >/dev/console
  sync
  poweroff -f
  echo o >/proc/sysrq-trigger
  sleep 60
}
# Without a cache the 6.1 kernel answers one read of a file opened O_NONBLOCK with a single
# 9p request (at most about 252 KiB), and Wine's server loads each image section with one
# such read: big DLLs and programs would arrive cut short.
p9() { mount -t 9p -o "trans=virtio,version=9p2000.L,msize=262144,cache=loose$3" "$1" "$2"; }

mount -t proc proc /proc || fail "mounting /proc"
mount -t sysfs sysfs /sys || fail "mounting /sys"
mount -t devtmpfs devtmpfs /dev || fail "mounting /dev"
while read -r m; do
  insmod "/modules/$m.ko" || fail "loading the module $m"
done </modules/order

mkdir -p /share /lower /upper /newroot
p9 run /share "" || fail "mounting the run's share"
p9 root /lower ",ro" || fail "mounting the host's / (9p)"
mount -t tmpfs -o mode=755 tmpfs /upper || fail "mounting the overlay's tmpfs"
mkdir -p /upper/data /upper/work
mount -t overlay -o lowerdir=/lower,upperdir=/upper/data,workdir=/upper/work overlay /newroot ||
  fail "mounting the overlay"
# The shares file: one "TAG PATH" line for each of the host's work folders.
while read -r tag path; do
  p9 "$tag" "/newroot$path" "" || fail "mounting $path (9p share $tag)"
done </share/shares
# AF_UNIX sockets (the wineserver's) cannot be made on 9p.
mount -t tmpfs -o mode=1777 tmpfs /newroot/tmp || fail "mounting /tmp"
mount -t tmpfs -o mode=755 tmpfs /newroot/run || fail "mounting /run"
mkdir -p /newroot/run/orvane-vm
mount --move /share /newroot/run/orvane-vm || fail "moving the run's share"
for d in dev proc sys; do
  mount --move "/$d" "/newroot/$d" || fail "moving /$d"
done
exec switch_root /newroot /bin/bash /run/orvane-vm/guest.sh
fail "switch_root"
