#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh release|asan [TARGET...]
# Without targets it builds everything: the service, every test and benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
shift || true
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUL_SANITIZE=ON -DZUL_BUILD_BENCH=OFF) ;;
  *) echo "usage: $0 release|asan [TARGET...]" >&2; exit 2 ;;
esac
cmake -S . -B "build/$kind" -G Ninja "${flags[@]}" >/dev/null
targets=()
[ $# -gt 0 ] && targets=(--target "$@")
cmake --build "build/$kind" -j "$(nproc)" "${targets[@]}"
