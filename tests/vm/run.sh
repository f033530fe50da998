#!/usr/bin/env bash
# boardctl over a real kernel serial driver: boots a small qemu virtual
# machine in which boardctl talks to boardsim through the driver, and runs
# the cases of the guest's script inside it.
#
#   tests/vm/run.sh uart|usb|cdc_acm BOARDCTL BOARDSIM WORKDIR [SERIAL_FLAGS]
#
# uart:    the guest's 8250 driver on an emulated 16550 (ttyS1).
# usb:     the guest's usbserial and ftdi_sio drivers on qemu's FT232
#          emulation (ttyUSB0), the adapter most users plug in.
# cdc_acm: the guest's cdc_acm driver (ttyACMn) on a board that is a USB
#          device itself: an ACM gadget on the dummy host controller, served
#          by boardsim inside the guest, whose reboot takes the device off
#          the bus and back (guest-cdc-acm.sh; docs/cdc-acm.md).
#
# uart and usb (guest-init.sh): guest UART -> qemu -> one end of a
# pseudo-terminal pair (socat) -> boardsim --attach on this host, on the
# other end. boardsim holds its end before qemu starts, so no byte the guest
# writes is lost. qemu's UART does not pace bytes at the baud rate and passes
# no hang-up to the guest; those stay with boardsim's own tests.
#
# The kernel is Debian's, unpacked by scripts/install-deps under
# /var/cache/boardctl-vm (or $BOARDCTL_VM_DIR) with the modules the kinds
# load; the initramfs (static busybox, the programs and the libraries they
# link, the kind's modules) is built here, into WORKDIR. SERIAL_FLAGS
# (serial_flags.cpp) reads a port's driver flags in the cdc_acm guest.
#
# The machine runs under KVM where accel.sh finds that it boots the guest,
# else under TCG; the "accelerator:" line of the output says which and why.
# BOARDCTL_VM_QEMU names the qemu (accel.sh has the seams).
#
# Exit status: 0 when every case passed, 1 when one failed, 77 (skipped)
# with a message only where qemu cannot run at all.
set -euo pipefail

kind=$1 boardctl=$2 boardsim=$3 work=$4 serial_flags=${5:-}
here=$(cd "$(dirname "$0")" && pwd)
vm_dir=${BOARDCTL_VM_DIR:-/var/cache/boardctl-vm}/current
readonly kSkipped=77
readonly kQemuSeconds=120 # the whole machine: boot, cases, power-off

skip() {
  echo "SKIPPED: $*"
  exit $kSkipped
}
fail() {
  echo "FAILED: $*"
  exit 1
}
# Something scripts/install-deps provides is missing: CI must have it, a
# developer's machine may go without the test.
missing() {
  if [ "${CI:-}" = true ]; then fail "$* (scripts/install-deps installs it)"; fi
  skip "$* (scripts/install-deps installs it)"
}

# The host's tools and the guest's modules (named as the files in Debian's
# kernel package) of each kind.
tools=(qemu-system-x86_64 cpio gzip xz)
case $kind in
  uart) modules=() tools+=(socat) ;;
  usb) modules=(usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio) tools+=(socat) ;;
  cdc_acm)
    modules=(usb-common usbcore configfs udc-core libcomposite u_serial usb_f_acm dummy_hcd cdc-acm)
    [ -x "$serial_flags" ] || fail "cdc_acm needs SERIAL_FLAGS, the program built from serial_flags.cpp"
    ;;
  *) fail "unknown adapter kind '$kind' (uart, usb or cdc_acm)" ;;
esac
[ "$(uname -m)" = x86_64 ] || skip "the test machine runs an amd64 kernel; this host is $(uname -m)"
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || missing "$tool is not installed"
done
[ -x /bin/busybox ] || missing "busybox-static is not installed"
ldd /bin/busybox >/dev/null 2>&1 && missing "/bin/busybox is not the static one (busybox-static)"
[ -f "$vm_dir/vmlinuz" ] || missing "no kernel in $vm_dir"
for module in "${modules[@]}"; do
  [ -f "$vm_dir/modules/$module.ko" ] || missing "no $module.ko in $vm_dir/modules"
done
echo quit | timeout 30 qemu-system-x86_64 -machine none -nodefaults -display none \
  -monitor stdio >/dev/null 2>&1 || skip "qemu-system-x86_64 does not start on this host"

start=$(date +%s%N)
rm -rf "$work"
mkdir -p "$work/root"/{bin,data,dev,proc,sys,tmp,modules}

# Boot the uncompressed kernel when its xz payload can be taken out of the
# bzImage: about 3 s to a shell instead of 6 under TCG. Made once per kernel,
# next to the work directories of both kinds.
version=$(basename "$(readlink -f "$vm_dir")")
kernel="$work/../vmlinux-$version"
if [ ! -s "$kernel" ]; then
  offset=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$vm_dir/vmlinuz" | head -1 | cut -d: -f1 || true)
  if [ -n "$offset" ]; then
    # xz reports the bytes after the payload as garbage; the kernel is whole.
    tail -c +$((offset + 1)) "$vm_dir/vmlinuz" | xz -dc >"$kernel.$$" 2>/dev/null || true
    if [ "$(head -c 4 "$kernel.$$" | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; then
      mv -f "$kernel.$$" "$kernel"
    else
      rm -f "$kernel.$$"
    fi
  fi
fi
[ -s "$kernel" ] || kernel="$vm_dir/vmlinuz"

# The initramfs: busybox, the guest's /init and the library it sources, the
# programs with what ldd lists, the files the cases send, and the kind's
# modules.
add_program() { # FILE NAME
  cp "$1" "$work/root/bin/$2"
  for library in $(ldd "$1" | grep -o '/[^ ]*'); do
    mkdir -p "$work/root$(dirname "$library")"
    cp -L "$library" "$work/root$library"
  done
}
cp /bin/busybox "$work/root/bin/"
cp "$here/guest-lib.sh" "$work/root/guest-lib.sh"
add_program "$boardctl" boardctl
head -c 3000 /dev/urandom >"$work/root/data/fw.bin"
head -c 3000 /dev/urandom >"$work/root/data/df.bin"
if [ "$kind" = cdc_acm ]; then
  cp "$here/guest-cdc-acm.sh" "$work/root/init"
  add_program "$boardsim" boardsim
  add_program "$serial_flags" serial-flags
  head -c 3000 /dev/urandom >"$work/root/data/fw2.bin"
  # Long enough that a transfer is still under way when the gadget goes.
  head -c 30000 /dev/urandom >"$work/root/data/big.bin"
else
  cp "$here/guest-init.sh" "$work/root/init"
fi
for module in "${modules[@]}"; do
  cp "$vm_dir/modules/$module.ko" "$work/root/modules/"
done
(cd "$work/root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initramfs.gz"

# The accelerator: KVM where it boots the guest, else TCG (accel.sh).
choice=$("$here/accel.sh" choose "$kernel" "$work/..")
accel=${choice%% *}
echo "accelerator: $accel (${choice#* })"

# A KVM that fails in the guest stops the machine, and qemu would wait out
# its time: end it at the word.
watch_kvm() { # LOG
  while sleep 0.2; do
    grep -q 'KVM internal error' "$1" 2>/dev/null || continue
    [ -s "$work/qemu.pid" ] && kill "$(cat "$work/qemu.pid")" 2>/dev/null
    return 0
  done
}

# One boot under accelerator ACCEL: sets status, and log to the file that
# holds qemu's own words.
socat_pid=
trap '[ -z "$socat_pid" ] || kill $socat_pid 2>/dev/null || true' EXIT
boot() { # ACCEL
  local qemu watcher=
  rm -f "$work"/{console.log,qemu.pid,image.bin,board-trace.txt}
  qemu=(timeout "$kQemuSeconds" "${BOARDCTL_VM_QEMU:-qemu-system-x86_64}" -accel "$1"
    -machine q35 -m 256 -nodefaults -display none -no-reboot -pidfile "$work/qemu.pid"
    -kernel "$kernel" -initrd "$work/initramfs.gz"
    -append "console=ttyS0 quiet panic=-1 boardctl.kind=$kind"
    -serial "file:$work/console.log")
  log=$work/boardsim.err
  [ "$kind" = cdc_acm ] && log=$work/qemu.out
  : >"$log"
  if [ "$1" = kvm ]; then
    watch_kvm "$log" &
    watcher=$!
  fi

  status=0
  if [ "$kind" = cdc_acm ]; then
    # Board and tool are both in the guest.
    "${qemu[@]}" >"$work/qemu.out" 2>&1 || status=$?
  else
    # The line to the board.
    rm -f "$work/board" "$work/tool"
    socat pty,raw,echo=0,link="$work/board" pty,raw,echo=0,link="$work/tool" 2>"$work/socat.err" &
    socat_pid=$!
    for _ in $(seq 100); do
      [ -e "$work/board" ] && [ -e "$work/tool" ] && break
      sleep 0.05
    done
    [ -e "$work/tool" ] || fail "socat made no pseudo-terminal pair: $(cat "$work/socat.err")"

    qemu+=(-chardev "serial,id=board,path=$work/tool")
    if [ "$kind" = uart ]; then
      qemu+=(-serial chardev:board)
    else
      # always-plugged: without it qemu plugs the adapter in only once the host
      # side is opened, which it already is.
      # shellcheck disable=SC2054 # the commas belong to qemu's option syntax
      qemu+=(-device qemu-xhci -device usb-serial,chardev=board,always-plugged=on)
    fi

    timeout $((kQemuSeconds + 30)) "$boardsim" --attach "$work/board" --image-out "$work/image.bin" \
      --trace "$work/board-trace.txt" -- "${qemu[@]}" >"$work/boardsim.out" 2>"$work/boardsim.err" ||
      status=$?
    kill $socat_pid 2>/dev/null || true
    wait $socat_pid 2>/dev/null || true
    socat_pid=
  fi
  if [ -n "$watcher" ]; then
    kill $watcher 2>/dev/null || true
    wait $watcher 2>/dev/null || true
  fi
}

boot "$accel"
# Where the probe booted but this machine did not, it gets TCG, as does
# every later run on this kernel.
if [ "$accel" = kvm ] && [ $status -ne 0 ] && error=$(grep -m1 'KVM internal error' "$log"); then
  why="kvm failed the $kind boot: $error"
  "$here/accel.sh" failed "$kernel" "$work/.." "$why"
  accel=tcg
  echo "accelerator: tcg ($why)"
  boot tcg
fi
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
tr -d '\r' <"$work/console.log" >"$work/console.txt" # the console ends its lines in CR LF

echo "--- guest console ($kind)"
grep -v '^\[' "$work/console.txt" || true
if [ "$kind" = cdc_acm ]; then
  echo "--- qemu"
  cat "$work/qemu.out"
  echo "---"
  [ $status -eq 0 ] || fail "qemu ended with status $status (124: time-out)"
else
  echo "--- boardsim"
  cat "$work/boardsim.err"
  echo "---"
  [ $status -eq 0 ] || fail "boardsim and qemu ended with status $status (124: time-out)"
fi

case $kind in
  usb) cases=(latency-before update dataflash console line-settings latency-low) ;;
  cdc_acm)
    cases=(reboot-same dataflash console latency-claim line-settings renumbered renumbered-by-id
      other-serial cut-write cut-update cut-read never-back)
    ;;
  *) cases=(update dataflash console line-settings) ;;
esac
for name in "${cases[@]}"; do
  grep -qx "vmtest: ok $name" "$work/console.txt" || fail "case $name did not pass"
done
grep -q '^vmtest: FAILED' "$work/console.txt" && fail "a case failed"
grep -qx 'vmtest: end' "$work/console.txt" || fail "the guest did not finish its cases"

if [ "$kind" = cdc_acm ]; then
  # NAME STATUS [FIELD LEAST MOST]: the tool's exit status in the guest's
  # "vmtest: result" line and, where the time tells one path from another,
  # LEAST <= FIELD < MOST in seconds: "seconds" from the tool's start,
  # "after-unplug" from the gadget's leaving the bus.
  result_is() {
    local line got value
    line=$(grep -m1 "^vmtest: result $1 " "$work/console.txt") || fail "no result of case $1"
    got=$(sed -n 's/.* status \([0-9]*\) .*/\1/p' <<<"$line")
    [ "$got" = "$2" ] || fail "case $1 ended with status $got, not $2"
    [ $# -gt 2 ] || return 0
    value=$(sed -n "s/.* $3 \([0-9]*\)\.\([0-9]*\).*/\1\2/p" <<<"$line")
    [ -n "$value" ] || fail "case $1 has no time '$3'"
    value=$((10#$value))
    if [ "$value" -lt $(($4 * 100)) ] || [ "$value" -ge $(($5 * 100)) ]; then
      fail "case $1 took $3 $(printf %d.%02d $((value / 100)) $((value % 100))) s, outside [$4, $5)"
    fi
  }
  result_is reboot-same 0
  result_is renumbered-by-id 0
  # The name leads nowhere or elsewhere: both reopen attempts 7 s apart and
  # no third, or refused at the first.
  result_is renumbered 255 seconds 14 20
  result_is never-back 255 seconds 14 20
  result_is other-serial 255 seconds 7 14
  # "Write" within 1 s of the hang-up by docs/troubleshooting.md; waiting out the read
  # time-outs instead would take 12 s and more.
  result_is cut-write 7 after-unplug 0 6
  result_is cut-update 7 after-unplug 0 6
  result_is cut-read 7 after-unplug 0 6
else
  # The image the board received: the file, then 0x55 up to the last packet.
  fw="$work/root/data/fw.bin"
  [ -f "$work/image.bin" ] || fail "the board received no jump to the application"
  fill=$(($(stat -c %s "$work/image.bin") - $(stat -c %s "$fw")))
  if [ $fill -le 0 ] || [ $fill -gt 256 ]; then
    fail "image of $(stat -c %s "$work/image.bin") bytes"
  fi
  { cat "$fw"; head -c $fill /dev/zero | tr '\0' '\125'; } | cmp - "$work/image.bin" ||
    fail "the image the board received is not the file with 0x55 fill"
fi

printf 'vm test (%s): all %d cases passed in %d.%d s under %s, kernel %s\n' "$kind" ${#cases[@]} \
  $((elapsed_ms / 1000)) $((elapsed_ms % 1000 / 100)) "$accel" "$(basename "$kernel")"
