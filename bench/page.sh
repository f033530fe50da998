#!/usr/bin/env bash
# The operator's page: 64 boardsim boards through boardline --http with
# headless chromium watching (Start pressed from the page), then the same
# line with no page: boardline's own CPU (utime + stime of its process over
# the run's wall time) and the time from a record line to its tile.
#
#   bench/page.sh [BUILD_DIR]     (default build/; BOARDS=64, KIB=64, BENCH_RUNS=1)
#
# At line rate (--line-rate, 38400 baud) where the host has 8 cores or
# more, else without. As root everything runs in a network namespace of its
# own; nothing leaves the host (tests/line/browser_support.py).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
for tool in parallel /usr/bin/python3; do
  command -v "$tool" >/dev/null ||
    { echo "needs $tool (scripts/install-deps installs it)" >&2; exit 2; }
done
rate=()
[ "$(nproc)" -ge 8 ] || rate=(--no-line-rate)
exec /usr/bin/python3 "$root/bench/page_watch.py" "$build" --boards "${BOARDS:-64}" \
  --kib "${KIB:-64}" --runs "${BENCH_RUNS:-1}" "${rate[@]}"
