#!/usr/bin/env bash
# usage: dist_test.sh DIST
# Runs a copy of scripts/dist.sh in scratch trees, with a result folder (ORVANE_DIST_DIR) that
# holds the caller's files beside two archives of an earlier run. The copy's scripts/setup.sh
# is a stand-in that ends the run where the build would begin, so nothing is built: a run
# that reaches it has passed every check. Each refused run must say why and leave the folder
# whole; a run that passes the checks must have removed the two archives and nothing else.
# Git is given a configuration of the test's own (an empty HOME, no system file).
# Prints one line per case, then "dist test: passed" when every case held.
set -u
dist=$1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/dist_test.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT

# tree DIR: a copy of dist.sh in DIR/scripts beside the stand-in set-up.
tree() {
  mkdir -p "$1/scripts"
  cp "$dist" "$1/scripts/dist.sh"
  printf '#!/bin/sh\necho "stand-in setup.sh: the checks passed"\nexit 3\n' >"$1/scripts/setup.sh"
  chmod 755 "$1/scripts/dist.sh" "$1/scripts/setup.sh"
}
export HOME=$scratch/home GIT_CONFIG_NOSYSTEM=1
unset XDG_CONFIG_HOME GIT_DIR GIT_WORK_TREE GIT_CONFIG_GLOBAL SOURCE_DATE_EPOCH GIT_TEST_ASSUME_DIFFERENT_OWNER
mkdir -p "$HOME"
# Where there is no git (set-up installs none: a tree unpacked from an archive), the cases
# that need a checkout are skipped, each named, and dist.sh must say that git is missing.
plain=$scratch/plain
tree "$plain"
repo=$scratch/repo
tree "$repo"
if command -v git >/dev/null; then
  git -C "$repo" init -q &&
    git -C "$repo" add scripts &&
    GIT_AUTHOR_DATE=@1700000000 GIT_COMMITTER_DATE=@1700000000 \
      git -C "$repo" -c user.name=test -c user.email=test@example.org commit -q -m test ||
    { echo "FAIL: could not make the test's git checkout"; exit 1; }
else
  repo=""
fi
touch "$scratch/not-a-folder"
# A config that trusts the checkout, for the case that git would refuse without it.
printf '[safe]\n\tdirectory = %s\n' "$repo" >"$scratch/trusting.gitconfig"

# The result folder before each run, and what must be left of it when the checks pass.
ours="orvane-adapters-0.9.0-win32.zip orvane-adapters-1.0.0-win32-tests.zip"
theirs="keep/notes.txt notes.txt orvane-adapters-1.0.0-win32.zip.txt orvane-adapters.txt"
fill() {
  local f
  mkdir -p "$1/keep"
  for f in $ours $theirs; do echo "$f" >"$1/$f"; done
}
listing() { (cd "$1" 2>/dev/null && find . -type f | sed 's|^\./||' | sort | paste -sd' ') || echo "(no folder)"; }
all=$(d=$scratch/model; fill "$d"; listing "$d")
others=$(printf '%s\n' $theirs | sort | paste -sd' ')

failures=0
# case NAME TREE WANT_RC WANT_TEXT WANT_LEFT [VAR=VALUE...] -- [ARGUMENT...]: dist.sh of TREE,
# run with the variables and arguments, must exit WANT_RC, say WANT_TEXT, and leave
# WANT_LEFT in its result folder (a fresh one, filled as above, unless DIST names another).
case_() {
  local name=$1 tree=$2 want_rc=$3 want=$4 want_left=$5 out rc=0 vars=() left
  shift 5
  while [ $# -gt 0 ] && [ "$1" != -- ]; do vars+=("$1"); shift; done
  [ $# -eq 0 ] || shift
  if [ -z "$tree" ]; then
    echo "skipped case: $name (it needs a git checkout, and there is no git here)"
    return
  fi
  local folder=$scratch/out/$name
  fill "$folder"
  out=$(env ORVANE_DIST_DIR="$folder" "${vars[@]}" "$tree/scripts/dist.sh" "$@" 2>&1) || rc=$?
  left=$(listing "$folder")
  if [ "$rc" != "$want_rc" ] || [[ "$out" != *"$want"* ]] || [ "$left" != "$want_left" ]; then
    echo "FAIL: $name: wanted exit code $want_rc, \"$want\" and [$want_left] left; got $rc and [$left]; it said:"
    printf '%s\n' "$out" | sed 's/^/    /'
    failures=$((failures + 1))
    return
  fi
  echo "ok: $name: exit code $rc, $(printf '%s\n' "$out" | head -n 1)"
}

case_ no_certificate "$plain" 1 "dist: no certificate file $scratch/no.pfx" "$all" -- --sign "$scratch/no.pfx"
case_ no_certificate_then_timestamp "$plain" 1 "dist: no certificate file $scratch/no.pfx" "$all" \
  -- --sign "$scratch/no.pfx" --timestamp http://127.0.0.1:9/
case_ timestamp_without_sign "$plain" 1 "dist: --timestamp needs --sign" "$all" -- --timestamp http://127.0.0.1:9/
case_ unknown_argument "$plain" 2 "usage: dist.sh" "$all" -- --clean
case_ result_not_a_folder "$plain" 1 "dist: $scratch/not-a-folder is not a folder" "$all" \
  ORVANE_DIST_DIR="$scratch/not-a-folder" --
if [ -n "$repo" ]; then
  case_ not_a_checkout "$plain" 1 "dist: $plain is not a git checkout: set SOURCE_DATE_EPOCH" "$all"
else
  case_ no_git "$plain" 1 "dist: no git to read the last commit's time: install git, or set SOURCE_DATE_EPOCH" "$all"
fi
case_ checkout_of_another_user "$repo" 1 \
  "dist: git refuses $repo: it belongs to uid $(id -u), not to this user (uid $(id -u)); trust it with: git config --global --add safe.directory $repo" \
  "$all" GIT_TEST_ASSUME_DIFFERENT_OWNER=1
case_ trusted_checkout_of_another_user "$repo" 3 "stand-in setup.sh: the checks passed" "$others" \
  GIT_TEST_ASSUME_DIFFERENT_OWNER=1 GIT_CONFIG_GLOBAL="$scratch/trusting.gitconfig"
case_ checkout "$repo" 3 "stand-in setup.sh: the checks passed" "$others"
case_ time_given_outside_git "$plain" 3 "stand-in setup.sh: the checks passed" "$others" SOURCE_DATE_EPOCH=1700000000
# A result folder that does not exist yet is made, and holds nothing before the build.
rc=0
out=$(env ORVANE_DIST_DIR="$scratch/new/dist" SOURCE_DATE_EPOCH=1700000000 "$plain/scripts/dist.sh" 2>&1) || rc=$?
if [ "$rc" = 3 ] && [ -d "$scratch/new/dist" ] && [ -z "$(ls -A "$scratch/new/dist")" ]; then
  echo "ok: new_folder: exit code $rc, made and empty"
else
  echo "FAIL: new_folder: wanted exit code 3 and an empty $scratch/new/dist; got $rc and [$(listing "$scratch/new/dist")]; it said:"
  printf '%s\n' "$out" | sed 's/^/    /'
  failures=$((failures + 1))
fi

if [ "$failures" = 0 ]; then echo "dist test: passed"; else echo "dist test: $failures case(s) failed"; exit 1; fi
