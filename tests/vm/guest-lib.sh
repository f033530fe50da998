# shellcheck shell=dash
# What both /init scripts of the test machine share (run.sh puts it at
# /guest-lib.sh): the machine's mounts, the case verdicts, the DataFlash
# case and the console case's verdict. Source it as the first step of a run.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t devtmpfs dev /dev
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t tmpfs tmp /tmp

say() { echo "vmtest: $*"; }
ok() { say "ok $1"; }
# failed NAME WHY: the verdict, then the case's output (/tmp/NAME.out).
failed() {
  say "FAILED $1: $2"
  [ -f "/tmp/$1.out" ] && sed 's/^/  | /' "/tmp/$1.out"
  return 0
}

# dataflash_case PORT: a DataFlash write (PORT named as users of other
# tools type it, /dev/ before it) and its read-back, compared here.
dataflash_case() {
  if ! boardctl -n -c "/dev/$1" -w 2000 -1 /data/df.bin >/tmp/dataflash.out 2>&1; then
    failed dataflash "write: exit status $?"
  elif ! boardctl -n -c "$1" -r 2000 3000 /tmp/back.bin >>/tmp/dataflash.out 2>&1; then
    failed dataflash "read: exit status $?"
  elif ! cmp /data/df.bin /tmp/back.bin >>/tmp/dataflash.out 2>&1; then
    failed dataflash "read-back differs"
  else
    ok dataflash
  fi
}

# console_verdict STATUS: the console case's verdict from boardctl -q's exit
# status and its output (/tmp/console.out), which holds the board's reply.
console_verdict() {
  if [ "$1" -ne 0 ]; then
    failed console "exit status $1"
  elif ! grep -q 'REPLY: <DSS:OK:01' /tmp/console.out; then
    failed console "no reply"
  else
    ok console
  fi
}
