#!/usr/bin/env bash
# Idle benchmark: the shell's own CPU, threads and descriptors while the sample web app sits open
# and untouched. See README.md next to this file.
#
#   bash bench/idle/run.sh [BUILD_DIR] [--idle-seconds N] [--settle-seconds N] [--timeout N]
#
# BUILD_DIR defaults to build/release. Results go to <BUILD_DIR>/bench-results/idle-<UTC time>.json
# and idle-latest.json. As `make run` does, it uses the caller's display when there is one and
# Xvfb with a session bus otherwise.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build_dir=build/release
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  build_dir=$1
  shift
fi
[ -d "$build_dir" ] || { echo "idle: no build folder $build_dir (run make build)" >&2; exit 2; }
build_dir="$(cd "$build_dir" && pwd)"
for bin in tovisk tovisk-devservice; do
  [ -x "$build_dir/$bin" ] || {
    echo "idle: $build_dir/$bin is missing (run make build)" >&2
    exit 2
  }
done
command -v python3 >/dev/null 2>&1 || { echo "idle: python3 is missing" >&2; exit 2; }

helper=(python3 "$here/idle.py" --build-dir "$build_dir" --out "$build_dir/bench-results")
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "${helper[@]}" "$@"
fi
for tool in xvfb-run xauth dbus-run-session; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "idle: no display and no $tool; install it with bash scripts/install-deps.sh" >&2
    exit 2
  }
done
echo "idle: no display found; running under Xvfb (a virtual display)."
exec xvfb-run -a -s "-screen 0 1280x800x24" \
  dbus-run-session -- "${helper[@]}" --display "Xvfb 1280x800x24" "$@"
