#!/usr/bin/env bash
# Runs command lines through boardctl's bash completion, as bash would on TAB,
# and compares what it offers. Usage: completion_test.sh COMPLETION_FILE BOARDCTL
#
# Every case runs twice: in a bare bash, and with bash-completion loaded (when
# installed), whose word splitting and file completion the script then uses.
set -uo pipefail

completion_file=$(realpath "$1")
boardctl=$(realpath "$2")
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

# The serial ports come from the tool: a stand-in boardctl first on PATH
# answers --list-ports (and nothing else) with the lines the real one prints
# for a USB adapter with its by-id link, a modem-class port and a UART. The
# made-up /dev holds pseudo-terminals only, so a port offered that the tool
# did not list came from somewhere else.
mkdir -p "$root/bin" "$root/dev/pts" "$root/work/images"
cat >"$root/bin/boardctl" <<'TOOL'
#!/bin/sh
[ "$*" = --list-ports ] || exit 1
printf '%s\n' ttyUSB0 ttyACM0 "serial/by-id/usb-FTDI_FT232R_A1B2C3-if00-port0 (ttyUSB0)" ttyS0
TOOL
chmod +x "$root/bin/boardctl"
PATH=$root/bin:$PATH
touch "$root/dev/pts/3" "$root/dev/pts/ptmx" "$root/dev/ttyS9"
touch "$root/work/fw.hex" "$root/work/sx35.bin"

all_ports="serial/by-id/usb-FTDI_FT232R_A1B2C3-if00-port0 ttyACM0 ttyS0 ttyUSB0"
files="fw.hex images sx35.bin"
options="-R -b -c -f -k -n -o -p -q -r -s -uA -uM -uN -v -w"
long_options="--help --list-ports --port-claim --version"
# What the real tool lists here, as names to give -c.
real_ports=$("$boardctl" --list-ports | sed 's/ .*//' | LC_ALL=C sort | paste -sd' ' -)

# command line up to the cursor | what is offered, sorted byte by byte ("+"
# before ":")
cases=(
  "boardctl |$options"
  "boardctl -|$options"
  "boardctl -u|-uA -uM -uN"
  "boardctl -u |A M N"
  "boardctl -b -u N|N"
  "boardctl -c |$all_ports"
  "boardctl -c ttyU|ttyUSB0"
  "boardctl -c seri|serial/by-id/usb-FTDI_FT232R_A1B2C3-if00-port0"
  "boardctl -c pts/|pts/3"
  "boardctl -c rf|rfc2217+tls:// rfc2217://"
  "boardctl -c rfc2217|rfc2217+tls:// rfc2217://"
  "boardctl -c rfc2217+|rfc2217+tls://"
  "boardctl -c rfc2217://|"
  "boardctl -c t|tcp+tls:// tcp:// ttyACM0 ttyS0 ttyUSB0"
  "boardctl -c tcp|tcp+tls:// tcp://"
  "boardctl -c tcp+t|tcp+tls://"
  "boardctl -c tcp://|"
  "boardctl -c tcp+tls://|"
  "boardctl -c $root/dev/tty|$root/dev/ttyS9"
  "boardctl -bnc |$all_ports"
  "boardctl -cttyS0 -|$options"
  "boardctl -c ttyS0 -uM |$files"
  "boardctl -c ttyS0 -uM f|fw.hex"
  "boardctl -uM fw.hex |$options"
  "boardctl -u M fw.hex -|$options"
  "boardctl -uA |$files"
  "boardctl -uA fw.hex |"
  "boardctl -uA fw.hex c6000 |"
  "boardctl -uA fw.hex c6000 -1 |$files"
  "boardctl -uA fw.hex c6000 -1 sx35.bin 318000 -1 |$files"
  "boardctl -uA fw.hex c6000 -1 sx35.bin 318000 -1 sx35.bin |"
  "boardctl -uA fw.hex c6000 -1 sx35.bin 318000 -1 sx35.bin -p |"
  "boardctl -uA fw.hex c6000 -1 sx35.bin 318000 -1 sx35.bin -p -1 |$files"
  "boardctl -uA fw.hex c6000 -1 sx35.bin 318000 -1 sx35.bin 0 -1 sx35.bin -|$options"
  "boardctl -uN fw.hex c6000 -1 sx35.bin 318000 -1 sx35.bin |"
  "boardctl -uN fw.hex c6000 -1 sx35.bin 318000 -1 sx35.bin 0 -1 |$files"
  "boardctl -w c6000 -1 |$files"
  "boardctl -w c6000 |"
  "boardctl -r -1 |"
  "boardctl -r 1 16896 |$files"
  "boardctl -r 1 16896 out.bin -|$options"
  "boardctl -f |$files"
  "boardctl -f setup.txt -o |$files"
  "boardctl -q |"
  "boardctl -q WAIT -|$options"
  "boardctl -- -|"
  "boardctl WAIT -|"
  "boardctl --|$long_options"
  "boardctl --p|--port-claim"
  "boardctl --list|--list-ports"
  "boardctl --help |"
  "boardctl --list-ports |"
  "boardctl --version -|"
  "boardctl -b --|"
  "boardctl --port-claim |$all_ports"
  "boardctl --port-claim ttyS0 pts/4 t|tcp+tls:// tcp:// ttyACM0 ttyS0 ttyUSB0"
  "boardctl --port-claim pts/|pts/3"
  "boardctl --port-claim $root/dev/pts/|$root/dev/pts/3 $root/dev/pts/ptmx"
  "$boardctl -c |$real_ports"
  "$root/bin/nosuch -c t|tcp+tls:// tcp://"
)

# Splits the line into COMP_WORDS at blanks (a trailing blank starts an empty
# word), runs the completion function and prints COMPREPLY sorted.
complete_line() {
  local line=$1
  COMP_LINE=$line
  COMP_POINT=${#line}
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _boardctl boardctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | LC_ALL=C sort | paste -sd' ' -
}

run_cases() {
  local mode=$1 failures=0 entry line expected got
  for entry in "${cases[@]}"; do
    line=${entry%%|*}
    expected=${entry#*|}
    got=$(cd "$root/work" && complete_line "$line")
    if [[ $got != "$expected" ]]; then
      echo "FAIL ($mode): '$line'"
      echo "  expected: '$expected'"
      echo "  got:      '$got'"
      failures=$((failures + 1))
    fi
  done
  echo "$mode: $((${#cases[@]} - failures)) of ${#cases[@]} cases as expected"
  return $((failures > 0))
}

status=0
for mode in bare bash-completion; do
  if [[ $mode == bash-completion ]]; then
    bash_completion=/usr/share/bash-completion/bash_completion
    if [[ ! -r $bash_completion ]]; then
      echo "bash-completion is not installed: only the bare bash cases ran"
      continue
    fi
    # shellcheck source=/dev/null
    source "$bash_completion"
  fi
  _boardctl_devdir=$root/dev
  # shellcheck source=/dev/null
  source "$completion_file"
  registered=$(complete -p boardctl)
  if [[ $registered != "complete -F _boardctl boardctl" ]]; then
    echo "FAIL ($mode): complete -p boardctl gives '$registered'"
    status=1
  fi
  run_cases "$mode" || status=1
done
exit $status
