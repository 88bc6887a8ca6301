#!/usr/bin/env bash
# authenticode_sign_test.sh SIGN WINE32 DLL TOOL
# Signs copies of the release DLL and of the Windows tool with scripts/authenticode-sign.sh
# (SIGN) and a throwaway self-signed certificate made here with openssl, then shows: the
# signatures verify and name the certificate; the same time gives the same signed bytes; one
# byte changed fails verification; the signed tool runs the signed DLL under Wine (WINE32)
# and reports what the unsigned pair reports; a wrong or missing password and a missing
# certificate file fail with a clear line, leave the image as it was, and never print the
# password. Ends with "authenticode-sign test: passed".
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: authenticode_sign_test.sh SIGN WINE32 DLL TOOL" >&2; exit 2; }
sign=$1 wine32=$2 dll=$3 tool=$4
fail() { echo "FAILED: $*" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/authenticode-sign-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# A password with a space and a quote: it must reach osslsigncode whole.
password="throwaway pass'word"
subject="Orvane throwaway test signer"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$subject" \
  -addext "extendedKeyUsage=codeSigning" -keyout key.pem -out cert.pem 2>/dev/null
PFX_PASSWORD=$password openssl pkcs12 -export -in cert.pem -inkey key.pem -out cert.pfx -passout env:PFX_PASSWORD
openssl pkcs12 -export -in cert.pem -inkey key.pem -out open.pfx -passout pass:
echo "osslsigncode: $(osslsigncode --version 2>&1 | head -n 1)"

# A fixed signing time, as dist.sh gives.
sign_time=1700000000
mkdir signed again
cp "$dll" "$tool" signed/
cp "$dll" again/
ORVANE_SIGN_PASSWORD=$password "$sign" --pfx cert.pfx --time "$sign_time" \
  signed/"$(basename "$dll")" signed/"$(basename "$tool")" >sign.log 2>&1 || { cat sign.log; fail "signing the copies failed"; }
ORVANE_SIGN_PASSWORD=$password "$sign" --pfx cert.pfx --time "$sign_time" again/"$(basename "$dll")" >>sign.log 2>&1 ||
  { cat sign.log; fail "signing again failed"; }
! grep -qF "$password" sign.log || fail "the signing output shows the password"
signed_dll=signed/$(basename "$dll")
signed_tool=signed/$(basename "$tool")

# Verification, against the throwaway certificate as the trusted authority.
for image in "$signed_dll" "$signed_tool"; do
  osslsigncode verify -CAfile cert.pem -in "$image" >verify.log 2>&1 || { cat verify.log; fail "$image does not verify"; }
  grep -q "Signature verification: ok" verify.log || { cat verify.log; fail "verify of $image reports no good signature"; }
  grep -q "Subject: .*CN *= *$subject" verify.log || { cat verify.log; fail "verify of $image does not name the signer"; }
  grep -q "Message digest algorithm *: SHA256" verify.log || { cat verify.log; fail "$image is not signed with SHA-256"; }
done
echo "verify: both signed copies verify, signed by CN=$subject with SHA-256"
cmp -s "$signed_dll" again/"$(basename "$dll")" || fail "the same image, certificate and time gave different signed bytes"
echo "the same image, certificate and time give the same signed bytes"

# One byte changed in the signed code: 100 bytes into the first section's data, which
# the signature's digest covers.
first_section=$(/usr/bin/python3 -c 'import pefile, sys; print(pefile.PE(sys.argv[1]).sections[0].PointerToRawData)' "$signed_dll" 2>/dev/null ||
                echo 1024)
for image in "$signed_dll" "$signed_tool"; do
  cp "$image" changed.bin
  offset=$((first_section + 100))
  byte=$(od -An -tu1 -j "$offset" -N1 changed.bin | tr -d ' ')
  printf "\\$(printf '%03o' $(((byte + 1) % 256)))" | dd of=changed.bin bs=1 seek="$offset" conv=notrunc status=none
  cmp -s changed.bin "$image" && fail "the byte did not change"
  if osslsigncode verify -CAfile cert.pem -in changed.bin >verify.log 2>&1; then
    cat verify.log; fail "$(basename "$image") with one byte changed still verifies"
  fi
done
echo "one byte changed: verification fails for both"

# The signed pair under Wine, against the unsigned pair.
"$wine32" "$tool" --json "$dll" >unsigned.json || fail "the unsigned tool and DLL failed under Wine"
"$wine32" "$signed_tool" --json "$signed_dll" >signed.json || fail "the signed tool and DLL failed under Wine"
grep -q '"primary"' signed.json || { cat signed.json; fail "the signed DLL's run printed no result"; }
cmp -s unsigned.json signed.json || { diff unsigned.json signed.json || true; fail "the signed pair reports differently"; }
echo "under Wine: the signed tool runs the signed DLL's command, the same report as unsigned"

# Failures: (what, password, certificate file, what the one line must say)
failures=(
  "wrong password|not the password|cert.pfx|signing .* failed (a wrong password"
  "no password for a protected file|<unset>|cert.pfx|signing .* failed (ORVANE_SIGN_PASSWORD is empty"
  "missing certificate file|$password|no-such.pfx|no certificate file no-such.pfx"
)
for case in "${failures[@]}"; do
  IFS='|' read -r what pass pfx expected <<<"$case"
  cp "$dll" target.dll
  rc=0
  if [ "$pass" = "<unset>" ]; then
    env -u ORVANE_SIGN_PASSWORD "$sign" --pfx "$pfx" target.dll >out.log 2>&1 || rc=$?
  else
    ORVANE_SIGN_PASSWORD=$pass "$sign" --pfx "$pfx" target.dll >out.log 2>&1 || rc=$?
  fi
  [ "$rc" = 1 ] || { cat out.log; fail "$what: exit code $rc, not 1"; }
  grep -q "^sign: $expected" out.log || { cat out.log; fail "$what: no line 'sign: $expected'"; }
  ! grep -qF "$pass" out.log || [ "$pass" = "<unset>" ] || fail "$what: the output shows the password"
  cmp -s target.dll "$dll" || fail "$what: the image was changed"
  echo "$what: fails, saying so, image untouched"
done
# An unprotected file needs no password.
cp "$dll" target.dll
env -u ORVANE_SIGN_PASSWORD "$sign" --pfx open.pfx target.dll >out.log 2>&1 || { cat out.log; fail "an unprotected pfx did not sign"; }
echo "an unprotected certificate file signs without a password"
echo "authenticode-sign test: passed"
