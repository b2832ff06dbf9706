#!/usr/bin/env bash
# ./x demo: a zarn4 bridge and client under the stand-in daemon, a few MiB through both; then
# ossel_lite through the CDN stand-in and the polling endpoint; then wendle: broker, two
# volunteer proxies and the bridge in a private network namespace, the client under the
# stand-in daemon, one proxy killed mid-transfer.
# Usage: scripts/demo.sh BUILD_DIR [kelvo-demo flags, e.g. -mib 64 -iat-mode 1]
set -euo pipefail
build=${1:?usage: demo.sh BUILD_DIR [flags]}
shift
"$build/bin/kelvo-demo" -bin "$build/bin" "$@"
echo
"$build/bin/ossel-demo" -bin "$build/bin"
echo
exec "$build/bin/wendle-demo" -bin "$build/bin"
