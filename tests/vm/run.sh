#!/usr/bin/env bash
# boardctl over a real kernel serial driver: boots a small qemu virtual
# machine whose serial line leads to boardsim on this host, and runs the
# cases of guest-init.sh inside it.
#
#   tests/vm/run.sh uart|usb BOARDCTL BOARDSIM WORKDIR
#
# uart: the guest's 8250 driver on an emulated 16550 (ttyS1).
# usb:  the guest's usbserial and ftdi_sio drivers on qemu's FT232 emulation
#       (ttyUSB0), the adapter most users plug in.
#
# The line: guest UART -> qemu -> one end of a pseudo-terminal pair (socat)
# -> boardsim --attach on the other end. boardsim holds its end before qemu
# starts, so no byte the guest writes is lost. qemu's UART does not pace
# bytes at the baud rate and passes no hang-up to the guest; those stay with
# boardsim's own tests. The kernel is Debian's, unpacked by
# scripts/install-deps under /var/cache/boardctl-vm (or $BOARDCTL_VM_DIR);
# the initramfs (static busybox, boardctl and the libraries it links) is
# built here, into WORKDIR.
#
# Exit status: 0 when every case passed, 1 when one failed, 77 (skipped)
# with a message only where qemu cannot run at all.
set -euo pipefail

kind=$1 boardctl=$2 boardsim=$3 work=$4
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

case $kind in
  uart | usb) ;;
  *) fail "unknown adapter kind '$kind' (uart or usb)" ;;
esac
[ "$(uname -m)" = x86_64 ] || skip "the test machine runs an amd64 kernel; this host is $(uname -m)"
for tool in qemu-system-x86_64 socat cpio gzip xz; do
  command -v $tool >/dev/null || missing "$tool is not installed"
done
[ -x /bin/busybox ] || missing "busybox-static is not installed"
ldd /bin/busybox >/dev/null 2>&1 && missing "/bin/busybox is not the static one (busybox-static)"
[ -f "$vm_dir/vmlinuz" ] || missing "no kernel in $vm_dir"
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

# The initramfs: busybox, the guest's /init, boardctl with what ldd lists,
# the files the cases send, and the USB modules.
cp /bin/busybox "$work/root/bin/"
cp "$here/guest-init.sh" "$work/root/init"
cp "$boardctl" "$work/root/bin/boardctl"
for library in $(ldd "$boardctl" | grep -o '/[^ ]*'); do
  mkdir -p "$work/root$(dirname "$library")"
  cp -L "$library" "$work/root$library"
done
head -c 3000 /dev/urandom >"$work/root/data/fw.bin"
head -c 3000 /dev/urandom >"$work/root/data/df.bin"
cp "$vm_dir"/modules/*.ko "$work/root/modules/"
(cd "$work/root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initramfs.gz"

# The line to the board.
socat pty,raw,echo=0,link="$work/board" pty,raw,echo=0,link="$work/tool" 2>"$work/socat.err" &
socat_pid=$!
trap 'kill $socat_pid 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [ -e "$work/board" ] && [ -e "$work/tool" ] && break
  sleep 0.05
done
[ -e "$work/tool" ] || fail "socat made no pseudo-terminal pair: $(cat "$work/socat.err")"

accel=(-accel tcg) # no /dev/kvm on CI machines: qemu translates the guest's code
[ -w /dev/kvm ] && accel=(-accel kvm -accel tcg)
qemu=(timeout "$kQemuSeconds" qemu-system-x86_64 "${accel[@]}" -machine q35 -m 256
  -nodefaults -display none -no-reboot
  -kernel "$kernel" -initrd "$work/initramfs.gz"
  -append "console=ttyS0 quiet panic=-1 boardctl.kind=$kind"
  -serial "file:$work/console.log"
  -chardev "serial,id=board,path=$work/tool")
if [ "$kind" = uart ]; then
  qemu+=(-serial chardev:board)
else
  # always-plugged: without it qemu plugs the adapter in only once the host
  # side is opened, which it already is.
  # shellcheck disable=SC2054 # the commas belong to qemu's option syntax
  qemu+=(-device qemu-xhci -device usb-serial,chardev=board,always-plugged=on)
fi

status=0
timeout $((kQemuSeconds + 30)) "$boardsim" --attach "$work/board" --image-out "$work/image.bin" \
  --trace "$work/board-trace.txt" -- "${qemu[@]}" >"$work/boardsim.out" 2>"$work/boardsim.err" ||
  status=$?
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
tr -d '\r' <"$work/console.log" >"$work/console.txt" # the console ends its lines in CR LF

echo "--- guest console ($kind)"
grep -v '^\[' "$work/console.txt" || true
echo "--- boardsim"
cat "$work/boardsim.err"
echo "---"
[ $status -eq 0 ] || fail "boardsim and qemu ended with status $status (124: time-out)"

cases=(update dataflash console line-settings)
[ "$kind" = usb ] && cases=(latency-before "${cases[@]}" latency-low)
for name in "${cases[@]}"; do
  grep -qx "vmtest: ok $name" "$work/console.txt" || fail "case $name did not pass"
done
grep -q '^vmtest: FAILED' "$work/console.txt" && fail "a case failed"
grep -qx 'vmtest: end' "$work/console.txt" || fail "the guest did not finish its cases"

# The image the board received: the file, then 0x55 up to the last packet.
fw="$work/root/data/fw.bin"
[ -f "$work/image.bin" ] || fail "the board received no jump to the application"
fill=$(($(stat -c %s "$work/image.bin") - $(stat -c %s "$fw")))
if [ $fill -le 0 ] || [ $fill -gt 256 ]; then
  fail "image of $(stat -c %s "$work/image.bin") bytes"
fi
{ cat "$fw"; head -c $fill /dev/zero | tr '\0' '\125'; } | cmp - "$work/image.bin" ||
  fail "the image the board received is not the file with 0x55 fill"

printf 'vm test (%s): all %d cases passed in %d.%d s, kernel %s\n' "$kind" ${#cases[@]} \
  $((elapsed_ms / 1000)) $((elapsed_ms % 1000 / 100)) "$(basename "$kernel")"
