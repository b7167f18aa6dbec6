#!/usr/bin/env bats
# Load, faults and hostile input against the real programs. Bounded in count
# and time: the whole file runs in about a minute on two cores.

load helpers
bats_require_minimum_version 1.5.0

names=("Ada Quill" "Ada M. Thornbury" "Clara Voss" "Clara Jane Okafor" "Jonas Pike"
    "Jonas Eli Pike" "Felix Ambrose" "Felix T. Brandt" "Tomas Ruiz" "No Such Person")
emails=(ada@example.com ada.t@example.org cvoss@example.com cjo@example.org
    jpike@example.com jepike@example.org felix@example.org fbrandt@example.net
    tomas@example.net "NOT FOUND")

# answered I: client I's output ends with its own name's answer.
answered() {
    local n=$(($1 % ${#names[@]}))
    grep -qF "response for name '${names[n]}' is email '${emails[n]}'" "out.$1" || {
        echo "client $1 (${names[n]}):" >&2
        cat "out.$1" >&2
        return 1
    }
}

@test "1000 clients at once: each its own answer, none lost, the server ends by itself" {
    start_server
    exec 7>requests.fifo  # inherited write-only: held until the last client ends
    pids=()
    for i in $(seq 0 999); do
        rosterq "${names[i % 10]}" >"out.$i" 2>&1 3>&- &
        pids+=($!)
    done
    exec 7>&-
    wait_all 180 "${pids[@]}"
    [ "$failures" -eq 0 ]
    for i in $(seq 0 999); do answered "$i"; done
    wait_bounded "$server" 10
    [ "$status" -eq 0 ]
    [ "$(grep -c 'closing connection' server.log)" -eq 1000 ]
    run ! grep -q "dropped request" server.log
    no_reply_fifos
}

@test "clients killed at random moments: every other client answered, the server ends" {
    start_server
    exec 7>requests.fifo
    pids=() killed=()
    for i in $(seq 0 299); do
        rosterq "${names[i % 10]}" >"out.$i" 2>&1 3>&- &
        pids+=($!)
        if [ $((i % 3)) -eq 2 ]; then
            victim=$((i - RANDOM % 3))
            sleep "0.00$((RANDOM % 3))"
            kill -9 "${pids[victim]}" 2>/dev/null || true
            killed[victim]=1
        fi
    done
    exec 7>&-
    live=()
    for i in $(seq 0 299); do [ -n "${killed[i]:-}" ] || live+=("$i"); done
    for i in "${live[@]}"; do live_pids+=("${pids[i]}"); done
    wait_all 120 "${live_pids[@]}"
    [ "$failures" -eq 0 ]
    for i in "${live[@]}"; do answered "$i"; done
    wait_all 10 "${pids[@]}"
    wait_bounded "$server" 10
    [ "$status" -eq 0 ]
    for i in "${live[@]}"; do [ ! -e "${pids[i]}.fifo" ]; done
}

@test "reply FIFOs of clients that exited cost next to nothing; live clients answered" {
    start_server
    exec 7>requests.fifo
    SECONDS=0
    pids=()
    for round in $(seq 0 9); do
        dead=$(sh -c 'echo $$')
        mkfifo "$dead.fifo"
        record "$dead.fifo" "Ada Quill" | send_raw
        for j in $(seq 0 4); do
            i=$((round * 5 + j))
            rosterq "${names[i % 10]}" >"out.$i" 2>&1 3>&- &
            pids+=($!)
        done
    done
    exec 7>&-
    wait_all 60 "${pids[@]}"
    [ "$failures" -eq 0 ]
    for i in $(seq 0 49); do answered "$i"; done
    # Ten vanished clients at the bound of a second each would take ten.
    [ "$SECONDS" -lt 10 ]
    wait_bounded "$server" 10
    [ "$(grep -c ': client has exited$' server.log)" -eq 10 ]
}

@test "the server killed while clients wait: each fails with status 2 within a second" {
    # What is timed is the clients' notice, not 200 leak checks at their exit.
    export ASAN_OPTIONS=detect_leaks=0
    start_stopped_server
    pids=()
    # More requests than the FIFO holds, so some clients wait in their write.
    for i in $(seq 0 199); do
        rosterq "${names[i % 10]}" >"out.$i" 2>&1 3>&- &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do
        for _ in $(seq 500); do
            [[ $(cat "/proc/$pid/wchan" 2>/dev/null) == *@(poll|pipe_write)* ]] && break
            sleep 0.01
        done
    done
    kill -9 "$server"
    SECONDS=0
    wait_all 5 "${pids[@]}"
    [ "$SECONDS" -le 1 ]
    [ "$failures" -eq 200 ]
    for s in "${statuses[@]}"; do [ "$s" -eq 2 ]; done
    for i in $(seq 0 199); do
        grep -qE "^rosterq: (the server went away before it replied|cannot send the request to 'requests.fifo': Broken pipe)$" "out.$i"
    done
    no_reply_fifos
}

@test "hostile records: nothing written outside reply FIFOs, no forged line, serving goes on" {
    outer=$BATS_TEST_TMPDIR/outer
    mkdir -p "$outer/work/dir"
    cd "$outer/work"
    echo outside >../outside.txt
    mkfifo ../outside.fifo
    echo victim >victim.txt
    ln -s victim.txt link.txt
    ln -s ../outside.fifo link.fifo
    mkfifo theirs.fifo
    [ "$(id -u)" -ne 0 ] || chown 65534 theirs.fifo
    exec 8<>../outside.fifo 9<>theirs.fifo  # readers, so that an open would succeed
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
    for path in victim.txt link.txt link.fifo dir "$outer/outside.fifo" "$outer/outside.txt" \
        ../outside.fifo ../outside.txt dir/../victim.txt /dev/null requests.fifo theirs.fifo \
        "$(printf 'f%.0s' $(seq 256))"; do
        send "$path" "Ada Quill"
    done
    send "x\\nSERVER 1: forged.fifo" "Ada Quill\\nSERVER    1: closing connection to fifo 'x'"
    send "\\r\\x1b[2J\\x7f" "\\x1b]0;title\\x07"
    send "ok.fifo" "$(printf 'n%.0s' $(seq 256))"
    check 0 "Ada Quill" "is email 'ada@example.com'"
    for _ in $(seq 200); do
        head -c 512 /dev/urandom | send_raw
        sent=$((sent + 1))
    done
    check 0 "Clara Voss" "is email 'cvoss@example.com'"
    exec 7>&-
    wait_bounded "$server" 10
    [ "$status" -eq 0 ]

    [ "$(snapshot)" = "$before" ] || { diff <(echo "$before") <(snapshot) >&2; return 1; }
    run ! read -r -t 0.1 -u 8 _
    run ! read -r -t 0.1 -u 9 _
    head=$(printf 'SERVER %5d: ' "$server")
    forged=$(LC_ALL=C grep -vE "^($head(starting up|created new requests.fifo, now opening it|opened requests.fifo, listening for requests|received request \\{client_fifo='.*' query_name='.*' \\}|opening client FIFO '.*'|writing email '[^']*' for query_name '.*'|closing connection to fifo '.*'|dropped request for '.*': .+)|SERVER: read 0 bytes from requests.fifo; empty pipe, exiting)$" server.log || true)
    [ -z "$forged" ] || { echo "unexpected lines: $forged" >&2; return 1; }
    run ! env LC_ALL=C grep -q "[[:cntrl:]]" server.log
    [ "$(grep -c "^${head}received request" server.log)" -eq $((sent + 2)) ]
    [ "$(grep -c "^${head}writing email" server.log)" -eq 2 ]
}
