#!/usr/bin/env bash
# Lints the man pages and checks that they document every option the programs
# take. Usage: man_lint.sh MAN_DIR OPTIONS_HEADER BOARDSIM [BOARDLINE]
#   MAN_DIR         the folder of boardctl.1, boardsim.1 and boardline.1
#   OPTIONS_HEADER  src/cli/options.h, which holds boardctl's option string
#   BOARDSIM        the boardsim program, whose --help lists its options
#   BOARDLINE       the boardline script, whose --help lists its options; each
#                   is also offered by completion/boardline.bash beside MAN_DIR
set -uo pipefail

man_dir=$1 options_header=$2 boardsim=$3 boardline=${4:-}
status=0
fail() {
  echo "FAIL: $*"
  status=1
}

# groff reports every warning it knows of with -ww; a clean page says nothing,
# at the default width and at a terminal's 80 columns.
pages=("$man_dir"/boardctl.1 "$man_dir"/boardsim.1)
[[ -z $boardline ]] || pages+=("$man_dir"/boardline.1)
for page in "${pages[@]}"; do
  for width in "" "-rLL=80n"; do
    # shellcheck disable=SC2086 # an empty width is no argument
    warnings=$(groff -man -ww -z -Tutf8 $width "$page" 2>&1) || fail "groff failed on $page"
    [[ -z $warnings ]] || fail "groff warns about $page${width:+ ($width)}:"$'\n'"$warnings"
  done
done

# The options a page documents: the words of the tags (the line after each
# .TP) of its OPTIONS section that start with a dash, "\-" read as "-".
documented_options() {
  awk '/^\.SH / { in_options = ($2 == "OPTIONS") }
       in_options && tag { gsub(/"/, " "); gsub(/,/, " ");
                           for (i = 2; i <= NF; i++) if ($i ~ /^\\-/) print $i }
       { tag = ($0 == ".TP") }' "$1" | sed 's/\\-/-/g'
}

# Every letter of boardctl's option string has an entry.
option_string=$(sed -n 's/.*kOptionString = "\([^"]*\)".*/\1/p' "$options_header")
[[ -n $option_string ]] || fail "no option string found in $options_header"
documented=$(documented_options "$man_dir/boardctl.1")
letters=${option_string//:/}
for ((i = 0; i < ${#letters}; i++)); do
  grep -qx -- "-${letters:i:1}" <<<"$documented" ||
    fail "boardctl.1 has no OPTIONS entry for -${letters:i:1}"
done

# So has every long option in boardsim's usage.
long_options=$("$boardsim" --help | grep -Eo -- '--[a-z][a-z-]*' | sort -u)
[[ -n $long_options ]] || fail "boardsim --help lists no options"
documented=$(documented_options "$man_dir/boardsim.1")
for option in $long_options; do
  grep -qx -- "$option" <<<"$documented" || fail "boardsim.1 has no OPTIONS entry for $option"
done

# And every long option in boardline's usage, in its page and its completion.
if [[ -n $boardline ]]; then
  long_options=$(python3 "$boardline" --help | grep -Eo -- '--[a-z][a-z-]*' | sort -u)
  [[ -n $long_options ]] || fail "boardline --help lists no options"
  documented=$(documented_options "$man_dir/boardline.1")
  completion=$(sed -n 's/^_boardline_options="\(.*\)"$/\1/p' \
    "$man_dir/../../completion/boardline.bash" | tr ' ' '\n')
  for option in $long_options; do
    grep -qx -- "$option" <<<"$documented" || fail "boardline.1 has no OPTIONS entry for $option"
    grep -qx -- "$option" <<<"$completion" ||
      fail "completion/boardline.bash does not offer $option"
  done
fi

[[ $status -eq 0 ]] && echo "man pages: no warnings; every option of boardctl, boardsim${boardline:+ and boardline} documented"
exit $status
