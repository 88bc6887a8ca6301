# Sourced by scripts/setup.sh and scripts/wine32: where 32-bit Wine lives on this machine, and
# in which of its two modes it runs here.
#
#   native    Debian's wine64 in its WoW64 mode runs the 32-bit code itself, with Wine's i386
#             PE DLLs beside it. Needs a kernel that runs 32-bit code.
#   emulated  wine64 still boots the prefix and runs every 64-bit system process natively;
#             each 32-bit process runs Wine's own i386 build under qemu-i386. For kernels that
#             run no 32-bit code (booted with ia32_emulation=0, hardened, some sandboxes).
#
# ORVANE_WINE32_MODE=native|emulated|auto (default auto: native where the kernel allows).
# Defines the wine32_* variables below; wine32_resolve_mode sets wine32_mode and
# wine32_mode_why, or prints why it cannot and returns 1.

export HOME="${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}"   # a CI runner may start us without HOME
wine32_cache_root="${ORVANE_WINE32_CACHE:-$HOME/.cache/orvane/wine-i386}"
wine32_version=$(dpkg-query -W -f='${Version}' wine64 2>/dev/null) || wine32_version=""
wine32_cache="$wine32_cache_root/$wine32_version"

# Native mode: the i386 PE DLLs, WINEDLLPATH, the system's wine64.
wine32_native_prefix="${ORVANE_WINE32_PREFIX:-$HOME/.wine-orvane32}"
wine32_native_dllpath="$wine32_cache/dllpath"
wine32_native_wine=/usr/lib/wine/wine64
wine32_native_server=/usr/lib/wine/wineserver

# Emulated mode: a private Wine tree whose bin folder holds a copy of wine64 beside the i386
# loader, so that every Wine process finds the rest from its own path (see setup.sh). A
# prefix of its own: a session of one mode must never serve the other's programs.
wine32_emulated_root="$wine32_cache/emulated"
wine32_emulated_prefix="$wine32_native_prefix-emulated"
wine32_emulated_wine="$wine32_emulated_root/lib/wine/wine64"
wine32_emulated_server="$wine32_emulated_root/lib/wine/wineserver"
# qemu-user from bookworm-backports: the distribution's 7.2 crashes or hangs multi-threaded
# Wine programs. Kept apart from Wine's version, which it does not depend on.
wine32_qemu_dir="$wine32_cache_root/qemu-user"
wine32_qemu="$wine32_qemu_dir/qemu-i386"

# Succeeds when this kernel runs i386 code: a 32-bit ELF that only exits with 42. Elsewhere
# its exec fails with "Exec format error" and wine64's WoW64 switch would fault.
wine32_kernel_runs_i386() {
  local probe rc=0
  probe=$(mktemp "${TMPDIR:-/tmp}/orvane-i386-probe.XXXXXX") || return 1
  # ELF header, one PT_LOAD program header, then: mov $1,%eax; mov $42,%ebx; int $0x80.
  printf '\177ELF\001\001\001\000\000\000\000\000\000\000\000\000'\
'\002\000\003\000\001\000\000\000\124\200\004\010\064\000\000\000\000\000\000\000'\
'\000\000\000\000\064\000\040\000\001\000\000\000\000\000\000\000'\
'\001\000\000\000\000\000\000\000\000\200\004\010\000\200\004\010\140\000\000\000'\
'\140\000\000\000\005\000\000\000\000\020\000\000'\
'\270\001\000\000\000\273\052\000\000\000\315\200' >"$probe"
  chmod 700 "$probe"
  "$probe" 2>/dev/null || rc=$?
  rm -f "$probe"
  [ "$rc" = 42 ]
}

wine32_resolve_mode() {
  local asked="${ORVANE_WINE32_MODE:-auto}"
  case "$asked" in
    native)
      if ! wine32_kernel_runs_i386; then
        echo "ORVANE_WINE32_MODE=native, but this kernel runs no 32-bit code: use emulated or auto" >&2
        return 1
      fi
      wine32_mode=native wine32_mode_why="chosen by ORVANE_WINE32_MODE" ;;
    emulated) wine32_mode=emulated wine32_mode_why="chosen by ORVANE_WINE32_MODE" ;;
    auto)
      if wine32_kernel_runs_i386; then
        wine32_mode=native wine32_mode_why="this kernel runs 32-bit code"
      else
        wine32_mode=emulated wine32_mode_why="this kernel runs no 32-bit code"
      fi ;;
    *)
      echo "ORVANE_WINE32_MODE must be native, emulated or auto, not '$asked'" >&2
      return 1 ;;
  esac
  if [ "$wine32_mode" = native ]; then
    wine32_prefix=$wine32_native_prefix wine32_wine=$wine32_native_wine wine32_server=$wine32_native_server
  else
    wine32_prefix=$wine32_emulated_prefix wine32_wine=$wine32_emulated_wine wine32_server=$wine32_emulated_server
  fi
}

# One line saying how 32-bit Windows programs run here, and why.
wine32_describe() {
  if [ "$wine32_mode" = native ]; then
    echo "wine32: native WoW64 Wine $wine32_version ($wine32_mode_why)"
  else
    local qv
    qv=$(cat "$wine32_qemu_dir/version" 2>/dev/null) || qv="(not set up)"
    echo "wine32: emulated i386 Wine $wine32_version under qemu-i386 $qv ($wine32_mode_why)"
  fi
}
