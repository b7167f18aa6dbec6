#!/usr/bin/env bash
# Builds rosterd and rosterq in build/ and runs a short session in a scratch
# directory: a server, several lookups at once (hits and a miss), and the
# server ending by itself once they are done. Exits 0 only if every lookup
# got its answer.
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps build
cmake -S . -B build -DCMAKE_CXX_COMPILER=g++ >/dev/null
cmake --build build -j "$(nproc)" --target rosterd rosterq >/dev/null
bin=$PWD/build

# Some of the people the directory holds, and a name it does not.
names=() emails=()
while IFS=$'\t' read -r name email; do
    names+=("$name")
    emails+=("$email")
done < <(sed -n '1p;2p;9p;13p;20p' tests/directory.tsv)
names+=("Nobody Atall")
emails+=("NOT FOUND")

scratch=$(mktemp -d "${TMPDIR:-/tmp}/roster-demo.XXXXXX")
trap 'kill "${server:-}" 2>/dev/null || true; rm -rf "$scratch"' EXIT
cd "$scratch"

"$bin/rosterd" >server.log &
server=$!
# The server runs while clients overlap. The script holds the request FIFO
# open for writing until every client has started, so none comes after the
# server has ended.
for _ in $(seq 1000); do grep -q "created new" server.log && break; sleep 0.01; done
exec 3>requests.fifo
clients=()
for i in "${!names[@]}"; do
    timeout 20 "$bin/rosterq" "${names[i]}" >"client.$i" 2>&1 &
    clients+=($!)
done
exec 3>&-

failed=0
for pid in "${clients[@]}"; do wait "$pid" || failed=1; done
for _ in $(seq 1000); do kill -0 "$server" 2>/dev/null || break; sleep 0.01; done
if kill "$server" 2>/dev/null; then echo "rosterd did not end by itself"; failed=1; fi
wait "$server" || { echo "rosterd ended with status $?"; failed=1; }

echo "--- rosterd"
cat server.log
for i in "${!names[@]}"; do
    echo "--- rosterq '${names[i]}'"
    cat "client.$i"
    grep -qF "response for name '${names[i]}' is email '${emails[i]}'" "client.$i" || failed=1
done
leftover=$(find . -name '*.fifo' ! -name requests.fifo)
[ -z "$leftover" ] || { echo "left behind: $leftover"; failed=1; }
if [ "$failed" -eq 0 ]; then
    echo "--- every lookup answered; the programs are in $bin"
else
    echo "--- FAILED"
fi
exit "$failed"
