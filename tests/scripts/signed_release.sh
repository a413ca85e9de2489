#!/usr/bin/env bash
# The signed release, from the repository's root: a throw-away self-signed
# code-signing certificate, two signed builds of the same commit with it
# (scripts/package --sign ... --check-reproducible: the same bytes, and the
# package test's SHA256SUMS and member checks on the signed files), then
# every program (x64 and ARM64) verified against that certificate, a copy with one byte
# changed refused, and an unsigned program refused. The signed programs are
# left in build/windows-release-signed/forwarder for the Windows tests.
set -euo pipefail
cd "$(dirname "$0")/../.."

work=$(mktemp -d /tmp/kiv-signing.XXXXXX)
trap 'rm -rf "$work"' EXIT
openssl req -x509 -newkey rsa:3072 -sha256 -days 30 -nodes -subj "/CN=kiv throw-away test signing" \
  -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

scripts/package --sign "$work/cert.pem" "$work/key.pem" --check-reproducible

failed=0
dir=build/windows-release-signed/forwarder
arm=build/windows-arm64-signed/forwarder
for program in $dir/kiv-forward.exe $dir/kiv-forward-gui.exe $dir/kiv-tools.exe $arm/kiv-forward.exe \
  $arm/kiv-forward-gui.exe; do
  echo "== osslsigncode verify $program"
  if ! osslsigncode verify -CAfile "$work/cert.pem" -in "$program" >"$work/verify.txt" 2>&1 ||
    ! grep -q "^Signature verification: ok" "$work/verify.txt"; then
    echo "signed_release: $program does not verify" >&2
    failed=1
  fi
  grep -E "Message digest algorithm|Signature verification|Number of verified|Subject|Signing time|Succeeded|Failed" \
    "$work/verify.txt" | sed 's/^[[:space:]]*/  /'
done

# One byte changed in the middle of the code: the signed hash no longer
# matches. And a program without a signature is no signed program.
cp "$dir/kiv-forward.exe" "$work/changed.exe"
offset=$(($(stat -c %s "$work/changed.exe") / 3))
byte=$(od -An -tu1 -j "$offset" -N1 "$work/changed.exe" | tr -d ' ')
printf "\\$(printf '%03o' $(((byte + 1) % 256)))" | dd of="$work/changed.exe" bs=1 seek="$offset" conv=notrunc 2>/dev/null
for refused in "$work/changed.exe" build/windows-release/forwarder/kiv-forward.exe; do
  [ -f "$refused" ] || continue
  if osslsigncode verify -CAfile "$work/cert.pem" -in "$refused" >"$work/verify.txt" 2>&1; then
    echo "signed_release: $refused verifies, but must not" >&2
    failed=1
  else
    echo "refused as it must be: $refused ($(grep -m1 -E "MISMATCH|No signature|failed|Failed" "$work/verify.txt"))"
  fi
done
exit $failed
