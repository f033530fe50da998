#!/usr/bin/env bash
# Runs every run mode of boardctl against every fault boardsim can commit and
# checks each run against what a production line relies on:
#   - the run ends within a bound that follows from the time-outs and retry
#     limits (it is killed at the bound otherwise, and the cell says HANG);
#   - the exit status and the final report line agree (status k <-> errNbr
#     -32000 + k), and a run that exits 0 prints no error report;
#   - a run that exits 0 did the whole job: the firmware the board received
#     equals the file (with its 0x55 fill), DataFlash holds every image, a
#     read file equals DataFlash;
#   - a DataFlash read file never holds a byte the board did not send: it is
#     always a prefix of what DataFlash holds;
#   - the run record tells what the console told: its end line's exit status,
#     result and result word are the run's status and report line, its first
#     failed step is the one "First failed step:" names (or, without that
#     line, the last step of the job, whose own lines end the output), that
#     step's line carries the same result, and the steps' durations add up
#     to the run's within 100 ms.
# One fault is the known exception to "exits 0 did the whole job": a board
# that acknowledges a DataFlash write but stores one bit inverted (flip-bit).
# Without -k the tool cannot tell, so that cell must exit 0 with exactly that
# one bit wrong in the image, and says so without failing the matrix; with
# -k the read-back must catch it: status 12 and the address, the byte written
# and the byte read.
# Writes the table as Markdown (default docs/fault-matrix.md) and exits 1 when
# any cell breaks a rule.
#
#   tests/faults/fault_matrix.sh [BUILD_DIR] [OUTPUT.md]
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
output=${2:-$root/docs/fault-matrix.md}
boardctl=$build/boardctl
boardsim=$build/boardsim
[ -x "$boardctl" ] && [ -x "$boardsim" ] || { echo "build boardctl and boardsim first" >&2; exit 2; }

work=$(mktemp -d /tmp/boardctl-matrix-XXXXXX)
trap 'rm -rf "$work"' EXIT

# Inputs shared by every cell.
head -c 2000 /dev/urandom >"$work/fw.bin"   # 17 firmware packets
head -c 500 /dev/urandom >"$work/a.bin"     # 4 DataFlash blocks each
head -c 500 /dev/urandom >"$work/b.bin"
head -c 500 /dev/urandom >"$work/c.bin"
head -c 600 /dev/urandom >"$work/r.bin"     # what -r finds at 0x10000
printf 'SET FPGA SX35 1 2\nSET FPGA SX35 3 4\nSET I2C 0x48 1 2\nSET FPGA 2VP2 5 6\n' >"$work/script.txt"

modes=(reboot uM uA uN w r f q)
faults=(none silent refuse bad-checksum short noise late hangup gone flip-bit flip-bit-k)

mode_args() {
  local dir=$1
  case $2 in
    reboot) echo "-w 10000 -1 $work/a.bin" ;;
    uM) echo "-n -uM $work/fw.bin" ;;
    uA) echo "-n -uA $work/fw.bin 10000 -1 $work/a.bin 20000 -1 $work/b.bin" ;;
    uN) echo "-n -uN $work/fw.bin 10000 -1 $work/a.bin 20000 -1 $work/b.bin 30000 -1 $work/c.bin" ;;
    w) echo "-n -w 10000 -1 $work/a.bin" ;;
    r) echo "-n -r 10000 600 $dir/out.bin" ;;
    f) echo "-f $work/script.txt" ;;
    # q: its line has blanks, so run_cell builds its arguments itself.
  esac
}

# The request a mode's fault hits: the third of the kind the mode lives on
# (the first for -q, which sends one), so a transfer has a block or packet
# to retry before and after it. A flipped bit needs a DataFlash write: the
# third is the second block of the first image (the first is the marker);
# nothing for the modes that write no image.
target() {
  case $2 in
    flip-bit*)
      case $1 in reboot | uA | uN | w) echo "df-write#3" ;; esac
      return
      ;;
  esac
  case $1 in
    reboot) echo "reboot#1" ;;
    uM) echo "micro-data#3" ;;
    uA | uN | w) echo "df-write#3" ;;
    r) echo "df-read#3" ;;
    f) echo "fpga#2" ;;
    q) echo "fpga#1" ;;
  esac
}

action() {
  case $1 in
    silent) echo "silent" ;;
    refuse) echo "refuse=BUSY" ;;
    bad-checksum) echo "bad-checksum" ;;
    short) echo "short" ;;
    noise) echo "noise" ;;
    late) echo "delay=4000" ;;        # beyond the 3 s read time-out
    hangup) echo "hangup" ;;
    gone) echo "away=forever" ;;
    flip-bit*) echo "flip-bit=17" ;;  # byte 2, bit 1
  esac
}

# Worst case in seconds: each step may spend 4 attempts of a 3 s read and a
# 3 s drain; the reboot waits twice 7 s; plus the fixed pauses (2 s erase,
# 2 s before the jump) and 10 s for everything else. With -k (a second
# argument "verify") every step may be followed by its read-back.
bound() {
  local steps
  case $1 in
    reboot | w) steps=2 ;;
    uM) steps=2 ;;
    uA) steps=4 ;;
    uN) steps=5 ;;
    r | q) steps=1 ;;
    f) steps=4 ;;
  esac
  [ "${2:-}" = verify ] && steps=$((steps * 2))
  local reboot=0
  [ "$1" = reboot ] && reboot=14
  echo $((steps * 4 * 6 + reboot + 4 + 10))
}

words=([3]="Bad parameter" [5]="Open" [6]="Read" [7]="Write" [11]="Generic" [12]="Hardware" [14]="Not supported")

# Compares bytes of FILE at OFFSET with EXPECTED; true when equal.
same_at() {
  local file=$1 offset=$2 expected=$3
  cmp -s <(tail -c +$((offset + 1)) "$file" | head -c "$(stat -c %s "$expected")") "$expected"
}

# Prints "ADDRESS WROTE READ" in hex for every byte where FILE at OFFSET
# differs from EXPECTED.
differences_at() {
  local file=$1 offset=$2 expected=$3 at wrote read
  cmp -l "$expected" <(tail -c +$((offset + 1)) "$file" | head -c "$(stat -c %s "$expected")") \
    2>/dev/null |
    while read -r at wrote read; do
      printf '%X %02X %02X\n' $((offset + at - 1)) $((8#$wrote)) $((8#$read))
    done
}

# Prints " record:WHAT" for each way the run record of the cell in DIR
# disagrees with what the console printed and the status the run exited with.
record_disagrees() {
  local dir=$1 status=$2 record=$1/record.jsonl
  [ -s "$record" ] || { echo " record:missing"; return; }
  jq -e . "$record" >/dev/null 2>&1 || { echo " record:unreadable"; return; }
  local word=${words[$status]:-}
  [ "$status" = 0 ] && word=OK
  [ "$status" = 255 ] && word="Port not opened"
  local named last
  named=$(tr '\r' '\n' <"$dir/out.txt" | sed -n 's/^\*\*\*ERROR: First failed step: //p' | head -n 1)
  # Without the line the last step of the job failed first: its own lines
  # end the output, and only the jump and the completion notice follow it.
  # A port that cannot be had names itself: at the start or after the reboot.
  if [ "$status" = 255 ]; then
    grep -q '^\*\*\*ERROR: Could not open serial port' "$dir/out.txt" && named="opening the port"
    grep -q '^\*\*\*ERROR: Could not reopen serial port' "$dir/out.txt" &&
      named="rebooting into the loader"
  fi
  last=$(jq -rs '[.[] | select(.event == "step") | select(.name != "starting the application"
          and .name != "sending the completion notice") | .name] | last // ""' "$record")
  jq -rs --argjson status "$status" --arg word "$word" --arg named "$named" --arg last "$last" \
    --arg report "$(tr '\r' '\n' <"$dir/out.txt" | sed -n 's/^\*\*\*ERROR:  .*(errNbr=\(-*[0-9]*\))$/\1/p' | tail -n 1)" '
    (map(select(.event == "end")) | last) as $fin
    | (map(select(.event == "step"))) as $steps
    | if $fin == null then " record:no-end" else
        (if $fin.exit_status != $status then " record:exit_status" else "" end)
        + (if $fin.result_word != $word then " record:result_word" else "" end)
        + (if $report != "" and ($fin.result | tostring) != $report then " record:result" else "" end)
        + (if $status == 0 then
             (if $fin.first_failed_step != null then " record:first_failed_step" else "" end)
           elif $named != "" then
             (if $fin.first_failed_step != $named then " record:first_failed_step" else "" end)
           elif $fin.first_failed_step != $last then " record:first_failed_step"
           else "" end)
        + (if $fin.first_failed_step != null and
              ([$steps[] | select(.name == $fin.first_failed_step) | .result_word] | first)
              != $fin.result_word then " record:failed_step_word" else "" end)
        + (([$steps[].duration_ms] | add // 0) as $sum
           | if ($fin.duration_ms - $sum) > 100 or ($sum - $fin.duration_ms) > 100
             then " record:durations(\($sum) of \($fin.duration_ms) ms)" else "" end)
      end' "$record"
}

run_cell() {
  local mode=$1 fault=$2
  local dir=$work/$mode-$fault
  mkdir -p "$dir"
  local rule
  rule=$(target "$mode" "$fault")
  if [ -z "$rule" ]; then
    echo "$mode|$fault|-|-|$(bound "$mode")|n/a" >"$dir/result"
    return
  fi
  # DataFlash starts with r.bin at 0x10000 for the read.
  head -c $((0x10000)) /dev/zero >"$dir/df.img"
  cat "$work/r.bin" >>"$dir/df.img"
  local sim=("$boardsim" --away 500 --dataflash "$dir/df.img" --image-out "$dir/image.bin")
  [ "$fault" != none ] && sim+=(--fault "$rule:$(action "$fault")")
  local args
  read -r -a args <<<"$(mode_args "$dir" "$mode")"
  [ "$mode" = q ] && args=(-q "SET FPGA SX35 0x10 0x20")
  local verify=""
  [ "$fault" = flip-bit-k ] && { args=(-k "${args[@]}"); verify=verify; }
  local limit start end status
  limit=$(bound "$mode" "$verify")
  start=$(date +%s.%N)
  BOARDCTL_RECORD=$dir/record.jsonl timeout -s KILL "$limit" "${sim[@]}" -- \
    "$boardctl" -c '{port}' "${args[@]}" >"$dir/out.txt" 2>"$dir/err.txt" </dev/null
  status=$?
  end=$(date +%s.%N)
  local seconds problems=""
  seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')

  if [ $status -eq 137 ]; then
    problems+=" HANG(>${limit}s)"
  else
    # The last line a terminal shows: progress lines end in a bare CR.
    local last
    last=$(tr '\r' '\n' <"$dir/out.txt" | grep -v '^$' | tail -n 1)
    if [ $status -eq 0 ]; then
      case $last in "***ERROR:  "*) problems+=" error-report-on-success" ;; esac
    elif [ -n "${words[$status]:-}" ]; then
      [ "$last" = "***ERROR:  ${words[$status]} (errNbr=$((status - 32000)))" ] ||
        problems+=" report-line"
    fi
    # The job was done whole when the run says so.
    if [ $status -eq 0 ]; then
      case $mode in
        uM | uA | uN)
          local expected=$dir/expected.bin
          cp "$work/fw.bin" "$expected"
          head -c $((17 * 128 - 2000)) /dev/zero | tr '\0' '\125' >>"$expected"
          cmp -s "$dir/image.bin" "$expected" || problems+=" firmware"
          ;;
      esac
      case $mode in
        uA | uN | w | reboot) same_at "$dir/df.img" $((0x10000)) "$work/a.bin" || problems+=" image1" ;;
      esac
      case $mode in
        uA | uN) same_at "$dir/df.img" $((0x20000)) "$work/b.bin" || problems+=" image2" ;;
      esac
      [ "$mode" = uN ] && { same_at "$dir/df.img" $((0x30000)) "$work/c.bin" || problems+=" image3"; }
      [ "$mode" = r ] && { cmp -s "$dir/out.bin" "$work/r.bin" || problems+=" read-file"; }
    fi
    # A read file never holds what the board did not send.
    if [ "$mode" = r ] && [ -f "$dir/out.bin" ]; then
      cmp -s "$dir/out.bin" <(head -c "$(stat -c %s "$dir/out.bin")" "$work/r.bin") ||
        problems+=" read-file-invented"
    fi
  fi
  [ $status -ne 137 ] && problems+=$(record_disagrees "$dir" "$status")
  # The flipped bit: the only fault where the board says yes and means no.
  local mark="" diffs count address="" wrote read
  case $fault in
    flip-bit | flip-bit-k)
      diffs=$(differences_at "$dir/df.img" $((0x10000)) "$work/a.bin")
      count=$(grep -c . <<<"$diffs")
      read -r address wrote read <<<"$diffs"
      if [ "$count" -ne 1 ] || [ $(((16#$wrote ^ 16#$read) & ((16#$wrote ^ 16#$read) - 1))) -ne 0 ]; then
        problems+=" not-one-bit-flipped"
      fi
      ;;
  esac
  if [ "$fault" = flip-bit ]; then
    # Without -k the run cannot see it: success, with image 1 wrong, and
    # nothing else wrong.
    if [ $status -ne 0 ]; then
      problems+=" not-acknowledged"
    elif [ "$problems" = " image1" ]; then
      problems="" mark="wrong data (no -k)"
    fi
  elif [ "$fault" = flip-bit-k ] && [ $status -ne 137 ]; then
    [ $status -eq 12 ] || problems+=" not-status-12"
    if [ -n "$address" ]; then
      grep -Eqi "DataFlash verification failed at 0x0*$address: wrote 0x$wrote, read 0x$read" \
        "$dir/out.txt" || problems+=" no-mismatch-line"
    fi
  fi
  [ -z "$mark" ] && mark="ok"
  [ -n "$problems" ] && mark="FAIL:$problems"
  echo "$mode|$fault|$status|$seconds|$limit|$mark" >"$dir/result"
}
export -f run_cell record_disagrees mode_args target action bound same_at differences_at
export work boardctl boardsim
declare -p words >"$work/words.sh"  # arrays do not pass through the environment

for mode in "${modes[@]}"; do
  for fault in "${faults[@]}"; do echo "$mode $fault"; done
done | xargs -P 8 -n 2 bash -c 'source "$work/words.sh"; run_cell "$0" "$1"'

# The table.
failed=0
{
  echo "# Fault matrix"
  echo
  echo "Every run mode against every fault the simulator commits, generated by"
  echo "\`tests/faults/fault_matrix.sh\` on $(date -u +%Y-%m-%d) (\`$(basename "$boardctl") -v\`: $("$boardctl" -v | tail -n 1 | tr -d '\r'))."
  echo "Each cell: exit status, seconds, and \"ok\" when the run kept every rule"
  echo "(ended within its bound, report line agrees with the status, a run that"
  echo "exits 0 did the whole job, a read file never holds bytes the board did"
  echo "not send, the run record tells what the console told). Statuses: 0"
  echo "success, 6 Read, 7 Write, 12 Hardware, 255 the port could not be had"
  echo "(for the reboot row: the board did not come back, and the run ended there)."
  echo
  echo "Every cell runs with a run record (BOARDCTL_RECORD), and the record must"
  echo "agree with the console: its end line's exit status, result and result"
  echo "word are the run's status and report line; its first failed step is the"
  echo "step the console's \"First failed step:\" line names (without that line,"
  echo "the last step of the job, whose own lines end the output; for status 255,"
  echo "the open or the reboot the console says could not be done); that step's"
  echo "own line carries the same result; and the steps' durations add up to the"
  echo "run's within 100 ms."
  echo
  echo "The fault hits the third request of the kind each mode lives on"
  echo "(firmware packets for -uM, DataFlash writes for -uA/-uN/-w, reads for -r,"
  echo "FPGA writes for -f and -q: the second of the script, the only one of -q;"
  echo "the reboot request for the reboot row, which then runs -w). \"late\" answers"
  echo "4 s late, past the 3 s read time-out; \"gone\" is a board that resets and"
  echo "never comes back; \"hangup\" hangs the line up instead of answering."
  echo "A short console reply loses only its line end: the board carried the"
  echo "write out and said OK, so -f and -q succeed. A DataFlash read block that"
  echo "fails is asked for again, as a written block is sent again, so one fault"
  echo "on a read costs a retry, not the read."
  echo
  echo "\"flip-bit\" is a board that acknowledges the third DataFlash write (the"
  echo "second block of the first image; the first write is the marker) as usual"
  echo "but stores it with one bit inverted, byte 2 bit 1; the reboot row, which"
  echo "runs -w, is hit there too. Without -k the tool cannot tell: the run"
  echo "exits 0 although DataFlash does not hold the image, the one known hole in"
  echo "\"a run that exits 0 did the whole job\". That cell reads \"wrong data"
  echo "(no -k)\" when exactly that bit is wrong and every other rule holds, and"
  echo "does not fail the matrix. \"flip-bit -k\" is the same run with -k, which"
  echo "reads every DataFlash write back: \"ok\" when the run ends with status 12"
  echo "and names the address, the byte written and the byte read. -k runs may"
  echo "take twice the time per step of the bound shown. \"n/a\": -uM, -r, -f and"
  echo "-q write no DataFlash image (the marker of -uM is not checked here)."
  echo
  header="| mode \\ fault |"
  for fault in "${faults[@]}"; do header+=" ${fault/%-k/ -k} |"; done
  echo "$header bound |"
  printf '|---|'
  for _ in "${faults[@]}"; do printf -- '---|'; done
  echo '---|'
  for mode in "${modes[@]}"; do
    row="| $mode |"
    limit=""
    for fault in "${faults[@]}"; do
      IFS='|' read -r _ _ status seconds cell_limit mark <"$work/$mode-$fault/result"
      # The row's bound is that of its runs without -k.
      [ "$fault" = none ] && limit=$cell_limit
      cell="$status, ${seconds}s"
      case $mark in
        ok | "wrong data (no -k)") cell+=", $mark" ;;
        n/a) cell="n/a" ;;
        *) cell+=", **$mark**" failed=1 ;;
      esac
      row+=" $cell |"
    done
    echo "$row ${limit}s |"
  done
} >"$output"

cat "$output"
exit $failed
