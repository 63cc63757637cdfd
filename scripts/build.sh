#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh release|asan|tsan [TARGET...]
# Without targets it builds everything: the service, every test and benchmark (the sanitized
# trees, asan and tsan, leave the benchmarks out).
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
shift || true
targets=()
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUL_SANITIZE=ON -DZUL_BUILD_BENCH=OFF) ;;
  tsan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUL_TSAN=ON -DZUL_BUILD_BENCH=OFF) ;;
  *) echo "usage: $0 release|asan|tsan [TARGET...]" >&2; exit 2 ;;
esac
[ $# -gt 0 ] && targets=(--target "$@")
cmake -S . -B "build/$kind" -G Ninja "${flags[@]}" >/dev/null
cmake --build "build/$kind" -j "$(nproc)" "${targets[@]}"
