#!/usr/bin/env bash
# Installs every Debian package needed to build, run and test KAVROL (Debian 12, as root or via sudo).
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
PKGS=(
  build-essential cmake ninja-build pkg-config ccache
  juce-modules-source
  librubberband-dev rubberband-cli
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libasound2-dev libjack-jackd2-dev
  libx11-dev libxext-dev libxinerama-dev libxrandr-dev libxcursor-dev libxcomposite-dev
  libfreetype-dev libfontconfig1-dev libgl1-mesa-dev
  libflac-dev libvorbis-dev libogg-dev libpng-dev libjpeg-dev zlib1g-dev libsndfile1-dev
  xvfb xauth aubio-tools
  x11-utils xdotool imagemagick
  woff2 fonts-league-spartan
  jackd2 jack-tools sox
)
# One query for all of them (a query per package costs seconds on a busy machine, and the
# app's run command passes here at every start).
installed="$(dpkg-query -W -f='${Package} ${Status}\n' "${PKGS[@]}" 2>/dev/null | awk '/ install ok installed$/ { print $1 }' || true)"
missing=()
for p in "${PKGS[@]}"; do
  grep -qx -- "$p" <<<"$installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
# npm fetches the embedded fonts; Debian's npm conflicts with other node installations, so it
# is only installed when no npm is present.
if ! command -v npm >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends npm
fi
bash "$(dirname "$0")/fetch-fonts.sh"
