#!/usr/bin/env bash
# scripts/record-terminal-cast writes a recording only of an update that
# ended well, whichever way its build directory is named: a relative one
# (taken from where the script is started) records the real run, and a build
# whose programs cannot run leaves the cast as it was, exits 1 and says why.
# Usage: record_cast_test.sh RECORD_SCRIPT BOARDSIM BOARDCTL
set -uo pipefail
# shellcheck source=tests/support/test_script.sh
. "$(dirname "$0")/../support/test_script.sh"

record=$(realpath "$1")
boardsim=$(realpath "$2")
boardctl=$(realpath "$3")
test_work_dir

# A build directory of the real programs, and one whose boardsim cannot start.
mkdir -p "$work/builds/good" "$work/builds/broken" "$work/here"
ln -s "$boardsim" "$work/builds/good/boardsim"
ln -s "$boardctl" "$work/builds/good/boardctl"
printf '#!/bin/sh\necho "boardsim: cannot open a pseudo-terminal" >&2\nexit 1\n' \
  >"$work/builds/broken/boardsim"
chmod +x "$work/builds/broken/boardsim"
ln -s "$boardctl" "$work/builds/broken/boardctl"

# The text a player shows: the output events of the cast, joined.
cast_text() {
  python3 -c 'import json, sys
lines = open(sys.argv[1]).read().splitlines()
json.loads(lines[0])
print("".join(json.loads(line)[2] for line in lines[1:]).replace("\r", ""))' "$1"
}

# A relative build directory: the real update, recorded whole.
out=$(cd "$work/here" && "$record" ../builds/good "$work/good.cast" 2>&1)
got=$?
if ((got != 0)); then
  failed "a relative build directory: status $got, output:"$'\n'"$out"
elif ! text=$(cast_text "$work/good.cast"); then
  failed "a relative build directory gives a cast that is not asciinema's JSON lines"
elif ! grep -q 'MICRO update: 100%  in ' <<<"$text" ||
  ! grep -q '^Finished: firmware update on .*: OK$' <<<"$text"; then
  failed "a relative build directory gives a cast without the update, which ends:"$'\n'"$(tail -n 9 <<<"$text")"
fi

# Programs that cannot run: no cast, the old one untouched, a reason.
for build in ../builds/broken ../builds/none "$work/builds/broken"; do
  echo "the cast before" >"$work/kept.cast"
  out=$(cd "$work/here" && "$record" "$build" "$work/kept.cast" 2>&1)
  got=$?
  if ((got != 1)) || [[ $out != *"is not written"* || $out == *wrote* ]]; then
    failed "build $build: status $got (want 1 and \"is not written\"), output:"$'\n'"$out"
  fi
  [[ $(cat "$work/kept.cast") == "the cast before" ]] || failed "build $build: the cast was overwritten"
done

test_end "the recording is made from a relative build directory, and a failed run writes none"
