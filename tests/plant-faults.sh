#!/usr/bin/env bash
# shellcheck disable=SC2016,SC2317  # the changes are Perl, with Perl's own $1; the tests and the stop are called through fault and trap
# Checks the tests themselves: plants, one at a time, a fault that some test
# is there to catch, rebuilds, runs that test, and reports each fault that
# no test noticed, how long each took to fail, and which were caught only
# by a wait running out (a test should fail at the fault, not at its
# bound). Works on a copy of the tracked files; the checkout is left as it
# is. Not part of ./test.sh: it takes about 30 minutes. With --check, it
# only makes sure that each plant still changes the code it names, which
# the suite does, so that a plant left behind by a change of the code is
# found at once.
# Usage: tests/plant-faults.sh [--check] [NAME-PATTERN]   (only the faults matching it)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
check_only=0
[ "${1:-}" != --check ] || { check_only=1; shift; }
only=${1:-}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/roster-faults.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
git ls-files -z | tar --null -T - -cf - | tar -C "$scratch" -xf -
cd "$scratch" || exit 1
[ "$check_only" -eq 1 ] || echo "== building a copy in $scratch"
if [ "$check_only" -eq 0 ] && ! { cmake -S . -B build -DCMAKE_CXX_COMPILER=g++ >/dev/null &&
    cmake --build build -j "$(nproc)" >/dev/null; }; then
    echo "the copy does not build" >&2
    exit 1
fi
export ROSTER_BIN=$PWD/build ROSTER_TOOLS=$PWD/build/tests ROSTER_PEOPLE=$PWD/tests/directory.tsv
# Built as the default build is, statically: the sweep runs.
export ROSTER_LINKING=static
export ROSTER_SOURCE=$PWD

caught=0 missed=() planted=0 timed_out=() total=0 counting=0 test_pid=
# Each test runs as a job of its own process group (see fault).
set -m

# What a wait that ran out says: a bats await or wait, the server tests'
# bounds, timeout(1), ctest.
timeout_words='within [0-9]+ s|after the bound|\(no reply\)|did not exit|did not say|no server reads|status 124|[*][*][*]Timeout|timed out'

# only_timeouts LOG: whether each failed test in LOG first failed at a wait
# that ran out (what fails after that follows from it): its first gtest
# failure (the lines up to the next test line) or its bats comment lines
# say so, or ctest's "***Timeout".
only_timeouts() {
    awk -v words="$timeout_words" '
        function close_one() { if (open) { n++; if (seen) t++ } open = 0; seen = 0 }
        /^\[ RUN / { close_one(); first = 1; next }
        /: Failure$/ { close_one(); if (first) open = 1; first = 0; next }
        /^not ok / { close_one(); open = 1; next }
        /^\[/ || /^ok / { close_one(); next }
        /[*][*][*]Timeout/ { close_one(); n++; t++; next }
        open && $0 ~ words { seen = 1 }
        END { close_one(); exit !(n > 0 && t == n) }
    ' "$1"
}

# The tests a fault is tried against.
# Each must run at least one test, so that a name that matches none fails
# the script rather than counting as a fault missed or caught.
gtest() {  # gtest FILTER: Server.* runs against rosterd, anything else is a unit test
    local program=build/tests/unit_tests
    [[ $1 != Server.* ]] || program="build/tests/server_tests build/rosterd"
    # shellcheck disable=SC2086  # the program and its argument
    if ! $program --gtest_filter="$1" --gtest_list_tests | grep -q '^  '; then
        echo "no test matches $1" >&2
        exit 2
    fi
    # shellcheck disable=SC2086
    timeout 600 $program --gtest_filter="$1"
}
bats_test() {  # bats_test SUITE NAME-REGEX
    if [ "$(bats -c -f "$2" "tests/$1.bats")" -eq 0 ]; then
        echo "no test in $1 matches $2" >&2
        exit 2
    fi
    timeout 600 bats -f "$2" "tests/$1.bats"
}
ctest_test() {
    if ! ctest --test-dir build -N -R "$1" | grep -q 'Total Tests: [1-9]'; then
        echo "no ctest test matches $1" >&2
        exit 2
    fi
    timeout 600 ctest --test-dir build -R "$1" --output-on-failure
}

# fault NAME FILE PERL-SUBSTITUTION TEST...: plants the fault, which must
# change FILE, and counts it caught when TEST fails.
fault() {
    local name=$1 file=$2 change=$3
    shift 3
    [[ -z $only || $name == *$only* ]] || return 0
    if [ "$counting" -eq 1 ]; then
        total=$((total + 1))
        return 0
    fi
    planted=$((planted + 1))
    [ "$check_only" -eq 1 ] || printf '[%d of %d] ' "$planted" "$total"
    cp "$file" "$file.orig"
    perl -0pi -e "$change" "$file"
    if [ "$check_only" -eq 1 ]; then
        cmp -s "$file" "$file.orig" || caught=$((caught + 1))
        cmp -s "$file" "$file.orig" && echo "does not apply: $name ($file)" && missed+=("$name (did not apply)")
    elif cmp -s "$file" "$file.orig"; then
        echo "PLANT FAILED  $name: the change does not apply to $file"
        missed+=("$name (did not apply)")
    elif ! cmake --build build -j "$(nproc)" >build/fault.log 2>&1; then
        echo "PLANT FAILED  $name: does not build"
        missed+=("$name (does not build)")
    else
        local since=$SECONDS outcome=0
        # In the background, in a process group of its own, so that a stop
        # is handled at once and ends the whole test.
        "$@" </dev/null >build/fault-test.log 2>&1 &
        test_pid=$!
        wait "$test_pid" || outcome=$?
        test_pid=
        local took=$((SECONDS - since))
        if [ "$outcome" -eq 0 ]; then
            echo "MISSED  $name ($took s)"
            missed+=("$name")
        else
            echo "caught  $name (in $took s)"
            if only_timeouts build/fault-test.log; then
                echo "          ONLY BY A TIMEOUT: every failure is a wait that ran out"
                timed_out+=("$name ($took s)")
            fi
            # What saw it: the first failed test and its first words.
            grep -m 2 -E '^not ok|Failure$|^\[  FAILED  \]|^# |Expected|\*\*\*Failed|\*\*\*Timeout' \
                build/fault-test.log | sed 's/^/          /'
            caught=$((caught + 1))
        fi
    fi
    mv "$file.orig" "$file"
    touch "$file"
}

# summary: what the faults planted so far came to; the last line a stop
# (Ctrl-C, SIGTERM) prints as well.
summary() {
    local name
    echo "== $caught of $planted planted faults caught, ${#timed_out[@]} of them only by a timeout"
    for name in "${missed[@]}"; do echo "not caught: $name"; done
    for name in "${timed_out[@]}"; do echo "caught only by a timeout: $name"; done
}
stopped() {
    trap '' INT TERM
    if [ -n "$test_pid" ]; then
        # timeout(1) leads a process group of its own, and passes a TERM on
        # to all of it.
        local children
        mapfile -t children < <(ps -o pid= --ppid "$test_pid")
        kill -TERM -- "-$test_pid" "${children[@]}" 2>/dev/null
        wait "$test_pid"
    fi
    echo
    echo "== stopped by SIG$1 after $planted of $total faults, the last one not judged"
    summary
    exit $((128 + $2))
}
trap 'stopped INT 2' INT
trap 'stopped TERM 15' TERM

d=server/rosterd.cpp q=client/rosterq.cpp

# Every fault, one line each; run once to count them, and once to plant.
plant_all() {

# The server's checks of reply paths and records.
fault "reply names may hold a slash" server/record.cpp \
    's/name\.find\(.\/.\) != std::string_view::npos/false/' gtest 'CheckReplyName.*'
fault "a reply may go into the request FIFO" protocol/fifos.cpp \
    's/if \(same_file\(st, requests\)\)\n\s*return "is the request FIFO";//' \
    gtest Server.WritesOnlyIntoItsOwnFifosInTheWorkingDirectory
fault "the server dies of SIGPIPE" $d 's/signal\(SIGPIPE, SIG_IGN\);\n//' \
    gtest Server.ABrokenPipeIsLoggedAndServingGoesOn
fault "control bytes pass into the log" common/log_text.cpp 's/c >= 0x20 &&/c >= 0x01 \&\&/' \
    gtest 'LogText.*'
fault "the wait for a reader has no bound" $d \
    's/!attempt\.final && monotonic_ms\(\) < deadline;/!attempt.final;/' \
    gtest Server.AReplyWaitsForItsReaderOnlyWhileOneCanCome
fault "an exited client is not noticed" $d \
    's/pid_fd\.fd = static_cast<int>\(syscall\(SYS_pidfd_open, client_pid, 0\)\);/errno = 0;/' \
    gtest Server.AReplyWaitsForItsReaderOnlyWhileOneCanCome
fault "the exit of a client's process does not end the wait for its reader" $d \
    's/pollfd p\[\] = \{\{pid_fd\.fd, POLLIN, 0\}/pollfd p[] = {{-1, POLLIN, 0}/' \
    gtest Server.AReplyWaitsForItsReaderOnlyWhileOneCanCome
fault "the wait for a reader looks every 10 ms, not woken by its open" $d \
    's/static fd_t instance\(inotify_init1\(IN_NONBLOCK \| IN_CLOEXEC\)\);/static fd_t instance(-1);/; s/constexpr long first_pause_us = 20;/constexpr long first_pause_us = 10000;/' \
    gtest Server.APlainClientIsAnsweredAsSoonAsItOpensItsFifo
fault "the identity is not compared" protocol/fifos.cpp 's/expected != nullptr && !same_identity/false \&\& !same_identity/' \
    gtest Server.AMarkedRecordIsAnsweredOnlyIntoTheFifoItWasMadeFor
fault "a second server takes over a live one" $d 's/\n    lock_directory\(dir_fd\);[^\n]*//' \
    gtest Server.ASecondServerRefusesAndTheFirstServesOn
fault "the server lets its FIFOs take closed standard descriptors" $d \
    's/if \(fill_standard_fds\(\) == -1\)\n\s*fail\(errno,\n?\s*\"cannot set up the standard descriptors[^\n]*\n//' \
    gtest Server.ClosedStandardDescriptorsAreNotTakenByFifos
fault "one address of the table is wrong" server/directory.cpp 's/"ada\@example\.com"/"ada\@example.co"/' \
    gtest 'Directory*'

# The client.
fault "the client gives a starting server no grace" $q 's/server_grace_ms = 500/server_grace_ms = 0/' \
    bats_test client "started just before"
fault "the client does not watch the server" $q \
    's/if \(ready > 0 && \(fds\[1\]\.revents & POLLERR\) != 0\)/if (false)/; s/if \(exchange\.server_locked\)\n(\s*)server_went_away/if (false)\n$1server_went_away/' \
    bats_test client "dies while clients wait"
fault "a signal leaves the reply FIFO behind" $q 's/(die_by_signal\(int sig\)\n\{\n)\s*remove_reply_fifo\(\);/$1/' \
    bats_test client "interrupted while waiting"
fault "another user's FIFO at the reply path is removed" $q \
    's/if \(!S_ISFIFO\(st\.st_mode\) \|\| st\.st_uid != own_uid\(\)\)/if (!S_ISFIFO(st.st_mode))/' \
    bats_test client "a file at the reply FIFO"
fault "the reply FIFO's lock is not taken" $q \
    's/(static bool lock_reply_fifo\(int fd\)\n\{\n)/$1    return fd >= 0;\n/' \
    bats_test client "prints every step"
fault "a lost answer passes for printed" $q 's/if \(!flush_printed\(\)\)\n(\s*)fail\(errno, "cannot write to standard output"\);/if (false)\n$1fail(errno, "cannot write to standard output");/' \
    bats_test client "cannot be printed"
fault "another user's server is used" $q \
    's/if \(st\.st_uid != own_uid\(\)\)\n(\s*)fail\(0,\n(\s*)"cannot use .%s.: it belongs to another user/if (false)\n$1fail(0,\n$2"cannot use \x27%s\x27: it belongs to another user/' \
    bats_test client "server of another user"
fault "the client shows the name raw" $q \
    's/escape_field\(request\.query_name, name_text, keep_quotes\);/strcpy(name_text, request.query_name);/' \
    bats_test client "shown escaped"

# Tests that could not fail before.
fault "a stale requests.fifo is kept" $d \
    's/if \(rename\(new_requests_path, requests_fifo_path\) == -1\)/if (access(requests_fifo_path, F_OK) == -1 \&\& rename(new_requests_path, requests_fifo_path) == -1)/' \
    gtest Server.ReplacesWhatAnEarlierRunLeftAtTheRequestPath
fault "a refused reply path gets new times" $q \
    's/(refuse_reply_path\(mode_t mode\)\n\{\n)/$1    utimensat(AT_FDCWD, reply_fifo_path, nullptr, AT_SYMLINK_NOFOLLOW);\n/' \
    bats_test client "a file at the reply FIFO"
fault "the server never closes a reply FIFO" common/syscalls.h 's/if \(fd != -1\)\n\s*close\(fd\);\n//' \
    gtest Server.KeepsNoDescriptorOfARequest

# Every lookup ends.
fault "a failed open of a reply FIFO drops the record" $d \
    's/(if \(fd\.fd == -1\)\n\s*return )failed_call\(errno\);/$1verdict(strerror(errno));/' \
    gtest Server.RetriesEveryStepThatFailsForAPassingReason
fault "no memory for now is taken for a lasting failure" common/failures.cpp 's/    case ENOMEM:\n//' \
    gtest Server.RetriesEveryStepThatFailsForAPassingReason
fault "a failed reply write drops the record" $d \
    's/return n == -1 \? failed_call\(errno\) : verdict\("short write"\);/return n == -1 ? verdict(strerror(errno)) : verdict("short write");/' \
    gtest Server.RetriesEveryStepThatFailsForAPassingReason
fault "a lasting failure of a reply write is tried until the bound" $d \
    's/return n == -1 \? failed_call\(errno\)/return n == -1 ? (errno == EPIPE ? verdict(strerror(errno)) : passing(strerror(errno)))/' \
    gtest Server.ALastingFailureOfAReplyWriteDropsItAtOnce
fault "a marked record whose FIFO has no reader is waited for" $d \
    's/return reply\.expected != nullptr \? verdict\(client_exited\) : passing\(no_reader\);/return passing(no_reader);/' \
    bats_test stress "killed in a pid namespace"
fault "the server starts without descriptors to serve" $d 's/\n    check_descriptor_room\(\);//' \
    gtest Server.RefusesToStartWithoutDescriptorsToServe
fault "a failed test of the free descriptors is said as the limit" $d \
    's/    if \(errno != EMFILE\)\n\s*fail\(errno, "cannot count the free descriptors"\);\n//' \
    gtest Server.RefusesToStartWithoutDescriptorsToServe
fault "the client does not see its FIFO go" $q \
    's/if \(gone \|\| held\.st_nlink == 0 \|\| !same_file\(held, named\)\) \{/if (false) {/' \
    bats_test client "removed or replaced while"
fault "the client does not watch its FIFO's identity" $q \
    's/if \(!same_identity\(identity_of\(held\), exchange\.identity\)\)/if (false)/' \
    bats_test client "removed or replaced while"
fault "a symbolic link at requests.fifo is followed" $q \
    's/exchange\.requests = open_file\(requests_fifo_path, O_WRONLY \| O_NONBLOCK, st\);/exchange.requests = fd_t(open(requests_fifo_path, O_WRONLY | O_NONBLOCK));\n    if (exchange.requests.fd != -1 \&\& fstat(exchange.requests.fd, \&st) == -1)\n        exchange.requests = fd_t();/' \
    bats_test client "by another name"
fault "a reply FIFO removed before it is locked is kept" $q \
    's/    if \(!still_named\(opened\)\)\n        return fd_t\(\);\n    empty_fifo/    empty_fifo/' \
    bats_test client "removed before it is locked"
fault "a directory that cannot be locked is served" $d \
    's/(#include <sys\/inotify\.h>)/#include <sys\/file.h>\n$1/; s/(static void lock_directory\(int dir_fd\)\n\{\n)/$1    if (flock(dir_fd, LOCK_EX | LOCK_NB) == -1 \&\& errno != EWOULDBLOCK)\n        return;\n/' \
    gtest Server.ALockThatCannotBeTakenEndsTheStart
fault "the server dies of SIGXFSZ" $d 's/signal\(SIGXFSZ, SIG_IGN\);\n//' \
    gtest Server.AnOutputThatCannotBeWrittenHoldsServingUpOnlyBriefly
fault "the client dies of SIGXFSZ" $q 's/signal\(SIGXFSZ, SIG_IGN\);\n//' \
    bats_test client "cannot be printed"
fault "a log line is written once, however far it got" common/message.cpp \
    's/printed_length > 0 && !write_all\(STDOUT_FILENO, printed, printed_length, bound_ms\)/printed_length > 0 \&\& (output_mode == logged_output ? write(STDOUT_FILENO, printed, printed_length) != static_cast<ssize_t>(printed_length) : !write_all(STDOUT_FILENO, printed, printed_length, bound_ms))/' \
    gtest Server.ANonBlockingLogThatFillsUpIsWaitedOnAsLongAsItsReaderNeeds
fault "the log waits for room within a bound" common/message.cpp \
    's/write_printed\(output_mode == logged_output && print_error != 0 \? 0 : no_bound\)/write_printed(output_mode == logged_output \&\& print_error != 0 ? 0 : 1000)/' \
    gtest Server.ANonBlockingLogThatFillsUpIsWaitedOnAsLongAsItsReaderNeeds
fault "only SIGHUP, SIGINT and SIGTERM remove the reply FIFO" $q \
    's/SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,\n\s*SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU\}/SIGHUP, SIGINT, SIGTERM}/' \
    bats_test client "interrupted while waiting"
fault "a signal the caller ignores is caught" $q \
    's/ && old\.sa_handler == SIG_IGN\)/ \&\& false)/' \
    bats_test client "interrupted while waiting"
fault "a reply holding a NUL byte is printed" $q \
    's/if \(memchr\(response, .\\0., static_cast<std::size_t>\(nread\)\) != nullptr\)/if (false)/' \
    bats_test client "shown escaped"
fault "rosterq's own record, come back through its FIFO put at requests.fifo, is its answer" $q \
    's/if \(memchr\(response, .\\0., static_cast<std::size_t>\(nread\)\) != nullptr\)/if (false)/' \
    bats_test faults "own reply FIFO put at requests.fifo"
fault "a directory others may write to is trusted" protocol/fifos.cpp \
    's/if \(writers != only_us\)/if (false)/' \
    bats_test client "others may write to"
fault "a sticky directory is served" protocol/fifos.cpp \
    's/writers_t writers = others_may_write\(dir_fd, dir, me\);/writers_t writers = (dir.st_mode \& S_ISVTX) != 0 ? only_us : others_may_write(dir_fd, dir, me);/' \
    bats_test client "others may write to"
fault "an ACL's mask is taken for what it grants" protocol/fifos.cpp \
    's/return others_write \|\| \(masked && mask_writes\) \? by_acl : only_us;/return others_write || mask_writes ? by_acl : only_us;/' \
    bats_test client "others may write to"
fault "a user that an ACL grants write to is trusted" protocol/fifos.cpp \
    's/tag == named_user && id != me && id != 0/tag == named_user \&\& false/' \
    bats_test client "others may write to"
fault "another user's directory is trusted" protocol/fifos.cpp \
    's/if \(dir\.st_uid != me && dir\.st_uid != 0\)/if (false)/' \
    bats_test client "others may write to"
fault "a removed working directory is not said as such" protocol/fifos.cpp \
    's/if \(dir\.st_nlink == 0\)/if (false)/' \
    bats_test client "removed working directory"
fault "another user's FIFO is answered into" protocol/fifos.cpp \
    's/    if \(st\.st_uid != requests\.st_uid\)\n\s*return "owned by another user";\n//' \
    bats_test client "made shared while its server runs"
fault "a failed read of requests.fifo passes for its end" $d \
    's/if \(rest == -1\)\n\s*fail\(error, "cannot read .%s.", requests_fifo_path\);//' \
    gtest Server.AFailedReadOfRequestsEndsTheServerOnlyWhenItLasts
fault "a log that is full for now is given up" common/syscalls.cpp \
    's/if \(n == -1 && errno != EAGAIN\)/if (n == -1)/' \
    gtest Server.ANonBlockingLogThatFillsUpIsWaitedOnAsLongAsItsReaderNeeds
fault "a pipe that stays full is waited on without a bound" common/syscalls.cpp \
    's/int left = ms_until\(deadline, INT_MAX\);/int left = -1;/; s/if \(left == 0\)\n\s*return false;\n//' \
    gtest Server.AnOutputThatCannotBeWrittenHoldsServingUpOnlyBriefly
fault "a message waits as long as an answer for room" common/message.cpp \
    's/message_wait_ms = 1000;/message_wait_ms = 10000;/' \
    gtest Server.AnOutputThatCannotBeWrittenHoldsServingUpOnlyBriefly
fault "an interrupted call is made again without end" common/syscalls.h \
    's/tries < interrupted_tries;/true;/' \
    bats_test faults "own steps"
fault "a part that a file took is cut back" common/syscalls.cpp \
    's/(if \(n > 0 && fstat\(fd, &st\) == 0 && S_ISREG\(st\.st_mode\)\) \{\n)/$1        if (ftruncate(fd, lseek(fd, 0, SEEK_CUR) - n) == 0) {}\n/' \
    bats_test client "another writes while"
fault "the rest of a part that a file took is written on" common/syscalls.cpp \
    's/if \(n > 0 && fstat\(fd, &st\) == 0 && S_ISREG\(st\.st_mode\)\) \{/if (false) {/' \
    bats_test client "another writes while"
fault "rosterq gives up its answer on a pipe that is full for now" common/message.cpp \
    's/!write_all\(STDOUT_FILENO, printed, printed_length, bound_ms\)/write(STDOUT_FILENO, printed, printed_length) != static_cast<ssize_t>(printed_length)/' \
    bats_test client "full for now is printed"
fault "a message comes before what was printed" common/message.cpp \
    's/    write_printed\(0\);\n//' \
    bats_test client "nobody reading it"
fault "a failed removal of the reply FIFO is silent" $q \
    's/if \(unlink\(reply_fifo_path\) == -1\)\n(\s*)say\(errno, "cannot remove/if (false)\n$1say(errno, "cannot remove/' \
    bats_test client "failed write or read"
fault "a failed look during the wait is taken for a removed FIFO" $q \
    's/\(gone = lstat\(reply_fifo_path, &named\) == -1\) && errno != ENOENT/(gone = lstat(reply_fifo_path, \&named) == -1) \&\& false/' \
    bats_test client "failed write or read"

# No record in another client's FIFO.
fault "the server's shared lock on a reply FIFO is let go before it writes" $d \
    's/lock_state_t lock = take_shared_lock\(fd\);/lock_state_t lock = test_lock(fd);/' \
    bats_test client "served as a rosterq takes its name"
fault "an unmarked record goes into a rosterq's locked FIFO" $d \
    's/if \(reply\.expected == nullptr && lock == lock_held\)/if (false)/' \
    bats_test client "old record without identity"
fault "a stale reply FIFO is taken over, not made anew" $q \
    's/            remove_stale_fifo\(\);\n            continue;/            if (false)\n                remove_stale_fifo();\n            reply_fifo_is_ours = 1;\n            fd = open_made_fifo(identity);\n            continue;/' \
    bats_test client "dead client's answer"
fault "a record dropped at the bound is not told to its client" $d \
    's/: tell_dropped\(server\.made, reply\);/: nullptr;/' \
    gtest 'Server.ARecordDroppedAtTheBoundIsToldToItsClient/*'
fault "a client that cannot be told is not said" $d 's/if \(untold != nullptr\)\n/if (false)\n/' \
    gtest 'Server.ARecordDroppedAtTheBoundIsToldToItsClient/*'
# A drop told by name; a moved FIFO; the start; the options.
fault "a drop is told only where the server can open the FIFO" $d \
    's/if \(!held && lstat\(reply\.path, &seen\) == -1\)/if (!held \&\& (errno = EIO) != 0)/' \
    gtest Server.ARosterqWhoseFifoTheServerCannotOpenIsToldOfTheDrop
fault "a drop is told through an open for reading, which a newcomer takes for a twin's" $d \
    's/fd_t at\(open\(reply\.path, O_PATH \| O_NOFOLLOW \| O_CLOEXEC\)\);/fd_t at(open(reply.path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));/' \
    gtest Server.ADropIsToldWithoutOpeningTheFifoForReading
fault "a server whose requests.fifo was moved serves on" $d \
    's/if \(requests_fifo_moved\(server\)\)/if (false \&\& requests_fifo_moved(server))/' \
    gtest Server.ARequestFifoMovedToAnotherDirectoryEndsTheServer
fault "the server makes its FIFO at its own name, before it locks it" $d \
    's/constexpr char new_requests_path\[\] = ".requests.fifo.new";/constexpr char new_requests_path[] = "requests.fifo";/' \
    gtest Server.NoWriterFindsTheNewFifoBeforeItIsLocked
fault "rosterd -k ends after its grace" $d 's/keep = true;/keep = false;/' \
    gtest Server.WithKeepItServesUntilStopped
fault "an unknown option starts a server" $d 's/usage\(argv\[0\], " \[-k\]", 2\);/continue;/' \
    gtest Server.AnUnknownOptionPrintsTheUsageLineAndMakesNothing
fault "a regular file replaced at requests.fifo is not said" $d \
    's/if \(old_file && S_ISREG\(old\.st_mode\)\)/if (false)/' \
    gtest Server.ReplacesWhatAnEarlierRunLeftAtTheRequestPath
fault "a signal does not end the first process of a pid namespace" $q 's/    _exit\(128 \+ sig\);\n//' \
    bats_test client "interrupted while waiting"
fault "the FIFO's time is the clock's, not random" protocol/fifos.cpp \
    's/timespec times\[2\] = \{\{0, UTIME_OMIT\}, random_time\(\)\};/timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};/' \
    bats_test client "whole-second timestamps"
fault "bidirectional controls pass into the log" common/log_text.cpp 's/\{0x2028, 0x202e\}/{0x2028, 0x2029}/' \
    gtest 'LogText.*'
fault "the usage line shows the program's name raw" common/message.cpp \
    's/print\("usage: %s%s\\n", text, arguments\);/print("usage: %s%s\\n", run_as, arguments);/' \
    bats_test client "shown escaped"
fault "the usage line goes to standard error" common/message.cpp \
    's/print\("usage: %s%s\\n", text, arguments\);/dprintf(STDERR_FILENO, "usage: %s%s\\n", text, arguments);/' \
    bats_test client "usage errors"
fault "a mistyped option is looked up as a name" $q \
    's/    else if \(name != nullptr && name\[0\] == .-.\)\n\s*name = nullptr;\n//' \
    bats_test client "--help and -h"
fault "the name after -- is refused as an option" $q \
    's/if \(name != nullptr && strcmp\(name, "--"\) == 0\)\n\s*name = argc > 2 \? argv\[2\] : nullptr;\n\s*else if/if/' \
    bats_test client "--help and -h"
fault "a range of ignorable code points is missing from the table" common/log_text.cpp \
    's/\{0x17b4, 0x17b5\},\s*//' ctest_test '^LogText\.EscapesEveryCodePointThatIcuCallsInvisible$'
fault "four-byte sequences are not decoded" common/log_text.cpp \
    's/unsigned cp = length >= 2 \?/unsigned cp = length == 2 || length == 3 ?/' gtest 'LogText.*'
fault "an overlong four-byte form passes as a character" common/log_text.cpp \
    's/low = lead == 0xf0 \? 0x90 : 0x80;/low = 0x80;/' gtest 'LogText.*'
fault "code points past U+FFFF are cut to four hex digits" common/log_text.cpp \
    's/bool long_form = cp > 0xffff;/bool long_form = false;/' ctest_test '^fuzz_corpus$'
fault "quotes pass in every field" common/log_text.cpp "s/\\(c != '\\\\'' \\|\\| quotes == keep_quotes\\)/true/" \
    gtest 'LogText.*'

# Every word true.
fault "log lines go out in batches" common/message.cpp \
    's/if \(terminal \|\| output_mode == logged_output\)\n/if (terminal || (output_mode == logged_output \&\& printed_length > 64))\n/' \
    gtest Server.EachLogLineIsOneWriteAtItsStep
fault "the identity's times are laid out the other way round" protocol/request.h \
    's/std::int64_t modified_s, modified_ns;\n    std::int64_t changed_s, changed_ns;/std::int64_t changed_s, changed_ns;\n    std::int64_t modified_s, modified_ns;/' \
    gtest Server.AMarkedRecordFromTheManualsLayoutIsAnswered
fault "a message is written in pieces" common/message.cpp \
    's/write_all\(STDERR_FILENO, line, length, message_wait_ms\);/write_all(STDERR_FILENO, line, 9, message_wait_ms);\n    write_all(STDERR_FILENO, line + 9, length - 9, message_wait_ms);/' \
    bats_test stress "300 clients failing"
fault "a directory at requests.fifo gets no advice" $d \
    's/    if \(old_file && S_ISDIR\(old\.st_mode\)\)\n.*?requests_fifo_path, requests_fifo_path\);\n//s' \
    gtest Server.FailsLoudlyWhenItCannotMakeTheRequestFifo
fault "/dev/null is opened when no descriptor is closed" common/syscalls.cpp \
    's/        if \(\(fds\[fd\]\.revents & POLLNVAL\) == 0\)\n\s*continue;\n//' \
    bats_test client "cannot be printed"
fault "the sample log lines are indented past 80 columns" man/rosterd.1 \
    's/\.in 0\n(\.nf\n.*?\.fi\n)\.in\n/.RS\n$1.RE\n/s' ctest_test '^man_rosterd$'
fault "a README block waits for any server's line, not its own's" README.md \
    's/grep -Eqs "SERVER \+\$server: created new"/grep -qs "created new"/g' \
    bats_test readme "where rosterd refuses"
fault "a README block waits for a server that has ended" README.md \
    's/\n    kill -0 \$server 2>\/dev\/null \|\| \{ echo "rosterd \$server has ended" >&2; break; \}//g' \
    bats_test readme "where rosterd refuses"
fault "uninstall removes nothing" cmake/uninstall.cmake 's/file\(REMOVE "\$\{file\}"\)//' \
    ctest_test '^install$'

# The tests' own bounds: what a test leaves, the last check of the run sees.
fault "the shell tests' teardown leaves their processes" tests/helpers.bash \
    's/\n    end_test_processes \|\| ended=1//' ctest_test '^client: '
fault "the server tests leave their scratch directories" tests/server_fixture.cpp \
    's/std::string rm = "rm -rf \x27" \+ scratch \+ "\x27";/std::string rm = "true";/' \
    ctest_test '^Server\.'

# Judged by the very FIFO, with peers that take no locks.
fault "a marked record is answered into a FIFO that no rosterq holds" $d \
    's/if \(reply\.expected != nullptr && lock == lock_free\)/if (false)/' \
    bats_test interop "dead rosterq"
fault "rosterq keeps what was in its FIFO before it locked it" $q 's/    empty_fifo\(fd\.fd\);\n//' \
    bats_test interop "old answer"
fault "a reply FIFO that someone reads is taken for stale" $q \
    's/if \(fd\.fd != -1\)\n(\s*)S_ISFIFO\(st\.st_mode\) \? refuse_fifo_in_use\(\) : refuse_reply_path\(st\.st_mode\);/if (fd.fd != -1 \&\& !S_ISFIFO(st.st_mode))\n$1refuse_reply_path(st.st_mode);/' \
    bats_test interop "FIFO in use is never taken"
fault "the server does not lock its FIFO" $d \
    's/    if \(!lock_within\(lock_fd\.fd, start_wait_ms, wait_out_any\)\)\n.*?another process holds a lock on it" : ""\);\n//s' \
    gtest Server.NoWriterFindsTheNewFifoBeforeItIsLocked
fault "a server's lost lock is not said" $q \
    's/if \(exchange\.server_locked\)\n(\s*)server_went_away/if (false)\n$1server_went_away/' \
    bats_test client "dies while clients wait"
fault "a reader without the lock is given no bound" $q \
    's/if \(now - exchange\.progress_ms < progress_wait_ms\)/if (true)/' \
    bats_test interop "no progress"
fault "a passing failure of the wait for records ends the server" $d \
    's/if \(!may_retry\(failing, errno, read_wait_ms\)\)/if (true)/' \
    gtest Server.AFailedReadOfRequestsEndsTheServerOnlyWhenItLasts

# Held up, and at full length.
fault "the client's look at its reply FIFO always fails" $q \
    's/(static void look\(exchange_t &exchange\)\n\{\n)/$1    fail(0, "(planted)");\n/' \
    bats_test client "server paused for 2 s"
# The buffer has some 190 bytes to spare beyond the longest line (2112
# bytes with the NUL), so 128 bytes fewer would still hold it.
fault "the log-line buffer holds the two fields and no more" common/message.cpp \
    's/static char printed\[escaped_size\(PATH_MAX\) \+ 8 \* 1024\];/static char printed[2 * escaped_size(256)];/' \
    gtest Server.TheLongestLineOfEachKindIsLoggedWhole

# A file replaced between the look and the open, or the lock.
fault "the server moves the times of whatever is at the name to tell a drop" $d \
    's/    if \(unfit_reply_fifo\(seen, requests, reply\.expected\) != nullptr\)\n\s*return nullptr;\n//' \
    gtest 'Server.AMarkedRecordIsAnsweredOnlyIntoTheFifoItWasMadeFor:Server.WritesOnlyIntoItsOwnFifosInTheWorkingDirectory'
fault "rosterq uses whatever it opens at its reply FIFO's name" $q \
    's/if \(fd\.fd == -1 \|\| !same_fifo\(opened, made\)\)/if (fd.fd == -1)/' \
    bats_test faults "never used"
fault "rosterq sends into whatever it opens at requests.fifo" $q \
    's/if \(!S_ISFIFO\(st\.st_mode\)\) \{\n\s*exchange\.requests = fd_t\(\);/if (false) {/' \
    bats_test faults "never used"
fault "the server takes whatever it opens at requests.fifo for its own" $d \
    's/if \(!same_file\(opened, made\)\)/if (false)/' \
    bats_test faults "never used"
fault "a symbolic link put in place of requests.fifo is said as a failed open" $q \
    's/        if \(errno == ELOOP\)\n\s*wrong_directory\("it is a symbolic link"\);\n//' \
    bats_test faults "never used"
fault "the client's FIFO is taken to be at its name without a look" $q \
    's/(static bool still_named\(const struct stat &opened\)\n\{\n)/$1    return opened.st_nlink < 1000000;\n/' \
    bats_test faults "never used"

# The client's own steps failing.
fault "a failed mark of the reply FIFO passes" $q \
    's/if \(!mark_reply_fifo\(fd\.fd, identity\)\)\n\s*fail\(errno, "cannot mark .%s.", reply_fifo_path\);/mark_reply_fifo(fd.fd, identity);/' \
    bats_test faults "own steps"
fault "a failed lock of the reply FIFO is taken for a twin's" $q \
    's/if \(errno == EWOULDBLOCK\)\n(\s*)return false;/if (errno != ETIMEDOUT)\n$1return false;/' \
    bats_test faults "own steps"
fault "a failed look at a stale FIFO passes for none there" $q \
    's/    if \(errno != ENOENT\)\n\s*fail\(errno, "cannot examine .%s.", reply_fifo_path\);\n    return false;/    return false;/' \
    bats_test faults "own steps"
fault "a failed open of a stale FIFO passes for another file there" $q \
    's/if \(fd\.fd == -1\)\n(\s*)fail\(errno, "cannot open .%s.", reply_fifo_path\);\n    if \(!S_ISFIFO\(st\.st_mode\)/if (fd.fd == -1)\n$1refuse_reply_path(S_IFREG);\n    if (!S_ISFIFO(st.st_mode)/' \
    bats_test faults "own steps"
fault "a failed open of requests.fifo passes for no reader" $q \
    's/        fail\(errno, "cannot open .%s.", requests_fifo_path\);\n    \}/        return "nobody reads \x27requests.fifo\x27";\n    }/' \
    bats_test faults "own steps"
fault "the client leaves its FIFO when it fails" $q \
    's/set_program\("rosterq", remove_reply_fifo, held_output\);/set_program("rosterq", nullptr, held_output);/' \
    bats_test faults "own steps"

# The service as people start it: a server, then lookups at once or in a row.
fault "the server ends with its last client, without a grace" $d \
    's/if \(nread == 0\) \{\n\s*nread = read_within_grace[^\n]*\n/if (false) {\n/' \
    bats_test service "one after another"
fault "a failed wait in the grace ends it" $d \
    's/bool lasting = !waited && !transient\(errno\);/bool lasting = !waited;/' \
    bats_test service "failure that passes in the grace"
fault "a second server does not wait for one that is ending" $d \
    's/if \(lock_within\(dir_fd, start_wait_ms, wait_out_any\)\)/if (lock_within(dir_fd, 0, wait_out_any))/' \
    bats_test service "second server started while the first ends"
fault "a locked requests.fifo in a directory no server holds is refused" $q \
    's/(exchange\.server_locked = test_lock\(exchange\.requests\.fd\) == lock_held;\n)/$1        if (exchange.server_locked \&\& test_lock(open(".", O_RDONLY)) == lock_free)\n            wrong_directory("the server that reads it serves another directory");\n/' \
    bats_test interop "each program with a peer"
fault "a server's brief lock on the FIFO just made is not waited out" $q \
    's/constexpr int lock_wait_ms = progress_wait_ms;/constexpr int lock_wait_ms = 50;/; s/lock_wait_ms == 10000/lock_wait_ms == 50/' \
    bats_test client "shared lock on the FIFO just made"
fault "a refusal leaves the FIFO just made behind" $q \
    's/(    if \(errno == EWOULDBLOCK\)\n        return false;\n)/    reply_fifo_is_ours = 0;\n$1/' \
    bats_test client "shared lock on the FIFO just made"
fault "a lock of the FIFO just made that fails for good is taken for a twin's" $q \
    's/if \(monotonic_ms\(\) >= deadline\)\n(\s*)fail\(0, "cannot lock .%s.: another process held a lock on it for 10 s",\n\s*reply_fifo_path\);/if (monotonic_ms() >= deadline)\n$1return fd_t();/' \
    bats_test client "shared lock on the FIFO just made"
fault "a server's shared lock on a stale FIFO is taken for a twin's" $q \
    's/if \(!lock_reply_fifo\(fd\.fd\)\)\n(\s*)refuse_fifo_in_use\(\);/if (flock(fd.fd, LOCK_EX | LOCK_NB) == -1)\n$1refuse_fifo_in_use();/' \
    bats_test client "shared lock on a stale FIFO"

# The sweep: every call of a lookup failing.
fault "a failed read of the reply passes for an empty answer" $q \
    's/if \(nread == -1\)\n\s*fail\(errno, "cannot read the reply from .%s.", reply_fifo_path\);/if (nread == -1)\n        nread = 0;/' \
    bats_test sweep "each call of a lookup"
fault "a full requests.fifo is tried again in place of waited on" $q \
    's/if \(errno == EAGAIN && !ready\) \{/if (errno != EAGAIN \&\& !ready) {/' \
    bats_test client "dies while clients wait"
fault "a full disk under a size limit is said as the limit" common/syscalls.cpp \
    's/at != -1 &&\n(\s*)static_cast<rlim_t>\(at\) >= limit\.rlim_cur;/at != -1 ||\n$1static_cast<rlim_t>(at) >= limit.rlim_cur;/' \
    bats_test client "output is cut short"
fault "a failed lock of requests.fifo is said as another's lock" $d \
    's/fail\(errno == ETIMEDOUT \? 0 : errno, "cannot lock .%s.%s", requests_fifo_path,\n\s*errno == ETIMEDOUT \? ": another process holds a lock on it" : ""\);/fail(0, "cannot lock \x27%s\x27: another process holds a lock on it", requests_fifo_path);/' \
    gtest Server.ALockThatCannotBeTakenEndsTheStart
fault "a usage line that cannot be written is a success" common/message.cpp \
    's/if \(!flush_printed\(\)\)\n\s*fail\(errno, "cannot write to standard output"\);/flush_printed();/' \
    bats_test client "--help and -h"
fault "in its grace the server waits on what took the name of its FIFO" $d \
    's/if \(same_file\(st, made\)\)\n(\s*)return false;/if (same_file(st, made) || true)\n$1return false;/' \
    gtest Server.AFileThatTookTheNameOfItsFifoEndsTheGraceUntouched
fault "a failed test of a reply FIFO's holder is taken for a server's lock" protocol/fifos.cpp \
    's/if \(holder != lock_free\) \{/if (holder == lock_held) {/' \
    bats_test faults "own steps"
fault "a FIFO linked from another directory is used" $q 's/if \(st\.st_nlink > 1\)/if (false)/' \
    bats_test client "by another name"
fault "a FIFO that cannot be emptied is used as it is" $q \
    's/(if \(ioctl\(fd, FIONREAD, &queued\) == -1\))\n\s*fail\(errno, "cannot empty .%s.", reply_fifo_path\);\n/$1 {\n    }\n/' \
    bats_test faults "own steps"
fault "the longest ACL that is read is left to the mode" protocol/fifos.cpp 's/acl\[4 \+ 8 \* 64\]/acl[2 + 8 * 64]/' \
    bats_test client "others may write"
fault "room in requests.fifo that another client took first ends the lookup" $q \
    's/\+\+lost == room_tries/++lost == 1/' \
    bats_test client "took first"
fault "a failed send of the request passes for sent" $q \
    's/(if \(errno != EAGAIN \|\| \+\+lost == room_tries\)\n\s*)fail\(errno, "cannot send the request to .%s.", requests_fifo_path\);/$1return;/' \
    bats_test sweep "each call of a lookup"


# Words that never mislead.
fault "rosterd --help starts a server" $d \
    's/usage\(argv\[0\], " \[-k\]", 0\);/continue;/' \
    bats_test client "--help and -h"
fault "rosterq --help is refused as a mistyped option" $q \
    's/if \(name != nullptr && \(strcmp\(name, "--help"\) == 0 \|\| strcmp\(name, "-h"\) == 0\)\)/if (false)/' \
    bats_test client "--help and -h"
fault "rosterq says it sends before it has found a server" $q \
    's/\n    connect_to_server\(exchange\);/\n    print("CLIENT %5d: sending request\\n", pid);\n    connect_to_server(exchange);/' \
    bats_test client "nobody reading it"
fault "the drop mark is never set" protocol/fifos.cpp \
    's/return utimensat\(dir_fd, path, times, flags\) == 0;/return path != nullptr \&\& dir_fd != flags \&\& times[1].tv_nsec == 0;/' \
    bats_test client "server drops is learnt"
fault "the change time is left out of the identity" protocol/request.h \
    's/id\.changed_s = st\.st_ctim\.tv_sec;\n    id\.changed_ns = st\.st_ctim\.tv_nsec;/id.changed_s = 0;\n    id.changed_ns = 0;/' \
    bats_test client "change time alone"
fault "a directory at requests.fifo is said as a failed open" $q \
    's/        if \(errno == EISDIR\)\n/        if (false)\n/' \
    bats_test client "a directory at requests.fifo"
fault "a drop told by the server is said as changed times" $q 's/if \(is_drop_mark\(held\)\)/if (false)/' \
    bats_test client "removed or replaced while"
fault "the server tells a drop without its drop mark" protocol/fifos.cpp \
    's/timespec times\[2\] = \{\{0, UTIME_OMIT\}, \{0, 0\}\};/timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};/' \
    gtest 'Server.ARecordDroppedAtTheBoundIsToldToItsClient/*'
fault "a refused reply FIFO says no next step" $q \
    's/if \(errno == EACCES \|\| errno == EROFS\)\n(\s*)fail\(0,/if (false)\n$1fail(0,/' \
    bats_test faults "own steps"
fault "a refused requests.fifo says no next step" $d \
    's/if \(errno == EACCES \|\| errno == EROFS\)\n(\s*)fail\(0, "cannot create/if (false)\n$1fail(0, "cannot create/' \
    bats_test faults "rosterd refused the making"

# The plain form's limits, as roster-protocol(7) states them.
fault "of two plain records in one read that name one FIFO, the older is answered too" $d \
    's/(static bool superseded\(const request_t \*batch, int at, int count\)\n\{\n)/$1    return false;\n/' \
    bats_test interop "killed while queued, then a client of its pid"
fault "a plain record is answered into a FIFO that a rosterq holds" $d \
    's/if \(reply\.expected == nullptr && lock == lock_held\)/if (false)/' \
    bats_test interop "killed while queued, then a client of its pid"
fault "a plain record's client is always taken for exited" $d \
    's/if \(pid_fd\.fd == -1 && errno == ESRCH\)/if (true)/' \
    bats_test interop "killed while queued, then a client of its pid"
fault "a plain record's FIFO without a reader is dropped at once" $d \
    's/return reply\.expected != nullptr \? verdict\(client_exited\) : passing\(no_reader\);/return verdict(client_exited);/' \
    bats_test interop "killed while queued, then a client of its pid"
fault "rosterq refuses the FIFO that a dead client of its pid left" $q \
    's/(if \(errno == ENXIO\)  \/\/ a FIFO that nobody reads\n\s*)fd = open_file\(reply_fifo_path, O_RDONLY \| O_NONBLOCK, st\);/$1refuse_fifo_in_use();/' \
    bats_test interop "killed while queued, then a client of its pid"
fault "a plain client whose pid names no process is waited for" $d \
    's/\n\s*if \(pid_fd\.fd == -1 && errno == ESRCH\)\n\s*return verdict\(client_exited\);//' \
    bats_test interop "waits for ever"
fault "a plain client stops waiting for a reply that cannot come" tests/peer_client.cpp \
    's/(    if \(argc < 2\)\n        return 1;\n)/$1    alarm(1);\n/' \
    bats_test interop "waits for ever"
fault "a plain record's missing FIFO is waited for" $d \
    's/(if \(fd\.fd == -1\)\n\s*return )failed_call\(errno\);/$1reply.expected == nullptr \&\& errno == ENOENT ? passing(no_reader) : failed_call(errno);/' \
    bats_test interop "missing FIFO is dropped at once"
fault "a marked record is answered into its FIFO that a read-only reader holds without the lock" $d \
    's/if \(reply\.expected != nullptr && lock == lock_free\)/if (false)/' \
    bats_test interop "missing FIFO is dropped at once"
fault "a marked record's FIFO made anew at its name is taken for its own" protocol/fifos.cpp \
    's/expected != nullptr && !same_identity/false \&\& !same_identity/' \
    bats_test interop "missing FIFO is dropped at once"
fault "a drop that cannot be told leaves the server serving" $d \
    's/if \(untold != nullptr && attempt\.why != client_exited\)/if (false)/' \
    bats_test client "cannot tell ends the server"
}

# One compound command, read whole before it runs: bash reads a script as
# it goes, and this file may be edited during a run of half an hour.
{
    counting=1 plant_all
    counting=0 plant_all
    if [ "$check_only" -eq 1 ]; then
        echo "== $caught of $planted plants change the code they name"
    else
        summary
    fi
    [ "${#missed[@]}" -eq 0 ]
    exit
}
