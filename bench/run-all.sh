#!/usr/bin/env bash
# Runs every benchmark against one build and prints the summary table of all of them:
#   bash bench/run-all.sh [BUILD_DIR]            (what `make bench` runs)
# BENCH_ONLY="startup gateway" runs a subset; BENCH_RUNS sets the rounds of the benchmarks that
# take a round count (default 5). Each benchmark writes <BUILD_DIR>/bench-results/<name>-latest.json;
# bench/summary.py reads them all. A benchmark that fails is reported and the others still run.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-build/release}"
[ -d "$build" ] || { echo "bench: no build folder $build (run make build)" >&2; exit 2; }
build="$(cd "$build" && pwd)"
results="$build/bench-results"
mkdir -p "$results"
rounds="${BENCH_RUNS:-5}"
only="${BENCH_ONLY:-startup startup-busy idle origin-static gateway gateway-network runner engine install jail}"
failed=()
: > "$results/loads-latest.txt"

load() { cut -d' ' -f1-3 /proc/loadavg; }

step() {  # name command...
  local name=$1
  shift
  case " $only " in *" $name "*) ;; *) return 0 ;; esac
  echo
  local before
  before=$(load)
  echo "=== $name (load $before)"
  if ! "$@"; then
    echo "bench: $name failed" >&2
    failed+=("$name")
  fi
  echo "$name|$before|$(load)" >> "$results/loads-latest.txt"
}

step startup bash "$here/startup/run.sh" "$build" --runs "$rounds" \
  --summary-out "$results/startup-latest.json"
step startup-busy bash "$here/startup/run.sh" "$build" --runs "$rounds" --busy \
  --summary-out "$results/startup-busy-latest.json"
step idle bash "$here/idle/run.sh" "$build"
step origin-static bash "$here/origin/run.sh" "$build"
step gateway bash "$here/origin/gateway.sh" "$build"
step gateway-network bash "$here/network/run.sh" "$build" "$rounds"
step runner bash "$here/run-bench.sh" runner "$build" --idle-seconds 30
step engine bash "$here/run-bench.sh" engine "$build" --rounds "$rounds"
step install bash "$here/install/run.sh" "$build"
step jail bash "$here/run-bench.sh" jail "$build" --rounds 200

echo
python3 "$here/summary.py" "$results" | tee "$results/summary-latest.txt"
if [ ${#failed[@]} -gt 0 ]; then
  echo "bench: failed: ${failed[*]}" >&2
  exit 1
fi
