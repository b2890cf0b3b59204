#!/usr/bin/env bash
# Installs everything, builds, and runs the whole test suite twice: a normal
# build (warnings are errors) and an AddressSanitizer + UndefinedBehaviorSanitizer
# build. Both suites test the package, which is built first (a Release tree of
# its own). Exits non-zero when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
# Most tests spend their time waiting (for retry timers, slow links,
# servers), so twice as many run at once as there are cores.
test_jobs=$((2 * jobs))
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DQUILLFROST_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  scripts/xvfb-run.sh ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$test_jobs"
}

scripts/package.sh
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DQUILLFROST_SANITIZE=ON
