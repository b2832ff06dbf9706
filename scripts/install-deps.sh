#!/usr/bin/env bash
# Installs, with apt, every Debian package that the build, the tests, the demo and the
# benchmarks need. Idempotent and quiet when everything is present.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build ccache pkg-config
  # libraries
  libsodium-dev libssl-dev libfmt-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # sanitizer runtime and fuzzing
  clang libclang-rt-14-dev
  # independent peers and tools used by tests and benchmarks
  curl openssl socat dante-server tinyproxy shadowsocks-libev iproute2 procps python3
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "install-deps: installing ${missing[*]}" >&2
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq >/dev/null
# Peers such as danted and tinyproxy ship services; the tests start their own copies.
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
