#!/usr/bin/env bash
# Runs a command with DISPLAY set to a fresh Xvfb server, which it stops
# afterwards, and without a D-Bus session bus.
# XVFB_SCREEN sets the screen's size and depth (default 1920x1200x24).
set -euo pipefail
tmp=$(mktemp -d)
exec 3> "$tmp/display"
# Keys repeat only after a minute: on a busy machine a key a test holds down
# between two xdotool runs would otherwise repeat ("xset r off" does not
# take on Xvfb).
# -noreset: without it Xvfb starts afresh whenever its last client leaves and
# drops a client that has connected but not yet finished its handshake; a
# test polling with xdotool while the viewer starts would now and then take
# the viewer's display away ("could not connect to display").
Xvfb -displayfd 3 -screen 0 "${XVFB_SCREEN:-1920x1200x24}" -nolisten tcp -noreset \
  -ardelay 60000 -arinterval 60000 \
  > "$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
trap 'kill $xvfb_pid 2>/dev/null || true; wait $xvfb_pid 2>/dev/null || true; rm -rf "$tmp"' EXIT
# Stopped from outside (a test runner's timeout): still stop Xvfb.
trap 'exit 143' TERM
trap 'exit 130' INT
for _ in $(seq 100); do
  [ -s "$tmp/display" ] && break
  sleep 0.1
done
[ -s "$tmp/display" ] || { echo "Xvfb did not start:"; cat "$tmp/xvfb.log"; exit 1; }
export DISPLAY=":$(head -n1 "$tmp/display")"
# The fresh display has no D-Bus session bus, and none may be started: libdbus
# (through Qt's accessibility bridge) would fork to autolaunch one, and under
# AddressSanitizer that child can deadlock in the allocator before it execs,
# never exits, and leaves the program that forked it hanging at exit.
export DBUS_SESSION_BUS_ADDRESS=disabled:
status=0
"$@" || status=$?
# A failed command may have lost its display: say whether Xvfb still runs,
# and what it wrote, less the lines of its search for a free display number.
if [ "$status" -ne 0 ]; then
  if kill -0 "$xvfb_pid" 2>/dev/null; then state=running; else state=ended; fi
  echo "xvfb-run.sh: command failed ($status); Xvfb on $DISPLAY $state; its log:"
  grep -v -e 'SocketCreateListener() failed' -e 'server already running' "$tmp/xvfb.log" || true
fi
exit "$status"
