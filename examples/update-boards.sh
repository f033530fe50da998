#!/usr/bin/env bash
# Runs one boardctl job on several boards at once, one serial port each, with
# GNU parallel as the engine. Keeps one log per port and ends with a summary
# of every board's exit status; exits 1 when any board failed.
#
#   examples/update-boards.sh [-l LOGDIR] [-j JOBS] [-b BOARDCTL] PORT... -- ARGS...
#
#   examples/update-boards.sh serial/by-id/usb-FTDI_*-if00-port0 -- -uM code.hex
#   examples/update-boards.sh -l logs ttyUSB0 ttyUSB1 ttyUSB2 -- \
#       -uA code.hex c6000 -1 sx35.bin 318000 -1 2vp2.bin
#
# A PORT is what boardctl -c takes: a device name (ttyUSB0, serial/by-id/...)
# or a network port of a serial device server, rfc2217://HOST:PORT or
# tcp://HOST:PORT, so one controller can drive the boards of several stations:
#
#   examples/update-boards.sh rfc2217://station3:2001 rfc2217://station3:2002 \
#       rfc2217://station4:2001 ttyUSB0 -- -uM code.hex
#
# Each port runs `boardctl -c PORT ARGS...`; its standard output and error go
# to LOGDIR/PORT.log (slashes in the port name become '_', so
# rfc2217://station3:2001 logs to rfc2217:__station3:2001.log). By default every
# port runs at once (JOBS 0): the boards work in parallel and the host only
# waits on their lines. A port named twice is refused; a port that cannot be
# opened fails on its own without harming the rest.
set -uo pipefail

logdir=logs
jobs=0
boardctl=${BOARDCTL:-boardctl}
usage() {
  sed -n '6p;8p' "$0" | sed 's/^#  *//' >&2
  exit 2
}
while getopts "l:j:b:h" option; do
  case $option in
    l) logdir=$OPTARG ;;
    j) jobs=$OPTARG ;;
    b) boardctl=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))

ports=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  ports+=("$1")
  shift
done
[ $# -gt 0 ] && shift  # the "--"
[ ${#ports[@]} -gt 0 ] && [ $# -gt 0 ] || usage
# One board per port: a port named twice would run two jobs on one line.
duplicates=$(printf '%s\n' "${ports[@]}" | sort | uniq -d)
[ -z "$duplicates" ] || { echo "ports named more than once: $duplicates" >&2; exit 2; }
command -v parallel >/dev/null || { echo "GNU parallel is not installed (apt-get install parallel)" >&2; exit 2; }

mkdir -p "$logdir"
joblog=$logdir/joblog.tsv
rm -f "$joblog" "$logdir"/*.status

# One job per port. --quote keeps every argument as it is (file names with
# blanks, "-q" lines); {} is the port; the log name is the port with '/' -> '_'.
parallel --will-cite --jobs "$jobs" --joblog "$joblog" --quote \
  sh -c 'log="$1"; shift; "$@" >"$log" 2>&1; status=$?; echo $status >"$log.status"; exit $status' \
  sh "$logdir/{= s:/:_:g =}.log" \
  "$boardctl" -c {} "$@" ::: "${ports[@]}"

# The summary: one line per board, in the order given.
words=([0]=ok [1]="bad option" [3]="Bad parameter" [5]=Open [6]=Read [7]=Write [11]=Generic
  [12]=Hardware [14]="Not supported" [255]="port not opened")
failed=()
printf '%-40s %6s  %s\n' PORT STATUS RESULT
for port in "${ports[@]}"; do
  log=$logdir/${port//\//_}.log
  status=$(cat "$log.status" 2>/dev/null || echo "?")
  result=${words[$status]:-failed}
  [ "$status" = 0 ] || failed+=("$port")
  printf '%-40s %6s  %s\n' "$port" "$status" "$result"
done
if [ ${#failed[@]} -eq 0 ]; then
  echo "All ${#ports[@]} boards done; logs in $logdir/"
  exit 0
fi
echo "${#failed[@]} of ${#ports[@]} boards FAILED: ${failed[*]}; logs in $logdir/"
exit 1
