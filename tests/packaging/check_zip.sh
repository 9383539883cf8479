#!/bin/sh
# Packs this Windows build with the windows-zip package preset and checks that the
# archive holds the program and its documents, and nothing else, and that the packed
# program runs. Usage: check_zip.sh CPACK CMAKE SOURCE_FOLDER BUILD_FOLDER VERSION EMULATOR
set -eu
cpack=$1
cmake=$2
source_folder=$3
build_folder=$4
version=$5
emulator=$6
package_folder=$build_folder/zip-check

fail() {
  printf '%s\n' "$@"
  exit 1
}

# cpack reads the presets from the current folder; the configuration is this build's.
rm -rf "$package_folder"
(cd "$source_folder" && "$cpack" --preset windows-zip --config "$build_folder/CPackConfig.cmake" -B "$package_folder")

package=$package_folder/karvel-$version-win64.zip
[ -f "$package" ] || fail "no $package; the folder holds:" "$(ls "$package_folder")"

top=karvel-$version-win64
expected="$top/LICENSE
$top/README.md
$top/karvel.exe"
files=$("$cmake" -E tar tf "$package" | grep -v '/$' | LC_ALL=C sort)
[ "$files" = "$expected" ] || fail "files in the archive:" "$files" "expected:" "$expected"

# The packed program, stripped, still runs on its own: its help starts with the banner.
unpacked=$package_folder/unpacked
mkdir "$unpacked"
(cd "$unpacked" && "$cmake" -E tar xf "$package")
first_line=$("$emulator" "$unpacked/$top/karvel.exe" | head -n 1)
banner=$(printf 'Program KARVEL, vyhledani a vyjmuti casti souboru s priznakem obrazku JPEG\r')
[ "$first_line" = "$banner" ] || fail "the packed program's first line:" "$first_line"
