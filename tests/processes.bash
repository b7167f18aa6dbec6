# The processes of a test, and what it leaves.
#
# Processes known by a mark in their environment, NAME=VALUE, which every
# process started after the mark was exported inherits (setsid, a holder
# such as flock and what it runs, a server under runuser or strace alike).
# A shell's own /proc/PID/environ is what it was started with, so the shell
# that exported the mark, and the subshells it forks, are not among them.
# They are found and signalled by ROSTER_TOOLS/marked, which holds each by
# a descriptor from the moment it finds it: never a pid gathered earlier,
# which another process may have taken since.

# list_marked NAME VALUE: "PID: COMMAND LINE" of each live process so marked.
list_marked() { env -u "$1" "$ROSTER_TOOLS/marked" list "$1" "$2"; }

# end_marked NAME VALUE: ends every process so marked, with SIGTERM and, for
# what is still there after half a second, SIGKILL; a stopped one is
# continued, so that it sees the SIGTERM. Returns once none is left.
end_marked() { env -u "$1" "$ROSTER_TOOLS/marked" end "$1" "$2"; }

# signal_ours SIGNAL PID: sends SIGNAL (a name, as kill takes it) to PID if
# it is a process of this test, one that carries ROSTER_TEST_CASE; fails
# if it is not (it has ended, and the pid may be another's now).
signal_ours() {
    env -u ROSTER_TEST_CASE "$ROSTER_TOOLS/marked" signal "$(kill -l "$1")" "$2" \
        ROSTER_TEST_CASE "$ROSTER_TEST_CASE"
}

# Jobs: commands started in the background whose exit status is kept in a
# file of their own, not in the shell's memory of its children, which pid
# reuse spoils (a later child that gets the pid of one that ended makes
# bash forget that one: "wait: pid N is not a child of this shell"). A job
# is known by its number, which unlike a pid is never given twice. Its
# files are in $jobs_dir (set by the test's setup): N.job, its command,
# made first, which claims the number (a subshell of the test's shell may
# start jobs too); N.pid; and once it has ended N.status, each written in
# one write.
job_count=0 jobs_dir=${jobs_dir:-}

# start_job COMMAND...: starts COMMAND in the background, with the
# redirections given to start_job, as the one child of a subshell that
# writes its status; sets $job to its number. A program is run in place of
# that child, with the mark ROSTER_JOB=$jobs_dir/N in its environment; a
# function runs in the child, without errexit, and only the programs it
# runs carry the mark.
start_job() {
    local file clobber=+C
    [ -d "$jobs_dir" ] || { echo "start_job: no directory jobs_dir ('$jobs_dir')" >&2; return 1; }
    [[ $- != *C* ]] || clobber=-C
    set -C
    until job=$((job_count += 1)) && { : >"$jobs_dir/$job.job"; } 2>/dev/null; do :; done
    set "$clobber" -- "$@"
    file=$jobs_dir/$job
    printf '%s\n' "$*" >|"$file.job"
    {
        # Not stopped by a status other than 0, nor handed to the test's
        # trap for errors: this subshell only tells the status.
        set +eE
        trap - ERR
        # Nor does it keep what the shell keeps open only until its next
        # exec: the copies of descriptors that the redirections of the call
        # replaced (start_job 7>&- would hold fd 7 open else).
        local fd key flags
        for fd in /proc/"$BASHPID"/fd/*; do
            fd=${fd##*/}
            [ "$fd" -gt 2 ] || continue
            flags=0
            while read -r key flags; do [ "$key" != flags: ] || break; done \
                2>/dev/null <"/proc/$BASHPID/fdinfo/$fd" || continue
            ((8#$flags & 8#2000000)) && exec {fd}>&-
        done
        (
            echo "$BASHPID" >"$file.pid"
            export ROSTER_JOB=$file
            [ "$(type -t "$1")" != file ] || exec "$@"
            "$@"
        )
        echo $? >"$file.status"
    } &
}

# job_command N: what job N runs.
job_command() { cat "$jobs_dir/$1.job" 2>/dev/null; }

# spawn NAME COMMAND...: start_job COMMAND..., and sets $NAME to its pid
# and $NAME_job to its number.
spawn() {
    local name_=$1 pid_
    shift
    start_job "$@"
    printf -v "${name_}_job" %s "$job"
    pid_=$(job_pid "$job") || return
    printf -v "$name_" %s "$pid_"
}

# job_pid N: the pid of job N, once it has started (within 20 s).
job_pid() {
    local file=$jobs_dir/$1.pid deadline=$((SECONDS + 20))
    until [ -s "$file" ]; do
        [ "$SECONDS" -lt "$deadline" ] || { echo "job $1 ($(job_command "$1")) did not start within 20 s" >&2; return 1; }
        sleep 0.01
    done
    cat "$file"
}

# job_ended N: whether job N has ended.
job_ended() { [ -s "$jobs_dir/$1.status" ]; }

# signal_job SIGNAL N: sends SIGNAL (a name, as kill takes it) to job N's
# process, if it still runs (it carries the job's mark); fails if not.
signal_job() {
    local pid
    pid=$(job_pid "$2") || return
    env -u ROSTER_JOB "$ROSTER_TOOLS/marked" signal "$(kill -l "$1")" "$pid" ROSTER_JOB "$jobs_dir/$2"
}

# end_job N: ends the processes of job N, by its mark.
end_job() { end_marked ROSTER_JOB "$jobs_dir/$1"; }

# wait_all SECONDS N...: waits at most SECONDS in all for the jobs numbered
# N, ending any still running then (which makes its status 137 or 143).
# Sets $failures to how many ended with a status other than 0, $statuses to
# each one's status, and $status to the last one's.
wait_all() {
    local bound=$1 deadline=$((SECONDS + $1)) n file
    shift
    failures=0 statuses=() status=
    for n in "$@"; do
        if ! [[ $n =~ ^[1-9][0-9]*$ ]] || [ ! -e "$jobs_dir/$n.job" ]; then
            echo "wait_all: no job $n (a job's number, not a pid)" >&2
            return 1
        fi
        file=$jobs_dir/$n.status
        while ! job_ended "$n" && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.02; done
        if ! job_ended "$n"; then
            echo "job $n ($(job_command "$n")) still running after the bound of $bound s" >&2
            end_job "$n"
            local again=$((SECONDS + 10))
            while ! job_ended "$n" && [ "$SECONDS" -lt "$again" ]; do sleep 0.02; done
        fi
        status=$(cat "$file" 2>/dev/null) || status="none (it would not end)"
        statuses+=("$status")
        [ "$status" = 0 ] || failures=$((failures + 1))
    done
}

# wait_bounded N [SECONDS]: waits at most SECONDS (20) for job N; sets $status.
wait_bounded() { wait_all "${2:-20}" "$1"; }

# end_test_processes: what a test's teardown does first: ends every process
# that carries the test's mark, then waits for each job's subshell to have
# written its status, so that nothing writes into the test's directory
# after it. Says what would not end, and fails then.
end_test_processes() {
    local file n deadline ok=0
    end_marked ROSTER_TEST_CASE "$ROSTER_TEST_CASE" || ok=1
    deadline=$((SECONDS + 20))
    for file in "$jobs_dir"/*.job; do
        [ -e "$file" ] || continue
        n=${file##*/} n=${n%.job}
        while ! job_ended "$n" && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.02; done
        job_ended "$n" || { echo "job $n ($(job_command "$n")) did not end with the test" >&2; ok=1; }
    done
    return "$ok"
}

# keep_if_failed DIR...: in the teardown of a test that failed, moves the
# directories DIR (the test's scratch directory first) to a new directory
# in ROSTER_KEEP (the build's test-failed/, where ctest and tests/bats-one
# run) and says where; a passing test's stay, to be removed as usual.
keep_if_failed() {
    [ "${BATS_TEST_COMPLETED:-}" != 1 ] || return 0
    local keep=${ROSTER_KEEP:-${TMPDIR:-/tmp}} kept dir name
    name=$(printf '%s' "${BATS_TEST_DESCRIPTION:-test}" | tr -c 'A-Za-z0-9._-' '-' | cut -c 1-60)
    if ! mkdir -p "$keep" || ! kept=$(mktemp -d "$keep/$(basename "$BATS_TEST_FILENAME" .bats).$name.XXXXXX"); then
        echo "# cannot keep what the failed test left in $keep" >&2
        return 1
    fi
    for dir in "$@"; do
        [ -e "$dir" ] || continue
        # The scratch directory's contents; the others as themselves.
        if [ "$dir" = "$1" ]; then
            find "$dir" -mindepth 1 -maxdepth 1 -exec mv -t "$kept" -- {} +
        else
            mv -- "$dir" "$kept/"
        fi
    done
    echo "# what the failed test left (its logs and outputs) is kept in $kept" >&2
}
