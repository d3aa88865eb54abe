#!/bin/bash
# Writes the shared libraries a stock Debian 12 desktop carries, one list per desktop, into
# tests/e2e/fixtures/desktop-libraries/{gnome,xfce,kde}.txt. The package test checks that the
# portable archive's executables need nothing else (beyond what the archive ships itself), so
# the archive starts on any of the three desktops without installing a library first.
#
# How a list is made, all from apt's own view of Debian 12 (bookworm and bookworm-updates, main):
#  1. The packages a desktop installs: apt-get simulates installing, on a machine that has
#     nothing yet (an empty dpkg status file), what the Debian installer puts on a desktop
#     machine: every package of priority required or important (the base system), task-desktop
#     and the desktop's own task (task-gnome-desktop, task-xfce-desktop, task-kde-desktop), with
#     their Depends and Recommends. apt picks among alternatives as the installer's apt does, so
#     a library only an unchosen alternative would bring is not counted.
#  2. The shared libraries in those packages: the file names under the loader's folders
#     (lib/x86_64-linux-gnu and usr/lib/x86_64-linux-gnu, links included) that apt-file's
#     Contents index lists for the packages of step 1.
#
# Needs the network once (apt-get update, apt-file update) and about a minute; the lists are
# committed so the tests never reach the network. Run it again when the archive needs a library
# it did not need before: scripts/desktop-libraries.sh
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/tests/e2e/fixtures/desktop-libraries"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

if ! grep -q '^VERSION_CODENAME=bookworm$' /etc/os-release; then
  echo "desktop-libraries: run this on Debian 12 (bookworm): apt answers for the release it runs on" >&2
  exit 1
fi
command -v apt-file >/dev/null || apt-get install -y --no-install-recommends apt-file
apt-get update -qq
apt-file update >/dev/null

# The base system: what debootstrap and the installer lay down before any task.
apt-cache dumpavail | awk '/^Package:/ { p = $2 } /^Priority: (required|important)$/ { print p }' |
  sort -u >"$work/base"

# Every shared-library file in the loader's folders, as "<file name> <package>" lines.
/usr/lib/apt/apt-helper cat-file \
    /var/lib/apt/lists/*_debian_dists_bookworm_main_Contents-amd64.lz4 \
    /var/lib/apt/lists/*_debian_dists_bookworm-updates_main_Contents-amd64.lz4 |
  awk '$1 ~ /^(usr\/)?lib\/x86_64-linux-gnu\/[^\/]+\.so(\.[0-9.]+)?$/ {
         n = split($1, part, "/"); m = split($NF, owners, ",")
         for (i = 1; i <= m; i++) { sub(/^.*\//, "", owners[i]); print part[n], owners[i] }
       }' | sort -u >"$work/libraries"

: >"$work/empty-status"
mkdir -p "$out"
for desktop in gnome xfce kde; do
  # shellcheck disable=SC2046
  apt-get -s -q -o Dir::State::status="$work/empty-status" -o APT::Install-Recommends=true \
      install $(cat "$work/base") task-desktop "task-$desktop-desktop" 2>/dev/null |
    awk '/^Inst / { print $2 }' | sort -u >"$work/$desktop.packages"
  if [ ! -s "$work/$desktop.packages" ]; then
    echo "desktop-libraries: apt could not resolve task-$desktop-desktop" >&2
    exit 1
  fi
  awk 'NR == FNR { wanted[$1] = 1; next } ($2 in wanted) { print $1 }' \
      "$work/$desktop.packages" "$work/libraries" | sort -u >"$out/$desktop.txt"
  echo "$desktop: $(wc -l <"$work/$desktop.packages") packages, $(wc -l <"$out/$desktop.txt") library files"
done
