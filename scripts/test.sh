#!/usr/bin/env bash
# Installs what is missing, builds the suite three times (plain, with AddressSanitizer and
# UndefinedBehaviorSanitizer, and with ThreadSanitizer) and runs it in each build, then runs
# every fuzz target for 30 seconds (all at once). Any failure, sanitizer report or fuzzer
# finding fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# The four build trees of a run take about 3 GB; a disk that fills up fails the build.
echo "=== $(df -Ph . 2>/dev/null | awk 'NR == 2 { print $4 }') free on the disk of $PWD (the builds take about 3 GB)"

export ASAN_OPTIONS=abort_on_error=0:halt_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# "NAME: REASON" for every test of a ctest JUnit file that skipped itself; the reason is the
# first line of its skip message.
skip_reasons() {
  awk '
    /<testcase / {
      name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name)
      notrun = ($0 ~ /status="notrun"/); grab = 0; reason = ""
    }
    notrun && grab == 1 { reason = $0; grab = 2 }
    notrun && grab == 0 && /: Skipped$/ { grab = 1 }
    notrun && /<\/testcase>/ {
      if (reason == "" || reason ~ /^\[  SKIPPED \]/) reason = "(no reason given)"
      print name ": " reason; notrun = 0
    }
  ' "$1" | sed -e 's/&lt;/</g; s/&gt;/>/g; s/&quot;/"/g; s/&apos;/'"'"'/g; s/&amp;/\&/g'
}

# Every test of a ctest JUnit file that ctest counted as skipped although it failed: a failure
# in a suite's set-up makes googletest skip the suite's tests, and ctest's skip pattern then
# wins over the failed exit status.
failed_but_skipped() {
  awk '
    /<testcase / {
      name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name)
      notrun = ($0 ~ /status="notrun"/); failed = 0
    }
    notrun && /\[  FAILED  \]/ { failed = 1 }
    notrun && /<\/testcase>/ { if (failed) print name; notrun = 0 }
  ' "$1"
}

skipped=()
reasons=()
for kind in release asan tsan; do
  echo "=== $kind build"
  scripts/build.sh "$kind"
  echo "=== $kind tests"
  out="build/$kind/ctest-output.txt"
  junit="$PWD/build/$kind/ctest-junit.xml"
  rm -f "$junit"
  status=0
  ctest --test-dir "build/$kind" -j "$(nproc)" --output-on-failure --timeout 600 \
    --output-junit "$junit" | tee "$out" || status=$?
  mapfile -t failed < <(failed_but_skipped "$junit" 2>/dev/null)
  if [ "${#failed[@]}" -ne 0 ]; then
    echo "=== $kind: ${#failed[@]} tests failed in their suite's set-up (counted as skipped by ctest):"
    printf '  %s\n' "${failed[@]}"
    [ "$status" -ne 0 ] || status=1
  fi
  mapfile -t why < <(skip_reasons "$junit" 2>/dev/null)
  skipped+=("$kind: ${#why[@]}")
  for line in "${why[@]}"; do reasons+=("$kind: $line"); done
  echo "=== $kind: ${#why[@]} tests skipped"
  [ "${#why[@]}" -eq 0 ] || printf '  %s\n' "${why[@]}"
  [ "$status" -eq 0 ] || exit "$status"
done

echo "=== fuzz targets (30 s each, in parallel)"
scripts/fuzz.sh 30

echo "=== skipped tests (${skipped[*]})"
[ "${#reasons[@]}" -eq 0 ] || printf '  %s\n' "${reasons[@]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "=== not run as root: the tests that need root were skipped (${skipped[*]}); run as root to include them"
fi
