#!/usr/bin/env bash
# boardline over every kind of port of this host: five simulated boards, one
# of which refuses its firmware, two of them behind a serial device server
# (ser2net, one over RFC 2217 and one over raw TCP), a port that does not
# exist and a network port where nothing listens. Every board gets its own
# log, the summary names the failures, the status says so, and each run is
# filed in the combined record with its start and its end. A port named
# twice under any spelling is refused before anything runs; -k in the job
# reaches every board; a job without input files runs; the labels of the
# environment and of each plan line reach that line's run.
#   tests/line/boards_test.sh BUILD_DIR
set -uo pipefail
build=${1:?usage: boards_test.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/tests/support/boardsim.sh"
work=$(mktemp -d /tmp/boardline-boards-XXXXXX)
boardsim_remove_on_exit "$work"
fail() { echo "FAIL: $*"; cat "$work/summary.txt" 2>/dev/null; exit 1; }
unset BOARDCTL_RECORD BOARDCTL_RECORD_LABELS
boardline() { python3 "$root/python/boardline" --boardctl "$build/boardctl" "$@"; }
plan() { printf '%s\n' "$@" >"$work/plan.txt"; }

# "SLOT PORT OUTCOME STATUS STARTS ENDS" for every slot of record $1.
runs_of() {
  python3 - "$1" <<'PY'
import json, sys
slots = {}
for raw in open(sys.argv[1], encoding="utf-8"):
    line = json.loads(raw)
    run = slots.setdefault(line["slot"], {"starts": 0, "ends": 0, "port": "-", "end": {}})
    if line["event"] == "start":
        run["starts"] += 1
        run["port"] = line["port"]
    if line["event"] == "end":
        run["ends"] += 1
        run["end"] = line
for slot, run in sorted(slots.items()):
    end = run["end"]
    print(slot, run["port"], end.get("outcome"), end.get("exit_status"), run["starts"], run["ends"])
PY
}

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

plan "# five boards and two ports without one" "${ports[@]}" nosuch "rfc2217://127.0.0.1:$nothing"
boardline --logs "$work/logs" --record "$work/line.jsonl" "$work/plan.txt" -- -n -uM "$work/fw.bin" \
  >"$work/summary.txt" 2>&1
status=$?
[ "$status" -eq 1 ] || fail "status $status, expected 1"
grep -q "^boardline: 7 boards: 4 ok, 3 failed; " "$work/summary.txt" || fail "summary line"
# The log of slot $2, port $3, in folder $1.
log_of() { echo "$1/$(printf %02d "$2")-$(sed 's|://|_|; s|[^A-Za-z0-9._:+-]|_|g' <<<"$3").log"; }
for i in 0 2 3 4; do
  grep -q "MICRO update: 100%" "$(log_of "$work/logs" $((i + 1)) "${ports[$i]}")" || fail "log of ${ports[$i]}"
  ! grep -q "^FAILED slot $((i + 1)) " "$work/summary.txt" || fail "${ports[$i]} is named failed"
done
grep -qE "^FAILED slot 2 ${ports[1]}: step 4 \"updating the MICRO firmware from $work/fw.bin\": Hardware \(12\); log $(log_of "$work/logs" 2 "${ports[1]}")$" \
  "$work/summary.txt" || fail "line of the refusing board"
grep -qE "^FAILED slot 6 nosuch: step 2 \"opening the port\": Port not opened \(255\); " \
  "$work/summary.txt" || fail "line of the missing port"
grep -q "Could not open serial port nosuch" "$(log_of "$work/logs" 6 nosuch)" || fail "log of nosuch"
grep -qE "^FAILED slot 7 rfc2217://127.0.0.1:$nothing: step 2 \"opening the port\": Port not opened \(255\); " \
  "$work/summary.txt" || fail "line of the network port where nothing listens"
grep -q "Could not open serial port rfc2217://127.0.0.1:$nothing" \
  "$(log_of "$work/logs" 7 "rfc2217://127.0.0.1:$nothing")" || fail "log of the network port"
# What the boards behind the server received is what the file holds.
for i in 4 5; do boardsim_stop "${sims[$((i - 1))]}"; done
# The file, and one packet more than it needs filled with 0x55 ('U').
{ cat "$work/fw.bin"; head -c $((9 * 128 - 1000)) /dev/zero | tr '\0' U; } >"$work/expected.bin"
for i in 4 5; do
  cmp "$work/expected.bin" "$work/image$i.bin" || fail "image of board $i"
done
# One run per board in the combined record, each with its start and its end.
runs=$(runs_of "$work/line.jsonl") || fail "a line of the record does not parse"
expected=$(printf '%s\n' "1 ${ports[0]} ok 0" "2 ${ports[1]} failed 12" "3 ${ports[2]} ok 0" \
  "4 ${ports[3]} ok 0" "5 ${ports[4]} ok 0" "6 nosuch failed 255" \
  "7 rfc2217://127.0.0.1:$nothing failed 255" | sed 's/$/ 1 1/')
[ "$runs" = "$expected" ] || fail "runs in the record: $runs"

# A port named twice, under one name or two, device or network port, is
# refused before anything runs; so is a name boardctl does not take.
for pair in "${ports[0]} ${ports[0]}" "${ports[0]} /dev/${ports[0]}" \
  "${ports[3]} ${ports[3]}" "rfc2217://localhost:$rfc tcp://127.0.0.1:$rfc" \
  "rfc2217://[::1]:$rfc rfc2217://$(hostname):$rfc" "telnet://127.0.0.1:$rfc"; do
  read -r -a names <<<"$pair"
  plan "${names[0]}" "${ports[2]}" "${names[@]:1}"
  boardline --logs "$work/logs2" "$work/plan.txt" -- -n -uM "$work/fw.bin" >"$work/twice.txt" 2>&1
  [ $? -eq 2 ] || fail "$pair was not refused: $(cat "$work/twice.txt")"
  [ ${#names[@]} -eq 1 ] ||
    grep -qF "plan.txt:3: \"${names[1]}\" is the port of line 1 (\"${names[0]}\")" "$work/twice.txt" ||
    fail "$pair: $(cat "$work/twice.txt")"
  [ ! -e "$work/logs2" ] || fail "a refused run left logs"
done

# -k in the job reaches every board: a board that keeps another bit than it
# acknowledged fails its verification, the others pass. Board 6 also
# refuses its second firmware packet once: its record counts the resend.
boardsim_start "$build" "$work/sim6" --fault 'df-write#3:flip-bit=1' --fault 'micro-data#2:refuse' ||
  fail "board 6 did not start"
flipping=$BOARDSIM_PORT
head -c 700 /dev/urandom >"$work/a.bin"
head -c 300 /dev/urandom >"$work/b.bin"
plan "${ports[0]}" "$flipping" "${ports[2]}"
boardline --logs "$work/logs-k" --record "$work/station/all.jsonl" "$work/plan.txt" -- \
  -k -n -uA "$work/fw.bin" 10000 -1 "$work/a.bin" 20000 -1 "$work/b.bin" >"$work/summary.txt" 2>&1
[ $? -eq 1 ] || fail "the verified line's status"
runs=$(runs_of "$work/station/all.jsonl") || fail "a line of the station record does not parse"
[ "$runs" = "$(printf '%s\n' "1 ${ports[0]} ok 0 1 1" "2 $flipping failed 12 1 1" "3 ${ports[2]} ok 0 1 1")" ] ||
  fail "runs in the station record: $runs"
python3 - "$work/station/all.jsonl" <<'PY' || fail "-k did not reach every board, or the resends"
import json, sys
lines = [json.loads(raw) for raw in open(sys.argv[1], encoding="utf-8")]
assert [l["verify"] for l in lines if l["event"] == "start"] == [True] * 3
resends = {}
for l in lines:
    if l["event"] == "step":
        resends[l["slot"]] = resends.get(l["slot"], 0) + l["resends"]
assert resends == {1: 0, 2: 1, 3: 0}, resends
PY
grep -q "DataFlash verification failed at 0x00010084" "$(log_of "$work/logs-k" 2 "$flipping")" ||
  fail "log of the board that flips a bit"

# A job without input files (-q) runs like any other.
plan "${ports[0]}"
boardline --logs "$work/logs3" "$work/plan.txt" -- -q "WAIT 0" >"$work/query.txt" 2>&1 ||
  fail "a -q line failed: $(cat "$work/query.txt")"
grep -q "^boardline: 1 boards: 1 ok, 0 failed; " "$work/query.txt" || fail "the -q line's summary"

# The labels of each plan line reach its run, after the environment's.
# boardctl behind --boardctl notes the BOARDCTL_RECORD_LABELS each run is
# given (the port claim is no run).
seen=$work/seen.tsv
cat >"$work/boardctl-seen" <<SH
#!/bin/sh
[ "\$1" = -c ] && printf '%s\t%s\n' "\$2" "\${BOARDCTL_RECORD_LABELS-(unset)}" >>"$seen"
exec "$build/boardctl" "\$@"
SH
chmod +x "$work/boardctl-seen"
tab=$'\t'
plan "# station 3, shift 2" "" "${ports[0]} serial=SN-0042,operator=anna" "${ports[1]}" \
  "${ports[2]}   serial=SN-0043,work_order=WO 7731,note=a=b c"
for batch_labels in station=S3 -; do
  rm -rf "$seen" "$work/logs-L" "$work/labelled.jsonl"
  expected=("${ports[0]}${tab}serial=SN-0042,operator=anna" "${ports[1]}$tab(unset)"
    "${ports[2]}${tab}serial=SN-0043,work_order=WO 7731,note=a=b c")
  if [ "$batch_labels" = - ]; then
    env=(-u BOARDCTL_RECORD_LABELS)
  else
    env=("BOARDCTL_RECORD_LABELS=$batch_labels")
    expected=("${expected[0]/$tab/$tab$batch_labels,}" "${ports[1]}$tab$batch_labels"
      "${expected[2]/$tab/$tab$batch_labels,}")
  fi
  env "${env[@]}" python3 "$root/python/boardline" --boardctl "$work/boardctl-seen" \
    --logs "$work/logs-L" --record "$work/labelled.jsonl" "$work/plan.txt" -- -q "WAIT 0" \
    >"$work/labelled.txt" 2>&1 || fail "labelled line ($batch_labels): $(cat "$work/labelled.txt")"
  [ "$(sort "$seen")" = "$(printf '%s\n' "${expected[@]}" | sort)" ] ||
    fail "labels the runs got ($batch_labels): $(cat "$seen")"
  # The record files the labels each run got, on its start and end lines.
  python3 - "$work/labelled.jsonl" "$seen" <<'PY' || fail "labels in the record ($batch_labels)"
import json, sys
given = {}
for line in open(sys.argv[2], encoding="utf-8"):
    port, text = line.rstrip("\n").split("\t", 1)
    given[port] = {} if text == "(unset)" else dict(p.split("=", 1) for p in text.split(","))
lines = [json.loads(raw) for raw in open(sys.argv[1], encoding="utf-8")]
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
