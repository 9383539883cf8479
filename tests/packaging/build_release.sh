#!/bin/sh
# Configures and builds the project with the release preset into a folder of its own.
# Usage: build_release.sh CMAKE SOURCE_FOLDER BUILD_FOLDER [CMAKE_ARGUMENT...]
set -eu
cmake=$1
source_folder=$2
build_folder=$3
shift 3

# A fresh folder each time: a cache left over from an earlier run could hide a fault.
rm -rf "$build_folder"
"$cmake" -S "$source_folder" -B "$build_folder" --preset release "$@"
"$cmake" --build "$build_folder"
