#!/usr/bin/env bash
# Runs the runner benchmark from a build folder and keeps its results beside the build.
#   bash bench/runner/run.sh [BUILD_DIR] [runner_bench options...]
set -euo pipefail
build=${1:-build/release}
shift || true
bin="$build/bench/runner/runner_bench"
if [ ! -x "$bin" ]; then
  echo "no $bin: build the runner_bench target first (cmake --build $build --target runner_bench)" >&2
  exit 2
fi
results="$build/bench-results"
mkdir -p "$results"
stamp=$(date -u +%Y%m%dT%H%M%SZ)
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$bin" --out "$results/runner-$stamp.json" "$@"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
cp "$results/runner-$stamp.json" "$results/runner-latest.json"
echo "results: $results/runner-$stamp.json"
