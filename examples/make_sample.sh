#!/bin/sh
# Makes the sample video sample.mov: six frames of ffmpeg's synthetic test pattern
# (testsrc), 160x120 pixels at 5 frames a second, each frame a baseline JPEG image coded at
# the fixed quality scale 5, in a QuickTime .mov. The ffmpeg of Debian 12 (5.1, with
# libavformat 59.27.100 and libavcodec 59.37.100) writes exactly the bundled file, 33604
# bytes. Another version writes its own version string into the file and may code the
# frames differently: an equivalent video of six frames, but not the same bytes.
# Usage: make_sample.sh [OUTPUT]   (default: sample.mov in the current folder)
set -eu
output=${1:-sample.mov}

# -n refuses to write over an existing file, so that another ffmpeg cannot silently
# change the bundled sample that the tests and the README count on.
ffmpeg -hide_banner -loglevel error -n -f lavfi -i testsrc=size=160x120:rate=5 -frames:v 6 \
  -c:v mjpeg -q:v 5 "$output"
