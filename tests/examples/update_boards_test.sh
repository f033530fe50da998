#!/usr/bin/env bash
# examples/update-boards.sh against five simulated boards, one of which
# refuses its firmware, two of them behind a serial device server (ser2net,
# one over RFC 2217 and one over raw TCP, as boards in another station), a
# port that does not exist and a network port where nothing listens: every
# board gets its own log, the summary names the failures, and the script's
# status says so.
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
ser2net=$(PATH=$PATH:/usr/sbin:/sbin command -v ser2net) ||
  fail "ser2net is not installed: scripts/install-deps installs it"

# A TCP port of 127.0.0.1 that nothing listens on (the kernel's table, in hex).
listening() { grep -q "^ *[0-9]*: 0100007F:$(printf '%04X' "$1") [0-9A-F:]* 0A " /proc/net/tcp; }
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 30000))
    listening "$port" || { echo "$port"; return; }
  done
}

ports=()
for i in 1 2 3 4 5; do
  fault=()
  [ "$i" = 2 ] && fault=(--fault 'micro-data#1:refuse')
  "$build/boardsim" "${fault[@]}" --image-out "$work/image$i.bin" >"$work/sim$i.txt" 2>/dev/null &
  sims+=($!)
done
devices=()
for i in 1 2 3 4 5; do
  for _ in $(seq 50); do [ -s "$work/sim$i.txt" ] && break; sleep 0.1; done
  devices+=("$(head -n 1 "$work/sim$i.txt")")
done
# Boards 4 and 5 behind ser2net: the tool sets the line over RFC 2217 on one,
# the other is opened at 38400 8N1 by ser2net itself.
rfc=$(free_port)
raw=$(free_port)
while [ "$raw" = "$rfc" ]; do raw=$(free_port); done
nothing=$(free_port)
cat >"$work/ser2net.yaml" <<YAML
connection: &board4
  accepter: telnet(rfc2217),tcp,127.0.0.1,$rfc
  connector: serialdev,/dev/${devices[3]},9600n81,local
connection: &board5
  accepter: tcp,127.0.0.1,$raw
  connector: serialdev,/dev/${devices[4]},38400n81,local
YAML
"$ser2net" -n -u -c "$work/ser2net.yaml" -P "$work/ser2net.pid" >"$work/ser2net.log" 2>&1 &
sims+=($!)
for _ in $(seq 100); do listening "$rfc" && listening "$raw" && break; sleep 0.05; done
listening "$rfc" && listening "$raw" || fail "ser2net did not listen: $(cat "$work/ser2net.log")"
ports=("${devices[0]}" "${devices[1]}" "${devices[2]}" "rfc2217://127.0.0.1:$rfc" "tcp://127.0.0.1:$raw")
head -c 1000 /dev/urandom >"$work/fw.bin"

BOARDCTL=$build/boardctl "$root/examples/update-boards.sh" -l "$work/logs" \
  "${ports[@]}" nosuch "rfc2217://127.0.0.1:$nothing" -- -n -uM "$work/fw.bin" \
  >"$work/summary.txt" 2>&1
status=$?
[ "$status" -eq 1 ] || fail "status $status, expected 1"
grep -q "^3 of 7 boards FAILED: ${ports[1]} nosuch rfc2217://127.0.0.1:$nothing;" \
  "$work/summary.txt" || fail "summary line"
for i in 0 2 3 4; do
  grep -qE "^${ports[$i]} +0  ok$" "$work/summary.txt" || fail "line of ${ports[$i]}"
  grep -q "MICRO update: 100%" "$work/logs/${ports[$i]//\//_}.log" || fail "log of ${ports[$i]}"
done
# What the boards behind the server received is what the file holds.
for i in 4 5; do
  kill -TERM "${sims[$((i - 1))]}"
  wait "${sims[$((i - 1))]}"
done
# The file, and one packet more than it needs filled with 0x55 ('U').
{ cat "$work/fw.bin"; head -c $((9 * 128 - 1000)) /dev/zero | tr '\0' U; } >"$work/expected.bin"
for i in 4 5; do
  cmp "$work/expected.bin" "$work/image$i.bin" || fail "image of board $i"
done
grep -qE "^${ports[1]} +12  Hardware$" "$work/summary.txt" || fail "line of the refusing board"
grep -qE "^nosuch +255  port not opened$" "$work/summary.txt" || fail "line of the missing port"
grep -q "Could not open serial port nosuch" "$work/logs/nosuch.log" || fail "log of nosuch"
grep -qE "^rfc2217://127.0.0.1:$nothing +255  port not opened$" "$work/summary.txt" ||
  fail "line of the network port where nothing listens"
grep -q "Could not open serial port rfc2217://127.0.0.1:$nothing" \
  "$work/logs/rfc2217:__127.0.0.1:$nothing.log" || fail "log of the network port"

# A port named twice, device or network port, is refused before anything runs.
for twice in "${ports[0]}" "${ports[3]}"; do
  BOARDCTL=$build/boardctl "$root/examples/update-boards.sh" -l "$work/logs2" \
    "$twice" "${ports[2]}" "$twice" -- -n -uM "$work/fw.bin" >/dev/null 2>&1
  [ $? -eq 2 ] || fail "$twice named twice was not refused"
  [ ! -e "$work/logs2" ] || fail "a refused run left logs"
done
echo "ok"
