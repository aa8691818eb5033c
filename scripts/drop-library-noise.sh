#!/usr/bin/env bash
# A filter for test output: drops the messages that the MP3 decoder inside libsndfile
# (mpg123) prints on the error stream for every damaged MP3 frame it meets (the parser
# fuzzers and the decoder tests feed it thousands), and at the end says how many lines it
# left out. Only lines whole and exactly in the decoder's own forms go; anything else,
# a crash, a sanitizer report or a test failure among them, passes unchanged, and at once:
# each line is passed on as soon as it is read, so a long run shows its progress.
# Usage: <command> 2>&1 | bash scripts/drop-library-noise.sh [what the output is]
#        bash scripts/drop-library-noise.sh --check   (checks the filter on known lines)
set -euo pipefail

# Debian's awk (mawk) reads a pipe in large blocks and would hold the lines of a slow
# writer back until a block fills or the writer ends; -W interactive makes it read line by
# line (other awks pass lines on as they arrive).
AWK=(awk)
if awk -W version 2>/dev/null | grep -q '^mawk'; then AWK=(awk -W interactive); fi

filter() {
  LC_ALL=C "${AWK[@]}" -v what="$1" '
    /^\[src\/libmpg123\/[A-Za-z0-9_.]+:[A-Za-z0-9_]+\(\):[0-9]+\] (error|warning|note): / { dropped++; next }
    /^Note: (Trying to resync\.\.\.|Skipped [0-9]+ bytes in input\.|Hit end of \(available\) data during resync\.|Illegal Audio-MPEG-Header 0x[0-9a-f]+ at offset [0-9]+\.)$/ { dropped++; next }
    /^Warning: Xing stream size off by more than 1%, fuzzy seeking may be even more fuzzy than by design!$/ { dropped++; next }
    { print; fflush() }
    END {
      if (dropped > 0)
        printf "(%s: left out %d line%s of the MP3 decoder'"'"'s own messages about damaged MP3 input)\n", what, dropped, dropped == 1 ? "" : "s"
    }'
}

if [ "${1:-}" = --check ]; then
  noise='[src/libmpg123/layer3.c:INT123_do_layer3():1804] error: dequantization failed!
[src/libmpg123/parse.c:do_readahead():1099] warning: Cannot read next header, a one-frame stream? Duh...
Note: Trying to resync...
Note: Skipped 1024 bytes in input.
Note: Hit end of (available) data during resync.
Note: Illegal Audio-MPEG-Header 0xaaaaaaaa at offset 417.
Warning: Xing stream size off by more than 1%, fuzzy seeking may be even more fuzzy than by design!'
  kept='==4242==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x602000000011
SUMMARY: AddressSanitizer: heap-buffer-overflow (kavrol_tests+0x1234)
WARNING: ThreadSanitizer: data race (pid=4242)
tests/io/AudioFileDecoderTest.cpp:120: Failure
[  FAILED  ] AudioFileDecoder.RefusesDamagedMp3 (12 ms)
Segmentation fault (core dumped)
error: the decoder refused the file
Note: Trying to resync... and something else
[ fuzz ] audio decode[src/libmpg123/parse.c:wetwork():1242] error: Giving up resync
  [src/libmpg123/layer3.c:INT123_do_layer3():1804] error: dequantization failed!'
  got="$(printf '%s\n%s\n' "$noise" "$kept" | filter check)"
  want="$(printf '%s\n(check: left out 7 lines of the MP3 decoder'"'"'s own messages about damaged MP3 input)' "$kept")"
  if [ "$got" != "$want" ]; then
    echo "drop-library-noise: the filter dropped or kept the wrong lines:" >&2
    diff <(printf '%s\n' "$want") <(printf '%s\n' "$got") >&2 || true
    exit 1
  fi
  # A line is passed on while its writer still runs: the first line must come through
  # before the second is written.
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  mkfifo "$work/in" "$work/out"
  filter check <"$work/in" >"$work/out" &
  exec {to}>"$work/in" {from}<"$work/out"
  echo "a line of the program" >&"$to"
  line=""
  read -r -t 60 -u "$from" line || true
  echo "the last line" >&"$to"
  exec {to}>&-
  cat <&"$from" >/dev/null
  exec {from}<&-
  wait
  if [ "$line" != "a line of the program" ]; then
    echo "drop-library-noise: the filter held a line back while its writer was still running" >&2
    exit 1
  fi
  exit 0
fi

filter "${1:-output}"
