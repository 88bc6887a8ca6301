# Sourced by scripts/wine32 and scripts/wine10: how both run a program once their Wine, its
# server and the prefix are chosen, so that the two Wines are driven alike. Each sets first:
#   wine_run_name      its name, for its messages (wine32, wine10) and its settings
#                      (ORVANE_<NAME>_BACKTRACE, _PERSIST_SECONDS, _STDERR)
#   wine_run_launch    the words that go before every Wine command (an array; empty where
#                      Wine runs as it is)
#   wine_run_broken    the err: lines (an awk pattern) that say Wine could not start the
#                      program
#   wine_run_noise     the err: lines (an awk pattern) that say nothing of the program
# and exports WINEPREFIX.

# wine_run_environment: Wine's debugger and debug channels as both runners run programs.
# Sets wine_run_filter to 1 when the err: lines are to be kept aside (WINEDEBUG not set).
wine_run_environment() {
  local backtrace="ORVANE_${wine_run_name^^}_BACKTRACE" debugger="winedbg.exe=d"
  # winedbg off: an unhandled exception then ends the program at once with the exception
  # code's low byte (0xC0000005 -> 5) and one "wine: Unhandled ..." line on stderr, instead
  # of a 0.5 s debugger run that writes a crash dump into the program's stdout.
  # ORVANE_<NAME>_BACKTRACE=1 keeps winedbg for that dump.
  [ "${!backtrace:-0}" = 1 ] && debugger=""
  export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=${debugger:+;$debugger}}"
  wine_run_filter=0
  if [ -z "${WINEDEBUG+set}" ]; then
    export WINEDEBUG=-all,err+all   # err lines are kept aside and shown only on failure
    wine_run_filter=1
  fi
}

# wine_run_program SERVER WINE ARGS...: starts the prefix's session if none runs, then runs
# `WINE ARGS...` and exits with its exit code (125 when Wine could not start the program).
wine_run_program() {
  local server=$1 wine=$2 persist="ORVANE_${wine_run_name^^}_PERSIST_SECONDS"
  local stderr_setting="ORVANE_${wine_run_name^^}_STDERR"
  shift 2
  # Start the session detached from our streams: Wine's system processes inherit the stderr
  # of whichever program starts the session and outlive it. `wineserver -p` fails at once if
  # a server of this prefix already runs; then the session is there and nothing more is needed.
  if "${wine_run_launch[@]}" "$server" -p"${!persist:-${ORVANE_WINE_PERSIST_SECONDS:-15}}" \
       </dev/null >/dev/null 2>&1; then
    "${wine_run_launch[@]}" "$wine" cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
  fi

  if [ "${!stderr_setting:-}" = live ]; then
    [ "$wine_run_filter" = 0 ] || export WINEDEBUG=-all
    [ "${#wine_run_launch[@]}" != 0 ] || exec "$wine" "$@"
    "${wine_run_launch[@]}" "$wine" "$@"
    exit
  fi

  local errlog rc
  errlog=$(mktemp "${TMPDIR:-/tmp}/$wine_run_name.XXXXXX") || exit 125
  wine_run_child=""
  trap 'wine_run_forward TERM' TERM
  trap 'wine_run_forward INT' INT
  trap 'wine_run_forward HUP' HUP
  # The launch words each exec the next: the child ends as Wine itself.
  "${wine_run_launch[@]}" "$wine" "$@" 0<&0 2>"$errlog" &
  wine_run_child=$!
  while :; do
    wait "$wine_run_child"; rc=$?
    # wait returns >128 when a trapped signal interrupts it; the child may still run.
    kill -0 "$wine_run_child" 2>/dev/null || break
  done
  if [ "$wine_run_filter" = 1 ]; then
    # A program that Wine could not even start (its WoW64 ntdll not found, say) may exit 0
    # without a word under WINEDEBUG=-all: a test that never ran would pass. The err: lines
    # give it away; then the exit code becomes 125.
    LC_ALL=C awk -v rc="$rc" -v name="$wine_run_name" '
      /^[0-9a-f][0-9a-f][0-9a-f][0-9a-f]:(err|warn|fixme|trace):/ {
        if ($0 ~ broken) cannot_start = 1
        if ($0 !~ noise) errs[n++] = $0
        next
      }
      /^Read the Wine Developers Guide on how to set up winedbg/ { next }
      { print }
      END {
        if (cannot_start) print name ": Wine could not start the program (exit code " rc " replaced by 125):"
        else if (rc != 0 && n) print name ": Wine err: lines of this run (exit code " rc "):"
        if (cannot_start || rc != 0) for (i = 0; i < n; i++) print errs[i]
        exit cannot_start ? 3 : 0
      }' broken="$wine_run_broken" noise="$wine_run_noise" "$errlog" >&2
    [ $? = 3 ] && rc=125
  else
    cat "$errlog" >&2
  fi
  rm -f "$errlog"
  exit "$rc"
}

wine_run_forward() { [ -z "$wine_run_child" ] || kill -s "$1" "$wine_run_child" 2>/dev/null; }

# wine_run_clone PREFIX DEST: makes DEST, which must not exist yet, a copy of PREFIX for a run
# that must meet no other run's session, and exits: 0, or 125 saying why not. The copy is
# made under another name beside DEST and then renamed, so that DEST is whole or absent.
wine_run_clone() {
  local prefix=$1 dest=$2
  [ ! -e "$dest" ] || { echo "$wine_run_name: --clone: $dest exists already" >&2; exit 125; }
  mkdir -p "${dest%/*}" && cp -a "$prefix" "$dest.new.$$" && mv "$dest.new.$$" "$dest" ||
    { rm -rf "$dest.new.$$"; echo "$wine_run_name: --clone: cannot copy $prefix to $dest" >&2; exit 125; }
  exit 0
}
