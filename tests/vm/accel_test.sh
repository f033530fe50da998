#!/usr/bin/env bash
# accel.sh against a host's KVM as fake-kvm-qemu.sh plays it: KVM only where
# its probe boots, the reason said, one probe for the kinds that start
# together, and a real boot's failure remembered. No real machine runs.
#
#   tests/vm/accel_test.sh WORKDIR
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
work=$1
for tool in cpio gzip flock; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed"; exit 77; }
done
[ -x /bin/busybox ] || { echo "SKIPPED: busybox-static is not installed"; exit 77; }

rm -rf "$work"
mkdir -p "$work"
kernel="$work/vmlinux" # never booted: only its name, size and time go in the verdict's key
echo kernel >"$kernel"
: >"$work/kvm" # a device that is there and writable
export BOARDCTL_VM_QEMU="$here/fake-kvm-qemu.sh" BOARDCTL_VM_PROBE_SECONDS=1
failures=0

choose() { # CACHE MODE [DEVICE [KERNEL]]
  BOARDCTL_FAKE_KVM=$2 BOARDCTL_VM_KVM=${3:-$work/kvm} BOARDCTL_FAKE_KVM_LOG="$1.starts" \
    "$here/accel.sh" choose "${4:-$kernel}" "$1"
}
expect() { # WHAT GOT WANT (a pattern)
  # shellcheck disable=SC2053 # WANT is a pattern
  if [[ $2 == $3 ]]; then
    echo "ok: $1: $2"
  else
    echo "FAILED: $1: got '$2', want '$3'"
    failures=$((failures + 1))
  fi
}

# KVM as the host offers it | what the run is told
cases=(
  "error|tcg kvm failed its boot probe: KVM internal error. Suberror: 1, emulation failure"
  "hang|tcg kvm failed its boot probe: no word from the guest in 1 s"
  "works|kvm it booted the guest in *"
  "late|kvm it booted the guest in *"
)
for entry in "${cases[@]}"; do
  mode=${entry%%|*}
  expect "KVM that $mode" "$(choose "$work/$mode" "$mode")" "${entry#*|}"
done
expect "no KVM" "$(choose "$work/none" works "$work/no-such-device")" \
  "tcg no writable $work/no-such-device"
expect "no KVM starts no probe" "$(cat "$work/none.starts" 2>/dev/null || true)" ""

# The kinds start together, each naming the kernel and the verdict's place
# from its own directory: one probe, one verdict for all.
for i in 1 2 3; do
  mkdir -p "$work/kind$i"
  choose "$work/kind$i/../together" error "$work/kvm" "$work/kind$i/../vmlinux" >"$work/together.$i" &
done
wait
expect "probes for three kinds started together" "$(wc -l <"$work/together.starts")" 1
for i in 1 2 3; do
  expect "kind $i of three" "$(cat "$work/together.$i")" "tcg kvm failed its boot probe: *"
done

# A verdict holds until what it was made for changes.
expect "broken KVM later" "$(choose "$work/error" works)" "tcg kvm failed its boot probe: * \\(kept in $work/error/accel\\)"
touch -d '2000-01-01' "$kernel"
expect "another kernel" "$(choose "$work/error" works)" "kvm it booted the guest in *"

# A real boot that KVM failed after its probe passed: TCG from then on.
BOARDCTL_VM_KVM=$work/kvm "$here/accel.sh" failed "$kernel" "$work/late" "kvm failed the usb boot: KVM internal error. Suberror: 1"
expect "after a failed boot" "$(choose "$work/late" late)" \
  "tcg kvm failed the usb boot: KVM internal error. Suberror: 1 (kept in $work/late/accel)"

[ $failures -eq 0 ] || { echo "FAILED: $failures checks"; exit 1; }
echo "all checks passed"
