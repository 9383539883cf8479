#!/bin/sh
# Runs karvel on the sample video that lies beside this script, as the README's first
# command does, into a fresh folder, prints its console output, and lays the frames it
# wrote side by side in one picture. Needs ImageMagick (montage).
#
# Usage: make_contact_sheet.sh [PROGRAM [PICTURE]]
#   PROGRAM  the karvel to run. By default build/release/karvel of the source tree that
#            holds this script, or, where the script is not in a source tree (as the
#            copy installed under share/doc/karvel/examples/), karvel on PATH.
#   PICTURE  where the picture goes; by default sample-frames.png in the current folder.
#            Run from the top of a source tree, that is the README's picture.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
sample=$here/sample.mov

if [ $# -ge 1 ]; then
  program=$(realpath "$1")
elif [ -f "$here/../CMakeLists.txt" ] && [ -d "$here/../extract" ]; then
  program=$(cd "$here/.." && pwd)/build/release/karvel
  [ -x "$program" ] || {
    echo "no $program: build it first (cmake --workflow --preset release)" >&2
    exit 1
  }
else
  program=$(command -v karvel) || {
    echo "karvel is not on PATH; name the program: $0 PROGRAM" >&2
    exit 1
  }
fi
sheet=$(realpath "${2:-sample-frames.png}")

# The run sits in a scratch folder laid out like the checkout, so that its console
# output shows the same names as the README's command, and no earlier frames/ can mix in.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/examples" "$scratch/frames"
cp "$sample" "$scratch/examples/"
(cd "$scratch" && "$program" -fic examples/sample.mov -foc frames/frame000.jpg)

# Each frame at half size, in a row, under its file name; 16 colours keep the sheet to a
# few kilobytes, and -strip with no date chunks keeps its bytes the same from run to run.
(cd "$scratch/frames" && montage -label '%f' -pointsize 10 ./*.jpg -resize 50% -tile x1 -geometry +4+4 \
  -colors 16 -strip -define png:exclude-chunks=date,time "png8:$sheet")
echo "Wrote $sheet ($(wc -c < "$sheet") bytes)" >&2
