# Sourced by scripts/wine10-setup.sh, scripts/wine10 and scripts/test-all.sh: where the
# Debian 13 root with Wine 10 lives, the prefix set-up boots in it, and whether this kernel
# can run it (Debian 13's wine32 runs i386 code itself, so it needs a kernel that does).
#
# The root is made from exactly what is listed below (suite, architectures, packages,
# variant, mirror); the cache folder's name is a hash of that list, so that a change of any
# of them makes a new root instead of patching an old one. A root is whole once it has its
# .complete mark; a folder without one is set-up's unfinished work and is never run.
#
# Settings (environment):
#   ORVANE_WINE10_CACHE    where the roots are kept (default $HOME/.cache/orvane/wine10)
#   ORVANE_WINE10_MIRROR   the Debian mirror (default http://deb.debian.org/debian)
#   ORVANE_WINE10_PREFIX   the prefix programs run in (default the booted one, in the cache)

export HOME="${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}"

wine10_suite=trixie
wine10_architectures=amd64,i386
wine10_packages="wine,wine64,wine32:i386"
wine10_variant=minbase
wine10_mirror="${ORVANE_WINE10_MIRROR:-http://deb.debian.org/debian}"
wine10_cache_root=$(realpath -m -- "${ORVANE_WINE10_CACHE:-$HOME/.cache/orvane/wine10}")
wine10_key=$(printf '%s\n' "$wine10_suite" "$wine10_architectures" "$wine10_packages" \
               "$wine10_variant" "no-recommends" "$wine10_mirror" | sha256sum | cut -c1-12)
wine10_dir="$wine10_cache_root/$wine10_suite-$wine10_key"
wine10_root="$wine10_dir/root"
wine10_booted_prefix="$wine10_dir/prefix"
wine10_prefix=$(realpath -m -- "${ORVANE_WINE10_PREFIX:-$wine10_booted_prefix}")
# Inside the root, /usr/bin/wine picks the 32- or 64-bit loader by the program's own kind.
wine10_wine=/usr/bin/wine
wine10_server=/usr/bin/wineserver

# Prints the root's Wine version (e.g. 10.0~repack-6), or nothing before the root is made.
wine10_version() { cat "$wine10_dir/wine-version" 2>/dev/null || true; }

# Sets wine10_kernel_ok (1 or 0) and wine10_kernel_why from the kernel's answer that
# scripts/setup.sh recorded for 32-bit Wine (scripts/wine32-common.sh): the kernel is never
# probed here.
wine10_kernel_check() {
  local record line kernel="" why=""
  record=$(realpath -m -- "${ORVANE_WINE32_CACHE:-$HOME/.cache/orvane/wine-i386}")/mode
  [ -z "${ORVANE_IN_VM:-}" ] || record="${record%/mode}/native-vm/mode"
  if [ -f "$record" ]; then
    while IFS= read -r line; do
      case "$line" in
        kernel=*) kernel=${line#kernel=} ;;
        why=*) why=${line#why=} ;;
      esac
    done <"$record"
  fi
  if [ "$kernel" = runs-i386 ]; then
    wine10_kernel_ok=1 wine10_kernel_why=$why
  elif [ -n "$kernel" ]; then
    wine10_kernel_ok=0
    [ -n "$why" ] || why="the recorded answer is $kernel"
    wine10_kernel_why="Debian 13's wine32 runs i386 code itself, and $why"
  else
    wine10_kernel_ok=0
    wine10_kernel_why="no answer of the kernel's recorded in $record: run scripts/setup.sh"
  fi
}

# Prints why the root or the prefix cannot run a program, or nothing when they can.
wine10_setup_problem() {
  local owner
  if [ ! -f "$wine10_dir/.complete" ]; then
    echo "the Debian 13 root $wine10_root is not made (no $wine10_dir/.complete)"
    return
  fi
  if [ ! -e "$wine10_prefix" ]; then
    echo "the prefix $wine10_prefix does not exist"
    return
  fi
  owner=$(stat -c %u "$wine10_prefix")
  if [ "$owner" != "$(id -u)" ]; then
    echo "the prefix $wine10_prefix belongs to uid $owner, not to uid $(id -u); Wine runs only a prefix of one's own"
    return
  fi
  [ -f "$wine10_prefix/.orvane-ready" ] ||
    echo "the prefix $wine10_prefix has no ready mark (set-up never finished it, or it is no copy of a booted one)"
}
