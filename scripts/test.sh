#!/usr/bin/env bash
# Installs what is needed, builds the library, tests, benchmarks and app, and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
bash scripts/setup.sh
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
JOBS="$(nproc)"

cmake -S . -B build-tests -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-tests -j"$JOBS"

# Tests never touch the real user folders.
SANDBOX="$(mktemp -d)"
cleanup() {
  [ -n "${XVFB_PID:-}" ] && kill "$XVFB_PID" 2>/dev/null || true
  rm -rf "$SANDBOX"
}
trap cleanup EXIT
export HOME="$SANDBOX/home" XDG_CONFIG_HOME="$SANDBOX/config" TMPDIR="$SANDBOX/tmp"
export KAVROL_PRESET_DIR="$SANDBOX/presets" KAVROL_CC_PRESET_DIR="$SANDBOX/cc_presets" KAVROL_SLICE_DIR="$SANDBOX/slices"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$TMPDIR"

# A virtual display for the tests that open windows.
DISPLAY_NUM=99
while [ -e "/tmp/.X${DISPLAY_NUM}-lock" ]; do DISPLAY_NUM=$((DISPLAY_NUM + 1)); done
Xvfb ":${DISPLAY_NUM}" -screen 0 1280x1024x24 -nolisten tcp -noreset >/dev/null 2>&1 &
XVFB_PID=$!
export DISPLAY=":${DISPLAY_NUM}"
for _ in $(seq 1 100); do [ -S "/tmp/.X11-unix/X${DISPLAY_NUM}" ] && break; sleep 0.1; done
bash scripts/prepare-display.sh

(cd build-tests && ctest --output-on-failure -j"$JOBS")
bash scripts/app-smoke.sh build-tests/KAVROL_artefacts/RelWithDebInfo/Standalone/KAVROL

if [ -x build-tests/kavrol_bench ]; then
  build-tests/kavrol_bench --benchmark_min_time=0.05
fi

# The same suite under AddressSanitizer + UndefinedBehaviorSanitizer; any report fails the run.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVROL_SANITIZE=address,undefined -DKAVROL_BUILD_BENCH=OFF
cmake --build build-asan --target kavrol_tests -j"$JOBS"
ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:detect_stack_use_after_return=0" \
LSAN_OPTIONS="suppressions=$ROOT/tests/sanitizers/lsan.supp:print_suppressions=0" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
  build-asan/kavrol_tests --gtest_brief=1
bash scripts/app-test.sh build-tests build-asan

# The threading tests under ThreadSanitizer: the whole suite but the long single-threaded
# fuzz and rate/block sweeps, which only cost time there.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVROL_SANITIZE=thread -DKAVROL_BUILD_BENCH=OFF
cmake --build build-tsan --target kavrol_tests -j"$JOBS"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/sanitizers/tsan.supp" \
  build-tsan/kavrol_tests --gtest_brief=1 --gtest_filter='-*Fuzz*:RatesAndBlocks*'
