#!/usr/bin/env bash
# native-vm.sh --setup
# native-vm.sh [--timeout SECONDS] COMMAND [ARGS...]
# Runs COMMAND in the clone's folder inside a small VM whose kernel runs 32-bit code, for
# machines whose own kernel runs none: there Wine's native mode (scripts/setup.sh with
# ORVANE_WINE32_MODE=native, scripts/wine32) works unchanged. The VM is QEMU's full-system
# emulator (TCG: no /dev/kvm is needed) booting Debian's own kernel, unpacked into the cache
# and never installed; it sees the host's system read-only under a tmpfs overlay, and the
# clone, the Wine cache and the native prefix writable at their own paths (9p), so the
# prefix is made once and kept on the host. The guest has no network: everything it needs
# is downloaded on the host by --setup.
#
# --setup   installs qemu-system-x86, busybox-static and xz-utils with apt-get (as
#           scripts/setup.sh does its packages), fetches the native mode's files into the
#           cache (scripts/setup.sh --native-files), and makes the VM's kernel and initramfs
#           in <cache>/native-vm/. Safe to run again (a re-check takes about a second); a
#           step cut short is redone whole.
# COMMAND   runs with the host's PATH, HOME, locale, TERM, WINEDEBUG, WINEDLLOVERRIDES, the
#           CTEST_* and ORVANE_* variables, and ORVANE_IN_VM set (which gives the VM's Wine
#           set-up a mode record of its own, <cache>/native-vm/mode). Its standard output
#           and error come back as they are written; this script exits with its exit status.
#           The VM has 2 vCPUs and 3 GiB (ORVANE_NATIVE_VM_CPUS, ORVANE_NATIVE_VM_MEMORY).
# --timeout SECONDS   powers the VM off after that long (default 3600; 0: never).
#
# Exit codes beside the command's own: 125 the VM is not set up, or it ended without the
# command's exit status (it could not boot, was timed out, or died); the run's console log
# is then kept, and named, in <cache>/native-vm/runs/. Set-up failures (exit 1) name their
# step and keep their log.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
clone=$(cd "$here/.." && pwd)
. "$here/wine32-common.sh"
vm_root="$wine32_cache_root/native-vm"
# The file naming the kernel folder that --setup made last.
vm_current="$vm_root/kernel"
# What the guest needs beyond the kernel's built-in drivers: the 9p shares over virtio-pci,
# the command's output streams (virtio serial ports), the overlay for the root, and what the namespace tests make (veth, tap and tun, bridges).
# Their own dependencies are added from the modules themselves.
vm_modules=(virtio_pci virtio_console 9pnet_virtio 9p overlay veth tun bridge)
vm_packages=(qemu-system-x86 busybox-static xz-utils)
qemu=/usr/bin/qemu-system-x86_64

usage() { echo "usage: native-vm.sh --setup | native-vm.sh [--timeout SECONDS] COMMAND [ARGS...]" >&2; exit 2; }

# --- set-up ------------------------------------------------------------------------------
setup() {
  # Globals: the exit trap reads them after this function has gone.
  log="" work="" step="checking the VM's packages" reported=0
  log=$(mktemp "${TMPDIR:-/tmp}/orvane-native-vm.XXXXXX") ||
    { echo "native-vm: cannot make a log file in ${TMPDIR:-/tmp}" >&2; exit 1; }
  show_log() {
    if [ -s "$log" ]; then
      echo "native-vm: log of the failed step (whole log kept in $log):" >&2
      tail -n 40 "$log" >&2
    fi
  }
  fail() {
    echo "native-vm: $step failed: $*" >&2
    show_log
    reported=1
    exit 1
  }
  # A command that fails outside fail() (set -e) is reported the same way.
  on_exit() {
    local rc=$?
    if [ "$rc" != 0 ] && [ "$reported" = 0 ]; then
      echo "native-vm: failed while $step (exit code $rc; last command: $BASH_COMMAND)" >&2
      show_log
    fi
    if [ "$rc" = 0 ] || [ ! -s "$log" ]; then rm -f "$log"; fi
    [ -z "$work" ] || rm -rf "$work"
  }
  trap on_exit EXIT
  run() { "$@" >>"$log" 2>&1 9>&-; }

  local p missing=()
  for p in "${vm_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    step="installing ${missing[*]}"
    [ "$(id -u)" -eq 0 ] || fail "need root to install: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    run apt-get update -q || fail "apt-get update failed"
    run apt-get install -y -q --no-install-recommends "${missing[@]}" || fail "apt-get install failed"
  fi

  # The guest has no network: the native mode's files come from the host.
  step="fetching the native mode's files (scripts/setup.sh --native-files)"
  "$here/setup.sh" --native-files 9>&- || { reported=1; exit 1; }

  step="making $vm_root"
  mkdir -p "$vm_root/runs" || fail "cannot make $vm_root/runs"
  exec 9>"$vm_root/.lock" || fail "cannot write $vm_root/.lock"
  flock 9
  rm -rf "$vm_root"/.unpack.* 2>/dev/null || true

  # The kernel: the one Debian's linux-image-amd64 names now, plain flavour (the cloud
  # flavour has no 9p). Asked of the package lists, updated once when they do not know it.
  step="choosing the VM's kernel"
  local pkg=""
  pkg=$(apt-cache depends linux-image-amd64 2>>"$log" | sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-amd64\)$/\1/p' | head -n 1) || true
  if [ -z "$pkg" ] || ! apt-cache show "$pkg" >/dev/null 2>&1; then
    [ "$(id -u)" -eq 0 ] || fail "need root to update the package lists (to find linux-image-amd64)"
    run apt-get update -q || fail "apt-get update failed"
    pkg=$(apt-cache depends linux-image-amd64 2>>"$log" | sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-amd64\)$/\1/p' | head -n 1) || true
    [ -n "$pkg" ] || fail "linux-image-amd64 names no linux-image-*-amd64 package"
  fi
  local kver=${pkg#linux-image-}
  local kdir="$vm_root/kernel-$kver"

  # Made again whole when the list of modules changes.
  if [ ! -f "$kdir/.complete" ] || [ "$(cat "$kdir/modules/wanted" 2>/dev/null)" != "${vm_modules[*]}" ]; then
    step="fetching the VM's kernel ($pkg, downloaded and unpacked, never installed)"
    work=$(mktemp -d "$vm_root/.unpack.XXXXXX")
    chmod 755 "$work"
    if getent passwd _apt >/dev/null && [ "$(id -u)" -eq 0 ]; then chown _apt "$work"; fi
    (cd "$work" && run apt-get download -q "$pkg") || fail "apt-get download $pkg failed"
    local deb f
    deb=""
    for f in "$work"/linux-image-*.deb; do [ -f "$f" ] && deb=$f; done
    [ -n "$deb" ] || fail "apt-get download left no linux-image-*.deb"
    run dpkg -x "$deb" "$work/x" || fail "dpkg -x $deb failed"
    local image="$work/x/boot/vmlinuz-$kver" mods="$work/x/lib/modules/$kver"
    [ -f "$image" ] || fail "$deb has no boot/vmlinuz-$kver"
    mkdir -p "$work/k/modules"
    # The bzImage unpacked to its ELF vmlinux, which QEMU boots directly (PVH): about 4 s
    # against about 14 s for the compressed image, whose decompressor runs under TCG. The
    # payload is the xz stream that yields an ELF file (as the kernel's extract-vmlinux
    # finds it).
    step="unpacking the VM's kernel (vmlinuz-$kver to vmlinux)"
    local off found=0
    while read -r off; do
      off=${off%%:*}
      tail -c +"$((off + 1))" "$image" | xz -dc --single-stream >"$work/k/vmlinux" 2>/dev/null || true
      if [ "$(head -c 4 "$work/k/vmlinux" | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; then
        found=1
        break
      fi
    done < <(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$image" || true)
    [ "$found" = 1 ] || fail "no xz stream in $image gave an ELF vmlinux"
    # The modules, with whatever they depend on (their own "depends=" fields, the tree
    # having no modules.dep before an install), in the order they must be loaded.
    step="collecting the VM's modules"
    local -A path_of=() done_mod=()
    local ko name
    while IFS= read -r ko; do
      name=${ko##*/}; name=${name%.ko}
      path_of[$name]=$ko
    done < <(find "$mods/kernel" -name '*.ko')
    local order=()
    add_module() {
      local m=$1 deps d
      [ -z "${done_mod[$m]:-}" ] || return 0
      done_mod[$m]=1
      [ -n "${path_of[$m]:-}" ] || fail "the kernel $kver has no module $m"
      deps=$(tr '\0' '\n' <"${path_of[$m]}" | sed -n 's/^depends=//p' | head -n 1)
      for d in ${deps//,/ }; do add_module "$d"; done
      cp "${path_of[$m]}" "$work/k/modules/$m.ko"
      order+=("$m")
    }
    local m
    for m in "${vm_modules[@]}"; do add_module "$m"; done
    printf '%s\n' "${order[@]}" >"$work/k/modules/order"
    echo "${vm_modules[*]}" >"$work/k/modules/wanted"
    touch "$work/k/.complete"
    rm -rf "$kdir"
    mv "$work/k" "$kdir"
    rm -rf "$work"
    work=""
  fi

  # The initramfs, made again whenever the init script changes.
  if ! cmp -s "$here/native-vm-init.sh" "$kdir/init" || [ ! -f "$kdir/initramfs.cpio" ] ||
     [ "$kdir/modules/order" -nt "$kdir/initramfs.cpio" ]; then
    step="making the VM's initramfs"
    [ -x /bin/busybox ] && file_is_static /bin/busybox || fail "/bin/busybox is not the static one (package busybox-static)"
    work=$(mktemp -d "$vm_root/.unpack.XXXXXX")
    mkdir -p "$work/i/bin" "$work/i/proc" "$work/i/sys" "$work/i/dev"
    cp /bin/busybox "$work/i/bin/busybox"
    cp "$here/native-vm-init.sh" "$work/i/init"
    chmod 755 "$work/i/init"
    cp -r "$kdir/modules" "$work/i/modules"
    (cd "$work/i" && find . | LC_ALL=C sort | busybox cpio -o -H newc >"$work/initramfs.cpio" 2>>"$log") ||
      fail "busybox cpio failed"
    mv -f "$work/initramfs.cpio" "$kdir/initramfs.cpio"
    cp "$here/native-vm-init.sh" "$kdir/init"
    rm -rf "$work"
    work=""
  fi

  step="recording the VM's kernel"
  printf '%s\n' "kernel-$kver" >"$vm_current.new" && mv -f "$vm_current.new" "$vm_current" ||
    fail "cannot write $vm_current"
  # Kernels an earlier set-up made, which nothing boots any more.
  for f in "$vm_root"/kernel-*; do
    [ "$f" = "$kdir" ] || rm -rf "$f"
  done
}

# The static busybox has no interpreter: the initramfs has no libraries.
file_is_static() { ! LC_ALL=C readelf -l "$1" 2>/dev/null | grep -q 'Requesting program interpreter'; }

# --- a run -------------------------------------------------------------------------------
# run_vm SECONDS COMMAND...: see the header.
run_vm() {
  local timeout=$1
  shift
  # The host's work folders, shared at their own paths. A parent is mounted before what
  # lies inside it.
  local shares=() p
  while IFS= read -r p; do shares+=("$p"); done < <(
    printf '%s\n' "$clone" "$wine32_cache_root" "$wine32_native_prefix" | LC_ALL=C sort -u)
  for p in "${shares[@]}"; do
    case "$p" in
      *[[:space:]]*)
        echo "native-vm: cannot share '$p' with the VM: a path with white space" >&2
        exit 125 ;;
    esac
  done
  local kdir="" problem=""
  if [ ! -x "$qemu" ]; then
    problem="$qemu is missing"
  elif [ ! -f "$vm_current" ]; then
    problem="no VM kernel recorded in $vm_current"
  else
    kdir="$vm_root/$(cat "$vm_current")"
    [ -f "$kdir/vmlinux" ] && [ -f "$kdir/initramfs.cpio" ] || problem="$kdir has no vmlinux or initramfs.cpio"
  fi
  if [ -n "$problem" ]; then
    echo "native-vm: the VM is not set up ($problem): run scripts/native-vm.sh --setup" >&2
    exit 125
  fi

  mkdir -p "$wine32_native_prefix"
  local run
  run=$(mktemp -d "$vm_root/runs/run.XXXXXX") || { echo "native-vm: cannot make a run folder in $vm_root/runs" >&2; exit 125; }
  local fsdev=() i=0 v
  : >"$run/shares"
  for p in "${shares[@]}"; do
    echo "share$i $p" >>"$run/shares"
    fsdev+=(-fsdev "local,id=fs$i,path=${p//,/,,},security_model=none,multidevs=remap"
            -device "virtio-9p-pci,fsdev=fs$i,mount_tag=share$i")
    i=$((i + 1))
  done
  local qemu_version
  qemu_version=$("$qemu" --version | sed -n '1s/^QEMU emulator version \([0-9.]*\).*/\1/p') || true
  {
    for v in PATH HOME USER LOGNAME LANG LANGUAGE LC_ALL TZ TERM WINEDEBUG WINEDLLOVERRIDES \
             $(compgen -e | grep -E '^(ORVANE|CTEST)_' || true); do
      [ -z "${!v+set}" ] || printf 'export %s=%q\n' "$v" "${!v}"
    done
    # Absolute already; a relative setting would mean the clone's folder in the guest.
    printf 'export ORVANE_WINE32_CACHE=%q ORVANE_WINE32_PREFIX=%q\n' "$wine32_cache_root" "$wine32_native_prefix"
    printf 'export ORVANE_IN_VM=%q\n' "qemu-system-x86_64 ${qemu_version:-?}, TCG, Linux ${kdir##*/kernel-}"
  } >"$run/env"
  {
    printf 'dir=%q\ncommand=(' "$clone"
    printf ' %q' "$@"
    printf ' )\n'
  } >"$run/command"
  cp "$here/native-vm-guest.sh" "$run/guest.sh"

  # Within QEMU's key=value options a comma is doubled.
  local q_run=${run//,/,,}
  # -cpu max,-smap: QEMU 7.2's TCG raises a false SMAP fault when user code runs IRETQ, and
  # the guest kernel then kills every Wine process.
  local qemu_args=(
    -nodefaults -no-user-config -display none -no-reboot
    -machine pc -accel tcg -cpu max,-smap
    -smp "${ORVANE_NATIVE_VM_CPUS:-2}" -m "${ORVANE_NATIVE_VM_MEMORY:-3G}"
    -kernel "$kdir/vmlinux" -initrd "$kdir/initramfs.cpio"
    -append "console=ttyS0 quiet panic=-1 rdinit=/init"
    -chardev "file,id=console,path=$q_run/console.log" -serial chardev:console
    # The command's output: two virtio serial ports written into FIFOs that we copy to our
    # own streams. (QEMU opening our stdout itself, by its path, would write past what we
    # write to a regular file, or over it.)
    -device virtio-serial-pci,max_ports=3
    -chardev "file,id=out,path=$q_run/out" -device virtserialport,chardev=out,name=orvane.out
    -chardev "file,id=err,path=$q_run/err" -device virtserialport,chardev=err,name=orvane.err
    -fsdev "local,id=root,path=/,security_model=none,readonly=on,multidevs=remap"
    -device virtio-9p-pci,fsdev=root,mount_tag=root
    -fsdev "local,id=run,path=$q_run,security_model=none,multidevs=remap"
    -device virtio-9p-pci,fsdev=run,mount_tag=run
    "${fsdev[@]}"
  )
  mkfifo "$run/out" "$run/err"
  local start=$SECONDS qrc=0 pid out_pid err_pid
  cat "$run/out" &
  out_pid=$!
  cat "$run/err" >&2 &
  err_pid=$!
  if [ "$timeout" = 0 ]; then
    "$qemu" "${qemu_args[@]}" </dev/null >/dev/null 2>"$run/qemu.log" &
  else
    timeout -k 10 "$timeout" "$qemu" "${qemu_args[@]}" </dev/null >/dev/null 2>"$run/qemu.log" &
  fi
  pid=$!
  # Stopped ourselves (a test runner's timeout, ^C): the VM goes too.
  trap 'kill "$pid" "$out_pid" "$err_pid" 2>/dev/null; exit 143' TERM
  trap 'kill "$pid" "$out_pid" "$err_pid" 2>/dev/null; exit 130' INT
  wait "$pid" || qrc=$?
  # A qemu that never opened the FIFOs leaves their copies waiting for a writer: opening
  # each for reading and writing (which never blocks) and closing it ends them.
  local fifo
  for fifo in "$run/out" "$run/err"; do
    exec 5<>"$fifo"
    exec 5>&-
  done
  wait "$out_pid" "$err_pid" || true
  trap - TERM INT
  local took=$((SECONDS - start)) rc
  if [ -f "$run/status" ] && rc=$(cat "$run/status") && [[ "$rc" =~ ^[0-9]+$ ]]; then
    if [ "$rc" = 0 ]; then
      rm -rf "$run"
    else
      echo "native-vm: the command exited with $rc in the VM after ${took} s; the VM's console log is kept in $run/console.log" >&2
    fi
    exit "$rc"
  fi
  local why="it ended after ${took} s (qemu exit code $qrc)"
  [ "$qrc" != 124 ] || why="timed out after $timeout s"
  echo "native-vm: the VM gave no exit status for the command ($why); its console log is kept in $run/console.log:" >&2
  tail -n 20 "$run/console.log" >&2 2>/dev/null || true
  [ ! -s "$run/qemu.log" ] || { echo "native-vm: qemu said:" >&2; cat "$run/qemu.log" >&2; }
  exit 125
}

case "${1:-}" in
  --setup) [ $# = 1 ] || usage; setup ;;
  --timeout)
    [ $# -ge 3 ] && [[ "$2" =~ ^[0-9]+$ ]] || usage
    t=$2
    shift 2
    run_vm "$t" "$@" ;;
  ""|-*) usage ;;
  *) run_vm "${ORVANE_NATIVE_VM_TIMEOUT:-3600}" "$@" ;;
esac
