#!/bin/sh
# Builds the project with the release preset into BUILD_FOLDER and packs it into
# BUILD_FOLDER/package, all under the given umask, as one packer would.
# Usage: pack_release.sh CMAKE CPACK SOURCE_FOLDER BUILD_FOLDER UMASK TIME [CMAKE_ARGUMENT...]
# TIME "unset" leaves SOURCE_DATE_EPOCH unset, so that the package must take its time
# from CHANGELOG itself; "changelog" sets it to the date that CHANGELOG names first, as
# date(1) reads it, for a package to compare with.
set -eu
cmake=$1
cpack=$2
source_folder=$3
build_folder=$4
umask "$5"
time=$6
shift 6
scripts=$(dirname "$0")

case $time in
  unset) unset SOURCE_DATE_EPOCH ;;
  changelog)
    date=$(sed -n '1s/^karvel [^ ]* (\([0-9-]*\))$/\1/p' "$source_folder/CHANGELOG")
    [ -n "$date" ] || { echo "CHANGELOG names no date on its first line"; exit 1; }
    SOURCE_DATE_EPOCH=$(date -u -d "$date 00:00:00" +%s)
    export SOURCE_DATE_EPOCH ;;
  *) echo "TIME is unset or changelog, not $time"; exit 2 ;;
esac
sh "$scripts/build_release.sh" "$cmake" "$source_folder" "$build_folder" "$@"
sh "$scripts/pack_deb.sh" "$cpack" "$source_folder" "$build_folder"
