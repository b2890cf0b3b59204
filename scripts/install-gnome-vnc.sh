#!/usr/bin/env bash
# Installs the packages GNOME's VNC server needs and builds it, for the
# end-to-end suite against independent servers. Called by install-deps.sh;
# safe to run again: the build is skipped when build-deps/gnome-remote-desktop/
# already holds one from the same source and this script.
#
# GNOME's VNC server is the VNC backend of gnome-remote-desktop, running
# beside the GNOME compositor mutter. Debian 12's gnome-remote-desktop
# package is built without that backend, and the archive no longer serves the
# original source of its version, so the same release (43.3) is built from
# the copy in tests/support/gnome/ (upstream's tarball without its tests/
# folder; GPL-2.0-or-later, see COPYING inside).
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/.."

tarball=tests/support/gnome/gnome-remote-desktop-43.3-notests.tar.xz
prefix=$PWD/build-deps/gnome-remote-desktop

# Run time: a session bus with gsettings stored by dconf, PipeWire and
# WirePlumber (the screen cast), mutter headless with software rendering,
# Xwayland for the X client the tests show on it, gdbus and gsettings
# (libglib2.0-bin), xhost (x11-xserver-utils). Build: meson and the
# libraries gnome-remote-desktop links.
packages=(
  mutter pipewire wireplumber xwayland dbus dconf-service gsettings-desktop-schemas
  libgl1-mesa-dri libglib2.0-bin x11-xserver-utils
  meson ninja-build pkg-config gcc xz-utils libvncserver-dev libcairo2-dev libdrm-dev
  libepoxy-dev libglib2.0-dev libnotify-dev libsecret-1-dev libpipewire-0.3-dev libtss2-dev
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing for GNOME's VNC server: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  # Without recommendations: mutter's would add a desktop's worth of packages.
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-upgrade \
    --no-install-recommends "${missing[@]}"
fi

built_from="$(sha256sum "$tarball" "$self" | cut -d' ' -f1 | tr '\n' ' ')"
if [ -x "$prefix/libexec/gnome-remote-desktop-daemon" ] &&
   [ "$(cat "$prefix/built-from" 2>/dev/null)" = "$built_from" ]; then
  exit 0
fi

echo "Building GNOME's VNC server into $prefix"
rm -rf "$prefix"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tar -C "$work" -xJf "$tarball"
source=$work/gnome-remote-desktop-43.3
# The tarball has no tests/ folder.
sed -i "s/^subdir('tests')/# subdir('tests')/" "$source/meson.build"
# Everything goes under the prefix, the systemd unit included (meson would
# put that under /usr even with systemd off).
if ! meson setup "$work/build" "$source" --prefix="$prefix" -Dvnc=true -Drdp=false \
       -Dman=false -Dsystemd=false -Dfdk_aac=false \
       -Dsystemd_user_unit_dir="$prefix/lib/systemd/user" > "$work/setup.log" 2>&1 ||
   ! ninja -C "$work/build" install > "$work/build.log" 2>&1; then
  cat "$work/setup.log" "$work/build.log" 2>/dev/null | tail -n 40
  echo "Building GNOME's VNC server failed." >&2
  exit 1
fi
echo "$built_from" > "$prefix/built-from"
