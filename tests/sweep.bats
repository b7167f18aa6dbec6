#!/usr/bin/env bats
# The sweep: every call that each program makes in a lookup, failed by
# strace at each of its occurrences, once and from then on, each run held
# to one rule by tests/inject-one.sh. Every wait is bounded.

# shellcheck source=helpers.bash
source "$BATS_TEST_DIRNAME/helpers.bash"
bats_require_minimum_version 1.5.0

# The calls that the sweep leaves out, and why:
# - the C library's start-up, before main: execve, brk, arch_prctl,
#   set_tid_address, set_robust_list, rseq, prlimit64, readlink, mprotect.
#   The programs are linked statically, so that every other call is their
#   own; a failure of these would test the kernel and the C library.
# - the set-up of signals, rt_sigaction and rt_sigprocmask: the sweep sends
#   no signal, so that their failure shows nothing; and the exit, exit_group.
# - getpid and geteuid, which cannot fail.
# - restart_syscall: the kernel resuming the call that the tracer's arrival
#   interrupted (the server's wait in poll), swept as poll from the start.
left_out=' execve brk arch_prctl set_tid_address set_robust_list rseq prlimit64 readlink mprotect rt_sigaction rt_sigprocmask exit_group getpid geteuid restart_syscall '
errnos=(EIO ENOMEM EACCES EAGAIN)

# ROSTER_BATS_PART=K/N (unset, 1/1) runs the Kth of N parts of the table,
# so that ctest runs the parts side by side. A run's part follows from its
# occurrence and errno alone, not from its place in the table: each part
# holds the same runs however many calls the others counted, and the runs
# of each call are spread over the parts. A run keeps its row of the whole
# table.
part=${ROSTER_BATS_PART:-1/1}

@test "each call of a lookup failing once, or from then on: the answer, or status 2 and a message" {
    need_strace
    [ "$ROSTER_LINKING" = static ] || skip "the programs are linked dynamically: the loader's calls would be swept as theirs"
    [[ $part =~ ^([1-9][0-9]*)/([1-9][0-9]*)$ ]] && [ "${BASH_REMATCH[1]}" -le "${BASH_REMATCH[2]}" ] ||
        { echo "ROSTER_BATS_PART is K/N, K from 1 to N: '$part'" >&2; return 1; }
    own=$((BASH_REMATCH[1] - 1)) parts=${BASH_REMATCH[2]}
    started=$SECONDS
    runs=() rows=() all=0
    for mode in client attached start; do
        # The calls of one lookup without a failure, as strace sees them.
        counts=$("$BATS_TEST_DIRNAME/inject-one.sh" "$BATS_TEST_TMPDIR" 0 "$mode" count) ||
            { echo "the $mode lookup without a failure failed" >&2; return 1; }
        grep -q '^read ' <<<"$counts" && grep -q '^write ' <<<"$counts" ||
            { echo "no read or write among the calls of the $mode lookup: $counts" >&2; return 1; }
        while read -r call count; do
            [[ $left_out != *" $call "* ]] || continue
            for n in $(seq "$count"); do
                for e in "${!errnos[@]}"; do
                    all=$((all + 2))
                    [ $(((n + e) % parts)) -eq "$own" ] || continue
                    runs+=("$mode $call ${errnos[e]} $n" "$mode $call ${errnos[e]} $n+")
                    rows+=($((all - 1)) "$all")
                done
            done
        done <<<"$counts"
    done
    [ "${#runs[@]}" -gt 0 ] || { echo "part $part of the table holds no run" >&2; return 1; }
    jobs=$((4 * $(nproc)))
    # The lasting failures first, since they take longest (retries, waits
    # that run out); the table in the order of the runs.
    for i in "${!runs[@]}"; do echo "${rows[i]} ${runs[i]}"; done |
        awk '{ print ($5 ~ /[+]$/ ? 0 : 1), $0 }' | sort -s -k 1,1n | cut -d ' ' -f 2- |
        xargs -P "$jobs" -L 1 "$BATS_TEST_DIRNAME/inject-one.sh" "$BATS_TEST_TMPDIR" |
        sort -n >table.tsv
    took=$((SECONDS - started))

    row='%-8s %-11s %-6s %-4s %-8s %4s %-18s %s\n'
    {
        # shellcheck disable=SC2059  # the format is the row's
        printf "$row" mode call errno when injected s outcome detail
        awk -F'\t' -v row="$row" '{ printf row, $2, $3, $4, $5, $6, $7, $8, $9 }' table.tsv
        echo
        echo "$(wc -l <table.tsv) runs (part $part of $all) in $took s, $jobs at a time; the runs took" \
            "$(awk -F'\t' '{ s += $7 } END { print s }' table.tsv) s in all;" \
            "$(awk -F'\t' '$6 == "yes"' table.tsv | wc -l) reached the failing call"
        awk -F'\t' '
            BEGIN {
                split("client attached start", modes, " ")
                split("answered|said|refused to start|ended|untold, as said|not reached|FAULT", kinds, "|")
                printf "%-18s", "outcome"
                for (m = 1; m <= 3; m++) printf " %8s", modes[m]
                print "      all"
            }
            { n[$8 "\t" $2]++; all[$8]++ }
            END {
                for (k = 1; k <= 7; k++) {
                    printf "%-18s", kinds[k]
                    for (m = 1; m <= 3; m++) printf " %8d", n[kinds[k] "\t" modes[m]]
                    printf " %8d\n", all[kinds[k]]
                }
            }' table.tsv
    } | sed 's/^/# /' >&3
    [ "$(wc -l <table.tsv)" -eq "${#runs[@]}" ] || { echo "some runs gave no row" >&2; return 1; }
    faults=$(awk -F'\t' '$8 == "FAULT"' table.tsv)
    [ -z "$faults" ] || {
        awk -F'\t' '{ printf "%s, %s failing with %s at %s: %s\n", $2, $3, $4, $5, $9 }' <<<"$faults" >&2
        echo "each again: . build/tests/bats-env.sh &&" \
            "tests/inject-one.sh \"\$(mktemp -d)\" 1 MODE CALL ERRNO WHEN" >&2
        return 1
    }
}
