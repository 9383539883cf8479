#!/bin/sh
# Installs the release build under a fresh prefix and checks what lands where.
# Usage: check_install.sh CMAKE SOURCE_FOLDER BUILD_FOLDER
set -eu
cmake=$1
source_folder=$2
build_folder=$3
prefix=$build_folder/installed

rm -rf "$prefix"
"$cmake" --install "$build_folder" --prefix "$prefix"

# Exactly these files, and nothing else (no libraries, no headers).
expected='bin/karvel
share/doc/karvel/LICENSE
share/doc/karvel/README.md
share/man/man1/karvel.1'
installed=$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
if [ "$installed" != "$expected" ]; then
  printf 'installed files:\n%s\nexpected:\n%s\n' "$installed" "$expected"
  exit 1
fi

cmp "$source_folder/man/karvel.1" "$prefix/share/man/man1/karvel.1"
cmp "$source_folder/README.md" "$prefix/share/doc/karvel/README.md"
cmp "$source_folder/LICENSE" "$prefix/share/doc/karvel/LICENSE"

# The installed program runs on its own: with no arguments it prints its help.
help=$("$prefix/bin/karvel")
case $help in
  "Program KARVEL, "*) ;;
  *) printf 'the installed program printed:\n%s\n' "$help"; exit 1 ;;
esac
