#!/usr/bin/env bash
# The network ports against the pseudo-terminal, at boardsim's line rate
# (38400 baud 8N1), through ser2net configured exactly as docs/stations.md
# tells a station to configure it: the first ```yaml block of its "Boards on
# the network" section, with only what every station must put in its own
# copy changed: the device (the board's pseudo-terminal for the FTDI by-id
# path), the TCP port (a free one for 2001) and 127.0.0.1 put in before the
# port, so that nothing here listens beyond this machine. With more than one
# board in one ser2net the connection's name is numbered too (ser2net refuses
# a second connection called board1).
#
# In one run, each timed by hyperfine (the median of RUNS runs):
#   - a firmware update (-n -uM) of KIB KiB, a DataFlash write (-n -w 0 -1),
#     a read (-n -r 0 LEN) and a verified write (-n -k -w 0 -1) of 30000
#     bytes, on the pseudo-terminal directly, through the station's RFC 2217
#     port (-c rfc2217://) and through a raw TCP port (-c tcp://: the same
#     block with telnet(rfc2217) taken out of its accepter, on a board of its
#     own, since ser2net lets two ports of one line garble each other);
#   - the firmware update with the reboot into the loader (no -n: the tool
#     waits its fixed 7 s before it reopens the port), directly and over
#     RFC 2217;
#   - the update through the station's RFC 2217 port on one board alone, then
#     on BOARDS boards at once, each on its own port of the same ser2net.
# Prints every median, the fastest and slowest run, and the ratio to the
# direct run (or to one board).
#
#   bench/network.sh [BUILD_DIR] [KIB] [BOARDS] [RUNS]   (default build/, 64, 8, 3)
#
# STATION_YAML_FROM=FILE takes the block from another Markdown file (a draft
# of docs/stations.md, a variant with other ser2net options) instead.
#
# boardctl and boardsim are copied before the first run, so a rebuild while
# the benchmark runs does not mix two builds. The boards at once are plain
# background jobs, not GNU parallel: its own start and polling (about 1 s, see
# parallel_boards.sh) would hide what the server and the tool cost.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# Where the station configuration that users copy is written down.
station_doc=${STATION_YAML_FROM:-$root/docs/stations.md}
station_section="Boards on the network"

build=${1:-$root/build}
kib=${2:-64}
boards=${3:-8}
runs=${4:-3}
df_bytes=30000
command -v hyperfine >/dev/null || { echo "needs hyperfine (apt-get install hyperfine)" >&2; exit 2; }
command -v jq >/dev/null || { echo "needs jq (apt-get install jq)" >&2; exit 2; }
PATH=$PATH:/usr/sbin:/sbin command -v ser2net >/dev/null ||
  { echo "needs ser2net (scripts/install-deps installs it)" >&2; exit 2; }

# documented_yaml FILE TITLE: prints the first ```yaml block of the Markdown
# section TITLE of FILE (up to the next heading of its level or above; lines
# in fenced blocks are never headings). Fails when there is none.
documented_yaml() {
  awk -v title="$2" '
    /^```/ {
      if (fence) { fence = 0; if (taking) { found = 1; exit } next }
      fence = 1
      if (inside && $0 ~ /^```ya?ml[[:space:]]*$/) taking = 1
      next
    }
    fence { if (taking) print; next }
    /^#+ / {
      match($0, /^#+/)
      if (inside && RLENGTH <= depth) exit
      if (!inside && substr($0, RLENGTH + 2) == title) { inside = 1; depth = RLENGTH }
    }
    END { exit !found }' "$1"
}

if ! documented=$(documented_yaml "$station_doc" "$station_section") || [ -z "$documented" ]; then
  echo "no \`\`\`yaml block in the section \"$station_section\" of $station_doc" >&2
  exit 2
fi
# The device the documented block names, the one thing of it no station shares.
documented_device=$(sed -n 's/^[[:space:]]*connector:[[:space:]]*serialdev,\([^,]*\),.*/\1/p' <<<"$documented")
if [ "$(grep -c '^[[:space:]]*accepter:' <<<"$documented")" -ne 1 ] ||
  [ "$(grep -c . <<<"$documented_device")" -ne 1 ]; then
  echo "the block in \"$station_section\" of $station_doc is not one connection with an accepter" \
    "and a serialdev connector:" >&2
  echo "$documented" >&2
  exit 2
fi

# station_yaml BOARD DEVICE PORT [raw]: the documented block for board number
# BOARD on /dev/DEVICE, listening on 127.0.0.1:PORT; with "raw", without the
# accepter's telnet(rfc2217). Fails, with a line on standard error, when the
# result still names the documented device or does not listen there.
station_yaml() {
  local board=$1 device=/dev/$2 port=$3 raw=${4:-} yaml
  yaml=$(awk -v board="$board" -v from="$documented_device" -v to="$device" -v port="$port" \
    -v raw="$raw" '
    function literal(s, old, new,   at, out) {
      out = ""
      while ((at = index(s, old)) > 0) {
        out = out substr(s, 1, at - 1) new
        s = substr(s, at + length(old))
      }
      return out s
    }
    /^connection:[[:space:]]*&/ { sub(/[0-9]*[[:space:]]*$/, board) }
    /^[[:space:]]*accepter:/ {
      # An address before the port would make two: the block is not what we think.
      if ($0 ~ /[.:\[][^,]*,[0-9]+[[:space:]]*$/) { print "accepter already has an address: " $0 > "/dev/stderr"; exit 1 }
      if (!sub(/,[0-9]+[[:space:]]*$/, ",127.0.0.1," port)) { print "accepter ends in no port: " $0 > "/dev/stderr"; exit 1 }
      if (raw != "" && !sub(/telnet\(rfc2217\),/, "")) { print "accepter has no telnet(rfc2217): " $0 > "/dev/stderr"; exit 1 }
    }
    /^[[:space:]]*connector:/ { $0 = literal($0, from, to) }
    { print }' <<<"$documented") || return 1
  if grep -q -F -e /dev/serial/by- -e "$documented_device" <<<"$yaml" ||
    ! grep -q "^[[:space:]]*connector:[[:space:]]*serialdev,$device," <<<"$yaml"; then
    echo "the station configuration still names $documented_device, not $device:" >&2
    echo "$yaml" >&2
    return 1
  fi
  grep -q "^[[:space:]]*accepter:.*,127\.0\.0\.1,${port}[[:space:]]*$" <<<"$yaml" ||
    { echo "the station configuration does not listen on 127.0.0.1:$port:" >&2; echo "$yaml" >&2; return 1; }
  printf '%s\n' "$yaml"
}

# Refused before any board starts when the block cannot be made a station's.
station_yaml 1 pts/0 2001 >/dev/null && station_yaml 2 pts/0 2001 raw >/dev/null || exit 2

# shellcheck source=tests/support/boardsim.sh
. "$root/tests/support/boardsim.sh"
work=$(mktemp -d /tmp/boardctl-network-XXXXXX)
boardsim_remove_on_exit "$work"
mkdir "$work/bin"
cp "$build/boardctl" "$build/boardsim" "$work/bin/" || exit 2
bin=$work/bin

# The boards, at line rate: 1 to BOARDS behind the station's RFC 2217 ports
# (board 1 also straight on its pseudo-terminal), one more behind the raw port.
devices=()
for i in $(seq $((boards + 1))); do
  boardsim_start "$bin" "$work/sim$i" --line-rate || exit 1
  devices+=("$BOARDSIM_PORT")
done
mapfile -t tcp_ports < <(free_tcp_ports $((boards + 1)))
rfc=("${tcp_ports[@]:0:boards}")
raw=${tcp_ports[boards]}
for i in $(seq "$boards"); do
  station_yaml "$i" "${devices[$((i - 1))]}" "${rfc[$((i - 1))]}" >>"$work/ser2net.yaml" || exit 2
done
station_yaml $((boards + 1)) "${devices[boards]}" "$raw" raw >>"$work/ser2net.yaml" || exit 2
ser2net_start "$work/ser2net.yaml" "$work/ser2net.log" "${rfc[@]}" "$raw" || exit 1

echo "Station configuration of board 1 (from $station_doc, \"$station_section\"):"
station_yaml 1 "${devices[0]}" "${rfc[0]}" | sed 's/^/    /'
echo

head -c $((kib * 1024)) /dev/urandom >"$work/fw.bin"
# Written at DataFlash 0 as a saved DataFlash is: it holds the build marker.
{ printf PROD; head -c $((df_bytes - 4)) /dev/urandom; } >"$work/df.bin"

# The command that starts boardctl on boards 1 to N at once, each on its own
# RFC 2217 port, and fails when any of them failed (their logs in
# board*.log).
cat >"$work/boards-at-once" <<SCRIPT
#!/bin/sh
n=\$1; shift
ports="${rfc[*]}"
i=0 pids=
for port in \$ports; do
  i=\$((i + 1)); [ "\$i" -le "\$n" ] || break
  "$bin/boardctl" -c "rfc2217://127.0.0.1:\$port" "\$@" >"$work/board\$i.log" 2>&1 &
  pids="\$pids \$!"
done
[ "\$i" -ge "\$n" ] || { echo "only \$i ports for \$n boards" >&2; exit 1; }
failed=0
for pid in \$pids; do wait "\$pid" || failed=\$((failed + 1)); done
exit "\$failed"
SCRIPT
chmod +x "$work/boards-at-once"

# measure COMMAND: RUNS runs of the shell command COMMAND (its output in
# run.log) by hyperfine; prints "MEDIAN MIN MAX" in seconds. A failed run
# ends the benchmark with hyperfine's and the command's output.
measure() {
  hyperfine --runs "$runs" --style basic --export-json "$work/times.json" \
    "$1 >$work/run.log 2>&1" >"$work/hyperfine.log" 2>&1 || {
    echo "failed: $1" >&2
    cat "$work/hyperfine.log" "$work/run.log" >&2
    ls "$work"/board*.log >/dev/null 2>&1 && cat "$work"/board*.log >&2
    exit 1
  }
  jq -r '.results[0] | "\(.median) \(.min) \(.max)"' "$work/times.json"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

printf '| %-62s | %13s | %17s | %s |\n' Run "Wall (median)" "Fastest - slowest" Ratio
printf '|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..64})" --------------: ------------------: ------:
# row NAME "MEDIAN MIN MAX" [AGAINST_MEDIAN]
row() {
  local median min max
  read -r median min max <<<"$2"
  printf '| %-62s | %12.2fs | %7.2fs - %6.2fs | %s |\n' "$1" "$median" "$min" "$max" \
    "$(ratio "$median" "${3:-$median}")"
}

boardctl="$bin/boardctl -c"
transfers=(
  "-n -uM $work/fw.bin|firmware update $kib KiB (-n -uM)"
  "-n -w 0 -1 $work/df.bin|DataFlash write $df_bytes B (-n -w 0 -1)"
  "-n -r 0 $df_bytes $work/read.bin|DataFlash read $df_bytes B (-n -r 0 $df_bytes)"
  "-n -k -w 0 -1 $work/df.bin|verified write $df_bytes B (-n -k -w 0 -1)"
)
for job in "${transfers[@]}"; do
  args=${job%%|*}
  name=${job#*|}
  direct=$(measure "$boardctl ${devices[0]} $args") || exit 1
  row "$name, pseudo-terminal" "$direct"
  over=$(measure "$boardctl rfc2217://127.0.0.1:${rfc[0]} $args") || exit 1
  row "$name, station RFC 2217" "$over" "${direct%% *}"
  over=$(measure "$boardctl tcp://127.0.0.1:$raw $args") || exit 1
  row "$name, station raw TCP" "$over" "${direct%% *}"
done

direct=$(measure "$boardctl ${devices[0]} -uM $work/fw.bin") || exit 1
row "firmware update $kib KiB with reboot (-uM), pseudo-terminal" "$direct"
over=$(measure "$boardctl rfc2217://127.0.0.1:${rfc[0]} -uM $work/fw.bin") || exit 1
row "firmware update $kib KiB with reboot (-uM), station RFC 2217" "$over" "${direct%% *}"

one=$(measure "$work/boards-at-once 1 -n -uM $work/fw.bin") || exit 1
row "firmware update $kib KiB (-n -uM), 1 board, RFC 2217" "$one"
all=$(measure "$work/boards-at-once $boards -n -uM $work/fw.bin") || exit 1
row "firmware update $kib KiB (-n -uM), boards 1 to $boards at once" "$all" "${one%% *}"
