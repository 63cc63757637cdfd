#!/usr/bin/env bash
# Builds the libFuzzer targets (build/fuzz, clang 14) and runs every one of them at once for
# SECONDS seconds (default 30), each on a copy of its corpus fuzz/corpus/NAME in a temporary
# directory, so the tree is never changed. Fails when any target reports a crash, a failed
# property, a leak, a time-out or running out of memory; its log and the input that did it
# are kept in build/fuzz/findings/NAME/.
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
build=build/fuzz

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DZUL_FUZZ=ON "${launcher[@]}" >/dev/null
cmake --build "$build" -j "${ZUL_FUZZ_JOBS:-$(nproc)}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# Memory-backed where there is such a place: the configuration target writes and syncs files on
# every run. The targets keep their own files under TMPDIR.
work=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work/tmp"
mkdir -p "$TMPDIR"
rm -rf "$build/findings"

pids=()
names=()
for exe in "$build"/fuzz/*_fuzz; do
  name=$(basename "$exe" _fuzz)
  mkdir -p "$work/$name/corpus" "$work/$name/artifacts"
  if [ -d "fuzz/corpus/$name" ]; then cp -r "fuzz/corpus/$name/." "$work/$name/corpus/"; fi
  "$exe" "$work/$name/corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/$name/artifacts/" \
    >"$work/$name/log" 2>&1 &
  pids+=($!)
  names+=("$name")
done

failed=()
for i in "${!pids[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz $name: ok ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name/log" | grep -o '[0-9]*$') runs)"
  else
    failed+=("$name")
    mkdir -p "$build/findings/$name"
    cp -r "$work/$name/log" "$work/$name/artifacts/." "$build/findings/$name/"
    echo "fuzz $name: FAILED, see $build/findings/$name/"
    tail -n 40 "$work/$name/log"
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz targets failed: ${failed[*]}" >&2
  exit 1
fi
