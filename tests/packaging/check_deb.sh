#!/bin/sh
# Checks the files and control fields of the package that pack_deb.sh made.
# Usage: check_deb.sh SOURCE_FOLDER BUILD_FOLDER VERSION
# Exits 77 (skipped) on a machine without dpkg-deb.
set -eu
source_folder=$1
build_folder=$2
version=$3
package_folder=$build_folder/package

if ! command -v dpkg-deb >/dev/null 2>&1; then
  echo "dpkg-deb is not installed; skipped"
  exit 77
fi

fail() {
  printf '%s\n' "$@"
  exit 1
}

architecture=$(dpkg --print-architecture)
package=$package_folder/karvel_${version}_$architecture.deb
[ -f "$package" ] || fail "no $package; the folder holds:" "$(ls "$package_folder")"

expected='./usr/bin/karvel
./usr/share/doc/karvel/README.md
./usr/share/doc/karvel/changelog.gz
./usr/share/doc/karvel/copyright
./usr/share/doc/karvel/examples/make_contact_sheet.sh
./usr/share/doc/karvel/examples/make_sample.sh
./usr/share/doc/karvel/examples/sample.mov
./usr/share/doc/karvel/sample-frames.png
./usr/share/man/man1/karvel.1.gz'
listing=$(dpkg-deb -c "$package")
files=$(printf '%s\n' "$listing" | awk '$1 !~ /^d/ { print $6 }' | LC_ALL=C sort)
[ "$files" = "$expected" ] || fail "files in the package:" "$files" "expected:" "$expected"
printf '%s\n' "$listing" | grep -qE '^-rwxr-xr-x root/root .* \./usr/bin/karvel$' ||
  fail "the program is not an executable owned by root:" "$listing"
# Every folder is 0755 and owned by root, whatever the umask of whoever packed it.
folders=$(printf '%s\n' "$listing" | awk '$1 ~ /^d/')
[ -n "$folders" ] || fail "the package lists no folders:" "$listing"
printf '%s\n' "$folders" | grep -vE '^drwxr-xr-x root/root ' &&
  fail "folders that are not drwxr-xr-x root/root (listed above)"

field() {
  dpkg-deb -f "$package" "$1"
}
[ "$(field Package)" = karvel ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), expected $version"
[ "$(field Architecture)" = "$architecture" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
field Maintainer | grep -qE '^[^<]+ <[^>]+@[^>]+>$' || fail "Maintainer: $(field Maintainer)"
# A one-line summary, then a long description of at least one more line.
description=$(field Description)
[ "$(printf '%s\n' "$description" | wc -l)" -ge 2 ] || fail "Description has no long part:" "$description"
[ -n "$(printf '%s\n' "$description" | head -n 1)" ] || fail "Description has no summary"

# The package's version is the one both changelogs name last: the upstream one, and the
# one of the native Debian package, whose version has no Debian revision.
changelog_version=$(sed -n '1s/^karvel \([^ ]*\) (.*/\1/p' "$source_folder/CHANGELOG")
[ "$changelog_version" = "$version" ] ||
  fail "CHANGELOG starts with version '$changelog_version', the project is $version"
changelog_version=$(sed -n '1s/^karvel (\([^)]*\)).*/\1/p' "$source_folder/debian/changelog")
[ "$changelog_version" = "$version" ] ||
  fail "debian/changelog starts with version '$changelog_version', the project is $version"

# The license is the copyright file, where Debian looks for it.
unpacked=$package_folder/unpacked
dpkg-deb -x "$package" "$unpacked"
cmp "$source_folder/LICENSE" "$unpacked/usr/share/doc/karvel/copyright" ||
  fail "the copyright file differs from LICENSE"

# A native package's changelog is in Debian's format: here one entry for this version
# that holds CHANGELOG, each line indented by two spaces.
changelog=$(gzip -dc "$unpacked/usr/share/doc/karvel/changelog.gz")
[ "$(printf '%s\n' "$changelog" | head -n 1)" = "karvel ($version) unstable; urgency=medium" ] ||
  fail "the changelog does not start with an entry for $version:" "$changelog"
body=$(printf '%s\n' "$changelog" | sed -e '1,2d' -e '/^ -- /,$d' -e 's/^  //')
[ "$body" = "$(cat "$source_folder/CHANGELOG")" ] || fail "the changelog's entry is not CHANGELOG:" "$changelog"

# Every shared library the packed program needs must come from a package it depends on.
dependencies=$(field Depends | tr ',|' '\n\n' | sed -e 's/(.*)//' -e 's/[[:space:]]//g')
command -v readelf >/dev/null 2>&1 || fail "readelf (from binutils, which the compiler needs) is missing"
libraries=$(readelf -d "$unpacked/usr/bin/karvel" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
[ -n "$libraries" ] || fail "readelf found no shared library in the program"
for library in $libraries; do
  # dpkg -S prints "package:arch[, package:arch...]: path" for each file it knows.
  owners=$(dpkg -S "*/$library" 2>/dev/null | sed 's/: [^:]*$//' | tr ',' '\n' |
    sed -e 's/:.*//' -e 's/[[:space:]]//g' | LC_ALL=C sort -u)
  [ -n "$owners" ] || fail "no installed package holds $library"
  found=no
  for owner in $owners; do
    printf '%s\n' "$dependencies" | grep -qxF -- "$owner" && found=yes
  done
  [ $found = yes ] || fail "the program needs $library from $(printf "%s " $owners)but Depends is: $(field Depends)"
done

# Built with Debian's hardening: relocations read-only and bound at start, checked libc
# calls (a __*_chk function in use) and the stack protector. lintian reports a missing
# one only as information, which its test lets pass.
program=$unpacked/usr/bin/karvel
readelf -d "$program" | grep -qE '\(FLAGS\).*BIND_NOW' || fail "the program is not linked with -z now"
readelf -lW "$program" | grep -q GNU_RELRO || fail "the program has no read-only relocations (-z relro)"
symbols=$(readelf --dyn-syms -W "$program")
printf '%s\n' "$symbols" | grep -qE ' __[a-z_]+_chk(@|$)' || fail "the program uses no checked libc call (_FORTIFY_SOURCE)"
printf '%s\n' "$symbols" | grep -q ' __stack_chk_fail' || fail "the program has no stack protector"
