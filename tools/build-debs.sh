#!/bin/sh
# Builds the Debian packages the Debian way (debhelper, dpkg-buildpackage) from this tree and
# leaves the .deb files, the -dbgsym packages among them, in OUTDIR:
#   tools/build-debs.sh OUTDIR
# The build runs in a copy of the tree in a temporary directory, so the work tree gets no
# debian/ build products. Needs the build dependencies of debian/control (tools/install-deps.sh
# installs them).
set -eu
if [ $# -ne 1 ]; then
  echo "usage: tools/build-debs.sh OUTDIR" >&2
  exit 2
fi
src=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/quorvel-client"
# The sources only: no version control, no build trees.
tar -C "$src" --exclude=./.git --exclude='./build*' --exclude='./obj-*' -cf - . |
  tar -C "$tmp/quorvel-client" -xf -
jobs=$(nproc 2>/dev/null || echo 2)
(cd "$tmp/quorvel-client" &&
  DEB_BUILD_OPTIONS="parallel=$jobs${DEB_BUILD_OPTIONS:+ $DEB_BUILD_OPTIONS}" \
    dpkg-buildpackage -us -uc -b)
for f in "$tmp"/*.deb "$tmp"/*.ddeb; do
  [ -e "$f" ] && mv "$f" "$out/"
done
ls "$out"/*.deb
