#!/usr/bin/env bash
# Fills the folder the download carries: the program, every shared library it
# and its Qt plugins load beyond the base (base-libraries.txt), the Qt
# platform plugins for X11, Wayland and offscreen use, and a qt.conf that
# points the toolkit at them. The program finds its libraries through its
# RPATH, $ORIGIN/lib, which also serves the libraries and plugins it loads.
# The libraries the program loads only when it first needs them (dlopen),
# which ldd cannot see, are named after the folder; each travels under its
# soname with everything it loads.
#
#   stage.sh PROGRAM QT_PLUGIN_DIR BASE_LIST OUT_FOLDER [ON_DEMAND_LIBRARY...]
set -euo pipefail

program="$1"
qt_plugins="$2"
base_list="$3"
out="$4"
shift 4
on_demand=("$@")

# The plugins the download carries, as paths under the toolkit's plugin folder.
plugins=(
  platforms/libqxcb.so
  platforms/libqwayland-generic.so
  platforms/libqoffscreen.so
  wayland-shell-integration/libxdg-shell.so
  wayland-decoration-client/libbradient.so
  platforminputcontexts/libcomposeplatforminputcontextplugin.so
)

declare -A base=()
while read -r line; do
  line="${line%%#*}"
  line="${line//[[:space:]]/}"
  [ -n "$line" ] && base["$line"]=1
done <"$base_list"

rm -rf "$out"
mkdir -p "$out/lib" "$out/plugins"

install -m 0755 "$program" "$out/InstallOmbra"
strip --strip-unneeded "$out/InstallOmbra"
objects=("$out/InstallOmbra")
for plugin in "${plugins[@]}"; do
  mkdir -p "$out/plugins/$(dirname "$plugin")"
  install -m 0644 "$qt_plugins/$plugin" "$out/plugins/$plugin"
  objects+=("$out/plugins/$plugin")
done

declare -A bundled=()
for library in "${on_demand[@]}"; do
  real="$(readlink -f "$library")"
  soname="$(readelf -d "$real" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
  if [ -z "$soname" ]; then
    echo "stage.sh: $library has no soname" >&2
    exit 1
  fi
  bundled[$soname]=1
  install -m 0644 "$real" "$out/lib/$soname"
  objects+=("$out/lib/$soname")
done

# ldd lists every library an object loads, directly or through another.
for object in "${objects[@]}"; do
  while read -r name arrow path _; do
    case "$name" in linux-vdso.so.*) continue ;; esac
    soname="$(basename "$name")"
    [ -n "${base[$soname]:-}" ] && continue
    [ -n "${bundled[$soname]:-}" ] && continue
    if [ "$arrow" != "=>" ] || [ "$path" = "not" ] || [ ! -f "$path" ]; then
      echo "stage.sh: $object needs $soname, which is neither found nor in the base" >&2
      exit 1
    fi
    bundled[$soname]=1
    install -m 0644 "$(readlink -f "$path")" "$out/lib/$soname"
  done < <(ldd "$object")
done

# A library with a RUNPATH of its own would look past the program's RPATH
# for what it loads, and find the machine's copies instead of ours.
for library in "$out"/lib/*; do
  if readelf -d "$library" | grep -q '(RUNPATH)'; then
    echo "stage.sh: $(basename "$library") carries a RUNPATH" >&2
    exit 1
  fi
done
if ! readelf -d "$out/InstallOmbra" | grep -q '(RPATH).*\$ORIGIN/lib'; then
  echo "stage.sh: the program lacks the RPATH \$ORIGIN/lib" >&2
  exit 1
fi

# The toolkit reads qt.conf beside the program: its plugins are ours alone.
printf '[Paths]\nPrefix = .\nPlugins = plugins\n' >"$out/qt.conf"
chmod 0644 "$out/qt.conf"
