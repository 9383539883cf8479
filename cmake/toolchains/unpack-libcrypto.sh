#!/usr/bin/env bash
# Unpacks Debian's libssl-dev of each Linux cross target into
# build/cross-libraries/<Debian architecture>, where the toolchain files look for the
# target's libcrypto.a and headers. The package is downloaded, not installed: a foreign
# libssl-dev is Multi-Arch: same and installs only at the native package's exact version,
# which the archive does not always have for every architecture. Needs root for
# dpkg --add-architecture and apt-get update; an architecture already unpacked is left
# as it is.
set -euo pipefail
cd "$(dirname "$0")/../.."

architectures=(i386 arm64 s390x)
libraries=build/cross-libraries

added=false
for architecture in "${architectures[@]}"; do
  if ! dpkg --print-foreign-architectures | grep -qx "$architecture"; then
    dpkg --add-architecture "$architecture"
    added=true
  fi
done
if $added; then
  apt-get update -qq
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# apt's unprivileged downloader writes into the folder.
chmod 777 "$scratch"
for architecture in "${architectures[@]}"; do
  [ -d "$libraries/$architecture" ] && continue
  # Lists older than the archive name a version that is gone: fetch them anew once.
  (cd "$scratch" && { apt-get download -qq "libssl-dev:$architecture" 2>/dev/null ||
    { apt-get update -qq && apt-get download -qq "libssl-dev:$architecture"; }; })
  dpkg-deb -x "$scratch"/libssl-dev_*_"$architecture".deb "$scratch/$architecture"
  mkdir -p "$libraries"
  mv "$scratch/$architecture" "$libraries/$architecture"
  echo "Unpacked $(cd "$scratch" && ls libssl-dev_*_"$architecture".deb) into $libraries/$architecture"
done
