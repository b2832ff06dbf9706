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
  libnice-dev libglib2.0-dev libusrsctp-dev libnghttp2-dev
  libhttp-parser-dev libidn2-dev libre2-dev libbrotli-dev zlib1g-dev libasio-dev
  # sanitizer runtime and fuzzing
  clang libclang-rt-14-dev clang-19 libclang-rt-19-dev lld-19
  # independent peers and tools used by tests and benchmarks
  curl openssl socat dante-server tinyproxy shadowsocks-libev iproute2 procps python3
  coturn gnutls-bin nginx nghttp2-server nghttp2-client android-libboringssl-dev tshark
  python3-aiortc chromium nodejs
  # the independent KCP + multiplexer pair of the KCP benchmark, built offline (with the
  # two source packages that goPeer finds)
  golang-go
  # packaging and manual pages
  dpkg-dev lintian devscripts blhc groff man-db
)

# The Go KCP source package, and the multiplexer source package of the same author (its name
# ends in "mux"), found in the package lists.
goPeer() {
  local kcp author
  kcp=$(apt-cache pkgnames golang-github- 2>/dev/null | grep -E '^golang-github-[a-z0-9]+-kcp-dev$' | head -n 1)
  [[ -n "$kcp" ]] || return 0
  author=${kcp#golang-github-}
  author=${author%-kcp-dev}
  echo "$kcp"
  apt-cache pkgnames "golang-github-$author-" 2>/dev/null | grep -E "^golang-github-$author-.mux-dev\$" | head -n 1
}

addMissing() {
  local p status
  for p in "$@"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$p")
  done
}

missing=()
addMissing "${packages[@]}"
mapfile -t gopeer < <(goPeer)
addMissing "${gopeer[@]}"
[[ ${#missing[@]} -eq 0 && ${#gopeer[@]} -eq 2 ]] && exit 0

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
# Several builds on one machine may install at once: wait for dpkg's lock instead of failing.
lock=(-o DPkg::Lock::Timeout=900)
"${sudo[@]}" apt-get "${lock[@]}" update -qq >/dev/null
if [[ ${#gopeer[@]} -ne 2 ]]; then  # the lists were empty before the update
  mapfile -t gopeer < <(goPeer)
  addMissing "${gopeer[@]}"
fi
[[ ${#missing[@]} -eq 0 ]] && exit 0
echo "install-deps: installing ${missing[*]}" >&2
# Peers such as danted and tinyproxy ship services; the tests start their own copies.
"${sudo[@]}" apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
