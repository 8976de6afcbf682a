#!/bin/sh
# Writes debian/libquorvel-client0.symbols anew from a package build of this tree: every symbol
# the shared library exports, each with the version that is being built. Run it when the exported
# API changes on purpose before a release; a symbol that disappears after a release means an
# incompatible change, which needs a new SONAME instead.
#   tools/update-symbols.sh
set -eu
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The build must not stop at the old list.
DPKG_GENSYMBOLS_CHECK_LEVEL=0 tools/build-debs.sh "$tmp/debs" >"$tmp/build.log" 2>&1 ||
  { tail -40 "$tmp/build.log"; exit 1; }
dpkg-deb -x "$tmp"/debs/libquorvel-client0_*.deb "$tmp/root"
version=$(dpkg-parsechangelog -S Version | sed 's/-[^-]*$//')
# An empty template: the list is made from the library alone, not merged into the old one.
: >"$tmp/empty"
dpkg-gensymbols -plibquorvel-client0 -P"$tmp/root" -v"$version" -I"$tmp/empty" -O"$tmp/symbols" \
  >/dev/null
{
  echo "libquorvel-client.so.0 libquorvel-client0 #MINVER#"
  echo "* Build-Depends-Package: libquorvel-client-dev"
  tail -n +2 "$tmp/symbols"
} >debian/libquorvel-client0.symbols
echo "debian/libquorvel-client0.symbols: $(grep -c '^ ' debian/libquorvel-client0.symbols) symbols"
