#!/usr/bin/env bash
# A register script against boardsim at line rate: 100 FPGA register writes
# and 100 I2C writes (-f), timed with /usr/bin/time, beside the floor the
# line and the loader's pacing set.
#
#   bench/script_writes.sh [BUILD_DIR] [WRITES]   (default: build, 100 of each)
#
# Floor: every byte of each command and of its answer at 10 bits / 38400 baud
# (">DSS:1:RRRRVVVV\n\r" 17 bytes out, "<DSS:OK:01\r\n" 12 back; ">DII:DD:RRVV\n\r"
# 14 out, "<DII:OK\r\n" 9 back), plus the 15 ms the link pauses after every
# write before it reads (10 ms in the port adapter, 5 ms in sendCmd), as if
# the two never overlapped.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
writes=${2:-100}
work=$(mktemp -d /tmp/boardctl-script-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

for ((i = 0; i < writes; i++)); do
  printf 'SET FPGA SX35 0x%X 0x%X\n' "$i" "$((i * 7 + 1))"
  printf 'SET I2C 0x48 0x%X 0x%X\n' "$((i % 256))" "$(((i * 3) % 256))"
done >"$work/regs.txt"

"$build/boardsim" --line-rate -- /usr/bin/time -v -o "$work/time.txt" \
  "$build/boardctl" -c {port} -f "$work/regs.txt" >"$work/out.txt" 2>&1 || true
if ! grep -q "end of script" "$work/out.txt"; then
  echo "the script did not run to its end:" >&2
  tail -20 "$work/out.txt" >&2
  exit 1
fi
failed=$(grep -c "Failed\|ERROR" "$work/out.txt" || true)

awk -v writes="$writes" -v failed="$failed" '
  /Elapsed \(wall clock\)/ { n = split($NF, t, ":"); wall = (n == 3) ? t[1]*3600 + t[2]*60 + t[3] : t[1]*60 + t[2] }
  /User time/ { user = $NF } /System time/ { sys = $NF }
  END {
    byte = 10 / 38400
    floor = writes * ((17 + 12) * byte + 0.015) + writes * ((14 + 9) * byte + 0.015)
    printf "%d FPGA + %d I2C writes, line rate: wall %.2f s  floor %.3f s  ratio %.3f  cpu %.2f s  failed lines %d\n",
           writes, writes, wall, floor, wall / floor, user + sys, failed
  }' "$work/time.txt"
