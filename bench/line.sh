#!/usr/bin/env bash
# The line: boardline against one board, in one run.
#
#   bench/line.sh [BUILD_DIR]          (default build/; BENCH_RUNS=3 runs of each)
#
# 1. On this host: 32 boardsim boards at line rate (16 with fewer than 4
#    cores), `-n -uM` of 64 KiB on one board alone, then on all of them
#    through boardline: wall times (hyperfine), boardline's own CPU time and
#    peak RSS (its own rusage, by a launcher), the whole tree's
#    (/usr/bin/time -v), and boardctl's per board.
# 2. As root: 4 stations x 4 boards in network namespaces with a 40 ms round
#    trip (tests/line/stations.py, vde wirefilter 20 ms each way): the same
#    job on one board directly on its pty, on all 16 through ssh
#    (boardline, ssh:// plan), and on all 16 through each station's ser2net
#    (boardline, rfc2217:// plan). The round trip is pinged during the ssh
#    line, under its load.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${BENCH_RUNS:-3}
boardline=${BOARDLINE:-$root/python/boardline}
job=(-n -uM)

# Part 2 runs inside the controller's namespace: stations.py calls us back.
if [ "${1:-}" = --inside-stations ]; then
  build=$2 work=$3
  describe() { python3 -c "import json, os, sys
line = json.load(open(os.environ['STATIONS_JSON']))
for s in line['stations']:
    for url in s[sys.argv[1]]: print(url)" "$1"; }
  describe urls >"$work/ssh.plan"
  describe ser2net_urls >"$work/ser2net.plan"
  describe ports >"$work/ports.txt"
  first=$(head -n 1 "$work/ports.txt")
  boards=$(wc -l <"$work/ssh.plan")
  station=$(python3 -c "import json, os; print(json.load(open(os.environ['STATIONS_JSON']))['stations'][0]['address'])")
  echo "round trip to a station, idle: $(ping -n -q -c 10 -i 0.2 "$station" | sed -n 's|^rtt [^=]*= [^/]*/\([^/]*\)/.*|\1 ms|p')"
  # A board's own pty is on this host's file system: the direct run needs no network.
  hyperfine --runs "$runs" --export-markdown "$work/stations.md" \
    --command-name "1 board directly on its pty" \
    "$build/boardctl -c $first ${job[*]} $work/fw.bin" \
    --command-name "$boards boards, 4 stations, ssh at 40 ms" \
    "$boardline --plain --logs $work/ssh-logs --record $work/ssh.jsonl $work/ssh.plan -- ${job[*]} $work/fw.bin" \
    --command-name "$boards boards, 4 stations, ser2net at 40 ms" \
    "$boardline --plain --boardctl $build/boardctl --logs $work/ser2net-logs --record $work/ser2net.jsonl $work/ser2net.plan -- ${job[*]} $work/fw.bin"
  ping -n -q -c 50 -i 0.2 "$station" >"$work/ping-loaded.txt" &
  pinger=$!
  "$boardline" --plain --logs "$work/ssh-logs" --record "$work/ssh.jsonl" "$work/ssh.plan" \
    -- "${job[@]}" "$work/fw.bin" >/dev/null
  wait "$pinger"
  echo "round trip to a station, under the ssh line: $(sed -n 's|^rtt [^=]*= [^/]*/\([^/]*\)/.*|\1 ms|p' "$work/ping-loaded.txt")"
  cat "$work/stations.md"
  exit 0
fi

build=$(cd "${1:-$root/build}" && pwd)
for tool in hyperfine parallel /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool (scripts/install-deps installs it)" >&2; exit 2; }
done
[ -x "$boardline" ] || { echo "no boardline at $boardline" >&2; exit 2; }
. "$root/tests/support/boardsim.sh"
work=$(mktemp -d /tmp/boardctl-line-XXXXXX)
boardsim_remove_on_exit "$work"
head -c 65536 /dev/urandom >"$work/fw.bin"

# -- 1. one host -------------------------------------------------------
boards=32
[ "$(nproc)" -ge 4 ] || boards=16
for i in $(seq "$boards"); do
  boardsim_start "$build" "$work/sim$i" --line-rate || exit 1
  echo "$BOARDSIM_PORT" >>"$work/local.plan"
done
first=$(head -n 1 "$work/local.plan")
echo "== $boards boards at line rate on this host ($(nproc) cores), ${job[*]} of 64 KiB"
hyperfine --runs "$runs" --export-markdown "$work/local.md" \
  --command-name "1 board" "$build/boardctl -c $first ${job[*]} $work/fw.bin" \
  --command-name "$boards boards through boardline" \
  "$boardline --plain --boardctl $build/boardctl --logs $work/logs --record $work/local.jsonl $work/local.plan -- ${job[*]} $work/fw.bin"

# boardctl's CPU and peak RSS per board, by a wrapper around each run.
cat >"$work/timed-boardctl" <<WRAP
#!/bin/sh
exec /usr/bin/time -a -o "$work/boardctl-usage.txt" -f "%U %S %M %C" "$build/boardctl" "\$@"
WRAP
chmod +x "$work/timed-boardctl"
# boardline's own rusage (not its children's): a launcher runs it in-process.
cat >"$work/own-usage.py" <<'PY'
import atexit, resource, runpy, sys
out, sys.argv = sys.argv[1], sys.argv[2:]
def report() -> None:
    me = resource.getrusage(resource.RUSAGE_SELF)
    with open(out, "w") as f:
        f.write(f"{me.ru_utime + me.ru_stime:.2f} s CPU, {me.ru_maxrss} KiB peak RSS\n")
atexit.register(report)
runpy.run_path(sys.argv[0], run_name="__main__")
PY
/usr/bin/time -v -o "$work/tree-usage.txt" python3 "$work/own-usage.py" "$work/own-usage.txt" \
  "$boardline" --plain --boardctl "$work/timed-boardctl" --logs "$work/logs" \
  --record "$work/local.jsonl" "$work/local.plan" -- "${job[@]}" "$work/fw.bin" >/dev/null
echo "boardline's own: $(cat "$work/own-usage.txt")"
awk -F': ' '/User time|System time|Maximum resident|Elapsed/ { print "  whole tree, " $0 }' "$work/tree-usage.txt"
grep -- " ${job[*]} " "$work/boardctl-usage.txt" | awk '{ cpu += $1 + $2; if ($3 > rss) rss = $3; n++ }
  END { printf "boardctl per board: %.3f s CPU (mean of %d), %d KiB peak RSS (largest)\n", cpu / n, n, rss }'
cat "$work/local.md"
# The local boards end here (the work directory stays for part 2).
for pid in "${boardsim_pids[@]}"; do boardsim_stop "$pid"; done
boardsim_pids=()

# -- 2. stations at 40 ms -------------------------------------------------
echo "== 4 stations x 4 boards at line rate, 40 ms round trip"
if [ "$(id -u)" -ne 0 ]; then
  echo "(skipped: network namespaces need root)"
  exit 0
fi
mkdir -p "$work/stations"
python3 "$root/tests/line/stations.py" --build "$build" --stations 4 --boards 4 --delay-ms 20 \
  --ser2net --boardsim-arg=--line-rate --dir "$work/stations" -- \
  "$0" --inside-stations "$build" "$work"
