# Processes known by a mark in their environment, NAME=VALUE, which every
# process started after the mark was exported inherits (setsid, a holder
# such as flock and what it runs, a server under runuser or strace alike).
# A shell's own /proc/PID/environ is what it was started with, so the shell
# that exported the mark is not among them.

# marked_pids NAME VALUE: prints the pids of the live processes so marked.
marked_pids() {
    # One grep over all of them, itself started without the mark.
    env -u "$1" grep -lzxF -- "$1=$2" /proc/[0-9]*/environ 2>/dev/null |
        sed 's|^/proc/\([0-9]*\)/environ$|\1|'
}

# end_marked NAME VALUE: ends every process so marked, with SIGTERM and, for
# what is still there after half a second, SIGKILL; a stopped one is
# continued, so that it sees the SIGTERM.
end_marked() {
    local pids _
    pids=$(marked_pids "$1" "$2")
    [ -n "$pids" ] || return 0
    # Any of them may end before it is signalled, which kill reports.
    # shellcheck disable=SC2086  # one pid a word
    kill -TERM $pids 2>/dev/null || true
    # shellcheck disable=SC2086
    kill -CONT $pids 2>/dev/null || true
    for _ in $(seq 50); do
        sleep 0.01
        pids=$(marked_pids "$1" "$2")
        [ -n "$pids" ] || return 0
    done
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null || true
}

# describe_pids PID...: one line each, pid and command line.
describe_pids() {
    local pid
    for pid in "$@"; do
        printf '%s: %s\n' "$pid" "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
    done
}
