#!/usr/bin/env bash
# Runs a test binary in shards at once (gtest's own sharding), each with user folders of
# its own under <work dir>. While they run, a line every 30 s tells how many tests have
# ended. As each shard ends its output is shown as --gtest_brief shows it (the tests' own
# output, failures and the totals), but with a test that never ended (a crash, a
# sanitizer report) named above what it printed, and without the MP3 decoder's own
# messages (scripts/drop-library-noise.sh). Any failing shard fails the run.
# Usage: scripts/run-shards.sh <work dir> <shards> <binary> [gtest arguments...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
runs="$1" shards="$2" binary="$3"
shift 3
mkdir -p "$runs"

# The shard's log as --gtest_brief would show it, with a test that did not end named.
condense() {
  LC_ALL=C awk '
    function endTest(show) { if (show) print pending; printf "%s", output; pending = ""; output = ""; inTest = 0 }
    /^\[ RUN      \] / { if (inTest) endTest(1); pending = $0; inTest = 1; next }
    inTest && (/^\[       OK \] .*\([0-9]+ ms\)$/ || /^\[  SKIPPED \] .*\([0-9]+ ms\)$/) { endTest(0); next }
    inTest && /^\[  FAILED  \] .*\([0-9]+ ms\)$/ { endTest(1); print; next }
    inTest { output = output $0 "\n"; next }
    /^$/ || /^\[----------\] / || /^\[==========\] Running / || /^Note: (Google Test filter = |This is test shard )/ { next }
    { print }
    END { if (inTest) endTest(1) }' "$1"
}

total="$("$binary" --gtest_list_tests "$@" 2>/dev/null | grep -c '^  ' || true)"
ended() { cat "$runs"/*.log 2>/dev/null | LC_ALL=C grep -cE '^\[ +(OK|FAILED|SKIPPED) +\] .*\([0-9]+ ms\)$' || true; }

pids=()
for ((i = 0; i < shards; i++)); do
  own="$runs/$i"
  mkdir -p "$own/home" "$own/config" "$own/tmp"
  HOME="$own/home" XDG_CONFIG_HOME="$own/config" TMPDIR="$own/tmp" \
  KAVROL_PRESET_DIR="$own/presets" KAVROL_CC_PRESET_DIR="$own/cc_presets" KAVROL_SLICE_DIR="$own/slices" \
  GTEST_TOTAL_SHARDS="$shards" GTEST_SHARD_INDEX="$i" \
    "$binary" "$@" >"$runs/$i.log" 2>&1 &
  pids+=($!)
done

start=$SECONDS next=$((SECONDS + 30)) running=$shards failed=0
declare -A done_shard=()
while [ "$running" -gt 0 ]; do
  for ((i = 0; i < shards; i++)); do
    [ -z "${done_shard[$i]:-}" ] || continue
    kill -0 "${pids[$i]}" 2>/dev/null && continue
    status=0
    wait "${pids[$i]}" || status=$?
    done_shard[$i]=1
    running=$((running - 1))
    if [ "$status" = 0 ]; then outcome="passed"; else outcome="FAILED (status $status)"; failed=1; fi
    echo "--- shard $((i + 1)) of $shards $outcome after $((SECONDS - start)) s; $running still running"
    condense "$runs/$i.log" | bash "$here/drop-library-noise.sh" "shard $((i + 1))"
  done
  if [ "$running" -gt 0 ] && [ "$SECONDS" -ge "$next" ]; then
    echo "... $(ended) of $total tests ended after $((SECONDS - start)) s; $running of $shards shards running"
    next=$((SECONDS + 30))
  fi
  [ "$running" -gt 0 ] && sleep 1
done
exit "$failed"
