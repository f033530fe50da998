#!/usr/bin/env bash
# Soak: many update-and-verify cycles against one boardsim, as a production
# station runs them. Each cycle updates the firmware (-uM) and checks the
# image the board received, writes a DataFlash image (-w) and reads it back
# (-r) to compare. Counts the simulator's open descriptors (/proc/PID/fd)
# after every cycle: a leak on either side of the line shows as growth.
#
#   bench/soak.sh [CYCLES] [BUILD_DIR]      (default 200 cycles, build/)
set -uo pipefail

cycles=${1:-200}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$root/build}
. "$root/tests/support/boardsim.sh"
work=$(mktemp -d /tmp/boardctl-soak-XXXXXX)
boardsim_remove_on_exit "$work"

head -c 4000 /dev/urandom >"$work/fw.bin"   # 33 firmware packets
head -c 5000 /dev/urandom >"$work/df.bin"   # 38 DataFlash blocks
# What the board must hold: the firmware with its 0x55 fill up to the last
# packet, and the DataFlash image.
cp "$work/fw.bin" "$work/fw-expected.bin"
head -c $((33 * 128 - 4000)) /dev/zero | tr '\0' '\125' >>"$work/fw-expected.bin"

boardsim_start "$build" "$work/sim" --image-out "$work/image.bin" || exit 1
sim=$BOARDSIM_PID
port=$BOARDSIM_PORT

fds() { ls "/proc/$sim/fd" | wc -l; }
first_fds=$(fds)
failures=0
start=$(date +%s)
for cycle in $(seq "$cycles"); do
  ok=1
  "$build/boardctl" -c "$port" -n -uM "$work/fw.bin" >"$work/out.txt" 2>&1 || ok=0
  cmp -s "$work/image.bin" "$work/fw-expected.bin" || ok=0
  "$build/boardctl" -c "$port" -n -w 200000 -1 "$work/df.bin" >>"$work/out.txt" 2>&1 || ok=0
  rm -f "$work/back.bin"
  "$build/boardctl" -c "$port" -n -r 200000 5000 "$work/back.bin" >>"$work/out.txt" 2>&1 || ok=0
  cmp -s "$work/back.bin" "$work/df.bin" || ok=0
  now_fds=$(fds)
  if [ "$ok" -eq 0 ]; then
    failures=$((failures + 1))
    echo "cycle $cycle FAILED:"
    tail -n 20 "$work/out.txt"
  fi
  [ "$now_fds" -eq "$first_fds" ] || echo "cycle $cycle: simulator holds $now_fds descriptors (was $first_fds)"
  [ $((cycle % 20)) -eq 0 ] && echo "cycle $cycle: $failures failures, simulator descriptors $now_fds"
done
echo "soak: $cycles cycles in $(($(date +%s) - start)) s, $failures failed," \
  "simulator descriptors $first_fds before and $(fds) after"
[ "$failures" -eq 0 ] && [ "$(fds)" -eq "$first_fds" ]
