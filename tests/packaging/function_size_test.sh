#!/usr/bin/env bash
# Shows that function_size.sh refuses what it is there to refuse: each case
# adds one file to a small tree whose functions all fit, and expects the
# check's verdict. Usage: function_size_test.sh FUNCTION_SIZE_SCRIPT
set -uo pipefail
# shellcheck source=tests/support/test_script.sh
. "$(dirname "$0")/../support/test_script.sh"

check=$(realpath "$1")
command -v clang-tidy >/dev/null 2>&1 || skip "clang-tidy is missing (scripts/install-deps installs it)"
test_work_dir

# A function `name` of `count` lines as clang-tidy counts them: the lines
# from its opening brace to its closing one, less one.
function_of() {
  local name=$1 count=$2 i
  echo "int $name(int a) {"
  for ((i = 1; i < count - 1; ++i)); do echo "  a += $i;"; done
  echo "  return a;"
  echo "}"
}

# src/ and sim/ with functions at the limit, and a compile database for
# every file the tree holds.
make_tree() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/src/base" "$work/tree/sim" "$work/tree/build"
  function_of atTheLimit 60 >"$work/tree/src/base/a.cpp"
  function_of simAtTheLimit 60 >"$work/tree/sim/board.cpp"
}
write_database() {
  local file first=true
  {
    echo "["
    for file in "$work"/tree/src/*/*.cpp "$work"/tree/sim/*.cpp; do
      $first || echo ","
      first=false
      printf '{"directory": "%s", "file": "%s", "command": "c++ -std=c++17 -c %s"}\n' \
        "$work/tree" "$file" "$file"
    done
    echo "]"
  } >"$work/tree/build/compile_commands.json"
}

# file in the tree | its function's name | its lines (0: a compile error) |
# the environment | expected exit status | a word the output names
cases=(
  '||0||0|every function of 2 files'
  'src/cli/c.cpp|runMode|61||1|src/cli/c.cpp:1 runMode: 61 lines'
  'src/cli/c.cpp|runMode|60||0|every function of 3 files'
  'sim/console.cpp|feed|75||1|sim/console.cpp:1 feed: 75 lines'
  'src/io/c.cpp|broken|0||1|clang-tidy ended with status'
  '||0|CLANG_TIDY=/nonexistent/clang-tidy|77|missing'
  '||0|CLANG_TIDY=/nonexistent/clang-tidy CI=true|1|missing'
)
for entry in "${cases[@]}"; do
  IFS='|' read -r file name count environment status word <<<"$entry"
  make_tree
  if [ -n "$file" ]; then
    mkdir -p "$(dirname "$work/tree/$file")"
    if ((count == 0)); then
      echo "int $name( {" >"$work/tree/$file"
    else
      function_of "$name" "$count" >"$work/tree/$file"
    fi
  fi
  write_database
  # shellcheck disable=SC2086 # the environment is words: NAME=VALUE ...
  expect_verdict "$status" "$word" "${file:-the tree} ($count lines${environment:+, $environment})" \
    env -u CI $environment bash "$check" "$work/tree" "$work/tree/build"
  # The functions at the limit pass, beside a long one too.
  if [[ $out == *AtTheLimit* ]]; then failed "a function of 60 lines named: $out"; fi
done
test_end "the function-size check refuses every long function and every unread file"
