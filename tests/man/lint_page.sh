#!/bin/sh
# Formats the manual page with man-db or with mandoc and fails on any warning.
# Usage: lint_page.sh man|mandoc PAGE. Exits 77 (skipped) when the tool is missing.
set -u
tool=$1
page=$2
if ! command -v "$tool" >/dev/null 2>&1; then
  echo "$tool is not installed; skipped"
  exit 77
fi

# Only the warnings are kept: the formatted page itself goes nowhere.
case $tool in
  man) warnings=$(man --warnings -l "$page" 2>&1 >/dev/null) ;;
  mandoc) warnings=$(mandoc -T lint "$page" 2>&1) ;;
  *) echo "unknown tool: $tool"; exit 1 ;;
esac
status=$?

if [ $status -ne 0 ] || [ -n "$warnings" ]; then
  printf '%s\n' "$warnings"
  echo "$tool found fault with $page (exit status $status)"
  exit 1
fi
