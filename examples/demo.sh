#!/usr/bin/env bash
# A first look at boardctl, without hardware: a complete board update against
# boardsim, then the FPGA images read back out of the board's DataFlash and
# compared with the files that went in.
set -euo pipefail

examples=$(cd "$(dirname "$0")" && pwd)
build=${BUILD_DIR:-$(dirname "$examples")/build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for program in boardctl boardsim; do
  [ -x "$build/$program" ] || { echo "demo: $build/$program is missing; build first" >&2; exit 1; }
done

# The board keeps its DataFlash in a file, so it survives from one run to the next.
sim=("$build/boardsim" --dataflash "$work/dataflash.img" --image-out "$work/received.bin")

echo "=== 1. Update the board: reboot into the loader, PROD marker, SX35 and 2VP2"
echo "===    images into DataFlash, firmware from an Intel HEX file, start it"
"${sim[@]}" -- "$build/boardctl" -c {port} \
  -uA "$examples/firmware.hex" c6000 -1 "$examples/sx35.bin" 318000 -1 "$examples/2vp2.bin"

echo
echo "=== 2. Read both images back (no reboot needed: -n)"
"${sim[@]}" -- "$build/boardctl" -n -c {port} -r c6000 "$(stat -c %s "$examples/sx35.bin")" "$work/sx35.back"
"${sim[@]}" -- "$build/boardctl" -n -c {port} -r 318000 "$(stat -c %s "$examples/2vp2.bin")" "$work/2vp2.back"

echo
echo "=== 3. Compare"
cmp "$examples/sx35.bin" "$work/sx35.back"
cmp "$examples/2vp2.bin" "$work/2vp2.back"
# The firmware the board received must hold the HEX file's bytes.
objcopy -I ihex -O binary "$examples/firmware.hex" "$work/firmware.bin"
cmp -n "$(stat -c %s "$work/firmware.bin")" "$work/firmware.bin" "$work/received.bin"
echo "DEMO PASSED: the board holds both FPGA images and the firmware, byte for byte."
