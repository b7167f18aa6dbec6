#!/usr/bin/env bats
# rosterd and rosterq against peers of the plain kind, written from the
# protocol in roster-protocol(7) alone (peer_server, peer_client: no locks, no
# identity), and the moments where a FIFO's reader could be taken for its
# client. Every wait is bounded; the bounds a test measures go to fd 3.

# shellcheck disable=SC2154  # spawn NAME sets $NAME and $NAME_job
# shellcheck source=helpers.bash
source "$BATS_TEST_DIRNAME/helpers.bash"
bats_require_minimum_version 1.5.0

long_name=$(printf 'x%.0s' $(seq 255))

# ask CLIENT NAME ANSWER: one lookup by CLIENT (rosterq or peer_client)
# ends with status 0 and ANSWER.
ask() {
    run timeout 30 "$1" "$2"
    if [ "$status" -ne 0 ] || [[ $output != *"response for name '$2' is email '$3'" ]]; then
        echo "$1 '$2': expected '$3', got status $status and:" >&2
        echo "$output" >&2
        return 1
    fi
}

@test "each program with a peer of the plain kind: every answer right, 50 at once too" {
    # server | client; "peer_server lock" locks its FIFO, and not its
    # directory, which only keeps a second server out
    pairs=("rosterd|peer_client" "peer_server|rosterq" "peer_server lock|rosterq" "rosterd|rosterq")
    for pair in "${pairs[@]}"; do
        serve=${pair%|*} client=${pair#*|}
        # shellcheck disable=SC2086  # the server and its argument
        if [ "$serve" = rosterd ]; then start_server; else start_peer_server ${serve#peer_server}; fi
        exec 7>requests.fifo
        # name | answer
        rows=(
            "Ada Quill|ada@example.com"
            "Clara Voss|cvoss@example.com"
            "No Such Person|NOT FOUND"
            "Ada  Quill|NOT FOUND"
            "$long_name|NOT FOUND"
        )
        for row in "${rows[@]}"; do ask "$client" "${row%|*}" "${row#*|}"; done
        pids=()
        for i in $(seq 0 49); do
            start_job "$client" "${names[i % ${#names[@]}]}" >"out.$i" 2>&1 3>&-
            pids+=("$job")
        done
        wait_all 120 "${pids[@]}"
        [ "$failures" -eq 0 ] || { echo "$pair: $failures failed" >&2; cat out.* >&2; return 1; }
        for i in $(seq 0 49); do answered "out.$i" $((i % ${#names[@]})); done
        exec 7>&-
        wait_bounded "$server_job"
        [ "$status" -eq 0 ] || { echo "$pair: server status $status" >&2; return 1; }
        no_reply_fifos
        rm -f out.*
    done
}

# A reader of requests.fifo that holds no server's lock may be a server
# that takes none, or a stray client: rosterq gives it 10 s without
# progress. One that has gone is said at once. The cases run side by side,
# each in a directory of its own, so that the bound is waited out once.
@test "a reader without the lock that makes no progress: status 2 after 10 s, saying what was seen" {
    # what | how it is set up | the message
    cases=(
        "a stray reader, no server|mkfifo requests.fifo && exec 8<>requests.fifo|read none of the 512 bytes queued there in 10 s (a server that takes no locks and is held up, or a process that holds the FIFO open for reading and is no server)"
        "a stopped plain server|start_peer_server && exec 7>requests.fifo && kill -STOP \$server && await 20 stopped is_stopped \$server|read none of the 512 bytes queued there in 10 s (a server that takes no locks and is held up, or a process that holds the FIFO open for reading and is no server)"
        "a reader that reads all and never replies|mkfifo requests.fifo && { cat requests.fifo >/dev/null 3>&- & } && exec 7>requests.fifo|read the request but did not reply within 10 s"
    )
    # One case in directory $1, set up by $2: its status and time into result.
    one_case() {
        cd "$1" && eval "$2" || exit 1
        local started=$SECONDS status=0
        timeout 60 rosterq "Ada Quill" >client.out 2>&1 || status=$?
        echo "$status $((SECONDS - started))" >result
    }
    # One after another: a case that ends leaves its stray reader to init,
    # and the kernel then hangs up (SIGHUP, SIGCONT) a process group that
    # holds a stopped process, as the stopped server of another case is.
    for i in "${!cases[@]}"; do
        IFS='|' read -r what setup why <<<"${cases[i]}"
        mkdir "$i"
        start_job one_case "$i" "$setup" 3>&-
        wait_all 60 "$job"
    done
    for i in "${!cases[@]}"; do
        IFS='|' read -r what setup why <<<"${cases[i]}"
        cd "$BATS_TEST_TMPDIR/$i"
        output=$(cat client.out 2>/dev/null || true)
        [ -f result ] || { echo "$what: not set up: $output" >&2; return 1; }
        read -r status took <result
        echo "# $what: status $status after $took s" >&3
        [ "$status" -eq 2 ] || { echo "$what: status $status: $output" >&2; return 1; }
        [[ $output == *"rosterq: no reply: the reader of 'requests.fifo'"*"$why"* ]] || {
            echo "$what: $output" >&2
            return 1
        }
        [ "$took" -ge 9 ] || { echo "$what: gave up after $took s" >&2; return 1; }
        no_reply_fifos
    done
}

# The moments where a FIFO's reader is not its rosterq. Pid namespaces give
# clients the pid 1 each, and so the same FIFO name.
@test "a dead rosterq's FIFO read by a plain client of its pid: the old answer never reaches it" {
    need_pid_namespace
    start_stopped_server
    kill_queued_client "Ada Quill"
    [ -p 1.fifo ]  # left behind, marked, its record queued
    spawn client unshare --pid --fork peer_client "Clara Voss" >client.out 2>&1 3>&-
    fifo_state wait-queued 20 requests.fifo 1024
    kill -CONT "$server"
    wait_bounded "$client_job"
    [ "$status" -eq 0 ] || { cat client.out >&2; return 1; }
    grep -qx "PLAIN 1: response for name 'Clara Voss' is email 'cvoss@example.com'" client.out ||
        { cat client.out server.log >&2; return 1; }
    grep -q "dropped request for '1.fifo': client has exited" server.log
}

@test "an old answer written into rosterq's FIFO before it is locked is never its answer" {
    need_strace
    start_server
    exec 7>requests.fifo
    # rosterq's lock of its new FIFO waits 5 s, while the server answers an
    # old record of its name (a client gone, with the same pid) into it.
    spawn client strace -qq -o /dev/null -e trace=flock -e inject=flock:delay_enter=5000000:when=1 \
        rosterq "Clara Voss" >client.out 2>&1 3>&-
    await_one_reply_fifo
    record "$fifo" "Ada Quill" | send_raw
    await_line server.log "closing connection to fifo '$fifo'"
    wait_bounded "$client_job" 30
    [ "$status" -eq 0 ] || { cat client.out server.log >&2; return 1; }
    grep -q "response for name 'Clara Voss' is email 'cvoss@example.com'$" client.out ||
        { cat client.out server.log >&2; return 1; }
}

@test "a plain client's FIFO in use is never taken by a rosterq of its pid" {
    need_pid_namespace
    start_stopped_server
    spawn plain unshare --pid --fork peer_client "Ada Quill" >plain.out 2>&1 3>&-
    fifo_state wait-reader 20 1.fifo
    run -2 timeout 20 unshare --pid --fork rosterq "Clara Voss"
    [[ $output == *"rosterq: cannot create '1.fifo': another client is using that name"* ]]
    [ -p 1.fifo ]
    kill -CONT "$server"
    wait_bounded "$plain_job"
    [ "$status" -eq 0 ] || { cat plain.out >&2; return 1; }
    grep -qx "PLAIN 1: response for name 'Ada Quill' is email 'ada@example.com'" plain.out
}

# A plain client killed while its record is queued, and a later client of
# the same pid (each the first process of a pid namespace of its own, so
# both name "1.fifo"): the later one prints the old answer, alone or run
# together with its own, exactly where roster-protocol(7), LIMITS, says it
# can. rosterd takes the old record up either before the later client sends
# (and waits for its reader: the pid 1 of its namespace lives), or in one
# read with the later record.
@test "a plain client killed while queued, then a client of its pid: the old answer only where the page says" {
    need_pid_namespace
    # server | later client | when the server reads the old record | the later
    # client's answer (an ERE) | a line of the server's log
    rows=(
        "rosterd|peer_client|before the later one is sent|ada@example\.com(cvoss@example\.com)?|SERVER *[0-9]*: writing email 'ada@example.com' for query_name 'Ada Quill'"
        "rosterd|peer_client|in one read with the later one|cvoss@example\.com|SERVER *[0-9]*: dropped request for '1.fifo': a later record names the same FIFO"
        "rosterd|rosterq|before the later one is sent|cvoss@example\.com|"
        "rosterd|rosterq|in one read with the later one|cvoss@example\.com|SERVER *[0-9]*: dropped request for '1.fifo': held by a rosterq, whose records are marked"
        "peer_server|rosterq|in one read with the later one|ada@example\.com(cvoss@example\.com)?|"
    )
    for i in "${!rows[@]}"; do
        IFS='|' read -r serve later moment answer line <<<"${rows[i]}"
        what="$serve, a plain client killed, then $later, the old record read $moment"
        mkdir -m 700 "$BATS_TEST_TMPDIR/$i" && cd "$BATS_TEST_TMPDIR/$i"
        if [ "$serve" = rosterd ]; then
            start_stopped_server
        else
            start_peer_server
            exec 7>requests.fifo
            kill -STOP "$server"
            await 20 "$serve $server did not stop" is_stopped "$server"
        fi
        # kill_queued_client runs COMMAND rosterq NAME: here sh, which runs
        # peer_client in its place, as the pid 1 of the namespace.
        # shellcheck disable=SC2016  # for sh
        kill_queued_client "Ada Quill" sh -c 'exec peer_client "$1"'
        [ "$fifo" = 1.fifo ]
        if [[ $moment == before* ]]; then
            kill -CONT "$server"
            await_line server.log "opening client FIFO '1.fifo'"
        fi
        (
            status=0
            unshare --pid --fork --kill-child "$later" "Clara Voss" >later.out 2>&1 || status=$?
            echo "$status" >later.status
        ) 3>&- &
        if [[ $moment == in* ]]; then
            fifo_state wait-queued 20 requests.fifo 1024
            kill -CONT "$server"
        fi
        await 30 "$what: the later client did not end" test -s later.status
        output=$(cat later.out)
        [ "$(cat later.status)" -eq 0 ] && [[ $output =~ "response for name 'Clara Voss' is email '"($answer)"'"$ ]] || {
            echo "$what: expected status 0 and the answer '$answer', got status $(cat later.status) and:" >&2
            echo "$output" >&2
            for log in server.log peer.log; do [ ! -f "$log" ] || cat "$log" >&2; done
            return 1
        }
        [ -z "$line" ] || grep -qx -- "$line" server.log || {
            echo "$what: no line '$line' in the server's log:" >&2
            cat server.log >&2
            return 1
        }
        kill "$server"
        wait "$server" || true
        exec 7>&-
    done
}

# await_outcome FIFO: waits until the server's log ends the record of FIFO,
# with its drop or its closing line.
await_outcome() {
    await 30 "no outcome for '$1' in server.log" \
        grep -qE -- "(dropped request for|closing connection to fifo) '$1'" server.log
}

# dropped_as FIFO WHY: the server's log says that the record of FIFO was
# dropped for WHY, that very reason.
dropped_as() {
    grep -qx -- "SERVER *[0-9]*: dropped request for '$1': $2" server.log
}

# outcome FIFO: how the server's log ends the record of FIFO, for fd 3.
outcome() {
    sed -n -e "s/.*dropped request for '$1': /dropped: /p" \
        -e "s/.*closing connection to fifo '$1'/answered/p" server.log
}

# What a plain client cannot learn: that its server has died (killed once
# the record is sent, before it is answered), or that it was dropped as
# exited (its pid, in a pid namespace of its own, names no process in the
# server's, where rosterd is the only process; it opens its FIFO only once
# the drop is logged). Either way it waits for ever; the test ends it. The
# cases are set up side by side, and watched together for 3 s.
@test "a plain client whose server died, or that was dropped as exited, waits for ever" {
    need_pid_namespace
    cases=("peer_server killed" "rosterd killed" "dropped as exited by rosterd in another pid namespace")
    for i in "${!cases[@]}"; do
        what=${cases[i]}
        mkdir -m 700 "$BATS_TEST_TMPDIR/$i" && cd "$BATS_TEST_TMPDIR/$i"
        case $what in
        peer_server*)
            start_peer_server
            exec 7>requests.fifo
            kill -STOP "$server"
            await 20 "peer_server $server did not stop" is_stopped "$server"
            ;;
        rosterd*) start_stopped_server ;;
        *)
            mkfifo go
            exec 8<>go
            unshare --pid --fork --kill-child rosterd >server.log 2>server.err 3>&- &
            server=$!
            await_line server.log "created new requests.fifo, now opening it"
            ;;
        esac
        started=$SECONDS
        if [[ $what == dropped* ]]; then
            # bash is the pid 1 of the client's namespace, peer_client
            # another pid.
            # shellcheck disable=SC2016  # for bash
            (
                status=0
                unshare --pid --fork --kill-child bash -c 'peer_client "$1" wait; exit $?' _ "Ada Quill" \
                    <go >client.out 2>&1 || status=$?
                echo "$status" >client.status
            ) 3>&- 8>&- &
            await_line server.log "opening client FIFO '"
            fifo=$(find . -maxdepth 1 -name '*.fifo' ! -name requests.fifo -printf '%f\n')
            await_outcome "$fifo"
            echo "# $what: $fifo, after $((SECONDS - started)) s: $(outcome "$fifo")" >&3
            [ "$fifo" != 1.fifo ] && dropped_as "$fifo" "client has exited" || {
                echo "$what: the record of '$fifo' was not dropped at once as its client's (its outcome is shown above, before the result)" >&2
                return 1
            }
            echo >&8  # it opens its FIFO now
            fifo_state wait-reader 20 "$fifo"
        else
            (
                status=0
                peer_client "Ada Quill" >client.out 2>&1 || status=$?
                echo "$status" >client.status
            ) 3>&- &
            await_one_reply_fifo
            fifo_state wait-queued 20 requests.fifo 512
            kill -9 "$server"
            wait "$server" || true
            exec 7>&-
        fi
    done
    cd "$BATS_TEST_TMPDIR"
    deadline=$((SECONDS + 3))
    while :; do
        for i in "${!cases[@]}"; do
            [ ! -e "$i/client.status" ] && [ ! -s "$i/client.out" ] || {
                echo "${cases[i]}: the plain client ended, with status $(cat "$i/client.status" 2>/dev/null):" >&2
                cat "$i/client.out" >&2
                return 1
            }
        done
        [ "$SECONDS" -lt "$deadline" ] || break
        sleep 0.1
    done
    exec 8>&-
}

# Dropped at once: a plain record whose FIFO is not there, whatever its
# name's form, is never waited for. A plain client that holds its FIFO open
# read-only (peer_client read-only, pid 1 of a pid namespace of its own)
# reads end of file where rosterd opens that FIFO and drops a record
# unwritten: the marked record of a rosterq of its pid, killed while queued,
# into the very FIFO left behind, which no lock holds, or into the FIFO
# that the plain client made anew. A record between the two, for a FIFO
# without a reader, holds rosterd up until the test ends, so that the plain
# client's own answer cannot come first.
@test "a plain record's missing FIFO is dropped at once; a read-only reader of a FIFO dropped unwritten reads end of file" {
    need_pid_namespace
    # what | how the FIFO is left | the FIFO | the reason of the drop
    rows=(
        "a plain record, no FIFO at a name of another form|missing|gone.fifo|No such file or directory"
        "a plain record, no FIFO at the name of a live pid|missing|1.fifo|No such file or directory"
        "a marked record, its FIFO read read-only, no lock held|kept|1.fifo|client has exited"
        "a marked record, another FIFO at its name read read-only|made anew|1.fifo|not the FIFO the request was made for"
    )
    for i in "${!rows[@]}"; do
        IFS='|' read -r what how fifo why <<<"${rows[i]}"
        mkdir -m 700 "$BATS_TEST_TMPDIR/$i" && cd "$BATS_TEST_TMPDIR/$i"
        start_stopped_server
        if [ "$how" = missing ]; then
            record "$fifo" "Ada Quill" | send_raw
        else
            kill_queued_client "Ada Quill"
            [ "$how" = kept ] || rm "$fifo"
            mkfifo -m 600 hold.fifo
            record hold.fifo "Ada Quill" | send_raw
            (
                status=0
                unshare --pid --fork --kill-child peer_client "Clara Voss" read-only >plain.out 2>&1 || status=$?
                echo "$status" >plain.status
            ) 3>&- &
            # sent once its FIFO is open
            fifo_state wait-queued 20 requests.fifo 1536
        fi
        started=$SECONDS
        kill -CONT "$server"
        await_outcome "$fifo"
        echo "# $what: after $((SECONDS - started)) s: $(outcome "$fifo")" >&3
        dropped_as "$fifo" "$why" || {
            echo "$what: not dropped at once as '$why' (its outcome is shown above, before the result)" >&2
            return 1
        }
        if [ "$how" != missing ]; then
            await 20 "$what: the plain client did not end" test -s plain.status
            [ "$(cat plain.status)" -eq 0 ] &&
                grep -qx "PLAIN 1: response for name 'Clara Voss' is email ''" plain.out || {
                echo "$what: expected end of file, 0 bytes, read; got status $(cat plain.status) and:" >&2
                cat plain.out >&2
                return 1
            }
        fi
        kill "$server"
        wait "$server" || true
        exec 7>&-
    done
}
