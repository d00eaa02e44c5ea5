#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer (and ASan+UBSan) and runs each
# for a fixed number of inputs from its seed corpus. Usage: scripts/fuzz.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-100000}
mkdir -p build-fuzz
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DQV_LIBFUZZER=ON -DQV_BUILD_ADDON=OFF -DQV_BUILD_BENCH=OFF \
  -DQV_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo > build-fuzz/configure.log
targets=$(cmake --build build-fuzz --target help | sed -n 's/^\.\.\. \(fuzz_[A-Za-z0-9_]*\).*/\1/p')
[ -n "$targets" ] || { echo "no fuzz targets"; exit 1; }
cmake --build build-fuzz -j"$(nproc)" --target $targets
for t in $targets; do
  bin=$(find build-fuzz -type f -name "$t" -perm -u+x | head -1)
  corpus=$(mktemp -d)
  src=$(dirname "$(grep -rl --include=CMakeLists.txt "NAME ${t#fuzz_}\b" qv-sdk-transport tests 2>/dev/null | head -1)")/corpus
  [ -d "$src" ] && cp -r "$src"/. "$corpus"/
  echo "== $t: $runs runs"
  "$bin" "$corpus" -runs="$runs" -print_final_stats=1 2>&1 | tail -3
  rm -rf "$corpus"
done
