#!/usr/bin/env bash
# examples/update-boards.sh against three simulated boards, one of which
# refuses its firmware, and a port that does not exist: every board gets its
# own log, the summary names the failures, and the script's status says so.
set -uo pipefail
build=${1:?usage: update_boards_test.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/boardctl-boards-XXXXXX)
sims=()
cleanup() {
  for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; cat "$work/summary.txt" 2>/dev/null; exit 1; }

ports=()
for i in 1 2 3; do
  fault=()
  [ "$i" = 2 ] && fault=(--fault 'micro-data#1:refuse')
  "$build/boardsim" "${fault[@]}" >"$work/sim$i.txt" 2>/dev/null &
  sims+=($!)
done
for i in 1 2 3; do
  for _ in $(seq 50); do [ -s "$work/sim$i.txt" ] && break; sleep 0.1; done
  ports+=("$(head -n 1 "$work/sim$i.txt")")
done
head -c 1000 /dev/urandom >"$work/fw.bin"

BOARDCTL=$build/boardctl "$root/examples/update-boards.sh" -l "$work/logs" \
  "${ports[@]}" nosuch -- -n -uM "$work/fw.bin" >"$work/summary.txt" 2>&1
status=$?
[ "$status" -eq 1 ] || fail "status $status, expected 1"
grep -q "^2 of 4 boards FAILED: ${ports[1]} nosuch;" "$work/summary.txt" || fail "summary line"
for i in 0 2; do
  grep -qE "^${ports[$i]} +0  ok$" "$work/summary.txt" || fail "line of ${ports[$i]}"
  grep -q "MICRO update: 100%" "$work/logs/${ports[$i]//\//_}.log" || fail "log of ${ports[$i]}"
done
grep -qE "^${ports[1]} +12  Hardware$" "$work/summary.txt" || fail "line of the refusing board"
grep -qE "^nosuch +255  port not opened$" "$work/summary.txt" || fail "line of the missing port"
grep -q "Could not open serial port nosuch" "$work/logs/nosuch.log" || fail "log of nosuch"

# A port named twice is refused before anything runs.
BOARDCTL=$build/boardctl "$root/examples/update-boards.sh" -l "$work/logs2" \
  "${ports[0]}" "${ports[0]}" -- -n -uM "$work/fw.bin" >/dev/null 2>&1
[ $? -eq 2 ] || fail "a port named twice was not refused"
[ ! -e "$work/logs2" ] || fail "a refused run left logs"
echo "ok"
