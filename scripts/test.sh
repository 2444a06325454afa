#!/usr/bin/env bash
# Installs what is needed, builds everything under AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test: the unit and integration
# tests under CTest, the selector parity check against cheerio, the
# end-to-end tests in Chromium and in Firefox ESR, the desktop check on a
# real desktop session (e2e/desktop), the Debian package
# (scripts/package_test.sh, from a Release build in build-deb), then every
# fuzz target for 20 s (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --e2e --desktop --package
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPAGELOOM_SANITIZE=ON -DPAGELOOM_TESTS=ON >/dev/null
cmake --build build-test
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-test --output-on-failure -j2

# Selector parity of the data API with cheerio over the corpus pages.
(cd tools && npm ci --no-audit --no-fund --loglevel=error)
node tools/cheerio_parity/parity.mjs "$PWD/build-test/tools/parity_dump"

# End-to-end: the real binary in real browsers, every scenario in Chromium and
# in Firefox ESR. Screenshots of the pages, named after the browser, land in
# build-test/e2e-artifacts.
(cd e2e && npm ci --no-audit --no-fund --loglevel=error)
(cd e2e && PAGELOOM_BINARY="$PWD/../build-test/pageloom" node --test --test-concurrency=1 --test-timeout=180000 ./*.test.mjs)

# The desktop check: the real binary on a real desktop session (Xvfb,
# xfwm4, xfce4-panel's notification area, the real xdg-open and Chromium):
# the tray icon and its menu, the example page and Ctrl-S, the per-user
# install and xdg-open of a .pageloom file, Quit and starting again.
# Screenshots land in build-test/e2e-artifacts/desktop-*.png.
bash e2e/desktop/run.sh build-test/pageloom

# The Debian package: lintian, its contents, manual page and completion; as
# root also installed with apt-get and removed again.
bash scripts/package_test.sh

# Fuzzing: every parser of outside input for 20 s under libFuzzer.
bash scripts/fuzz.sh 20
