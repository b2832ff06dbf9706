#!/usr/bin/env bash
# Prints the built-in key pins of ossel_lite: the base64 SHA-256 of the SubjectPublicKeyInfo
# of each CA certificate below, taken from Debian's ca-certificates package. The output is
# pasted into src/zarn4/transports/ossellite/builtin_pins.cpp.
set -euo pipefail
dir=${CA_DIR:-/usr/share/ca-certificates/mozilla}
for name in GTS_Root_R1 GTS_Root_R2 GTS_Root_R3 GTS_Root_R4 GlobalSign_Root_CA \
            GlobalSign_ECC_Root_CA_-_R4; do
  pin=$(openssl x509 -in "$dir/$name.crt" -noout -pubkey |
        openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64)
  printf '    "%s",  // %s\n' "$pin" "$name"
done
