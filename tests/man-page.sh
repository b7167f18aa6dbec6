#!/bin/sh
# Renders a manual page as man(1) renders it on a terminal 80 columns wide
# and fails on any warning of groff's (such as a table wider than the line)
# and on any rendered line wider than the terminal, of which groff gives no
# warning (a line of a block set without filling, such as a sample log
# line). Usage: tests/man-page.sh GROFF PAGE
groff=$1 page=$2
out=$(mktemp -d) || exit 1
trap 'rm -rf "$out"' EXIT
# Plain text, without bold or underline, as col -b would leave it.
"$groff" -t -man -Tutf8 -ww -rLL=78n -rLT=78n -P-cbu "$page" >"$out/page" 2>"$out/warnings"
status=$?
if [ "$status" -ne 0 ] || [ -s "$out/warnings" ]; then
    echo "$page: groff ended with status $status, and said:"
    cat "$out/warnings"
    exit 1
fi
# Columns are characters: the bytes that continue a UTF-8 character count
# for none.
LC_ALL=C awk -v page="$page" '
    { line = $0; gsub(/[\200-\277]/, "", line) }
    length(line) > 80 { printf "%s: line %d is %d columns wide:\n%s\n", page, NR, length(line), $0; wide = 1 }
    END { exit wide }
' "$out/page"
