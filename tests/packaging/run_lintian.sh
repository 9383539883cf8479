#!/bin/sh
# Runs lintian, with every tag it knows switched on, over the package that pack_deb.sh
# made, and fails on any error or warning. Usage: run_lintian.sh BUILD_FOLDER VERSION
# Exits 77 (skipped) on a machine without lintian.
set -u
build_folder=$1
version=$2

if ! command -v lintian >/dev/null 2>&1; then
  echo "lintian is not installed; skipped"
  exit 77
fi
package=$build_folder/package/karvel_${version}_$(dpkg --print-architecture).deb
[ -f "$package" ] || { echo "no $package"; exit 1; }

# Every tag is printed for a look; only the errors and warnings fail the test. lintian
# warns on standard error that it runs as root, which is no finding.
tags=$(lintian -EIL +pedantic --tag-display-limit 0 "$package" 2>/dev/null)
status=$?
printf '%s\n' "$tags"
if printf '%s\n' "$tags" | grep -qE '^[EW]: '; then
  echo "lintian found errors or warnings in $package"
  exit 1
fi
if [ $status -ne 0 ]; then
  echo "lintian failed (exit status $status)"
  exit 1
fi
