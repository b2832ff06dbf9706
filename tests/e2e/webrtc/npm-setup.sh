#!/usr/bin/env bash
# Installs the npm WebRTC peers into the build tree (they carry prebuilt binaries from the
# registry; nothing else is fetched). Run by ctest before the tests that use them.
set -euo pipefail
prefix=${1:?prefix}
want="@roamhq/wrtc@0.10.0 node-datachannel@0.33.4"
stamp=$prefix/.installed
[[ -f "$stamp" && "$(cat "$stamp")" == "$want" ]] && exit 0
mkdir -p "$prefix"
# shellcheck disable=SC2086
npm install --prefix "$prefix" --no-audit --no-fund --loglevel=error $want
echo "$want" >"$stamp"
