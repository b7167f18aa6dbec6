#!/usr/bin/env bats
# Failures made with strace: a file put at a name before a program opens,
# locks or marks what is there; and each step of the client failing. The
# sweep of every call is tests/sweep.bats. Every wait is bounded.

# shellcheck disable=SC2154  # spawn NAME sets $NAME and $NAME_job
# shellcheck source=helpers.bash
source "$BATS_TEST_DIRNAME/helpers.bash"
bats_require_minimum_version 1.5.0

# The tables below run each row to its end and name every row that fails.
# A row's steps are checked one by one (a function called in a test of its
# status runs without errexit), and what a row started is ended after it.
end_row() {
    exec 7>&- 8<&- 9<&-
    # A process may end between the signals, which fails a kill: no matter.
    end_test_processes || true
    cd "$BATS_TEST_TMPDIR" || return 1
}

# start_stopped OUT ERR PROGRAM [ARG...]: starts PROGRAM stopped before its
# first call, a shell that stops itself and then becomes PROGRAM, so that a
# tracer can join it from its start. Sets $pid and $pid_job.
start_stopped() {
    local out=$1 err=$2
    shift 2
    spawn pid bash -c 'kill -STOP $$ && exec "$@"' _ "$@" >"$out" 2>"$err" 3>&-
    await 20 "process $pid did not stop" is_stopped "$pid"
}

# hold_at STEP PID PATH [WHEN SHOWN]: joins the stopped PID with strace,
# which holds at its start every open (STEP open), lock (STEP lock) or look
# by name (STEP look) of PATH, and of nothing else, from the WHENth on
# (strace's form, 1+ if not given); lets PID go on, and returns once PID is
# held at the first such call, what it did before behind it, which the
# trace shows as SHOWN. Sets $tracer; release lets the call go on.
hold_at() {
    local calls=open,openat shown="\"$3\", O_" when=${4:-1+}
    case $1 in
    lock) calls=flock shown="flock(" ;;
    look) calls=newfstatat shown="newfstatat(AT_FDCWD, \"$3\"" ;;
    esac
    [ -z "${5:-}" ] || shown=$5
    spawn tracer strace -qq -o hold.trace -p "$2" -P "$3" -P "$PWD/$3" -e trace="$calls" \
        -e inject="$calls:delay_enter=60000000:when=$when" 2>hold.err 3>&-
    await_tracer "$2" && kill -CONT "$2" && await_line hold.trace "$shown"
}
release() {
    signal_job TERM "$tracer_job" || true
    wait_bounded "$tracer_job"  # strace ends by the signal, once it has let go
}

# swap PATH KIND: puts in one rename a new file at PATH: a FIFO holding a
# record and held open (fd 8), a regular file, or a symbolic link to one.
# Keeps in $kept what each must keep.
swap() {
    case $2 in
    fifo) mkfifo swap.new && exec 8<>swap.new && record decoy.fifo "Ada Quill" >&8 ;;
    file) echo keep >swap.new ;;
    symlink) echo keep >target && ln -s target swap.new ;;
    esac || return 1
    mv -T swap.new "$1" || return 1
    kept=$(file_stat "$1" && { [ ! -e target ] || file_stat target; })
}

# unused PATH KIND: the file that swap put at PATH is as it was: never
# written, read, removed or renamed. settled JOB PATH KIND: JOB has ended,
# or has used that file; what a wait for the end of JOB waits for, so that
# a use is seen as it happens.
settled() { job_ended "$1" || ! unused "$2" "$3" 2>/dev/null; }
unused() {
    local now
    now=$(file_stat "$1" && { [ ! -e target ] || file_stat target; })
    [ "$now" = "$kept" ] || { echo "$1 was: $kept; is: $now" >&2; return 1; }
    case $2 in
    fifo) fifo_state wait-queued 0 "$1" 512 && ! fifo_state wait-queued 0 "$1" 513 2>/dev/null ;;
    file) [ "$(cat "$1")" = keep ] ;;
    symlink) [ "$(readlink "$1")" = target ] && [ "$(cat target)" = keep ] ;;
    esac || { echo "$1 was used" >&2; return 1; }
}

# The places that look at a path and then use what they open there, each
# with the file at the path replaced after the look, before the open (STEP
# open), or after the open, before the lock (STEP lock): the server's own
# new requests.fifo, a reply FIFO, the server's drop mark (held at its look
# by name, STEP look), and the client's requests.fifo, its own new FIFO and
# a stale one that it would remove.
swap_at_server_start() {  # STEP KIND WORDS
    start_stopped server.log server.err rosterd || return 1
    server=$pid server_job=$pid_job
    hold_at "$1" "$server" requests.fifo && swap requests.fifo "$2" && release || return 1
    await 20 "rosterd neither ended nor used requests.fifo" settled "$server_job" requests.fifo "$2" &&
        unused requests.fifo "$2" || return 1
    wait_bounded "$server_job"
    [ "$status" -eq 2 ] || { echo "status $status" >&2; return 1; }
    grep '^rosterd: ' server.err | grep -qF "$3" || { cat server.err >&2; return 1; }
    ! grep -q "received request" server.log || { echo "it served a record" >&2; return 1; }
}
swap_at_reply() {  # STEP KIND
    start_stopped_server && start_waiting_client "Ada Quill" || return 1
    hold_at "$1" "$server" "$client.fifo" && swap "$client.fifo" "$2" && release || return 1
    await 20 "the record was neither answered nor dropped" grep -qs \
        -e "dropped request for '$client.fifo': " -e "closing connection to fifo '$client.fifo'" server.log &&
        unused "$client.fifo" "$2" || return 1
    grep -q "dropped request for '$client.fifo': " server.log || { cat server.log >&2; return 1; }
    wait_bounded "$client_job"
    if [ "$status" -ne 2 ] || ! grep -q '^rosterq: ' client.err; then
        echo "the client: status $status" >&2
        cat client.err >&2
        return 1
    fi
    check 0 "Clara Voss" "is email 'cvoss@example.com'"
}
# The same for a record without identity, as a plain client sends it:
# answered by name, so only a file that is no FIFO shows the checks of the
# open.
swap_at_plain_reply() {  # STEP KIND
    start_stopped_server && mkfifo plain.fifo && exec 9<>plain.fifo || return 1
    record plain.fifo "Ada Quill" | send_raw && fifo_state wait-queued 20 requests.fifo 512 || return 1
    hold_at "$1" "$server" plain.fifo && swap plain.fifo "$2" && release || return 1
    await 20 "the record was neither answered nor dropped" grep -qs \
        -e "dropped request for 'plain.fifo': " -e "closing connection to fifo 'plain.fifo'" server.log &&
        unused plain.fifo "$2" || return 1
    grep -q "dropped request for 'plain.fifo': " server.log || { cat server.log >&2; return 1; }
}
# A marked record dropped once its client was killed: the server marks
# the drop by name on the FIFO of that identity, as a look by name shows
# it, since a newcomer of that pid may put its own FIFO there meanwhile.
# Whatever was put at the name before that look is left as it is.
swap_at_drop() {  # STEP KIND
    start_stopped_server && start_waiting_client "Ada Quill" || return 1
    signal_job KILL "$client_job" || return 1
    wait_bounded "$client_job"
    # The server's second open of the FIFO, after its try of a write end:
    # the one that judges the FIFO before the drop mark goes on it.
    hold_at "$1" "$server" "$client.fifo" 2 "O_PATH" && swap "$client.fifo" "$2" && release || return 1
    await 20 "the record was not dropped" grep -qs "dropped request for '$client.fifo': " server.log &&
        unused "$client.fifo" "$2" || return 1
    check 0 "Clara Voss" "is email 'cvoss@example.com'"
}
swap_at_client() {  # WHICH STEP KIND WORDS, WHICH request, new or stale
    local which=$1
    shift
    start_server && exec 7>requests.fifo || return 1
    start_stopped client.out client.err rosterq "Ada Quill" || return 1
    client=$pid client_job=$pid_job
    local path=$client.fifo
    [ "$which" != request ] || path=requests.fifo
    [ "$which" != stale ] || mkfifo "$path" || return 1
    hold_at "$1" "$client" "$path" && swap "$path" "$2" && release || return 1
    await 20 "rosterq neither ended nor used $path" settled "$client_job" "$path" "$2" &&
        unused "$path" "$2" || return 1
    wait_bounded "$client_job"
    [ "$status" -eq 2 ] || { echo "status $status" >&2; cat client.out client.err >&2; return 1; }
    grep -qF "$3" client.err || { cat client.err >&2; return 1; }
    [ -z "$(find . -maxdepth 1 -type p ! -name requests.fifo)" ] ||
        { echo "left: $(find . -maxdepth 1 -type p)" >&2; return 1; }
}
swap_at_request() { swap_at_client request "$@"; }
swap_at_new() { swap_at_client new "$@"; }
swap_at_stale() { swap_at_client stale "$@"; }

@test "a file put at a name before it is opened, locked or marked is never used" {
    need_strace
    # where | before which step | the file put there | what the program says
    cases=(
        "server_start|open|fifo|'requests.fifo' was replaced while the server started"
        "server_start|open|file|'requests.fifo' was replaced while the server started"
        "server_start|open|symlink|'requests.fifo'"
        "reply|open|fifo|"
        "reply|open|file|"
        "reply|open|symlink|"
        "plain_reply|open|file|"
        "plain_reply|open|symlink|"
        "drop|open|fifo|"
        "drop|open|file|"
        "drop|open|symlink|"
        "request|open|file|'requests.fifo' is not a FIFO"
        "request|open|symlink|cannot use 'requests.fifo': it is a symbolic link"
        "new|open|file|a regular file is in the way"
        "new|open|symlink|a symbolic link is in the way"
        "new|lock|file|a regular file is in the way"
        "stale|open|file|a regular file is in the way"
        "stale|open|symlink|a symbolic link is in the way"
        "stale|lock|file|a regular file is in the way"
    )
    failed=()
    for row in "${cases[@]}"; do
        IFS='|' read -r where step kind words <<<"$row"
        mkdir "$where-$step-$kind" && cd "$where-$step-$kind"
        "swap_at_$where" "$step" "$kind" "$words" || failed+=("at $where, a $kind put in place before the $step")
        end_row
    done
    [ ${#failed[@]} -eq 0 ] || { printf 'failed: %s\n' "${failed[@]}" >&2; return 1; }
}

# rosterq's own reply FIFO renamed to requests.fifo after rosterq looked
# there, before it opens it: the record it sends comes back as the reply,
# which holds NUL bytes and is no address.
@test "rosterq's own reply FIFO put at requests.fifo: its record is no answer, status 2" {
    command -v strace >/dev/null || skip "strace is not installed"
    export ASAN_OPTIONS=detect_leaks=0  # no leak check under ptrace
    start_server
    exec 7>requests.fifo
    start_stopped client.out client.err rosterq "Ada Quill"
    client=$pid client_job=$pid_job
    hold_at open "$client" requests.fifo
    mv -T "$client.fifo" requests.fifo
    release
    wait_bounded "$client_job"
    [ "$status" -eq 2 ] || { cat client.out client.err >&2; return 1; }
    grep -qF "rosterq: the reply in '$client.fifo' holds a NUL byte" client.err
    run ! grep -q "is email" client.out
    exec 7>&-
}

# client_step_fails STALE CALL ERRNO WHEN PATH WORDS: a lookup, with a
# stale FIFO at its reply FIFO's path first if STALE is not empty (and
# held locked, shared, through a write end alone if STALE is "held", as a
# server holds one for a moment), whose
# CALL on PATH fails with ERRNO at WHEN; PATH and WORDS may name $fifo and
# $PWD. It must end with status 2 and "rosterq: WORDS", and leave what was
# there as it was, and nothing more.
client_step_fails() {
    local stale=$1 call=$2 errno=$3 when=$4 path words before
    start_server && exec 7>requests.fifo || return 1
    start_stopped client.out client.err rosterq "Ada Quill" || return 1
    client=$pid client_job=$pid_job fifo=$pid.fifo
    eval "path=$5 words=\"$6\""
    [ -z "$stale" ] || mkfifo "$fifo" || return 1
    if [ "$stale" = held ]; then
        # shellcheck disable=SC2094  # the FIFO opened twice, to keep a write end alone
        (exec 8<>"$fifo" 9>"$fifo" 8<&- && flock -s 9 && touch held && exec sleep 60) 3>&- &
        await 20 "the stale FIFO was not locked" test -e held || return 1
    fi
    before=$(file_stat "$fifo")
    spawn tracer strace -qq -o /dev/null -p "$client" -P "$path" -P "$PWD/$path" -e trace="$call" \
        -e inject="$call:error=$errno:when=$when" 2>trace.err 3>&-
    await_tracer "$client" && kill -CONT "$client" || return 1
    wait_bounded "$client_job" 40  # a step tried again for 10 s, under strace
    if [ "$status" -ne 2 ] || [ "$(cat client.err)" != "rosterq: $words" ]; then
        echo "status $status, and:" >&2
        cat client.err >&2
        return 1
    fi
    [ "$(file_stat "$fifo")" = "$before" ] || { echo "$fifo was: $before; is: $(file_stat "$fifo")" >&2; return 1; }
    [ -z "$(find . -maxdepth 1 -type p ! -name requests.fifo ! -name "$fifo")" ] ||
        { echo "left: $(find . -maxdepth 1 -type p)" >&2; return 1; }
}

@test "each failure of the client's own steps: status 2, its message, nothing left" {
    need_strace
    # rosterq tries none of its own steps again: each failure ends the
    # lookup; a call interrupted without end is made again only so often.
    # a stale FIFO first | call | errno | when | path | the message after "rosterq: "
    cases=(
        "|mknodat|EACCES|1|\$fifo|cannot create '\$fifo': Permission denied; run rosterd and rosterq in a directory that you may write to"
        "|newfstatat|EACCES|1|\$fifo|cannot examine '\$fifo': Permission denied"
        "|newfstatat|EACCES|2|\$fifo|cannot open '\$fifo': Permission denied"
        "|newfstatat|EACCES|3|\$fifo|cannot examine '\$fifo': Permission denied"
        "|openat|EACCES|1|\$fifo|cannot open '\$fifo': Permission denied"
        "|flock|EINVAL|1|\$fifo|cannot lock '\$fifo': Invalid argument"
        "|ioctl|EIO|1|\$fifo|cannot empty '\$fifo': Input/output error"
        "|utimensat|EROFS|1|\$fifo|cannot mark '\$fifo': Read-only file system"
        "stale|newfstatat|EACCES|2|\$fifo|cannot examine '\$fifo': Permission denied"
        "stale|openat|EACCES|1|\$fifo|cannot open '\$fifo': Permission denied"
        "stale|openat|EACCES|2|\$fifo|cannot open '\$fifo': Permission denied"
        "stale|flock|EINVAL|1|\$fifo|cannot lock '\$fifo': Invalid argument"
        "held|flock|ENOLCK|2|\$fifo|cannot lock '\$fifo': No locks available"
        "stale|unlink|EACCES|1+|\$fifo|cannot replace '\$fifo': Permission denied"
        "|newfstatat|EACCES|1|requests.fifo|cannot open 'requests.fifo': Permission denied"
        "|openat|EACCES|1|requests.fifo|cannot open 'requests.fifo': Permission denied"
        "|openat|EMFILE|1+|requests.fifo|cannot open 'requests.fifo': Too many open files"
        "|openat|ENXIO|1+|requests.fifo|no server is running in '\$PWD': nobody reads 'requests.fifo' (a server ends half a second after its last client, unless it was started with -k); start rosterd in that directory, or run rosterq in the server's directory"
        "|openat|EINTR|1+|requests.fifo|cannot open 'requests.fifo': Interrupted system call"
        "|write|EINTR|1+|requests.fifo|cannot send the request to 'requests.fifo': Interrupted system call"
        "|read|EINTR|1+|\$fifo|cannot read the reply from '\$fifo': Interrupted system call"
        "|write|EINTR|1+|client.out|cannot write to standard output: Interrupted system call"
    )
    failed=()
    for i in "${!cases[@]}"; do
        IFS='|' read -r stale call errno when path words <<<"${cases[i]}"
        mkdir "$i" && cd "$i"
        client_step_fails "$stale" "$call" "$errno" "$when" "$path" "$words" ||
            failed+=("$call failing with $errno ($when) on $path")
        end_row
    done
    [ ${#failed[@]} -eq 0 ] || { printf 'failed: %s\n' "${failed[@]}" >&2; return 1; }
}

# A directory that the user may not write to (or a read-only file system):
# the server says what to do, as the client does (above).
@test "rosterd refused the making of requests.fifo: status 2, saying what to do" {
    need_strace
    # errno | the message after "rosterd: "
    cases=(
        "EACCES|cannot create 'requests.fifo': Permission denied; start rosterd in a directory that you may write to"
        "EROFS|cannot create 'requests.fifo': Read-only file system; start rosterd in a directory that you may write to"
        "ENOSPC|cannot create 'requests.fifo': No space left on device"
    )
    for row in "${cases[@]}"; do
        IFS='|' read -r errno words <<<"$row"
        run --separate-stderr timeout 20 strace -qq -o /dev/null -e trace=mknodat \
            -e inject=mknodat:error="$errno" rosterd 3>&-
        # shellcheck disable=SC2154  # stderr is set by run --separate-stderr
        [ "$status" -eq 2 ] && [ "$stderr" = "rosterd: $words" ] ||
            { echo "$errno: status $status, said: $stderr" >&2; return 1; }
        [ ! -e requests.fifo ]
    done
}
