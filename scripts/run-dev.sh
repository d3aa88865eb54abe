#!/usr/bin/env bash
# Starts the stand-in service and the shell pointed at it. Without a display it runs everything
# under a virtual one (Xvfb), says so, and saves a screenshot of the window once the page is up.
set -euo pipefail

build_dir=${1:-build/release}
bin="$(cd "$build_dir" && pwd)"
state=$(mktemp -d)

"$bin/tovisk-devservice" --port "${TOVISK_DEV_PORT:-0}" >"$state/devservice.out" &
service_pid=$!
trap 'kill $service_pid 2>/dev/null || true; rm -rf "$state"' EXIT
for _ in $(seq 100); do
  grep -q '^listening ' "$state/devservice.out" 2>/dev/null && break
  sleep 0.05
done
url=$(sed -n 's/^listening //p' "$state/devservice.out")
[ -n "$url" ] || { echo "run: the stand-in service did not start" >&2; exit 1; }
echo "run: stand-in service at $url"

export TOVISK_WEB_URL="$url"
export TOVISK_API_URL="$url/_api"

# The shell as it ships: the executable with the built web app in ui/ beside it, so the window
# loads the app from the shell's own origin server and its API calls go through the gateway.
app="$state/app"
mkdir -p "$app"
cp "$bin/tovisk" "$app/tovisk"
cp -r "$(dirname "$0")/../tools/devservice/webapp" "$app/ui"
echo "run: shell with the sample web app in $app/ui"

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  "$app/tovisk"
  exit $?
fi

shot="${TOVISK_SCREENSHOT:-$PWD/tovisk-window.png}"
seconds="${TOVISK_RUN_SECONDS:-0}"
echo "run: no display found; running under Xvfb (a virtual display)."
echo "run: a screenshot of the window will be saved to $shot"
inner=$(cat <<'INNER'
"$TOVISK_BIN" &
shell=$!
# Wait until the page has loaded and the splash is gone, then take the picture.
curl -s -o /dev/null --max-time 20 "$TOVISK_WEB_URL/__wait_report?key=loaded&timeout_ms=20000" || true
sleep 1
import -window root "$TOVISK_SHOT" && echo "run: screenshot saved to $TOVISK_SHOT"
if [ "$TOVISK_SECONDS" -gt 0 ]; then
  sleep "$TOVISK_SECONDS"; kill $shell
fi
wait $shell
INNER
)
TOVISK_BIN="$app/tovisk" TOVISK_SHOT="$shot" TOVISK_SECONDS="$seconds" \
  xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash -c "$inner"
