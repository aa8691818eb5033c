#!/usr/bin/env bash
# Installs what is needed, builds the library, tests, benchmarks and app, runs the whole
# test suite and the benchmarks, then the suite again under AddressSanitizer with
# UndefinedBehaviorSanitizer and under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
bash scripts/setup.sh
# The font folder that setup filled, kept for the configure steps that run after HOME moves.
export KAVROL_FONT_DIR="${KAVROL_FONT_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kavrol-fonts}"

# ccache serves every build; its cache stays where the user keeps it (not in the
# sandbox below). Paths are hashed relative to the checkout, so two clones share hits.
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
JOBS="$(nproc)"

# Each phase's wall-clock time, printed at the end.
PHASES=()
phase() {
  local name="$1"; shift
  local start=$SECONDS
  echo "==> $name"
  "$@"
  PHASES+=("$(printf '%5ds  %s' $((SECONDS - start)) "$name")")
}
report_phases() {
  echo "==> Phase times"
  printf '%s\n' "${PHASES[@]}"
}

# Runs a test binary in twice as many shards as cores at once (gtest's own sharding; many
# tests wait on timers and threads, as in the ctest run), each with user folders of its own
# inside the sandbox; a line every 30 s tells how many tests have ended, each shard's output
# is shown as it ends, and any failing shard fails the run (scripts/run-shards.sh).
run_sharded() {
  local binary="$1"; shift
  bash scripts/run-shards.sh "$SANDBOX/shards.$(basename "$(dirname "$binary")")" $((JOBS * 2)) "$binary" "$@"
}

# The sanitizer suites: the binary in shards, but for the tests of the display's keyboard
# focus (another shard's window would take the focus from theirs), which then run alone.
# The build writes their names beside the binary.
run_sanitizer_suite() { # run_sanitizer_suite <binary> [tests left out, as a gtest filter]
  local binary="$1" skip="${2:-}" focus
  focus="$(cat "$(dirname "$binary")/display-focus-tests")"
  run_sharded "$binary" --gtest_filter="-${skip:+$skip:}$focus" &&
    echo "--- the keyboard-focus tests, alone" &&
    "$binary" --gtest_brief=1 --gtest_filter="$focus"
}

# A new build folder is made for Ninja, which starts a target's compiles while the targets
# it links are still being built; a folder made earlier keeps its generator.
generator() { [ -f "$1/CMakeCache.txt" ] || echo "-GNinja"; }

build() { # build <dir> <target or "all"> <cmake options...>
  local dir="$1" target="$2"; shift 2
  cmake -S . -B "$dir" $(generator "$dir") "$@" >/dev/null
  if [ "$target" = all ]; then
    cmake --build "$dir" -j"$JOBS"
  else
    cmake --build "$dir" --target "$target" -j"$JOBS"
  fi
}

# Tests never touch the real user folders.
SANDBOX="$(mktemp -d)"
cleanup() {
  [ -n "${XVFB_PID:-}" ] && kill "$XVFB_PID" 2>/dev/null || true
  rm -rf "$SANDBOX"
}
trap cleanup EXIT

# The library, the tests, the benchmarks and the stand-alone app, from one set of objects,
# optimised as released; line tables only (all that a crash's stack trace needs) keep the
# compile short.
phase "build (RelWithDebInfo: library, tests, benchmarks, app)" \
  build build-tests all -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVROL_SANITIZE= \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"

# Configuring again with nothing changed must leave nothing to build (the app's run command
# configures at every start): a build right after it may only walk the targets.
rebuilds_nothing() { # rebuilds_nothing <dir> <cmake options...>
  local dir="$1"; shift
  cmake -S . -B "$dir" "$@" >/dev/null
  local work
  work="$(cmake --build "$dir" -j"$JOBS" 2>&1 | grep -E 'Building|Generating|Embedding|Drawing|Linking' || true)"
  if [ -n "$work" ]; then
    echo "$work"
    echo "a configure with nothing changed made the build above run again" >&2
    return 1
  fi
}
phase "re-configure rebuilds nothing" \
  rebuilds_nothing build-tests -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVROL_SANITIZE= \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"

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

# Twice as many test processes as cores: many tests wait on timers and threads.
phase "test suite" bash -c 'cd build-tests && ctest --output-on-failure -j"$1"' _ "$((JOBS * 2))"
phase "stand-alone window" bash scripts/app-smoke.sh build-tests/KAVROL_artefacts/RelWithDebInfo/Standalone/KAVROL

# The benchmarks are a report: no row fails the run.
benchmarks() {
  echo "(A report: no row fails the run. Each BM_Goal_* row gives the ratio of the program's time to a"
  echo " reference timed in the same run, and its goal. It gives a verdict only where the measurement"
  echo " can bear one: three pairs or more whose middle half lies on one side of the goal (this run times"
  echo " one pair, the short rows seven), and elapsed times only on a machine that is not busy; otherwise"
  echo " it says \"goal not judged\" and why.)"
  KAVROL_BENCH_REPEATS=1 build-tests/kavrol_bench --benchmark_min_time=0.05
}
if [ -x build-tests/kavrol_bench ]; then
  phase "benchmarks" benchmarks
fi

# The sanitizer builds draw the artwork with the generator that build-tests made (the same
# program in every build) rather than compiling it again, and the address sanitizer build
# links build-tests' library of the framework modules it leaves uninstrumented (the same
# sources, definitions and options) rather than compiling them again.
SHARED=(-DKAVROL_ARTGEN="$(cat build-tests/artgen-path)")
PLAIN_FRAMEWORK=(-DKAVROL_PLAIN_FRAMEWORK="$(cat build-tests/plain-framework-path)")

# The same suite under AddressSanitizer + UndefinedBehaviorSanitizer; any report fails the run.
phase "build (address + undefined sanitizers)" \
  build build-asan kavrol_tests -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVROL_SANITIZE=address,undefined -DKAVROL_BUILD_BENCH=OFF "${SHARED[@]}" "${PLAIN_FRAMEWORK[@]}"
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:detect_stack_use_after_return=0"
export LSAN_OPTIONS="suppressions=$ROOT/tests/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
phase "test suite (address + undefined sanitizers)" run_sanitizer_suite build-asan/kavrol_tests
phase "parser fuzzing (address + undefined sanitizers)" bash scripts/fuzz.sh build-asan/kavrol_tests

# The suite under ThreadSanitizer, but for the long single-threaded fuzz, rate/block,
# render, analysis, resource and preset tests, which start no thread and only cost time there,
# and the decoder's tests, which start none either and bound the process's peak memory (the
# thread sanitizer's shadow memory counts in it several times over).
phase "build (thread sanitizer)" \
  build build-tsan kavrol_tests -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVROL_SANITIZE=thread -DKAVROL_BUILD_BENCH=OFF "${SHARED[@]}"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/sanitizers/tsan.supp"
phase "test suite (thread sanitizer)" run_sanitizer_suite build-tsan/kavrol_tests \
  '*Fuzz*:AudioFileDecoder.*:*RandomMutations*:RatesAndBlocks*:RenoiseInstrumentLoader.NestingDepth*:AudioCallbackRobustness.EveryBlockSize*:EmbeddedResources.*:OnsetAccuracy.*:OnsetReference.*:AnalysisGolden.*:EngineGolden.*:PresetEditorFixture.*'

# ---- Further test steps --------------------------------------------------------------
# One line each: `phase "<name>" <command...>`; a step fails the run by exiting non-zero.
# They run with the sandboxed HOME, XDG_CONFIG_HOME, TMPDIR and KAVROL_* folders and the
# virtual DISPLAY above. At hand: the app build-tests/KAVROL_artefacts/RelWithDebInfo/
# Standalone/KAVROL and the build dirs build-tests, build-asan (ASAN_/UBSAN_OPTIONS are
# exported) and build-tsan, where another target is built with
# `build <dir> <target> <the same cmake options as above>`.
# ---------------------------------------------------------------------------------------
phase "app on a display and a JACK server (end-to-end, robustness)" bash scripts/app-test.sh build-tests build-asan

report_phases
