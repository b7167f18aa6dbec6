# Helpers for the tests that run the real rosterd and rosterq in a scratch
# directory. ROSTER_BIN names the build directory. Every wait is bounded.

setup() {
    PATH=$ROSTER_BIN:$PATH
    cd "$BATS_TEST_TMPDIR" || exit 1
    server=
}

teardown() {
    [ -z "$server" ] || kill -9 "$server" 2>/dev/null || true
}

# Starts rosterd in the background and waits until it reads "requests.fifo"
# or waits in its open for a first client. Fd 3 is bats' own: closed here.
start_server() {
    rm -f server.log  # a log of an earlier server here must not count
    rosterd >server.log 2>server.err 3>&- &
    server=$!
    for _ in $(seq 500); do
        [[ $(cat "/proc/$server/wchan" 2>/dev/null) == wait_for_partner ]] && return 0
        grep -q "listening for requests" server.log 2>/dev/null && return 0
        sleep 0.01
    done
    echo "rosterd did not start" >&2
    return 1
}

# Starts rosterd and stops it once it reads "requests.fifo": a server that
# is alive but does not answer.
start_stopped_server() {
    start_server
    exec 7>requests.fifo
    for _ in $(seq 500); do
        grep -q "listening for requests" server.log && break
        sleep 0.01
    done
    kill -STOP "$server"
    # Only once it has stopped may the hold go: a server still in its read
    # would see the end of the FIFO and end.
    for _ in $(seq 500); do
        [ "$(cut -d' ' -f3 "/proc/$server/stat")" = T ] && break
        sleep 0.01
    done
    exec 7>&-
}

# Waits at most $2 seconds (default 5) for process $1 to end; sets $status.
wait_bounded() {
    local pid=$1 tenths=$((${2:-5} * 10))
    for _ in $(seq "$tenths"); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
        echo "process $pid still running after ${2:-5} s" >&2
        kill -9 "$pid"
    fi
    status=0
    wait "$pid" || status=$?
}

# check STATUS NAME TEXT: one lookup ends with STATUS and TEXT in its output.
check() {
    run timeout 10 rosterq "$2"
    if [ "$status" -ne "$1" ] || [[ $output != *"$3"* ]]; then
        echo "expected status $1 and output containing: $3" >&2
        echo "got status $status and output:" >&2
        echo "$output" >&2
        return 1
    fi
}

no_reply_fifos() {
    run find . -name '*.fifo' ! -name requests.fifo
    [ -z "$output" ] || { echo "left behind: $output" >&2; return 1; }
}

# Starts rosterq in the background with the process id it will have, so that
# a file can be put at its reply FIFO's path first: $1 is a shell command run
# with $fifo set, the rest is rosterq's argument. Sets $client and $fifo.
start_client_as() {
    local prepare=$1
    shift
    bash -c 'fifo=$$.fifo; eval "$1"; shift; exec rosterq "$@" >client.out 2>client.err' \
        _ "$prepare" "$@" 3>&- &
    client=$!
    fifo=$client.fifo
}

# Waits at most 5 s until rosterq $1 waits for its reply (in poll).
await_waiting() {
    for _ in $(seq 500); do
        [[ $(cat "/proc/$1/wchan" 2>/dev/null) == *poll* ]] && return 0
        sleep 0.01
    done
    echo "rosterq $1 never came to wait for its reply" >&2
    return 1
}

# Waits at most $1 seconds in all for the processes named after it, killing
# any still running then. Sets $failures to how many ended with a non-zero
# status, and $statuses to each one's status.
wait_all() {
    local deadline=$((SECONDS + $1)) pid
    shift
    failures=0 statuses=()
    for pid in "$@"; do
        while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.05; done
        if kill -0 "$pid" 2>/dev/null; then
            echo "process $pid still running after the bound" >&2
            kill -9 "$pid"
        fi
        status=0
        wait "$pid" || status=$?
        statuses+=("$status")
        [ "$status" -eq 0 ] || failures=$((failures + 1))
    done
}

# A record field on standard output: the text (printf %b escapes work),
# NUL-padded to 256 bytes, or cut there, so that a longer one has no NUL.
field() { { printf '%b' "$1"; head -c 256 /dev/zero; } | head -c 256; }
record() { field "$1" && field "$2"; }

# Writes standard input into "requests.fifo" as one record, in one write.
send_raw() { timeout 5 dd of=requests.fifo bs=512 count=1 iflag=fullblock status=none; }
