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
Xvfb ":${DISPLAY_NUM}" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
XVFB_PID=$!
export DISPLAY=":${DISPLAY_NUM}"

(cd build-tests && ctest --output-on-failure -j"$JOBS")

if [ -x build-tests/kavrol_bench ]; then
  build-tests/kavrol_bench --benchmark_min_time=0.05
fi
