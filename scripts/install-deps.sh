#!/usr/bin/env bash
# Installs every Debian 12 package that building, running, testing and the
# demo need. Safe to run again; uses sudo when not run as root.
set -euo pipefail

# Every program the tests and scripts start is named with its package:
# Xvfb (xvfb), xdotool, xprop (x11-utils), xsetroot (x11-xserver-utils),
# Xvnc (tigervnc-standalone-server) with PAM's pam_unix (libpam-modules) for
# its user-and-password logins, ip and tc (iproute2), ps (procps).
packages=(
  build-essential cmake pkg-config ninja-build
  qt6-base-dev qt6-qpa-plugins libvncserver-dev libgnutls28-dev fonts-dejavu-core libcrypt-dev
  xvfb xauth xdotool x11-utils x11-xserver-utils libxcb1-dev libxcb-xfixes0-dev libxcb-xinput-dev
  tigervnc-standalone-server libpam-modules
  iproute2 procps
  patchelf binutils passwd util-linux tar gzip
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "Installing: ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
