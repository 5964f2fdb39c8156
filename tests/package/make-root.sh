#!/usr/bin/env bash
# Makes the machine the package tests start the download on: a minimal Debian
# (debootstrap's minbase) plus only the packages that give a desktop's base
# libraries (package/base-libraries.txt), and what apt installs with them.
#
# The machine is kept between runs. It is made again when the package list or
# the base list changes, or when the last attempt did not finish: a new
# machine is made in a sibling folder and renamed into place once it is
# complete, so an interrupted run never leaves a half-made one at ROOT.
# Every mount made meanwhile lives in a mount namespace of its own and goes
# away with it.
#
#   make-root.sh ROOT BASE_LIST
set -euo pipefail

suite=bookworm
mirror=http://deb.debian.org/debian
# The packages of the base, group by group as the base list has them.
packages=(
  # Display: X11 and its XCB extensions, keyboard maps, session management,
  # Wayland.
  libx11-6 libx11-xcb1 libxcb1 libxcb-cursor0 libxcb-glx0 libxcb-icccm4 libxcb-image0
  libxcb-keysyms1 libxcb-randr0 libxcb-render0 libxcb-render-util0 libxcb-shape0 libxcb-shm0
  libxcb-sync1 libxcb-util1 libxcb-xfixes0 libxcb-xinerama0 libxcb-xinput0 libxcb-xkb1
  libxau6 libxdmcp6 libbsd0 libmd0 libxkbcommon0 libxkbcommon-x11-0 libsm6 libice6 libuuid1
  libwayland-client0 libwayland-cursor0 libwayland-egl1 libffi8
  # Fonts.
  libfontconfig1 libfreetype6 libexpat1 libpng16-16 zlib1g libbrotli1 libbz2-1.0
  # GL.
  libgl1 libglx0 libglvnd0 libopengl0 libegl1
  # D-Bus client.
  libdbus-1-3 libsystemd0 libcap2 libgcrypt20 libgpg-error0 liblz4-1 liblzma5 libzstd1
)
# Marks a finished machine: what it was made from.
stamp_name=.ombra-package-root

if [ "${1:-}" = --inside ]; then
  # In the private mount namespace: make the machine at $2.
  target="$2"
  debootstrap --variant=minbase "$suite" "$target" "$mirror"
  # A machine kept current, as a desktop is.
  cat >"$target/etc/apt/sources.list" <<EOF
deb $mirror $suite main
deb $mirror $suite-updates main
deb http://deb.debian.org/debian-security $suite-security main
EOF
  mount -t proc proc "$target/proc"
  in_root=(chroot "$target" env DEBIAN_FRONTEND=noninteractive LC_ALL=C)
  "${in_root[@]}" apt-get update -q
  "${in_root[@]}" apt-get -y -q dist-upgrade
  "${in_root[@]}" apt-get install -y -q --no-install-recommends "${packages[@]}"
  "${in_root[@]}" apt-get clean
  rm -rf "$target"/var/lib/apt/lists/*
  # A desktop has a machine id, which the setup reports.
  if [ ! -s "$target/etc/machine-id" ]; then
    cat /proc/sys/kernel/random/uuid | tr -d '-' >"$target/etc/machine-id"
  fi
  umount "$target/proc"
  exit 0
fi

root="$1"
base_list="$2"
wanted="$(printf '%s\n' "$suite $mirror" "${packages[*]}"; sha256sum <"$base_list")"

mkdir -p "$(dirname "$root")"
exec 9>"$root.lock"
flock 9
if [ -f "$root/$stamp_name" ] && [ "$(cat "$root/$stamp_name")" = "$wanted" ]; then
  echo "The package tests' machine is ready: $root"
  exit 0
fi

# What an attempt that was killed left behind.
for stale in "$root".new.* "$root".old.*; do
  [ -d "$stale" ] && rm -rf --one-file-system "$stale"
done

log="$root.log"
new="$(mktemp -d "$root.new.XXXXXX")"
trap 'rm -rf --one-file-system "$new"' EXIT
chmod 0755 "$new"
echo "Making the package tests' machine in $new (log: $log)"
start=$SECONDS
if ! unshare --mount --propagation private "$0" --inside "$new" >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "make-root.sh: the machine could not be made; the whole log is $log" >&2
  exit 1
fi

# Every library of the base must be there, else the package list lacks one.
missing=()
while read -r line; do
  soname="${line%%#*}"
  soname="${soname//[[:space:]]/}"
  [ -z "$soname" ] && continue
  found=
  for folder in usr/lib/x86_64-linux-gnu lib/x86_64-linux-gnu usr/lib64 lib64; do
    [ -e "$new/$folder/$soname" ] && found=1 && break
  done
  [ -z "$found" ] && missing+=("$soname")
done <"$base_list"
if [ ${#missing[@]} -gt 0 ]; then
  echo "make-root.sh: no package of the list gives these base libraries: ${missing[*]}" >&2
  exit 1
fi

printf '%s\n' "$wanted" >"$new/$stamp_name"
if [ -e "$root" ]; then
  old="$(mktemp -d "$root.old.XXXXXX")"
  mv "$root" "$old/"
  mv "$new" "$root"
  rm -rf --one-file-system "$old"
else
  mv "$new" "$root"
fi
trap - EXIT
echo "The package tests' machine is ready: $root ($((SECONDS - start)) s)"
