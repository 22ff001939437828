#!/bin/sh
# sh tests/version.sh VERSION MANUAL NEWS CHANGELOG: fails unless the manual,
# NEWS and the Debian changelog all give VERSION. Exits 77 without the
# changelog, which a tree outside the repository may lack.
[ -f "$4" ] || { echo "skipped (changelog): $4 is not in this tree"; exit 77; }
man=$(sed -n 's/^\.TH .* "nodalwrangler \([^"]*\)".*/\1/p' "$2")
news=$(sed -n '1s/^nodalwrangler \([^ ]*\) .*/\1/p' "$3")
deb=$(sed -n '1s/^nodalwrangler (\(.*\)-[^-]*).*/\1/p' "$4")
[ "$man" = "$1" ] && [ "$news" = "$1" ] && [ "$deb" = "$1" ] ||
  { echo "CMakeLists.txt: $1, manual: $man, NEWS: $news, packaging/debian/changelog: $deb"; exit 1; }
