#!/usr/bin/env bash
# Kills the real application with SIGKILL at random moments during saves,
# restores, relays and outside edits, ROUNDS times (1,000 unless given), and
# checks after every kill that the page and every version are whole and that
# the next start leaves no temporary file behind. The test command runs the
# same test with 40 kills.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-1000}
bash scripts/setup.sh
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPAGELOOM_SANITIZE=ON -DPAGELOOM_TESTS=ON >/dev/null
cmake --build build-test --target app_test pageloom
PAGELOOM_CRASH_ROUNDS=$rounds ./build-test/src/app/app_test --gtest_filter='AppTest.NothingIsLostWhenKilledDuringSaves'
