#!/bin/busybox sh
# shellcheck shell=dash
# /init of the test machine: boardctl over a real kernel serial driver.
#
# The kernel command line names the adapter: boardctl.kind=uart is the
# 8250 driver on an emulated 16550 (ttyS1; the console stays on ttyS0 so that
# kernel messages never mix with the protocol), boardctl.kind=usb is the
# usbserial and ftdi_sio drivers on an emulated FT232 (ttyUSB0). boardsim
# serves the other end of the line on the host.
#
# Each case prints "vmtest: ok NAME" or "vmtest: FAILED NAME: why" with the
# tool's output below it; "vmtest: end" closes the run. Then the machine
# powers off.
# shellcheck source=tests/vm/guest-lib.sh
. /guest-lib.sh

kind=$(sed -n 's/.*boardctl\.kind=\([a-z]*\).*/\1/p' /proc/cmdline)
say "kind $kind, kernel $(uname -r)"

if [ "$kind" = usb ]; then
  # Debian builds the USB stack and the FTDI driver as modules; load them in
  # dependency order. devtmpfs creates the node once the adapter is bound.
  for module in usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio; do
    insmod "/modules/$module.ko" || failed setup "insmod $module"
  done
  port=ttyUSB0
  for _ in $(seq 1 100); do
    [ -e /dev/ttyUSB0 ] && break
    sleep 0.1
  done
  # The latency timer before any boardctl ran: not yet low (ftdi_sio starts
  # at 16 ms on a real chip; qemu's emulation reports 0).
  latency=/sys/bus/usb-serial/devices/ttyUSB0/latency_timer
  before=$(cat "$latency" 2>/dev/null)
  say "latency_timer before: $before"
  case $before in
    1 | "") failed latency-before "read '$before'" ;;
    *) ok latency-before ;;
  esac
else
  port=ttyS1
fi
[ -e "/dev/$port" ] || failed setup "no /dev/$port"

# A firmware update; the host compares the image the board received.
if boardctl -n -c "$port" -uM /data/fw.bin >/tmp/update.out 2>&1; then
  ok update
else
  failed update "exit status $?"
fi

# A DataFlash write and its read-back.
dataflash_case "$port"

# A console command and its reply.
boardctl -c "$port" -q '>DSS:1:00100020' >/tmp/console.out 2>&1
status=$?
console_verdict $status

# The line settings the driver ended with: 38400 8N1, raw, no echo, no flow
# control. A pseudo-terminal ignores most of these; a UART driver does not.
stty -a -F "/dev/$port" >/tmp/line.out 2>&1
missing=""
for word in "speed 38400 baud" cs8 -parenb -cstopb cread clocal -crtscts -icanon -echo -isig \
  -iexten -opost -icrnl -inlcr -ixon -ixoff -istrip; do
  # Words stand between blanks, semicolons or line ends.
  grep -Eq "(^|[ ;])$word([ ;]|\$)" /tmp/line.out || missing="$missing $word"
done
if [ -z "$missing" ]; then ok line-settings; else failed line-settings "missing:$missing"; fi

if [ "$kind" = usb ]; then
  # boardctl asked the driver for low latency: ftdi_sio shows a 1 ms timer.
  after=$(cat "$latency" 2>/dev/null)
  say "latency_timer after: $after"
  if [ "$after" = 1 ]; then ok latency-low; else failed latency-low "read '$after'"; fi
fi

say end
sync
poweroff -f
