#!/bin/sh
# Installs the Debian packages that building and testing need.  As root
# it installs what is missing with apt-get; otherwise it lists them.
set -eu

here=$(dirname "$0")
packages=$(sed -e 's/#.*//' "$here/packages.txt" | tr -s ' \n' ' ')

missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing="$missing $p"
  fi
done

[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages:$missing" >&2
  echo "Install them with: sudo apt-get install$missing" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -q || true
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $missing
