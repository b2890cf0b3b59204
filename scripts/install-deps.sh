#!/usr/bin/env bash
# Installs every Debian 12 package that building, running, testing and the
# demo need. Safe to run again; uses sudo when not run as root.
set -euo pipefail

# Every program the tests and scripts start is named with its package:
# Xvfb (xvfb), xdotool, xprop (x11-utils), xsetroot (x11-xserver-utils),
# Xvnc (tigervnc-standalone-server) with PAM's pam_unix (libpam-modules) for
# its user-and-password logins, vncpasswd (tigervnc-tools), xrandr
# (x11-xserver-utils), ip and tc (iproute2), ps (procps); for typing on
# other keyboard layouts setxkbmap (x11-xkb-utils) with the layouts
# (xkb-data), and xterm, which composes dead keys with Xlib's compose tables
# (libx11-data) in the C.UTF-8 locale that glibc always has; for the suite
# against independent servers also x11vnc, qemu-system-x86_64
# (qemu-system-x86, whose firmware comes with it: seabios) and nasm, and
# GNOME's VNC server (install-gnome-vnc.sh, run at the end).
packages=(
  build-essential cmake pkg-config ninja-build
  qt6-base-dev qt6-qpa-plugins libvncserver-dev libturbojpeg0-dev libgnutls28-dev
  fonts-dejavu-core libcrypt-dev
  xvfb xauth xdotool x11-utils x11-xserver-utils libxcb1-dev libxcb-xfixes0-dev libxcb-xinput-dev
  x11-xkb-utils xkb-data xterm libx11-data
  tigervnc-standalone-server tigervnc-tools libpam-modules
  iproute2 procps
  patchelf binutils passwd util-linux tar gzip
)
# The independent VNC servers of the end-to-end suite, and the assembler for
# QEMU's boot sector. Without their recommendations: QEMU's would bring some
# 120 packages of GUI, firmware and block drivers that nothing here uses.
lean_packages=(x11vnc qemu-system-x86 nasm)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing_of() {
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}
mapfile -t missing < <(missing_of "${packages[@]}")
mapfile -t missing_lean < <(missing_of "${lean_packages[@]}")
if [ ${#missing[@]} -gt 0 ] || [ ${#missing_lean[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]} ${missing_lean[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  install() {
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "$@"
  }
  if [ ${#missing[@]} -gt 0 ]; then install "${missing[@]}"; fi
  if [ ${#missing_lean[@]} -gt 0 ]; then install --no-install-recommends "${missing_lean[@]}"; fi
fi
"$(dirname "$0")/install-gnome-vnc.sh"
