#!/usr/bin/env bash
# The statistics library's transport path through access-server kills:
# 10 000 records at the library's pace, the access server SIGKILLed and
# started again on the same port 100 times with records under way, its
# answers 250 ms late; each run prints its figures, the last line sums up.
#   bash bench/skywatch/kill_run.sh [--runs N] [--build DIR] [skywatch_kill_run options...]
# (--kills N, --records N, --reply-delay MS, --interval MS, --gap, --progress)
# The two programs are copied to a directory of the run's own first, so that
# a build during the run does not change the server it starts.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$root/build"
runs=1
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
program="$build/bench/skywatch/skywatch_kill_run"
if [ ! -x "$program" ]; then
  echo "kill_run.sh: $program is not built (cmake --build $build --target skywatch_kill_run)" >&2
  exit 2
fi
work="$(mktemp -d /tmp/skywatch-kill-programs-XXXXXX)"
trap 'rm -rf "$work"' EXIT
cp "$program" "$build/tests/support/qv-access-server" "$work/"
clean=0
for run in $(seq 1 "$runs"); do
  echo "== run $run of $runs"
  if "$work/skywatch_kill_run" --server "$work/qv-access-server" "${args[@]+"${args[@]}"}"; then
    clean=$((clean + 1))
  fi
done
echo "kill_run.sh: $clean of $runs runs clean (none lost, none delivered again after its confirmation)"
[ "$clean" -eq "$runs" ]
