#!/usr/bin/env bash
# What read-back verification (-k) and the run record (BOARDCTL_RECORD) cost,
# at boardsim's line rate (38400 baud 8N1): a DataFlash write (-w) of KIB KiB
# and a two-image update (-uA: a 64-packet firmware and two images of
# IMAGE_KIB KiB), each without and with -k, and each of those without and
# with the record. Wall and CPU times by hyperfine (a fresh board each run).
# Then boardctl's CPU and peak memory (/usr/bin/time -v) on a write of
# MEM_KIB KiB without line rate, without and with -k and the record:
# verification keeps every block it wrote until it has read it back.
#
#   bench/verify_record.sh [BUILD_DIR] [KIB] [IMAGE_KIB] [RUNS] [MEM_KIB]
#                          (default build/, 256, 32, 1, 1024)
#   VERIFY_BENCH=cost or VERIFY_BENCH=memory runs one half only.
#
# Floors at 38400 baud, every byte of request and answer at 10 bits: a write
# block is 146 + 7 bytes, a read-back block 14 + 140 bytes, so -k should
# roughly double the DataFlash part ((153 + 154) / 153 = 2.01) and leave the
# firmware part (2 s erase pause + 145 bytes a packet) alone.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
kib=${2:-256}
image_kib=${3:-32}
runs=${4:-1}
mem_kib=${5:-1024}
part=${VERIFY_BENCH:-all}
for tool in hyperfine jq /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "needs $tool (apt-get install hyperfine jq time)" >&2; exit 2; }
done
work=$(mktemp -d /tmp/boardctl-verify-XXXXXX)
trap 'rm -rf "$work"' EXIT

{ printf PROD; head -c $((kib * 1024 - 4)) /dev/urandom; } >"$work/df.bin" # written at 0: the build marker first
head -c $((63 * 128)) /dev/urandom >"$work/fw.bin"  # 64 packets with the one the tool adds
head -c $((image_kib * 1024)) /dev/urandom >"$work/a.bin"
head -c $((image_kib * 1024)) /dev/urandom >"$work/b.bin"
{ printf PROD; head -c $((mem_kib * 1024 - 4)) /dev/urandom; } >"$work/big.bin"

# Line-rate floor of a DataFlash write of BYTES (blocks of 132, rounded up
# to 1056 but cut after the block where the file ends), without and with the
# read-back: bytes of each block's request and answer at 10 bits / 38400.
blocks() { echo $((($1 + 131) / 132)); }
floor() {  # floor FIRMWARE_PACKETS DATAFLASH_BLOCKS VERIFY(0|1)
  awk -v p="$1" -v b="$2" -v k="$3" 'BEGIN {
    s = (p > 0 ? 2 + p * 145 * 10 / 38400 : 0) + b * 153 * 10 / 38400
    if (k) s += b * 154 * 10 / 38400
    printf "%.2f", s }'
}

if [ "$part" != memory ]; then
  board="$build/boardsim --line-rate -- $build/boardctl -n -c {port}"
  record="env BOARDCTL_RECORD=$work/record.jsonl"
  write="-w 0 -1 $work/df.bin"
  update="-uA $work/fw.bin 100000 -1 $work/a.bin 200000 -1 $work/b.bin"
  hyperfine --runs "$runs" --export-json "$work/times.json" \
    --command-name "write ${kib} KiB (-w)" "$board $write" \
    --command-name "write ${kib} KiB (-w), -k" "$board -k $write" \
    --command-name "write ${kib} KiB (-w), record" "$record $board $write" \
    --command-name "write ${kib} KiB (-w), -k, record" "$record $board -k $write" \
    --command-name "update (-uA) 64 packets + 2 x ${image_kib} KiB" "$board $update" \
    --command-name "update (-uA) 64 packets + 2 x ${image_kib} KiB, -k" "$board -k $update" \
    --command-name "update (-uA) 64 packets + 2 x ${image_kib} KiB, record" "$record $board $update" \
    --command-name "update (-uA) 64 packets + 2 x ${image_kib} KiB, -k, record" "$record $board -k $update" ||
    exit 1
  # The marker is one more block of 4 bytes, written (and read back) first.
  w_blocks=$(($(blocks $((kib * 1024))) + 1))
  u_blocks=$((2 * $(blocks $((image_kib * 1024))) + 1))
  echo
  echo "| Run | Wall (mean of $runs) | CPU, boardsim + boardctl | -k adds | Read-back floor | Against no -k | Against no record |"
  echo "|---|---:|---:|---:|---:|---:|---:|"
  # Entries in the order above: i % 2 == 1 are the -k runs, each against the
  # run before it; i % 4 >= 2 the recorded runs, each against the run two
  # before it. The read-back floor is what -k should add at the line rate.
  jq -r --argjson wb "$w_blocks" --argjson ub "$u_blocks" '
    def r(x; n): x * n | round / n;
    .results as $all | range(0; $all | length) as $i | $all[$i] as $run
    | (if $i < 4 then $wb else $ub end) as $blocks
    | "| \($run.command) | \(r($run.mean; 100)) s | \(r($run.user + $run.system; 1000)) s"
      + (if $i % 2 == 1
         then " | \(r($run.mean - $all[$i - 1].mean; 100)) s | \(r($blocks * 154 * 10 / 38400; 100)) s"
              + " | \(r($run.mean / $all[$i - 1].mean; 1000))"
         else " | | |" end)
      + (if $i % 4 >= 2 then " | \(r($run.mean / $all[$i - 2].mean; 1000)) |" else " | |" end)' \
    "$work/times.json"
  echo
  echo "Write floor at the line rate (153 bytes a block): -w $(floor 0 "$w_blocks" 0) s," \
    "the DataFlash part of -uA $(floor 0 "$u_blocks" 0) s"
  echo
  echo "Record lines written: $(wc -l <"$work/record.jsonl"), $(wc -c <"$work/record.jsonl") bytes over $((4 * runs)) runs"
fi

if [ "$part" != cost ]; then
  echo
  echo "| write ${mem_kib} KiB (-w), no line rate | Wall | CPU of boardctl | Peak RSS of boardctl |"
  echo "|---|---:|---:|---:|"
  for variant in "" -k record "-k record"; do
    k=()
    env=()
    [[ $variant == *-k* ]] && k=(-k)
    [[ $variant == *record* ]] && env=("BOARDCTL_RECORD=$work/big.jsonl")
    env "${env[@]}" "$build/boardsim" -- /usr/bin/time -v -o "$work/time.txt" \
      "$build/boardctl" -n -c "{port}" "${k[@]}" -w 0 -1 "$work/big.bin" >"$work/out.txt" 2>&1 ||
      { echo "the write ${variant} failed:" >&2; tail -5 "$work/out.txt" >&2; exit 1; }
    awk -v name="${variant:-plain}" '
      /Elapsed \(wall clock\)/ { n = split($NF, t, ":"); wall = (n == 3) ? t[1]*3600 + t[2]*60 + t[3] : t[1]*60 + t[2] }
      /User time/ { user = $NF } /System time/ { sys = $NF }
      /Maximum resident set size/ { rss = $NF }
      END { printf "| %s | %.2f s | %.2f s | %d KiB |\n", name, wall, user + sys, rss }' "$work/time.txt"
  done
fi
