#!/usr/bin/env bash
# Installs what is needed, builds Page Loom and runs it without a tray,
# opening the example page. Extra arguments are passed to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --runtime
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAGELOOM_TESTS=OFF >/dev/null
cmake --build build --target pageloom
exec ./build/pageloom --no-tray --open-example "$@"
