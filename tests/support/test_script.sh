# shellcheck shell=bash
# What the test scripts share: the verdicts, ctest's skip status, a work
# folder removed when the script exits, and the end its failures decide.
# Source it after `set -uo pipefail`:
#
#   . "$(dirname "$0")/../support/test_script.sh"
#   test_work_dir                    # $work: a fresh folder, removed at exit
#   skip "needs jq"                  # SKIP: ..., exit 77 (ctest's SKIP_RETURN_CODE)
#   fail "the port stayed open"      # FAIL: ..., exit 1: the script stops there
#   failed "case 3 ..."              # FAIL: ..., counted; the script goes on
#   expect_verdict WANT WORD WHAT COMMAND...
#                                    # COMMAND exits WANT and its output holds WORD
#   test_end "what held"             # exit 1 after a counted failure, else says what held
#
# test_work_dir sets the EXIT trap. A script that starts boards leaves its
# folder to boardsim.sh's boardsim_remove_on_exit instead: the trap is
# boardsim.sh's then.

failures=0

skip() {
  echo "SKIP: $*"
  exit 77
}

fail() {
  echo "FAIL: $*"
  exit 1
}

failed() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# $work: a new folder (mktemp -d), removed when the script exits.
test_work_dir() {
  work=$(mktemp -d) || fail "cannot make a work folder"
  # shellcheck disable=SC2064 # the folder is known now
  trap "rm -rf '$work'" EXIT
}

# Runs COMMAND... and counts a failure, naming WHAT and showing the output,
# unless it exits WANT and its output (standard error too) holds WORD. $out
# and $got are left with what it said and its status.
expect_verdict() {
  local want=$1 word=$2 what=$3
  shift 3
  out=$("$@" 2>&1)
  got=$?
  if [[ $got -ne $want || $out != *"$word"* ]]; then
    failed "$what: status $got (want $want, naming \"$word\"), output:"$'\n'"$out"
  fi
}

test_end() {
  ((failures == 0)) || exit 1
  echo "$*"
}
