#!/usr/bin/env bash
# Builds the Debian package of the two programs in its own tree, with the distribution's
# build flags (hardening included), and prints the package's path.
set -euo pipefail
# The package's directories take their modes from the builder's umask (0700 under 077).
umask 022
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build-pkg}

eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
# CMake reads no CPPFLAGS, which is where _FORTIFY_SOURCE comes from. Stack-clash protection
# is what newer releases of the distribution add; control-flow protection would need a C
# library built for it, which this release does not ship.
extra=-fstack-clash-protection
cflags="$CPPFLAGS $CFLAGS $extra"
cxxflags="$CPPFLAGS $CXXFLAGS $extra"
# The flags go on the command line each time: CMake reads the environment only on a new tree.
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build "$dir" --target installables >&2
rm -f "$dir"/*.deb
(cd "$dir" && cpack -G DEB >&2)
ls "$dir"/*.deb
