#!/usr/bin/env bash
# Shows that layer_check.sh refuses what it is there to refuse: each case
# adds one include to a small tree of layers and expects the check's verdict.
# Usage: layer_check_test.sh LAYER_CHECK_SCRIPT
set -uo pipefail
# shellcheck source=tests/support/test_script.sh
. "$(dirname "$0")/../support/test_script.sh"

check=$(realpath "$1")
test_work_dir

# A tree that passes: one header per folder, each including what it may.
make_tree() {
  rm -rf "$work/tree"
  local layer
  for layer in text io base protocol report firmware link device script cli; do
    mkdir -p "$work/tree/src/$layer"
    echo '#pragma once' >"$work/tree/src/$layer/a.h"
  done
  mkdir -p "$work/tree/sim"
  echo '#pragma once' >"$work/tree/sim/board.h"
  printf '#include "link/a.h"\n#include "io/a.h"\n#include <sys/stat.h>\n' >"$work/tree/src/link/b.cpp"
  printf '#include "board.h"\n#include "protocol/a.h"\n' >"$work/tree/sim/board.cpp"
}

# file in the tree | the line added | expected exit status | a word the output names
cases=(
  'src/link/c.cpp|#include "link/a.h"|0|every include'
  'src/cli/c.cpp|#include "script/a.h"|0|every include'
  'src/link/c.cpp|#include "cli/a.h"|1|link may not include cli'
  'src/io/c.cpp|#include "base/a.h"|1|io may not include base'
  'src/base/c.cpp|#include "protocol/a.h"|1|base may not include protocol'
  'src/device/c.cpp|#include "io/a.h"|1|device may not include io'
  'src/script/c.cpp|#include "device/a.h"|1|script may not include device'
  'src/device/c.cpp|#include "firmware/a.h"|0|every include'
  'src/firmware/c.cpp|#include "report/a.h"|0|every include'
  'src/base/c.cpp|#include "report/a.h"|1|base may not include report'
  'src/report/c.cpp|#include "link/a.h"|1|report may not include link'
  'src/report/c.cpp|#include "firmware/a.h"|1|report may not include firmware'
  'src/firmware/c.cpp|#include "device/a.h"|1|firmware may not include device'
  'src/firmware/c.cpp|#include "link/a.h"|1|firmware may not include link'
  'src/script/c.cpp|#include "firmware/a.h"|1|script may not include firmware'
  'src/device/c.h|  #  include <script/a.h>|1|device may not include script'
  'sim/c.cpp|#include "link/a.h"|1|sim may not include link'
  'sim/c.cpp|#include "text/a.h"|0|every include'
  'src/io/c.cpp|#include "text/a.h"|0|every include'
  'src/text/c.cpp|#include "base/a.h"|1|text may not include base'
  'src/text/c.cpp|#include "io/a.h"|1|text may not include io'
  'src/text/c.cpp|#include "protocol/a.h"|1|text may not include protocol'
  'sim/c.cpp|#include "src/link/a.h"|1|in no layer'
  'src/protocol/c.cpp|#include "../cli/a.h"|1|walks around'
  'src/protocol/c.cpp|#include "a.h"|0|every include'
  'src/protocol/c.cpp|#include "options.h"|1|no file beside it'
  'src/extra/c.cpp|#include "base/a.h"|1|no row in the layer table'
)
for entry in "${cases[@]}"; do
  IFS='|' read -r file line status word <<<"$entry"
  make_tree
  mkdir -p "$(dirname "$work/tree/$file")"
  printf '%s\n' "$line" >"$work/tree/$file"
  expect_verdict "$status" "$word" "$file with '$line'" bash "$check" "$work/tree"
done

# A tree with no sources at all is no pass.
mkdir -p "$work/empty"
if bash "$check" "$work/empty" >/dev/null 2>&1; then
  failed "an empty tree passed"
fi

test_end "the layer check refuses every wrong include and passes the allowed ones"
