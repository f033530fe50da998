#!/usr/bin/env bash
# A run record that many runs share loses no run when one run's line is cut
# part-way, by a file-size limit (ulimit -f) or by a full file system (a
# small tmpfs): the cut line stays the one bad line of the file, the runs
# before and after it keep their start and end lines whole, and both readers
# of the record (jq, and the boardctl Python module's) name every later run.
#
# Each case is one batch over three boards, one at a time, all filing in
# one record, with a stand-in before boardctl: the first board's run finds the room
# of the record ending one byte into a three-byte character of its start
# line (the input file's name), so the cut leaves a torn character too;
# the two runs after it have the room back. The full file system needs root
# and a tmpfs mounted in a mount namespace of the test's own; without them
# that case is skipped. Without jq no case can run: the test is skipped (77).
#
#   tests/e2e/record_limits_test.sh BUILD_DIR
set -uo pipefail
build=${1:?usage: record_limits_test.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/support/test_script.sh
. "$root/tests/support/test_script.sh"
command -v jq >/dev/null || skip "needs jq to read the record"

. "$root/tests/support/boardsim.sh"
work=$(mktemp -d /tmp/boardctl-record-limits-XXXXXX)
boardsim_remove_on_exit "$work"
unset BOARDCTL_RECORD BOARDCTL_RECORD_LABELS

ports=()
for i in 1 2 3; do
  boardsim_start "$build" "$work/sim$i" || fail "board $i did not start"
  ports+=("$BOARDSIM_PORT")
done
# The job: a DataFlash write of a file whose name is 24 euro signs (E2 82 AC).
name="image-$(printf '\xe2\x82\xac%.0s' $(seq 24)).bin"
head -c 3000 /dev/urandom >"$work/$name"
job=(-n -w 0x10000 -1 "$work/$name")

# The station's history: one earlier run on the first board, with the job
# the cut run will have. Where its start line holds the first euro sign
# tells where the cut run's will: the lines differ only in the process id,
# written twice before the name (in "run" and "pid").
BOARDCTL_RECORD=$work/history.jsonl "$build/boardctl" -c "${ports[0]}" "${job[@]}" \
  >"$work/history.txt" 2>&1 || fail "the earlier run: $(cat "$work/history.txt")"
euro=$(head -n 1 "$work/history.jsonl" | LC_ALL=C grep -bo $'\xe2\x82\xac' | head -n 1 | cut -d: -f1)
pid=$(head -n 1 "$work/history.jsonl" | jq -r .pid)
if [ -z "$euro" ] || [ -z "$pid" ]; then
  fail "no euro sign or pid in the earlier run's start line: $(head -n 1 "$work/history.jsonl")"
fi
cut_base=$((euro - 2 * ${#pid}))

# boardctl behind the batch. On the first board it pads the record (with
# a line of JSON) so that the room left ends one byte into the first euro
# sign of the start line, writes that offset to $CUT_NOTE, and takes the
# room away: a size limit in 1024-byte blocks, or the tmpfs filled to its
# last page. On the others it gives the room back.
cat >"$work/boardctl" <<'SH'
#!/usr/bin/env bash
if [ "${1-}" = -c ] && [ "$2" = "$CUT_PORT" ]; then
  pid=$$  # boardctl's, after the exec
  cut=$((CUT_BASE + 2 * ${#pid} + 1))
  size=$(stat -c %s "$BOARDCTL_RECORD") || exit 99
  units=$(((size + 12 + cut + CUT_UNIT - 1) / CUT_UNIT))
  pad=$((units * CUT_UNIT - cut - size))
  printf '{"pad":"%s"}\n' "$(printf "%$((pad - 11))s" "" | tr ' ' .)" >>"$BOARDCTL_RECORD"
  echo $((units * CUT_UNIT)) >"$CUT_NOTE"
  if [ "$CUT_HOW" = size ]; then
    ulimit -f $((units * CUT_UNIT / 1024))
  else
    dd if=/dev/zero of="$CUT_FILLER" bs=4096 2>/dev/null
  fi
elif [ "$CUT_HOW" = disk ]; then
  rm -f "$CUT_FILLER"
fi
exec "$BOARDCTL_REAL" "$@"
SH
chmod +x "$work/boardctl"
export CUT_PORT=${ports[0]} CUT_BASE=$cut_base BOARDCTL_REAL=$build/boardctl

# check_batch CASE: the record $work/CASE.jsonl and the summary
# $work/CASE.txt of a batch whose first run was cut.
check_batch() {
  local case=$1 record=$work/$1.jsonl summary=$work/$1.txt at
  at=$(cat "$work/$case.cut" 2>/dev/null) || fail "$case: the first run was not cut: $(cat "$summary")"
  grep -qi "run record" "$work/logs-$case/${ports[0]//\//_}.log" ||
    fail "$case: boardctl did not say the record stopped: $(cat "$work/logs-$case/${ports[0]//\//_}.log")"
  # The line was cut one byte into the euro sign (the fixture's aim), and
  # the next run's line began on a line of its own.
  local around
  around=$(tail -c "+$((at - 20))" "$record" | head -c 40 | od -c)
  [ "$(tail -c "+$at" "$record" | head -c 1 | od -An -tx1 | tr -d ' ')" = e2 ] ||
    fail "$case: the cut is not one byte into a euro sign: $around"
  [ "$(tail -c "+$((at + 1))" "$record" | head -c 1 | od -An -tx1 | tr -d ' ')" = 0a ] ||
    fail "$case: the line after the cut one does not start on a line of its own: $around"
  # One line of the file does not parse; every other one is a JSON object.
  local verdicts
  verdicts=$(jq -R -r 'try (fromjson | if type == "object" then "good" else "bad" end) catch "bad"' \
    "$record") || fail "$case: jq cannot read the record"
  [ "$(grep -c bad <<<"$verdicts")" = 1 ] || fail "$case: not one bad line: $verdicts"
  [ "$(wc -l <<<"$verdicts")" = "$(wc -l <"$record")" ] || fail "$case: a line is not ended"
  # The run before the cut and the two after it, each with its start and
  # end; the cut run left no line but the cut one.
  local runs
  runs=$(jq -R -n -r '[inputs | fromjson? | select(type == "object")] as $lines
    | ([$lines[] | select(.event == "start") | {key: .run, value: .port}] | from_entries) as $port
    | $lines[] | select(.event == "start" or .event == "end")
    | "\($port[.run] // "none") \(.event) \(.outcome // "-")"' "$record" | sort)
  [ "$runs" = "$(printf '%s\n' "${ports[0]} end ok" "${ports[0]} start -" "${ports[1]} end ok" \
    "${ports[1]} start -" "${ports[2]} end ok" "${ports[2]} start -" | sort)" ] ||
    fail "$case: runs in the record: $runs"
  # The boardctl module's reader takes the file as jq does: the cut line
  # passed over, the same runs.
  local module
  module=$(PYTHONPATH=$root/python python3 - "$record" <<'PY'
import sys
from boardctl.record import parse_record_line
lines = [l for l in (parse_record_line(raw) for raw in open(sys.argv[1], "rb")) if l]
port = {l["run"]: l["port"] for l in lines if l["event"] == "start"}
for l in lines:
    if l["event"] in ("start", "end"):
        print(port.get(l["run"], "none"), l["event"], l.get("outcome", "-"))
PY
  ) || fail "$case: the module cannot read the record"
  [ "$(sort <<<"$module")" = "$runs" ] || fail "$case: the module read other runs: $module"
  echo "$case: cut at byte $at, one bad line, no run lost"
}

# batch CASE COMMAND...: the batch of CASE, its record in $RECORD_DIR, each
# board's run one after the other through the stand-in, run by COMMAND (sh,
# or what runs it), its console in logs-CASE/PORT.log.
# shellcheck disable=SC2016 # the script is sh's, not this shell's
batch() {
  local case=$1
  shift
  mkdir -p "$work/logs-$case"
  CUT_NOTE=$work/$case.cut BOARDCTL_RECORD=$RECORD_DIR/$case.jsonl "$@" -c '
    logs=$1 boardctl=$2
    shift 2
    for port in $PORTS; do
      "$boardctl" -c "$port" "$@" >"$logs/$(echo "$port" | tr / _).log" 2>&1 || exit 1
    done' sh "$work/logs-$case" "$work/boardctl" "${job[@]}" >"$work/$case.txt" 2>&1 ||
    fail "$case: the batch failed: $(cat "$work/$case.txt")"
}
export PORTS="${ports[*]}"

# A file-size limit.
case=size
cp "$work/history.jsonl" "$work/$case.jsonl"
RECORD_DIR=$work CUT_HOW=size CUT_UNIT=1024 batch "$case" sh
check_batch "$case"

# A full file system: a 64 KiB tmpfs over $work/disk, in a mount
# namespace that ends with the batch, which copies the record out first.
page=$(getconf PAGESIZE)
mkdir "$work/disk"
mounted() {
  unshare -m --propagation private sh -c 'mount -t tmpfs -o size=64k boardctl-record "$1"' sh "$work/disk"
}
if [ "$(id -u)" != 0 ]; then
  echo "full disk: skipped, needs root to mount a tmpfs"
elif ! mounted 2>"$work/mount.err"; then
  echo "full disk: skipped, cannot mount a tmpfs in a mount namespace: $(cat "$work/mount.err")"
else
  case=disk
  RECORD_DIR=$work/disk CUT_HOW=disk CUT_UNIT=$page CUT_FILLER=$work/disk/filler \
    batch "$case" unshare -m --propagation private bash -c '
      mount -t tmpfs -o size=64k boardctl-record "$1" && cp "$2" "$3" || exit 1
      record=$3 out=$4
      shift 4
      "$@"
      status=$?
      cp "$record" "$out"
      exit $status' \
    sh "$work/disk" "$work/history.jsonl" "$work/disk/$case.jsonl" "$work/$case.jsonl" sh
  check_batch "$case"
fi
echo "ok"
