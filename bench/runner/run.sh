#!/usr/bin/env bash
# Runs the runner benchmark from a build folder and keeps its results beside the build.
#   bash bench/runner/run.sh [BUILD_DIR] [runner_bench options...]
set -euo pipefail
exec bash "$(dirname "$0")/../run-bench.sh" runner "${1:-build/release}" "${@:2}"
