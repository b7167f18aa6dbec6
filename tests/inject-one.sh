#!/usr/bin/env bash
# One run of the sweep in tests/sweep.bats: a server, its holder and a
# lookup in a scratch directory of their own, with one failure injected by
# strace into one call of one program, and the run held to the rule that
# every failure keeps: the right answer with status 0, or status 2 and a
# message; never a wrong answer, never a wait past the bound, no reply FIFO
# left, and the server serves the next lookup and ends by itself (only a
# lasting failure of its read may end it, with status 2 and a message).
# Prints one row of the sweep's table, tab-separated: ROW MODE CALL ERRNO
# WHEN INJECTED SECONDS OUTCOME DETAIL. INJECTED says whether the run
# reached the failing call, SECONDS how long the run took; OUTCOME is
# "answered", "said" (status 2 and a message), "refused to start",
# "ended" (by a lasting failure of its read, or a drop it could not tell), "untold, as said" (a drop the server could not tell, and logged),
# "not reached", or "FAULT", with what broke the rule as DETAIL.
#
# A traced call that returns ENOSYS, where another errno was asked for,
# met the tracer between its injection and its end: a tracer that lets go
# there (ended, or joining on a loaded machine) leaves the call it had
# turned into no call at all, which the kernel fails with ENOSYS. That
# failure is strace's, not what the row asks for: the run is made again,
# three times at most, and is "not reached" if it never is.
#
# Usage: tests/inject-one.sh SCRATCH ROW MODE CALL ERRNO WHEN
#        tests/inject-one.sh SCRATCH ROW MODE count
# MODE is the program and the moment the tracer joins it: client (rosterq,
# against a live server), attached (rosterd, joined once it listens, for
# one lookup) or start (rosterd from its start, so that its wait for
# records is swept too). WHEN is N, the Nth call only, or N+, the Nth and
# every later one: a failure that lasts. "count" prints instead the calls
# that MODE's program makes in one lookup, "CALL COUNT" a line, as strace
# sees them. The programs are those in $ROSTER_BIN, the people those in
# $ROSTER_PEOPLE, as tests/bats-env.sh in the build directory sets them.
set -uo pipefail
PATH=$ROSTER_BIN:$PATH
scratch=$1 row=$2 mode=$3 call=$4 errno=${5:-} when=${6:-}
if [ -z "${ROSTER_INJECT_TRY:-}" ] && [ "$call" != count ]; then
    for try in 1 2 3; do
        got=$(ROSTER_INJECT_TRY=$try "$0" "$@")
        [ "$(cut -f 8 <<<"$got")" = "not reached" ] || break
    done
    printf '%s\n' "$got"
    exit 0
fi
# Three times the server's bound for a reply (10 s): only a fault reaches it.
bound=30
# The failures that may pass, as DESIGN.md lists them: an I/O error, no
# memory for now, a resource busy for now. Any other errno lasts.
passing=' EIO ENOMEM EAGAIN '

dir=$(mktemp -d "$scratch/run.XXXXXX") || exit 1
cd "$dir" || exit 1
server='' server_keeper='' holder='' tracer='' keeper=''
# Ends what still runs; strace ends the program it started.
stop_all() {
    local pid
    for pid in $tracer $holder; do kill -TERM "$pid" 2>/dev/null; done
    server_ended || kill -TERM "$server" 2>/dev/null
    for pid in $tracer $holder $server_keeper; do wait "$pid" 2>/dev/null; done
    tracer='' holder='' server='' server_keeper=''
}
# shellcheck disable=SC2317  # called by the trap
finish() {
    stop_all
    wait 2>/dev/null
    cd / && rm -rf "$dir"
}
trap finish EXIT

mapfile -t people <"$ROSTER_PEOPLE"
person() {  # person I: sets $name and $email
    local entry=${people[$1 % ${#people[@]}]}
    name=${entry%%$'\t'*} email=${entry#*$'\t'}
}

# strace -o FILE PROGRAM would block the signals that end it; -I 2 lets one
# end it, and the program it started, when a wait runs out. A program that
# tries a failing call again and again writes a long trace: only what the
# run is judged by is kept of it, once strace has ended (keeper_done): 1
# if a call failed by injection, the last that did, and the last write to
# standard error.
if [ "$call" = count ]; then
    trace=(strace -qq -I 2 -o calls.trace)
else
    trace=(strace -qq -I 2 -s 256 -o trace.pipe -e trace="$call"
        -e inject="$call:error=$errno:when=$when")
    mkfifo trace.pipe
    awk '/\(INJECTED\)$/ { injected = 1; last = $0 }
        /^write\(2, / { said = $0 }
        END { print injected + 0; print last; print said }' trace.pipe >trace.kept &
    keeper=$!
fi
# Once strace has ended, or never began: a writer that comes and goes lets
# the keeper see the end, and never waits itself.
keeper_done() {
    [ -n "$keeper" ] || return 0
    exec 9<>trace.pipe 9>&-
    wait "$keeper"
    keeper=
}
kept() { [ ! -e trace.kept ] || sed -n "$1p" trace.kept; }
lasting=no
[[ $when != *+ && $passing == *" $errno "* ]] || lasting=yes

problems=()
fault() { problems+=("$*"); }
# What a program said of ENOSYS, where the row asks for another errno.
tracer_enosys() {
    [ "$errno" != ENOSYS ] || return 1
    grep -h "Function not implemented" client.err next.err server.err 2>/dev/null | head -n 1 | grep .
}
report() {  # report OUTCOME DETAIL: prints the row, in one write, and ends
    local injected=no outcome=$1 detail=$2 enosys
    stop_all
    keeper_done
    [ "$(kept 1)" != 1 ] || injected=yes
    if enosys=$(tracer_enosys); then
        outcome="not reached" detail="try $ROSTER_INJECT_TRY: the traced call returned ENOSYS: $enosys"
    elif [ ${#problems[@]} -gt 0 ]; then
        outcome=FAULT detail=$(printf '%s; ' "${problems[@]}")
        detail=${detail%; }
    fi
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$row" "$mode" "$call" "$errno" "$when" \
        "$injected" "$SECONDS" "$outcome" "$detail"
    exit 0
}
report_faults() { [ ${#problems[@]} -eq 0 ] || report FAULT ""; }

# A record dropped where the server could not tell its client so, which
# its log says: the server then ends, as DESIGN.md says.
untold() { grep -q ": could not tell the client of '" server.log 2>/dev/null; }
# hung WHAT: a wait that ran out, said and ended.
hung() {
    stop_all
    keeper_done
    untold && report "untold, as said" "$(grep -m 1 ": could not tell the client of '" server.log)"
    fault "$1"
    report FAULT ""
}

# What the waits below wait for, called through await.
# shellcheck disable=SC2317
# The server's status is written by a subshell that starts it and has no
# other child, so that no reused pid can make the shell forget it.
server_ended() { [ -s server.status ]; }
# shellcheck disable=SC2317
fifo_made() { [ -p requests.fifo ] || server_ended; }  # or never will be
# shellcheck disable=SC2317
held_open() { [ -e holder.ready ] || server_ended; }
# shellcheck disable=SC2317
traced() { [ "$(awk '/^TracerPid:/ {print $2}' "/proc/$server/status")" != 0 ]; }

# await SECONDS COMMAND...: true once COMMAND is, false after SECONDS.
await() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.01
    done
}

# message PROGRAM ERRFILE [last]: the first (or last) line on standard
# error that the program wrote, or, where the write of it is what failed,
# that it tried to write.
message() {
    local line
    line=$(grep "^$1: ." "$2" | if [ "${3:-}" = last ]; then tail -n 1; else head -n 1; fi)
    if [ -z "$line" ] && [ "$call" = write ]; then
        line=$(kept 3 | grep -o "^write(2, \"$1: [^\"]*" | sed 's/^write(2, "//; s/\\n$//')
        [ -z "$line" ] || line="$line (its write failed)"
    fi
    printf '%s' "$line"
}

# judge_lookup STATUS OUT ERR: holds one lookup of $name to the rule; sets
# $kind to answered or said, and $said to its message.
judge_lookup() {
    local status=$1 out=$2 err=$3 right="response for name '$name' is email '$email'" wrong left
    kind='' said=$(message rosterq "$err")
    wrong=$(grep -F "response for name" "$out" | grep -vF "$right")
    [ -z "$wrong" ] || fault "a wrong answer: $wrong"
    case $status in
    0)
        grep -qF "$right" "$out" || fault "status 0 without the answer"
        # The one message of a lookup that was done.
        if grep -v "^rosterq: cannot remove '[0-9]*\.fifo' (the answer above stands): " "$err" |
            grep -q .; then
            fault "status 0 with a message: $(head -n 1 "$err")"
        fi
        kind=answered
        ;;
    2)
        [ -n "$said" ] || fault "status 2 without a message"
        kind=said
        ;;
    124) hung "the lookup waited past $bound s" ;;
    *) fault "the lookup ended with status $status: $(head -n 1 "$err")" ;;
    esac
    left=$(find . -maxdepth 1 -name '*.fifo' ! -name requests.fifo -printf ' %f')
    # A lock on its new FIFO refused from then on is, to the client, a
    # twin's that took the FIFO's place: refused, and left as a twin's is.
    if [ "$mode" = client ] && [ "$call" = flock ] && [ "$errno" = EAGAIN ] &&
        [[ $when == *+ ]] && grep -q "another client is using that name" "$err"; then
        left=
    fi
    if [ -n "$left" ] && ! grep -q "^rosterq: cannot remove '" "$err"; then
        fault "left behind:$left"
    fi
    rm -f -- ./[0-9]*.fifo
}

# judge_server_end STATUS: how the server ended, once it has, into
# $server_kind: "ended" by a lasting failure of its read or by a drop it
# could not tell, or "refused to start" by a failure at its start;
# anything else is a fault.
judge_server_end() {
    local said
    said=$(message rosterd server.err last)
    server_kind=
    if [ "$1" -eq 2 ] && [[ $said == "rosterd: cannot read 'requests.fifo'"* ]]; then
        [ "$lasting" = yes ] || fault "a failure that may pass ended the server: $said"
        server_kind=ended
    elif [ "$1" -eq 2 ] && [[ $said == "rosterd: cannot tell the client of '"*"' that its request is dropped ("*"); the server ends, so that the client stops waiting for it" ]]; then
        # A drop it could not tell: the end is what its client sees.
        server_kind=ended
    elif [ "$1" -eq 2 ] && [ -n "$said" ] && [ "$mode" = start ] &&
        [[ $said != *"(serving goes on)"* ]]; then
        server_kind="refused to start"
    else
        fault "the server ended with status $1: ${said:-no message}"
    fi
}

# The server, traced from its start or plain, and a holder that keeps
# requests.fifo open between the lookups, once it is made: its open returns
# once the server has opened the FIFO to read.
# start_server COMMAND...: starts the server as the one child of a subshell
# that writes its pid and then its status into files; sets $server.
start_server() {
    { "$@" >server.log 2>server.err & echo $! >server.pid && wait $! && echo 0 >server.status ||
        echo $? >server.status; } &
    server_keeper=$!
    until [ -s server.pid ]; do sleep 0.01; done
    server=$(cat server.pid)
}
# server_status: the status of the server, which has ended.
server_status() { await "$bound" server_ended && cat server.status || echo 125; }
if [ "$mode" = start ]; then
    start_server "${trace[@]}" rosterd
else
    start_server rosterd
fi
await "$bound" fifo_made ||
    hung "rosterd made no requests.fifo within $bound s"
if ! server_ended; then
    bash -c 'exec 7>requests.fifo && : >holder.ready && exec sleep 1000' &
    holder=$!
    await "$bound" held_open ||
        hung "rosterd did not open requests.fifo within $bound s"
fi
if server_ended; then
    status=$(server_status)
    keeper_done
    judge_server_end "$status"
    server=
    report "$server_kind" "$(message rosterd server.err last)"
fi

if [ "$mode" = attached ]; then
    await "$bound" grep -q "listening for requests" server.log ||
        hung "rosterd did not listen within $bound s"
    "${trace[@]}" -p "$server" &
    tracer=$!
    await "$bound" traced || hung "strace did not join rosterd within $bound s"
fi

person "$row"
if [ "$mode" = client ]; then
    timeout -k 5 "$bound" "${trace[@]}" rosterq "$name" >client.out 2>client.err
    status=$?
    keeper_done
else
    timeout -k 5 "$bound" rosterq "$name" >client.out 2>client.err
    status=$?
fi
if [ "$call" != count ]; then
    judge_lookup "$status" client.out client.err
    report_faults
    first_kind=$kind first_said=$said
fi
# The failure passes: the tracer leaves the server. One that traces the
# server from its start stays, and so does a lasting failure there.
if [ -n "$tracer" ]; then
    kill -TERM "$tracer" 2>/dev/null
    wait "$tracer" 2>/dev/null
    tracer=
    keeper_done
fi

if [ "$call" != count ]; then
    person $((row + 1))
    timeout -k 5 "$bound" rosterq "$name" >next.out 2>next.err
    status=$?
    judge_lookup "$status" next.out next.err
    if [ "$kind" != answered ] && ! { [ "$mode" = start ] && [ "$lasting" = yes ]; }; then
        # Only a server that has ended may fail the next lookup.
        await "$bound" server_ended ||
            fault "the server did not answer the next lookup: ${said:-status $status}"
    fi
    report_faults
fi

# The holder goes: the server ends by itself, with status 0, unless it
# ended before.
kill -TERM "$holder" 2>/dev/null
wait "$holder" 2>/dev/null
holder=
await "$bound" server_ended || hung "the server did not end within $bound s of its last client"
status=$(server_status)
server=
keeper_done
if [ "$call" = count ]; then
    [ "$status" -eq 0 ] || { echo "the counted run failed: status $status" >&2; exit 1; }
    # Each call is a line that starts with its name, finished or not.
    sed -n 's/^\([a-z0-9_]*\)(.*/\1/p' calls.trace | sort | uniq -c | awk '{ print $2, $1 }'
    exit 0
fi
if [ "$status" -ne 0 ]; then
    judge_server_end "$status"
    report "$server_kind" "$(message rosterd server.err last)"
fi
report "$first_kind" "$first_said"
