#!/usr/bin/env bash
# What BOARDCTL_SIGNERS costs a run: the file read whole, hashed and its
# detached signature verified by GnuTLS, before the port opens. hyperfine
# times boardctl on a full-size firmware (245632 bytes, -uM) and a whole
# DataFlash image (8650752 bytes, -w 0 -1) without and with the signer
# list; each run then stops at a port that does not exist, so the
# difference of the two is the signature's cost alone (the load and the
# input checks run in both).
#
#   bench/signatures.sh [BUILD_DIR] [RUNS]   (default build/, 20)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-20}
command -v hyperfine >/dev/null || { echo "needs hyperfine (apt-get install hyperfine)" >&2; exit 2; }
work=$(mktemp -d /tmp/boardctl-signatures-XXXXXX)
trap 'rm -rf "$work"' EXIT
bash "$root/tests/support/make_test_certs.sh" "$work/certs" || exit 1

head -c 245632 /dev/urandom >"$work/fw.bin"
{ printf PROD; head -c $((8650752 - 4)) /dev/urandom; } >"$work/df.bin"  # the marker at 0
for file in fw.bin df.bin; do
  openssl cms -sign -binary -outform DER -in "$work/$file" -signer "$work/certs/signer.pem" \
    -inkey "$work/certs/signer.key" -out "$work/$file.p7s" || exit 1
done

tool=$build/boardctl
port=/dev/boardctl-bench-no-such-port
signers="BOARDCTL_SIGNERS=$work/certs/signing-ca.pem"
hyperfine --runs "$runs" --warmup 2 -N -i \
  -n "firmware 245632 bytes, unsigned" "$tool -c $port -n -uM $work/fw.bin" \
  -n "firmware 245632 bytes, signed" "env $signers $tool -c $port -n -uM $work/fw.bin" \
  -n "DataFlash 8650752 bytes, unsigned" "$tool -c $port -n -w 0 -1 $work/df.bin" \
  -n "DataFlash 8650752 bytes, signed" "env $signers $tool -c $port -n -w 0 -1 $work/df.bin"
