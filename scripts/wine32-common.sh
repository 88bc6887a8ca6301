# Sourced by scripts/setup.sh, scripts/wine32 and scripts/test-all.sh: where 32-bit Wine lives
# on this machine, and in which of its two modes it runs here.
#
#   native    Debian's wine64 in its WoW64 mode runs the 32-bit code itself, with Wine's i386
#             PE DLLs beside it. Needs a kernel that runs 32-bit code.
#   emulated  wine64 still boots the prefix and runs every 64-bit system process natively;
#             each 32-bit process runs Wine's own i386 build under qemu-i386. For kernels that
#             run no 32-bit code (booted with ia32_emulation=0, hardened, some sandboxes).
#
# The kernel is asked once, by setup (wine32_probe_kernel), and its answer recorded in the
# cache (wine32_record_write); everything else reads the record, so that a passing problem
# with running the probe never switches a single run to the other mode.
# ORVANE_WINE32_MODE=native|emulated|auto (default auto: the recorded mode).
# Defines the wine32_* variables below; wine32_resolve_mode sets wine32_mode and
# wine32_mode_why, or prints why it cannot and returns 1.

export HOME="${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}"   # a CI runner may start us without HOME

# Prints PATH made absolute against the current folder, with ".", ".." and links resolved
# and no trailing slash: a relative setting would otherwise mean another place in every
# folder a test runs from.
wine32_absolute() { realpath -m -- "$1"; }

wine32_cache_root=$(wine32_absolute "${ORVANE_WINE32_CACHE:-$HOME/.cache/orvane/wine-i386}")
wine32_version=$(dpkg-query -W -f='${Version}' wine64 2>/dev/null) || wine32_version=""
wine32_cache="$wine32_cache_root/$wine32_version"
# The mode setup chose, and what the kernel said when it was asked. Inside the VM of
# scripts/native-vm.sh (which sets ORVANE_IN_VM to what runs it) the cache is the host's,
# shared: the VM's kernel keeps a record of its own, so that its set-up never changes the
# host's mode.
wine32_in_vm="${ORVANE_IN_VM:-}"
if [ -n "$wine32_in_vm" ]; then
  wine32_record="$wine32_cache_root/native-vm/mode"
else
  wine32_record="$wine32_cache_root/mode"
fi

# Native mode: the i386 PE DLLs, WINEDLLPATH, the system's wine64.
wine32_native_prefix=$(wine32_absolute "${ORVANE_WINE32_PREFIX:-$HOME/.wine-orvane32}")
# A build tree's own prefix, which the tree's wrapper (cmake/wine32-tree.cmake) names in
# ORVANE_WINE32_TREE_PREFIX: a copy of the booted prefix, so that each tree's programs run in
# a Wine session of their own and one tree's runs cannot end another's. Emulated mode's copy
# is the same path with "-emulated" added. A prefix the user names in ORVANE_WINE32_PREFIX wins.
wine32_tree_prefix=""
if [ -z "${ORVANE_WINE32_PREFIX:-}" ] && [ -n "${ORVANE_WINE32_TREE_PREFIX:-}" ]; then
  wine32_tree_prefix=$(wine32_absolute "$ORVANE_WINE32_TREE_PREFIX")
fi
wine32_native_dllpath="$wine32_cache/dllpath"
wine32_native_wine=/usr/lib/wine/wine64
wine32_native_server=/usr/lib/wine/wineserver

# Emulated mode: a private Wine tree whose bin folder holds a copy of wine64 beside the i386
# loader, so that every Wine process finds the rest from its own path (see setup.sh). A
# prefix of its own: a session of one mode must never serve the other's programs.
wine32_emulated_root="$wine32_cache/emulated"
wine32_emulated_prefix=$(wine32_absolute "$wine32_native_prefix-emulated")
wine32_emulated_wine="$wine32_emulated_root/lib/wine/wine64"
wine32_emulated_server="$wine32_emulated_root/lib/wine/wineserver"
# qemu-user from bookworm-backports: the distribution's 7.2 crashes or hangs multi-threaded
# Wine programs. Kept apart from Wine's version, which it does not depend on.
wine32_qemu_dir="$wine32_cache_root/qemu-user"
wine32_qemu="$wine32_qemu_dir/qemu-i386"

# Asks the kernel whether it runs i386 code, with a 32-bit ELF that only exits with 42, run
# from DIR (setup's own cache: a temporary folder may be mounted noexec). Sets wine32_kernel:
#   runs-i386  it exited 42;
#   no-i386    the kernel refused it ("Exec format error"), or it ran but did not exit 42;
#   unknown    the probe could not be run at all (no file, no exec permission, ...);
# and wine32_kernel_why, the same in words.
wine32_probe_kernel() {
  local dir=$1 probe err rc=0
  if ! probe=$(mktemp "$dir/.i386-probe.XXXXXX" 2>/dev/null); then
    wine32_kernel=unknown
    wine32_kernel_why="could not run the kernel's 32-bit probe: cannot make a file in $dir"
    return 0
  fi
  # ELF header, one PT_LOAD program header, then: mov $1,%eax; mov $42,%ebx; int $0x80.
  printf '\177ELF\001\001\001\000\000\000\000\000\000\000\000\000'\
'\002\000\003\000\001\000\000\000\124\200\004\010\064\000\000\000\000\000\000\000'\
'\000\000\000\000\064\000\040\000\001\000\000\000\000\000\000\000'\
'\001\000\000\000\000\000\000\000\000\200\004\010\000\200\004\010\140\000\000\000'\
'\140\000\000\000\005\000\000\000\000\020\000\000'\
'\270\001\000\000\000\273\052\000\000\000\315\200' >"$probe" && chmod 700 "$probe" || rc=$?
  if [ "$rc" != 0 ]; then
    rm -f "$probe"
    wine32_kernel=unknown
    wine32_kernel_why="could not run the kernel's 32-bit probe: cannot write $probe"
    return 0
  fi
  # What the failed exec said, as the shell reports it (in English: the C locale): a kernel
  # without 32-bit mode gives ENOEXEC, "Exec format error"; a noexec mount gives "Permission
  # denied", with the same exit code 126.
  err=$(export LC_ALL=C; "$probe" 2>&1 >/dev/null) || rc=$?
  rm -f "$probe"
  err=${err##*: }
  if [ "$rc" = 42 ]; then
    wine32_kernel=runs-i386 wine32_kernel_why="this kernel runs 32-bit code"
  elif [ "$rc" = 126 ] && [ "$err" = "Exec format error" ]; then
    wine32_kernel=no-i386
    wine32_kernel_why="this kernel runs no 32-bit code: an i386 program's exec gives \"Exec format error\""
  elif [ "$rc" = 126 ] || [ "$rc" = 127 ]; then
    wine32_kernel=unknown
    wine32_kernel_why="could not run the kernel's 32-bit probe in $dir: ${err:-exit code $rc}"
  else
    wine32_kernel=no-i386
    wine32_kernel_why="32-bit code does not work on this kernel: an i386 program that exits 42 gave exit code $rc"
  fi
}

# Records MODE and the kernel's answer (wine32_kernel, wine32_kernel_why) for later runs.
wine32_record_write() {
  mkdir -p "${wine32_record%/*}" &&
    printf 'mode=%s\nkernel=%s\nwhy=%s\n' "$1" "$wine32_kernel" "$wine32_kernel_why" >"$wine32_record.new" &&
    mv -f "$wine32_record.new" "$wine32_record"
}

# Reads the record into wine32_recorded_mode, wine32_kernel and wine32_kernel_why; returns 1
# when there is none.
wine32_record_read() {
  local line
  wine32_recorded_mode="" wine32_kernel="" wine32_kernel_why=""
  [ -f "$wine32_record" ] || return 1
  while IFS= read -r line; do
    case "$line" in
      mode=*) wine32_recorded_mode=${line#mode=} ;;
      kernel=*) wine32_kernel=${line#kernel=} ;;
      why=*) wine32_kernel_why=${line#why=} ;;
    esac
  done <"$wine32_record"
  [ -n "$wine32_recorded_mode" ]
}

# The mode for the kernel's answer alone: native only where 32-bit code is known to run;
# emulated runs on either kind of kernel.
wine32_mode_for_kernel() {
  if [ "$wine32_kernel" = runs-i386 ]; then echo native; else echo emulated; fi
}

wine32_resolve_mode() {
  local asked="${ORVANE_WINE32_MODE:-auto}"
  # Wine would keep the emulated prefix inside the native one (or the other way round) as
  # part of that prefix's drive.
  local native_in="${wine32_native_prefix%/}/" emulated_in="${wine32_emulated_prefix%/}/"
  case "$emulated_in" in
    "$native_in"*)
      echo "ORVANE_WINE32_PREFIX=$wine32_native_prefix would put the emulated prefix, $wine32_emulated_prefix, inside it: choose another" >&2
      return 1 ;;
  esac
  case "$native_in" in
    "$emulated_in"*)
      echo "ORVANE_WINE32_PREFIX=$wine32_native_prefix lies inside the emulated prefix, $wine32_emulated_prefix: choose another" >&2
      return 1 ;;
  esac
  if ! wine32_record_read; then
    wine32_kernel="" wine32_kernel_why=""
    if [ "$asked" = auto ]; then
      echo "no 32-bit Wine set-up recorded in $wine32_cache_root (no $wine32_record): run scripts/setup.sh" >&2
      return 1
    fi
  fi
  case "$asked" in
    native)
      if [ "$wine32_kernel" = no-i386 ]; then
        echo "ORVANE_WINE32_MODE=native, but $wine32_kernel_why: use emulated or auto" >&2
        return 1
      fi
      wine32_mode=native wine32_mode_why="chosen by ORVANE_WINE32_MODE${wine32_kernel_why:+; $wine32_kernel_why}" ;;
    emulated)
      wine32_mode=emulated wine32_mode_why="chosen by ORVANE_WINE32_MODE${wine32_kernel_why:+; $wine32_kernel_why}" ;;
    auto)
      case "$wine32_recorded_mode" in
        native|emulated) wine32_mode=$wine32_recorded_mode ;;
        *)
          echo "$wine32_record names the mode '$wine32_recorded_mode', which this script does not know: run scripts/setup.sh" >&2
          return 1 ;;
      esac
      wine32_mode_why=$wine32_kernel_why
      [ "$wine32_kernel" != unknown ] || wine32_mode_why="$wine32_mode_why; emulated runs on either kind of kernel" ;;
    *)
      echo "ORVANE_WINE32_MODE must be native, emulated or auto, not '$asked'" >&2
      return 1 ;;
  esac
  if [ "$wine32_mode" = native ]; then
    wine32_prefix=$wine32_native_prefix wine32_wine=$wine32_native_wine wine32_server=$wine32_native_server
  else
    wine32_prefix=$wine32_emulated_prefix wine32_wine=$wine32_emulated_wine wine32_server=$wine32_emulated_server
  fi
  # wine32_prefix stays the booted one, which setup readies; programs run in wine32_run_prefix.
  wine32_run_prefix=$wine32_prefix
  if [ -n "$wine32_tree_prefix" ]; then
    wine32_run_prefix=$wine32_tree_prefix
    [ "$wine32_mode" = native ] || wine32_run_prefix="$wine32_tree_prefix-emulated"
    local run_in="${wine32_run_prefix%/}/" booted_in="${wine32_prefix%/}/"
    case "$run_in" in
      "$booted_in"*)
        echo "ORVANE_WINE32_TREE_PREFIX would put the build tree's prefix, $wine32_run_prefix, inside the booted prefix, $wine32_prefix: choose another" >&2
        return 1 ;;
    esac
    case "$booted_in" in
      "$run_in"*)
        echo "ORVANE_WINE32_TREE_PREFIX would put the booted prefix, $wine32_prefix, inside the build tree's prefix, $wine32_run_prefix: choose another" >&2
        return 1 ;;
    esac
  fi
}

# Prints what identifies one boot of the booted prefix: its path, its ready mark (which setup
# makes anew whenever it boots or changes the prefix) and Wine's update stamp in it. A tree's
# copy holds the one it was made from.
wine32_boot_stamp() {
  printf '%s|%s|%s\n' "$wine32_prefix" "$(stat -c '%i %y' "$wine32_prefix/.orvane-ready" 2>/dev/null)" \
    "$(cat "$wine32_prefix/.update-timestamp" 2>/dev/null)"
}

# Makes wine32_run_prefix, when it is a build tree's, a copy of the booted prefix: once, and
# again when setup has booted or changed that prefix since. Before an old copy is replaced,
# its session (this tree's) is let end by itself. One copy at a time per prefix: a test run
# starts many programs at once. Prints why and returns 1 when it cannot.
wine32_tree_prefix_ready() {
  local run=$wine32_run_prefix stamp lock rc=0
  [ "$run" != "$wine32_prefix" ] || return 0
  stamp=$(wine32_boot_stamp)
  [ "$(cat "$run/.orvane-copied-from" 2>/dev/null)" != "$stamp" ] || return 0
  mkdir -p "${run%/*}" 2>/dev/null && exec {lock}>"$run.lock" 2>/dev/null ||
    { echo "cannot make $run.lock for the build tree's prefix"; return 1; }
  flock "$lock"
  if [ "$(cat "$run/.orvane-copied-from" 2>/dev/null)" != "$stamp" ]; then
    if [ -e "$run" ]; then
      # A copy of an earlier boot: no new program of this tree starts meanwhile (the lock),
      # and the ones running end their session after the persist time.
      WINEPREFIX=$run timeout 600 "$wine32_server" -w >/dev/null 2>&1 || rc=$?
      if [ "$rc" != 0 ]; then
        echo "the build tree's prefix $run is a copy of an earlier boot of $wine32_prefix, and its Wine session did not end within 10 minutes (exit code $rc): end its programs, or remove the prefix"
        exec {lock}>&-
        return 1
      fi
      rm -rf "$run"
    fi
    rm -rf "$run.new"
    if ! cp -a "$wine32_prefix" "$run.new" 2>/dev/null || ! printf '%s\n' "$stamp" >"$run.new/.orvane-copied-from" ||
       ! mv "$run.new" "$run"; then
      rm -rf "$run.new"
      echo "could not copy the booted prefix $wine32_prefix to the build tree's $run"
      exec {lock}>&-
      return 1
    fi
  fi
  exec {lock}>&-
}

# Prints why the set-up of the resolved mode cannot run a program, or nothing when it can:
# what setup leaves once it has finished, its smoke test included (the prefix's ready mark),
# and a prefix of this user's, which Wine requires.
wine32_setup_problem() {
  local f owner
  if [ -z "$wine32_version" ]; then
    echo "wine64 is not installed"
    return
  fi
  local -a executables files
  if [ "$wine32_mode" = native ]; then
    executables=("$wine32_native_wine" "$wine32_native_server")
    files=("$wine32_native_dllpath/i386-windows/kernel32.dll" "$wine32_native_dllpath/x86_64-unix/ws2_32.so")
  else
    executables=("$wine32_emulated_wine" "$wine32_emulated_root/lib/wine/wine-preloader" "$wine32_qemu")
    files=("$wine32_emulated_root/.complete" "$wine32_emulated_root/lib/wine/wine"
           "$wine32_emulated_root/lib/wine/wine-preloader.static" "$wine32_emulated_root/lib/wine/fault-shim.so")
  fi
  for f in "${executables[@]}"; do
    [ -x "$f" ] && [ -f "$f" ] || { echo "$f is missing or cannot be run"; return; }
  done
  for f in "${files[@]}"; do
    [ -f "$f" ] || { echo "$f is missing"; return; }
  done
  for f in "$wine32_prefix" ${wine32_run_prefix:+"$wine32_run_prefix"}; do
    [ -e "$f" ] || continue
    owner=$(stat -c %u "$f")
    if [ "$owner" != "$(id -u)" ]; then
      echo "the prefix $f belongs to $(wine32_user_name "$owner") (uid $owner), not to $(wine32_user_name "$(id -u)") (uid $(id -u)); Wine runs only a prefix of one's own: choose another with ORVANE_WINE32_PREFIX"
      return
    fi
  done
  [ -f "$wine32_prefix/.orvane-ready" ] ||
    echo "the prefix $wine32_prefix has no ready mark (setup never finished it, or its smoke test failed)"
}

wine32_user_name() { getent passwd "$1" | cut -d: -f1 | grep . || echo "user $1"; }

# One line saying how 32-bit Windows programs run here, and why.
wine32_describe() {
  if [ "$wine32_mode" = native ] && [ -n "$wine32_in_vm" ]; then
    echo "wine32: native WoW64 Wine $wine32_version in a VM ($wine32_in_vm) ($wine32_mode_why)"
  elif [ "$wine32_mode" = native ]; then
    echo "wine32: native WoW64 Wine $wine32_version ($wine32_mode_why)"
  else
    local qv
    qv=$(cat "$wine32_qemu_dir/version" 2>/dev/null) || qv="(not set up)"
    echo "wine32: emulated i386 Wine $wine32_version under qemu-i386 $qv ($wine32_mode_why)"
  fi
}
