#!/usr/bin/env bash
# Installs what is needed, builds the stand-alone app in Release and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DKAVROL_BUILD_TESTS=OFF -DKAVROL_BUILD_BENCH=OFF
# CMAKE_BUILD_PARALLEL_LEVEL, when set, chooses the number of jobs (cmake --build reads it).
if [ -n "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ]; then
  cmake --build build-release --target KAVROL_Standalone
else
  cmake --build build-release --target KAVROL_Standalone -j"$(nproc)"
fi
exec ./build-release/KAVROL_artefacts/Release/Standalone/KAVROL "$@"
