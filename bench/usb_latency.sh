#!/usr/bin/env bash
# What the latency timer of a USB serial adapter costs a firmware update, and
# what boardctl's low-latency request saves: boardsim at line rate with its
# USB adapter model at 16 ms (the FTDI default on Linux), at 1 ms (what the
# tool asks the driver for) and without an adapter, timed by hyperfine.
#
#   bench/usb_latency.sh [PACKETS] [BUILD_DIR]     (default 300 packets, build/)
set -uo pipefail
packets=${1:-300}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$root/build}
command -v hyperfine >/dev/null || { echo "needs hyperfine (apt-get install hyperfine)" >&2; exit 2; }
work=$(mktemp -d /tmp/boardctl-latency-XXXXXX)
trap 'rm -rf "$work"' EXIT
head -c $(((packets - 1) * 128)) /dev/urandom >"$work/fw.bin"

run() {  # the boardsim options of one case
  echo "$build/boardsim --line-rate $1 -- $build/boardctl -n -c {port} -uM $work/fw.bin"
}
hyperfine --runs 3 --export-markdown "$work/times.md" \
  --command-name "timer 16 ms" "$(run '--usb-latency 16')" \
  --command-name "timer 1 ms" "$(run '--usb-latency 1')" \
  --command-name "no USB adapter" "$(run '')"
cat "$work/times.md"
