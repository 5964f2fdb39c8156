#!/usr/bin/env bash
# Runs a program on the package tests' machine (make-root.sh): chrooted into
# ROOT, in a mount namespace of its own, so that every mount below goes away
# when the last process in it ends. The machine gets an empty /tmp and /run,
# /proc, the host's /dev and /sys, and the folders given:
#
#   --bind PATH          PATH, read-write, at the same path inside ROOT
#   --host-libraries SRC DEST
#                        the libraries of the folder SRC at DEST, read-only,
#                        all but the C library's: a program that finds its
#                        libraries at DEST runs with the machine's dynamic
#                        loader, which works only with its own C library
#
#   run-in-root.sh ROOT [--bind PATH | --host-libraries SRC DEST]... -- PROGRAM [ARG]...
#
# The process keeps its id throughout (unshare, chroot and PROGRAM replace
# one another), and its environment.
set -euo pipefail

if [ "${1:-}" != --in-namespace ]; then
  exec unshare --mount --propagation private "$0" --in-namespace "$@"
fi
shift

root="$(realpath "$1")"
shift
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
mount -t tmpfs -o mode=0755 tmpfs "$root/run"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --rbind /sys "$root/sys"

while [ $# -gt 0 ]; do
  case "$1" in
    --bind)
      mkdir -p "$root$2"
      mount --bind "$2" "$root$2"
      shift 2
      ;;
    --host-libraries)
      mkdir -p "$root$3"
      mount -t tmpfs -o mode=0755 tmpfs "$root$3"
      mkdir "$root$3/.all"
      mount --bind "$2" "$root$3/.all"
      mount -o remount,bind,ro "$root$3/.all"
      # One link per library, made in one go; relative, so that each
      # resolves inside ROOT.
      (
        cd "$2"
        links=()
        for name in *; do
          case "$name" in
            ld-linux* | libc.so* | libm.so* | libmvec.so* | libpthread.so* | libdl.so* | \
              librt.so* | libresolv.so* | libutil.so* | libanl.so* | libnsl.so* | libnss_* | \
              libBrokenLocale.so* | libc_malloc_debug.so* | libthread_db.so*) ;;
            *) links+=(".all/$name") ;;
          esac
        done
        ln -s -t "$root$3" "${links[@]}"
      )
      shift 3
      ;;
    --)
      shift
      break
      ;;
    *)
      echo "run-in-root.sh: unknown option $1" >&2
      exit 2
      ;;
  esac
done

exec chroot "$root" "$@"
