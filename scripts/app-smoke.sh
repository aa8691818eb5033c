#!/usr/bin/env bash
# Starts the built stand-alone app on the current display with a temporary HOME, waits
# for its window, takes a screenshot and checks the window's background and its 2 px
# outline, then asks the app to quit (SIGINT: the framework quits cleanly on it). The
# wrapper's settings file it finds is damaged (text before an element in a value, which
# the framework's properties reader crashes on): the app must move it aside, say so once
# on its error stream and start with its defaults. Before that, the app is started without
# a display (DISPLAY unset, and naming a display nobody serves): it must say so and end
# with status 1 at once, not crash in the window's creation. With no JACK server about,
# libjack's notices of the absent server must not reach the app's output.
# A second start restores a state that names a loop whose folder also holds files with
# Latin-1 names (bytes that are not UTF-8): the window must show within 10 s with the loop
# drawn, the app stay alive and quit cleanly.
# Usage: scripts/app-smoke.sh [path-to-app]   (DISPLAY must be set)
set -euo pipefail
cd "$(dirname "$0")/.."

APP="${1:-build-tests/KAVROL_artefacts/RelWithDebInfo/Standalone/KAVROL}"
[ -x "$APP" ] || { echo "app-smoke: no app at $APP" >&2; exit 1; }
[ -n "${DISPLAY:-}" ] || { echo "app-smoke: DISPLAY is not set" >&2; exit 1; }

bash scripts/prepare-display.sh

WORK="$(mktemp -d)"
APP_PID=""
cleanup() {
  if [ -n "$APP_PID" ] && kill -0 "$APP_PID" 2>/dev/null; then
    kill -KILL "$APP_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/home" "$WORK/config" "$WORK/tmp" "$WORK/slices" "$WORK/presets" "$WORK/cc_presets"
mkdir -p "$WORK/home/.config"

# Without a display: a message naming the cause and status 1 (bounded: 60 s each).
NO_SERVER=500
while [ -e "/tmp/.X${NO_SERVER}-lock" ] || [ -e "/tmp/.X11-unix/X${NO_SERVER}" ]; do NO_SERVER=$((NO_SERVER + 1)); done
for display in unset ":${NO_SERVER}"; do
  set +e
  if [ "$display" = unset ]; then
    env -u DISPLAY HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" TMPDIR="$WORK/tmp" \
      timeout -s KILL 60 "$APP" >"$WORK/nodisplay.log" 2>&1
  else
    DISPLAY="$display" HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" TMPDIR="$WORK/tmp" \
      timeout -s KILL 60 "$APP" >"$WORK/nodisplay.log" 2>&1
  fi
  status=$?
  set -e
  if [ "$display" = unset ]; then expected="DISPLAY is not set"; else expected="cannot open the display \"$display\""; fi
  if [ "$status" != 1 ] || ! grep -qF "$expected" "$WORK/nodisplay.log"; then
    echo "app-smoke: with DISPLAY $display the app ended with status $status (expected 1 and a message with '$expected'):" >&2
    cat "$WORK/nodisplay.log" >&2
    exit 1
  fi
done

printf '<?xml version="1.0" encoding="UTF-8"?>\n<PROPERTIES>\n  <VALUE name="audioSetup"><b>t<c><d/></c></b></VALUE>\n</PROPERTIES>\n' \
  >"$WORK/home/.config/KAVROL.settings"
# start_app HOME LOG: starts the app with its own folders under WORK and HOME as given, and
# waits for its window (bounded poll: up to 60 s); sets APP_PID, WID and WINDOW_MS, the
# time from the start to the mapped window.
start_app() {
  local t0
  t0=$(date +%s%N)
  HOME="$1" XDG_CONFIG_HOME="$WORK/config" TMPDIR="$WORK/tmp" \
  KAVROL_SLICE_DIR="$WORK/slices" KAVROL_PRESET_DIR="$WORK/presets" KAVROL_CC_PRESET_DIR="$WORK/cc_presets" \
    "$APP" >"$2" 2>&1 &
  APP_PID=$!
  WID=""
  for _ in $(seq 1 600); do
    kill -0 "$APP_PID" 2>/dev/null || { echo "app-smoke: the app exited early" >&2; cat "$2" >&2; exit 1; }
    WID="$(xdotool search --onlyvisible --name '^KAVROL$' 2>/dev/null | head -n 1 || true)"
    [ -n "$WID" ] && break
    sleep 0.1
  done
  [ -n "$WID" ] || { echo "app-smoke: no KAVROL window appeared" >&2; exit 1; }
  WINDOW_MS=$(( ($(date +%s%N) - t0) / 1000000 ))
}

# quit_app LOG: asks the app to quit and waits for the process to end (bounded: up to
# 30 s); fails unless it ends with status 0.
quit_app() {
  kill -INT "$APP_PID"
  for _ in $(seq 1 120); do
    kill -0 "$APP_PID" 2>/dev/null || break
    sleep 0.25
  done
  if kill -0 "$APP_PID" 2>/dev/null; then
    echo "app-smoke: the app did not quit" >&2
    exit 1
  fi
  set +e
  wait "$APP_PID"
  local status=$?
  set -e
  APP_PID=""
  if [ "$status" != 0 ]; then
    echo "app-smoke: the app ended with status $status" >&2
    cat "$1" >&2
    exit 1
  fi
}

start_app "$WORK/home" "$WORK/app.log"

# One pixel of the screenshot as a hex ARGB number (opaque, so alpha is ff).
pixel() {
  convert "$WORK/shot.png" -format '%[hex:p{'"$1"','"$2"'}]' info: 2>/dev/null | cut -c1-6 | tr 'A-F' 'a-f'
}

BG="1d2025"
OUTLINE="fdf4b2"
EDITOR_W=840
EDITOR_H=550

# The editor fills the window below the title bar; the window's own border is the same
# on the left, the right and the bottom. Painting may lag the mapping a little, so the
# screenshot is retaken until it shows the editor (bounded: up to 20 s).
ok=0
report=""
for _ in $(seq 1 40); do
  sleep 0.5
  import -window "$WID" "$WORK/shot.png" 2>/dev/null || continue
  SIZE="$(identify -format '%w %h' "$WORK/shot.png" 2>/dev/null || true)"
  W="${SIZE% *}"; H="${SIZE#* }"
  [ -n "$W" ] && [ -n "$H" ] || continue
  [ "$W" -ge "$EDITOR_W" ] && [ "$H" -ge "$EDITOR_H" ] || continue
  X0=$(( (W - EDITOR_W) / 2 ))
  Y0=$(( H - EDITOR_H - X0 ))

  report=""
  check() { # x y expected what
    local got
    got="$(pixel $((X0 + $1)) $((Y0 + $2)))"
    [ "$got" = "$3" ] || report="$report $4 at ($1,$2) is $got, not $3;"
  }
  check 0 0 "$OUTLINE" "outline"
  check 1 1 "$OUTLINE" "outline"
  check 0 300 "$OUTLINE" "left outline"
  check 1 300 "$OUTLINE" "left outline"
  check $((EDITOR_W - 1)) 300 "$OUTLINE" "right outline"
  check $((EDITOR_W - 2)) 300 "$OUTLINE" "right outline"
  check 400 $((EDITOR_H - 1)) "$OUTLINE" "bottom outline"
  check 400 $((EDITOR_H - 2)) "$OUTLINE" "bottom outline"
  check 5 5 "$BG" "background"
  check 5 300 "$BG" "background"
  check $((EDITOR_W - 6)) 300 "$BG" "background"
  check 400 $((EDITOR_H - 5)) "$BG" "background"
  if [ -z "$report" ]; then ok=1; break; fi
done

if [ "$ok" != 1 ]; then
  echo "app-smoke: the window does not show the editor's background and outline:$report" >&2
  exit 1
fi

quit_app "$WORK/app.log"

moved="$(find "$WORK/home/.config" -maxdepth 1 -name 'KAVROL.settings.unreadable-*' | wc -l)"
told="$(grep -c 'was not read' "$WORK/app.log" || true)"
if [ "$moved" != 1 ] || [ "$told" != 1 ]; then
  echo "app-smoke: the damaged settings file was not moved aside once and reported once (moved $moved, told $told)" >&2
  cat "$WORK/app.log" >&2
  exit 1
fi

jack_notices="$(grep -cE '^(Cannot connect to server|jack server is not running|JackShmReadWritePtr)' "$WORK/app.log" || true)"
if [ "$jack_notices" != 0 ]; then
  echo "app-smoke: the app printed $jack_notices notices of the absent JACK server" >&2
  cat "$WORK/app.log" >&2
  exit 1
fi

# The second start: a loop with Latin-1 names beside it, named by the state the wrapper
# restores ("filterState": the block the processor writes, in the framework's own base64
# form, "<byte count>.<characters>", six bits a character, least significant bits first).
LOOPS="$WORK/loops"
mkdir -p "$LOOPS" "$WORK/home2/.config"
sox -n -r 44100 -c 1 -b 16 "$LOOPS/loop.wav" synth 2 sine 110 gain -6
# Among them long ones, where the bytes after the first non-UTF-8 one are many.
long="$(printf 'break%.0s' $(seq 1 40))"
for name in $'voil\xe0 break_140bpm.wav' $'\xc0 loop.wav' $'\xf0x.wav' $'\x80x.wav' $'z\xe0.wav' \
            $'\xe0 '"$long.wav" $'a\xc0'"$long.wav" $'\x80'"$long.wav"; do
  cp "$LOOPS/loop.wav" "$LOOPS/$name"
done
STATE_XML="<?xml version=\"1.0\" encoding=\"UTF-8\"?> <KavrolParams stateFormatVersion=\"1\" loadedFile=\"$LOOPS/loop.wav\" tarvoPreviousMode=\"1\"/>"
FILTER_STATE="$(printf '%s' "$STATE_XML" | perl -e '
  local $/; my $xml = <STDIN>;
  my $block = pack ("a4 V a* x", "VC2!", length ($xml), $xml);
  my @table = split //, ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";
  my $bits = unpack ("b*", $block);
  my $n = int ((length ($block) * 8 + 5) / 6);
  $bits .= "0" x ($n * 6 - length ($bits));
  my $out = length ($block) . ".";
  $out .= $table[oct ("0b" . reverse substr ($bits, $_ * 6, 6))] for 0 .. $n - 1;
  print $out;')"
printf '<?xml version="1.0" encoding="UTF-8"?>\n<PROPERTIES>\n  <VALUE name="filterState" val="%s"/>\n</PROPERTIES>\n' \
  "$FILTER_STATE" >"$WORK/home2/.config/KAVROL.settings"

start_app "$WORK/home2" "$WORK/app2.log"
if [ "$WINDOW_MS" -gt 10000 ]; then
  echo "app-smoke: with Latin-1 names beside the restored loop the window took $WINDOW_MS ms (more than 10 s)" >&2
  exit 1
fi

# The restored loop is drawn: the waveform's middle band (812 by 8 at (14, 176) in the
# editor) is mostly not background (bounded: up to 20 s).
drawn=0
for _ in $(seq 1 40); do
  sleep 0.5
  kill -0 "$APP_PID" 2>/dev/null || { echo "app-smoke: the app died with Latin-1 names beside its loop" >&2; cat "$WORK/app2.log" >&2; exit 1; }
  import -window "$WID" "$WORK/shot2.png" 2>/dev/null || continue
  SIZE="$(identify -format '%w %h' "$WORK/shot2.png" 2>/dev/null || true)"
  W="${SIZE% *}"; H="${SIZE#* }"
  [ -n "$W" ] && [ -n "$H" ] && [ "$W" -ge "$EDITOR_W" ] && [ "$H" -ge "$EDITOR_H" ] || continue
  X0=$(( (W - EDITOR_W) / 2 ))
  Y0=$(( H - EDITOR_H - X0 ))
  background="$(convert "$WORK/shot2.png" -crop "812x8+$((X0 + 14))+$((Y0 + 176))" +repage -alpha off -fuzz 6% \
                 -fill white -opaque "#$BG" -fill black +opaque white -colorspace gray -format '%[fx:mean]' info: 2>/dev/null || echo 1)"
  if awk -v v="$background" 'BEGIN { exit !(v < 0.5) }'; then drawn=1; break; fi
done
if [ "$drawn" != 1 ]; then
  echo "app-smoke: the restored loop is not drawn with Latin-1 names beside it" >&2
  cat "$WORK/app2.log" >&2
  exit 1
fi

# Still alive a little later, and quits cleanly.
sleep 2
kill -0 "$APP_PID" 2>/dev/null || { echo "app-smoke: the app died with Latin-1 names beside its loop" >&2; cat "$WORK/app2.log" >&2; exit 1; }
quit_app "$WORK/app2.log"

echo "app-smoke: refused to start without a display, window checked, damaged settings file moved aside, app closed cleanly;" \
     "with Latin-1 names beside the restored loop the window came in $WINDOW_MS ms, the loop drawn, the app closed cleanly"
