#!/usr/bin/env bash
# Builds every preset and runs every test: first the checks of the tree (the
# layer order of the includes, the formatting), then natively on the
# simulated machine, the same unit tests under AddressSanitizer with
# UndefinedBehaviorSanitizer and under ThreadSanitizer, the fuzz targets for
# a bounded time each (clang, libFuzzer, sanitizers), and the Windows build
# under Wine.
#
# A failed check does not stop the builds and tests (their results are worth
# having too); the script still ends with exit code 1 and names the failed
# checks last. A failed build or test ends it at once.
set -euo pipefail
cd "$(dirname "$0")/.."

# Runs a step and says how long it took.
step() {
  local start=$SECONDS status=0
  "$@" || status=$?
  echo "test.sh: '$*' took $((SECONDS - start)) s$( ((status == 0)) || echo ", exit code $status")"
  return $status
}

failed_checks=()
check() {
  step bash "$@" || failed_checks+=("$*")
}

step bash scripts/install-deps.sh

check scripts/check-layers-test.sh
check scripts/check-layers.sh
check scripts/check-format.sh

step cmake --preset linux
step cmake --build --preset linux
step ctest --preset linux

for preset in asan tsan; do
  step cmake --preset $preset
  step cmake --build --preset $preset
  step ctest --preset $preset
done

step cmake --preset fuzz
step cmake --build --preset fuzz
step ctest --preset fuzz

step cmake --preset windows
step cmake --build --preset windows
step ctest --preset windows

if ((${#failed_checks[@]})); then
  echo "test.sh: every build and test passed, but these checks failed (their messages are above):"
  printf '  %s\n' "${failed_checks[@]}"
  exit 1
fi
echo "test.sh: every check, build and test passed"
