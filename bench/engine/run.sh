#!/usr/bin/env bash
# Runs the engine output benchmark from a build folder and keeps its results beside the build.
#   bash bench/engine/run.sh [BUILD_DIR] [engine_bench options...]
set -euo pipefail
build=${1:-build/release}
shift || true
bin="$build/bench/engine/engine_bench"
if [ ! -x "$bin" ]; then
  echo "no $bin: build the engine_bench target first (cmake --build $build --target engine_bench)" >&2
  exit 2
fi
results="$build/bench-results"
mkdir -p "$results"
stamp=$(date -u +%Y%m%dT%H%M%SZ)
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$bin" --out "$results/engine-$stamp.json" "$@"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
cp "$results/engine-$stamp.json" "$results/engine-latest.json"
echo "results: $results/engine-$stamp.json"
