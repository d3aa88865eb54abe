#!/usr/bin/env bash
# Startup benchmark: the shell against surf and `chromium --app`, all loading /dashboard from the
# stand-in service under one Xvfb. See README.md next to this file.
#
#   bash bench/startup/run.sh [BUILD_DIR] [options for startup.py]
#
# BUILD_DIR defaults to build/release. Options (e.g. --runs 7, --idle 10, --programs shell,surf,
# --disable-gpu, --keep-dirs) go to startup.py; BENCH_RUNS sets --runs as well.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build_dir=build/release
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  build_dir=$1
  shift
fi
[ -d "$build_dir" ] || { echo "startup: no build folder $build_dir (run make build)" >&2; exit 2; }
build_dir="$(cd "$build_dir" && pwd)"

missing=()
for tool in python3 xvfb-run xauth dbus-run-session surf chromium; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "startup: missing ${missing[*]}; install them with TOVISK_BENCH_DEPS=1 bash scripts/install-deps.sh" >&2
  exit 2
fi
for bin in tovisk tovisk-devservice; do
  [ -x "$build_dir/$bin" ] || { echo "startup: $build_dir/$bin is missing (run make build)" >&2; exit 2; }
done

extra=()
[ -n "${BENCH_RUNS:-}" ] && extra+=(--runs "$BENCH_RUNS")

# One virtual display for every run; each program gets its own session bus inside startup.py.
exec xvfb-run -a -s "-screen 0 1280x800x24" \
  python3 "$here/startup.py" --build-dir "$build_dir" --out "$here/results" "${extra[@]}" "$@"
