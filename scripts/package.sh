#!/usr/bin/env bash
# Builds the Debian package pageloom_VERSION_ARCH.deb from a Release build in
# build-deb/ (only the program and its manual page are built; an up-to-date
# build is reused) and prints the package's path on its last line.
#
#   bash scripts/package.sh
#   sudo apt install ./build-deb/pageloom_1.7.0_amd64.deb
#
# The compiler and linker flags are Debian's own (dpkg-buildflags), with every
# hardening feature on; the binary is stripped when it is packed. The
# package's dependencies on shared libraries come from dpkg-shlibdeps.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${PAGELOOM_DEB_BUILD_DIR:-build-deb}"

bash scripts/setup.sh --package

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
export DEB_CXXFLAGS_MAINT_STRIP=-g  # stripped anyway; debug info only slows the build
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS)"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAGELOOM_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$build" --target pageloom

rm -f "$build"/pageloom_*.deb
(cd "$build" && cpack -G DEB >cpack.log) || { cat "$build/cpack.log" >&2; exit 1; }
debs=("$build"/pageloom_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "cpack made no single .deb in $build" >&2; exit 1; }
echo "${debs[0]}"
