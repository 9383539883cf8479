#!/bin/sh
# Checks that two packings of the same source by different packers (pack_release.sh) are
# the same bytes, and that the time in them is the date CHANGELOG names first.
# Usage: compare_packages.sh SOURCE_FOLDER FIRST_BUILD_FOLDER SECOND_BUILD_FOLDER VERSION
# Exits 77 (skipped) on a machine without dpkg-deb.
set -eu
if ! command -v dpkg-deb >/dev/null 2>&1; then
  echo "dpkg-deb is not installed; skipped"
  exit 77
fi
source_folder=$1
architecture=$(dpkg --print-architecture)
first=$2/package/karvel_$4_$architecture.deb
second=$3/package/karvel_$4_$architecture.deb

fail() {
  printf '%s\n' "$@"
  exit 1
}

# Every member of the archive and every file in it carries midnight UTC of that date.
date=$(sed -n '1s/^karvel [^ ]* (\([0-9-]*\))$/\1/p' "$source_folder/CHANGELOG")
[ -n "$date" ] || fail "CHANGELOG names no date on its first line"
listing=$(TZ=UTC dpkg-deb -c "$first")
printf '%s\n' "$listing" | awk -v time="$date 00:00" '$4 " " $5 != time' | grep . &&
  fail "entries of $first not dated $date 00:00 UTC (listed above)"
members=$(TZ=UTC ar tv "$first")
expected_time=$(TZ=UTC date -d "$date" '+%b %e 00:00 %Y')
printf '%s\n' "$members" | grep -vF "$expected_time" &&
  fail "archive members of $first not dated $expected_time (listed above)"

cmp "$first" "$second" || fail "the packages differ; first:" "$(ar tv "$first")" "$listing" \
  "second:" "$(ar tv "$second")" "$(TZ=UTC dpkg-deb -c "$second")"
sha256sum "$first" "$second"
