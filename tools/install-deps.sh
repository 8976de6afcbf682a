#!/bin/sh
# Installs the Debian packages that building, testing, the demo and CI's packaging job (debhelper,
# lintian, abigail-tools) need, skipping those already present. Runs apt-get as root, or through sudo.
set -eu
PACKAGES="cmake make g++ pkg-config libgtest-dev libgmock-dev googletest libbenchmark-dev
clang libclang-rt-14-dev iproute2 util-linux mono-mcs mono-runtime
krb5-kdc krb5-admin-server krb5-user libkrb5-dev gss-ntlmssp libc-ares-dev
g++-mingw-w64-x86-64-posix wine wine64 winbind jq groff-base
dpkg-dev debhelper lintian build-essential abigail-tools libmsgpack-dev libasio-dev doxygen python3"

missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
echo "installing:$missing"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
