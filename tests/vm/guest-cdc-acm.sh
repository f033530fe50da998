#!/bin/busybox sh
# shellcheck shell=dash
# /init of the test machine for boardctl.kind=cdc_acm: the board and the tool
# in one machine, joined by USB. The board is an ACM gadget (configfs, the
# ACM function) on the dummy host controller, served on /dev/ttyGS0 by
# boardsim --attach; boardctl opens /dev/ttyACMn through the host side's
# cdc_acm driver. The board's reboot is what it is on such a board: the
# device leaves the bus and enumerates again.
#
# Each case prints "vmtest: ok NAME" or "vmtest: FAILED NAME: why" with the
# tool's output below it. The reboot and hang-up cases also print "vmtest:
# result NAME status N seconds S" (S from the tool's start; "after-unplug S"
# for the runs cut by an unplug), which the host holds to its bounds (run.sh).
# "vmtest: note ..." lines record what the driver did; "vmtest: end" closes
# the run.

# What udev does elsewhere. busybox has no udev: `uevent` runs this script for every
# kernel event, and it keeps /dev/serial/by-id as udev's 60-serial.rules
# does: usb-<manufacturer>_<product>_<serial>-if<interface> leads to the
# ttyACMn of that interface, and goes with it.
if [ "${1:-}" = by-id ]; then
  [ "$SUBSYSTEM" = tty ] || exit 0
  case $DEVNAME in ttyACM*) ;; *) exit 0 ;; esac
  # udev's whitespace and character rules for the strings of an id.
  id_text() { sed 's/^[[:space:]]*//; s/[[:space:]]*$//; s/[[:space:]]\{1,\}/_/g; s/[^A-Za-z0-9#+.:=@_-]/_/g' "$1"; }
  mkdir -p /dev/serial/by-id
  if [ "$ACTION" = add ]; then
    interface=/sys$DEVPATH/device
    usb=$interface/..
    id=$(id_text "$usb/manufacturer")_$(id_text "$usb/product")
    [ -s "$usb/serial" ] && id=${id}_$(id_text "$usb/serial")
    ln -sfn "../../$DEVNAME" "/dev/serial/by-id/usb-$id-if$(cat "$interface/bInterfaceNumber")"
  elif [ "$ACTION" = remove ]; then
    for link in /dev/serial/by-id/*; do
      [ "$(readlink "$link")" = "../../$DEVNAME" ] && rm -f "$link"
    done
  fi
  exit 0
fi

# shellcheck source=tests/vm/guest-lib.sh
. /guest-lib.sh

readonly kAwayMs=2000 # the board's reboot: the loader is back after 2 s
readonly kMaker=boardsim kProduct="Test board" kSerial=BS0001 kOtherSerial=BS0002
readonly kLinkStem=usb-boardsim_Test_board # udev's id of these strings
gadget=/sys/kernel/config/usb_gadget/board

# Centiseconds since boot; /proc/uptime always gives two decimals.
now() {
  read -r up _ </proc/uptime
  echo $((${up%.*} * 100 + 1${up#*.} - 100))
}
seconds() { printf '%d.%02d' $(($1 / 100)) $(($1 % 100)); }

# Waits until FILE holds COUNT lines matching PATTERN, at most SECONDS.
wait_for() {
  deadline=$(($(now) + $4 * 100))
  while :; do
    count=$(grep -c -e "$2" "$1" 2>/dev/null)
    [ "${count:-0}" -lt "$3" ] || return 0
    [ "$(now)" -lt $deadline ] || return 1
    usleep 20000
  done
}

# The board: a boardsim on ttyGS0, each one a start of the board's firmware.
# Its DataFlash lives in a file, so it outlasts the reboots.
boards=0
start_board() {
  boards=$((boards + 1))
  trace=/tmp/board-$boards.txt
  boardsim --attach /dev/ttyGS0 --away $kAwayMs --dataflash /tmp/dataflash.bin \
    --image-out /tmp/image.bin --trace "$trace" >"/tmp/board-$boards.out" 2>&1 &
  board_pid=$!
  wait_for "$trace" '-- serving' 1 10 || failed setup "boardsim did not start: $(cat "/tmp/board-$boards.out")"
}
stop_board() {
  kill "$board_pid" 2>/dev/null
  wait "$board_pid"
}

# The gadget on the bus and off it. `plug` returns once udev's by-id link
# leads to the new ttyACMn; `port` is then that node's name.
serial=$kSerial
plug() {
  link=/dev/serial/by-id/${kLinkStem}_$serial-if00
  ls /sys/class/udc >$gadget/UDC
  deadline=$(($(now) + 1000))
  until [ -c "$link" ]; do
    [ "$(now)" -lt $deadline ] || { failed setup "no $link"; return 1; }
    usleep 20000
  done
  port=$(basename "$(readlink "$link")")
}
unplug() {
  echo "" >$gadget/UDC
  unplugged_at=$(now)
}

# Something that keeps the node open across the re-enumeration, as a
# terminal program left running would: the kernel keeps the node's number
# taken, and the board comes back under the next one.
hold_port() {
  sh -c "exec 3<>/dev/$port; exec sleep 600" &
  holder=$!
  for _ in $(seq 100); do
    [ -e "/proc/$holder/fd/3" ] && return 0
    usleep 20000
  done
  failed setup "nothing holds /dev/$port"
}
release_port() {
  kill "$holder"
  wait "$holder"
}

# The board's reboot as USB shows it: once boardsim has the reboot request
# the gadget leaves the bus; once boardsim's loader is back (--away later) a
# new boardsim serves ttyGS0 and the gadget enumerates again, inside the 7 s
# the tool waits. HOW: same (as it was), held (the old node held open),
# serial (another serial number), never (it does not come back).
reenumerate() {
  wait_for "$trace" '-- board away' 1 20 || return 1
  [ "$1" = held ] && hold_port
  unplug
  [ "$1" = never ] && return 0
  wait_for "$trace" '-- board back' 1 10 || return 1
  stop_board
  start_board
  if [ "$1" = serial ]; then
    serial=$kOtherSerial
    echo $serial >$gadget/strings/0x409/serialnumber
  fi
  plug
}

# boardctl in the background, so that the reboot can be played meanwhile;
# end_tool waits for it and sets `status` and `took` (centiseconds).
start_tool() {
  tool=$1
  shift
  (
    begin=$(now)
    BOARDCTL_TRACE=/tmp/$tool.trace boardctl "$@" >"/tmp/$tool.out" 2>&1
    echo "$? $begin $(now)" >"/tmp/$tool.end"
  ) &
  tool_pid=$!
}
end_tool() {
  wait "$tool_pid"
  read -r status begin end <"/tmp/$tool.end"
  took=$((end - begin))
  say "result $tool status $status seconds $(seconds $took)${1:+ after-unplug $(seconds $((end - unplugged_at)))}"
}

# The image the board received: the file, then 0x55 up to the last packet.
image_is() {
  [ -f /tmp/image.bin ] || return 1
  fill=$(($(wc -c </tmp/image.bin) - $(wc -c <"$1")))
  [ $fill -gt 0 ] && [ $fill -le 256 ] || return 1
  { cat "$1"; head -c $fill /dev/zero | tr '\0' '\125'; } | cmp -s - /tmp/image.bin
}

# What the tool sent after it closed the port for the reboot.
sent_after_reboot() { sed -n '/-- close /,$p' "/tmp/$1.trace" | grep -c ' TX '; }
# How many of the tool's reopens after the reboot failed.
reopen_failures() { grep -c -- '-- open .* failed' "/tmp/$1.trace"; }

kind=$(sed -n 's/.*boardctl\.kind=\([a-z_]*\).*/\1/p' /proc/cmdline)
say "kind $kind, kernel $(uname -r)"

# Debian builds all of it as modules; in dependency order.
for module in usb-common usbcore configfs udc-core libcomposite u_serial usb_f_acm dummy_hcd \
  cdc-acm; do
  insmod "/modules/$module.ko" || failed setup "insmod $module"
done
mount -t configfs configfs /sys/kernel/config
# The ACM function's debug lines show the control line states the host sets.
mount -t debugfs debugfs /sys/kernel/debug &&
  echo 'module usb_f_acm +p' >/sys/kernel/debug/dynamic_debug/control
uevent /init by-id &

mkdir $gadget $gadget/strings/0x409 $gadget/configs/c.1 $gadget/functions/acm.0
echo 0x1d6b >$gadget/idVendor  # Linux Foundation
echo 0x0104 >$gadget/idProduct # multifunction composite gadget
echo $kMaker >$gadget/strings/0x409/manufacturer
echo "$kProduct" >$gadget/strings/0x409/product
echo $serial >$gadget/strings/0x409/serialnumber
ln -s $gadget/functions/acm.0 $gadget/configs/c.1/
start_board
plug || failed setup "the gadget did not enumerate"
say "port $port, $link"

# A firmware update with its reboot, the board back under the same name.
start_tool reboot-same -c "$port" -uM /data/fw.bin
reenumerate same || failed reboot-same "no re-enumeration"
end_tool
if [ "$(reopen_failures reboot-same)" -ne 0 ]; then
  failed reboot-same "the reopen failed"
elif ! image_is /data/fw.bin; then
  failed reboot-same "the image the board received is not the file with 0x55 fill"
else
  ok reboot-same
fi

# A DataFlash write and its read-back.
dataflash_case "$port"

# A console command and its reply. The line states the ACM function was sent
# meanwhile tell what the tool's open and close do to DTR and RTS.
states() { dmesg | sed -n 's/.*acm ttyGS0 req21\.22 v\([0-9a-f]*\).*/\1/p' | tr '\n' ' '; }
states_before=$(states)
BOARDCTL_TRACE=/tmp/console.trace boardctl -c "$port" -q '>DSS:1:00100020' >/tmp/console.out 2>&1
status=$?
states_during=$(states)
console_verdict $status
say "note control line states the board was sent during one run: ${states_during#"$states_before"}(0003: DTR and RTS up, 0000: down)"
say "note ttyGS0 saw of it: $(grep -c -e '-- no one' -e '-- line' "$trace") line events"
# The tool claims low latency only when the driver keeps the flag: cdc_acm
# takes the request and drops it (it has no latency timer).
opened=$(sed -n 's/.*-- \(open .*\)/\1/p' /tmp/console.trace)
flags=$(serial-flags "/dev/$port")
say "note low latency: the tool's trace says '$opened'; the driver reads back $flags"
case "$opened|$flags" in
  *"low latency"*"|"*"no ASYNC_LOW_LATENCY"*) failed latency-claim "trace claims low latency: $opened" ;;
  *) ok latency-claim ;;
esac

# The line settings the driver ended with: 38400 8N1, raw, no echo, no flow
# control.
stty -a -F "/dev/$port" >/tmp/line-settings.out 2>&1
missing=""
for word in "speed 38400 baud" cs8 -parenb -cstopb cread clocal -crtscts -icanon -echo -isig \
  -iexten -opost -icrnl -inlcr -ixon -ixoff -istrip; do
  grep -Eq "(^|[ ;])$word([ ;]|\$)" /tmp/line-settings.out || missing="$missing $word"
done
if [ -z "$missing" ]; then ok line-settings; else failed line-settings "missing:$missing"; fi

# The board comes back while something still holds the old node: as the next
# ttyACMn. The name the run started on leads nowhere now; the tool tries
# twice, ends with 255 and says where serial ports are, by-id names
# included, and the new board hears nothing.
old=$port
start_tool renumbered -c "$port" -uM /data/fw.bin
reenumerate held || failed renumbered "no re-enumeration"
end_tool
release_port
if [ "$port" = "$old" ]; then
  failed renumbered "the board came back as $port again"
elif ! grep -qF "hint: the device this run started on came back as $port, not as /dev/$old (its old number was still held); name the port by $link, which follows the device" /tmp/renumbered.out; then
  failed renumbered "no hint naming $port and its by-id link $link"
elif [ "$(reopen_failures renumbered)" -ne 2 ] || [ "$(sent_after_reboot renumbered)" -ne 0 ]; then
  failed renumbered "$(reopen_failures renumbered) reopen attempts, $(sent_after_reboot renumbered) requests sent after the reboot"
elif grep -q ' RX ' "$trace"; then
  failed renumbered "the board that came back was sent something"
else
  ok renumbered
fi

# The same, the port named by its by-id link: the run follows the board.
rm -f /tmp/image.bin
old=$port
start_tool renumbered-by-id -c "${link#/dev/}" -uM /data/fw2.bin
reenumerate held || failed renumbered-by-id "no re-enumeration"
end_tool
release_port
if [ "$port" = "$old" ]; then
  failed renumbered-by-id "the board came back as $port again"
elif [ "$(reopen_failures renumbered-by-id)" -ne 0 ]; then
  failed renumbered-by-id "the reopen failed"
elif ! image_is /data/fw2.bin; then
  failed renumbered-by-id "the image the board received is not the file with 0x55 fill"
else
  ok renumbered-by-id
fi

# The name comes back, but with another device behind it (another serial
# number): refused at the first reopen, nothing sent to it.
start_tool other-serial -c "$port" -uM /data/fw.bin
reenumerate serial || failed other-serial "no re-enumeration"
end_tool
if ! grep -q "now leads to another device than the one this run started on" /tmp/other-serial.out; then
  failed other-serial "no hint that the name leads elsewhere"
elif ! grep -q "/dev/serial/by-id/" /tmp/other-serial.out; then
  failed other-serial "the hint does not name /dev/serial/by-id"
elif [ "$(reopen_failures other-serial)" -ne 1 ] || [ "$(sent_after_reboot other-serial)" -ne 0 ]; then
  failed other-serial "$(reopen_failures other-serial) reopen attempts, $(sent_after_reboot other-serial) requests sent after the reboot"
elif grep -q ' RX ' "$trace"; then
  failed other-serial "the other device was sent something"
else
  ok other-serial
fi

# Unplugged mid-transfer: the gadget leaves the bus once the board has taken
# ten blocks or packets, and the driver hangs the port up. Each run says so
# once and ends soon with "Write" (the host holds it to the bounds).
hangup_hints() { grep -c "hint: /dev/$port hung up (adapter pulled out" "/tmp/$1.out"; }
cut_off() { # NAME PATTERN TOOL-ARGS...: the run, the gadget back for the next one
  name=$1 pattern=$2
  shift 2
  first=$(grep -c "$pattern" "$trace")
  start_tool "$name" -n -c "$port" "$@"
  wait_for "$trace" "$pattern" $((first + 10)) 20 || failed "$name" "the transfer did not start"
  unplug
  end_tool cut
  stop_board
  start_board
  plug
}
cut_off cut-write 'RX .* DataFlash write' -w 20000 -1 /data/big.bin
if [ "$(hangup_hints cut-write)" -ne 1 ]; then
  failed cut-write "$(hangup_hints cut-write) hang-up hints"
else
  ok cut-write
fi
cut_off cut-update 'RX .* micro data packet' -uM /data/big.bin
if [ "$(hangup_hints cut-update)" -ne 1 ]; then
  failed cut-update "$(hangup_hints cut-update) hang-up hints"
else
  ok cut-update
fi
# The read starts where the DataFlash case wrote: the file must hold whole
# 132-byte blocks, the board's DataFlash from there, nothing else.
cut_off cut-read 'RX .* DataFlash read' -r 2000 30000 /tmp/cut.bin
size=$(wc -c </tmp/cut.bin 2>/dev/null || echo 0)
if [ "$(hangup_hints cut-read)" -ne 1 ]; then
  failed cut-read "$(hangup_hints cut-read) hang-up hints"
elif [ "$size" -eq 0 ] || [ "$size" -ge 30000 ] || [ $((size % 132)) -ne 0 ]; then
  failed cut-read "a file of $size bytes"
elif ! tail -c +$((0x2000 + 1)) /tmp/dataflash.bin | head -c "$size" | cmp -s - /tmp/cut.bin; then
  failed cut-read "the $size bytes are not the board's DataFlash at 0x2000"
else
  say "note cut-read kept $size bytes, $((size / 132)) blocks"
  ok cut-read
fi

# The board never comes back: both reopen attempts, then 255.
start_tool never-back -c "$port" -uM /data/fw.bin
reenumerate never || failed never-back "the board did not go away"
end_tool
if ! grep -q "Could not reopen serial port $port" /tmp/never-back.out; then
  failed never-back "no 'Could not reopen' error"
elif [ "$(reopen_failures never-back)" -ne 2 ] || [ "$(sent_after_reboot never-back)" -ne 0 ]; then
  failed never-back "$(reopen_failures never-back) reopen attempts, $(sent_after_reboot never-back) requests sent after the reboot"
else
  ok never-back
fi
stop_board

say end
sync
poweroff -f
