#!/usr/bin/env bash
# Installs everything, builds, and starts the viewer. With no arguments it
# first starts the project's demo server on a free loopback port and views
# that; otherwise the arguments go to the viewer (host, port, --title ...).
#
# The password never goes on this script's command line, where the process
# list would show it for the whole install and build: it is taken from the
# environment variable VNC_PASSWORD, or asked for without echo with
# --ask-password. The viewer gets it as its --password argument and blanks
# that as soon as it has read it.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: run this from a graphical session (or under xvfb-run)." >&2
  exit 1
fi

viewer_args=()
ask_password=false
for arg in "$@"; do
  case "$arg" in
    --ask-password) ask_password=true ;;
    --password|--password=*)
      echo "Give the password through VNC_PASSWORD or --ask-password, not on the command line." >&2
      exit 2 ;;
    *) viewer_args+=("$arg") ;;
  esac
done
password=${VNC_PASSWORD:-}
unset VNC_PASSWORD
if $ask_password; then
  read -r -s -p "VNC password: " password || true
  echo >&2
fi

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j "$(nproc)" --target quillfrost-vncviewer quillfrost-demo-server

if [ ${#viewer_args[@]} -gt 0 ]; then
  if [ -n "$password" ]; then
    exec build/src/quillfrost-vncviewer "${viewer_args[@]}" --password "$password"
  fi
  exec build/src/quillfrost-vncviewer "${viewer_args[@]}"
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
