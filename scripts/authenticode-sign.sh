#!/usr/bin/env bash
# authenticode-sign.sh --pfx FILE.pfx [--time UNIX-TIME] [--timestamp URL] IMAGE...
# Signs each Windows image in place with the certificate and key in FILE.pfx (Authenticode,
# SHA-256, with osslsigncode), then verifies it; an image is replaced only by a signed copy
# that verified. The pfx's password comes from ORVANE_SIGN_PASSWORD (empty when unset). It is
# handed to osslsigncode through a pipe (-readpass /dev/fd/N), never as an argument, and
# never written to a file or printed. --time fixes the signing time recorded in the
# signature, so that the same image, certificate and time give the same bytes; --timestamp
# has a time-stamping server (RFC 3161) countersign each signature, which records the
# server's time instead. Fails with one line saying what went wrong, and osslsigncode's own
# words.
set -euo pipefail
usage() { echo "usage: authenticode-sign.sh --pfx FILE.pfx [--time UNIX-TIME] [--timestamp URL] IMAGE..." >&2; exit 2; }
fail() { echo "sign: $*" >&2; exit 1; }

pfx="" sign_time="" timestamp=""
while [ $# -gt 0 ]; do
  case "$1" in
    --pfx) [ $# -ge 2 ] || usage; pfx=$2; shift 2 ;;
    --time) [ $# -ge 2 ] || usage; sign_time=$2; shift 2 ;;
    --timestamp) [ $# -ge 2 ] || usage; timestamp=$2; shift 2 ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ -n "$pfx" ] && [ $# -gt 0 ] || usage
[ -z "$sign_time" ] || [[ "$sign_time" =~ ^[0-9]+$ ]] || fail "--time wants seconds since 1970, not $sign_time"
[ -f "$pfx" ] && [ -r "$pfx" ] || fail "no certificate file $pfx"
command -v osslsigncode >/dev/null || fail "osslsigncode is not installed (scripts/setup.sh installs it)"

# Taken out of the environment, so that no program started from here inherits it.
password=${ORVANE_SIGN_PASSWORD-}
unset ORVANE_SIGN_PASSWORD

work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-sign.XXXXXX")
trap 'rm -rf "$work"' EXIT
log=$work/log

sign_options=(-pkcs12 "$pfx" -h sha256)
[ -z "$sign_time" ] || sign_options+=(-time "$sign_time")
[ -z "$timestamp" ] || sign_options+=(-ts "$timestamp")

for image in "$@"; do
  [ -f "$image" ] || fail "no image $image"
  name=$(basename "$image")
  rm -rf "$work/image"
  mkdir "$work/image"
  signed=$work/image/$name
  # printf is the shell's own: the password is written into the pipe without any program
  # being started with it. osslsigncode cannot read an empty password from a file, and an
  # unprotected pfx needs none.
  if [ -n "$password" ]; then
    osslsigncode sign "${sign_options[@]}" -readpass <(printf '%s' "$password") -in "$image" -out "$signed" >"$log" 2>&1 ||
      { sed 's/^/  /' "$log" >&2; fail "signing $image with $pfx failed (a wrong password in ORVANE_SIGN_PASSWORD, or no certificate with its key in the file?)"; }
  else
    osslsigncode sign "${sign_options[@]}" -in "$image" -out "$signed" >"$log" 2>&1 ||
      { sed 's/^/  /' "$log" >&2; fail "signing $image with $pfx failed (ORVANE_SIGN_PASSWORD is empty: does the file need a password? or no certificate with its key in the file?)"; }
  fi
  # Verified against the certificates the signature carries, besides the system's
  # authorities: this shows the file is intact and signed by this certificate; whether a
  # Windows machine trusts the certificate is a matter of who issued it.
  osslsigncode extract-signature -pem -in "$signed" -out "$work/image/signature.pem" >"$log" 2>&1 &&
    openssl pkcs7 -in "$work/image/signature.pem" -print_certs -out "$work/image/signers.pem" >>"$log" 2>&1 ||
    { sed 's/^/  /' "$log" >&2; fail "cannot read the signature back from the signed $image"; }
  anchors=$work/image/anchors.pem
  cat "$work/image/signers.pem" >"$anchors"
  [ ! -f /etc/ssl/certs/ca-certificates.crt ] || cat /etc/ssl/certs/ca-certificates.crt >>"$anchors"
  osslsigncode verify -CAfile "$anchors" -in "$signed" >"$log" 2>&1 ||
    { sed 's/^/  /' "$log" >&2; fail "the signed $image does not verify"; }
  mv -f "$signed" "$image"
  echo "sign: $name signed and verified"
done
