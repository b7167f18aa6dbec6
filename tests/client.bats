#!/usr/bin/env bats
# rosterq end to end with the real rosterd, each test in a scratch directory.
# ROSTER_BIN names the build directory. Every wait is bounded.

load helpers
bats_require_minimum_version 1.5.0

@test "a lookup prints every step and the address, and leaves only requests.fifo" {
    start_server
    run timeout 10 rosterq "Clara Jane Okafor"
    [ "$status" -eq 0 ]
    pid=$(sed -n '1s/^CLIENT *\([0-9]*\):.*/\1/p' <<<"$output")
    head=$(printf 'CLIENT %5d: ' "$pid")
    [ "$output" = "${head}sending request: {fifo_file='$pid.fifo' query_name='Clara Jane Okafor' }
${head}opening '$pid.fifo'
${head}fifo opened, awaiting server response
${head}response for name 'Clara Jane Okafor' is email 'cjo@example.org'" ]
    wait_bounded "$server"
    [ "$status" -eq 0 ]
    [ -p requests.fifo ]
    no_reply_fifos
}

@test "answers and exit statuses of ordinary lookups" {
    start_server
    exec 7>requests.fifo  # keeps the server up between the lookups
    check 0 "Felix Ambrose" "response for name 'Felix Ambrose' is email 'felix@example.org'"
    check 0 "Nobody Atall" "response for name 'Nobody Atall' is email 'NOT FOUND'"
    check 0 "felix ambrose" "is email 'NOT FOUND'"
    check 0 "" "response for name '' is email 'NOT FOUND'"
    long=$(printf 'n%.0s' $(seq 255))
    check 0 "$long" "response for name '$long' is email 'NOT FOUND'"
    run timeout 10 rosterq "Edith Marlowe" "Hugo Ferreira"
    [ "$status" -eq 0 ]
    [[ $output == *"is email 'edith@example.com'"* ]]
    [[ $output != *Hugo* ]]
    exec 7>&-
    wait_bounded "$server"
    [ "$status" -eq 0 ]
    no_reply_fifos
}

@test "usage errors print the usage line or a message, exit 1 and create nothing" {
    start_server
    run rosterq
    [ "$status" -eq 1 ]
    [ "$output" = "usage: rosterq <name>" ]
    run "$ROSTER_BIN/rosterq"
    [ "$output" = "usage: $ROSTER_BIN/rosterq <name>" ]
    check 1 "$(printf 'n%.0s' $(seq 256))" "rosterq: name is longer than 255 bytes"
    [ "$(ls)" = "$(printf 'requests.fifo\nserver.err\nserver.log')" ]
    run ! grep -q "received request" server.log
}

@test "no server: missing, not a FIFO, or nobody reading; status 2 within a second" {
    SECONDS=0
    check 2 "Ada Quill" "rosterq: no server is running: there is no 'requests.fifo' here"
    no_reply_fifos
    echo "keep" >requests.fifo
    check 2 "Ada Quill" "rosterq: no server is running: 'requests.fifo' is not a FIFO"
    [ "$(cat requests.fifo)" = keep ]
    rm requests.fifo
    start_server
    exec 7>requests.fifo
    check 0 "Ada Quill" "is email 'ada@example.com'"
    exec 7>&-
    wait_bounded "$server"  # a server that has ended leaves its FIFO unread
    SECONDS=0
    check 2 "Ada Quill" "rosterq: no server is running: nobody reads 'requests.fifo'"
    [ "$SECONDS" -le 2 ]
    no_reply_fifos
}

@test "a server started just before its client is found every time" {
    for i in $(seq 20); do
        mkdir "$i"
        run timeout 10 bash -c "cd $i && { rosterd >server.log 3>&- & rosterq 'Lena Moreau'; }"
        [ "$status" -eq 0 ] || { echo "round $i: $output" >&2; return 1; }
        [[ $output == *"is email 'lena@example.com'"* ]]
    done
}

@test "a server that dies while the client waits: status 2 within a second, FIFO removed" {
    start_stopped_server
    rosterq "Mira Solberg" >client.out 2>client.err 3>&- &
    client=$!
    await_waiting "$client"
    kill -9 "$server"
    SECONDS=0
    wait_bounded "$client" 3
    [ "$status" -eq 2 ]
    [ "$SECONDS" -le 1 ]
    grep -qx "rosterq: the server went away before it replied" client.err
    no_reply_fifos
}

@test "a file at the reply FIFO's path: own FIFO reused, anything else left alone" {
    start_server
    exec 7>requests.fifo
    start_client_as 'mkfifo $fifo' "Kwame Asante"
    wait_bounded "$client"
    [ "$status" -eq 0 ]
    grep -q "is email 'kwame@example.net'" client.out
    [ ! -e "$fifo" ]

    for prepare in 'echo keep >$fifo' 'ln -s requests.fifo $fifo' 'mkdir $fifo' \
        'mkfifo $fifo && chown 65534 $fifo'; do
        if [[ $prepare == *chown* ]] && [ "$(id -u)" -ne 0 ]; then continue; fi
        start_client_as "$prepare" "Kwame Asante"
        wait_bounded "$client"
        [ "$status" -eq 2 ] || { echo "$prepare: status $status" >&2; return 1; }
        grep -qx "rosterq: cannot create '$fifo': another file is in the way" client.err
        [ -e "$fifo" ] || [ -L "$fifo" ]
        [[ $prepare != echo* ]] || [ "$(cat "$fifo")" = keep ]
    done
    exec 7>&-
    wait_bounded "$server"
    [ "$(grep -c "query_name='Kwame Asante'" server.log)" -eq 1 ]
}

@test "interrupted while waiting: FIFO removed, ended by the same signal" {
    start_stopped_server
    set -m  # background jobs keep SIGINT, as at a terminal
    for sig in INT TERM HUP; do
        rosterq "Bruno Castellan" >client.out 2>&1 3>&- &
        client=$!
        await_waiting "$client"
        kill -"$sig" "$client"
        wait_bounded "$client"
        [ "$status" -eq $((128 + $(kill -l "$sig"))) ] || {
            echo "SIG$sig: status $status" >&2
            return 1
        }
        [ ! -e "$client.fifo" ]
    done
    set +m
}

@test "a failed write or read is reported with status 2, not a signal" {
    command -v strace >/dev/null || skip "strace is not installed"
    export ASAN_OPTIONS=detect_leaks=0  # no leak check under ptrace
    start_server
    exec 7>requests.fifo
    # The first write is the request: the server ends at that instant.
    run timeout 10 strace -qq -o /dev/null -e trace=write \
        -e inject=write:error=EPIPE:signal=SIGPIPE:when=1 rosterq "Dmitri Halvorsen"
    [ "$status" -eq 2 ]
    [[ $output == *"rosterq: cannot send the request to 'requests.fifo': Broken pipe"* ]]
    no_reply_fifos
    exec 7>&-
    wait_bounded "$server"
    # The read of the reply fails: strace joins a client that waits for it.
    start_stopped_server
    rosterq "Dmitri Halvorsen" >client.out 2>client.err 3>&- &
    client=$!
    await_waiting "$client"
    strace -qq -o /dev/null -p "$client" -e trace=read -e inject=read:error=EIO 3>&- &
    for _ in $(seq 500); do
        [ "$(awk '/^TracerPid:/ {print $2}' "/proc/$client/status")" != 0 ] && break
        sleep 0.01
    done
    kill -CONT "$server"
    wait_bounded "$client"
    [ "$status" -eq 2 ]
    grep -qx "rosterq: cannot read the reply from '$client.fifo': Input/output error" client.err || { cat client.out client.err >&2; return 1; }
    no_reply_fifos
}

@test "many clients at once each get their own answer" {
    start_server
    # Each client inherits this write-only hold on the request FIFO, so that
    # the server lasts until the last of them has started and ended.
    exec 7>requests.fifo
    names=("Ada Quill" "Ada M. Thornbury" "Clara Voss" "Clara Jane Okafor" "Jonas Pike"
        "Jonas Eli Pike" "Felix T. Brandt" "No Such Person")
    emails=(ada@example.com ada.t@example.org cvoss@example.com cjo@example.org
        jpike@example.com jepike@example.org fbrandt@example.net "NOT FOUND")
    pids=()
    for i in $(seq 0 199); do
        timeout 20 rosterq "${names[i % 8]}" >"out.$i" 2>&1 3>&- &
        pids+=($!)
    done
    exec 7>&-
    for i in $(seq 0 199); do
        wait "${pids[i]}" || { echo "client $i: status $?" >&2; cat "out.$i" >&2; return 1; }
        grep -qF "response for name '${names[i % 8]}' is email '${emails[i % 8]}'" "out.$i"
    done
    wait_bounded "$server"
    [ "$status" -eq 0 ]
    [ "$(grep -c 'closing connection' server.log)" -eq 200 ]
    no_reply_fifos
}
