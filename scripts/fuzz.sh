#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer (and ASan+UBSan; the libraries'
# own code instrumented for coverage) and runs each for a fixed number of
# inputs from its seed corpus (corpus/<name>/ beside its CMakeLists.txt when
# present, else corpus/). Prints each target's final coverage line.
# Usage: scripts/fuzz.sh [runs] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-100000}
shift || true
only="$*"
# QV_FUZZ_DIR names another build directory, QV_FUZZ_CMAKE_ARGS adds options
# (-DQV_FUZZ_INSTRUMENT_LIBRARIES=OFF to compare coverage without the
# libraries' instrumentation).
bdir=${QV_FUZZ_DIR:-build-fuzz}
mkdir -p "$bdir"
CC=clang CXX=clang++ cmake -S . -B "$bdir" -DQV_LIBFUZZER=ON -DQV_BUILD_ADDON=OFF -DQV_BUILD_BENCH=OFF \
  -DQV_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo ${QV_FUZZ_CMAKE_ARGS:-} > "$bdir"/configure.log
targets=$(cmake --build "$bdir" --target help | sed -n 's/^\.\.\. \(fuzz_[A-Za-z0-9_]*\).*/\1/p')
[ -n "$targets" ] || { echo "no fuzz targets"; exit 1; }
cmake --build "$bdir" -j"${QV_JOBS:-$(nproc)}" --target $targets
status=0
for t in $targets; do
  if [ -n "$only" ] && ! [[ " $only " == *" $t "* || " $only " == *" ${t#fuzz_} "* ]]; then continue; fi
  bin=$(find "$bdir" -type f -name "$t" -perm -u+x | head -1)
  corpus=$(mktemp -d)
  dir=$(dirname "$(grep -rl --include=CMakeLists.txt "NAME ${t#fuzz_}\b" qv-sdk-transport tests 2>/dev/null | head -1)")
  src=$dir/corpus/${t#fuzz_}
  [ -d "$src" ] || src=$dir/corpus
  [ -d "$src" ] && find "$src" -maxdepth 1 -type f -exec cp {} "$corpus"/ \;
  echo "== $t: $runs runs"
  log=$(mktemp)
  mkdir -p "$bdir"/artifacts
  if ! "$bin" "$corpus" -runs="$runs" -print_final_stats=1 -artifact_prefix="$bdir"/artifacts/ > "$log" 2>&1; then
    status=1
    tail -40 "$log"
  fi
  grep -E "DONE|stat::peak_rss_mb" "$log" || true
  rm -rf "$corpus" "$log"
done
exit $status
