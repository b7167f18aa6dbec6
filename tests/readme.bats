#!/usr/bin/env bats
# The README's command blocks as a new user pastes them, in a fresh copy of
# the source tree: the set-up command ./demo.sh (./test.sh is what runs this
# file), the first session, its output held against the README's (process
# ids and scratch paths aside), and every shell block after it, each held
# against the text block that follows it, if one does; the same for the
# EXAMPLES of the manual pages. A block runs twice, in a fresh directory and
# again in the one it left, as a user runs it again, and nothing it writes
# to standard error passes unless the README shows it.
# A block run in a directory of its own runs with the shell's redirections
# held up (slow_redirect.so), so that a wait that races its server loses.
# ROSTER_SOURCE names the source tree, ROSTER_TOOLS the directory of
# slow_redirect.so. Each test gives the blocks a TMPDIR of its own, for
# their `mktemp -d`, removed with it, and ends every process they leave.

# shellcheck disable=SC2154  # spawn NAME sets $NAME and $NAME_job
bats_require_minimum_version 1.5.0
# shellcheck source=processes.bash
source "$BATS_TEST_DIRNAME/processes.bash"

setup_file() {
    export tree=$BATS_FILE_TMPDIR/tree
    mkdir -p "$tree"
    "$ROSTER_SOURCE/tests/source-files.sh" '*' |
        tar -C "$ROSTER_SOURCE" --null -T - -cf - | tar -C "$tree" -xf -
    # Block N of the README goes to block.N.sh or block.N.console, and a
    # text block after it, the output it shows, to block.N.out; a shell
    # block of the part "Using it", which runs in a directory of one's own,
    # to block.N.use.sh.
    awk -v dir="$BATS_FILE_TMPDIR" '
        /^## / { part = substr($0, 4) }
        /^```(sh|console)$/ { n++; kind = substr($0, 4); if (kind == "sh" && part == "Using it") kind = "use.sh"; next }
        /^```text$/ { kind = "out"; next }
        /^```$/ { kind = ""; next }
        kind != "" { print > (dir "/block." n "." kind) }
    ' "$tree/README.md"
}

setup() {
    cd "$tree" || exit 1
    export HOME=$BATS_TEST_TMPDIR/home TMPDIR=$BATS_TEST_TMPDIR/tmp
    export ROSTER_TEST_CASE=$BATS_TEST_TMPDIR
    jobs_dir=$BATS_TEST_TMPDIR/.jobs
    mkdir -p "$HOME" "$TMPDIR" "$jobs_dir"
}

# A failed test's directory, its TMPDIR and HOME among it, is kept
# (keep_if_failed); the tree of the file stays for the others.
teardown() {
    local ended=0
    cd "$BATS_TEST_TMPDIR" || return 1
    end_test_processes || ended=1
    [ "$ended" -eq 0 ] || BATS_TEST_COMPLETED=
    keep_if_failed "$BATS_TEST_TMPDIR"
    rm -rf "$TMPDIR"
    return "$ended"
}

# Both sides of a session, made comparable: process ids and scratch paths
# (quoted absolute paths) out.
normalise() { sed -E 's/CLIENT +[0-9]+:/CLIENT N:/; s/[0-9]+\.fifo/N.fifo/g; s|'\''/[^'\'']*'\''|'\''TMP'\''|'; }

@test "the set-up block is the two commands, and the main job runs" {
    [ "$(sed 's/ *#.*//' "$BATS_FILE_TMPDIR/block.1.sh")" = "$(printf './demo.sh\n./test.sh')" ]
    run -0 ./demo.sh
    [[ $output == *"every lookup answered"* ]]
    [ -x build/rosterd ] && [ -x build/rosterq ]
}

# The first session, in two terminals of a tmux server of the test's own:
# pane PANE's screen, its wrapped lines joined.
screen() { tmux -S "$BATS_TEST_TMPDIR/tmux" capture-pane -p -J -t "$1" | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}'; }

# type PANE LINE: types LINE and Enter into PANE, as a person does.
type_line() { tmux -S "$BATS_TEST_TMPDIR/tmux" send-keys -t "$1" -l -- "$2" && tmux -S "$BATS_TEST_TMPDIR/tmux" send-keys -t "$1" Enter; }

# await_screen PANE REGEX: waits up to 30 s for the screen of PANE to end
# with a line that matches REGEX; says what it shows where it does not.
await_screen() {
    local deadline=$((SECONDS + 30))
    until screen "$1" | tail -n 1 | grep -Eq -- "$2"; do
        [ "$SECONDS" -lt "$deadline" ] || { echo "pane $1 does not end in '$2' within 30 s; it shows:" >&2; screen "$1" >&2; return 1; }
        sleep 0.05
    done
}

# Both terminals made comparable: process ids, and the scratch directory
# and the build directory of the line for the second terminal, out.
normalise_session() { normalise | sed -E 's/SERVER +[0-9]+:/SERVER N:/; s|cd /[^ ]* && PATH=[^:]*:|cd TMP \&\& PATH=BUILD:|'; }

# type_block PANE BLOCK: types each command of a console block into PANE,
# each once the one before has ended (its prompt is back), the last
# without waiting.
type_block() {
    local line first=1
    while IFS= read -r line; do
        [ -n "$first" ] || await_screen "$1" '^\$ $'
        type_line "$1" "$line"
        first=
    done < <(sed -n 's/^\$ //p' "$2")
}

@test "the first session, in two terminals right after the set-up, shows what the README shows" {
    command -v tmux >/dev/null || skip "tmux is not installed"
    [ -x build/rosterq ] || ./demo.sh >/dev/null
    local first=$BATS_FILE_TMPDIR/block.2.console second=$BATS_FILE_TMPDIR/block.3.console
    local t=(tmux -S "$BATS_TEST_TMPDIR/tmux") paste
    "${t[@]}" -f /dev/null new-session -d -x 250 -y 50 -s session -c "$tree" \
        "env PS1='\$ ' bash --norc --noprofile"
    "${t[@]}" new-window -d -t session: -c "$HOME" "env PS1='\$ ' bash --norc --noprofile"
    await_screen session:0 '^\$ $' && await_screen session:1 '^\$ $'
    type_block session:0 "$first"
    await_screen session:0 'created new requests.fifo'
    [ "$(screen session:0 | normalise_session)" = "$(normalise_session <"$first")" ] ||
        { diff <(normalise_session <"$first") <(screen session:0 | normalise_session) >&2; return 1; }
    # The line that the first terminal printed for the second.
    paste=$(screen session:0 | grep -A1 '^\$ echo "cd' | tail -n 1)
    awk -v line="\$ $paste" 'NR == 1 { print line; next } { print }' "$second" >second.console
    type_block session:1 second.console
    await_screen session:1 '^\$ $'
    [ "$(screen session:1 | sed '$d' | normalise_session)" = "$(normalise_session <"$second")" ] ||
        { diff <(normalise_session <"$second") <(screen session:1 | sed '$d' | normalise_session) >&2; return 1; }
    # Ctrl-C ends the server, and the first terminal's prompt is back.
    "${t[@]}" send-keys -t session:0 C-c
    await_screen session:0 '^\$ $'
    type_line session:1 'rosterq "Ada Quill"; echo "status $?"'
    await_screen session:1 '^\$ $'
    screen session:1 | tail -n 3 | grep -q "^rosterq: no server is running in"
    screen session:1 | tail -n 2 | grep -qx "status 2"
    "${t[@]}" kill-server
}

# run_twice BLOCK DIR SHOWN [PRELOAD]: runs BLOCK in DIR, then again in the
# DIR it left, with PRELOAD in LD_PRELOAD; each run must end with status 0
# within its bound, write nothing to standard error and print what the file
# SHOWN holds, if there is one.
run_twice() {
    local block=$1 dir=$2 shown=$3 preload=${4:-} pass expected
    for pass in fresh reused; do
        # shellcheck disable=SC2016  # the inner shell's arguments
        run --separate-stderr env ${preload:+LD_PRELOAD="$preload"} \
            bash -c 'cd "$1" && exec timeout 300 bash -e "$2" </dev/null 3>&-' _ "$dir" "$block"
        if [ "$status" -ne 0 ] || [ -n "$stderr" ]; then
            echo "$block, in a $pass directory: status $status, on standard error:" >&2
            cat "$block" >&2
            printf '%s\n' "$stderr" "--- on standard output:" "$output" >&2
            return 1
        fi
        if [ -f "$shown" ]; then
            expected=$(normalise <"$shown")
            got=$(normalise <<<"$output")
            [ "$got" = "$expected" ] || { echo "$block, in a $pass directory:" >&2; diff <(echo "$expected") <(echo "$got") >&2; return 1; }
        fi
    done
}

@test "every shell block after the set-up runs as written, fresh and again" {
    [ -x build/rosterq ] || ./demo.sh >/dev/null
    export PATH=$tree/build:$PATH  # as the session left it
    blocks=("$BATS_FILE_TMPDIR"/block.*.sh)
    [ "${#blocks[@]}" -ge 3 ]
    for block in "${blocks[@]}"; do
        [ "$block" != "$BATS_FILE_TMPDIR/block.1.sh" ] || continue
        shown=${block%.sh} shown=${shown%.use}.out
        if [[ $block == *.use.sh ]]; then
            run_twice "$block" "$(mktemp -d)" "$shown" "$ROSTER_TOOLS/slow_redirect.so"
        else
            run_twice "$block" "$tree" "$shown"  # from the top of the source tree
        fi
        if [ ! -f "$shown" ] && grep -q rosterq "$block"; then
            echo "$block looks up without showing what it prints" >&2
            return 1
        fi
        if grep -q -- "--install" "$block"; then
            for program in rosterd rosterq; do
                [ -x "$HOME/.local/bin/$program" ]
                if readelf -S "$HOME/.local/bin/$program" | grep -qE '\.(symtab|debug)'; then
                    echo "$program is not stripped" >&2
                    return 1
                fi
            done
            page=$HOME/.local/share/man/man1/rosterq.1
            [ -f "$page" ]
            # man finds it as the README says: through PATH, or MANPATH.
            [ "$(env -u MANPATH PATH="$HOME/.local/bin:$PATH" man -w rosterq)" = "$page" ]
            [ "$(env MANPATH="$HOME/.local/share/man:" man -w rosterq)" = "$page" ]
        fi
    done
}

# await_file_line FILE REGEX: waits up to 20 s for a line of FILE that
# matches REGEX.
await_file_line() {
    local deadline=$((SECONDS + 20))
    until grep -Eqs -- "$2" "$1"; do
        [ "$SECONDS" -lt "$deadline" ] || { echo "no line like '$2' in $1 within 20 s" >&2; return 1; }
        sleep 0.05
    done
}

# A block pasted where rosterd refuses to start gives up at once, saying
# so, runs no lookup, and leaves the person's shell as it was; beside a
# live server (started with its log truncated, as a person may), that
# server serves on and its log stays whole, with no NUL in it.
@test "every block of Using it, where rosterd refuses, gives up saying so; a live server and its log stay whole" {
    [ -x build/rosterq ] || ./demo.sh >/dev/null
    export PATH=$tree/build:$PATH
    # where | how it is set up | what rosterd says
    cases=('beside a live server|live|rosterd: cannot serve '
        'in a directory others may write to|chmod 0777 .|rosterd: cannot use the directory ')
    for row in "${cases[@]}"; do
        IFS='|' read -r where setup says <<<"$row"
        dir=$(mktemp -d) && cd "$dir"
        live=
        if [ "$setup" = live ]; then
            spawn live rosterd >server.log 2>&1 3>&-
            await_file_line server.log "SERVER +$live: created new"
            exec 8>requests.fifo
        else
            eval "$setup"
        fi
        for block in "$BATS_FILE_TMPDIR"/block.*.use.sh; do
            # shellcheck disable=SC2016  # the inner shell's argument
            run --separate-stderr bash -c 'exec timeout 30 bash "$1" </dev/null 3>&- 8>&-' _ "$block"
            if [ "$status" -ne 2 ] || [ -n "$output" ] || [[ $stderr != "$says"*"has ended" ]]; then
                printf '%s, %s: status %s, on standard output:\n%s\n--- on standard error:\n%s\n' \
                    "$block" "$where" "$status" "$output" "$stderr" >&2
                return 1
            fi
        done
        if [ -n "$live" ]; then
            run -0 timeout 20 rosterq "Ada Quill"
            [[ $output == *"is email 'ada@example.com'"* ]]
            exec 8>&-
            wait_bounded "$live_job"
            [ "$(tr -dc '\000' <server.log | wc -c)" -eq 0 ] || { echo "NUL bytes in server.log:" >&2; cat -v server.log >&2; return 1; }
            grep -Eq "^SERVER +$live: received request .*Ada Quill" server.log
            grep -q '^SERVER: read 0 bytes' server.log
        fi
        cd "$tree" && rm -rf "$dir"
    done
}

@test "without GoogleTest the build makes both programs and says which tests it leaves out" {
    run -0 cmake -S . -B build-nogtest -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
    [[ $output == *"Left out, since what they need is not installed: unit and server tests (GoogleTest)"* ]]
    run -0 cmake --build build-nogtest -j "$(nproc)"
    [ -x build-nogtest/rosterd ] && [ -x build-nogtest/rosterq ]
}

# A manual page's EXAMPLES, block by block: the commands of a block with
# prompts, or the whole of one without, with groff's escapes undone, to
# example.N.sh; the output that a block with prompts shows, to example.N.out.
man_examples() {
    awk -v dir="$2" '
        /^\.SH / { in_examples = ($2 == "EXAMPLES") }
        in_examples && /^\.nf$/ { n++; block = ""; shown = ""; prompts = 0; next }
        in_examples && /^\.fi$/ && n {
            print block > (dir "/example." n ".sh"); close(dir "/example." n ".sh")
            if (shown != "") { printf "%s", shown > (dir "/example." n ".out"); close(dir "/example." n ".out") }
            next
        }
        in_examples && n && !/^\./ {
            line = $0
            gsub(/\\-/, "-", line); gsub(/\\e/, "\\", line); gsub(/\\&/, "", line)
            if (line ~ /^\$ /) { if (!prompts) block = ""; prompts = 1; block = block substr(line, 3) "\n" }
            else if (prompts) shown = shown line "\n"
            else block = block line "\n"
        }
    ' "$1"
}

@test "every EXAMPLES block of the manual pages runs on its own, fresh and again" {
    [ -x build/rosterq ] || ./demo.sh >/dev/null
    export PATH=$tree/build:$PATH
    for page in man/rosterq.1 man/rosterd.1; do
        examples=$BATS_TEST_TMPDIR/${page##*/}
        mkdir -p "$examples"
        man_examples "$page" "$examples"
        blocks=("$examples"/example.*.sh)
        [ -f "${blocks[0]}" ] || { echo "$page: no examples found" >&2; return 1; }
        for block in "${blocks[@]}"; do
            run_twice "$block" "$(mktemp -d)" "${block%.sh}.out" "$ROSTER_TOOLS/slow_redirect.so"
            [[ $output == *"@example.com"* ]] || { echo "$page, $block: no address in what it printed:" >&2; echo "$output" >&2; return 1; }
        done
    done
}
