#!/bin/sh
# Runs a command with every file system read-only but the directories
# named, so that anything it writes anywhere else fails; as the user with
# the given id when that is not 0.  Meant to run in a private mount
# namespace of its own:
#   unshare --mount outside_read_only.sh UID DIR... -- COMMAND [ARG...]
# Programs are named by their full paths: the command may be given a PATH
# with stand-ins that must not replace the tools used here.
set -u
uid=$1
shift
writable=""
while [ "$1" != -- ]; do
  /bin/mount --bind "$1" "$1" || exit 125
  writable="$writable $1"
  shift
done
shift

mounts=$(/bin/findmnt -rn -o TARGET,OPTIONS) || exit 125
while read -r target options; do
  case $target in /proc | /proc/* | /sys | /sys/*) continue ;; esac
  case ,$options, in *,ro,*) continue ;; esac
  # A mount that another one hides is out of reach anyway.
  [ -e "$target" ] || continue
  for dir in $writable; do
    [ "$target" = "$dir" ] && continue 2
  done
  /bin/mount -o remount,bind,ro "$target" || exit 125
done <<LIST
$mounts
LIST

[ "$uid" -eq 0 ] && exec "$@"
exec /usr/bin/setpriv --reuid="$uid" --regid="$uid" --clear-groups "$@"
