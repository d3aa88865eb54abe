#!/usr/bin/env bash
# Runs one benchmark program from a build folder and keeps its results beside the build:
#   bash bench/run-bench.sh NAME BUILD_DIR [options of NAME_bench...]
# The program is <BUILD_DIR>/bench/NAME/NAME_bench; it writes JSON to the file given with --out.
set -euo pipefail
name=$1
build=${2:-build/release}
shift 2 || shift $#
bin="$build/bench/$name/${name}_bench"
if [ ! -x "$bin" ]; then
  echo "no $bin: build the ${name}_bench target first (cmake --build $build --target ${name}_bench)" >&2
  exit 2
fi
results="$build/bench-results"
mkdir -p "$results"
stamp=$(date -u +%Y%m%dT%H%M%SZ)
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$bin" --out "$results/$name-$stamp.json" "$@"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
cp "$results/$name-$stamp.json" "$results/$name-latest.json"
echo "results: $results/$name-$stamp.json"
