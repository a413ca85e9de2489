#!/bin/sh
# Signs the built forwarders with a throw-away self-signed code-signing
# certificate into DIR, for the tests of signed copies: DIR FORWARDER...
# With STRIP set, the signed copies go without debug information (the test
# bundle packs them as they are: stripping a signed program would break its
# signature).
set -eu
dir=$1
shift
mkdir -p "$dir"
if [ ! -f "$dir/cert.pem" ]; then
  openssl req -x509 -newkey rsa:2048 -sha256 -days 3650 -nodes -subj "/CN=kiv throw-away test signing" \
    -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
fi
for program in "$@"; do
  out="$dir/$(basename "$program")"
  rm -f "$out" "$out.unsigned"
  if [ -n "${STRIP:-}" ]; then
    SOURCE_DATE_EPOCH=0 "$STRIP" --strip-all -o "$out.unsigned" "$program"
  else
    cp "$program" "$out.unsigned"
  fi
  osslsigncode sign -certs "$dir/cert.pem" -key "$dir/key.pem" -h sha256 -in "$out.unsigned" -out "$out" >/dev/null
  rm -f "$out.unsigned"
done
