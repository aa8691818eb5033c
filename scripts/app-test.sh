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

# Editor features that some checks need and that the app does not have yet. A group of checks
# that needs one of them is reported as SKIP with the missing feature, never as passed;
# remove a name here once its feature is in the app.
MISSING=" ${KAVROL_APP_TEST_MISSING-} "
SKIPPED=0
# want "GROUP (n checks)" FEATURE...: true when the app has every feature, else prints SKIP.
want() {
  local group="$1" f lacking=""
  shift
  for f; do [[ "$MISSING" == *" $f "* ]] && lacking="$lacking $f"; done
  [ -z "$lacking" ] && return 0
  SKIPPED=$((SKIPPED + 1))
  echo "SKIP $group: the editor's${lacking} not in the app yet"
  return 1
}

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
  [ "$SKIPPED" = 0 ] || echo "$SKIPPED groups of checks skipped (KAVROL_APP_TEST_MISSING=\"${MISSING# }\")"
  echo "$PASSED passed, $FAILED failed"
  [ "$FAILED" = 0 ]
  exit $?
}

# poll SECONDS CMD...: runs CMD every 0.2 s until it succeeds; fails once SECONDS have passed.
poll() {
  local end=$(( $(date +%s) + $1 ))
  shift
  while :; do
    "$@" && return 0
    [ "$(date +%s)" -ge "$end" ] && return 1
    sleep 0.2
  done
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
for tool in Xvfb xdotool xprop xwininfo import convert compare jackd jack_rec jack_lsp jack_wait sox; do
  command -v "$tool" >/dev/null || { fail "tools" "$tool is missing (scripts/setup.sh installs it)"; finish; }
done

# Xvfb picks a free display number itself and writes it to the given descriptor.
Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp -noreset 5>"$WORK/display" >"$OUT/xvfb.log" 2>&1 &
track $!
poll 20 test -s "$WORK/display" || { fail "virtual display" "Xvfb did not start"; finish; }
export DISPLAY=":$(head -n 1 "$WORK/display")"
poll 20 xprop -root >/dev/null 2>&1 || { fail "virtual display" "the display does not answer"; finish; }
# Without a window manager the window-manager atoms do not exist yet; create them.
bash scripts/prepare-display.sh || { fail "virtual display" "its window-manager atoms could not be made"; finish; }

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
  # -R seeds sox's noise generator with a fixed number: the same loops, and so the same
  # onsets, on every run.
  sox -R -n -r 44100 -c 1 -b 16 "$WORK/hit.wav" synth 0.09 whitenoise synth 0.09 sine mix 180-60 \
      fade q 0.001 0.09 0.085 gain -n -4
  sox -R -n -r 44100 -c 1 -b 16 "$WORK/bed.wav" synth "$len" sine 90 gain -n -26
  args=(-v 1 "$WORK/bed.wav")
  for t in "$@"; do
    sox -R "$WORK/hit.wav" "$WORK/hit$n.wav" pad "$t"
    args+=(-v 1 "$WORK/hit$n.wav")
    n=$((n + 1))
  done
  sox -R -V1 -m "${args[@]}" -b 16 "$file" trim 0 "$len"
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
EVEN16="$(awk 'BEGIN { for (i = 1; i < 16; i++) printf "%g ", i / 16 }')"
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

# start_app APP NAME [ENV=VALUE...]: starts the app and waits for its window (bounded). It
# runs in START_DIR (default: the temporary folder, where the app's file chooser then
# starts) and is given the arguments in START_ARGS (default: none).
START_DIR=""
START_ARGS=()
start_app() {
  local app="$1" name="$2"
  shift 2
  (cd "${START_DIR:-$WORK}" && exec env "$@" "$app" "${START_ARGS[@]}") >"$OUT/$name.log" 2>&1 &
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
  window_size "$WID"
  X0=$(( (W - 840) / 2 ))
  Y0=$(( H - 550 - X0 ))
  [ "$X0" -ge 0 ] && [ "$Y0" -ge 0 ]
}

app_alive() { [ -n "$APP_PID" ] && kill -0 "$APP_PID" 2>/dev/null; }
window_mapped() { xwininfo -id "$WID" 2>/dev/null | grep -q "IsViewable"; }
# window_size WINDOW: sets W and H to the window's size.
window_size() {
  read -r W H < <(xdotool getwindowgeometry "$1" | awk '/Geometry/ { split($2, a, "x"); print a[1], a[2] }')
}

# What the display and the app looked like when it stopped answering or did not quit: the
# window tree and, when gdb is there, every thread's stack, in OUT/NAME-stuck.txt.
stuck_report() {
  local f="$OUT/$1-stuck.txt"
  { echo "== windows"; xwininfo -root -tree 2>&1
    if command -v gdb >/dev/null && app_alive; then
      echo "== threads"
      timeout 60 gdb -p "$APP_PID" -batch -nx -ex "set pagination off" -ex "thread apply all bt" 2>&1
    fi; } >"$f"
  note "windows and stacks: $f"
}

# quit_app: closes the window with the close button of its title bar, as a user does, and
# waits for the process to end (bounded). Leaves the exit status in APP_STATUS.
APP_STATUS=""
quit_app() {
  local limit="${1:-30}"
  window_size "$WID"
  xdotool mousemove --window "$WID" $(( W - 17 )) 13 click 1
  if ! poll "$limit" bash -c "! kill -0 $APP_PID 2>/dev/null"; then
    APP_STATUS="still running"
    stuck_report "$RUN_APP-quit"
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
# A playhead (a 2 px line drawn over the markers) may cross a box: runs of box colour
# apart by at most 3 px are one box. Boxes of markers 50 ms apart are further apart.
marker_xs() {
  convert "$1" -crop "820x1+10+107" +repage -alpha off txt:- 2>/dev/null | awk '
    function flush() { if (start >= 0) printf "%.4f ", ((start + last) / 2 + 0.5) / 820; start = -1 }
    /^[0-9]/ {
      split($1, a, /[,:]/); x = a[1]
      if ($3 ~ /^#5[A-Ca-c]5[B-Db-d]4[3-5]/) {
        if (start >= 0 && x - last > 4) flush()
        if (start < 0) start = x
        last = x
      }
    }
    BEGIN { start = -1 }
    END { flush(); print "" }'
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
  local name="$1" expected="$2" end=$(( $(date +%s) + $3 )) found=""
  while :; do
    shot "$name" && found="$(marker_xs "$OUT/$name.png")"
    markers_match "$found" "$expected" && return 0
    [ "$(date +%s)" -ge "$end" ] && break
    sleep 0.2
  done
  note "markers at: ${found:-none}; expected: $expected"
  return 1
}

# The waveform's middle band: share of pixels that are not background. A loaded loop draws a
# line in every column there; the empty view shows only its one line of text.
wave_fill() { awk -v v="$(frac "$1" 14 176 812 8 1d2025 6)" 'BEGIN { printf "%.3f", 1 - v }'; }
loaded() { shot loaded && gt "$(wave_fill "$OUT/loaded.png")" 0.85; }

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

# The user turns to something else while the app starts: once the app has taken the focus
# for itself, the focus goes to the root window, out of the app, and the app's window is
# not focused again until it is clicked.
ROOT_WID="$(xwininfo -root | awk '/Window id:/ { print $4 }')"
app_focused() { [ "$(xdotool getwindowfocus 2>/dev/null)" = "$WID" ]; }
poll 5 app_focused
xdotool windowfocus "$ROOT_WID" 2>/dev/null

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

# ---------------------------------------------------------------- keys after a click
# The window lost the focus at start-up; a click on a control brings it back, and the keys
# that follow are the editor's, with no click on the editor's background first.
if want "keys after a click on a control in a window without the focus (2 checks)" layout keys; then
  FOCUS_BEFORE="$(xdotool getwindowfocus 2>/dev/null)"
  shot unfocused
  click 250 30   # LET'S GO!
  key space
  start_reads_stop() { shot clicked-space && [ "$(differs "$OUT/unfocused.png" "$OUT/clicked-space.png" 760 15 70 30)" -gt 40 ]; }
  [ "$FOCUS_BEFORE" != "$WID" ] && poll 5 start_reads_stop
  check "a click on LET'S GO! in a window without the focus, then space: START reads STOP" $? \
    "focus before the click on window $FOCUS_BEFORE (the app's is $WID); see $OUT/clicked-space.png"
  click 250 30   # LET'S GO! again, back to the simple view
  key space
  start_reads_start() { shot clicked-space-again && [ "$(differs "$OUT/unfocused.png" "$OUT/clicked-space-again.png" 760 15 70 30)" -lt 20 ]; }
  poll 5 start_reads_start
  check "LET'S GO! again, then space: START reads START again" $? "see $OUT/clicked-space-again.png"
fi

# ---------------------------------------------------------------- loading through LOAD
# choose_file PATH: answers the framework's own file chooser ("Select audio file...") the way a
# person does: type the path into its file name box and press Enter (the first Enter moves the
# chooser to the file, the second opens it).
chooser_window() { xdotool search --onlyvisible --name '^Select audio file' 2>/dev/null | head -n 1; }
chooser_open() { [ -n "$(chooser_window)" ]; }
chooser_closed() { ! chooser_open; }
choose_file() {
  local cw
  poll 8 chooser_open || return 1
  cw="$(chooser_window)"
  window_size "$cw"
  xdotool windowfocus "$cw" 2>/dev/null
  # The file name box runs along the bottom of the browser, above the buttons.
  xdotool mousemove --window "$cw" $(( W / 2 )) $(( H - CHOOSER_NAME_FROM_BOTTOM )) click 1
  sleep 0.1
  xdotool key ctrl+a
  xdotool type --delay 10 "$1"
  key Return
  sleep 0.2
  key Return
  poll 4 chooser_closed
}
CHOOSER_NAME_FROM_BOTTOM=63
# cancel_chooser: closes an open chooser with its Cancel button, as a person does. Escape is no
# way out once its file name box has the keyboard focus: the box keeps that key for itself.
# Cancel sits left of the open button, a fixed distance from the bottom right corner (random
# drags may have resized the chooser).
cancel_chooser() {
  local cw
  cw="$(chooser_window)"
  [ -n "$cw" ] || return 0
  window_size "$cw"
  xdotool mousemove --window "$cw" $(( W - 157 )) $(( H - 23 )) click 1
  poll 4 chooser_closed
}

if want "loading through LOAD and the file chooser, markers, typed slice count (5 checks)" layout loading; then
  click 490 30   # LOAD
  if choose_file "$FIX_A"; then
    pass "LOAD opens the file chooser; the typed path of a fixture loop is taken"
  else
    shot chooser
    fail "LOAD opens the file chooser; the typed path of a fixture loop is taken" "see $OUT/chooser-window.png"
  fi

  poll 20 loaded
  check "waveform area shows the loop after the load" $? "non-background share $(wave_fill "$OUT/loaded.png")"
  expect_markers loaded "$EVEN16" 10
  check "slice markers of 16 even slices (the default count) at x = 10 + 820 i / 16" $?

  # A count typed into the slice-count label re-slices evenly.
  xdotool mousemove --window "$WID" $((X0 + 425)) $((Y0 + 77)) click 1
  sleep 0.3
  key ctrl+a 8 Return
  park
  expect_markers eight "$EVEN8" 10
  check "typing 8 into the slice count gives 8 even slices" $?
fi

# ---------------------------------------------------------------- playing and stopping
if want "playing and stopping: START, sound, silence (4 checks)" layout loading keys timer; then
  shot before-play
  focus_editor
  key space
  start_lit() { shot playing && [ "$(differs "$OUT/before-play.png" "$OUT/playing.png" 760 15 70 30)" -gt 40 ]; }
  poll 5 start_lit
  check "START lights up (reads STOP) after space" $?

  sound_until above 0.01 10 playing
  check "sound on the JACK output while the sequencer runs" $? "RMS $LAST_LEVEL"
  shot main
  cp "$OUT/main-window.png" "$OUT/screenshot.png"

  click 795 30   # START
  start_unlit() { shot stopped && [ "$(differs "$OUT/before-play.png" "$OUT/stopped.png" 760 15 70 30)" -lt 20 ]; }
  poll 5 start_unlit
  check "clicking START stops the sequencer (reads START again)" $?
  sound_until below 0.0005 10 stopped
  check "silence on the JACK output after the sequencer stops" $? "RMS $LAST_LEVEL"
fi

# ---------------------------------------------------------------- advanced view and effect keys
if want "advanced view and effect keys (7 checks)" layout keys timer; then
  # (with the sequencer stopped: keys switch effects without marking them as switched by hand,
  # so a running sequencer's BREAK randomiser may switch them off again at its next step)
  click 250 30   # LET'S GO!
  advanced() { shot advanced && gt "$(awk -v v="$(frac "$OUT/advanced.png" 20 274 144 30 1d2025 6)" 'BEGIN { print 1 - v }')" 0.3; }
  poll 5 advanced
  check "LET'S GO! shows the advanced view with its effect toggles" $?

  EFFECT_X=(20 184 348 512)
  EFFECT_NAME=("REVERSE!" "STRETCH!" "STUTTER!" "TAPESTOP!")
  lit_share() { frac "$1" "$2" 276 140 26 fdf4b2 6; }
  focus_editor
  for i in 0 1 2 3; do
    key $((i + 1))
    effect_lit() { shot "effect$1" && gt "$(lit_share "$OUT/effect$1.png" "${EFFECT_X[$1]}")" 0.5; }
    poll 5 effect_lit "$i"
    check "${EFFECT_NAME[$i]} lights up after key $((i + 1))" $? "lit share $(lit_share "$OUT/effect$i.png" "${EFFECT_X[$i]}")"
  done
  shot before-preserve
  key 5
  preserve_changed() { shot preserve && [ "$(differs "$OUT/before-preserve.png" "$OUT/preserve.png" 755 65 75 25)" -gt 20 ]; }
  poll 5 preserve_changed
  check "PRESERVE changes its text after key 5" $?
  key 1 2 3 4 5
  effects_off() {
    shot effects-off || return 1
    local i
    for i in 0 1 2 3; do gt 0.2 "$(lit_share "$OUT/effects-off.png" "${EFFECT_X[$i]}")" || return 1; done
  }
  poll 5 effects_off
  check "the same keys switch the effects off again" $?
fi

# ---------------------------------------------------------------- re-slicing
if want "EVEN and AUTO re-slicing (2 checks)" layout loading; then
  click 305 77   # EVEN
  expect_markers even "$EVEN8" 10
  check "EVEN keeps 8 even slices" $?
  click 230 77   # AUTO
  expect_markers auto "$ONSET8" 60
  check "AUTO moves the markers to the loop's hits (x = 10 + 820 t / 2 s)" $?
fi

# ---------------------------------------------------------------- settings panel and a preset
# The panel's slot strip: PRESET n at x = 34 + 97 (n - 1), y = 139, 85 by 21 (lit: filled
# with 0xfffdf4b2).
preset_lit_share() { frac "$1" $((34 + 97 * ($2 - 1) + 4)) 141 77 17 fdf4b2 6; }
preset2_active() { # NAME: PRESET 2 lit and PRESET 1 not
  shot "$1" && gt "$(preset_lit_share "$OUT/$1.png" 2)" 0.5 && gt 0.2 "$(preset_lit_share "$OUT/$1.png" 1)"
}
if want "settings panel (2 checks)" layout; then
  click 355 30   # SETTINGS
  panel_open() {
    shot settings || return 1
    local f="$OUT/settings.png" p
    for p in "10 300" "11 300" "828 300" "829 300" "420 60" "420 61" "420 530" "420 531"; do
      [ "$(px "$f" $p)" = "$OUTLINE" ] || return 1
    done
    [ -z "$(marker_xs "$f" | tr -d ' ')" ]
  }
  poll 5 panel_open
  check "SETTINGS opens the settings panel over (10,60,820,472)" $?
  if want "choosing a preset (1 check)" presets; then
    click 173 149  # PRESET 2
    poll 5 preset2_active preset2
    check "PRESET 2 lights up when clicked, PRESET 1 goes dark" $?
  fi
  click 355 30   # SETTINGS again
  panel_closed() { shot settings-closed && [ "$(px "$OUT/settings-closed.png" 10 300)" != "$OUTLINE" ]; }
  poll 5 panel_closed
  check "SETTINGS again closes the panel" $?
  click 250 30   # LET'S GO! (back to the simple view)
fi
[ -f "$OUT/screenshot.png" ] || cp "$OUT/start-window.png" "$OUT/screenshot.png"
[ "$README_SHOT" = 1 ] && mkdir -p "$ROOT/docs" && cp "$OUT/screenshot.png" "$ROOT/docs/screenshot.png"

# ---------------------------------------------------------------- quit and come back
if quit_app 30; then pass "closing the window quits the app cleanly"
else fail "closing the window quits the app cleanly" "status $APP_STATUS; see $OUT/app-first.log"; fi

if start_app "$APP" app-second; then
  pass "app starts again"
  if want "the loop and its slices after the restart (2 checks)" layout loading; then
    poll 20 loaded
    check "the loop came back after the restart" $? "non-background share $(wave_fill "$OUT/loaded.png")"
    expect_markers restored "$ONSET8" 10
    check "its slices came back after the restart" $?
  fi
  if want "the active preset after the restart (1 check)" layout presets; then
    click 355 30   # SETTINGS
    poll 5 preset2_active preset2-restored
    check "the active preset (2) came back after the restart" $?
    click 355 30
  fi
  quit_app 30
  check "the app quits cleanly again" $? "status $APP_STATUS"
else
  fail "app starts again" "see $OUT/app-second.log"
fi

# ---------------------------------------------------------------- names that are not UTF-8
# Started from a folder whose name is Latin-1, given such a file name and such folder
# variables (on which the framework's strings overran and the app died at start), the
# app leaves each out with a message of its own and starts as usual.
LATIN1="$WORK/$(printf 'voil\xe0 %.0s' $(seq 1 30))"
mkdir -p "$LATIN1"
START_DIR="$LATIN1"
START_ARGS=("$LATIN1/loop.wav")
if start_app "$APP" app-latin1 TMPDIR="$LATIN1" KAVROL_PRESET_DIR="$LATIN1" KAVROL_SLICE_DIR="$LATIN1"; then
  pass "app starts from a folder, with an argument and folder variables whose names are not UTF-8"
  said=$(grep -a -c -E "^KAVROL: (left out the argument|TMPDIR \(|KAVROL_PRESET_DIR \(|KAVROL_SLICE_DIR \(|the working folder \()" \
           "$OUT/app-latin1.log")
  [ "$said" = 5 ]
  check "it says once each what it left out" $? "$said of 5 messages; see $OUT/app-latin1.log"
  quit_app 30
  check "it quits cleanly" $? "status $APP_STATUS"
else
  fail "app starts from a folder, with an argument and folder variables whose names are not UTF-8" \
       "see $OUT/app-latin1.log"
  tail -n 5 "$OUT/app-latin1.log"
fi
START_DIR=""
START_ARGS=()

# ================================================================ robustness runs
# Random clicks, drags, wheel turns and keys inside the editor, with loads through the file
# chooser and steps through the fixture folder mixed in. The seed fixes the sequence of
# actions (their timing still varies from run to run).
FIXTURES=("$LOOPS/a_break_120bpm.wav" "$LOOPS/b_loop_140bpm.wav" "$LOOPS/c_beat_100bpm.wav"
          "$LOOPS/d_cut_short.wav" "$LOOPS/e_notes.txt" "$LOOPS/missing.wav")
KEYS=(space 1 2 3 4 5 6 a b c h j k q s z A J Z Left Right Up Down Tab Return Escape BackSpace
      Delete 7 8 9 0 minus period)
rnd() { echo $(( RANDOM % $1 )); }   # 0 .. n-1

# Answers a chooser that a random click opened: a fixture, or cancel.
settle_chooser() {
  chooser_open || return 0
  if [ "$(rnd 3)" = 0 ]; then
    cancel_chooser
  else
    choose_file "${FIXTURES[$(rnd ${#FIXTURES[@]})]}" || cancel_chooser
  fi
}

# How many actions of each kind a run made.
declare -A DONE
random_action() {
  local x y x2 y2 r kind
  x=$(rnd 840); y=$(rnd 550)
  r=$(rnd 100)
  case 1 in
    $(( r < 38 ))) kind=clicks ;; $(( r < 52 ))) kind=drags ;; $(( r < 62 ))) kind=wheels ;;
    $(( r < 84 ))) kind=keys ;; $(( r < 90 ))) kind=loads ;; *) kind=steps ;;
  esac
  [ "$kind" = loads ] && [[ "$MISSING" == *" loading "* ]] && kind=steps
  DONE[$kind]=$(( ${DONE[$kind]:-0} + 1 ))
  if [ "$r" -lt 28 ]; then                        # click
    xdotool mousemove --window "$WID" $((X0 + x)) $((Y0 + y)) click 1
  elif [ "$r" -lt 34 ]; then                      # secondary click on the waveform
    xdotool mousemove --window "$WID" $((X0 + 10 + $(rnd 820))) $((Y0 + 105 + $(rnd 150))) click 3
  elif [ "$r" -lt 38 ]; then                      # double click
    xdotool mousemove --window "$WID" $((X0 + x)) $((Y0 + y)) click --repeat 2 --delay 70 1
  elif [ "$r" -lt 52 ]; then                      # drag
    x2=$(rnd 840); y2=$(rnd 550)
    xdotool mousemove --window "$WID" $((X0 + x)) $((Y0 + y)) mousedown 1 \
      mousemove --window "$WID" $((X0 + (x + x2) / 2)) $((Y0 + (y + y2) / 2)) \
      mousemove --window "$WID" $((X0 + x2)) $((Y0 + y2)) mouseup 1
  elif [ "$r" -lt 62 ]; then                      # wheel
    xdotool mousemove --window "$WID" $((X0 + x)) $((Y0 + y)) click --repeat $((1 + $(rnd 4))) $((4 + $(rnd 2)))
  elif [ "$r" -lt 84 ]; then                      # keys
    key "${KEYS[$(rnd ${#KEYS[@]})]}"
  elif [ "$r" -lt 90 ] && [[ "$MISSING" != *" loading "* ]]; then   # a load through LOAD
    click 490 30
    choose_file "${FIXTURES[$(rnd ${#FIXTURES[@]})]}" || cancel_chooser
  elif [ "$r" -lt 95 ]; then                      # a step through the folder
    case $(rnd 4) in
      0) click 430 30 ;; 1) click 550 30 ;; 2) key Left ;; *) key Right ;;
    esac
  else                                            # the folder scrub slider
    xdotool mousemove --window "$WID" $((X0 + 585 + $(rnd 165))) $((Y0 + 30)) click 1
  fi
  # A click may have hit LOAD, and a key may have pressed it (Return on a focused button).
  [ "$kind" = wheels ] || settle_chooser
}

# Any window of the app with a title other than its main window: the chooser, or any other
# dialog. There is no window manager: the display holds the app's windows only.
other_window() { xdotool search --onlyvisible --name '.' 2>/dev/null | grep -vx "$WID" | head -n 1; }

# Closes whatever a random action left open (menus, the chooser and other dialogs, a text
# being edited). The chooser opens asynchronously, so one that a last click asked for may
# appear only now: wait until none has been seen for a second (bounded), closing each that
# shows up.
calm_down() {
  local i quiet=0 w
  for i in $(seq 1 50); do
    sleep 0.2
    w="$(other_window)"
    if [ -n "$w" ] && [ "$w" = "$(chooser_window)" ]; then
      cancel_chooser
      quiet=0
    elif [ -n "$w" ]; then
      xdotool windowfocus "$w" 2>/dev/null
      key Escape
      quiet=0
    else
      quiet=$((quiet + 1))
      [ "$quiet" -ge 5 ] && break
    fi
  done
  for i in 1 2 3; do
    key Escape
    sleep 0.1
  done
  xdotool mouseup 1 2>/dev/null
  focus_editor
}

# Still answering: space flips START's face, and space again flips it back.
answers() {
  local name="$1"
  calm_down
  shot "$name-probe-a" || return 1
  key space
  flipped() { shot "$name-probe-b" && [ "$(differs "$OUT/$name-probe-a.png" "$OUT/$name-probe-b.png" 760 15 70 30)" -gt 40 ]; }
  poll 10 flipped || return 1
  key space
  flipped_back() { shot "$name-probe-c" && [ "$(differs "$OUT/$name-probe-a.png" "$OUT/$name-probe-c.png" 760 15 70 30)" -lt 20 ]; }
  poll 10 flipped_back
}

robustness() { # APP NAME LABEL [ENV=VALUE...]
  local app="$1" name="$2" label="$3"
  shift 3
  if ! start_app "$app" "$name" "$@"; then
    fail "$label: app starts" "see $OUT/$name.log"
    return
  fi
  RANDOM=$SEED
  DONE=()
  local start end actions=0 alive=1
  start=$(date +%s)
  end=$((start + FUZZ_SECONDS))
  while [ "$(date +%s)" -lt "$end" ]; do
    random_action
    actions=$((actions + 1))
    app_alive || { alive=0; break; }
    if [ $((actions % 5)) = 0 ] && ! window_mapped; then alive=0; break; fi
  done
  if [ "$alive" = 1 ]; then
    pass "$label: alive with its window mapped through $actions random actions in $(( $(date +%s) - start )) s"
    note "$(for k in clicks drags wheels keys loads steps; do printf '%s %s  ' "${DONE[$k]:-0}" "$k"; done)"
  else
    local status="window unmapped"
    if ! app_alive; then wait "$APP_PID" 2>/dev/null; status="exit status $?"; fi
    fail "$label: alive with its window mapped" "gone after $actions actions ($status); see $OUT/$name.log"
    tail -n 30 "$OUT/$name.log"
    stop_pid "$APP_PID"
    APP_PID=""
    return
  fi
  if want "$label: answering afterwards (1 check)" layout keys timer; then
    answers "$name"
    local answered=$?
    check "$label: still answers input afterwards (space flips START and back)" $answered
    [ "$answered" = 0 ] || stuck_report "$name"
  fi
  quit_app 60
  check "$label: closing the window quits it cleanly" $? "status $APP_STATUS"
  ! grep -qE "ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:" "$OUT/$name.log"
  check "$label: no sanitizer report" $? "see $OUT/$name.log"
}

echo "robustness seed: $SEED (KAVROL_APP_TEST_SEED=$SEED repeats the sequence of actions)"
robustness "$APP" fuzz "robustness run"
if [ -n "$ASAN_APP" ]; then
  # Full stacks for allocations, so that leaks of system libraries that unload themselves
  # can be told apart (and suppressed) by the framework call that caused them.
  robustness "$ASAN_APP" fuzz-asan "robustness run under AddressSanitizer" \
    ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:detect_stack_use_after_return=0:fast_unwind_on_malloc=0" \
    LSAN_OPTIONS="suppressions=$ROOT/tests/sanitizers/lsan.supp:print_suppressions=0:fast_unwind_on_malloc=0" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
fi

finish
