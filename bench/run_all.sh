#!/usr/bin/env bash
# Runs every benchmark of the build and prints one table of their figures.
#   bash bench/run_all.sh [--quick] [--build DIR] [--only NAME[,NAME...]]
# Each benchmark's whole output is kept in $QV_BENCH_OUT (default: a new
# temporary directory, printed at the end). A benchmark prints the rows it
# wants in the table as
#   TABLE|<bench>|<case>|<project figure>|<reference figure>|<ratio>|<peer CPU>
# Google-benchmark programs are converted (one row per benchmark, CPU time),
# and a program without TABLE rows has its output lines listed as they are.
# --quick: fewer rounds and requests, for a first look (figures are noisier).
# Each program runs under a time limit ($QV_BENCH_LIMIT seconds; 900, or 240
# with --quick): one that hangs gets a row saying so and the rest still run.
set -uo pipefail
cd "$(dirname "$0")/.."

build=build
quick=0
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --build) build="$2"; shift ;;
    --only) only="$2"; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
limit="${QV_BENCH_LIMIT:-$([ $quick -eq 1 ] && echo 240 || echo 900)}"
out="${QV_BENCH_OUT:-$(mktemp -d "${TMPDIR:-/tmp}/qv-bench.XXXXXX")}"
mkdir -p "$out"
rows="$out/rows"
: > "$rows"

wanted() { [ -z "$only" ] || [[ ",$only," == *",$1,"* ]]; }

# name, command...: runs it, keeps its output, gathers its TABLE rows.
run() {
  local name="$1"; shift
  wanted "$name" || return 0
  if [ ! -x "$1" ] && [ "$1" != cmake ]; then
    echo "TABLE|$name|not built ($1)||||" >> "$rows"
    return 0
  fi
  echo "== $name: $*" >&2
  local log="$out/$name.log"
  timeout --signal=TERM --kill-after=10 "$limit" "$@" > "$log" 2>&1
  local rc=$?
  if grep -q '^TABLE|' "$log"; then
    grep '^TABLE|' "$log" >> "$rows"
  else
    # cmake's own progress lines are not figures
    grep -v '^\s*$' "$log" | grep -v -e '^TABLE|' -e '^\[ *[0-9]*%\]' | sed "s/^/TABLE|$name|/; s/$/||||/" >> "$rows"
  fi
  report_exit "$name" "$rc" "$log"
}

report_exit() {
  case "$2" in
    0) ;;
    124|137) echo "TABLE|$1|stopped after ${limit} s (see $3)||||" >> "$rows" ;;
    *) echo "TABLE|$1|exit code $2 (see $3)||||" >> "$rows" ;;
  esac
}

# name, program: a google-benchmark program, one row per benchmark.
run_gbench() {
  local name="$1" program="$2"
  wanted "$name" || return 0
  if [ ! -x "$program" ]; then
    echo "TABLE|$name|not built ($program)||||" >> "$rows"
    return 0
  fi
  echo "== $name: $program" >&2
  local log="$out/$name.csv"
  local min_time=()
  [ $quick -eq 1 ] && min_time=(--benchmark_min_time=0.05)
  timeout --signal=TERM --kill-after=10 "$limit" \
    "$program" --benchmark_format=csv "${min_time[@]}" > "$log" 2> "$out/$name.log"
  local rc=$?
  # name,iterations,real_time,cpu_time,time_unit,...
  awk -F, -v bench="$name" 'NR > 1 && $1 != "" {
      gsub(/"/, "", $1);
      printf "TABLE|%s|%s|%.1f %s cpu|||\n", bench, $1, $4, $5 }' "$log" >> "$rows"
  report_exit "$name" "$rc" "$out/$name.log"
}

if [ $quick -eq 1 ]; then
  http_args=(--requests 100 --rounds 2)
  login_args=(--logins 10 --rounds 2)
  tcp_args=(--rounds 500)
  client_args=(--rounds 500 --pipelined 500 --idle-seconds 3)
  msgpath_args=(--rounds 2 --scale 0.2 --idle-seconds 3)
  skywatch_args=(--rounds 1 --paced 20 --unpaced 500 --unpaced-https 50 --latency 10 --queued 100000 --idle-seconds 2)
  export QV_BENCH_SECONDS=1
else
  http_args=(--requests 500 --rounds 5)
  login_args=(--logins 30 --rounds 5)
  tcp_args=()
  client_args=()
  msgpath_args=()
  skywatch_args=()
fi

run_gbench framework "$build/bench/framework/bench_framework"
run_gbench codec "$build/bench/codec/bench_codec"
run tcp "$build/bench/tcp/bench_tcp_pingpong" "${tcp_args[@]}"
run http "$build/bench/http/qv-bench-http" "${http_args[@]}"
run login "$build/bench/http/qv-bench-login" "${login_args[@]}"
run client "$build/bench/client/bench_client" "${client_args[@]}"
run msgpath "$build/bench/msgpath/bench_message_path" "${msgpath_args[@]}"
run skywatch "$build/bench/skywatch/bench_skywatch" "${skywatch_args[@]}"
run_gbench addon_core "$build/bench/addon_core/bench_addon_core"

# The add-on's benchmarks are build targets (node programs). The target list
# is read once, whole: a `grep -q` reading it from a pipe would stop early,
# and under pipefail cmake's broken pipe would count as "not there".
targets="$(cmake --build "$build" --target help 2>/dev/null || true)"
# name, target: runs the target when the build has it.
run_target() {
  local name="$1" target="$2"
  wanted "$name" || return 0
  if grep -q -w -e "$target" <<< "$targets"; then
    run "$name" cmake --build "$build" --target "$target"
  else
    echo "TABLE|$name|not built (the add-on needs node-addon-api: npm ci in qv-sdk-rtc-electron)||||" >> "$rows"
  fi
}
run_target addon bench_addon_latency
run_target video bench_video_frames
run_target capture_sources bench_addon_capture_sources
run_target forwarder bench_addon_forwarder
if [ $quick -eq 1 ]; then
  run window "$build/bench/window/bench_window" 1 2
else
  run window "$build/bench/window/bench_window" 2 5
fi

# One table: bench | case | project | reference | ratio | peer CPU.
{
  echo "bench|case|project|reference|ratio|peer CPU"
  echo "-----|----|-------|---------|-----|--------"
  sed 's/^TABLE|//' "$rows"
} | awk -F'|' '
  { for (i = 1; i <= 6; ++i) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } }
  END {
    for (r = 1; r <= NR; ++r) {
      line = "";
      for (i = 1; i <= 6; ++i) line = line sprintf("%-*s", w[i], cell[r, i]) (i < 6 ? " | " : "");
      sub(/[ ]+$/, "", line);
      print line
    }
  }'
echo
echo "full outputs: $out"
