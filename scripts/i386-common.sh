# Sourced by scripts/setup.sh, scripts/run-i386, scripts/test-all.sh and scripts/fuzz.sh: how
# i386 Linux programs (the sanitizer tier's tests, the tool, the fuzzers, the benchmarks) run on
# this machine, in one of two modes:
#
#   native    the kernel runs them itself, with ASan's leak checker on.
#   emulated  qemu-i386 runs them, for kernels that run no 32-bit code: the one setup fetches
#             from the distribution's backports for Wine's emulated mode as well (at least 10.0;
#             see fetch_qemu in setup.sh for why not Debian 12's own 7.2). ASan's leak checker
#             hangs at exit there, so it is off; the tests count live allocations themselves
#             (tests/support/alloc_counter.h).
#
# setup asks the kernel once, with the probe that picks Wine's mode (wine32_probe_kernel), and
# records the answer in i386_record, beside Wine's record; nothing else probes. Inside the VM
# of scripts/native-vm.sh the record is the VM's own, as Wine's is.
# ORVANE_I386_MODE=native|emulated|auto (default auto: the recorded mode).
# i386_resolve_mode sets i386_mode and i386_mode_why, or prints why it cannot and returns 1.

export HOME="${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}"
i386_cache_root=$(realpath -m -- "${ORVANE_WINE32_CACHE:-$HOME/.cache/orvane/wine-i386}")
if [ -n "${ORVANE_IN_VM:-}" ]; then
  i386_record="$i386_cache_root/native-vm/i386-mode"
else
  i386_record="$i386_cache_root/i386-mode"
fi
i386_qemu_dir="$i386_cache_root/qemu-user"
i386_qemu="$i386_qemu_dir/qemu-i386"

# i386_record_write KERNEL WHY: records the kernel's answer (runs-i386, no-i386 or unknown, and
# the same in words) and the mode it gives: native only where 32-bit code is known to run.
i386_record_write() {
  local mode=emulated
  [ "$1" != runs-i386 ] || mode=native
  mkdir -p "${i386_record%/*}" &&
    printf 'mode=%s\nkernel=%s\nwhy=%s\n' "$mode" "$1" "$2" >"$i386_record.new" &&
    mv -f "$i386_record.new" "$i386_record"
}

i386_resolve_mode() {
  local asked="${ORVANE_I386_MODE:-auto}" line recorded="" kernel="" why=""
  if [ -f "$i386_record" ]; then
    while IFS= read -r line; do
      case "$line" in
        mode=*) recorded=${line#mode=} ;;
        kernel=*) kernel=${line#kernel=} ;;
        why=*) why=${line#why=} ;;
      esac
    done <"$i386_record"
  fi
  if [ -z "$recorded" ] && [ "$asked" != emulated ]; then
    echo "run-i386: no i386 mode recorded in $i386_record: run scripts/setup.sh" >&2
    return 1
  fi
  case "$asked" in
    native)
      # Unknown is not "no": a kernel whose probe could not run may well run it.
      if [ "$kernel" = no-i386 ]; then
        echo "run-i386: ORVANE_I386_MODE=native, but $why: use emulated or auto" >&2
        return 1
      fi
      i386_mode=native i386_mode_why="chosen by ORVANE_I386_MODE${why:+; $why}" ;;
    emulated)
      i386_mode=emulated i386_mode_why="chosen by ORVANE_I386_MODE${why:+; $why}" ;;
    auto)
      case "$recorded" in
        native|emulated) i386_mode=$recorded i386_mode_why=$why ;;
        *)
          echo "run-i386: $i386_record names the mode '$recorded', which this script does not know: run scripts/setup.sh" >&2
          return 1 ;;
      esac ;;
    *)
      echo "run-i386: ORVANE_I386_MODE must be native, emulated or auto, not '$asked'" >&2
      return 1 ;;
  esac
}

# One line saying how i386 programs run here, and why.
i386_describe() {
  if [ "$i386_mode" = native ]; then
    echo "i386: native ($i386_mode_why)"
  else
    local version
    version=$(cat "$i386_qemu_dir/version" 2>/dev/null) || version="(not set up)"
    echo "i386: emulated under qemu-i386 $version ($i386_mode_why)"
  fi
}
