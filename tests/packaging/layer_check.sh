#!/usr/bin/env bash
# Holds the layers to their order. Every library has src/ as its include
# root, so the compiler would let any file include any header: this script is
# what refuses an include that points up the stack or sideways.
#
# Usage: layer_check.sh SOURCE_DIR
# Reads every #include of src/*/ and sim/ and checks its folder against the
# table below. Exit status 0 when every include is allowed, 1 with one line
# per refused include ("file:line: ...") otherwise.
#
# Refused: a layer the folder's row does not name; a folder with no row;
# "src/..." or "../..." paths that walk around the include root; a bare name
# ("x.h") that is not a file beside the includer. An include in angle
# brackets is checked the same way when it names one of our folders.
set -uo pipefail

root=$(realpath "${1:?usage: layer_check.sh SOURCE_DIR}")

# The layers each folder may include: itself, then what it really uses.
#   text                the leaf: digits, hexadecimal, UTF-8, big-endian fields;
#                       every folder may use it, and it uses nothing of ours;
#   io, base, protocol  stand side by side on it and use nothing else of ours;
#   report              the run's account and its views, on base;
#   firmware            the firmware files, read into the image sent: on report
#                       (the file's hash) and the protocol's packet sizes;
#   link                is where they meet, and the only user of io;
#   device, script      use link (device also the firmware, the report and the
#                       protocol's frames);
#   cli                 the top: everything but io;
#   sim                 the board: the protocol codec only.
declare -A allowed=(
  [text]="text"
  [io]="io text"
  [base]="base text"
  [protocol]="protocol text"
  [report]="report base text"
  [firmware]="firmware report protocol base text"
  [link]="link io base protocol text"
  [device]="device firmware report link protocol base text"
  [script]="script link base text"
  [cli]="cli device firmware report script link protocol base text"
  [sim]="sim protocol text"
)

refusals=0
files=0
refuse() {
  echo "$1: $2"
  refusals=$((refusals + 1))
}

check_file() {
  local file=$1 layer=$2 number=0 line target first
  local dir
  dir=$(dirname "$file")
  while IFS= read -r line || [[ -n $line ]]; do
    number=$((number + 1))
    [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*([\"\<])([^\"\>]*)[\"\>] ]] || continue
    target=${BASH_REMATCH[2]}
    local where="${file#"$root"/}:$number"
    if [[ ${BASH_REMATCH[1]} == "<" ]]; then
      # Angle brackets: system and library headers, unless the path starts
      # with one of our folders (the include root makes those reachable too).
      first=${target%%/*}
      [[ $target == */* && ( -v allowed[$first] || $first == src ) ]] || continue
    fi
    if [[ $target == *..* ]]; then
      refuse "$where" "\"$target\" walks around the include root"
      continue
    fi
    if [[ $target != */* ]]; then
      [[ -f $dir/$target ]] ||
        refuse "$where" "\"$target\" is no file beside it; name the layer (\"$layer/$target\")"
      continue
    fi
    first=${target%%/*}
    if [[ ! -v allowed[$first] ]]; then
      refuse "$where" "\"$target\" is in no layer ($layer may include: ${allowed[$layer]})"
    elif [[ " ${allowed[$layer]} " != *" $first "* ]]; then
      refuse "$where" "$layer may not include $first (\"$target\"; allowed: ${allowed[$layer]})"
    fi
  done <"$file"
}

for folder in "$root"/src/*/ "$root"/sim/; do
  [[ -d $folder ]] || continue
  layer=$(basename "$folder")
  if [[ ! -v allowed[$layer] ]]; then
    refuse "${folder#"$root"/}" "folder with no row in the layer table of $(basename "$0")"
    continue
  fi
  while IFS= read -r -d '' file; do
    files=$((files + 1))
    check_file "$file" "$layer"
  done < <(find "$folder" -type f \( -name '*.h' -o -name '*.cpp' \) -print0)
done

if ((files == 0)); then
  echo "no sources under $root/src or $root/sim: wrong SOURCE_DIR?"
  exit 1
fi
if ((refusals > 0)); then
  echo "$refusals include(s) against the layer order (docs/architecture.md)"
  exit 1
fi
echo "$files files, every include follows the layer order"
