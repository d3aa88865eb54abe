#!/usr/bin/env bash
# Runs the engineer install benchmark from a build folder and keeps its results beside the build.
#   bash bench/install/run.sh [BUILD_DIR] [install_bench options...]
set -euo pipefail
build=${1:-build/release}
shift || true
bin="$build/bench/install/install_bench"
if [ ! -x "$bin" ]; then
  echo "no $bin: build the install_bench target first (cmake --build $build --target install_bench)" >&2
  exit 2
fi
for tool in curl sha256sum unzip; do
  if ! command -v "$tool" >/dev/null; then
    echo "the peer needs $tool (apt-get install -y $tool)" >&2
    exit 2
  fi
done
results="$build/bench-results"
mkdir -p "$results"
stamp=$(date -u +%Y%m%dT%H%M%SZ)
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$bin" --out "$results/install-$stamp.json" "$@"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
cp "$results/install-$stamp.json" "$results/install-latest.json"
echo "results: $results/install-$stamp.json"
