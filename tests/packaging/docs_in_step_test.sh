#!/usr/bin/env bash
# shellcheck disable=SC2016 # the sed scripts hold backquotes and $, not expansions
# Shows that docs_in_step.sh refuses what it is there to refuse: each case
# copies the documents and sources it reads into a scratch tree, changes one
# line (a name dropped from a document, or a new option or action in the
# code) and expects the check's verdict. The usage texts of boardsim and
# boardctl are the real ones, replayed by stand-in programs so that a case
# can change them too.
# Usage: docs_in_step_test.sh DOCS_IN_STEP_SCRIPT SOURCE_DIR BOARDSIM BOARDCTL
set -uo pipefail
# shellcheck source=tests/support/test_script.sh
. "$(dirname "$0")/../support/test_script.sh"

check=$(realpath "$1")
src=$(realpath "$2")
boardsim=$3
boardctl=$4
test_work_dir

files=(README.md docs/boardsim.md docs/man/boardctl.1 docs/man/boardsim.1 src/cli/options.h
  src/cli/driver.cpp completion/boardctl.bash sim/main.cpp sim/faults.h sim/faults.cpp)
"$boardsim" --help >"$work/help.txt" || fail "$boardsim --help failed"
"$boardctl" --help >"$work/help-boardctl.txt" || fail "$boardctl --help failed"

make_tree() {
  rm -rf "$work/tree"
  local file
  for file in "${files[@]}"; do
    mkdir -p "$(dirname "$work/tree/$file")"
    cp "$src/$file" "$work/tree/$file"
  done
  cp "$work/help.txt" "$work/tree/help.txt"
  printf '#!/bin/sh\ncat "%s"\n' "$work/tree/help.txt" >"$work/tree/boardsim"
  cp "$work/help-boardctl.txt" "$work/tree/help-boardctl.txt"
  printf '#!/bin/sh\ncat "%s"\n' "$work/tree/help-boardctl.txt" >"$work/tree/boardctl"
  chmod +x "$work/tree/boardsim" "$work/tree/boardctl"
}

# expect FILE SED_SCRIPT STATUS WORDS: applies the sed script to FILE of a
# fresh tree (it must change the file), runs the check and wants STATUS and
# WORDS in its output. An empty FILE leaves the tree as it is.
expect() {
  local file=$1 script=$2 want=$3 word=$4
  make_tree
  if [[ -n $file ]]; then
    local original=$src/$file
    [[ $file == help.txt || $file == help-boardctl.txt ]] && original=$work/$file
    sed -i -e "$script" "$work/tree/$file"
    if cmp -s "$original" "$work/tree/$file"; then
      failed "the case '$script' changes nothing in $file"
      return
    fi
  fi
  expect_verdict "$want" "$word" "$file with '$script'" \
    bash "$check" "$work/tree" "$work/tree/boardsim" "$work/tree/boardctl"
}

expect '' '' 0 'every option'
# A name dropped from a document.
expect docs/man/boardctl.1 's/^\.B \\-k$/.B \\-K/' 1 'boardctl.1 has no OPTIONS entry for -k'
expect docs/man/boardctl.1 's/^\.B \\-s$/.B \\-x/' 1 'boardctl.1 has no OPTIONS entry for -s'
expect docs/man/boardctl.1 's/\\-bknp/\\-bnp/' 1 "boardctl.1's SYNOPSIS does not name -k"
expect docs/man/boardctl.1 '/^\.SH SYNOPSIS$/,/^\.SH /{/^\.RB \[ \\-sp \]$/d}' 1 \
  "boardctl.1's SYNOPSIS does not name -s"
expect help-boardctl.txt '/^  -k /d' 1 'boardctl --help does not name -k'
expect help-boardctl.txt '/^  -o FILE/d' 1 'boardctl --help does not name -o'
expect help-boardctl.txt '$a\  -x         spread the answers' 1 \
  "boardctl --help names -x, which is not in src/cli/options.h's option string"
expect docs/man/boardctl.1 's/^\.B \\-\\-list\\-ports$/.B \\-\\-list\\-all/' 1 \
  'boardctl.1 has no OPTIONS entry for --list-ports'
expect docs/man/boardctl.1 '/^\.SH SYNOPSIS$/,/^\.SH /{/^\.B boardctl \\-\\-list\\-ports$/d}' 1 \
  "boardctl.1's SYNOPSIS does not name --list-ports"
expect help-boardctl.txt 's/ | --list-ports$//; /^  --list-ports /d' 1 \
  'boardctl --help does not name --list-ports'
expect help-boardctl.txt '$a\  --jitter   spread the answers' 1 \
  'boardctl --help names --jitter, which src/cli/driver.cpp does not take'
expect completion/boardctl.bash 's/ --list-ports"$/"/' 1 \
  'completion/boardctl.bash does not offer --list-ports'
expect src/cli/driver.cpp 's/strcmp(argv\[1\], "--list-ports")/strcmp(argv[1], "--ports")/' 1 \
  'boardctl.1 has no OPTIONS entry for --ports'
expect src/cli/driver.cpp 's/strcmp(argv\[1\], "--list-ports")/strcmp(argv[1], "--ports")/' 1 \
  'completion/boardctl.bash does not offer --ports'
expect docs/man/boardsim.1 '/^\.BI \\-\\-seed /d' 1 'boardsim.1 has no OPTIONS entry for --seed'
expect docs/man/boardsim.1 's/^\.BI \\-\\-usb\\-latency /.BI \\-\\-latency /' 1 \
  'boardsim.1 has no OPTIONS entry for --usb-latency'
expect help.txt '/--trace/d' 1 'boardsim --help does not name --trace'
expect docs/man/boardsim.1 's/^\.BR short\\-data /.BR short /' 1 \
  'boardsim.1 has no FAULTS entry for the action short-data'
expect docs/boardsim.md '/^| `flip-bit/d' 1 "docs/boardsim.md's fault table has no row for the action flip-bit"
expect docs/boardsim.md '/^| `hangup-after/d' 1 "fault table has no row for the action hangup-after"
expect sim/faults.h 's/"late-refuse="/"late="/' 1 "grammar does not name the action late-refuse"
# A new name in the code that no document has.
expect src/cli/options.h 's/kOptionString = "\([^"]*\)"/kOptionString = "\1y"/' 1 \
  'boardctl.1 has no OPTIONS entry for -y'
expect src/cli/options.h 's/kOptionString = "\([^"]*\)"/kOptionString = "\1y"/' 1 \
  "boardctl.1's SYNOPSIS does not name -y"
expect src/cli/options.h 's/kOptionString = "\([^"]*\)"/kOptionString = "\1y"/' 1 \
  'boardctl --help does not name -y'
expect sim/main.cpp '/pathOption("attach"/i pathOption("jitter", \&SimOptions::tracePath),' 1 \
  'boardsim --help does not name --jitter'
expect sim/main.cpp '/pathOption("attach"/i pathOption("jitter", \&SimOptions::tracePath),' 1 \
  'boardsim.1 has no OPTIONS entry for --jitter'
expect help.txt '$a\  --jitter MS        spread the answers' 1 \
  "boardsim --help names --jitter, which is not in sim/main.cpp's option table"
expect sim/faults.cpp '/{"silent", *FAULT_SILENT/a {"stall", FAULT_SILENT, ARG_NONE},' 1 \
  'boardsim.1 has no FAULTS entry for the action stall'
expect sim/faults.cpp '/{"silent", *FAULT_SILENT/a {"stall", FAULT_SILENT, ARG_NONE},' 1 \
  "sim/faults.h's grammar does not name the action stall"
expect sim/faults.cpp 's/= "hangup-after=";/= "drop-after=";/' 1 \
  "fault table has no row for the action drop-after"
# A README line past 100 columns; 100 columns of characters that take more
# than one byte each are no more than 100.
expect README.md "1a\\$(printf '%0101d' 0)" 1 'README.md:2 is 101 columns, more than 100'
expect README.md "1a\\$(printf '≤%.0s' {1..100})" 0 'the README fits 100 columns'
# Sources it cannot read are no pass.
expect src/cli/options.h 's/kOptionString = /kOptionLetters = /' 1 'no option string found'
expect sim/main.cpp 's/Option("/Choice("/g; s/\(required_argument\|no_argument\)/takes_nothing/g' 1 \
  'no option table found'

test_end "the documents check refuses every missing name and passes the tree"
