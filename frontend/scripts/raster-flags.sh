#!/bin/sh
# Redraws src/assets/flags/<code>.png from the flag-icons package's 4:3 images.
# The page shows flags as raster images: an SVG image costs the web process a
# document of its own and the XML parser's pages, for a picture at most 44x32
# CSS pixels. The images are 88x66, twice the largest size the page draws.
# Needs gdk-pixbuf-thumbnailer (Debian: libgdk-pixbuf2.0-bin) with the SVG
# loader (librsvg2-common); run it after changing FLAG_CODES or the package.
set -eu
cd "$(dirname "$0")/.."
codes=$(node --input-type=module -e "import('./scripts/gen-flags.mjs').then((m) => console.log(m.FLAG_CODES.join(' ')))" | tail -n 1)
mkdir -p src/assets/flags
rm -f src/assets/flags/*.png
for c in $codes; do
  gdk-pixbuf-thumbnailer -s 88 "node_modules/flag-icons/flags/4x3/$c.svg" "src/assets/flags/$c.png"
done
echo "raster-flags: $(ls src/assets/flags | wc -l) images in src/assets/flags"
