#!/usr/bin/env bash
# Whole transfers of the boardctl binary against boardsim, timed with
# /usr/bin/time: a full-size firmware update (1919 packets) with and without
# line-rate emulation, and a 1 MiB DataFlash write and read at line rate.
#
#   bench/transfers.sh [BUILD_DIR]          (default: build)
#
# For each run it prints wall time, the line-rate floor where it applies,
# CPU time (user + system) as a share of wall time, and boardctl's peak RSS.
# The line-rate runs take about 13 minutes in all.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

head -c 245632 /dev/urandom >"$work/fw.bin"     # 1919 packets of 128 bytes, less the extra one
{ printf PROD; head -c $((1048576 - 4)) /dev/urandom; } >"$work/df.bin" # 1 MiB, written at 0: it holds the build marker

# run NAME FLOOR_SECONDS SIM_OPTIONS... -- BOARDCTL_ARGS...
run() {
  local name=$1 floor=$2
  shift 2
  local sim=()
  while [ "$1" != "--" ]; do sim+=("$1"); shift; done
  shift
  "$build/boardsim" "${sim[@]}" -- /usr/bin/time -v -o "$work/time.txt" \
    "$build/boardctl" -n -c {port} "$@" >"$work/out.txt" 2>&1 || true
  awk -v name="$name" -v floor="$floor" '
    /Elapsed \(wall clock\)/ { n = split($NF, t, ":"); wall = (n == 3) ? t[1]*3600 + t[2]*60 + t[3] : t[1]*60 + t[2] }
    /User time/ { user = $NF } /System time/ { sys = $NF }
    /Maximum resident set size/ { rss = $NF }
    END {
      printf "%-34s wall %8.2f s", name, wall
      if (floor > 0) printf "  floor %8.2f s (%+.2f%%)", floor, (wall / floor - 1) * 100
      printf "  cpu %.2f s (%.2f%% of wall)  peak RSS %d KiB\n", user + sys, (user + sys) / wall * 100, rss
    }' "$work/time.txt"
}

# Line-rate floor: every byte of request and reply at 10 bits / 38400 baud.
floor() { awk -v units="$1" -v bytes="$2" -v extra="$3" 'BEGIN { printf "%.3f", extra + units * bytes * 10 / 38400 }'; }

packets=1919
blocks=$(( (1048576 + 131) / 132 ))
run "micro update, 1919 packets"          0 -- -uM "$work/fw.bin"
run "micro update, 1919 packets, line"   "$(floor $packets $((138 + 7)) 2)" --line-rate -- -uM "$work/fw.bin"
run "DataFlash write 1 MiB, line"        "$(floor $blocks $((146 + 7)) 0)" --line-rate -- -w 0 -1 "$work/df.bin"
run "DataFlash read 1 MiB, line"         "$(floor $blocks $((14 + 140)) 0)" --line-rate -- -r 0 1048576 "$work/df.back"
