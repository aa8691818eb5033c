#!/usr/bin/env bash
# End-to-end and robustness run of the stand-alone app, the way a person meets it: on a
# virtual display (Xvfb, no window manager) and a real audio server (JACK with its dummy
# backend), driven with xdotool, seen through screenshots and heard through a recording of
# what the app sends to JACK.
#
# Usage: scripts/app-test.sh [--readme-screenshot] BUILD_DIR [ASAN_BUILD_DIR]
#   BUILD_DIR       a configured build folder whose KAVROL_Standalone target is (or is
#                   brought) up to date; its app gets the whole run.
#   ASAN_BUILD_DIR  optional: a build folder configured with the sanitizers; its app gets
#                   the robustness run once more.
#   --readme-screenshot  also copy the main window's screenshot to docs/screenshot.png.
# Environment: KAVROL_APP_TEST_SEED (seed of the random input; default: from the clock),
#   KAVROL_APP_TEST_SECONDS (length of each robustness run; default 60).
#
# Prints one line per check and a closing "N passed, M failed" line; exits non-zero on any
# failure. Screenshots, recordings and logs stay in BUILD_DIR/app-test. Every process the
# script starts is stopped by its PID when it ends.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"

README_SHOT=0
if [ "${1:-}" = "--readme-screenshot" ]; then README_SHOT=1; shift; fi
BUILD_DIR="${1:?usage: scripts/app-test.sh [--readme-screenshot] BUILD_DIR [ASAN_BUILD_DIR]}"
ASAN_DIR="${2:-}"
SEED="${KAVROL_APP_TEST_SEED:-$(( $(date +%s) % 100000 ))}"
FUZZ_SECONDS="${KAVROL_APP_TEST_SECONDS:-60}"

[ -d "$BUILD_DIR" ] || { echo "app test: no build folder $BUILD_DIR" >&2; exit 1; }
BUILD_DIR="$(cd "$BUILD_DIR" && pwd)"
if [ -n "$ASAN_DIR" ]; then
  [ -d "$ASAN_DIR" ] || { echo "app test: no build folder $ASAN_DIR" >&2; exit 1; }
  ASAN_DIR="$(cd "$ASAN_DIR" && pwd)"
fi
OUT="$BUILD_DIR/app-test"
rm -rf "$OUT"
mkdir -p "$OUT"
WORK="$(mktemp -d)"
T0=$(date +%s)

# ---------------------------------------------------------------- bookkeeping
PASSED=0
FAILED=0
PIDS=()
pass() { PASSED=$((PASSED + 1)); echo "PASS $1"; }
fail() { FAILED=$((FAILED + 1)); echo "FAIL $1${2:+: $2}"; }
check() { # name condition-result(0/1) detail
  if [ "$2" = 0 ]; then pass "$1"; else fail "$1" "${3:-}"; fi
}
note() { echo "     $*"; }

track() { PIDS+=("$1"); }
stop_pid() { # pid: TERM, then KILL after a bounded wait
  local pid="$1"
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 40); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}
cleanup() {
  local i
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do stop_pid "${PIDS[$i]}"; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

finish() {
  echo "app test: $(( $(date +%s) - T0 )) s, files in $OUT"
  echo "$PASSED passed, $FAILED failed"
  [ "$FAILED" = 0 ]
  exit $?
}

# poll SECONDS CMD...: runs CMD every 0.25 s until it succeeds; fails after SECONDS.
poll() {
  local limit=$(( $1 * 4 )) i
  shift
  for ((i = 0; i < limit; i++)); do
    "$@" && return 0
    sleep 0.25
  done
  return 1
}

# ---------------------------------------------------------------- the apps
APP=""
ASAN_APP=""
find_app() { # build folder -> path of its stand-alone app (any configuration)
  local f
  for f in "$1"/KAVROL_artefacts/*/Standalone/KAVROL; do [ -x "$f" ] && { echo "$f"; return 0; }; done
  return 1
}
JOBS="$(nproc)"
# The app is part of the normal build; bring it up to date when a faster test build left it out.
cmake --build "$BUILD_DIR" --target KAVROL_Standalone -j"$JOBS" >"$OUT/build.log" 2>&1 \
  || { cat "$OUT/build.log"; fail "app build" "see $OUT/build.log"; finish; }
APP="$(find_app "$BUILD_DIR")" || { fail "app build" "no stand-alone app in $BUILD_DIR"; finish; }
if [ -n "$ASAN_DIR" ]; then
  # The sanitizer build already holds the whole library; the app adds the stand-alone wrapper
  # and one link.
  if cmake --build "$ASAN_DIR" --target KAVROL_Standalone -j"$JOBS" >"$OUT/build-asan.log" 2>&1; then
    ASAN_APP="$(find_app "$ASAN_DIR")" || fail "sanitizer app build" "no stand-alone app in $ASAN_DIR"
  else
    fail "sanitizer app build" "see $OUT/build-asan.log"
  fi
fi

# ---------------------------------------------------------------- display and audio server
for tool in Xvfb xdotool xprop import convert compare jackd jack_rec jack_lsp jack_wait sox; do
  command -v "$tool" >/dev/null || { fail "tools" "$tool is missing (scripts/setup.sh installs it)"; finish; }
done

DISPLAY_NUM=140
while [ -e "/tmp/.X${DISPLAY_NUM}-lock" ] || [ -e "/tmp/.X11-unix/X${DISPLAY_NUM}" ]; do
  DISPLAY_NUM=$((DISPLAY_NUM + 1))
done
Xvfb ":${DISPLAY_NUM}" -screen 0 1280x1024x24 -nolisten tcp -noreset >"$OUT/xvfb.log" 2>&1 &
track $!
export DISPLAY=":${DISPLAY_NUM}"
poll 20 test -S "/tmp/.X11-unix/X${DISPLAY_NUM}" || { fail "virtual display" "Xvfb did not start"; finish; }
poll 20 xprop -root >/dev/null 2>&1 || { fail "virtual display" "the display does not answer"; finish; }
# Without a window manager the window-manager atoms do not exist yet, and the framework would
# set window properties with no atom, which the server refuses; creating them once is enough
# on a display that keeps its atoms (-noreset).
for atom in WM_PROTOCOLS WM_TAKE_FOCUS WM_DELETE_WINDOW _NET_WM_PING WM_CHANGE_STATE WM_STATE \
            _NET_WM_WINDOW_TYPE _NET_WM_WINDOW_TYPE_NORMAL _NET_WM_WINDOW_TYPE_COMBO \
            _NET_WM_STATE _NET_WM_STATE_HIDDEN; do
  xprop -root -f _KAVROL_ATOM 32a -set _KAVROL_ATOM "$atom"
done
xprop -root -remove _KAVROL_ATOM

export JACK_DEFAULT_SERVER="kavrol-app-test-$$" JACK_NO_START_SERVER=1 JACK_NO_AUDIO_RESERVATION=1
jackd --no-realtime -n "$JACK_DEFAULT_SERVER" -d dummy -r 44100 -p 512 >"$OUT/jackd.log" 2>&1 &
track $!
poll 20 jack_lsp system:playback_1 >/dev/null 2>&1 \
  || { cat "$OUT/jackd.log"; fail "audio server" "JACK did not start"; finish; }
pass "virtual display $DISPLAY and JACK server $JACK_DEFAULT_SERVER (dummy backend, 44100 Hz) started"

# ---------------------------------------------------------------- user folders and fixtures
HOME="$WORK/home"
XDG_CONFIG_HOME="$WORK/home/.config"
TMPDIR="$WORK/tmp"
KAVROL_PRESET_DIR="$WORK/presets"
KAVROL_CC_PRESET_DIR="$WORK/cc_presets"
KAVROL_SLICE_DIR="$WORK/slices"
export HOME XDG_CONFIG_HOME TMPDIR KAVROL_PRESET_DIR KAVROL_CC_PRESET_DIR KAVROL_SLICE_DIR
LOOPS="$WORK/loops"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$TMPDIR" "$KAVROL_PRESET_DIR" "$KAVROL_CC_PRESET_DIR" \
         "$KAVROL_SLICE_DIR" "$LOOPS"

# make_loop FILE SECONDS HIT-TIMES...: a mono 44.1 kHz loop of drum-like hits (a noise burst
# over a falling thump) at the given times, over a quiet low hum so that every part of the
# waveform shows.
make_loop() {
  local file="$1" len="$2" t n=0 args=()
  shift 2
  sox -n -r 44100 -c 1 -b 16 "$WORK/hit.wav" synth 0.09 whitenoise synth 0.09 sine mix 180-60 \
      fade q 0.001 0.09 0.085 gain -n -4
  sox -n -r 44100 -c 1 -b 16 "$WORK/bed.wav" synth "$len" sine 90 gain -n -26
  args=(-v 1 "$WORK/bed.wav")
  for t in "$@"; do
    sox "$WORK/hit.wav" "$WORK/hit$n.wav" pad "$t"
    args+=(-v 1 "$WORK/hit$n.wav")
    n=$((n + 1))
  done
  sox -V1 -m "${args[@]}" -b 16 "$file" trim 0 "$len"
}
# The main loop: 2 s at 120 BPM (from its name and its length), eight hits placed unevenly so
# that onset slicing and even slicing put their markers in different places.
FIX_A="$LOOPS/a_break_120bpm.wav"
make_loop "$FIX_A" 2 0 0.25 0.375 0.5 1.0 1.25 1.5 1.75
make_loop "$LOOPS/b_loop_140bpm.wav" 1.7142857 0 0.2142857 0.4285714 0.6428571 0.8571429 1.0714286 1.2857143 1.5
make_loop "$LOOPS/c_beat_100bpm.wav" 2.4 0 0.6 1.2 1.5 1.8
# Things a folder holds too: a WAV cut short inside its data, and a text file.
head -c 3000 "$LOOPS/c_beat_100bpm.wav" >"$LOOPS/d_cut_short.wav"
echo "not audio" >"$LOOPS/e_notes.txt"
EVEN8="0.125 0.25 0.375 0.5 0.625 0.75 0.875"
ONSET8="0.125 0.1875 0.25 0.5 0.625 0.75 0.875"

# The stand-alone's own settings (JUCE keeps them in ~/.config/KAVROL.settings on Linux): its
# audio output goes to the JACK server's playback ports.
cat >"$XDG_CONFIG_HOME/KAVROL.settings" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>

<PROPERTIES>
  <VALUE name="audioSetup">
    <DEVICESETUP deviceType="JACK" audioOutputDeviceName="system" audioInputDeviceName=""
                 audioDeviceRate="44100.0" audioDeviceBufferSize="512"/>
  </VALUE>
  <VALUE name="shouldMuteInput" val="1"/>
</PROPERTIES>
EOF
[ "$XDG_CONFIG_HOME" = "$HOME/.config" ] || cp "$XDG_CONFIG_HOME/KAVROL.settings" "$HOME/.config/"

# ---------------------------------------------------------------- driving the app
APP_PID=""
WID=""
X0=0
Y0=0
RUN_APP=""

# start_app APP NAME [ENV=VALUE...]: starts the app and waits for its window (bounded).
start_app() {
  local app="$1" name="$2"
  shift 2
  env "$@" "$app" >"$OUT/$name.log" 2>&1 &
  APP_PID=$!
  track "$APP_PID"
  RUN_APP="$name"
  WID=""
  local i
  for ((i = 0; i < 480; i++)); do
    kill -0 "$APP_PID" 2>/dev/null || return 1
    WID="$(xdotool search --onlyvisible --name '^KAVROL$' 2>/dev/null | head -n 1)"
    [ -n "$WID" ] && break
    sleep 0.25
  done
  [ -n "$WID" ] || return 1
  # The editor (840 by 550) fills the window below the framework's title bar; the window's
  # border is the same on the left, the right and the bottom.
  local geo w h
  geo="$(xdotool getwindowgeometry "$WID")"
  w="$(echo "$geo" | awk '/Geometry/ { split($2, a, "x"); print a[1] }')"
  h="$(echo "$geo" | awk '/Geometry/ { split($2, a, "x"); print a[2] }')"
  X0=$(( (w - 840) / 2 ))
  Y0=$(( h - 550 - X0 ))
  [ "$X0" -ge 0 ] && [ "$Y0" -ge 0 ]
}

app_alive() { [ -n "$APP_PID" ] && kill -0 "$APP_PID" 2>/dev/null; }
window_mapped() { xwininfo -id "$WID" 2>/dev/null | grep -q "IsViewable"; }

# quit_app: closes the window with the close button of its title bar, as a user does, and
# waits for the process to end (bounded). Leaves the exit status in APP_STATUS.
APP_STATUS=""
quit_app() {
  local limit="${1:-30}" w
  w="$(xdotool getwindowgeometry "$WID" | awk '/Geometry/ { split($2, a, "x"); print a[1] }')"
  xdotool mousemove --window "$WID" $(( w - 17 )) 13 click 1
  if ! poll "$limit" bash -c "! kill -0 $APP_PID 2>/dev/null"; then
    APP_STATUS="still running"
    stop_pid "$APP_PID"
    wait "$APP_PID" 2>/dev/null
    APP_PID=""
    return 1
  fi
  wait "$APP_PID"
  APP_STATUS=$?
  APP_PID=""
  [ "$APP_STATUS" = 0 ]
}

# Mouse and keys, in editor coordinates. After a click the pointer moves to the title, where
# hovering changes nothing, so that screenshots show no hover highlight.
park() { xdotool mousemove --window "$WID" $((X0 + 100)) $((Y0 + 30)); }
click() { # x y [button]
  xdotool mousemove --window "$WID" $((X0 + $1)) $((Y0 + $2)) click "${3:-1}"
  sleep 0.05
  park
}
focus_editor() { # keyboard focus to the editor: focus the window, click its background
  xdotool windowfocus "$WID" 2>/dev/null
  click 5 300
}
key() { xdotool key --delay 60 "$@"; }

# shot NAME: screenshot of the editor (editor coordinates) into OUT/NAME.png; the whole
# window goes to OUT/NAME-window.png.
shot() {
  import -window "$WID" "$OUT/$1-window.png" 2>/dev/null || return 1
  convert "$OUT/$1-window.png" -crop "840x550+$X0+$Y0" +repage "$OUT/$1.png"
}
# px FILE X Y: the pixel's colour as rrggbb.
px() { convert "$1" -format "%[hex:p{$2,$3}]" info: 2>/dev/null | cut -c1-6 | tr 'A-F' 'a-f'; }
# frac FILE X Y W H COLOUR [FUZZ%]: share (0..1) of the region's pixels within FUZZ of COLOUR.
frac() {
  convert "$1" -crop "$4x$5+$2+$3" +repage -alpha off -fuzz "${7:-6}%" \
    -fill white -opaque "#$6" -fill black +opaque white -colorspace gray -format '%[fx:mean]' info:
}
# differs A B X Y W H: number of pixels of the region that differ between two screenshots.
differs() {
  convert "$1" -crop "$5x$6+$3+$4" +repage "$WORK/da.png"
  convert "$2" -crop "$5x$6+$3+$4" +repage "$WORK/db.png"
  compare -metric AE -fuzz 4% "$WORK/da.png" "$WORK/db.png" null: 2>&1 | awk '{ print int($1) }'
}
gt() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a > b) }'; }

# Slice markers: the waveform view (10, 105, 820, 150) draws each inner marker with a filled
# 13 by 12 box at its top, in the marker colour 0xff5b5c44. marker_xs FILE prints the
# centres of the boxes found on the first row of boxes, as positions (0..1) of the view.
marker_xs() {
  convert "$1" -crop "820x1+10+107" +repage -alpha off txt:- 2>/dev/null | awk '
    /^[0-9]/ {
      split($1, a, /[,:]/); x = a[1]
      hit = ($3 ~ /^#5[A-Ca-c]5[B-Db-d]4[3-5]/)
      if (hit && start < 0) start = x
      if (!hit && start >= 0) { printf "%.4f ", ((start + x - 1) / 2 + 0.5) / 820; start = -1 }
    }
    BEGIN { start = -1 }
    END { if (start >= 0) printf "%.4f ", ((start + 819) / 2 + 0.5) / 820; print "" }'
}
# markers_match FOUND EXPECTED: same count and every marker within 7 px of its place.
markers_match() {
  awk -v f="$1" -v e="$2" 'BEGIN {
    nf = split(f, F, " "); ne = split(e, E, " ")
    if (nf != ne) exit 1
    for (i = 1; i <= ne; i++) { d = (F[i] - E[i]) * 820; if (d < -7 || d > 7) exit 1 }
    exit 0 }'
}
expect_markers() { # NAME EXPECTED SECONDS: polls screenshots until the markers are in place
  local name="$1" expected="$2" limit=$(( $3 * 4 )) i found=""
  for ((i = 0; i < limit; i++)); do
    shot "$name" && found="$(marker_xs "$OUT/$name.png")"
    markers_match "$found" "$expected" && return 0
    sleep 0.25
  done
  note "markers at: ${found:-none}; expected: $expected"
  return 1
}

# The waveform's middle band: share of pixels that are not background. A loaded loop draws a
# line in every column there; the empty view shows only its one line of text.
wave_fill() { awk -v v="$(frac "$1" 14 176 812 8 1d2025 6)" 'BEGIN { printf "%.3f", 1 - v }'; }

# record SECONDS FILE: what the app sends to JACK; level FILE: its RMS amplitude.
record() {
  jack_rec -f "$2" -d "$1" KAVROL:out_1 KAVROL:out_2 >/dev/null 2>&1 &
  local pid=$!
  track "$pid"
  wait "$pid"
}
level() { sox "$1" -n stat 2>&1 | awk '/^RMS +amplitude/ { print $3 }'; }
# sound_until above|below THRESHOLD SECONDS NAME: records one-second pieces until the level
# is above (or below) the threshold; bounded.
LAST_LEVEL=""
sound_until() {
  local mode="$1" threshold="$2" limit="$3" name="$4" i
  for ((i = 0; i < limit; i++)); do
    record 1 "$OUT/$name.wav"
    LAST_LEVEL="$(level "$OUT/$name.wav")"
    [ -n "$LAST_LEVEL" ] || continue
    if [ "$mode" = above ]; then gt "$LAST_LEVEL" "$threshold" && return 0
    else gt "$threshold" "$LAST_LEVEL" && return 0; fi
  done
  return 1
}

# ================================================================ end-to-end run
BG=1d2025
OUTLINE=fdf4b2
if ! start_app "$APP" app-first; then
  fail "app starts and shows its window \"KAVROL\"" "see $OUT/app-first.log"
  finish
fi
pass "app starts and shows its window \"KAVROL\" (editor at $X0,$Y0 in the window)"

poll 20 bash -c "jack_lsp -c KAVROL:out_1 2>/dev/null | grep -q system:playback_1"
check "app's output is connected to the JACK server (KAVROL:out_1 -> system:playback_1)" $? \
  "$(jack_lsp -c 2>/dev/null | tr '\n' ' ')"

# Background and outline: painting may lag the mapping a little, so poll.
frame_ok() {
  shot start || return 1
  local f="$OUT/start.png" p
  for p in "0 0" "1 1" "0 300" "1 300" "839 300" "838 300" "420 549" "420 548" "420 0" "420 1"; do
    [ "$(px "$f" $p)" = "$OUTLINE" ] || return 1
  done
  for p in "5 5" "5 300" "834 300" "420 545" "2 300" "837 300"; do
    [ "$(px "$f" $p)" = "$BG" ] || return 1
  done
}
poll 20 frame_ok
check "editor background is 0xff1d2025 with a 2 px 0xfffdf4b2 outline" $? \
  "corner $(px "$OUT/start.png" 0 0), inside $(px "$OUT/start.png" 5 300)"

FILL="$(wave_fill "$OUT/start.png")"
gt 0.3 "$FILL"
check "waveform area (10,105,820,150) is empty before a load" $? "non-background share $FILL"
finish
