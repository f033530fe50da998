#!/usr/bin/env bash
# Runs boardctl under valgrind's memcheck in every run mode against boardsim,
# and on the paths that end early (a refused input, a transfer that gives up,
# a port that is not there). Each run must end with its expected status, no
# memory error, no leak, and no descriptor of its own left open at exit.
#
#   tests/faults/memcheck.sh BUILD_DIR
set -uo pipefail

build=${1:?usage: memcheck.sh BUILD_DIR}
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
work=$(mktemp -d /tmp/boardctl-memcheck-XXXXXX)
trap 'rm -rf "$work"' EXIT

head -c 3000 /dev/urandom >"$work/fw.bin"
head -c 500 /dev/urandom >"$work/a.bin"
head -c 500 /dev/urandom >"$work/b.bin"
: >"$work/empty.bin"
printf -- '-- clocks\nSET FPGA SX35 1 2\nSET I2C 0x48 1 2\nWAIT 1\n' >"$work/script.txt"

# name | expected status | boardsim options | boardctl arguments ({w} is the work folder)
cases=(
  "uM|0||-n -uM {w}/fw.bin"
  "uA|0||-n -uA {w}/fw.bin 10000 -1 {w}/a.bin 20000 -1 {w}/b.bin"
  "uN|0||-n -uN {w}/fw.bin 10000 -1 {w}/a.bin 20000 -1 {w}/b.bin 30000 -1 {w}/a.bin"
  "w|0||-n -w 100 -1 {w}/a.bin"
  "r|0||-n -r 100 1000 {w}/out.bin"
  "f|0||-o {w}/code.c -f {w}/script.txt"
  "q|0||-q >DSR:1:0010"
  "reboot|0|--away 300|-w 100 -1 {w}/b.bin"
  "refused input|11||-uM {w}/empty.bin"
  "transfer gives up|12|--fault micro-data#3x10:refuse|-n -uM {w}/fw.bin"
  "no port|255||-c nosuch -q STEP"
)

check_case() {
  local row=$1 index=$2
  IFS='|' read -r name expected simopts args <<<"$row"
  args=${args//\{w\}/$work}
  local log=$work/valgrind-$index.txt
  local port=(-c '{port}')
  [[ $args == "-c "* ]] && port=()
  # shellcheck disable=SC2086
  "$build/boardsim" $simopts -- valgrind --quiet --leak-check=full --show-leak-kinds=all \
    --errors-for-leak-kinds=all --track-fds=yes --error-exitcode=99 --log-file="$log" \
    "$build/boardctl" "${port[@]}" $args >"$work/out-$index.txt" 2>"$work/err-$index.txt" </dev/null
  local status=$?
  local problems=""
  [ "$status" -eq "$expected" ] || problems+=" status $status (expected $expected)"
  grep -q "ERROR SUMMARY: [1-9]" "$log" && problems+=" memory errors"
  # Descriptors open at exit that the tool opened itself (inherited ones are
  # the test runner's).
  local own
  own=$(awk '/== Open .* [0-9]+:/ { fd = $0; getline; if ($0 !~ /inherited from parent/) print fd }' \
    "$log" | grep -v 'descriptor [012]:')
  [ -z "$own" ] || problems+=" descriptors left open: $own"
  if [ -n "$problems" ]; then
    echo "FAIL $name:$problems"
    sed 's/^/    /' "$log"
    return 1
  fi
  echo "ok   $name"
}

failed=0
pids=()
for i in "${!cases[@]}"; do
  check_case "${cases[$i]}" "$i" >"$work/result-$i.txt" &
  pids+=($!)
  # At most four valgrind runs at a time.
  if [ $(( (i + 1) % 4 )) -eq 0 ]; then wait "${pids[@]}"; pids=(); fi
done
wait
for i in "${!cases[@]}"; do
  cat "$work/result-$i.txt"
  grep -q '^FAIL' "$work/result-$i.txt" && failed=1
done
exit $failed
