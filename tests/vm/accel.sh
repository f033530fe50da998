#!/usr/bin/env bash
# The accelerator the test machine runs under: KVM where it boots the guest,
# TCG everywhere else. A writable /dev/kvm is not a working one: on some
# hosts the guest dies at its first steps ("KVM internal error. Suberror: 1",
# emulation failure) or never says a word, and qemu keeps the stopped machine
# until its time runs out. So a probe boots the kernel under KVM alone with an
# init that prints one line and powers off, and KVM is used only when that
# line comes.
#
#   tests/vm/accel.sh choose KERNEL CACHE_DIR
#       prints "kvm WHY" or "tcg WHY" on one line
#   tests/vm/accel.sh failed KERNEL CACHE_DIR WHY
#       records that KVM failed a real boot: TCG from then on
#
# The verdict is kept in CACHE_DIR/accel with what it holds for (this host's
# kernel, qemu's version, the kernel booted, the device); the kinds that ctest
# runs side by side wait under a lock for one probe instead of each making
# their own.
#
# Seams for the paths a host does not offer: BOARDCTL_VM_KVM names the device
# (/dev/kvm; a missing path is a host without KVM), BOARDCTL_VM_QEMU the qemu
# (fake-kvm-qemu.sh is one whose KVM is broken), BOARDCTL_VM_PROBE_SECONDS
# the probe's bound.
set -euo pipefail

# The kinds name one kernel and one directory each from their own place.
mode=$1 kernel=$(readlink -f "$2") cache=$(mkdir -p "$3" && readlink -f "$3")
kvm_dev=${BOARDCTL_VM_KVM:-/dev/kvm}
qemu=${BOARDCTL_VM_QEMU:-qemu-system-x86_64}
# TCG boots the probe in about 2 s; a KVM slower than that gains nothing.
probe_seconds=${BOARDCTL_VM_PROBE_SECONDS:-10}
readonly kProbeLine='vmprobe: the guest ran'

verdict="$cache/accel"
key="host $(uname -r); $qemu: $("$qemu" --version 2>/dev/null | head -1 || true);"
key+=" kernel $(stat -c '%n %s %Y' "$kernel"); device $kvm_dev"

# Boots KERNEL under KVM alone; prints the verdict.
probe() {
  local dir pid status=0 waited=0 start ms said
  dir=$(mktemp -d "$cache/probe.XXXXXX")
  mkdir -p "$dir/root/bin"
  cp /bin/busybox "$dir/root/bin/"
  printf '#!/bin/busybox sh\n/bin/busybox echo "%s"\n/bin/busybox poweroff -f\n' \
    "$kProbeLine" >"$dir/root/init"
  chmod +x "$dir/root/init"
  (cd "$dir/root" && find . | cpio -o -H newc --quiet | gzip -1) >"$dir/initramfs.gz"

  start=$(date +%s%N)
  "$qemu" -accel kvm -machine q35 -m 256 -nodefaults -display none -no-reboot \
    -kernel "$kernel" -initrd "$dir/initramfs.gz" \
    -append "console=ttyS0 quiet panic=-1 boardctl.probe" \
    -serial "file:$dir/console.log" >"$dir/qemu.out" 2>&1 &
  pid=$!
  # qemu stops the machine at a KVM internal error and waits: end it there.
  while kill -0 $pid 2>/dev/null && ! grep -q 'KVM internal error' "$dir/qemu.out" &&
    [ $waited -lt $((probe_seconds * 10)) ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  kill $pid 2>/dev/null || true
  wait $pid || status=$?
  ms=$((($(date +%s%N) - start) / 1000000))

  local error
  error=$(grep -m1 'KVM internal error' "$dir/qemu.out" || true)
  if tr -d '\r' <"$dir/console.log" 2>/dev/null | grep -qx "$kProbeLine"; then
    printf 'kvm it booted the guest in %d.%d s\n' $((ms / 1000)) $((ms % 1000 / 100))
  elif [ -n "$error" ]; then
    grep -q 'emulation failure' "$dir/qemu.out" && error+=", emulation failure"
    echo "tcg kvm failed its boot probe: $error"
  elif [ $waited -ge $((probe_seconds * 10)) ]; then
    said=$(grep -v -m1 'terminating on signal' "$dir/qemu.out" || true)
    echo "tcg kvm failed its boot probe: no word from the guest in $probe_seconds s${said:+; qemu: $said}"
  else
    echo "tcg kvm failed its boot probe: qemu ended with status $status:" \
      "$(grep -m1 . "$dir/qemu.out" || echo 'no output')"
  fi
  rm -rf "$dir"
}

exec {lock}>"$verdict.lock"
flock $lock
case $mode in
  choose)
    if [ ! -w "$kvm_dev" ]; then
      echo "tcg no writable $kvm_dev"
    elif [ -f "$verdict" ] && [ "$(head -1 "$verdict")" = "$key" ]; then
      echo "$(sed -n 2p "$verdict") (kept in $verdict)"
    else
      line=$(probe)
      printf '%s\n%s\n' "$key" "$line" >"$verdict.$$"
      mv -f "$verdict.$$" "$verdict"
      echo "$line"
    fi
    ;;
  failed)
    printf '%s\ntcg %s\n' "$key" "$4" >"$verdict.$$"
    mv -f "$verdict.$$" "$verdict"
    ;;
  *)
    echo "accel.sh: unknown mode '$mode' (choose or failed)" >&2
    exit 2
    ;;
esac
