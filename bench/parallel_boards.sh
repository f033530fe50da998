#!/usr/bin/env bash
# A station with many boards: N boardsim boards at line rate (38400 baud),
# one firmware update on one board alone, then the same update on all N at
# once through boardline (GNU parallel beneath). Wall times by
# hyperfine; the CPU of each boardctl run by /usr/bin/time.
#
#   bench/parallel_boards.sh [BOARDS] [PACKETS] [BUILD_DIR]   (default 8, 300, build/)
set -uo pipefail

boards=${1:-8}
packets=${2:-300}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${3:-$root/build}
for tool in hyperfine parallel /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "needs $tool (apt-get install hyperfine parallel time)" >&2; exit 2; }
done
. "$root/tests/support/boardsim.sh"
work=$(mktemp -d /tmp/boardctl-boards-XXXXXX)
boardsim_remove_on_exit "$work"

# A firmware of `packets` packets (the tool sends one more than the image needs).
head -c $(((packets - 1) * 128)) /dev/urandom >"$work/fw.bin"
ports=()
for i in $(seq "$boards"); do
  boardsim_start "$build" "$work/sim$i" --line-rate || exit 1
  ports+=("$BOARDSIM_PORT")
done

# boardctl with its CPU time (user + system seconds) appended to a file.
cat >"$work/timed-boardctl" <<WRAP
#!/bin/sh
exec /usr/bin/time -a -o "$work/cpu.txt" -f "%U %S" "$build/boardctl" "\$@"
WRAP
chmod +x "$work/timed-boardctl"

one="$work/timed-boardctl -c ${ports[0]} -n -uM $work/fw.bin"
printf '%s\n' "${ports[@]}" >"$work/plan.txt"
all="$root/python/boardline --plain --boardctl $work/timed-boardctl --logs $work/logs $work/plan.txt -- -n -uM $work/fw.bin"
hyperfine --runs 3 --export-markdown "$work/times.md" \
  --command-name "1 board" "$one" --command-name "$boards boards at once" "$all"

cpu_of() {  # mean user+system seconds per boardctl run in cpu.txt
  awk '{ s += $1 + $2; n++ } END { printf "%.3f s over %d runs", s / n, n }' "$work/cpu.txt"
}
rm -f "$work/cpu.txt"
sh -c "$one" >/dev/null 2>&1
echo "CPU per run, 1 board alone: $(cpu_of)"
rm -f "$work/cpu.txt"
sh -c "$all" >/dev/null 2>&1
echo "CPU per run, $boards boards at once: $(cpu_of)"
cat "$work/times.md"
