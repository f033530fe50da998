#!/usr/bin/env bash
# Every function of src/ and sim/ stays at most 60 lines, as clang-tidy's
# readability-function-size counts them (its body, blank lines and comments
# included): a longer one fails here, named with its file, line and count.
# Usage: function_size.sh SOURCE_DIR BUILD_DIR (its compile_commands.json).
# CLANG_TIDY names the program (default clang-tidy). Without it the check is
# skipped (77), except under CI (CI=true), where scripts/install-deps brings it.
set -uo pipefail
# shellcheck source=tests/support/test_script.sh
. "$(dirname "$0")/../support/test_script.sh"

readonly kMaxLines=60
source_dir=$(realpath "$1")
build_dir=$(realpath "$2")
tidy=${CLANG_TIDY:-clang-tidy}

if ! command -v "$tidy" >/dev/null 2>&1; then
  [ "${CI:-}" = true ] && fail "$tidy is missing (scripts/install-deps installs it)"
  skip "$tidy is missing (scripts/install-deps installs it)"
fi
[ -f "$build_dir/compile_commands.json" ] || fail "no compile_commands.json in $build_dir"

test_work_dir
cd "$source_dir" || fail "cannot enter $source_dir"
shopt -s nullglob
files=(src/*/*.cpp sim/*.cpp)
((${#files[@]} > 0)) || fail "no source files under $source_dir/src and sim"

# Four files a call, one call a core: the sweep takes a few seconds.
printf '%s\0' "${files[@]}" |
  xargs -0 -P "$(nproc)" -n 4 "$tidy" -p "$build_dir" --quiet \
    -checks='-*,readability-function-size' \
    -config="{CheckOptions: [{key: readability-function-size.LineThreshold, value: $kMaxLines}]}" \
    >"$work/out" 2>"$work/err"
status=$?

# A warning names the function; the note after it at the same place gives
# the count that passed the threshold.
awk -v root="$source_dir/" '
  / warning: function .* exceeds recommended size/ {
    split($0, at, ":"); where = at[1] ":" at[2]; sub("^" root, "", where)
    name = $0; sub(/^[^'\'']*'\''/, "", name); sub(/'\''.*/, "", name)
    pending[at[1] ":" at[2] ":" at[3]] = where " " name
    next
  }
  / note: .*\(threshold [0-9]+\)/ {
    split($0, at, ":"); key = at[1] ":" at[2] ":" at[3]
    if (key in pending) {
      note = $0; sub(/^.* note: /, "", note)
      print pending[key] ": " note
    }
  }' "$work/out" | sort -u >"$work/long"

if [ -s "$work/long" ]; then
  while IFS= read -r line; do failed "$line"; done <"$work/long"
fi
# A file clang-tidy could not read (a compile error, a file missing from the
# build) would pass unseen otherwise.
if ((status != 0)); then
  failed "clang-tidy ended with status $status:"$'\n'"$(grep -E 'error' "$work/err" "$work/out" | head -20)"
fi
test_end "every function of ${#files[@]} files is at most $kMaxLines lines"
