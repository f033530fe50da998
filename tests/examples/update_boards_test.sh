#!/usr/bin/env bash
# examples/update-boards.sh against five simulated boards, one of which
# refuses its firmware, two of them behind a serial device server (ser2net,
# one over RFC 2217 and one over raw TCP, as boards in another station), a
# port that does not exist and a network port where nothing listens: every
# board gets its own log, the summary names the failures, and the script's
# status says so. Every run is filed in the batch's run record, whose table
# names each board's files and result; -k among the job's options reaches
# every board.
set -uo pipefail
build=${1:?usage: update_boards_test.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/tests/support/boardsim.sh"
work=$(mktemp -d /tmp/boardctl-boards-XXXXXX)
boardsim_remove_on_exit "$work"
fail() { echo "FAIL: $*"; cat "$work/summary.txt" 2>/dev/null; exit 1; }

# Without ports or a job the script says how it is called: its synopsis first.
usage=$("$root/examples/update-boards.sh" 2>&1)
status=$?
[ "$status" = 2 ] || fail "without arguments: status $status, 2 expected"
[ "$(head -1 <<<"$usage")" = \
  "examples/update-boards.sh [-l LOGDIR] [-r RECORD] [-j JOBS] [-b BOARDCTL] PORT... -- ARGS..." ] ||
  fail "without arguments the synopsis comes first; got: $usage"

sims=()
devices=()
for i in 1 2 3 4 5; do
  fault=()
  [ "$i" = 2 ] && fault=(--fault 'micro-data#1:refuse')
  boardsim_start "$build" "$work/sim$i" "${fault[@]}" --image-out "$work/image$i.bin" ||
    fail "board $i did not start"
  sims+=("$BOARDSIM_PID")
  devices+=("$BOARDSIM_PORT")
done
# Boards 4 and 5 behind ser2net: the tool sets the line over RFC 2217 on one,
# the other is opened at 38400 8N1 by ser2net itself.
read -r rfc raw nothing < <(free_tcp_ports 3 | tr '\n' ' ')
cat >"$work/ser2net.yaml" <<YAML
connection: &board4
  accepter: telnet(rfc2217),tcp,127.0.0.1,$rfc
  connector: serialdev,/dev/${devices[3]},9600n81,local
connection: &board5
  accepter: tcp,127.0.0.1,$raw
  connector: serialdev,/dev/${devices[4]},38400n81,local
YAML
ser2net_start "$work/ser2net.yaml" "$work/ser2net.log" "$rfc" "$raw" || fail "ser2net is not serving"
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
for i in 4 5; do boardsim_stop "${sims[$((i - 1))]}"; done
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

# The record of the batch, in LOGDIR by default: every line one JSON object,
# one run per board with its start and its end; and the table made from it.
runs_of() {  # "PORT STARTS ENDS" for every run in record $1; fails on a line that does not parse
  python3 "$root/tests/support/json_lines.py" "$1" | awk '
    $2 == "event" { event[$1] = $3 } $2 == "run" { run[$1] = $3 } $2 == "port" { port[$1] = $3 }
    END {
      for (n in run) {
        seen[run[n]] = 1
        if (event[n] == "\"start\"") { starts[run[n]]++; at[run[n]] = port[n] }
        if (event[n] == "\"end\"") ends[run[n]]++
      }
      for (r in seen) { p = at[r]; gsub(/"/, "", p); print p, starts[r] + 0, ends[r] + 0 }
    }' | sort
}
command -v python3 >/dev/null || fail "python3 reads the records here"
runs=$(runs_of "$work/logs/record.jsonl") || fail "a line of the record does not parse"
[ "$runs" = "$(printf '%s 1 1\n' "${ports[@]}" nosuch "rfc2217://127.0.0.1:$nothing" | sort)" ] ||
  fail "runs in the record: $runs"
fw=$(sha256sum "$work/fw.bin" | cut -c1-12)
for row in "${ports[0]}:ok \(0\)" "${ports[1]}:failed \(12\)" "${ports[2]}:ok \(0\)" \
  "${ports[3]}:ok \(0\)" "${ports[4]}:ok \(0\)" "nosuch:failed \(255\)" \
  "rfc2217://127.0.0.1:$nothing:failed \(255\)"; do
  port=${row%:*}
  grep -qE "^$port +${row##*:} +[0-9]+\.[0-9] s +0  fw.bin $fw$" "$work/summary.txt" ||
    fail "record row of $port"
done

# A port named twice, under one name or two, device or network port, is
# refused before anything runs; so is a name boardctl does not take.
for pair in "${ports[0]} ${ports[0]}" "${ports[0]} /dev/${ports[0]}" \
  "${ports[3]} ${ports[3]}" "rfc2217://localhost:$rfc tcp://127.0.0.1:$rfc" \
  "rfc2217://[::1]:$rfc rfc2217://$(hostname):$rfc" "telnet://127.0.0.1:$rfc"; do
  read -r -a names <<<"$pair"
  BOARDCTL=$build/boardctl "$root/examples/update-boards.sh" -l "$work/logs2" \
    "${names[0]}" "${ports[2]}" "${names[@]:1}" -- -n -uM "$work/fw.bin" >"$work/twice.txt" 2>&1
  [ $? -eq 2 ] || fail "$pair was not refused: $(cat "$work/twice.txt")"
  [ ${#names[@]} -eq 1 ] || grep -qxF "one port named more than once: ${names[0]} and ${names[1]}" \
    "$work/twice.txt" || fail "$pair: $(cat "$work/twice.txt")"
  [ ! -e "$work/logs2" ] || fail "a refused run left logs"
done

# -k in the job reaches every board: a board that keeps another bit than it
# acknowledged fails its verification, the others pass; the record goes to
# the file BOARDCTL_RECORD names (its folder made), and the table lists every
# file of the job. Board 6 also refuses its second firmware packet once, and
# later the second block of c.bin below (its 13th DataFlash write): its rows
# count the resends.
boardsim_start "$build" "$work/sim6" --fault 'df-write#3:flip-bit=1' --fault 'micro-data#2:refuse' \
  --fault 'df-write#13:refuse' || fail "board 6 did not start"
flipping=$BOARDSIM_PORT
head -c 700 /dev/urandom >"$work/a.bin"
head -c 300 /dev/urandom >"$work/b.bin"
batch=("${ports[0]}" "$flipping" "${ports[2]}")
BOARDCTL=$build/boardctl BOARDCTL_RECORD=$work/station/all.jsonl "$root/examples/update-boards.sh" \
  -l "$work/logs-k" "${batch[@]}" -- -k -n -uA "$work/fw.bin" 10000 -1 "$work/a.bin" \
  20000 -1 "$work/b.bin" >"$work/summary.txt" 2>&1
[ $? -eq 1 ] || fail "the verified batch's status"
runs=$(runs_of "$work/station/all.jsonl") || fail "a line of the station record does not parse"
[ "$runs" = "$(printf '%s 1 1\n' "${batch[@]}" | sort)" ] || fail "runs in the station record: $runs"
[ "$(python3 "$root/tests/support/json_lines.py" "$work/station/all.jsonl" | grep -c ' verify true$')" = 3 ] ||
  fail "-k did not reach every board"
files="fw.bin $fw, a.bin $(sha256sum "$work/a.bin" | cut -c1-12), b.bin $(sha256sum "$work/b.bin" | cut -c1-12)"
for row in "${ports[0]};ok \(0\);0" "$flipping;failed \(12\);1" "${ports[2]};ok \(0\);0"; do
  IFS=';' read -r port result resends <<<"$row"
  grep -qE "^$port +$result +[0-9]+\.[0-9] s +$resends  $files$" "$work/summary.txt" ||
    fail "record row of $port in the verified batch"
done
grep -q "DataFlash verification failed at 0x00010084" "$work/logs-k/${flipping//\//_}.log" ||
  fail "log of the board that flips a bit"

# The table without jq: python3 makes the same rows; without either, a line
# points to the record and the batch ends as it would. The PATH without them
# keeps the folders that hold neither, and links the other folders' commands
# but jq and python into one folder (cp -s: one process for them all).
mkdir "$work/bin" "$work/py"
bare=$work/bin
IFS=: read -ra dirs <<<"$PATH"
for dir in "${dirs[@]}"; do
  if compgen -G "$dir/jq" >/dev/null || compgen -G "$dir/python*" >/dev/null; then
    cp -sn "$dir"/* "$work/bin/" 2>/dev/null
  else
    bare+=:$dir
  fi
done
rm -f "$work/bin/jq" "$work/bin"/python*
for tool in jq python3; do
  ! PATH=$bare command -v "$tool" >/dev/null || fail "$tool is still on the bare PATH"
done
ln -s "$(python3 -c 'import sys; print(sys.executable)')" "$work/py/python3"
head -c 400 /dev/urandom >"$work/c.bin"
c=$(sha256sum "$work/c.bin" | cut -c1-12)
for case in "python3:$work/py:$bare" "neither:$bare"; do
  BOARDCTL=$build/boardctl PATH=${case#*:} "$root/examples/update-boards.sh" -l "$work/logs-${case%%:*}" \
    -r "$work/station/all.jsonl" "${ports[0]}" "$flipping" nosuch -- -n -w 0 -1 "$work/c.bin" \
    >"$work/summary.txt" 2>&1
  [ $? -eq 1 ] || fail "status of the batch with ${case%%:*}"
  grep -qE "^nosuch +255  port not opened$" "$work/summary.txt" || fail "status table with ${case%%:*}"
  [ "$(tail -n 1 "$work/summary.txt")" = "1 of 3 boards FAILED: nosuch; logs in $work/logs-${case%%:*}/" ] ||
    fail "last line with ${case%%:*}"
  if [ "${case%%:*}" = python3 ]; then
    for row in "${ports[0]};ok \(0\);0" "$flipping;ok \(0\);1" "nosuch;failed \(255\);0"; do
      IFS=';' read -r port result resends <<<"$row"
      grep -qE "^$port +$result +[0-9]+\.[0-9] s +$resends  c.bin $c$" "$work/summary.txt" ||
        fail "python3 row of $port"
    done
  else
    grep -qx "The summary of the run record needs jq (or python3); the record is $work/station/all.jsonl" \
      "$work/summary.txt" || fail "the line without jq and python3"
  fi
done

# A job without input files (-q) has an empty FILES column; the columns
# before it stay in place, with either reader of the record.
for reader_path in "$PATH" "$work/py:$bare"; do
  PATH=$reader_path BOARDCTL=$build/boardctl "$root/examples/update-boards.sh" -l "$work/logs3" \
    "${ports[0]}" -- -q "WAIT 0" >"$work/query.txt" 2>&1 || fail "a -q batch failed: $(cat "$work/query.txt")"
  grep -qE "^${ports[0]} +ok \(0\) +[0-9]+\.[0-9] s +0  $" "$work/query.txt" ||
    fail "record row of a job without files: $(cat "$work/query.txt")"
  rm -rf "$work/logs3"
done
echo "ok"
