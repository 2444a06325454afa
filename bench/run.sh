#!/usr/bin/env bash
# Builds the benchmarks with optimisation and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAGELOOM_TESTS=OFF >/dev/null
cmake --build build-bench --target markers_bench backup_bench save_bench put_bench livesync_bench wire_bench endurance dataapi_bench pageloom
./build-bench/bench/markers_bench
./build-bench/bench/backup_bench "${TMPDIR:-/tmp}"
./build-bench/bench/save_bench ./build-bench/pageloom "${TMPDIR:-/tmp}"
# A single-file wiki saving itself with PUT: TiddlyWiki's empty wiki, built
# from the npm package the end-to-end tests pin.
(cd e2e && npm ci --no-audit --no-fund --loglevel=error)
wiki_dir="$(mktemp -d)"
node e2e/node_modules/tiddlywiki/tiddlywiki.js e2e/node_modules/tiddlywiki/editions/empty \
  --output "$wiki_dir" --render '$:/core/save/all' empty.html text/plain >/dev/null
./build-bench/bench/put_bench ./build-bench/pageloom "$wiki_dir/empty.html" "${TMPDIR:-/tmp}"
rm -rf "$wiki_dir"
# The history view in Chromium: 500 versions listed, and the diff of two
# versions of the wiki against git diff --word-diff.
node bench/history_bench.mjs ./build-bench/pageloom "${TMPDIR:-/tmp}"
./build-bench/bench/livesync_bench ./build-bench/pageloom "${TMPDIR:-/tmp}"
(cd bench/dataapi && npm ci --no-audit --no-fund --loglevel=error)
./build-bench/bench/dataapi_bench ./build-bench/pageloom bench/dataapi "${TMPDIR:-/tmp}"
./build-bench/bench/wire_bench ./build-bench/pageloom "${TMPDIR:-/tmp}"
