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
  "examples/update-boards.sh [-l LOGDIR] [-r RECORD] [-j JOBS] [-b BOARDCTL] [-L LABELS] PORT... -- ARGS..." ] ||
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
    -r "$work/station/all.jsonl" "${ports[0]}" "$flipping" nosuch -- -n -w 400 -1 "$work/c.bin" \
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

# -L: the labels of each port reach its run, after the batch's own. boardctl
# behind -b notes the BOARDCTL_RECORD_LABELS each run is given (the port
# claim is no run).
seen=$work/seen.tsv
cat >"$work/boardctl-seen" <<SH
#!/bin/sh
[ "\$1" = -c ] && printf '%s\t%s\n' "\$2" "\${BOARDCTL_RECORD_LABELS-(unset)}" >>"$seen"
exec "$build/boardctl" "\$@"
SH
chmod +x "$work/boardctl-seen"
tab=$'\t'
batch=("${ports[0]}" "${ports[1]}" "${ports[2]}")
# A file the batch cannot take ends it before any run: a port not in the
# batch (another name of a batch port is not its name), a port on two lines,
# a line without a tab, no file.
for case in "nosuch${tab}serial=1|bad.tsv:1: \"nosuch\" is not a port of this batch" \
  "/dev/${ports[0]}${tab}serial=1|bad.tsv:1: \"/dev/${ports[0]}\" is not a port of this batch" \
  "${ports[0]}${tab}serial=1;${ports[2]}${tab}serial=2;;${ports[0]}${tab}serial=3|bad.tsv:4: ${ports[0]} has labels on line 1 already" \
  "# station 3;${ports[0]} serial=1|bad.tsv:2: PORT<TAB>LABELS expected" \
  "-|cannot read the labels file $work/none.tsv"; do
  file=$work/bad.tsv
  rm -f "$file" "$seen"
  if [ "${case%%|*}" = - ]; then file=$work/none.tsv; else tr ';' '\n' <<<"${case%%|*}" >"$file"; fi
  BOARDCTL_RECORD_LABELS=station=S3 "$root/examples/update-boards.sh" -b "$work/boardctl-seen" \
    -l "$work/logs-bad" -L "$file" "${batch[@]}" -- -q "WAIT 0" >"$work/bad.txt" 2>&1
  [ $? -eq 2 ] || fail "labels ${case%%|*}: not refused: $(cat "$work/bad.txt")"
  grep -qF "${case#*|}" "$work/bad.txt" || fail "labels ${case%%|*}: $(cat "$work/bad.txt")"
  if [ -e "$seen" ] || [ -e "$work/logs-bad" ]; then fail "labels ${case%%|*}: a board ran"; fi
done
# A file the batch takes: comments and blank lines passed over, a port
# without a line keeps the batch's labels (or none), values as written.
printf '# station 3, shift 2\n\n%s\tserial=SN-0042,operator=anna\n%s\tserial=SN-0043,work_order=WO 7731,note=a=b c\n' \
  "${ports[0]}" "${ports[2]}" >"$work/labels.tsv"
for batch_labels in station=S3 -; do
  rm -rf "$seen" "$work/logs-L"
  expected=("${ports[0]}${tab}serial=SN-0042,operator=anna" "${ports[1]}$tab(unset)"
    "${ports[2]}${tab}serial=SN-0043,work_order=WO 7731,note=a=b c")
  if [ "$batch_labels" = - ]; then
    env=(-u BOARDCTL_RECORD_LABELS)
  else
    env=("BOARDCTL_RECORD_LABELS=$batch_labels")
    expected=("${expected[0]/$tab/$tab$batch_labels,}" "${ports[1]}$tab$batch_labels"
      "${expected[2]/$tab/$tab$batch_labels,}")
  fi
  env "${env[@]}" "$root/examples/update-boards.sh" -b "$work/boardctl-seen" -l "$work/logs-L" \
    -L "$work/labels.tsv" "${batch[@]}" -- -q "WAIT 0" >"$work/labelled.txt" 2>&1 ||
    fail "labelled batch ($batch_labels): $(cat "$work/labelled.txt")"
  [ "$(sort "$seen")" = "$(printf '%s\n' "${expected[@]}" | sort)" ] ||
    fail "labels the runs got ($batch_labels): $(cat "$seen")"
  # Where boardctl files the labels in the record (a "labels" object on
  # the start and end lines), they are the ones each run got.
  python3 - "$work/logs-L/record.jsonl" "$seen" <<'PY' || fail "labels in the record ($batch_labels)"
import json, sys
given = {}
for line in open(sys.argv[2], encoding="utf-8"):
    port, text = line.rstrip("\n").split("\t", 1)
    given[port] = {} if text == "(unset)" else dict(p.split("=", 1) for p in text.split(","))
lines = [json.loads(raw) for raw in open(sys.argv[1], encoding="utf-8")]
if not any("labels" in line for line in lines):
    print("the record carries no labels: not checked")
    sys.exit(0)
port_of = {line["run"]: line["port"] for line in lines if line["event"] == "start"}
filed = [(port_of[line["run"]], line["event"], line.get("labels") or {})
         for line in lines if line["event"] in ("start", "end")]
for port, event, labels in filed:
    if labels != given[port]:
        sys.exit(f"{port}: {event} line has {labels}, the run got {given[port]}")
if sorted((port, event) for port, event, _ in filed) != sorted(
        (port, event) for port in given for event in ("start", "end")):
    sys.exit(f"not one start and one end line per port: {filed}")
PY
done
echo "ok"
