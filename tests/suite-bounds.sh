#!/usr/bin/env bash
# The bounds of a ctest run (and of tests/bats-one's): every test runs
# with ROSTER_TEST_RUN=MARK in its environment and TMPDIR=DIR. "begin"
# makes DIR anew, before any test, and removes KEEP, the failed tests'
# artefacts of an earlier run; "end", after all of them, fails if a
# process with the mark outlives its test or anything is left in DIR,
# names what, ends it and removes DIR. TOOLS is the directory of marked.
# Usage: tests/suite-bounds.sh begin|end DIR MARK TOOLS [KEEP]
set -uo pipefail
# shellcheck source=processes.bash
source "$(dirname "$0")/processes.bash"
[ $# -ge 4 ] || { echo "usage: tests/suite-bounds.sh begin|end DIR MARK TOOLS [KEEP]" >&2; exit 2; }
what=$1 dir=$2 mark=$3 ROSTER_TOOLS=$4 keep=${5:-}

survivors() {
    local left _
    # A process that has just been killed is gone a moment later.
    for _ in $(seq 100); do
        left=$(list_marked ROSTER_TEST_RUN "$mark")
        [ -n "$left" ] || return 0
        sleep 0.02
    done
    echo "$left"
}

# A test killed at its timeout may leave a file system that it mounted (a
# small or a whole-second one) in DIR: unmounted, so that DIR can go, and
# the next run in this build can begin.
unmount_in() {
    local at
    awk -v d="$1/" 'index($2, d) == 1 { print $2 }' /proc/self/mounts | sort -r |
        while read -r at; do umount "$at" 2>/dev/null || umount -l "$at"; done
}

status=0
left=$(survivors)
if [ -n "$left" ]; then
    if [ "$what" = begin ]; then
        echo "processes left by an earlier run, now ended:"
    else
        echo "processes that outlived their test, now ended:"
        status=1
    fi
    echo "$left"
    end_marked ROSTER_TEST_RUN "$mark" || status=1
fi
case $what in
begin)
    unmount_in "$dir" && rm -rf "$dir" && mkdir -p "$dir" || status=1
    [ -z "$keep" ] || rm -rf "$keep" || status=1
    ;;
end)
    if [ -n "$(find "$dir" -mindepth 1 -maxdepth 1 2>/dev/null)" ]; then
        echo "left in $dir:"
        find "$dir" -mindepth 1 -maxdepth 3 | sed "s|^$dir/||" | head -n 50
        status=1
    fi
    unmount_in "$dir"
    rm -rf "$dir" || status=1
    ;;
*) echo "usage: tests/suite-bounds.sh begin|end DIR MARK TOOLS [KEEP]" >&2; exit 2 ;;
esac
exit "$status"
