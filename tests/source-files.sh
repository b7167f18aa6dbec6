#!/bin/sh
# Prints, NUL-separated, the project's source files that match the given
# patterns: the tracked ones in a git checkout, and otherwise those of the
# tree outside build directories (an unpacked release, say).
cd "$(dirname "$0")/.." || exit 1
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    exec git ls-files -z -- "$@"
fi
for pattern in "$@"; do
    case $pattern in
    */*) [ -e "$pattern" ] && printf '%s\0' "$pattern" ;;
    *) find . -path './build*' -prune -o -path './.git' -prune -o -type f -name "$pattern" -print0 ;;
    esac
done
