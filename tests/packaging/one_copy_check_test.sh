#!/usr/bin/env bash
# shellcheck disable=SC2016 # Markdown's backquotes, not expansions
# Shows that one_copy_check.sh refuses what it is there to refuse and passes
# what a front page and task pages may hold. A small tree (two man pages, a
# README and a task page) passes as it is; each case adds text to one file of
# a fresh copy and expects the check's verdict.
# Usage: one_copy_check_test.sh ONE_COPY_CHECK_SCRIPT
set -uo pipefail
# shellcheck source=tests/support/test_script.sh
. "$(dirname "$0")/../support/test_script.sh"

check=$(realpath "$1")
test_work_dir

make_tree() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/docs/man" "$work/tree/fuzz"
  cat >"$work/tree/docs/man/boardctl.1" <<'EOF'
.TH BOARDCTL 1 2026-01-01 boardctl "User Commands"
.SH NAME
boardctl \- update and maintain a board's controller over a serial port
.SH SYNOPSIS
.B boardctl
.RB [ \-c
.IR port ]
.B \-r
.I addr len file
.SH DESCRIPTION
.B boardctl
talks over one serial port to the controller of an embedded board.
Each run does one job and exits.
.SH OPTIONS
.TP
.BI \-c " port"
The serial port: a name under
.IR /dev/ ,
or a whole path starting with
.BR / .
.TP
.B \-k
Read back every DataFlash range the run wrote, right after its write, in the
same blocks, and compare it with what was sent; a difference fails the step
and names the first differing byte.
.SH RUN MODES
Unless
.B \-n
is given, every run except script and single\-command runs first asks the
application to reboot into its loader, lets the request leave, closes the
port \(em and reopens it 7\~s later, once more after another 7\~s.
A refused input ends the run before the port is opened, and the board
receives nothing at all.
.SH EXIT STATUS
.TP
.B 0
Success.
.TP
.B 3
A parameter the tool refuses (\(lqBad parameter\(rq).
.SH EXAMPLES
.EX
boardctl \-c ttyS0 \-r 1 16896 test3.bin
.EE
.SH SEE ALSO
.BR boardsim (1)
EOF
  cat >"$work/tree/docs/man/boardsim.1" <<'EOF'
.TH BOARDSIM 1 2026-01-01 boardctl "User Commands"
.SH NAME
boardsim \- a board simulator on a pseudo\-terminal
.SH DESCRIPTION
.B boardsim
plays the board's controller on a serial line so that
.B boardctl
can be run and tested without hardware.
It creates a pseudo\-terminal, prints its port name and answers the binary
requests of the firmware loader and the DataFlash, and the console commands
of scripts, until it gets
.BR SIGINT ,
.B SIGTERM
or
.BR SIGHUP .
.SH OPTIONS
.TP
.BI \-\-away " ms"
How long the board is away after a reboot request (default 3000).
EOF
  # What may stay: a link to a man page section, a short phrase the man page
  # has too, one quoted sentence in a paragraph of its own, commands in code
  # (one repeating a man page paragraph), tables of other kinds.
  cat >"$work/tree/README.md" <<'EOF'
# boardctl

`boardctl` updates a board over its serial line. What each run does and
every option: [boardctl(1), RUN MODES](docs/man/boardctl.1) (`man boardctl`
once installed).

With `-k` it will read back every DataFlash range the run wrote, right after.

On a station the operator checks the file names twice, because the tool
trusts them: a refused input ends the run before the port is opened, and the
board receives nothing at all. A wrong but readable file, though, goes to the
board as it is, and only the station's own list of approved images can catch
that before anyone presses Enter on the production line.

```
$ boardctl -c ttyS0 -r 1 16896 test3.bin
$ man boardctl | grep -A2 Unless
       Unless -n is given, every run except script and single-command runs first asks the
       application to reboot into its loader, lets the request leave, closes the port -- and
       reopens it 7 s later, once more after another 7 s.
```

| Command | What it does |
|---|---|
| `boardctl -c ttyS0 -r 1 16896 test3.bin` | saves DataFlash into test3.bin |

| Port | Status | Result |
|---|---|---|
| ttyUSB0 | ok | 0 |
| ttyUSB1 | failed | 12 |
EOF
  cat >"$work/tree/docs/task.md" <<'EOF'
# Setting up a station

Run the simulator first (see [boardsim(1)](man/boardsim.1)):

```
boardsim --away 500 -- boardctl -c {port} -r 0 1056 out.bin
```

## ser2net

| Field | Meaning |
|---|---|
| `accepter` | where the station listens |
EOF
}

# The RUN MODES paragraph of boardctl.1, reflowed, its punctuation changed.
run_modes_copy='Unless `-n` is given: every run (except script and single-command
runs) first asks the application to reboot into its loader; lets the
request leave; closes the port -- and reopens it 7 s later, once more
after another 7 s.'
# boardsim.1's DESCRIPTION, as a list item after one of the page's own,
# with a link on one of its words.
boardsim_item='It creates a *pseudo-terminal*, prints its port name, and answers the
  binary requests of the firmware loader and the DataFlash and the console
  commands of scripts until it gets SIGINT, SIGTERM or SIGHUP.'
boardsim_copy="- Start the simulator before the tool.
- ${boardsim_item/port name/[port name](https://example.org/pty-names-and-ports)}"
# A copy is the whole paragraph: its longest shared run is all its words.
count_words() {
  echo $(($(grep -o '[[:alnum:]]\+' <<<"$1" | wc -l)))
}
run_modes_words=$(count_words "$run_modes_copy")
boardsim_words=$(count_words "$boardsim_item")

# expect FILE TEXT STATUS WORDS [--report]: appends a blank line and TEXT to
# FILE of a fresh tree (creating FILE), runs the check and wants STATUS and
# WORDS in its output; an empty FILE leaves the tree as it is. In WORDS,
# @LINE@ stands for the line the added text starts on, @LINE+1@ for the next.
expect() {
  local file=$1 text=$2 want=$3 word=$4 flag=${5:-}
  make_tree
  if [[ -n $file ]]; then
    local lines=0
    [[ -e $work/tree/$file ]] && lines=$(wc -l <"$work/tree/$file")
    printf '\n%s\n' "$text" >>"$work/tree/$file"
    word=${word//@LINE@/$((lines + 2))}
    word=${word//@LINE+1@/$((lines + 3))}
  fi
  # shellcheck disable=SC2086 # an empty flag is no argument
  expect_verdict "$want" "$word" "${file:-the tree} with '${text:0:40}...' $flag" \
    bash "$check" $flag "$work/tree"
}

# The tree as made passes: a short phrase of the man page (3 shingles) in a
# short paragraph, and a sentence of it in a long paragraph (18 %), stay.
expect '' '' 0 'one copy: no reference table'
# Copies of man page paragraphs, wherever they stand, named with the run
# they share: the whole paragraph.
expect README.md "$run_modes_copy" 1 "FAIL: README.md:@LINE@: paragraph repeats the man page"
expect README.md "$run_modes_copy" 1 \
  "longest shared run $run_modes_words words (boardctl.1): \"unless n is given every run except script"
expect docs/task.md "$boardsim_copy" 1 "FAIL: docs/task.md:@LINE+1@: paragraph repeats the man page"
expect docs/task.md "$boardsim_copy" 1 \
  "longest shared run $boardsim_words words (boardsim.1): \"it creates a pseudo terminal"
expect docs/task.md "> $run_modes_copy" 1 'FAIL: docs/task.md:@LINE@: paragraph'
expect docs/task.md "## Rebooting
$run_modes_copy" 1 'FAIL: docs/task.md:@LINE+1@: paragraph'
# The limits: 4 shared shingles (an 11-word run) fail a short paragraph;
# a third of a paragraph shared fails it.
expect README.md 'Our tool talks over one serial port to the controller of an embedded rig.' 1 \
  'FAIL: README.md:@LINE@: paragraph repeats the man page: 4 of 7 shingles'
expect README.md 'Check the file names twice before a run, since the tool trusts them and
the operator cannot take a write back: a refused input ends the run before
the port is opened, and the board receives nothing at all.' 1 \
  'FAIL: README.md:@LINE@: paragraph repeats the man page: 11 of 32 shingles'
# Reference tables.
expect README.md '| Option | Meaning |
|---|---|
| `-k` | verify |' 1 'FAIL: README.md:@LINE@: an options table'
expect docs/task.md '| **Options** | Meaning |
|:--|--:|
| `--away MS` | how long the board is away |' 1 'FAIL: docs/task.md:@LINE@: an options table'
expect README.md '| Exit status | Meaning |
|---|---|
| 0 | success |' 1 'FAIL: README.md:@LINE@: an exit-status table'
expect docs/task.md '| Status | Meaning |
|---|---|
| 0 | success |
| 3 | a parameter the tool refuses |' 1 'FAIL: docs/task.md:@LINE@: an exit-status table'
expect docs/task.md '## The run record

| Field | Meaning |
|---|---|
| `exit_status` | the status |' 1 'a record-fields table (Field | Meaning)'
expect docs/task.md 'Each line of the record is a JSON object:

| Field | Meaning |
|---|---|
| `exit_status` | the status |' 1 'a record-fields table'
# Not checked: the other READMEs. Checked: every page under docs/.
expect fuzz/README.md "$run_modes_copy" 0 'one copy: no reference table'
expect docs/what-next.md "$run_modes_copy" 1 'FAIL: docs/what-next.md:@LINE@'
# A man page that is missing or empty is no pass.
make_tree
rm "$work/tree/docs/man/boardsim.1"
expect_verdict 1 "FAIL: cannot read docs/man/boardsim.1" "a missing boardsim.1" \
  bash "$check" "$work/tree"
make_tree
: >"$work/tree/docs/man/boardctl.1"
expect_verdict 1 "FAIL: docs/man/boardctl.1 renders to 0 words" "an empty boardctl.1" \
  bash "$check" "$work/tree"
# --report names the same findings and passes; its measure counts the copy.
expect README.md "$run_modes_copy" 0 'would fail: README.md:@LINE@: paragraph' --report
shared_in_readme() {
  bash "$check" --report "$work/tree" | sed -n 's/^measure: README.md: .* shingles, \([0-9]*\) shared .*/\1/p'
}
make_tree
before=$(shared_in_readme)
printf '\n%s\n' "$run_modes_copy" >>"$work/tree/README.md"
after=$(shared_in_readme)
if [[ -z $before || -z $after ]] || ((after <= before)); then
  failed "the measure of README.md does not count the copy (before: '$before', after: '$after')"
fi

test_end "the one-copy check refuses copied paragraphs and reference tables and passes the rest"
