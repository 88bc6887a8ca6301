#!/usr/bin/env bash
# wine10-enter.sh ROOT DIR COMMAND [ARGS...]
# Run by scripts/wine10 inside a mount namespace of its own (unshare --mount): shows the
# machine's own folders (the build tree, the home folder with its prefixes, /tmp, which holds
# Wine's server sockets) at the same paths inside the Debian 13 root, then runs COMMAND there
# from DIR. The network stays whichever one the caller is in: no network namespace is made.
# The mounts live only as long as the namespace's processes, so the cached root on disk
# gains only their empty mount points. Exits 125 when the root cannot be entered.
set -euo pipefail
root=$1 dir=$2
shift 2
fail() { echo "wine10: $*" >&2; exit 125; }

# The system's own folders come from the root; every other top-level folder of the machine
# (/work, /root, /home, /tmp, ...) is shown as it is.
own="bin boot dev etc lib lib32 lib64 libx32 proc run sbin sys usr var"
mount --rbind /dev "$root/dev" || fail "cannot show /dev in $root"
mount --rbind /proc "$root/proc" || fail "cannot show /proc in $root"
mount --rbind /sys "$root/sys" || fail "cannot show /sys in $root"
for d in /*; do
  [ -d "$d" ] && [ ! -L "$d" ] || continue
  name=${d#/}
  case " $own " in *" $name "*) continue ;; esac
  mkdir -p "$root/$name"
  mount --rbind "$d" "$root/$name" || fail "cannot show $d in $root"
done
# The machine's users (a prefix must belong to the one who runs it) and its name service.
for f in passwd group hosts resolv.conf; do
  [ -f "/etc/$f" ] || continue
  [ -e "$root/etc/$f" ] && [ ! -L "$root/etc/$f" ] || { rm -f "$root/etc/$f"; : >"$root/etc/$f"; }
  mount --bind "/etc/$f" "$root/etc/$f" || fail "cannot show /etc/$f in $root"
done
chroot=$(command -v chroot) || fail "no chroot command"
exec env PATH=/usr/local/bin:/usr/bin:/bin "$chroot" "$root" /bin/sh -c 'cd "$0" || exit 125; exec "$@"' "$dir" "$@"
