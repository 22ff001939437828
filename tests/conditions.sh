#!/bin/sh
# sh tests/conditions.sh SOURCE MANUAL: fails unless the manual explains the
# condition text of every check in the source, as a groff argument in double
# quotes (where a quote is doubled), and, at 80 columns as man shows it,
# never breaks one across lines, even with a hyphen. Exits 77 without groff,
# once the first part has passed.
conditions=$(tr -s ' \n' ' ' <"$1" | grep -o -E '(__func__|"main"), "([^"\\]|\\.)*"' | sed 's/^[^,]*, "//; s/"$//; s/\\"/""/g')
[ -n "$conditions" ] || { echo "no check found in $1"; exit 1; }
echo "$conditions" | while read -r condition; do
  grep -q -x -F ".B \"$condition\"" "$2" || { echo "the manual does not explain $condition"; exit 1; }
done || exit 1
command -v groff >/dev/null || { echo "skipped (groff): groff is not installed, so the page is not rendered"; exit 77; }
page=$(groff -man -Tutf8 -P-cbou -rLL=78n "$2" | tr -s ' ')
joined=$(echo "$page" | sed ':a; /‐$/ { N; s/‐\n *//; ba; }' | sed 's/^ //' | tr '\n' ' ')
echo "$conditions" | sed 's/""/"/g' | while read -r condition; do
  whole=$(echo "$page" | grep -o -F "$condition" | wc -l)
  [ "$whole" -ge 1 ] && [ "$whole" = "$(echo "$joined" | grep -o -F "$condition" | wc -l)" ] ||
    { echo "the manual breaks $condition across lines"; exit 1; }
done
