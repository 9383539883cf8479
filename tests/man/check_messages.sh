#!/bin/sh
# Checks that the manual page documents every message the program prints, and no
# message it does not print. Usage: check_messages.sh SOURCE_FOLDER PAGE
#
# A message is a string literal in cli/ or extract/ that starts (after any "\n") with
# one of the prefixes below. The texts live in extract/messages.h; both folders are
# searched whole, so that a text spelt anywhere else is held to the page too. The page
# lists each one as a tag line of its own,
#   .B "Velikost souboru: \fIN\fP bytu"
# where a printf conversion such as %li stands as the placeholder \fIN\fP.
set -eu
source_folder=$1
page=$2
prefixes='Chyba: |Varovani: |Velikost souboru|Ulozeno snimku'

messages=$(cd "$source_folder" &&
  grep -rohE --include='*.cpp' --include='*.h' "\"(\\\\n)*($prefixes)([^\"\\\\]|\\\\.)*\"" cli extract |
  sed -e 's/^"//' -e 's/"$//' -e 's/\\n//g' -e 's/%[-+ #0-9.]*[hlLjzt]*[a-zA-Z]/\\fIN\\fP/g' |
  LC_ALL=C sort -u)
if [ -z "$messages" ]; then
  echo "no message found under cli/ and extract/: has the way messages are written changed?"
  exit 1
fi

documented=$(grep -E "^\\.B \"($prefixes)" "$page" | sed -e 's/^\.B "//' -e 's/"$//' | LC_ALL=C sort -u)

# Split the two lists at newlines only, and expand no wildcards.
set -f
IFS='
'
status=0
for message in $messages; do
  printf '%s\n' "$documented" | grep -qxF -- "$message" || { printf 'not in the manual page: %s\n' "$message"; status=1; }
done
for entry in $documented; do
  printf '%s\n' "$messages" | grep -qxF -- "$entry" || { printf 'in the manual page but never printed: %s\n' "$entry"; status=1; }
done
exit $status
