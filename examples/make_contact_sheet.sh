#!/bin/sh
# Runs the built program on the bundled sample as the README's first command does, into
# a fresh folder, prints its console output, and lays the frames it wrote side by side
# in sample-frames.png beside the README. Needs ImageMagick (montage).
# Usage: examples/make_contact_sheet.sh [PROGRAM]   (default: build/release/karvel)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
program=$(cd "$root" && realpath "${1:-build/release/karvel}")
sheet=$root/sample-frames.png

# The run sits in a scratch folder laid out like the checkout, so that its console
# output shows the same names as the README's command, and no earlier frames/ can mix in.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/examples" "$scratch/frames"
cp "$root/examples/sample.mov" "$scratch/examples/"
(cd "$scratch" && "$program" -fic examples/sample.mov -foc frames/frame000.jpg)

# Each frame at half size, in a row, under its file name; 16 colours keep the sheet to a
# few kilobytes, and -strip with no date chunks keeps its bytes the same from run to run.
(cd "$scratch/frames" && montage -label '%f' -pointsize 10 ./*.jpg -resize 50% -tile x1 -geometry +4+4 \
  -colors 16 -strip -define png:exclude-chunks=date,time "png8:$sheet")
echo "Wrote $sheet ($(wc -c < "$sheet") bytes)" >&2
