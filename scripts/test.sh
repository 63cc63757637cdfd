#!/usr/bin/env bash
# Installs what is missing, builds the suite twice (plain, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs it in both builds, then builds and runs the desktop
# tests under ThreadSanitizer, then runs every fuzz target for 30 seconds (all at once). Any
# failure, sanitizer report or fuzzer finding fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

export ASAN_OPTIONS=abort_on_error=0:halt_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

skipped=()
for kind in release asan; do
  echo "=== $kind build"
  scripts/build.sh "$kind"
  echo "=== $kind tests"
  out="build/$kind/ctest-output.txt"
  ctest --test-dir "build/$kind" -j "$(nproc)" --output-on-failure --timeout 600 | tee "$out"
  skipped+=("$kind: $(grep -c '(Skipped)$' "$out" || true)")
done

echo "=== tsan build (desktop tests)"
scripts/build.sh tsan
echo "=== tsan tests"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build/tsan/tests/desktop_tests

echo "=== fuzz targets (30 s each, in parallel)"
scripts/fuzz.sh 30

if [ "$(id -u)" -ne 0 ]; then
  echo "=== not run as root: the tests that need root were skipped (${skipped[*]}); run as root to include them"
fi
