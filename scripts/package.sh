#!/usr/bin/env bash
# Builds the Debian package pageloom_VERSION_ARCH.deb from a Release build in
# build-deb/ (only the program and its manual page are built; an up-to-date
# build is reused), puts it in OUTDIR (build-deb/ when none is given) and
# prints the package's path on its last line. Nothing else in OUTDIR is
# touched; a package of the same name there is replaced.
#
#   bash scripts/package.sh [OUTDIR]
#   sudo apt install ./build-deb/pageloom_1.7.0_amd64.deb
#
# The compiler and linker flags are Debian's own (dpkg-buildflags), with every
# hardening feature on; the binary is stripped when it is packed. The
# package's dependencies on shared libraries come from dpkg-shlibdeps.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${PAGELOOM_DEB_BUILD_DIR:-build-deb}"
if [ $# -gt 1 ] || [[ ${1:-} == -* ]]; then
  echo "usage: bash scripts/package.sh [OUTDIR]" >&2
  exit 2
fi
out="${1:-$build}"

bash scripts/setup.sh --package

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
export DEB_CXXFLAGS_MAINT_STRIP=-g  # stripped anyway; debug info only slows the build
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS)"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAGELOOM_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$build" --target pageloom

# cpack writes into a folder of its own, so that what else lies beside the
# package is left as it is.
staging="$build/cpack-out"
rm -rf "$staging"
mkdir -p "$staging" "$out"
(cd "$build" && cpack -G DEB -B "$PWD/cpack-out" >cpack.log) || { cat "$build/cpack.log" >&2; exit 1; }
debs=("$staging"/pageloom_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "cpack made no single .deb in $staging" >&2; exit 1; }
mv -f "${debs[0]}" "$out/"
rm -rf "$staging"
echo "$out/$(basename "${debs[0]}")"
