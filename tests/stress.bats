#!/usr/bin/env bats
# Load, faults and hostile input against the real programs. Bounded in count
# and time; random choices print their seed (ROSTER_SEED replays them).

# shellcheck disable=SC2154  # spawn NAME sets $NAME and $NAME_job
# shellcheck source=helpers.bash
source "$BATS_TEST_DIRNAME/helpers.bash"
bats_require_minimum_version 1.5.0

@test "1000 clients at once: each its own answer, none lost, the server ends by itself" {
    start_server
    exec 7>requests.fifo  # inherited write-only: held until the last client ends
    pids=()
    for i in $(seq 0 999); do
        start_job rosterq "${names[i % ${#names[@]}]}" >"out.$i" 2>&1 3>&-
        pids+=("$job")
    done
    exec 7>&-
    wait_all 300 "${pids[@]}"
    [ "$failures" -eq 0 ]
    for i in $(seq 0 999); do answered "out.$i" $((i % ${#names[@]})); done
    wait_bounded "$server_job" 30
    [ "$status" -eq 0 ]
    [ "$(grep -c 'closing connection' server.log)" -eq 1000 ]
    run ! grep -q "dropped request" server.log
    no_reply_fifos
}

@test "clients killed at random moments: every other client answered, the server ends" {
    seed_random
    start_server
    exec 7>requests.fifo
    pids=() killed=() live_pids=() killed_pids=()
    for i in $(seq 0 299); do
        start_job rosterq "${names[i % ${#names[@]}]}" >"out.$i" 2>&1 3>&-
        pids+=("$job")
        if [ $((i % 3)) -eq 2 ]; then
            victim=$((i - RANDOM % 3))
            sleep "0.00$((RANDOM % 3))"
            signal_job KILL "${pids[victim]}" || true
            killed[victim]=1
        fi
    done
    exec 7>&-
    live=()
    for i in $(seq 0 299); do [ -n "${killed[i]:-}" ] || live+=("$i"); done
    for i in "${live[@]}"; do live_pids+=("${pids[i]}"); done
    for i in "${!killed[@]}"; do killed_pids+=(" $(job_pid "${pids[i]}") "); done
    wait_all 300 "${live_pids[@]}"
    [ "$failures" -eq 0 ]
    for i in "${live[@]}"; do answered "out.$i" $((i % ${#names[@]})); done
    wait_all 30 "${pids[@]}"
    wait_bounded "$server_job" 30
    [ "$status" -eq 0 ]
    # Only a killed client leaves its FIFO. A pid may have been a killed
    # client's and a live one's, one after the other.
    for f in [0-9]*.fifo; do
        [ -e "$f" ] || continue
        [[ ${killed_pids[*]} == *" ${f%.fifo} "* ]] || { echo "left by a client not killed: $f" >&2; return 1; }
    done
}

@test "servers started together: exactly one serves, the other refuses" {
    for round in $(seq 10); do
        mkdir "$round" && cd "$round"
        spawn a rosterd >a.log 2>a.err 3>&-
        spawn b rosterd >b.log 2>b.err 3>&-
        # The serving one is held up until the other has decided: on a
        # loaded machine the other may start only after a lookup is done.
        await 20 "round $round: no server made its FIFO" grep -qs "created new" a.log b.log
        exec 7>requests.fifo
        run -0 timeout 20 rosterq "Greta Lindqvist"
        [[ $output == *"is email 'greta@example.com'"* ]] || { echo "round $round: $output" >&2; return 1; }
        local deadline=$((SECONDS + 20))
        while ! job_ended "$a_job" && ! job_ended "$b_job" && [ "$SECONDS" -lt "$deadline" ]; do
            sleep 0.01
        done
        exec 7>&-
        wait_all 20 "$a_job" "$b_job"
        [ "$(printf '%s\n' "${statuses[@]}" | sort | tr '\n' ' ')" = "0 2 " ] ||
            { echo "round $round: statuses ${statuses[*]}" >&2; cat ./*.err >&2; return 1; }
        [[ "$(cat a.err b.err)" == "rosterd: cannot serve '$PWD': another rosterd is serving it "* ]]
        [ "$(grep -c "received request" a.log b.log | awk -F: '{ n += $2 } END { print n }')" -eq 1 ]
        cd ..
    done
}

@test "hostile records: nothing written outside reply FIFOs, no forged line, serving goes on" {
    seed_random
    outer=$BATS_TEST_TMPDIR/outer
    mkdir -p "$outer/work"
    cd "$outer/work"
    echo victim >victim.txt
    # Every file but the server's own, with its size, time, owner and content;
    # directories by name only, since FIFOs come and go in the working one.
    snapshot() {
        find "$outer" \( -name 'server.*' -o -name requests.fifo \) -prune -o \
            ! -type d -printf '%p %y %s %T@ %u\n' -o -printf '%p\n' | sort
        find "$outer" -type f ! -name 'server.*' -exec md5sum {} + | sort
    }
    before=$(snapshot)

    start_server
    exec 7>requests.fifo
    sent=0
    send() { record "$1" "$2" | send_raw && sent=$((sent + 1)); }
    send "x\\nSERVER 1: forged.fifo" "Ada Quill\\nSERVER    1: closing connection to fifo 'x'"
    send "\\r\\x1b[2J\\x7f\\xc2\\x9b\\xe2\\x80\\xa8" "\\x1b]0;title\\x07\\\\n\\x85"
    send "ok.fifo" "$(printf 'n%.0s' $(seq 256))"
    check 0 "Ada Quill" "is email 'ada@example.com'"
    # Random records, of bytes made from the seed shown; dd writes each
    # record in one write, so that they arrive whole.
    random_bytes "$seed" $((200 * 512)) |
        timeout 20 dd of=requests.fifo bs=512 count=200 iflag=fullblock status=none
    sent=$((sent + 200))
    check 0 "Clara Voss" "is email 'cvoss@example.com'"
    exec 7>&-
    wait_bounded "$server_job" 30
    [ "$status" -eq 0 ]

    [ "$(snapshot)" = "$before" ] || { diff <(echo "$before") <(snapshot) >&2; return 1; }
    head=$(printf 'SERVER %5d: ' "$server")
    forged=$(LC_ALL=C grep -vE "^($head(starting up|created new requests.fifo, now opening it|opened requests.fifo, listening for requests|received request \\{client_fifo='.*' query_name='.*' \\}|opening client FIFO '.*'|writing email '[^']*' for query_name '.*'|closing connection to fifo '.*'|dropped request for '.*': .+)|SERVER: read 0 bytes from requests.fifo; empty pipe, exiting)$" server.log || true)
    [ -z "$forged" ] || { echo "unexpected lines: $forged" >&2; return 1; }
    run ! env LC_ALL=C grep -q "[[:cntrl:]]" server.log
    run ! env LC_ALL=C grep -qP "\\xc2[\\x80-\\x9f]|\\xe2\\x80[\\xa8\\xa9]" server.log
    [ "$(grep -c "^${head}received request" server.log)" -eq $((sent + 2)) ]
    [ "$(grep -c "^${head}writing email" server.log)" -eq 2 ]
}

# The old FIFO of an earlier server is there while a new one starts; a
# client within its grace must never lose its lookup to the start, which
# probes the old FIFO. With each flock of the start slowed, the window is
# wide open. The client starts once the server has said "starting up",
# which it says before it locks its directory and replaces the old FIFO:
# so the race is with the replacement, and the exec of the server (slow on
# a loaded machine, and under strace) is not within the client's grace.
@test "a server starting where an earlier one left its FIFO: every client within its grace answered" {
    spawn server rosterd >server.log 2>&1 3>&-
    await_line server.log "created new requests.fifo"
    check 0 "Ada Quill" "is email 'ada@example.com'"
    wait_bounded "$server_job"
    slowed=() skipped=
    if have_strace; then
        slowed=(strace -qq -o /dev/null -e trace=flock -e inject=flock:delay_enter=60000)
    else
        skipped="strace is not installed: no rounds with a slowed start"
    fi
    for round in $(seq 315); do
        wrapper=()
        [ "$round" -le 300 ] || wrapper=("${slowed[@]}")
        [ "$round" -le 300 ] || [ "${#slowed[@]}" -gt 0 ] || break
        rm -f server.log  # the log of the round before must not count
        spawn server "${wrapper[@]}" rosterd >server.log 2>&1 3>&-
        await_line server.log "starting up"
        run timeout 20 rosterq "Lena Moreau"
        [ "$status" -eq 0 ] && [[ $output == *"is email 'lena@example.com'"* ]] ||
            { echo "round $round: $output" >&2; cat server.log >&2; return 1; }
        # The plain rounds' servers are ended at once, not after their
        # grace; the FIFO stays as it would. A traced one ends by itself.
        ended=0
        [ "${#wrapper[@]}" -gt 0 ] || { signal_job TERM "$server_job" && ended=143; }
        wait_bounded "$server_job"
        [ "$status" -eq "$ended" ] || { echo "round $round: server status $status" >&2; return 1; }
        [ "$(grep -c "received request" server.log)" -eq 1 ] ||
            { echo "round $round: the record served other than once" >&2; cat server.log >&2; return 1; }
    done
    [ -z "$skipped" ] || skip "$skipped; the 300 plain rounds passed"
}

# Messages of many clients failing at once into one pipe come out whole:
# 300 wait on a stopped server, which is then killed.
@test "300 clients failing at once: 300 whole messages" {
    # Whole because each is one write, which one lookup shows at once.
    if have_strace; then
        run -2 strace -qq -o one.trace -e trace=write rosterq "Ada Quill"
        [ "$(grep -c '^write(2, ' one.trace)" -eq 1 ] || { cat one.trace >&2; return 1; }
        rm one.trace
    fi
    start_stopped_server
    mkfifo messages.fifo
    spawn reader cat messages.fifo >messages 3>&-
    exec 8>messages.fifo
    pids=()
    for _ in $(seq 300); do
        start_job rosterq "Ada Quill" 2>&8 >/dev/null 3>&-
        pids+=("$job")
    done
    exec 8>&-
    all_started() { [ "$(find . -name '*.fifo' ! -name requests.fifo ! -name messages.fifo | wc -l)" -eq 300 ]; }
    await 60 "300 clients did not start" all_started
    fifo_state wait-queued 20 requests.fifo 65536  # the FIFO full, the rest waiting to write
    kill -9 "$server"
    wait_all 60 "${pids[@]}"
    [ "$failures" -eq 300 ]
    wait_bounded "$reader_job"
    [ "$(wc -l <messages)" -eq 300 ]
    run -1 grep -vx -e "rosterq: the server went away before it replied: nobody reads 'requests.fifo' any more" \
        -e "rosterq: the server went away before it replied: it no longer holds its lock on 'requests.fifo'" \
        -e "rosterq: no server is running in '$PWD': nobody reads 'requests.fifo' (a server ends half a second after its last client, unless it was started with -k); start rosterd in that directory, or run rosterq in the server's directory" messages
}

# Clients killed in a pid namespace, their records queued: their FIFO names
# map to other processes of the server's namespace, yet the marked records
# are dropped at once (no reader), and a live client behind them is
# answered without waiting out a bound for each.
@test "clients killed in a pid namespace cost no wait: the live client behind them is answered" {
    need_pid_namespace
    start_stopped_server
    spawn namespace unshare --pid --fork --kill-child sh -c \
        'for n in 1 2 3 4 5; do rosterq "Ada Quill" >/dev/null 2>&1 & done; wait' 3>&-
    fifo_state wait-queued 20 requests.fifo 2560
    signal_job KILL "$namespace_job"
    wait_bounded "$namespace_job"
    # The killed clients' ends close as they die, a moment after.
    no_reader_left() {
        local f
        for f in [0-9]*.fifo; do ! fifo_state wait-reader 0 "$f" || return 1; done
    }
    await 20 "a killed client's FIFO still has its reader" no_reader_left
    start_waiting_client "Clara Voss"
    fifo_state wait-queued 20 requests.fifo 3072
    started=$SECONDS
    kill -CONT "$server"
    wait_bounded "$client_job" 60
    [ "$status" -eq 0 ] || { cat client.out client.err >&2; return 1; }
    grep -q "is email 'cvoss@example.com'" client.out
    # Each killed client would cost 10 s if waited for.
    [ $((SECONDS - started)) -lt 8 ] || { echo "answered after $((SECONDS - started)) s" >&2; return 1; }
    [ "$(grep -c "': client has exited" server.log)" -eq 5 ]
}

# A process of the same user renames reply FIFOs over requests.fifo, over
# and over, while lookups run: a lookup may fail, but none answers wrongly
# with status 0, and none waits for ever.
@test "reply FIFOs renamed over requests.fifo: no wrong answer, no endless wait" {
    start_stopped_server
    pids=()
    for i in $(seq 0 99); do
        start_job timeout 60 rosterq "${names[i % ${#names[@]}]}" >"out.$i" 2>&1 3>&- 7>&-
        pids+=("$job")
    done
    fifo_state wait-queued 60 requests.fifo 51200
    made=$(stat -c %i requests.fifo)
    # shellcheck disable=SC2016  # the renamer's own $f
    start_job bash -c 'while :; do
        for f in [0-9]*.fifo; do mv -f "$f" requests.fifo 2>/dev/null || true; done
    done' 3>&- 7>&-
    renamer=$job
    renamed() { [ "$(stat -c %i requests.fifo)" != "$1" ]; }
    await 20 "no FIFO renamed over requests.fifo" renamed "$made"
    sleep 0.2
    kill -CONT "$server"
    wait_all 120 "${pids[@]}"
    end_job "$renamer"
    exec 7>&-
    answered_right=0
    for i in $(seq 0 99); do
        status=${statuses[i]}
        [ "$status" -ne 124 ] || { echo "lookup $i waited for ever" >&2; cat "out.$i" >&2; return 1; }
        if [ "$status" -eq 0 ]; then
            answered "out.$i" $((i % ${#names[@]}))
            answered_right=$((answered_right + 1))
        fi
    done
    echo "# $answered_right of 100 answered" >&3
}
