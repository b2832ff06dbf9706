#!/usr/bin/env bash
# Builds the Debian package, then checks it as an operator would meet it: lintian finds no
# error, it unpacks into a scratch root, the programs run from there and are hardened, and
# man finds their pages. `cmake --install` of the same tree puts nothing else in its prefix.
set -euo pipefail
# The checks read what lintian, readelf (in hardening-check) and man print in English.
export LC_ALL=C
top=$1
pkgdir=${2:-$top/build-pkg}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

deb=$("$top/scripts/package.sh" "$pkgdir" | tail -n 1)
[[ -f $deb ]] || fail "no package built"

echo "== lintian $deb"
lintian --fail-on error "$deb" 2>&1 | grep -v 'running with root privileges' || true
lintian --fail-on error "$deb" >/dev/null 2>&1 || fail "lintian reports errors"

root=$scratch/root
dpkg -x "$deb" "$root"
programs=()
for p in zarn4proxy wendle-client; do
  [[ -e $root/usr/bin/$p ]] && programs+=("$p")
done
[[ " ${programs[*]} " == *" zarn4proxy "* ]] || fail "zarn4proxy is not in the package"

version=$(env -i "$root/usr/bin/zarn4proxy" -version)
[[ $version == "zarn4proxy-0.0.12" ]] || fail "zarn4proxy -version printed '$version'"
echo "== zarn4proxy -version: $version"

for p in "${programs[@]}"; do
  echo "== hardening-check $p"
  # Control-flow protection needs a C library built for it, which Debian 12 does not have.
  hardening-check --nocfprotection "$root/usr/bin/$p" || fail "$p is not hardened"
  page=$(MANPATH=$root/usr/share/man man -w "$p") || fail "man does not find $p(1)"
  [[ $page == "$root/usr/share/man/man1/$p.1.gz" ]] || fail "man finds $p at $page"
  warnings=$(MANPATH=$root/usr/share/man MANWIDTH=80 man --warnings "$p" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "man warns about $p(1): $warnings"
done

prefix=$scratch/prefix
cmake --install "$pkgdir" --prefix "$prefix" >/dev/null
expected=$( (for p in "${programs[@]}"; do echo "bin/$p"; echo "share/man/man1/$p.1.gz"; done
  echo share/doc/kelvo-transports/changelog.gz; echo share/doc/kelvo-transports/copyright) | sort)
found=$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)
[[ $found == "$expected" ]] || fail "cmake --install put other files in the prefix:
$found"
echo "package checks passed"
