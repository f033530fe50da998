#!/usr/bin/env bash
# Keeps the documents in step with the programs: every option boardctl and
# boardsim take, and every fault action boardsim knows, is named wherever
# users look for it.
#   boardctl's option letters (src/cli/options.h)   boardctl --help, boardctl.1 SYNOPSIS and
#                                                   OPTIONS (the man page is the reference; the
#                                                   README and docs/*.md link to it)
#   boardctl's long options (src/cli/driver.cpp)   boardctl --help, boardctl.1 SYNOPSIS and
#                                                   OPTIONS, completion/boardctl.bash
#   boardsim's long options (sim/main.cpp's table)  boardsim --help, boardsim.1 OPTIONS
#   the fault actions (sim/faults.cpp's parser)      sim/faults.h's grammar, boardsim.1 FAULTS,
#                                                   docs/boardsim.md's action table
# and neither program's --help lists an option that the program does not take.
# And the README, the front page read in a terminal and on the web, keeps
# its lines within 100 columns.
# Usage: docs_in_step.sh SOURCE_DIR BOARDSIM BOARDCTL
set -uo pipefail

src=$1 boardsim=$2 boardctl=$3
status=0
fail() {
  echo "FAIL: $*"
  status=1
}

# Whether the word $1 is one of the lines of $2 (in the shell itself: the
# check runs it a hundred times).
listed() {
  [[ $'\n'$2$'\n' == *$'\n'"$1"$'\n'* ]]
}

# Reads a file that must be there; an empty result fails the check.
need() {
  [[ -r $1 ]] || fail "cannot read $1"
}
for file in README.md docs/boardsim.md docs/man/boardctl.1 docs/man/boardsim.1 src/cli/options.h \
  sim/main.cpp sim/faults.h sim/faults.cpp; do
  need "$src/$file"
done
((status == 0)) || exit 1

# The words of the tags (the line after each .TP) of one section of a man
# page, "\-" read as "-" and font changes dropped; with a third argument
# "first", only the first word of each tag.
man_tags() {
  awk -v section="$2" -v first="${3:-}" '/^\.SH / { inside = ($2 == section) }
       inside && tag { gsub(/"/, " "); gsub(/,/, " ");
                       for (i = 2; i <= (first ? 2 : NF); i++) print $i }
       { tag = ($0 == ".TP") }' "$1" | sed -e 's/\\-/-/g' -e 's/\\f[A-Z]//g' -e 's/\\(..//g'
}

# The backquoted words of the first cell of every table row in the part of a
# Markdown file from the heading line $2 to the next heading of its level.
# shellcheck disable=SC2016 # Markdown's backquotes, not expansions
md_first_cells() {
  awk -v heading="$2" '
    $0 == heading { inside = 1; level = index($0, " "); next }
    inside && /^#+ / && index($0, " ") <= level { inside = 0 }
    inside && /^\| *`/ { gsub(/\\\|/, "/"); split($0, cells, "|"); print cells[2] }' "$1" |
    grep -o '`[^`]*`' | tr -d '`'
}

# The letters of every single-dash word (-c, -bknp, -uM) of a man page's
# SYNOPSIS, one a line; "\-\-" words (--help) are not single-dash words.
synopsis_letters() {
  awk '/^\.SH / { inside = ($2 == "SYNOPSIS") } inside' "$1" |
    sed 's/\\-\\-\([a-z]\|\\-\)*//g' | grep -o '\\-[a-zA-Z]*' | sed 's/^\\-//' | fold -w 1
}

# --- boardctl: the letters of its option string --------------------------
option_string=$(sed -n 's/.*kOptionString = "\([^"]*\)".*/\1/p' "$src/src/cli/options.h")
letters=${option_string//:/}
[[ -n $letters ]] || fail "no option string found in src/cli/options.h"
man_words=$(man_tags "$src/docs/man/boardctl.1" OPTIONS)
synopsis_words=$(synopsis_letters "$src/docs/man/boardctl.1")
[[ -n $synopsis_words ]] || fail "boardctl.1 has no SYNOPSIS with options"
# The option list of the help: the first word of each line that starts with
# two blanks and a single dash ("  -c PORT ...", "  -v, --version ...").
help_text=$("$boardctl" --help) || fail "boardctl --help failed"
help_options=$(sed -n 's/^  \(-[a-zA-Z]\)\([ ,].*\)\{0,1\}$/\1/p' <<<"$help_text" | sort -u)
[[ -n $help_options ]] || fail "boardctl --help lists no options"
for ((i = 0; i < ${#letters}; i++)); do
  option=-${letters:i:1}
  listed "$option" "$man_words" || fail "boardctl.1 has no OPTIONS entry for $option"
  listed "${letters:i:1}" "$synopsis_words" || fail "boardctl.1's SYNOPSIS does not name $option"
  listed "$option" "$help_options" || fail "boardctl --help does not name $option"
done
for option in $help_options; do
  [[ $letters == *"${option#-}"* ]] ||
    fail "boardctl --help names $option, which is not in src/cli/options.h's option string"
done

# --- boardctl: its long options, each the first argument only ---------------
# Every strcmp(argv[1], "--name") of src/cli/driver.cpp, in boardctl --help,
# boardctl.1 SYNOPSIS and OPTIONS, and the bash completion's list.
for file in src/cli/driver.cpp completion/boardctl.bash; do
  need "$src/$file"
done
boardctl_long=$(sed -n 's/.*strcmp(argv\[1\], "\(--[a-z][a-z-]*\)").*/\1/p' \
  "$src/src/cli/driver.cpp" | sort -u)
[[ -n $boardctl_long ]] || fail "no long options found in src/cli/driver.cpp"
help_long=$(grep -o -- '--[a-z][a-z-]*' <<<"$help_text" | sort -u)
synopsis_long=$(awk '/^\.SH / { inside = ($2 == "SYNOPSIS") } inside' "$src/docs/man/boardctl.1" |
  grep -o '\\-\\-[a-z\\-]*' | sed 's/\\-/-/g')
completion_long=$(sed -n 's/^_boardctl_long_options="\(.*\)"$/\1/p' \
  "$src/completion/boardctl.bash" | tr ' ' '\n')
for option in $boardctl_long; do
  listed "$option" "$help_long" || fail "boardctl --help does not name $option"
  listed "$option" "$man_words" || fail "boardctl.1 has no OPTIONS entry for $option"
  listed "$option" "$synopsis_long" || fail "boardctl.1's SYNOPSIS does not name $option"
  listed "$option" "$completion_long" ||
    fail "completion/boardctl.bash does not offer $option"
done
for option in $help_long; do
  listed "$option" "$boardctl_long" ||
    fail "boardctl --help names $option, which src/cli/driver.cpp does not take"
done

# --- boardsim: its long options --------------------------------------------
# Every option the program takes: a row of its option table
# (pathOption("name", ...), millisecondsOption("name", ...),
# otherOption("name", ...)) or a getopt_long entry added beside it
# ({"name", no_argument ...} or {"name", required_argument ...}).
long_options=$(sed -n -e 's/.*[a-z]Option("\([a-z][a-z-]*\)".*/--\1/p' \
  -e 's/.*{"\([a-z][a-z-]*\)", *\(required_argument\|no_argument\).*/--\1/p' \
  "$src/sim/main.cpp" | sort -u)
[[ -n $long_options ]] || fail "no option table found in sim/main.cpp"
help_text=$("$boardsim" --help) || fail "boardsim --help failed"
help_options=$(grep -o -- '--[a-z][a-z-]*' <<<"$help_text" | sort -u)
man_words=$(man_tags "$src/docs/man/boardsim.1" OPTIONS)
for option in $long_options; do
  listed "$option" "$help_options" || fail "boardsim --help does not name $option"
  listed "$option" "$man_words" || fail "boardsim.1 has no OPTIONS entry for $option"
done
for option in $help_options; do
  listed "$option" "$long_options" ||
    fail "boardsim --help names $option, which is not in sim/main.cpp's option table"
done

# --- boardsim: the fault actions -------------------------------------------
# The parser's action table ({"name", FAULT_...}) and the rule forms it reads
# apart from it (a literal "name=" assigned to a string).
actions=$({
  sed -n 's/^ *{"\([a-z][a-z-]*\)", *FAULT_.*/\1/p' "$src/sim/faults.cpp"
  sed -n 's/.*= "\([a-z][a-z-]*\)=";.*/\1/p' "$src/sim/faults.cpp"
} | sort -u)
[[ -n $actions ]] || fail "no fault actions found in sim/faults.cpp"
grammar=$(grep -o '"[a-z][a-z-]*=\?"' "$src/sim/faults.h" | tr -d '"=')
man_words=$(man_tags "$src/docs/man/boardsim.1" FAULTS first | sed 's/[=[].*//')
md_words=$(md_first_cells "$src/docs/boardsim.md" "## Fault injection" | sed 's/[=[].*//')
for action in $actions; do
  listed "$action" "$grammar" || fail "sim/faults.h's grammar does not name the action $action"
  listed "$action" "$man_words" || fail "boardsim.1 has no FAULTS entry for the action $action"
  listed "$action" "$md_words" ||
    fail "docs/boardsim.md's fault table has no row for the action $action"
done

# --- the README: lines of 100 columns at most ------------------------------
# Counted in characters, not bytes ("≤" is one column).
check_width() {
  local LC_ALL=C.UTF-8 limit=$2 line number=0
  while IFS= read -r line || [[ -n $line ]]; do
    number=$((number + 1))
    ((${#line} <= limit)) || fail "$1:$number is ${#line} columns, more than $limit"
  done <"$src/$1"
}
check_width README.md 100

[[ $status -eq 0 ]] &&
  echo "every option of boardctl and boardsim and every fault action is documented; the README fits 100 columns"
exit $status
