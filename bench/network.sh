#!/usr/bin/env bash
# The network ports against the pseudo-terminal, at boardsim's line rate
# (38400 baud 8N1): a firmware update and a DataFlash write of KIB KiB each,
# straight on the pseudo-terminal, through ser2net over RFC 2217 and through
# ser2net over raw TCP, all on 127.0.0.1; then BOARDS boards updated at once,
# each through its own ser2net RFC 2217 port, against one board alone. Prints
# every wall time and its ratio to the direct run (or to one board).
#
#   bench/network.sh [BUILD_DIR] [KIB] [BOARDS]   (default build/, 64, 8)
#
# SER2NET_CHARDELAY=false turns off ser2net's wait for more characters
# before it passes what came from the line on to the network (on by default:
# at least 1 ms after each arrival), to see what that wait costs.
#
# The boards are plain background jobs here, not GNU parallel: its own start
# and polling (about 1 s, see parallel_boards.sh) would hide what the servers
# and the tool cost.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
kib=${2:-64}
boards=${3:-8}
chardelay=${SER2NET_CHARDELAY:-true}
PATH=$PATH:/usr/sbin:/sbin command -v ser2net >/dev/null ||
  { echo "needs ser2net (scripts/install-deps installs it)" >&2; exit 2; }
. "$root/tests/support/boardsim.sh"
work=$(mktemp -d /tmp/boardctl-network-XXXXXX)
boardsim_remove_on_exit "$work"

# The boards, at line rate.
devices=()
for i in $(seq "$boards"); do
  boardsim_start "$build" "$work/sim$i" --line-rate || exit 1
  devices+=("$BOARDSIM_PORT")
done

# One ser2net: an RFC 2217 port per board, and a raw port on board 1 too
# (used only while its RFC 2217 port is not).
mapfile -t tcp_ports < <(free_tcp_ports $((boards + 1)))
rfc=("${tcp_ports[@]:0:boards}")
raw=${tcp_ports[boards]}
for i in $(seq "$boards"); do
  port=${rfc[$((i - 1))]}
  cat >>"$work/ser2net.yaml" <<YAML
connection: &board$i
  accepter: telnet(rfc2217),tcp,127.0.0.1,$port
  connector: serialdev,/dev/${devices[$((i - 1))]},9600n81,local
  options:
    chardelay: $chardelay
YAML
done
cat >>"$work/ser2net.yaml" <<YAML
connection: &raw1
  accepter: tcp,127.0.0.1,$raw
  connector: serialdev,/dev/${devices[0]},38400n81,local
  options:
    chardelay: $chardelay
YAML
ser2net_start "$work/ser2net.yaml" "$work/ser2net.log" "${rfc[@]}" "$raw" || exit 1

head -c $((kib * 1024)) /dev/urandom >"$work/fw.bin"
head -c $((kib * 1024)) /dev/urandom >"$work/df.bin"

# Runs boardctl -c PORT ARGS... and prints its wall time in seconds; a failed
# run ends the benchmark, its log on standard error.
timed() {
  local port=$1 start end
  shift
  start=$(date +%s.%N)
  "$build/boardctl" -c "$port" "$@" >"$work/run.log" 2>&1 ||
    { echo "boardctl -c $port $* failed:" >&2; cat "$work/run.log" >&2; exit 1; }
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

printf '| %-44s | %9s | %s |\n' Run Wall Ratio
printf '|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..46})" ----------: -------
row() { printf '| %-44s | %8.2fs | %s |\n' "$1" "$2" "$3"; }

for job in "-uM $work/fw.bin:firmware update, $kib KiB" "-w 0 -1 $work/df.bin:DataFlash write, $kib KiB"; do
  args=${job%%:*}
  name=${job#*:}
  # shellcheck disable=SC2086  # the words of args are meant to split
  direct=$(timed "${devices[0]}" -n $args) || exit 1
  row "$name, pseudo-terminal" "$direct" 1.000
  # shellcheck disable=SC2086
  over=$(timed "rfc2217://127.0.0.1:${rfc[0]}" -n $args) || exit 1
  row "$name, ser2net RFC 2217" "$over" "$(ratio "$over" "$direct")"
  # shellcheck disable=SC2086
  over=$(timed "tcp://127.0.0.1:$raw" -n $args) || exit 1
  row "$name, ser2net raw TCP" "$over" "$(ratio "$over" "$direct")"
done

# One board alone, then all of them at once, each through its own port.
one=$(timed "rfc2217://127.0.0.1:${rfc[0]}" -n -uM "$work/fw.bin") || exit 1
row "firmware update, 1 board, ser2net RFC 2217" "$one" 1.000
start=$(date +%s.%N)
runs=()
for i in $(seq "$boards"); do
  "$build/boardctl" -c "rfc2217://127.0.0.1:${rfc[$((i - 1))]}" -n -uM "$work/fw.bin" \
    >"$work/board$i.log" 2>&1 &
  runs+=($!)
done
failed=0
for run in "${runs[@]}"; do wait "$run" || failed=$((failed + 1)); done
end=$(date +%s.%N)
all=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
[ "$failed" -eq 0 ] || { echo "$failed of $boards boards failed" >&2; cat "$work"/board*.log >&2; exit 1; }
row "firmware update, $boards boards at once, ser2net" "$all" "$(ratio "$all" "$one")"
