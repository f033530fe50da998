#!/usr/bin/env bash
# The man pages are the one copy of the reference: the README and docs/*.md
# repeat none of their tables or paragraphs. The rules and their thresholds
# are in one_copy_check.py, which does the text work.
# Usage: one_copy_check.sh [--report] SOURCE_DIR
set -euo pipefail

exec python3 "$(dirname "${BASH_SOURCE[0]}")/one_copy_check.py" "$@"
