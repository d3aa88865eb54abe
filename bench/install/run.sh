#!/usr/bin/env bash
# Runs the engineer install benchmark from a build folder and keeps its results beside the build.
#   bash bench/install/run.sh [BUILD_DIR] [install_bench options...]
set -euo pipefail
for tool in curl sha256sum unzip; do
  if ! command -v "$tool" >/dev/null; then
    echo "the peer needs $tool (apt-get install -y $tool)" >&2
    exit 2
  fi
done
exec bash "$(dirname "$0")/../run-bench.sh" install "${1:-build/release}" "${@:2}"
