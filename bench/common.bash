# Shared by the benchmarks: a scratch directory, the floor program, a server
# that lasts across runs, and medians.

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck disable=SC2034  # used by the scripts that source this file
people=$bench_dir/../tests/directory.tsv  # the people the lookups ask for

# bench_init BUILD_DIR: sets $build and works in a new scratch directory.
bench_init() {
    build=$(realpath "$1")
    work=$(mktemp -d "${TMPDIR:-/tmp}/roster-bench.XXXXXX")
    trap 'exec 3>&-; kill "${server:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
    cd "$work" || exit
}

# The floor: a statically linked program that does nothing, as ./noop.
build_noop() { cc -O2 -static -o noop "$bench_dir/noop.c"; }

# Starts rosterd and holds requests.fifo open for writing, so that the
# server lasts across the runs; the hold ends with the script.
start_held_server() {
    "$build/rosterd" >server.log &
    server=$!
    for _ in $(seq 1000); do grep -qs "created new" server.log && break; sleep 0.01; done
    exec 3>requests.fifo
}

# Microseconds since $1, a value of $EPOCHREALTIME.
since_us() {
    local end=$EPOCHREALTIME
    echo $((${end/./} - ${1/./}))
}

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
