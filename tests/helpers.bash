# Helpers for the tests that run the real rosterd and rosterq in a scratch
# directory. ROSTER_BIN names the build directory, ROSTER_TOOLS the one with
# fifo_state, ROSTER_PEOPLE the list of people. Every wait is bounded, and
# every wait is for something the programs show: a log line, a file, the
# state of a FIFO. Every process a test starts carries the test's mark,
# ROSTER_TEST_CASE, and is ended with the test, passed or failed.

# shellcheck source=processes.bash
source "$BATS_TEST_DIRNAME/processes.bash"

setup() {
    export ROSTER_TEST_CASE=$BATS_TEST_TMPDIR
    local dir
    for dir in "$ROSTER_BIN" "$ROSTER_TOOLS"; do
        [[ $dir == /* ]] || { echo "ROSTER_BIN and ROSTER_TOOLS must be absolute paths" >&2; return 1; }
    done
    PATH=$ROSTER_BIN:$ROSTER_TOOLS:$PATH
    cd "$BATS_TEST_TMPDIR" || exit 1
    jobs_dir=$BATS_TEST_TMPDIR/.jobs
    mkdir "$jobs_dir"
    # shellcheck disable=SC2034  # set by start_server, for the tests
    server='' server_job=''
    load_people
}

# Passed or failed, the test's processes end and its directories go; a
# failed test's are kept, and the failure says where (keep_if_failed).
teardown() {
    local ended=0 outside=()
    cd "$BATS_TEST_TMPDIR" || return 1
    # Servers, clients, holders of files and what they run, in whatever
    # process group or session, and the jobs' subshells.
    end_test_processes || ended=1
    [ ! -f mounted ] || umount -l "$(cat mounted)"
    [ ! -f outside ] || mapfile -t outside <outside
    [ "$ended" -eq 0 ] || BATS_TEST_COMPLETED=
    keep_if_failed "$BATS_TEST_TMPDIR" "${outside[@]}"
    [ ${#outside[@]} -eq 0 ] || rm -rf -- "${outside[@]}"
    return "$ended"
}

# shared_scratch: makes a directory in $TMPDIR, outside bats' own (which
# only their owner may enter), removed with the test; prints its path.
shared_scratch() {
    mktemp -d "${TMPDIR:-/tmp}/roster-shared.XXXXXX" | tee -a "$BATS_TEST_TMPDIR/outside"
}

# need_reachable_by_nobody DIR...: skips the test where user nobody cannot
# enter each DIR: a directory above it that is closed to others (a build
# in a private directory) keeps out the other user that the test needs.
need_reachable_by_nobody() {
    local dir
    for dir in "$@"; do
        runuser -u nobody -- test -x "$dir" ||
            skip "user nobody cannot enter '$dir': a directory above it is closed to others"
    done
}

# await SECONDS FAILURE COMMAND...: runs COMMAND every 10 ms until it
# succeeds; says "FAILURE within SECONDS s" and fails if it has not by then.
await() {
    local bound=$1 failure=$2 deadline=$((SECONDS + $1))
    shift 2
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || { echo "$failure within $bound s" >&2; return 1; }
        sleep 0.01
    done
}

# Whether one reply FIFO is in the directory and has its reader, the client
# that made it; sets $fifo to its name.
one_reply_fifo_with_reader() {
    fifo=$(find . -maxdepth 1 -name '*.fifo' ! -name requests.fifo -printf '%f\n') &&
        [ -n "$fifo" ] && fifo_state wait-reader 1 "$fifo"
}

await_one_reply_fifo() {
    await 20 "no reply FIFO with a reader" one_reply_fifo_with_reader
}

# have_strace: whether strace is installed; if so, the sanitizers' leak
# check is off from then on, since it cannot run under ptrace.
have_strace() {
    command -v strace >/dev/null || return 1
    export ASAN_OPTIONS=detect_leaks=0
}
# need_strace: skips the test without strace; see have_strace.
need_strace() { have_strace || skip "strace is not installed"; }

# Whether a pid namespace can be made here; need_pid_namespace skips the
# test where it cannot.
have_pid_namespace() { unshare --pid --fork true 2>/dev/null; }
need_pid_namespace() { have_pid_namespace || skip "cannot make a pid namespace here"; }

is_traced() { [ "$(awk '/^TracerPid:/ {print $2}' "/proc/$1/status")" != 0 ]; }

# await_tracer PID: waits until a tracer has attached to PID; fails loudly
# when none has within 20 s.
await_tracer() {
    await 20 "no tracer attached to $1" is_traced "$1"
}

# Sets names[] and emails[]: the people of the directory, and last a name
# that is not in it.
load_people() {
    names=() emails=()
    local name email
    while IFS=$'\t' read -r name email; do
        names+=("$name")
        emails+=("$email")
    done <"$ROSTER_PEOPLE"
    names+=("No Such Person")
    emails+=("NOT FOUND")
}

# await_line FILE TEXT [SECONDS]: waits until a line of FILE contains TEXT.
await_line() {
    await "${3:-20}" "no line with '$2' in $1" grep -qsF -- "$2" "$1" ||
        { echo "$1 holds:" >&2; cat "$1" >&2; return 1; }
}

# Starts rosterd in the background and returns once it has made its FIFO,
# from when on a client finds it; sets $server and $server_job (see spawn).
# Fd 3 is bats' own: closed for it.
start_server() {
    rm -f server.log  # a log of an earlier server here must not count
    spawn server rosterd >server.log 2>server.err 3>&-
    await_line server.log "created new requests.fifo, now opening it"
}

# Starts peer_server, the plain server of the protocol (its argument
# "lock": one that locks requests.fifo), and returns once it has made its FIFO.
start_peer_server() {  # start_peer_server [lock]
    spawn server peer_server "$ROSTER_PEOPLE" "$@" >peer.log 2>&1 3>&-
    await_line peer.log "created new requests.fifo"
}

# Starts rosterd and stops it once it reads "requests.fifo": a server that
# is alive but does not answer. Fd 7 holds the FIFO open for writing, so
# that the server, once continued, does not see its end.
start_stopped_server() {
    start_server
    exec 7>requests.fifo
    await_line server.log "listening for requests"
    kill -STOP "$server"
    # kill only asks: a server that a record wakes before it stops reads that
    # record first. Wait until it has stopped (the state field of proc(5)).
    await 20 "rosterd $server did not stop" is_stopped "$server"
}

# whole_second_fs: the test goes on in a directory of a loop-mounted ext4
# with 128-byte inodes, which keeps whole seconds; skipped where it cannot.
whole_second_fs() {
    [ "$(id -u)" -eq 0 ] || skip "needs root, to mount a file system"
    command -v mkfs.ext4 >/dev/null || skip "mkfs.ext4 is not installed"
    truncate -s 16M coarse.img
    mkfs.ext4 -q -F -I 128 coarse.img >/dev/null 2>&1 || skip "mkfs.ext4 failed"
    mkdir coarse
    mount -o loop coarse.img coarse 2>/dev/null || skip "cannot mount a loop device here"
    echo "$PWD/coarse" >mounted
    cd coarse || return
}

# start_server_for_twins [strace] [whole-seconds]: the start of a test of
# two clients of one pid, twins in pid namespaces of their own or a pid
# used again: skips the test where no pid namespace can be made, or where
# what is asked for is missing (strace; a file system that keeps whole
# seconds, see whole_second_fs, in which the test then goes on), and starts
# a stopped server (start_stopped_server).
start_server_for_twins() {
    need_pid_namespace
    local need
    for need in "$@"; do
        case $need in
        strace) need_strace ;;
        whole-seconds) whole_second_fs ;;
        *) echo "start_server_for_twins: no such need: $need" >&2; return 1 ;;
        esac
    done
    start_stopped_server
}

is_stopped() { [ "$(cut -d' ' -f3 "/proc/$1/stat")" = T ]; }

# check STATUS NAME TEXT: one lookup ends with STATUS and TEXT in its output.
check() {
    run timeout 20 rosterq "$2"
    if [ "$status" -ne "$1" ] || [[ $output != *"$3"* ]]; then
        echo "expected status $1 and output containing: $3" >&2
        echo "got status $status and output:" >&2
        echo "$output" >&2
        return 1
    fi
}

# answered FILE I: FILE is the output of a lookup of person I, and ends with
# that person's answer.
answered() {
    grep -qF "response for name '${names[$2]}' is email '${emails[$2]}'" "$1" || {
        echo "lookup of '${names[$2]}' in $1:" >&2
        cat "$1" >&2
        return 1
    }
}

# What a refused file must keep: type, inode, links, owner, mode and times.
file_stat() { stat -c '%F %i %h %u %a %y %z' -- "$1" 2>&1; }
export -f file_stat

no_reply_fifos() {
    run find . -name '*.fifo' ! -name requests.fifo
    [ -z "$output" ] || { echo "left behind: $output" >&2; return 1; }
}

# Starts rosterq in the background with the process id it will have, so that
# a file can be put at its reply FIFO's path first: $1 is a shell command run
# with $fifo set, the rest is rosterq's argument. What is at the path then,
# before rosterq runs, goes into before.stat. Sets $client, $client_job
# and $fifo.
start_client_as() {
    local prepare=$1
    shift
    # shellcheck disable=SC2016  # expanded by the inner shell
    spawn client bash -c 'fifo=$$.fifo; eval "$1"; shift; file_stat "$fifo" >before.stat
        exec rosterq "$@" >client.out 2>client.err' _ "$prepare" "$@" 3>&-
    # shellcheck disable=SC2034,SC2154  # for the tests that call this; set by spawn
    fifo=$client.fifo
}

# await_reply_fifos PID...: waits until each of these clients holds its reply
# FIFO open, which it does from before it sends its request.
await_reply_fifos() {
    local pid fifos=()
    for pid in "$@"; do fifos+=("$pid.fifo"); done
    fifo_state wait-reader 30 "${fifos[@]}"
}

# start_waiting_client NAME: starts a lookup of NAME against a stopped server
# and returns once its request is queued. Sets $client and $client_job.
start_waiting_client() {
    spawn client rosterq "$1" >client.out 2>client.err 3>&-
    await_reply_fifos "$client"
    fifo_state wait-queued 20 requests.fifo 512
}

# A record field on standard output: the text (printf %b escapes work),
# NUL-padded to 256 bytes, or cut there, so that a longer one has no NUL.
field() { { printf '%b' "$1"; head -c 256 /dev/zero; } | head -c 256; }
record() { field "$1" && field "$2"; }

# Writes standard input into "requests.fifo" as one record, in one write.
send_raw() { timeout 10 dd of=requests.fifo bs=512 count=1 iflag=fullblock status=none; }

# Sets $seed from ROSTER_SEED, or a new one, seeds $RANDOM with it and shows
# it, so that a failing run can be replayed.
seed_random() {
    seed=${ROSTER_SEED:-$(( $(date +%s%N) % 1000000007 ))}
    RANDOM=$seed
    echo "# random seed $seed (ROSTER_SEED=$seed replays it)" >&3
}

# kill_queued_client NAME [COMMAND...]: a rosterq, run by COMMAND (a
# tracer, say) as the first process of a pid namespace of its own, so that
# a client started the same way gets its pid, looks NAME up from a stopped
# server and is killed once its record is queued; returns once its FIFO,
# $fifo, left behind, has lost its reader (its end closes as it dies, which
# may be a moment after).
kill_queued_client() {
    local name=$1 killed killed_job status
    shift
    spawn killed unshare --pid --fork --kill-child "$@" rosterq "$name" >killed.out 2>&1 3>&-
    await_one_reply_fifo
    fifo_state wait-queued 20 requests.fifo 512
    signal_ours KILL "$killed"
    wait_bounded "$killed_job"
    # shellcheck disable=SC2317  # called through await
    no_reader() { ! fifo_state wait-reader 0 "$fifo"; }
    await 20 "the killed client's FIFO still has its reader" no_reader
}
