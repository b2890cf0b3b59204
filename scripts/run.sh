#!/usr/bin/env bash
# Installs everything, builds, and starts the viewer. With no arguments it
# first starts the project's demo server on a free loopback port and views
# that; otherwise the arguments go to the viewer (host, port, --password ...).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j "$(nproc)" --target quillfrost-vncviewer quillfrost-demo-server

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: run this from a graphical session (or under xvfb-run)." >&2
  exit 1
fi

if [ $# -gt 0 ]; then
  exec build/src/quillfrost-vncviewer "$@"
fi

tmp=$(mktemp -d)
build/demo/quillfrost-demo-server --port 0 > "$tmp/demo.out" &
demo_pid=$!
trap 'kill $demo_pid 2>/dev/null || true; rm -rf "$tmp"' EXIT
for _ in $(seq 100); do
  grep -q '^listening on ' "$tmp/demo.out" 2>/dev/null && break
  sleep 0.1
done
endpoint=$(sed -n 's/^listening on //p' "$tmp/demo.out")
[ -n "$endpoint" ] || { echo "The demo server did not start." >&2; exit 1; }
echo "Demo server on $endpoint"
build/src/quillfrost-vncviewer "${endpoint%:*}" "${endpoint##*:}"
