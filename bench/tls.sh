#!/usr/bin/env bash
# TLS against the plain protocol, at boardsim's line rate (38400 baud 8N1),
# through one ser2net serving one board on four ports (see ser2net_tls_start
# in tests/support/boardsim.sh): RFC 2217 and raw TCP, each plain and inside
# TLS, all with the documented station's options (tcp(nodelay),
# chardelay: false). One client at a time, so every URL meets the same
# board, the same server and the same line.
#
# For each URL (rfc2217://, rfc2217+tls://, tcp://, tcp+tls://):
#   - once, traced (BOARDCTL_TRACE), to check the bytes: a firmware update
#     (-n -uM) of 64 KiB of random bytes, after which the image the board
#     received (boardsim --image-out) must equal the file with its 0x55 fill,
#     and a DataFlash read (-n -r 0 30000), which must equal the first
#     30000 bytes of the board's DataFlash (boardsim --dataflash, preloaded
#     with random bytes). A difference ends the benchmark with status 1.
#     From the two traces: when the first request went out (the open,
#     with the TLS handshake), and the median time from a request to the
#     last byte of its answer and from one request to the next;
#   - then both jobs timed by hyperfine, RUNS runs each (-n: the reboot into
#     the loader is a fixed 7 s wait that would only dilute the difference).
# Prints the median wall time, fastest and slowest run, the ratio of each TLS
# URL to its plain one, boardctl's CPU per run (hyperfine's user + system
# means) and ser2net's CPU per run (/proc/PID/stat over the RUNS runs).
#
#   bench/tls.sh [BUILD_DIR] [RUNS]     (default build/, 5)
#
# boardctl and boardsim are copied before the first run, so a rebuild while
# the benchmark runs does not mix two builds.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-5}
fw_bytes=$((64 * 1024))
df_bytes=30000
for tool in hyperfine jq openssl; do
  command -v "$tool" >/dev/null || { echo "needs $tool (apt-get install $tool)" >&2; exit 2; }
done
PATH=$PATH:/usr/sbin:/sbin command -v ser2net >/dev/null ||
  { echo "needs ser2net (scripts/install-deps installs it)" >&2; exit 2; }

# shellcheck source=tests/support/boardsim.sh
. "$root/tests/support/boardsim.sh"
work=$(mktemp -d /tmp/boardctl-tls-XXXXXX)
boardsim_remove_on_exit "$work"
mkdir "$work/bin"
cp "$build/boardctl" "$build/boardsim" "$work/bin/" || exit 2
bin=$work/bin

head -c "$fw_bytes" /dev/urandom >"$work/fw.bin"
# What the board must hold after the update: the file, then 0x55 up to the
# end of one packet more than the file needs.
packets=$(((fw_bytes + 127) / 128 + 1))
cp "$work/fw.bin" "$work/fw-expected.bin"
head -c $((packets * 128 - fw_bytes)) /dev/zero | tr '\0' '\125' >>"$work/fw-expected.bin"
head -c $((64 * 1024)) /dev/urandom >"$work/dataflash.bin"

boardsim_start "$bin" "$work/sim" --line-rate --dataflash "$work/dataflash.bin" \
  --image-out "$work/image.bin" || exit 1
ser2net_tls_start "$BOARDSIM_PORT" "$work" || exit 1
export BOARDCTL_TLS_CA=$SER2NET_TLS_CA
urls=("$SER2NET_RFC2217_URL" "$SER2NET_RFC2217_TLS_URL" "$SER2NET_RAW_URL" "$SER2NET_RAW_TLS_URL")
echo "ser2net $("$(PATH=$PATH:/usr/sbin:/sbin command -v ser2net)" -v 2>&1 | awk '{ print $NF }'),"\
  "board on /dev/$BOARDSIM_PORT at line rate, $runs runs each, $(nproc) cores," \
  "load $(cut -d ' ' -f 1-3 /proc/loadavg) at the start"
sed 's/^/    /' "$work/ser2net.yaml"
echo

# trace_times TRACE: "OPEN EXCHANGE PERIOD" in milliseconds: the time of the
# first request (from the start of the run: the open, with any handshake),
# the median from a request to the last byte received before the next
# request, and the median from one request to the next.
trace_times() {
  awk '
    function median(a, n,   i, j, t) {
      for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j > 0 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    $2 == "TX" {
      if (sent != "" && got != "") { answer[++na] = got - sent; period[++np] = $1 - sent }
      if (first == "") first = $1
      sent = $1; got = ""
    }
    $2 == "RX" && sent != "" { got = $1 }
    END { printf "%.2f %.2f %.2f\n", first * 1000, median(answer, na) * 1000, median(period, np) * 1000 }' "$1"
}

# check URL: the update and the read once, traced (update-SCHEME.trace,
# read-SCHEME.trace), with their bytes compared.
check() {
  local url=$1 name=${1%%://*}
  rm -f "$work/image.bin" "$work/read.bin"
  BOARDCTL_TRACE=$work/update-$name.trace "$bin/boardctl" -n -c "$url" -uM "$work/fw.bin" \
    >"$work/check.log" 2>&1 || { echo "update over $url failed:" >&2; cat "$work/check.log" >&2; exit 1; }
  cmp "$work/image.bin" "$work/fw-expected.bin" ||
    { echo "update over $url: the board received other bytes than $work/fw.bin" >&2; exit 1; }
  BOARDCTL_TRACE=$work/read-$name.trace "$bin/boardctl" -n -c "$url" -r 0 "$df_bytes" "$work/read.bin" \
    >"$work/check.log" 2>&1 || { echo "read over $url failed:" >&2; cat "$work/check.log" >&2; exit 1; }
  cmp "$work/read.bin" <(head -c "$df_bytes" "$work/dataflash.bin") ||
    { echo "read over $url: the file differs from the board's DataFlash" >&2; exit 1; }
}

echo "Bytes checked once per URL, and what the traces of those runs show (ms):"
echo
printf '| %-14s | %-6s | %13s | %26s | %27s |\n' URL Job "First request" "Request to answer (median)" \
  "Request to request (median)"
printf '|%s|%s|%s|%s|%s|\n' ---------------- -------- --------------: ---------------------------: \
  ----------------------------:
for url in "${urls[@]}"; do
  check "$url"
  for job in update read; do
    read -r open answer period < <(trace_times "$work/$job-${url%%://*}.trace")
    printf '| %-14s | %-6s | %13s | %26s | %27s |\n' "${url%%://*}://" "$job" "$open" "$answer" "$period"
  done
done
echo
echo "Image and DataFlash read equal on every URL."
echo

# ser2net's CPU so far, in seconds (user + system of all its threads).
ser2net_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.2f\n", ($12 + $13) / hz }' \
    "/proc/$SER2NET_PID/stat"
}

# measure COMMAND: RUNS runs of the shell command COMMAND (its output in
# run.log) by hyperfine; prints "MEDIAN MIN MAX CPU SERVER_CPU": seconds of
# wall time, boardctl's user + system seconds per run, ser2net's per run. A
# failed run ends the benchmark with hyperfine's and the command's output.
measure() {
  local before after
  before=$(ser2net_cpu)
  hyperfine --runs "$runs" --style basic --export-json "$work/times.json" \
    "$1 >$work/run.log 2>&1" >"$work/hyperfine.log" 2>&1 || {
    echo "failed: $1" >&2
    cat "$work/hyperfine.log" "$work/run.log" >&2
    exit 1
  }
  after=$(ser2net_cpu)
  jq -r --arg server "$(awk -v a="$before" -v b="$after" -v n="$runs" 'BEGIN { printf "%.3f", (b - a) / n }')" \
    '.results[0] | "\(.median) \(.min) \(.max) \(.user + .system) \($server)"' "$work/times.json"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

printf '| %-44s | %13s | %18s | %11s | %12s | %11s |\n' Run "Wall (median)" "Fastest - slowest" "TLS / plain" \
  "boardctl CPU" "ser2net CPU"
printf '|%s|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..46})" --------------: -------------------: ------------: \
  -------------: ------------:
# row NAME "MEDIAN MIN MAX CPU SERVER_CPU" [PLAIN_MEDIAN]
row() {
  local median min max cpu server against=""
  read -r median min max cpu server <<<"$2"
  [ -z "${3:-}" ] || against=$(ratio "$median" "$3")
  printf '| %-44s | %12.2fs | %7.2fs - %6.2fs | %11s | %11.3fs | %10.3fs |\n' "$1" "$median" "$min" "$max" \
    "$against" "$cpu" "$server"
}

jobs=(
  "-n -uM $work/fw.bin|update $((fw_bytes / 1024)) KiB (-n -uM)"
  "-n -r 0 $df_bytes $work/read.bin|read $df_bytes B (-n -r 0 $df_bytes)"
)
for job in "${jobs[@]}"; do
  args=${job%%|*}
  name=${job#*|}
  for pair in "$SER2NET_RFC2217_URL $SER2NET_RFC2217_TLS_URL" "$SER2NET_RAW_URL $SER2NET_RAW_TLS_URL"; do
    read -r plain tls <<<"$pair"
    plain_times=$(measure "$bin/boardctl -c $plain $args") || exit 1
    row "$name, ${plain%%://*}://" "$plain_times"
    tls_times=$(measure "$bin/boardctl -c $tls $args") || exit 1
    row "$name, ${tls%%://*}://" "$tls_times" "${plain_times%% *}"
  done
done
echo
echo "load $(cut -d ' ' -f 1-3 /proc/loadavg) at the end"
