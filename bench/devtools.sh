#!/usr/bin/env bash
# DevTools benchmarks against a local headless Chromium (Debian's chromium through
# tests/support/chromium_wrapper.sh): connect + Runtime.evaluate + close, and list_page_targets.
# Goal: median at most 2 ms each.
#   bench/devtools.sh [BUILD_DIR]
# BUILD_DIR is a build configured with -DPALVORN_BENCH=ON; by default build-bench-devtools,
# configured here (Release) when missing. GCC 12 gives false -Wrestrict and -Wformat-truncation
# warnings at -O2 and above, so those two are not errors in this build.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build-bench-devtools}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPALVORN_BENCH=ON \
    "-DCMAKE_CXX_FLAGS=-Wno-error=restrict -Wno-error=format-truncation" >/dev/null
fi
cmake --build "$build" --target palvorn_devtools_bench -- --quiet
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work"
unset LOCALAPPDATA APPDATA
exec "$build/palvorn_devtools_bench" --benchmark_counters_tabular=true
