#!/usr/bin/env bash
# A 1 MiB DataFlash write at line rate (boardsim --line-rate), once whole and
# once cut short by Ctrl-C at 90 % and taken up with -R: how long the resumed
# run takes against the whole write, and how long its read-back of the last
# acknowledged blocks takes before it writes on.
#
#   bench/resume.sh [BUILD_DIR]          (default: build)
#
# Prints the whole write's wall time, the cut run's, the resumed run's (and
# its share of the whole), the resumed run's read-back (from its write
# step's start to its first progress line, from the record) and whether the
# board then holds the same DataFlash as after the whole write.
# About 11 minutes in all.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
work=$(mktemp -d)
sims=()
trap 'for p in "${sims[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT

head -c 1048576 /dev/urandom >"$work/img.bin"
now() { date +%s.%N; }

# A board on its own pseudo-terminal with its DataFlash in $1: sets port and sim.
board() {
  rm -f "$work/sim.out"
  "$build/boardsim" --line-rate --dataflash "$1" >"$work/sim.out" 2>/dev/null &
  sim=$!
  sims+=("$sim")
  while [ ! -s "$work/sim.out" ]; do sleep 0.05; done
  port=$(head -1 "$work/sim.out")
}

write() { # PORT RECORD [-R]
  BOARDCTL_RECORD=$2 "$build/boardctl" -c "$1" -n ${3:-} -w 400 -1 "$work/img.bin" \
    >"$work/out.txt" 2>&1 || { tail -c 2000 "$work/out.txt"; exit 1; }
}

board "$work/whole.df"
t0=$(now); write "$port" "$work/whole.jsonl"; t1=$(now)
kill -TERM "$sim"; wait "$sim" 2>/dev/null || true

board "$work/cut.df"
t2=$(now)
# boardctl itself in the background, so that the signal is its own
BOARDCTL_RECORD=$work/cut.jsonl "$build/boardctl" -c "$port" -n -w 400 -1 "$work/img.bin" \
  >"$work/out.txt" 2>&1 &
run=$!
until grep -q '"event":"progress".*"percent":90,' "$work/cut.jsonl" 2>/dev/null; do sleep 0.05; done
kill -INT "$run"
status=0; wait "$run" || status=$?
[ "$status" = 130 ] || { echo "the cut run ended with $status, not 130 (SIGINT)"; exit 1; }
t3=$(now)
write "$port" "$work/cut.jsonl" -R
t4=$(now)
kill -TERM "$sim"; wait "$sim" 2>/dev/null || true

readback=$(python3 - "$work/cut.jsonl" <<'PY'
import datetime, json, sys
lines = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
resumed = [l for l in lines if l.get("event") == "step" and "resumed" in l][-1]
first = [l for l in lines if l.get("event") == "progress" and l["run"] == resumed["run"]
         and l["name"] == resumed["name"]][0]
t = lambda s: datetime.datetime.fromisoformat(s.replace("Z", "+00:00"))
print(f"{(t(first['time']) - t(resumed['start'])).total_seconds():.3f} s, from block "
      f"{resumed['resumed']['from_block']}, {resumed['resumed']['confirmed_blocks']} confirmed, "
      f"{resumed['resumed']['rewritten_blocks']} rewritten")
PY
)
same=$(cmp -s "$work/whole.df" "$work/cut.df" && echo yes || echo NO)
awk -v whole="$(echo "$t1 - $t0" | bc)" -v cut="$(echo "$t3 - $t2" | bc)" \
  -v resumed="$(echo "$t4 - $t3" | bc)" -v readback="$readback" -v same="$same" 'BEGIN {
  printf "whole write 1 MiB, line           %8.2f s\n", whole
  printf "cut at 90 %% by Ctrl-C              %8.2f s\n", cut
  printf "resumed with -R                   %8.2f s  (%.3f of the whole write)\n", resumed, resumed / whole
  printf "  its read-back                   %s\n", readback
  printf "DataFlash as after the whole write: %s\n", same
}'
