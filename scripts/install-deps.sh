#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and `make run` need. Idempotent: packages that
# are already present are skipped, and nothing is fetched when the machine has everything.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev libnotify-dev
  libcurl4-openssl-dev libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  nlohmann-json3-dev libarchive-dev libsodium-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  xvfb xauth dbus-x11 dbus at-spi2-core xdg-utils webkit2gtk-driver minisign imagemagick xdotool
  openbox x11-utils lintian chromium hunspell-en-us sway grim
  python3 nodejs git curl ca-certificates openssl bubblewrap
)
if [ "${TOVISK_BENCH_DEPS:-0}" = 1 ]; then
  packages+=(surf hyperfine nginx-light wrk unzip)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything is present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "install-deps: done"
