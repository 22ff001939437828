#!/bin/sh
# sh tests/manual.sh MANUAL BINARY: fails on any warning from groff, or from
# mandoc's lint where mandoc is installed, and on a usage message in MANUAL
# that differs from the one BINARY prints, but for the blanks that end its
# lines. Exits 77 without groff.
command -v groff >/dev/null || { echo "skipped (groff): groff is not installed"; exit 77; }
warnings=$(groff -man -ww -z "$1" 2>&1) && [ -z "$warnings" ] || { echo "$warnings"; exit 1; }
! command -v mandoc >/dev/null || { warnings=$(mandoc -Tlint -Wall "$1" 2>&1) && [ -z "$warnings" ]; } || { echo "$warnings"; exit 1; }
shown=$(groff -man -Tutf8 -P-cbou -rLL=78n "$1" | grep -A 2 '^ *Usage :$')
indent=$(echo "$shown" | sed -n '1s/^\( *\) Usage :$/\1/p')
shown=$(echo "$shown" | sed "s/^$indent//"; echo "status 1")
printed=$("$2" 2>&1 >/dev/null; echo "status $?")
[ "$shown" = "$(echo "$printed" | sed 's/ *$//')" ] || { printf 'the manual shows\n%s\nthe tool prints\n%s\n' "$shown" "$printed"; exit 1; }
