#!/usr/bin/env bash
# Runs the parsers' mutation fuzzers (and the regression cases of damaged input) for a
# bounded time in the AddressSanitizer + UndefinedBehaviorSanitizer build, where the
# framework's core, data-structure and audio-format modules are instrumented as well
# (checked first: an overflow inside the framework must be reported):
# KAVROL_FUZZ_SECONDS per parser (default 15, seven parsers). Any sanitizer report, any single allocation above 512 MB and any input that
# does not finish within KAVROL_FUZZ_HANG_SECONDS fail the run; the seed of each fuzzer
# is printed, and KAVROL_FUZZ_SEED repeats a run. The MP3 decoder's own messages about the
# damaged input (tens of thousands of lines) are left out of the output and counted.
# Usage: scripts/fuzz.sh <path to the sanitizer build's kavrol_tests>
set -euo pipefail
cd "$(dirname "$0")/.."
BIN="${1:-build-asan/kavrol_tests}"
export KAVROL_FUZZ_SECONDS="${KAVROL_FUZZ_SECONDS:-15}"
bash scripts/drop-library-noise.sh --check
# No allocation may pass the sample budget (512 MiB) and the few bytes of channel pointers
# an audio buffer keeps beside its samples: a header that claims exactly the budget is
# decoded into one buffer of that size.
ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:detect_stack_use_after_return=0:max_allocation_size_mb=513:allocator_may_return_null=0" \
LSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
  "$BIN" --gtest_brief=1 --gtest_filter='FrameworkInstrumentation*:ParserFuzz*:OutsideInput*' 2>&1 |
  bash scripts/drop-library-noise.sh "parser fuzzing"
