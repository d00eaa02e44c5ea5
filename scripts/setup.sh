#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks, builds everything into build/,
# then runs the quick start against the loopback servers (scripts/quickstart.sh;
# QV_SKIP_QUICKSTART=1 skips it).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config clang libclang-rt-14-dev
  libevent-dev libprotobuf-dev protobuf-compiler libjsoncpp-dev
  libspdlog-dev libfmt-dev zlib1g-dev libpng-dev libssl-dev openssl
  libx11-dev libxext-dev libxfixes-dev xvfb
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev mosquitto libmosquitto-dev
)
# Node.js and its headers for the add-ons: Debian's nodejs keeps the headers in
# libnode-dev; other Node.js packages ship them with the runtime.
if ! command -v node >/dev/null 2>&1; then
  packages+=(nodejs npm libnode-dev)
elif [ ! -f /usr/include/node/node_api.h ]; then
  packages+=(libnode-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

# JavaScript dependencies of the add-ons, exactly as locked.
for lock in $(git ls-files '*package-lock.json' 2>/dev/null || true); do
  (cd "$(dirname "$lock")" && npm ci --no-audit --no-fund)
done

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build build -j"$(nproc)"

if [ "${QV_SKIP_QUICKSTART:-0}" != "1" ]; then
  bash scripts/quickstart.sh
fi
