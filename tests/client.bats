#!/usr/bin/env bats
# rosterq end to end with the real rosterd, each test in a scratch directory.
# Every wait is bounded.

# shellcheck disable=SC2154  # spawn NAME sets $NAME and $NAME_job
# shellcheck source=helpers.bash
source "$BATS_TEST_DIRNAME/helpers.bash"
bats_require_minimum_version 1.5.0

@test "a lookup prints every step and the address, and leaves only requests.fifo" {
    start_server
    run timeout 20 rosterq "Clara Jane Okafor"
    [ "$status" -eq 0 ]
    pid=$(sed -n '1s/^CLIENT *\([0-9]*\):.*/\1/p' <<<"$output")
    head=$(printf 'CLIENT %5d: ' "$pid")
    [ "$output" = "${head}sending request: {fifo_file='$pid.fifo' query_name='Clara Jane Okafor' }
${head}opening '$pid.fifo'
${head}fifo opened, awaiting server response
${head}response for name 'Clara Jane Okafor' is email 'cjo@example.org'" ]
    wait_bounded "$server_job"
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
    check 0 "Zoë 李" "response for name 'Zoë 李' is email 'NOT FOUND'"
    run timeout 20 rosterq "Edith Marlowe" "Hugo Ferreira"
    [ "$status" -eq 0 ]
    [[ $output == *"is email 'edith@example.com'"* ]]
    [[ $output != *Hugo* ]]
    exec 7>&-
    wait_bounded "$server_job"
    [ "$status" -eq 0 ]
    no_reply_fifos
}

@test "usage errors print the usage line or a message, exit 1 and create nothing" {
    start_server
    run rosterq
    [ "$status" -eq 1 ]
    [ "$output" = "usage: rosterq <name>" ]
    [ "$(rosterq 2>/dev/null)" = "usage: rosterq <name>" ]  # on standard output
    run "$ROSTER_BIN/rosterq"
    [ "$output" = "usage: $ROSTER_BIN/rosterq <name>" ]
    check 1 "$(printf 'n%.0s' $(seq 256))" "rosterq: name is longer than 255 bytes"
    [ "$(ls)" = "$(printf 'requests.fifo\nserver.err\nserver.log')" ]
    run ! grep -q "received request" server.log
}

# Whether job $1 has ended, or a file is in the working directory.
ended_or_made() { job_ended "$1" || [ -n "$(ls -A)" ]; }

# Asked for, the usage line is the answer: on standard output, status 0.
# Any other first argument that starts with "-" is a mistyped option,
# never a name: the usage line, status 1 (rosterd: 2). Either way nothing
# is made or started, with or without a server; "--" lets a name that
# starts with "-" be looked up.
@test "--help and -h print the usage line, exit 0; any other option is refused with it; none makes or starts anything" {
    # program | argument | status | the line
    cases=('rosterd|--help|0|usage: rosterd [-k]' 'rosterd|-h|0|usage: rosterd [-k]'
        'rosterq|--help|0|usage: rosterq <name>' 'rosterq|-h|0|usage: rosterq <name>'
        'rosterq|--version|1|usage: rosterq <name>' 'rosterq|-x|1|usage: rosterq <name>'
        'rosterq|-|1|usage: rosterq <name>' 'rosterq|--|1|usage: rosterq <name>'
        'rosterd|--version|2|usage: rosterd [-k]' 'rosterd|-x|2|usage: rosterd [-k]')
    for row in "${cases[@]}"; do
        IFS='|' read -r program argument want line <<<"$row"
        mkdir d && cd d
        # rosterq -- with no name after it; any other with a name after it
        if [ "$argument" = -- ]; then set -- "$argument"; else set -- "$argument" "Ada Quill"; fi
        spawn pid "$program" "$@" >../out 2>../err 3>&-
        # What starts anything makes a file first: seen at once, not waited out.
        await 20 "$row: neither ended nor made a file" ended_or_made "$pid_job"
        [ -z "$(ls -A)" ] || { echo "$row: made $(ls -A)" >&2; return 1; }
        wait_bounded "$pid_job"
        [ "$status" -eq "$want" ] && [ "$(cat ../out)" = "$line" ] && [ ! -s ../err ] ||
            { echo "$row: status $status, output '$(cat ../out)', error '$(cat ../err)'" >&2; return 1; }
        cd .. && rm -rf d
    done
    # A usage line that cannot be written is no success: status 2, saying so.
    for program in rosterd rosterq; do
        # shellcheck disable=SC2016  # $0 is the inner shell's
        run --separate-stderr timeout 20 bash -c '"$0" --help >/dev/full' "$program" 3>&-
        # shellcheck disable=SC2154  # stderr is set by run --separate-stderr
        [ "$status" -eq 2 ] && [ "$stderr" = "$program: cannot write to standard output: No space left on device" ] ||
            { echo "$program --help >/dev/full: status $status, said: $stderr" >&2; return 1; }
    done
    # With a server: no option sends anything; after "--", "-x" is a name.
    start_server
    exec 7>requests.fifo
    for argument in --help --version -x -; do
        run timeout 20 rosterq "$argument" "Ada Quill"
        [ "$output" = "usage: rosterq <name>" ] || { echo "rosterq $argument: $output" >&2; return 1; }
    done
    run -0 timeout 20 rosterq -- -x
    [[ $output == *"response for name '-x' is email 'NOT FOUND'" ]] || { echo "$output" >&2; return 1; }
    exec 7>&-
    wait_bounded "$server_job"
    [ "$(grep -c "received request" server.log)" -eq 1 ] && grep -qF "query_name='-x' }" server.log ||
        { cat server.log >&2; return 1; }
    no_reply_fifos
}

@test "no server: missing, not a FIFO, or nobody reading it; status 2, saying where it looked" {
    nobody_reads="rosterq: no server is running in '$PWD': nobody reads 'requests.fifo' (a server ends half a second after its last client, unless it was started with -k); start rosterd in that directory, or run rosterq in the server's directory"
    check 2 "Ada Quill" "rosterq: no server is running in '$PWD': there is no 'requests.fifo' here"
    no_reply_fifos
    echo "keep" >requests.fifo
    check 2 "Ada Quill" "rosterq: no server is running in '$PWD': 'requests.fifo' is not a FIFO"
    [ "$(cat requests.fifo)" = keep ]
    rm requests.fifo
    start_server
    check 0 "Ada Quill" "is email 'ada@example.com'"
    wait_bounded "$server_job"  # a server that has ended leaves its FIFO unread
    check 2 "Ada Quill" "$nobody_reads"
    # No request is said to be sent where no server was found.
    [ -z "$(timeout 20 rosterq "Ada Quill" 2>/dev/null)" ]
    # Standard output and error into one file: the message comes after the
    # lines printed before it.
    start_stopped_server
    spawn client rosterq "Ada Quill" >both.out 2>&1 3>&-
    await_reply_fifos "$client"
    fifo_state wait-queued 20 requests.fifo 512
    kill -9 "$server"
    wait_bounded "$client_job"
    [ "$(awk '{ print $1 }' both.out | tr '\n' ' ')" = "CLIENT CLIENT CLIENT rosterq: " ] ||
        { cat both.out >&2; return 1; }
    exec 7>&-
    # Many at once: none takes what another does to the FIFO for a server.
    pids=()
    for i in $(seq 50); do
        start_job rosterq "Ada Quill" >/dev/null 2>"err.$i" 3>&-
        pids+=("$job")
    done
    wait_all 60 "${pids[@]}"
    [ "$failures" -eq 50 ]
    run -1 grep -hvxF "$nobody_reads" err.*
    rm -f err.*
    no_reply_fifos
}

# What neither program can use, both say, with what to do: a directory at
# requests.fifo (a mistaken mkdir), and a working directory that has been
# removed (rm -r of a shell's directory). Nothing is made.
@test "a directory at requests.fifo, or a removed working directory: both programs say what to do, status 2, make nothing" {
    # how it is made | what rosterq says | what rosterd says
    rows=(
        "mkdir requests.fifo|rosterq: no server is running in '\$PWD': 'requests.fifo' is a directory; remove it (rmdir requests.fifo), then start rosterd in that directory|rosterd: cannot replace 'requests.fifo': it is a directory; remove it (rmdir requests.fifo), or start rosterd in another directory"
        "rmdir ../d|rosterq: the working directory has been removed; cd into one that exists|rosterd: the working directory has been removed; cd into one that exists"
    )
    for row in "${rows[@]}"; do
        IFS='|' read -r make client_says server_says <<<"$row"
        mkdir d && cd d && eval "$make"
        made=$(ls -A 2>&1)
        for program in rosterq rosterd; do
            if [ "$program" = rosterq ]; then eval "said=\"$client_says\""; else eval "said=\"$server_says\""; fi
            run --separate-stderr timeout 20 "$program" "Ada Quill"
            [ "$status" -eq 2 ] && [ "$stderr" = "$said" ] ||
                { echo "$make, $program: status $status, said: $stderr" >&2; return 1; }
            [ "$(ls -A 2>&1)" = "$made" ] || { echo "$make, $program: made $(ls -A)" >&2; return 1; }
        done
        cd "$BATS_TEST_TMPDIR" && rm -rf d
    done
}

# Whether process $1 has ended, or it has logged that it made its FIFO.
ended_or_made_fifo() { job_ended "$1" || grep -qs "created new requests.fifo" server.log; }

# The working directory is where others could undo every check: one into
# which another user can make files, sticky or not (another can take any
# name first there, and act between any two steps), or that another user
# owns, is refused by both programs at once, with the reason and what to
# do, and nothing is made there. A directory of one's own is served.
@test "a directory that others may write to, sticky or not, is refused by both programs; one's own is served" {
    # mode | owner (or "") | ACL entries (or "") | the reason, or "served".
    # An ACL that grants us write shows in the group bits (its mask) as
    # group write. The longest that the check reads, 64 entries (59 users
    # who may read), is read whole, not left to the mode.
    me=$(id -u)
    readers=$(printf ',u:%d:r-x' $(seq 20001 20059))
    acl="its ACL lets another user or group write to it"
    cases=('1777|||mode 1777' '1770|||mode 1770' '0775|||mode 0775' '0777|||mode 0777' '0730|||mode 0730'
        "0755||u:65534:rwx|$acl" "0755||g:65534:rwx|$acl" "1755||u:65534:rwx|$acl" '0755||g::rwx|mode 0775'
        '0755|65534||owner' '0700|||served' '0755|||served' "0755||u:$me:rwx|served"
        "0755||u:$me:rwx$readers|served")
    left_out=()
    for row in "${cases[@]}"; do
        IFS='|' read -r mode owner entries why <<<"$row"
        if [ -n "$owner" ] && [ "$me" -ne 0 ]; then left_out+=("'$row' (needs root, for chown)"); continue; fi
        if [ -n "$entries" ] && ! command -v setfacl >/dev/null; then
            left_out+=("'${row:0:40}...' (setfacl is not installed)")
            continue
        fi
        mkdir d && chmod "$mode" d
        [ -z "$owner" ] || chown "$owner" d
        if [ -n "$entries" ] && ! setfacl -m "$entries" d 2>/dev/null; then
            left_out+=("'${row:0:40}...' (this file system takes no such ACL)")
            rm -rf d
            continue
        fi
        cd d
        if [ "$why" = served ]; then
            spawn server rosterd >server.log 2>server.err 3>&-
            await 20 "$row: rosterd neither made its FIFO nor ended" ended_or_made_fifo "$server_job"
            grep -q "created new requests.fifo" server.log || { echo "$row: not served: $(cat server.err)" >&2; return 1; }
            check 0 "Ada Quill" "is email 'ada@example.com'" || { echo "$row: not served" >&2; return 1; }
            wait_bounded "$server_job"
            [ "$status" -eq 0 ] || { echo "$row: server status $status" >&2; cat server.err >&2; return 1; }
        else
            if [ "$why" = owner ]; then
                said="it belongs to another user (uid $owner), who can make, rename and remove files in it"
            else
                said="other users can make files in it ($why)"
            fi
            for program in rosterq rosterd; do
                run --separate-stderr timeout 20 "$program" "Ada Quill"
                # shellcheck disable=SC2154  # stderr is set by run --separate-stderr
                [ "$status" -eq 2 ] && [ "$stderr" = "$program: cannot use the directory '$PWD': $said; run rosterd and rosterq in a directory of your own, as cd \"\$(mktemp -d)\" makes one" ] ||
                    { echo "$row, $program: status $status, said: $stderr" >&2; return 1; }
                [ -z "$(ls -A)" ] || { echo "$row, $program: made $(ls -A)" >&2; return 1; }
            done
        fi
        cd .. && rm -rf d
    done
    [ ${#left_out[@]} -eq 0 ] || skip "left out: ${left_out[*]}; the other rows passed"
}

@test "a server started just before its client is found every time" {
    for i in $(seq 20); do
        mkdir "$i"
        run timeout 20 bash -c "cd $i && { rosterd >server.log 2>&1 3>&- & echo \$! >server.pid; rosterq 'Lena Moreau'; }"
        server=$(cat "$i/server.pid")
        [ "$status" -eq 0 ] || { echo "round $i: $output" >&2; return 1; }
        [[ $output == *"is email 'lena@example.com'"* ]]
        kill -0 "$server" 2>/dev/null || server=  # ended by itself, as it should
    done
}

# Ways to start a server and stop it once it reads requests.fifo, whose
# holder is fd 7: rosterd, a plain server (peer_server, without the lock),
# and rosterd with a stray reader of requests.fifo on fd 8 that outlives it.
stopped_rosterd() { start_stopped_server; }
stopped_peer_server() {
    # shellcheck disable=SC2119  # one without the lock
    start_peer_server
    exec 7>requests.fifo
    kill -STOP "$server"
    await 20 "peer_server $server did not stop" is_stopped "$server"
}
stopped_rosterd_and_stray_reader() {
    start_stopped_server
    exec 8<>requests.fifo
}

# A server that goes away while its clients wait is said at once, with
# status 2, and each client removes its FIFO: a plain server once nobody
# reads requests.fifo any more, rosterd also once its lock has gone while a
# stray reader stays. More clients than requests.fifo holds records wait
# some in their write and the others for their reply: all notice the end.
# A stopped rosterd, which holds its lock, is waited for past the 10 s
# within which a reader without the lock must make progress, in the write
# as for the reply, and answers every client once continued.
@test "a server that dies while clients wait: status 2 and a message, FIFOs removed; a stopped rosterd is waited for" {
    went="rosterq: the server went away before it replied:"
    nobody="nobody reads 'requests\.fifo' any more" unlocked="it no longer holds its lock on 'requests\.fifo'"
    # the server, stopped | clients | what happens to it | each client's status | and its
    # standard error, a regular expression of the whole (for status 0: its answer on standard output)
    rows=(
        "stopped_rosterd;1;killed;2;$went $nobody"
        "stopped_rosterd;200;killed;2;$went ($nobody|$unlocked)"
        "stopped_peer_server;1;killed;2;$went $nobody"
        "stopped_rosterd_and_stray_reader;1;killed;2;$went $unlocked"
        "stopped_rosterd;200;continued after 12 s;0;"
    )
    for row in "${rows[@]}"; do
        IFS=';' read -r start count what want said <<<"$row"
        $start
        # 200 leak checks at once in the sanitizer build say nothing here
        asan=${ASAN_OPTIONS:-}
        [ "$count" -eq 1 ] || asan=detect_leaks=0
        clients=() pids=()
        for i in $(seq 0 $((count - 1))); do
            ASAN_OPTIONS=$asan start_job rosterq "${names[i % ${#names[@]}]}" >"out.$i" 2>"err.$i" 3>&-
            clients+=("$job")
        done
        for i in "${clients[@]}"; do pids+=("$(job_pid "$i")"); done
        await_reply_fifos "${pids[@]}"
        queued=$((count * 512 < 65536 ? count * 512 : 65536))  # a pipe holds 64 KiB
        fifo_state wait-queued 60 requests.fifo "$queued"
        case $what in
        killed) kill -9 "$server" ;;
        *) sleep 12 && kill -CONT "$server" ;;  # past the client's 10 s, the behaviour itself
        esac
        wait_all $((count == 1 ? 20 : 60)) "${clients[@]}"  # 200 end more slowly on a loaded machine
        bad=()
        for i in $(seq 0 $((count - 1))); do
            if [ "${statuses[i]}" -ne "$want" ]; then
                bad+=("client $i: status ${statuses[i]}: $(cat "out.$i" "err.$i")")
            elif [ "$want" -eq 0 ]; then
                answered "out.$i" $((i % ${#names[@]})) 2>/dev/null || bad+=("client $i: $(cat "out.$i")")
            elif ! grep -qxE -- "$said" "err.$i"; then
                bad+=("client $i: $(cat "err.$i")")
            fi
        done
        no_reply_fifos || bad+=("a reply FIFO left")
        [ ${#bad[@]} -eq 0 ] ||
            { echo "$start, $count client(s), $what:" >&2; printf '  %s\n' "${bad[@]}" | head -n 5 >&2; return 1; }
        exec 7>&- 8<&-
        wait_bounded "$server_job"  # killed, or ending by itself now that fd 7 is closed
        rm -f out.* err.*
    done
}

# A server held up (stopped, or starved of the CPU) for longer than a few
# of the client's looks at its reply FIFO is still the client's server.
@test "a server paused for 2 s while the client waits: the answer printed, status 0" {
    start_stopped_server
    start_waiting_client "Hugo Ferreira"
    sleep 2  # the pause: four of the client's half-second looks
    kill -CONT "$server"
    wait_bounded "$client_job"
    [ "$status" -eq 0 ] || { echo "status $status" >&2; cat client.out client.err >&2; return 1; }
    grep -qx "CLIENT *$client: response for name 'Hugo Ferreira' is email 'hugo@example.org'" client.out
    [ ! -s client.err ]
    exec 7>&-
    wait_bounded "$server_job"
    [ "$status" -eq 0 ]
    no_reply_fifos
}

# A file at the reply FIFO's path: a stale FIFO of our own is taken over;
# anything else is left exactly as it was, and no request is sent for it.
@test "a file at the reply FIFO's path: a stale FIFO replaced by a new one, anything else left alone" {
    start_server
    exec 7>requests.fifo
    mkfifo other.fifo
    # prepare command | the message's reason, or "" for answered
    # shellcheck disable=SC2016  # $fifo is set where each command runs
    cases=(
        'mkfifo $fifo|'
        'ln other.fifo $fifo|'
        "ln requests.fifo \$fifo|another client is using that name"
        'echo keep >$fifo|a regular file is in the way'
        'ln -s requests.fifo $fifo|a symbolic link is in the way'
        'mkdir $fifo|a directory is in the way'
        'mkfifo $fifo && { sleep 60 <>$fifo & echo $! >holder.pid; }|another client is using that name'
        'mkfifo $fifo && chown 65534 $fifo|a FIFO is in the way'
    )
    for row in "${cases[@]}"; do
        prepare=${row%|*} why=${row#*|}
        if [[ $prepare == *chown* ]] && [ "$(id -u)" -ne 0 ]; then continue; fi
        start_client_as "$prepare" "Kwame Asante"
        wait_bounded "$client_job"
        if [ -z "$why" ]; then
            [ "$status" -eq 0 ] || { echo "$prepare: status $status" >&2; cat client.err >&2; return 1; }
            grep -q "is email 'kwame@example.net'" client.out
            [ ! -e "$fifo" ] && [ -p other.fifo ] && [ -p requests.fifo ]
            continue
        fi
        [ "$status" -eq 2 ] || { echo "$prepare: status $status" >&2; return 1; }
        grep -qF "rosterq: cannot create '$fifo': $why" client.err || { cat client.err >&2; return 1; }
        [ -e "$fifo" ] || [ -L "$fifo" ]
        [[ $prepare != echo* ]] || [ "$(cat "$fifo")" = keep ]
        [ "$(file_stat "$fifo")" = "$(cat before.stat)" ] || {
            echo "$prepare: was $(cat before.stat), is $(file_stat "$fifo")" >&2
            return 1
        }
        rm -rf -- "$fifo"
    done
    signal_ours TERM "$(cat holder.pid)"
    check 0 "Jonas Pike" "is email 'jpike@example.com'"
    exec 7>&-
    wait_bounded "$server_job"
    [ "$(grep -c "query_name='Kwame Asante'" server.log)" -eq 2 ]
}

@test "interrupted while waiting: FIFO removed, ended by the same signal" {
    start_stopped_server
    set -m  # background jobs keep SIGINT, as at a terminal
    for sig in HUP INT QUIT TERM ALRM USR1 USR2 XCPU; do
        spawn client rosterq "Bruno Castellan" >client.out 2>&1 3>&-
        await_reply_fifos "$client"
        kill -"$sig" "$client"
        wait_bounded "$client_job"
        [ "$status" -eq $((128 + $(kill -l "$sig"))) ] || {
            echo "SIG$sig: status $status" >&2
            return 1
        }
        [ ! -e "$client.fifo" ]
    done
    set +m
    # A signal the caller ignores stays ignored: the SIGUSR1 sent first, which
    # would be taken before a SIGTERM pending with it, does not end it.
    spawn client bash -c 'trap "" USR1 && exec rosterq "Bruno Castellan"' >client.out 2>&1 3>&-
    await_reply_fifos "$client"
    kill -USR1 "$client" && kill -TERM "$client"
    wait_bounded "$client_job"
    [ "$status" -eq 143 ] || { echo "SIGUSR1 ignored by the caller: status $status" >&2; return 1; }
    [ ! -e "$client.fifo" ]
    # As the first process of a pid namespace, which no default action ends.
    if have_pid_namespace; then
        for sig in TERM HUP; do
            spawn ns unshare --pid --fork rosterq "Bruno Castellan" >client.out 2>&1 3>&-
            fifo_state wait-reader 20 1.fifo
            client=$(cut -d" " -f1 "/proc/$ns/task/$ns/children")
            kill -"$sig" "$client"
            wait_bounded "$ns_job"
            [ "$status" -eq $((128 + $(kill -l "$sig"))) ] || {
                echo "SIG$sig in a pid namespace: status $status" >&2
                cat client.out >&2
                return 1
            }
            [ ! -e 1.fifo ]
        done
    fi
}

# Faults are injected into the one call they are about, found by its path.
@test "a failed write or read is reported with status 2, not a signal" {
    need_strace
    start_stopped_server
    run timeout 20 strace -qq -o /dev/null -P "$PWD/requests.fifo" -e trace=write \
        -e inject=write:error=EPIPE:signal=SIGPIPE rosterq "Dmitri Halvorsen"
    [ "$status" -eq 2 ]
    [[ $output == *"rosterq: the server went away before it replied"* ]]
    no_reply_fifos

    # The read of the reply fails: strace joins a client that waits for it.
    spawn client rosterq "Dmitri Halvorsen" >client.out 2>client.err 3>&-
    await_reply_fifos "$client"
    spawn tracer strace -qq -o /dev/null -p "$client" -P "$PWD/$client.fifo" -e trace=read \
        -e inject=read:error=EIO 3>&-
    await_tracer "$client"
    kill -CONT "$server"
    wait_bounded "$client_job"
    [ "$status" -eq 2 ]
    grep -qx "rosterq: cannot read the reply from '$client.fifo': Input/output error" client.err ||
        { cat client.out client.err >&2; return 1; }
    wait_bounded "$tracer_job"
    no_reply_fifos

    # A look at the reply FIFO during the wait fails: the system's word.
    kill -STOP "$server"
    await 20 "rosterd $server did not stop" is_stopped "$server"
    start_waiting_client "Dmitri Halvorsen"
    spawn tracer strace -qq -o /dev/null -p "$client" -P "$client.fifo" -P "$PWD/$client.fifo" \
        -e trace=newfstatat -e inject=newfstatat:error=EACCES:when=2 3>&-
    await_tracer "$client"
    wait_bounded "$client_job"
    [ "$status" -eq 2 ]
    grep -qx "rosterq: cannot wait for the reply: cannot examine '$client.fifo': Permission denied" client.err ||
        { cat client.out client.err >&2; return 1; }
    wait_bounded "$tracer_job"
    no_reply_fifos

    # The reply FIFO cannot be removed at the end: said, and the answer stands.
    kill -CONT "$server"
    run timeout 20 strace -qq -o /dev/null -e trace=unlink -e inject=unlink:error=EACCES rosterq "Dmitri Halvorsen"
    [ "$status" -eq 0 ]
    [[ $output == *"is email 'dmitri@example.net'"* ]]
    [[ $output == *"rosterq: cannot remove '"*".fifo' (the answer above stands): Permission denied"* ]]
    rm -f -- [0-9]*.fifo
}

@test "an answer that cannot be printed is an error: full or closed standard output" {
    start_server
    exec 7>requests.fifo
    run -2 bash -c 'timeout 20 rosterq "Ada Quill" >/dev/full'
    [ "$output" = "rosterq: cannot write to standard output: No space left on device" ]
    grep -q "writing email 'ada@example.com'" server.log  # it was answered, and lost
    no_reply_fifos
    run -2 bash -c 'ulimit -f 0 && timeout 20 rosterq "Ada Quill" >answer.txt'
    [ "$output" = "rosterq: cannot write to standard output: File too large" ]
    no_reply_fifos
    received=$(grep -c "received request" server.log)
    run -2 bash -c 'timeout 20 rosterq "Ada Quill" >&-'
    [ "$output" = "rosterq: cannot print the answer: standard output is closed" ]
    [ "$(grep -c "received request" server.log)" -eq "$received" ]
    no_reply_fifos
    # Closed standard input and error are no failure, and take no FIFO.
    run -0 bash -c 'timeout 20 rosterq "Ada Quill" <&- 2>&-'
    [[ $output == *"is email 'ada@example.com'"* ]]
    # /dev/null is needed only in place of a closed descriptor.
    if have_strace; then
        no_null=(strace -qq -o /dev/null -P /dev/null -e trace=openat -e inject=openat:error=EACCES)
        run -0 timeout 20 "${no_null[@]}" rosterq "Ada Quill"
        [[ $output == *"is email 'ada@example.com'"* ]]
        run -2 bash -c 'timeout 20 "$@" rosterq "Ada Quill" <&-' _ "${no_null[@]}"
        [[ $output == *"rosterq: cannot set up the standard descriptors (a closed one is opened on '/dev/null'): Permission denied"* ]]
    fi
    check 0 "Tomas Ruiz" "is email 'tomas@example.net'"
    exec 7>&-
    wait_bounded "$server_job"
    [ "$status" -eq 0 ]
    run ! grep -q "dropped" server.log
}

# Standard output that is only full for now (a non-blocking pipe whose
# reader is behind): its write fails with EAGAIN, a failure that passes,
# and the answer is printed once it can be, however late its reader comes,
# as the server does with its log; never dropped with status 2.
@test "an answer whose standard output is full for now is printed once it can be" {
    need_strace
    export ASAN_OPTIONS=detect_leaks=0  # no leak check under ptrace
    start_server
    exec 7>requests.fifo
    # the writes of the answer that fail, as strace counts them
    cases=(1 1..3)
    failed=()
    for when in "${cases[@]}"; do
        : >answer.txt
        run bash -c 'timeout 20 strace -qq -o /dev/null -P "$PWD/answer.txt" -e trace=write \
            -e inject="write:error=EAGAIN:when=$1" rosterq "Ada Quill" >answer.txt' _ "$when"
        if [ "$status" -ne 0 ] || ! grep -q "is email 'ada@example.com'\$" answer.txt; then
            failed+=("$when: status $status, $output")
        fi
        no_reply_fifos || failed+=("$when: a reply FIFO left")
    done
    # A real non-blocking pipe, full when rosterq writes (64 KiB of lines
    # before it), whose reader starts 2 s late: the answer waits for room
    # as long as its reader needs, and comes whole after what was there.
    # shellcheck disable=SC2016  # the script is Perl's
    fill='use Fcntl; fcntl(STDOUT, F_SETFL, fcntl(STDOUT, F_GETFL, 0) | O_NONBLOCK) or die "$!";
        1 while defined syswrite(STDOUT, ("x" x 63) . "\n"); $!{EAGAIN} or die "$!"; exec @ARGV or die "$!"'
    run bash -c 'set -o pipefail; perl -e "$1" timeout 30 rosterq "Ada Quill" 2>client.err |
        { sleep 2; cat; } >answer.txt' _ "$fill"
    pid=$(sed -n 's/^CLIENT *\([0-9]*\): sending.*/\1/p' answer.txt)
    if [ "$status" -ne 0 ] || [ "$(grep -vcx 'x\{63\}' answer.txt)" -ne 4 ] ||
        [ "$(tail -n 1 answer.txt)" != "$(printf 'CLIENT %5d: ' "$pid")response for name 'Ada Quill' is email 'ada@example.com'" ]; then
        failed+=("a non-blocking pipe read 2 s late: status $status, $(cat client.err), ends with: $(tail -n 4 answer.txt)")
    fi
    [ "$(grep -cx 'x\{63\}' answer.txt)" -ge 1024 ] || failed+=("the pipe was not filled first")
    exec 7>&-
    wait_bounded "$server_job"
    [ ${#failed[@]} -eq 0 ] || { printf 'failed: %s\n' "${failed[@]}" >&2; return 1; }
}

# Whether FILE holds more than SIZE bytes.
grew_past() { [ "$(stat -c %s "$1")" -gt "$2" ]; }

# full_disk: mounts a small tmpfs at small/, with small/answer.txt in it
# holding 4000 bytes, and fills it; says why and fails where it cannot.
full_disk() {
    [ "$(id -u)" -eq 0 ] || { echo "needs root, to mount a file system"; return 1; }
    mkdir small
    mount -t tmpfs -o size=16k tmpfs small 2>/dev/null || { echo "cannot mount a tmpfs here"; return 1; }
    echo "$PWD/small" >mounted
    printf '%3999s\n' '' >small/answer.txt
    dd if=/dev/zero of=small/filler bs=4096 2>/dev/null || true  # the disk is full
}

# A file that takes only the start of rosterq's output, at the file size
# limit or on a full disk, while another writer changes the file before
# that write returns: it writes a line of its own through the same open
# file, as two lookups that share one redirection do ("(rosterq a &
# rosterq b) >out"), or appends one through a file of its own (>>), after
# room is made on the disk too, or empties the file (a log made room for).
# rosterq says why with status 2, writes no more of it and takes nothing
# back: the other's line stays whole and last, and no hole of NUL bytes is
# made. The tracer holds rosterq's first write to the file before it
# returns.
@test "a file that another writes while rosterq's output is cut short keeps what the other wrote" {
    need_strace
    start_server
    exec 7>requests.fifo
    # what cuts the output short | how rosterq's output is opened | what the other does
    rows=(
        "the size limit|>>|echo other-writer-line >&5"
        "the size limit|>>|echo other-writer-line >>\"\$out\""
        "the size limit|>|: >\"\$out\""
        "a full disk|>>|rm small/filler && echo other-writer-line >>\"\$out\""
    )
    failed=() skipped=
    for row in "${rows[@]}"; do
        IFS='|' read -r limit redirect change <<<"$row"
        if [ "$limit" = "a full disk" ]; then
            skipped=$(full_disk) || continue
            # Under a size limit far from reached: the disk is what is said.
            out=small/answer.txt size_limit=1000000 before=4000 said="No space left on device"
        else
            out=answer.txt size_limit=1 before=1000 said="File too large"
            rm -f "$out"
        fi
        if [ "$redirect" = '>>' ]; then exec 5>>"$out"; else exec 5>"$out"; fi
        [ "$limit" = "a full disk" ] || printf '%999s\n' '' >&5
        # shellcheck disable=SC2016  # expanded by the inner shell
        spawn client bash -c 'ulimit -f "$1" && exec timeout 30 strace -qq -o /dev/null -P "$PWD/$2" \
            -e trace=write -e inject=write:delay_exit=5000000:when=1 rosterq "Ada Quill"' \
            _ "$size_limit" "$out" >&5 2>client.err 3>&-
        await 20 "rosterq did not write into $out ($row)" grew_past "$out" "$before"
        eval "$change"
        wait_bounded "$client_job" 30
        exec 5>&-
        [ "$status" -eq 2 ] || failed+=("$row: status $status")
        [ "$(cat client.err)" = "rosterq: cannot write to standard output: $said" ] ||
            failed+=("$row: $(cat client.err)")
        case $change in
        *other-writer-line*) [ "$(tail -c 18 "$out")" = other-writer-line ] ||
            failed+=("$row: the other's line was cut, or more came after it") ;;
        *) [ "$(tr -cd '\0' <"$out" | wc -c)" -eq 0 ] ||
            failed+=("$row: $(stat -c %s "$out") bytes, NUL bytes made") ;;
        esac
    done
    exec 7>&-
    wait_bounded "$server_job"
    [ ${#failed[@]} -eq 0 ] || { printf 'failed: %s\n' "${failed[@]}" >&2; return 1; }
    [ -z "$skipped" ] || skip "the full disk: $skipped; the other rows passed"
}

# Room that poll shows in a full requests.fifo may be taken by another
# client before this one writes: its write fails again with EAGAIN, and is
# tried again. strace fails the record's first two writes so.
@test "room in requests.fifo that another client took first is waited for again" {
    need_strace
    start_server
    exec 7>requests.fifo
    run -0 timeout 30 strace -qq -o /dev/null -P "$PWD/requests.fifo" -e trace=write \
        -e inject=write:error=EAGAIN:when=1..2 rosterq "Ada Quill"
    [[ $output == *"response for name 'Ada Quill' is email 'ada@example.com'"* ]]
    exec 7>&-
    wait_bounded "$server_job"
}

# A client held up right after it sent its request, stopped (Ctrl-Z, or
# starved) or held by a tracer for longer than the server's bound for a
# reader (10 s), still has its FIFO open: the server answers at once and
# serves on, and the client prints the answer once it runs again.
hold_by_stop() {
    start_stopped_server
    start_waiting_client "Priya Raman"
    kill -STOP "$client"
    kill -CONT "$server"
}
release_by_stop() { kill -CONT "$client"; }
hold_by_trace() {
    start_server
    exec 7>requests.fifo
    spawn client strace -qq -o /dev/null -P "$PWD/requests.fifo" -e trace=write \
        -e inject=write:delay_exit=12000000 rosterq "Priya Raman" >client.out 2>&1 3>&-
}
release_by_trace() { :; }

@test "a client held up right after sending is answered at once, and serving goes on" {
    holds=(stop) skipped=
    if have_strace; then
        holds+=(trace)
    else
        skipped="strace is not installed: not held by a tracer"
    fi
    for hold in "${holds[@]}"; do
        mkdir "$hold" && cd "$hold"
        "hold_by_$hold"
        await_line server.log "query_name='Priya Raman' }"
        await_line server.log "closing connection to fifo '" 5
        check 0 "Jonas Eli Pike" "is email 'jepike@example.org'"
        "release_by_$hold"
        wait_bounded "$client_job" 60
        [ "$status" -eq 0 ] || { echo "held by $hold: status $status" >&2; return 1; }
        grep -q "response for name 'Priya Raman' is email 'priya@example.org'" client.out
        exec 7>&-
        wait_bounded "$server_job"
        run ! grep -q "dropped" server.log
        cd ..
    done
    [ -z "$skipped" ] || skip "$skipped; held by a stop, it passed"
}

# programs_for_nobody: copies of rosterq, rosterd, peer_server and
# peer_client, and the list of people, in a directory that another user can
# read, whatever the build's own may be; prints its path.
programs_for_nobody() {
    local bin
    bin=$(shared_scratch) || return
    cp "$ROSTER_BIN/rosterq" "$ROSTER_BIN/rosterd" "$ROSTER_TOOLS/peer_server" \
        "$ROSTER_TOOLS/peer_client" "$bin/" && cp "$ROSTER_PEOPLE" "$bin/people.tsv" &&
        chmod 755 "$bin" "$bin"/r* "$bin"/peer_* && chmod 644 "$bin/people.tsv" && echo "$bin"
}

# Another user's server is of no use to us: its files are refused, and
# nothing is sent to it. In a shared directory (sticky, as /tmp) both
# programs refuse at the door, before they open or make anything: nothing
# of the other user's is touched, and nothing is made. In our own
# directory, a requests.fifo of another user (only root can put one there)
# is refused as opened, and the reply FIFO made for it removed.
@test "a server of another user: status 2 at once, nothing sent, FIFO removed" {
    [ "$(id -u)" -eq 0 ] || skip "needs root, to run the server as another user"
    command -v runuser >/dev/null || skip "runuser is not installed"
    bin=$(programs_for_nobody)
    shared=$(shared_scratch)
    chmod 1777 "$shared"
    need_reachable_by_nobody "$bin" "$shared"
    door="cannot use the directory '$shared': other users can make files in it (mode 1777); run rosterd and rosterq in a directory of your own, as cd \"\$(mktemp -d)\" makes one"
    cd "$shared"
    # A plain server of user nobody, still waiting for its first client.
    spawn server runuser -u nobody -- "$bin/peer_server" "$bin/people.tsv" >peer.log 2>&1 3>&-
    await_line peer.log "created new requests.fifo"
    theirs=$(file_stat requests.fifo) files=$(ls -A)
    for program in rosterq rosterd; do
        run --separate-stderr timeout 20 "$program" "Ada Quill"
        # shellcheck disable=SC2154  # stderr is set by run --separate-stderr
        [ "$status" -eq 2 ] && [ "$stderr" = "$program: $door" ] ||
            { echo "$program: status $status, said: $stderr" >&2; return 1; }
        [ "$(ls -A)" = "$files" ] || { echo "$program made: $(ls -A)" >&2; return 1; }
        [ "$(file_stat requests.fifo)" = "$theirs" ] || { echo "$program changed requests.fifo" >&2; return 1; }
    done
    # Never opened: the server's first client is one of its own user.
    run -0 timeout 20 runuser -u nobody -- "$bin/peer_client" "Clara Voss"
    [[ $output == *"is email 'cvoss@example.com'" ]] || { echo "$output" >&2; return 1; }
    wait_bounded "$server_job"
    [ "$(grep -c "answered" peer.log)" -eq 1 ] || { cat peer.log >&2; return 1; }

    # The other way round: a FIFO of ours with its reader, and a lookup of user nobody.
    rm requests.fifo && mkfifo requests.fifo && exec 8<>requests.fifo
    ours=$(file_stat requests.fifo) files=$(ls -A)
    run --separate-stderr timeout 20 runuser -u nobody -- "$bin/rosterq" "Ada Quill"
    [ "$status" -eq 2 ] && [ "$stderr" = "rosterq: $door" ] || { echo "status $status, said: $stderr" >&2; return 1; }
    [ "$(ls -A)" = "$files" ] && [ "$(file_stat requests.fifo)" = "$ours" ]
    run ! fifo_state wait-queued 0 requests.fifo 1
    exec 8<&-

    # In our own directory, another user's requests.fifo, with its reader.
    cd "$BATS_TEST_TMPDIR"
    mkfifo requests.fifo && chown 65534 requests.fifo && exec 8<>requests.fifo
    run --separate-stderr timeout 20 rosterq "Ada Quill"
    [ "$status" -eq 2 ] && [ "$stderr" = "rosterq: cannot use 'requests.fifo': it belongs to another user (uid 65534), whose server cannot reply to this one; run rosterq in a directory of your own" ] ||
        { echo "status $status, said: $stderr" >&2; return 1; }
    run ! fifo_state wait-queued 0 requests.fifo 1
    no_reply_fifos
    exec 8<&-
}

# A directory of our own that is made shared while its server runs: the
# server, already past the door, serves on, but the next lookup is
# refused there; and whatever FIFO another user now makes at a client's
# name gets no reply from the server, which checks each FIFO's owner.
@test "a directory made shared while its server runs: the next lookup is refused, and no reply goes into another user's FIFO" {
    [ "$(id -u)" -eq 0 ] || skip "needs root, to make a FIFO as another user"
    command -v runuser >/dev/null || skip "runuser is not installed"
    dir=$(shared_scratch)
    cd "$dir" && chmod 755 .
    need_reachable_by_nobody "$dir"
    start_server
    exec 7>requests.fifo
    check 0 "Ada Quill" "is email 'ada@example.com'"
    chmod 1777 .
    files=$(ls -A)
    run --separate-stderr timeout 20 rosterq "Clara Voss"
    [ "$status" -eq 2 ] && [ "$stderr" = "rosterq: cannot use the directory '$dir': other users can make files in it (mode 1777); run rosterd and rosterq in a directory of your own, as cd \"\$(mktemp -d)\" makes one" ] ||
        { echo "status $status, said: $stderr" >&2; return 1; }
    [ "$(ls -A)" = "$files" ] || { echo "made: $(ls -A)" >&2; return 1; }
    # A FIFO of user nobody at a client's name, with a reader of that user,
    # and a record that names it.
    start_job runuser -u nobody -- sh -c 'mkfifo 77777.fifo && exec sleep 60 <>77777.fifo' 3>&- 7>&-
    fifo_state wait-reader 20 77777.fifo
    theirs=$(file_stat 77777.fifo)
    record 77777.fifo "Ada Quill" | send_raw
    await 20 "the record was neither answered nor dropped" grep -qs \
        -e "dropped request for '77777.fifo'" -e "closing connection to fifo '77777.fifo'" server.log
    grep -qx "SERVER *$server: dropped request for '77777.fifo': owned by another user" server.log ||
        { cat server.log >&2; return 1; }
    run ! fifo_state wait-queued 0 77777.fifo 1
    [ "$(file_stat 77777.fifo)" = "$theirs" ]
    exec 7>&-
    wait_bounded "$server_job"
    [ "$status" -eq 0 ]
}

# What the client shows of the name and of the reply cannot forge a line or
# steer a terminal; the request carries the bytes as given. The reply comes
# from a stand-in server that answers with control bytes.
@test "the name and the reply are shown escaped, and sent as they are" {
    name=$(printf 'Nobody\nCLIENT 4242: response for name %s is email %s\n\033[2K' "'Ada Quill'" "'evil@attacker'")
    start_server
    run -0 timeout 20 rosterq "$name"
    [ "${#lines[@]}" -eq 4 ]
    [[ $output == *"query_name='Nobody\\nCLIENT 4242: response for name 'Ada Quill' is email 'evil@attacker'\\n\\x1b[2K' }"* ]]
    run ! env LC_ALL=C grep -q $'\033' <<<"$output"
    wait_bounded "$server_job"
    # The server received the name's bytes whole.
    grep -qF "query_name='Nobody\\nCLIENT 4242:" server.log

    # A stand-in server, which holds the FIFO's read end and no lock.
    rm requests.fifo
    mkfifo requests.fifo
    exec 8<>requests.fifo
    # reply bytes | status | what the client prints
    cases=(
        'x\n\033]0;title\007\xc2\x9b|0|is email '"'"'x\n\x1b]0;title\x07\u009b'"'"
        'ada@example.com\0evil|2|holds a NUL byte, so it is no address'
    )
    for row in "${cases[@]}"; do
        IFS='|' read -r bytes want text <<<"$row"
        spawn client rosterq "Ada Quill" >client.out 2>client.err 3>&-
        dd bs=512 count=1 status=none <&8 | head -c 256 | tr '\0' '\n' | head -n 1 | grep -qx "$client.fifo"
        # One write, as a server replies: the shell's printf would write the
        # line up to its newline first, and the client would read only that.
        # shellcheck disable=SC2059  # the bytes are printf escapes
        printf "$bytes" >reply.bin
        cat reply.bin >"$client.fifo" || { cat client.out client.err >&2; return 1; }
        wait_bounded "$client_job"
        [ "$status" -eq "$want" ] || { echo "$bytes: status $status" >&2; return 1; }
        grep -qF "$text" client.out client.err || { cat client.out client.err >&2; return 1; }
        [ "$want" -eq 0 ] || ! grep -q "response for name" client.out
    done
    exec 8<&-

    # The program's name and the directory come from outside too.
    # shellcheck disable=SC2016  # expanded by the inner shell
    run -1 bash -c 'exec -a "$(printf "x\nCLIENT 1: forged")" rosterq'
    [ "$output" = 'usage: x\nCLIENT 1: forged <name>' ]
    odd=$(printf "d'\nrosterq: forged\xe2\x80\xae")
    mkdir "$odd" && cd "$odd"
    run -2 bash -c 'timeout 20 rosterq "Ada Quill" 2>&1 >/dev/null'
    [ "${#lines[@]}" -eq 1 ]
    [[ $output == *"/d\\x27\\nrosterq: forged\\u202e': there is no 'requests.fifo' here; start rosterd"* ]]
}

# Whoever tidies *.fifo files away, or puts another file at the name, takes
# the reply FIFO from where the server looks: the client says so in time.
@test "a reply FIFO removed or replaced while the client waits: status 2, within seconds" {
    start_stopped_server
    # shellcheck disable=SC2016  # $f is the client's FIFO, set where each runs
    # change | the message's end
    # shellcheck disable=SC2016  # $f is the client's FIFO, set where each runs
    # The server's own drop mark (a modification time of 0) is said as its drop.
    cases=(
        'rm $f|cannot wait for the reply: '"'"'$f'"'"' was removed or replaced'
        'mv $f moved.fifo|cannot wait for the reply: '"'"'$f'"'"' was removed or replaced'
        'rm $f && mkfifo $f|cannot wait for the reply: '"'"'$f'"'"' was removed or replaced'
        'touch $f|cannot wait for the reply: the times of '"'"'$f'"'"' were changed, so the server will not reply into it'
        'chmod 600 $f|cannot wait for the reply: the times of '"'"'$f'"'"' were changed, so the server will not reply into it'
        'mv $f moved.fifo && mv moved.fifo $f|cannot wait for the reply: the times of '"'"'$f'"'"' were changed, so the server will not reply into it'
        'touch -m -d @0 $f|no reply: the server dropped the request (see its log for why)'
    )
    for row in "${cases[@]}"; do
        change=${row%%|*} why=${row#*|}
        start_waiting_client "Greta Lindqvist"
        f=$client.fifo
        eval "$change"
        wait_bounded "$client_job" 20
        [ "$status" -eq 2 ] || { echo "$change: status $status" >&2; return 1; }
        eval "why=\"$why\""
        [ "$(cat client.err)" = "rosterq: $why" ] || { echo "$change:" >&2; cat client.err >&2; return 1; }
        if [[ $change == *mkfifo* ]]; then [ -p "$f" ]; else [ ! -e "$f" ]; fi  # ours only removed
        rm -f "$f" moved.fifo
    done
    # The server dropped each record whose FIFO changed, and serves on.
    kill -CONT "$server"
    check 0 "Ada Quill" "is email 'ada@example.com'"
}

now_ms() { echo $((${EPOCHREALTIME/./} / 1000)); }

# A record that the server drops while its rosterq waits (here its write
# into the reply FIFO fails for good) is told by the drop mark, a
# modification time of 0 on that FIFO, set before the server logs the
# drop: the rosterq sees it at its next look and ends at once with the
# words of a drop; without it, a live server's lock would keep it waiting.
@test "a record that the server drops is learnt by its rosterq at once: status 2, the server dropped the request" {
    need_strace
    start_stopped_server
    start_waiting_client "Ada Quill"
    f=$client.fifo
    start_job strace -qq -o /dev/null -p "$server" -P "$f" -P "$PWD/$f" -e trace=write \
        -e inject=write:error=EINVAL 3>&-
    await_tracer "$server"
    kill -CONT "$server"
    await_line server.log "dropped request for '$f'"
    dropped=$(now_ms)
    # Marked, or already seen by the client, which then removed it.
    mark=$(stat -c %Y "$f" 2>/dev/null || echo removed)
    [ "$mark" = 0 ] || [ "$mark" = removed ] || { echo "no drop mark on $f: $(stat -c %y "$f")" >&2; return 1; }
    wait_bounded "$client_job"
    took=$(($(now_ms) - dropped))
    [ "$status" -eq 2 ] && [ "$(cat client.err)" = "rosterq: no reply: the server dropped the request (see its log for why)" ] ||
        { echo "status $status" >&2; cat client.out client.err >&2; return 1; }
    echo "# the client ended $took ms after the drop" >&3
    [ "$took" -lt 5000 ] || { echo "the client ended $took ms after the drop" >&2; return 1; }
    grep -qx "SERVER *$server: dropped request for '$f': Invalid argument" server.log
    no_reply_fifos
}

# Every look at a rosterq's FIFO by the server failing (fstat and lstat are
# one call, newfstatat): the record is dropped and cannot be told. The
# rosterq, which would wait as long as the server lives while its hold on
# requests.fifo keeps the server up, sees the server end instead, which
# says why. The client runs in a pid namespace of its own, so that its FIFO
# is 1.fifo, which the trace alone fails.
@test "a drop that the server cannot tell ends the server, and so the lookup: status 2, within seconds" {
    need_strace
    need_pid_namespace
    spawn server strace -qq -o /dev/null -P 1.fifo -P "$PWD/1.fifo" -e trace=newfstatat \
        -e inject=newfstatat:error=EACCES rosterd >server.log 2>server.err 3>&-
    await_line server.log "created new requests.fifo"
    began=$(now_ms)
    run --separate-stderr timeout 30 unshare --pid --fork rosterq "Ada Quill"
    took=$(($(now_ms) - began))
    # shellcheck disable=SC2154  # stderr is set by run --separate-stderr
    [ "$status" -eq 2 ] && [[ $stderr == "rosterq: the server went away before it replied: "* ]] ||
        { echo "status $status after $took ms, said: $stderr" >&2; cat server.log server.err >&2; return 1; }
    [ "$took" -lt 15000 ] || { echo "the lookup ended $took ms after it began" >&2; return 1; }
    wait_bounded "$server_job"
    [ "$status" -eq 2 ] || { echo "server status $status" >&2; return 1; }
    grep -qx "SERVER *[0-9]*: could not tell the client of '1.fifo' that its request is dropped: Permission denied" server.log
    grep -qx "rosterd: cannot tell the client of '1.fifo' that its request is dropped (Permission denied); the server ends, so that the client stops waiting for it" server.err ||
        { cat server.err >&2; return 1; }
    no_reply_fifos
}

# The identity that a record carries holds its FIFO's change time too: the
# FIFO at the name, of the record's inode and modification time, whose
# change time alone has moved (its mode set to what it was, which changes
# nothing else), is not the FIFO the record was made for, and gets no
# reply. The client is stopped meanwhile, so that only the server judges.
@test "a reply FIFO whose change time alone differs from its record's gets no reply" {
    start_stopped_server
    start_waiting_client "Ada Quill"
    f=$client.fifo
    kill -STOP "$client"
    await 20 "rosterq $client did not stop" is_stopped "$client"
    same=$(stat -c '%i %y' "$f") changed=$(stat -c %z "$f")
    # shellcheck disable=SC2317  # called through await
    moved() { chmod 600 "$f" && [ "$(stat -c %z "$f")" != "$changed" ]; }
    await 20 "the change time of $f did not move" moved
    [ "$(stat -c '%i %y' "$f")" = "$same" ]
    kill -CONT "$server"
    await 20 "the record was neither answered nor dropped" grep -qs \
        -e "dropped request for '$f'" -e "closing connection to fifo '$f'" server.log
    grep -qx "SERVER *$server: dropped request for '$f': not the FIFO the request was made for" server.log ||
        { cat server.log >&2; return 1; }
    run ! fifo_state wait-queued 0 "$f" 1
    kill -CONT "$client"
    wait_bounded "$client_job"
    [ "$status" -eq 2 ] && [ "$(cat client.err)" = "rosterq: cannot wait for the reply: the times of '$f' were changed, so the server will not reply into it" ] ||
        { echo "status $status" >&2; cat client.out client.err >&2; return 1; }
    no_reply_fifos
}

# A requests.fifo reached by a symbolic link or a second name belongs to a
# server that looks for the reply FIFO in its own directory, where it would
# drop the request without a word to the client. Refused before anything
# is opened: a server waiting for its first client would take an open and
# close for its end.
@test "a requests.fifo by another name, a symbolic link or a hard link, is refused; nothing opened" {
    mkdir srv && cd srv && start_server && cd ..
    secret=$(mktemp "$BATS_TEST_TMPDIR/secret.XXXXXX")
    # prepare command | the reason
    # shellcheck disable=SC2016  # $secret is expanded where each runs
    cases=(
        'ln -s "$secret" requests.fifo|it is a symbolic link; run rosterq in the server'"'"'s own directory'
        'ln -s srv/requests.fifo requests.fifo|it is a symbolic link; run rosterq in the server'"'"'s own directory'
        'ln srv/requests.fifo requests.fifo|it has another name (a hard link), so its server may serve another directory; run rosterq in the server'"'"'s own directory'
    )
    for row in "${cases[@]}"; do
        prepare=${row%|*} why=${row#*|}
        eval "$prepare"
        touch -d @1000000000 "$secret"
        run -2 bash -c 'timeout 20 rosterq "Ada Quill" 2>&1 >/dev/null'
        [ "$output" = "rosterq: cannot use 'requests.fifo': $why" ] || { echo "$prepare: $output" >&2; return 1; }
        [ "$(stat -c %X "$secret")" = 1000000000 ]  # never read
        no_reply_fifos
        rm requests.fifo
    done
    rm -f "$secret"
    # The server, still waiting for its first client, saw none of it.
    cd srv
    check 0 "Clara Voss" "is email 'cvoss@example.com'"
    wait_bounded "$server_job"
    [ "$(grep -c "received request" server.log)" -eq 1 ]
}

# An old record without identity for the name of a rosterq's FIFO, from a
# client in another pid namespace that left: the rosterq with that pid
# gets its own answer, and the old record none.
@test "an old record without identity never reaches the rosterq now at its name" {
    start_server_for_twins
    record 1.fifo "Ada Quill" | send_raw
    spawn client unshare --pid --fork rosterq "Clara Voss" >client.out 2>client.err 3>&-
    fifo_state wait-reader 20 1.fifo
    fifo_state wait-queued 20 requests.fifo 1024
    kill -CONT "$server"
    wait_bounded "$client_job"
    [ "$status" -eq 0 ] || { cat client.out client.err >&2; return 1; }
    grep -qx "CLIENT     1: response for name 'Clara Voss' is email 'cvoss@example.com'" client.out
    grep -q "dropped request for '1.fifo': held by a rosterq, whose records are marked" server.log
}

# The other order: the server takes up an old record without identity for
# a name just as a newcomer rosterq has made its FIFO there, and opened it,
# but not yet locked it (its lock waits 5 s). The server's shared lock,
# kept while it writes (held up 8 s), keeps the newcomer from locking its
# FIFO, and so from sending, until the old answer is in it: the newcomer
# never takes that answer for its own.
@test "an old record without identity served as a rosterq takes its name never reaches that rosterq" {
    start_server_for_twins strace
    spawn client unshare --pid --fork strace -qq -o /dev/null -e trace=flock \
        -e inject=flock:delay_enter=5000000:when=1 rosterq "Clara Voss" >client.out 2>&1 3>&-
    await_one_reply_fifo
    record "$fifo" "Ada Quill" | send_raw
    strace -qq -o /dev/null -p "$server" -P "$fifo" -P "$PWD/$fifo" -e trace=write \
        -e inject=write:delay_enter=8000000 2>/dev/null 3>&- &
    await_tracer "$server"
    kill -CONT "$server"
    await_line server.log "writing email 'ada@example.com'"
    wait_bounded "$client_job" 30
    ! grep -F "is email 'ada@example.com'" client.out || { cat client.out >&2; return 1; }
    case $status in
    0) grep -q "response for name 'Clara Voss' is email 'cvoss@example.com'" client.out ;;
    2) grep -qF "rosterq: cannot create '$fifo': another client is using that name" client.out ;;
    *) false ;;
    esac || { echo "status $status" >&2; cat client.out >&2; return 1; }
}

# Twins: the same pid in two pid namespaces sharing a directory. The FIFO
# of the first is in use (it reads it), so the second refuses it at once
# and leaves it alone, and the first is answered.
@test "a twin finds its twin's FIFO in use: refused at once, and the twin answered" {
    start_server_for_twins
    spawn first unshare --pid --fork rosterq "Ada Quill" >first.out 2>&1 3>&-
    await_one_reply_fifo
    fifo_state wait-queued 20 requests.fifo 512
    run -2 timeout 20 unshare --pid --fork rosterq "Clara Voss"
    [[ $output == *"rosterq: cannot create '$fifo': another client is using that name"* ]]
    kill -CONT "$server"
    wait_bounded "$first_job"
    [ "$status" -eq 0 ] || { cat first.out >&2; return 1; }
    grep -q "is email 'ada@example.com'" first.out
}

# A client killed with its record queued leaves its FIFO; a newcomer with
# its pid removes it and makes its own, and the removal is held up while
# the server serves the dead record: its answer can only go into the dead
# client's FIFO, never into the newcomer's.
@test "a dead client's answer never reaches the newcomer that has its pid" {
    start_server_for_twins strace
    kill_queued_client "Ada Quill" strace -qq -o /dev/null
    [ -p "$fifo" ]  # left behind, with its record queued
    # Its lock on the stale FIFO taken, the newcomer's removal of it waits
    # 2 s, and so does the mark of the FIFO it then makes.
    spawn client unshare --pid --fork strace -qq -o newcomer.trace -e trace=flock,unlink,utimensat \
        -e inject=unlink:delay_enter=2000000:when=1 -e inject=utimensat:delay_enter=2000000:when=1 \
        rosterq "Clara Voss" >client.out 2>&1 3>&-
    await_line newcomer.trace "flock("
    kill -CONT "$server"
    await 20 "the dead record was not served" \
        grep -qs -e "dropped request for '$fifo'" -e "closing connection to fifo '$fifo'" server.log
    wait_bounded "$client_job" 30
    [ "$status" -eq 0 ] || { cat client.out >&2; return 1; }
    grep -qx "CLIENT $(printf '%5d' "${fifo%.fifo}"): response for name 'Clara Voss' is email 'cvoss@example.com'" client.out ||
        { cat client.out newcomer.trace server.log >&2; return 1; }
}

# Twins again: the first has made its FIFO but not yet opened it (its open
# waits 2 s) when the second takes it for stale, removes it and makes its
# own. The first must not keep the FIFO that no name leads to: it finds
# the second's FIFO in use and says so at once.
@test "a twin whose new FIFO is removed before it is opened does not keep it" {
    start_server_for_twins strace
    # Its first open of a FIFO named by a pid, which a new pid namespace
    # keeps small, is of its new FIFO.
    names=()
    for n in $(seq 1 30); do names+=(-P "$n.fifo"); done
    spawn first unshare --pid --fork strace -qq -o /dev/null -e trace=openat "${names[@]}" \
        -e inject=openat:delay_enter=2000000:when=1 rosterq "Ada Quill" >first.out 2>&1 3>&-
    one_fifo() { fifo=$(find . -maxdepth 1 -name '*.fifo' ! -name requests.fifo -printf '%f\n') && [ -n "$fifo" ]; }
    await 20 "no reply FIFO made" one_fifo
    spawn twin unshare --pid --fork strace -qq -o /dev/null rosterq "Clara Voss" >twin.out 2>&1 3>&-
    wait_bounded "$first_job" 30
    [ "$status" -eq 2 ] || { cat first.out >&2; return 1; }
    grep -qF "rosterq: cannot create '$fifo': another client is using that name" first.out ||
        { cat first.out >&2; return 1; }
    kill -CONT "$server"
    wait_bounded "$twin_job" 30
    [ "$status" -eq 0 ] || { cat twin.out >&2; return 1; }
    grep -q "is email 'cvoss@example.com'" twin.out
}

# The reply FIFO removed by something else between its open and its lock
# (its lock waits 2 s meanwhile): the client does not keep a FIFO that no
# name leads the server to, but makes a new one, and is answered.
@test "a reply FIFO removed before it is locked is made anew" {
    need_strace
    start_server
    exec 7>requests.fifo
    spawn client strace -qq -o /dev/null -e trace=flock -e inject=flock:delay_enter=2000000:when=1 \
        rosterq "Ada Quill" >client.out 2>&1 3>&-
    await_one_reply_fifo
    rm "$fifo"
    wait_bounded "$client_job" 30
    [ "$status" -eq 0 ] || { cat client.out >&2; return 1; }
    grep -q "is email 'ada@example.com'" client.out
}

# On a file system that keeps whole seconds, a client killed with its
# record queued and the next one under its pid share inode and times: the
# old record must not be answered into the new client's FIFO.
@test "whole-second timestamps: an old record never reaches a later FIFO of its name" {
    start_server_for_twins whole-seconds
    kill_queued_client "Ada Quill"
    [ -p 1.fifo ]  # left behind, with its record queued
    spawn client unshare --pid --fork rosterq "Clara Voss" >client.out 2>&1 3>&-
    fifo_state wait-queued 20 requests.fifo 1024
    kill -CONT "$server"
    wait_bounded "$client_job"
    [ "$status" -eq 0 ] || { cat client.out >&2; return 1; }
    grep -qx "CLIENT     1: response for name 'Clara Voss' is email 'cvoss@example.com'" client.out
    grep -q "dropped request for '1.fifo': not the FIFO the request was made for" server.log
}

# A server that writes an old record's answer into the FIFO rosterq has
# just made holds a shared lock on it meanwhile. Held up (here for 3 s,
# while rosterq's lock waits 1 s), it is waited out: the FIFO is not
# refused as another client's, and the lookup is answered. Held past
# rosterq's bound of 10 s, the lookup ends with status 2 and removes the
# FIFO it made; so does a lock that fails for good (strace fails each flock
# with EAGAIN), said as another's lock, since the FIFO is still ours.
@test "a server's shared lock on the FIFO just made is waited out, within a bound" {
    need_strace
    start_server
    exec 7>requests.fifo
    # held for (s), or "never": each lock fails | status | what rosterq says
    rows=(
        "3|0|is email 'ada@example.com'"
        "never|2|rosterq: cannot lock '%s': another process held a lock on it for 10 s"
        "30|2|rosterq: cannot lock '%s': a server held a lock on it for 10 s"
    )
    for row in "${rows[@]}"; do
        IFS='|' read -r held want said <<<"$row"
        holder_job=
        if [ "$held" = never ]; then
            # -D: strace runs beside rosterq, which keeps the job's pid.
            spawn client strace -D -qq -o /dev/null -e trace=flock -e inject=flock:error=EAGAIN \
                rosterq "Ada Quill" >client.out 2>&1 3>&-
            fifo=$client.fifo
        else
            spawn client strace -qq -o /dev/null -e trace=flock -e inject=flock:delay_enter=1000000:when=1 \
                rosterq "Ada Quill" >client.out 2>&1 3>&-
            await_one_reply_fifo
            spawn holder flock -s "$fifo" sleep "$held" 3>&-
        fi
        wait_bounded "$client_job" 30
        # shellcheck disable=SC2059  # the row's text, with the FIFO's name
        [ "$status" -eq "$want" ] && grep -qF "$(printf "$said" "$fifo")" client.out ||
            { echo "held $held: status $status" >&2; cat client.out >&2; return 1; }
        [ -z "$holder_job" ] || { end_job "$holder_job"; wait_bounded "$holder_job"; }
        no_reply_fifos
    done
}

# A stale FIFO at rosterq's name, locked shared by a server that writes an
# old record's answer into it, is waited out too: once the server lets go,
# rosterq removes the FIFO, makes its own and is answered. The holder (a
# write end alone, so that the FIFO has no reader) lets go once rosterq's
# trace shows it has found the lock held twice.
@test "a server's shared lock on a stale FIFO at rosterq's name is waited out" {
    need_strace
    start_server
    exec 7>requests.fifo
    # shellcheck disable=SC2016  # expanded by the inner shell
    start_job bash -c 'mkfifo $$.fifo && (exec 8<>$$.fifo 9>$$.fifo 8<&- && flock -s 9 &&
            echo $BASHPID >holder.pid && exec sleep 60) &
        for _ in $(seq 2000); do [ -s holder.pid ] && break; sleep 0.01; done
        exec strace -D -qq -o client.trace -e trace=flock rosterq "Kwame Asante"' \
        >client.out 2>client.err 3>&- 7>&-
    client=$(job_pid "$job") client_job=$job
    # shellcheck disable=SC2317  # called through await
    tried_twice() {
        local tries
        tries=$(grep -cE 'LOCK_EX\|LOCK_NB\) += -1 EAGAIN' client.trace 2>/dev/null) || true
        job_ended "$client_job" || [ "${tries:-0}" -ge 2 ]
    }
    await 20 "rosterq neither ended nor tried the stale FIFO's lock" tried_twice
    signal_ours TERM "$(cat holder.pid)"
    wait_bounded "$client_job"
    [ "$status" -eq 0 ] || { echo "status $status" >&2; cat client.out client.err >&2; return 1; }
    grep -qx "CLIENT *$client: response for name 'Kwame Asante' is email 'kwame@example.net'" client.out
    no_reply_fifos
}
