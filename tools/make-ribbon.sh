#!/usr/bin/env bash
# Regenerates ui-chrome/ribbon.png, the Tovisk brand mark shown on the splash and offline pages.
#
# The mark is a small piece of tapestry: four leaning warp bands crossed by three weft bands that
# run out past the warp on both sides, every crossing alternating over and under like cloth on a
# loom. Each band is a thick round-capped stroke. Where one band passes under another, the lower
# band is cut back by a thin transparent gap around the upper one, so the weave still reads when
# the mark is drawn at 53 x 36 CSS pixels.
#
# Output: a 621 x 422 RGBA PNG on a transparent background.
# Needs ImageMagick's `convert` (version 6 or 7).
#
# Usage: tools/make-ribbon.sh [output.png]     (default: ui-chrome/ribbon.png beside this folder)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="${1:-$here/../ui-chrome/ribbon.png}"
out="$(cd "$(dirname "$out")" && pwd)/$(basename "$out")"

command -v convert >/dev/null 2>&1 || { echo "make-ribbon: ImageMagick 'convert' not found" >&2; exit 1; }

W=621
H=422
BAND=62          # band thickness
GAP=13           # transparent gap kept around a band where it passes over another

WARP_COLOR='#f97316'   # brand orange
WEFT_COLOR='#fb8f45'   # a touch lighter, so the two directions read apart

# Centre lines "x1,y1 x2,y2" of the bands (straight, so every warp/weft pair crosses once).
warp=(
  "128,382 172,40"
  "235,382 279,40"
  "342,382 386,40"
  "449,382 493,40"
)
weft=(
  "70,94 560,94"
  "48,211 572,211"
  "60,328 546,328"
)

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

band() { # output colour width "x1,y1 x2,y2"
  convert -size ${W}x${H} xc:none -fill none -stroke "$2" -strokewidth "$3" \
    -draw "stroke-linecap round line ${4% *} ${4#* }" "$1"
}

# 1. Each band on its own layer.
for i in "${!warp[@]}"; do band "$tmp/warp$i.png" "$WARP_COLOR" $BAND "${warp[$i]}"; done
for j in "${!weft[@]}"; do band "$tmp/weft$j.png" "$WEFT_COLOR" $BAND "${weft[$j]}"; done

# 2. Crossings alternate like a plain weave: warp i lies over weft j when i + j is even.
#    The lower band loses the part of it that lies under a widened copy of the upper band,
#    which leaves the upper band alone in that spot with a clean gap on both sides.
for i in "${!warp[@]}"; do
  for j in "${!weft[@]}"; do
    if (( (i + j) % 2 == 0 )); then
      upper="${warp[$i]}"; lower="$tmp/weft$j.png"
    else
      upper="${weft[$j]}"; lower="$tmp/warp$i.png"
    fi
    band "$tmp/wide.png" white $((BAND + 2 * GAP)) "$upper"
    convert "$lower" "$tmp/wide.png" -compose DstOut -composite "$lower"
  done
done

# 3. The layers no longer overlap anywhere, so their stacking order does not matter.
layers=("$tmp"/warp*.png "$tmp"/weft*.png)
convert -size ${W}x${H} xc:none "${layers[@]}" -background none -compose Over -flatten \
  -strip -define png:compression-level=9 -define png:exclude-chunks=date,time \
  "PNG32:$out"

echo "make-ribbon: wrote $out ($(identify -format '%wx%h' "$out"))"
