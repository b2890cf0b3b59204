#!/usr/bin/env bash
# Builds the program in release mode and assembles the package: the
# relocatable bundle dist/quillfrost-vncviewer-<version>-x86_64/ and its
# tarball beside it.
#
#   scripts/package.sh [--reuse] [BUILD_DIR]
#
# BUILD_DIR (default build-release) holds a Release build of its own; one
# configured for another build type is refused rather than changed. The
# package is assembled anew each time, as the system's libraries may have
# changed; --reuse keeps one made since the program last changed (the tests
# use it).
set -euo pipefail
cd "$(dirname "$0")/.."
reuse=false
if [ "${1:-}" = --reuse ]; then reuse=true; shift; fi
build=${1:-build-release}

if [ -f "$build/CMakeCache.txt" ] && ! grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$build/CMakeCache.txt"; then
  echo "$build is not a Release build; give package.sh a build directory of its own." >&2
  exit 1
fi

scripts/install-deps.sh
mkdir -p dist
# The test suites of several build trees may ask for the package at once.
exec 9> dist/.package.lock
flock 9

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DQUILLFROST_DIST_DIR="$PWD/dist" > /dev/null
$reuse || rm -f dist/quillfrost-vncviewer-*-x86_64.tar.gz
cmake --build "$build" -j "$(nproc)" --target bundle
