#!/usr/bin/env bash
# Assembles the relocatable bundle and its tarball from a release build:
#
#   assemble.sh DIST_DIR NAME PROGRAM LAUNCHER QT_CONF PLATFORM_PLUGIN...
#
# makes DIST_DIR/NAME/ and DIST_DIR/NAME.tar.gz. The libraries are those the
# system's loader resolves for the program and the plugins (their whole
# dependency tree, glibc included: the bundled loader only works with the C
# library of its own build), each given a run path relative to itself.
set -euo pipefail

interpreter=/tmp/.quillfrost-appimage-ld/ld-linux-x86-64.so.2
loader_name=ld-linux-x86-64.so.2
# Opened by name at run time rather than linked, so no dependency tree shows
# them: Qt's X11 support loads libXcursor for the desktop's cursor theme, the
# viewer loads libjpeg-turbo's TurboJPEG library for Tight JPEG rectangles.
runtime_libraries=(libXcursor.so.1 libturbojpeg.so.0)

dist=$1 name=$2 program=$3 launcher=$4 qt_conf=$5
shift 5
plugins=("$@")
bundle=$dist/$name

die() { echo "assemble.sh: $*" >&2; exit 1; }

# "soname path" for every library the system's loader resolves for $1.
resolved_libraries() {
  local out
  out=$(ldd "$1") || die "ldd failed on $1"
  if grep -q 'not found' <<< "$out"; then
    die "unresolved libraries of $1: $(grep 'not found' <<< "$out" | tr -s ' \t' ' ')"
  fi
  awk '$2 == "=>" && $3 ~ /^\// { print $1, $3 }' <<< "$out"
}

# awk reads to the end: leaving early could end ldconfig with SIGPIPE, which
# pipefail turns into a silent failure of the whole script.
system_library() {
  /sbin/ldconfig -p | awk -v name="$1" '!found && $1 == name && /x86-64/ { print $NF; found = 1 }'
}

program_interpreter() {
  readelf -lW "$1" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p'
}

# Strip first: strip rewrites the file and patchelf's changes must come last.
add_elf() {
  local source=$1 target=$2 runpath=$3
  install -m "${4:-0644}" "$source" "$target"
  strip --strip-unneeded --remove-section=.gnu_debuglink --remove-section=.comment "$target"
  patchelf --set-rpath "$runpath" "$target"
}

# Where each bundled library came from, for its licence.
declare -A origin=()

copy_libraries() {
  local soname path
  while read -r soname path; do
    [ -n "${origin[$soname]:-}" ] && continue
    origin[$soname]=$path
    add_elf "$path" "$bundle/lib/$soname" '$ORIGIN'
  done
}

# The copyright file of every Debian package a bundled library comes from.
copy_licences() {
  local soname path owners package
  local -a paths=()
  for soname in "${!origin[@]}"; do
    path=$(readlink -f "${origin[$soname]}")
    # dpkg knows a file by the path its package ships it at: /lib or /usr/lib.
    paths+=("$path" "${path#/usr}")
  done
  owners=$(dpkg-query -S "${paths[@]}" 2>/dev/null || true)
  for ((i = 0; i < ${#paths[@]}; i += 2)); do
    awk -F': ' -v a="${paths[i]}" -v b="${paths[i+1]}" '$NF == a || $NF == b { found = 1 }
      END { exit !found }' <<< "$owners" || die "no Debian package owns ${paths[i]}"
  done
  for package in $(sed 's/: \/.*//; s/, /\n/g' <<< "$owners" | sed 's/:.*//' | sort -u); do
    mkdir -p "$bundle/share/doc/$package"
    install -m 0644 "/usr/share/doc/$package/copyright" "$bundle/share/doc/$package/copyright"
  done
}

# Every library any bundled ELF file names must be in lib/, where its run
# path points.
check_closure() {
  local file needed
  while read -r file; do
    for needed in $(readelf -dW "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
      [ -f "$bundle/lib/$needed" ] || die "$file needs $needed, which is not bundled"
    done
  done < <(find "$bundle/bin" "$bundle/lib" "$bundle/plugins" -type f ! -name '*.conf')
}

rm -rf "$bundle" "$bundle.tar.gz"
mkdir -p "$bundle/bin" "$bundle/lib" "$bundle/plugins/platforms"

# The loader is copied untouched: a run path set on it makes it crash.
system_loader=$(program_interpreter "$program")
[ -n "$system_loader" ] || die "$program names no program interpreter"
install -m 0755 "$(readlink -f "$system_loader")" "$bundle/lib/$loader_name"
origin[$loader_name]=$system_loader

roots=("$program" "${plugins[@]}")
for library in "${runtime_libraries[@]}"; do
  path=$(system_library "$library")
  [ -n "$path" ] || die "$library is not installed"
  copy_libraries <<< "$library $path"
  roots+=("$path")
done
for root in "${roots[@]}"; do
  copy_libraries < <(resolved_libraries "$root")
done

add_elf "$program" "$bundle/bin/quillfrost-vncviewer" '$ORIGIN/../lib' 0755
patchelf --set-interpreter "$interpreter" "$bundle/bin/quillfrost-vncviewer"
for plugin in "${plugins[@]}"; do
  add_elf "$plugin" "$bundle/plugins/platforms/$(basename "$plugin")" '$ORIGIN/../../lib'
done
install -m 0644 "$qt_conf" "$bundle/bin/qt.conf"
install -m 0644 "$qt_conf" "$bundle/lib/qt.conf"
install -m 0755 "$launcher" "$bundle/quillfrost-vncviewer"
strip "$bundle/quillfrost-vncviewer"
copy_licences
check_closure

tar -C "$dist" --sort=name --owner=0 --group=0 --numeric-owner -cf - "$name" \
  | gzip -n > "$bundle.tar.gz.part"
mv "$bundle.tar.gz.part" "$bundle.tar.gz"
echo "bundle:  $bundle ($(du -sh "$bundle" | cut -f1))"
echo "tarball: $bundle.tar.gz ($(du -h "$bundle.tar.gz" | cut -f1))"
