#!/bin/sh
# Installs the release build under a fresh prefix and checks what lands where.
# Usage: check_install.sh CMAKE SOURCE_FOLDER BUILD_FOLDER VERSION
set -eu
cmake=$1
source_folder=$2
build_folder=$3
version=$4
prefix=$build_folder/installed

rm -rf "$prefix"
"$cmake" --install "$build_folder" --prefix "$prefix"

# Exactly these files, and nothing else (no libraries, no headers).
expected='bin/karvel
share/doc/karvel/LICENSE
share/doc/karvel/README.md
share/doc/karvel/changelog.gz
share/doc/karvel/examples/make_contact_sheet.sh
share/doc/karvel/examples/make_sample.sh
share/doc/karvel/examples/sample.mov
share/doc/karvel/sample-frames.png
share/man/man1/karvel.1.gz'
installed=$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
if [ "$installed" != "$expected" ]; then
  printf 'installed files:\n%s\nexpected:\n%s\n' "$installed" "$expected"
  exit 1
fi

for document in README.md sample-frames.png LICENSE examples/sample.mov examples/make_sample.sh \
  examples/make_contact_sheet.sh; do
  cmp "$source_folder/$document" "$prefix/share/doc/karvel/$document"
done
# The contact sheet's script runs as a program; the documents are only read.
modes=$(cd "$prefix/share/doc/karvel" && stat -c '%a %n' README.md examples/make_sample.sh examples/make_contact_sheet.sh)
expected_modes='644 README.md
644 examples/make_sample.sh
755 examples/make_contact_sheet.sh'
[ "$modes" = "$expected_modes" ] || {
  printf 'installed modes:\n%s\nexpected:\n%s\n' "$modes" "$expected_modes"
  exit 1
}

# The compressed files hold the sources' bytes, at the highest compression, with no name
# and no time in the gzip header (flags 0, time 0, extra flags 2), so that every build
# of the same source gives the same bytes.
for pair in man/karvel.1:share/man/man1/karvel.1.gz CHANGELOG:share/doc/karvel/changelog.gz; do
  source=$source_folder/${pair%%:*}
  compressed=$prefix/${pair#*:}
  gzip -dc "$compressed" | cmp - "$source"
  header=$(od -An -tx1 -N10 "$compressed" | tr -d ' \n')
  [ "$header" = 1f8b0800000000000203 ] || {
    printf '%s: gzip header %s, expected 1f8b0800000000000203\n' "$compressed" "$header"
    exit 1
  }
done

# The Debian package installs debian/copyright instead of LICENSE, so that file must carry
# the license of LICENSE word for word: its text paragraph there is indented by one
# space, with " ." for an empty line.
license_text=$(sed -n '/^Permission is hereby granted/,$p' "$source_folder/LICENSE")
copyright_text=$(sed -n '/^License: Expat$/,$p' "$source_folder/debian/copyright" | sed -n '/^ /p' |
  sed -e 's/^ \.$//' -e 's/^ //' | sed -n '/^Permission is hereby granted/,$p')
if [ "$license_text" != "$copyright_text" ]; then
  echo "the license in debian/copyright differs from LICENSE"
  exit 1
fi
grep -q "^Copyright: $(sed -n 's/^Copyright (c) //p' "$source_folder/LICENSE")\$" "$source_folder/debian/copyright" || {
  echo "the copyright line of debian/copyright differs from LICENSE's"
  exit 1
}

# The project's version is the one both changelogs name last: the upstream one, and the
# one of the native Debian package, whose version has no Debian revision.
changelog_version=$(sed -n '1s/^karvel \([^ ]*\) ([0-9-]*)$/\1/p' "$source_folder/CHANGELOG")
[ "$changelog_version" = "$version" ] || {
  echo "CHANGELOG does not start with \"karvel $version (YYYY-MM-DD)\": $(head -n 1 "$source_folder/CHANGELOG")"
  exit 1
}
changelog_version=$(sed -n '1s/^karvel (\([^)]*\)).*/\1/p' "$source_folder/debian/changelog")
[ "$changelog_version" = "$version" ] || {
  echo "debian/changelog starts with version '$changelog_version', the project is $version"
  exit 1
}

# The installed program runs on its own: with no arguments it prints its help.
help=$("$prefix/bin/karvel")
case $help in
  "Program KARVEL, "*) ;;
  *) printf 'the installed program printed:\n%s\n' "$help"; exit 1 ;;
esac
