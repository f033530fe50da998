#!/usr/bin/env bash
# Runs one boardctl job on several boards at once, one serial port each, with
# GNU parallel as the engine. Keeps one log per port and one run record for
# the batch, and ends with a summary of every board's exit status and a table
# of what each board received; exits 1 when any board failed.
#
#   examples/update-boards.sh [-l LOGDIR] [-r RECORD] [-j JOBS] [-b BOARDCTL] [-L LABELS] PORT... -- ARGS...
#
#   examples/update-boards.sh serial/by-id/usb-FTDI_*-if00-port0 -- -uM code.hex
#   examples/update-boards.sh -l logs ttyUSB0 ttyUSB1 ttyUSB2 -- \
#       -k -uA code.hex c6000 -1 sx35.bin 318000 -1 2vp2.bin
#
# A PORT is what boardctl -c takes: a device name (ttyUSB0, serial/by-id/...)
# or a network port of a serial device server, rfc2217://HOST:PORT or
# tcp://HOST:PORT (socket://HOST:PORT), so one controller can drive the boards
# of several stations:
#
#   examples/update-boards.sh rfc2217://station3:2001 rfc2217://station3:2002 \
#       rfc2217://station4:2001 ttyUSB0 -- -uM code.hex
#
# Each port runs `boardctl -c PORT ARGS...`; its standard output and error go
# to LOGDIR/PORT.log (slashes in the port name become '_', so
# rfc2217://station3:2001 logs to rfc2217:__station3:2001.log). By default every
# port runs at once (JOBS 0): the boards work in parallel and the host only
# waits on their lines. A port named twice, under any names, is refused; a
# port that cannot be opened fails on its own without harming the rest. ARGS
# are boardctl's own options: -k among them reads every DataFlash write back
# and compares it.
#
# Every run appends its run record (JSON Lines: what went onto the board, each
# step, how it ended) to RECORD: LOGDIR/record.jsonl unless -r or
# BOARDCTL_RECORD names another file. The file is appended to, never cut, so
# one file can keep a station's whole history. After the batch, a table reads
# this batch's lines back: per port the result, the duration, the resends
# summed over the steps, and every input file with the first 12 hex digits of
# its SHA-256. The table needs jq, or python3 when jq is missing; without
# either it points to the file, and the batch's status does not depend on it.
#
# With -L LABELS a station gives each board labels of its own for the run
# record (boardctl reads them from BOARDCTL_RECORD_LABELS): its serial number,
# the work order, the operator. LABELS is a file of lines
# "PORT<TAB>key=value,...", PORT exactly as named on the command line
# (ttyUSB0 and /dev/ttyUSB0 are different names); blank lines and lines
# starting with # are passed over. A port with a line runs with
# BOARDCTL_RECORD_LABELS set to the batch's labels (BOARDCTL_RECORD_LABELS
# of this script's environment, if any), a comma and the line's labels; a
# port without one runs with the batch's labels alone. A line without a tab,
# a line naming a port that is not in the batch, or a port on two lines ends
# the script with status 2 before any run. The labels themselves are
# boardctl's to check: it refuses bad ones, or a key in both the batch's
# labels and the port's, with status 3, which the port's log tells.
#
#   printf 'ttyUSB0\tserial=SN-0042\nttyUSB1\tserial=SN-0043\n' >boards.tsv
#   BOARDCTL_RECORD_LABELS="work_order=WO 7731,operator=anna" \
#       examples/update-boards.sh -L boards.tsv ttyUSB0 ttyUSB1 -- -uM code.hex
set -uo pipefail

logdir=logs
record=${BOARDCTL_RECORD:-}
jobs=0
boardctl=${BOARDCTL:-boardctl}
labels_file=
# The synopsis and the first example: the header's first indented lines, found
# by what they are, so that editing the text above never prints a bare "#".
usage() {
  grep -m 2 '^#   examples/update-boards.sh' "$0" | sed 's/^#  *//' >&2
  exit 2
}
while getopts "l:r:j:b:L:h" option; do
  case $option in
    l) logdir=$OPTARG ;;
    r) record=$OPTARG ;;
    j) jobs=$OPTARG ;;
    b) boardctl=$OPTARG ;;
    L) labels_file=$OPTARG ;;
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
# One board per port: a port named twice would run two jobs on one line, and
# so would two names of one port (pts/3 and /dev/pts/3, a by-id link and its
# ttyUSBn, localhost:2001 and 127.0.0.1:2001). boardctl tells what port each
# name is; a name it does not take ends the batch before any run.
claims=$("$boardctl" --port-claim "${ports[@]}") || exit 2
duplicates=$(printf '%s\n' "$claims" | awk -F'\t' '
  { n = split($2, keys, " ")
    for (i = 1; i <= n; i++) {
      if (keys[i] in first && first[keys[i]] != NR) print names[keys[i]] " and " $1
      else { first[keys[i]] = NR; names[keys[i]] = $1 }
    } }' | sort -u)
[ -z "$duplicates" ] || { echo "one port named more than once: $(echo "$duplicates" | paste -sd ';' - | sed 's/;/; /g')" >&2; exit 2; }
command -v parallel >/dev/null || { echo "GNU parallel is not installed (apt-get install parallel)" >&2; exit 2; }

# Each port's BOARDCTL_RECORD_LABELS, in the order of the ports; empty leaves
# the environment's as it is. A mistake in the file ends the batch here, so
# that no board runs under another board's serial number.
labels=()
if [ -n "$labels_file" ]; then
  if [ ! -r "$labels_file" ] || [ -d "$labels_file" ]; then
    echo "cannot read the labels file $labels_file" >&2
    exit 2
  fi
  declare -A in_batch=() port_labels=() line_of=()
  for port in "${ports[@]}"; do in_batch[$port]=1; done
  number=0
  while IFS= read -r line || [ -n "$line" ]; do
    number=$((number + 1))
    [[ $line =~ ^[[:space:]]*$ || $line == \#* ]] && continue
    where="$labels_file:$number"
    [[ $line == *$'\t'* ]] || { echo "$where: PORT<TAB>LABELS expected" >&2; exit 2; }
    port=${line%%$'\t'*}
    if [ -z "$port" ] || [ -z "${in_batch[$port]+set}" ]; then
      echo "$where: \"$port\" is not a port of this batch" >&2
      exit 2
    fi
    [ -z "${line_of[$port]+set}" ] ||
      { echo "$where: $port has labels on line ${line_of[$port]} already" >&2; exit 2; }
    line_of[$port]=$number
    port_labels[$port]=${line#*$'\t'}
  done <"$labels_file"
  for port in "${ports[@]}"; do
    own=${port_labels[$port]:-}
    batch=${BOARDCTL_RECORD_LABELS:-}
    labels+=("$batch${batch:+${own:+,}}$own")
  done
else
  for port in "${ports[@]}"; do labels+=(""); done
fi

mkdir -p "$logdir"
joblog=$logdir/joblog.tsv
rm -f "$joblog" "$logdir"/*.status
# The record of this batch is what the file gains from here on.
[ -n "$record" ] || record=$logdir/record.jsonl
mkdir -p "$(dirname "$record")"
record_from=$(($(stat -c %s "$record" 2>/dev/null || echo 0) + 1))
export BOARDCTL_RECORD=$record

# One job per port. --quote keeps every argument as it is (file names with
# blanks, "-q" lines); {1} is the port, {2} its labels (:::+ pairs them); the
# log name is the port with '/' -> '_'.
parallel --will-cite --jobs "$jobs" --joblog "$joblog" --quote \
  sh -c 'log="$1" labels="$2"; shift 2
    [ -z "$labels" ] || { BOARDCTL_RECORD_LABELS=$labels; export BOARDCTL_RECORD_LABELS; }
    "$@" >"$log" 2>&1; status=$?; echo $status >"$log.status"; exit $status' \
  sh "$logdir/{=1 s:/:_:g =}.log" "{2}" \
  "$boardctl" -c "{1}" "$@" ::: "${ports[@]}" :::+ "${labels[@]}"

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

# This batch's runs in the record, one line per run, its fields parted by the
# unit separator (0x1F): port,
# input files (name and SHA-256 prefix), outcome, exit status, duration in
# ms, resends over all steps. A line that does not parse is passed over; a
# run without an end line (killed hard) shows "no end". record_table calls
# one of the two through $reader.
# shellcheck disable=SC2317
records_with_jq() {
  jq -R -r -n '
    [inputs | fromjson? | select(type == "object")] as $lines
    | (reduce ($lines[] | select(.event == "step")) as $s
        ({}; .[$s.run] += ($s.resends // 0))) as $resends
    | (reduce ($lines[] | select(.event == "end")) as $e ({}; .[$e.run] = $e)) as $ends
    | $lines[] | select(.event == "start")
    | [.port,
       ([.inputs[]? | "\(.name // "" | split("/") | last) \(.sha256 // "-" | .[0:12])"] | join(", ")),
       ($ends[.run].outcome // "no end"), ($ends[.run].exit_status // "?"),
       ($ends[.run].duration_ms // "?"), ($resends[.run] // 0)]
    | map(tostring | gsub("[\t\n\u001f]"; " ")) | join("\u001f")'
}
# shellcheck disable=SC2317
records_with_python() {
  python3 -c '
import json, sys
lines = []
# Bytes, each line decoded on its own: a line cut inside a character (a full
# disk) is one bad line, not an error that ends the reading.
for raw in sys.stdin.buffer:
    try:
        line = json.loads(raw.decode("utf-8"))
    except ValueError:
        continue
    if isinstance(line, dict):
        lines.append(line)
resends, ends = {}, {}
for line in lines:
    if line.get("event") == "step":
        resends[line.get("run")] = resends.get(line.get("run"), 0) + (line.get("resends") or 0)
    elif line.get("event") == "end":
        ends[line.get("run")] = line
def text(value):
    return str(value).replace("\t", " ").replace("\n", " ").replace("\x1f", " ")
for line in lines:
    if line.get("event") != "start":
        continue
    end = ends.get(line.get("run"), {})
    files = ", ".join("%s %s" % (str(f.get("name", "")).split("/")[-1], (f.get("sha256") or "-")[:12])
                      for f in line.get("inputs") or [])
    print("\x1f".join(text(v) for v in (line.get("port"), files, end.get("outcome", "no end"),
                                     end.get("exit_status", "?"), end.get("duration_ms", "?"),
                                     resends.get(line.get("run"), 0))))
'
}
# The table of the record: one row per board in the order given, from its
# latest run in this batch.
record_table() {
  local reader
  if command -v jq >/dev/null; then
    reader=records_with_jq
  elif command -v python3 >/dev/null; then
    reader=records_with_python
  else
    echo "The summary of the run record needs jq (or python3); the record is $record"
    return
  fi
  declare -A row
  local port files outcome status ms resends
  # Fields part at the unit separator, not at tabs: white space in IFS runs
  # together, and a run without input files has an empty field.
  while IFS=$'\x1f' read -r port files outcome status ms resends; do
    row[$port]=$(printf '%-16s %9s %7s  %s' "$outcome ($status)" \
      "$(awk -v ms="$ms" 'BEGIN { if (ms ~ /^[0-9]+$/) printf "%.1f s", ms / 1000; else print "?" }')" \
      "$resends" "$files")
  done < <(tail -c "+$record_from" "$record" 2>/dev/null | "$reader")
  echo "Run record: $record"
  printf '%-40s %-16s %9s %7s  %s\n' PORT RESULT DURATION RESENDS "FILES (SHA-256)"
  for port in "${ports[@]}"; do
    printf '%-40s %s\n' "$port" "${row[$port]:-no record}"
  done
}
record_table

if [ ${#failed[@]} -eq 0 ]; then
  echo "All ${#ports[@]} boards done; logs in $logdir/"
  exit 0
fi
echo "${#failed[@]} of ${#ports[@]} boards FAILED: ${failed[*]}; logs in $logdir/"
exit 1
