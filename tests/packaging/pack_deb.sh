#!/bin/sh
# Packs the release build with the deb package preset into BUILD_FOLDER/package, for the
# tests that read the package. Usage: pack_deb.sh CPACK SOURCE_FOLDER BUILD_FOLDER
set -eu
cpack=$1
source_folder=$2
build_folder=$3
package_folder=$build_folder/package

# cpack reads the presets from the current folder; the configuration is this build's.
rm -rf "$package_folder"
(cd "$source_folder" && "$cpack" --preset deb --config "$build_folder/CPackConfig.cmake" -B "$package_folder")
