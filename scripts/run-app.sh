#!/usr/bin/env bash
# Installs what is needed, builds the stand-alone app in Release and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

# The app opens a window: without a display (over ssh without X forwarding, say) there is
# nothing to build it for, so that is checked before minutes of building.
no_display() {
  echo "run-app: $1" >&2
  echo "run-app: start it in a desktop session or over ssh with X forwarding (ssh -X)" >&2
  exit 1
}
[ -n "${DISPLAY:-}" ] || no_display "DISPLAY is not set: there is no display to open the window on"
display_answers() { xdpyinfo >/dev/null 2>&1; }
checked=0
if command -v xdpyinfo >/dev/null 2>&1; then
  display_answers || no_display "cannot open the display \"$DISPLAY\" (DISPLAY): no X server answers there, or it refuses this user"
  checked=1
fi

bash scripts/setup.sh
# setup installs xdpyinfo (x11-utils) when it was missing.
if [ "$checked" = 0 ]; then
  display_answers || no_display "cannot open the display \"$DISPLAY\" (DISPLAY): no X server answers there, or it refuses this user"
fi

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
# A new build folder is made for Ninja; one made earlier keeps its generator.
generator=()
[ -f build-release/CMakeCache.txt ] || generator=(-GNinja)
cmake -S . -B build-release "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DKAVROL_BUILD_TESTS=OFF -DKAVROL_BUILD_BENCH=OFF
# CMAKE_BUILD_PARALLEL_LEVEL, when set, chooses the number of jobs (cmake --build reads it).
if [ -n "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ]; then
  cmake --build build-release --target KAVROL_Standalone
else
  cmake --build build-release --target KAVROL_Standalone -j"$(nproc)"
fi
exec ./build-release/KAVROL_artefacts/Release/Standalone/KAVROL "$@"
