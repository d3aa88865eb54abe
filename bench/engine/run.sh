#!/usr/bin/env bash
# Runs the engine output benchmark from a build folder and keeps its results beside the build.
#   bash bench/engine/run.sh [BUILD_DIR] [engine_bench options...]
set -euo pipefail
exec bash "$(dirname "$0")/../run-bench.sh" engine "${1:-build/release}" "${@:2}"
