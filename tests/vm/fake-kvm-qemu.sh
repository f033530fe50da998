#!/usr/bin/env bash
# qemu-system-x86_64 as a host with a broken KVM shows it, for the paths of
# accel.sh that this host may not offer (BOARDCTL_VM_QEMU=this file).
# Without "-accel kvm" it is the real qemu; with it, by BOARDCTL_FAKE_KVM:
#
#   error (the default): says what qemu says when KVM cannot run the guest
#          and, like qemu, keeps the stopped machine until it is ended;
#   hang:  no word at all, as where the guest spins before its first line;
#   late:  the probe boots, the real machine then fails as with error;
#   works: KVM that boots everything (the probe at once, the rest under TCG).
#
# BOARDCTL_FAKE_KVM_LOG, when set, gets a line per KVM start.
set -euo pipefail

args=("$@")
kvm=false probe=false serial='' pidfile=''
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
    -accel) [ "${args[i + 1]:-}" = kvm ] && kvm=true ;;
    -append) [[ ${args[i + 1]:-} == *boardctl.probe* ]] && probe=true ;;
    -serial) [[ ${args[i + 1]:-} == file:* ]] && serial=${args[i + 1]#file:} ;;
    -pidfile) pidfile=${args[i + 1]:-} ;;
  esac
done
$kvm || exec qemu-system-x86_64 "$@"
[ -n "${BOARDCTL_FAKE_KVM_LOG:-}" ] && echo "kvm start" >>"$BOARDCTL_FAKE_KVM_LOG"
# What qemu makes before the guest runs.
[ -z "$pidfile" ] || echo $$ >"$pidfile"
[ -z "$serial" ] || : >"$serial"

mode=${BOARDCTL_FAKE_KVM:-error}
if $probe && { [ "$mode" = late ] || [ "$mode" = works ]; }; then
  # The probe's init prints this and powers off.
  echo 'vmprobe: the guest ran' >"$serial"
  exit 0
fi
case $mode in
  works)
    for ((i = 0; i < ${#args[@]}; i++)); do
      [ "${args[i]}" = -accel ] && args[i + 1]=tcg
    done
    exec qemu-system-x86_64 "${args[@]}"
    ;;
  hang) ;;
  *)
    printf '%s\n' 'KVM internal error. Suberror: 1' 'extra data[0]: 0x0000000000000000' \
      'emulation failure' 'RAX=0000000000000000 RBX=0000000000000000' >&2
    ;;
esac
# qemu ends on SIGTERM; so does this, at once.
trap 'kill $! 2>/dev/null; exit 1' TERM
while :; do sleep 1 & wait $! || true; done
