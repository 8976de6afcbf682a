#!/bin/sh
# Installs what is missing, builds the demo and runs it against the embedded reference server.
set -eu
# Before anything else: Kerberos reads only a configuration of the demo's own, which knows no
# realm and looks nothing up in DNS, so nothing ever tries a KDC but the demo's own.
demo_dir=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-demo.XXXXXX")
trap 'rm -rf "$demo_dir"' EXIT
cat >"$demo_dir/krb5.conf" <<'CONF'
[libdefaults]
  dns_lookup_kdc = false
  dns_lookup_realm = false
  dns_canonicalize_hostname = false
  rdns = false
CONF
KRB5_CONFIG=$demo_dir/krb5.conf
KRB5_KDC_PROFILE=$demo_dir/kdc.conf
KRB5CCNAME=FILE:$demo_dir/ccache
KRB5_KTNAME=FILE:$demo_dir/keytab
QUORVEL_DEMO_DIR=$demo_dir
export KRB5_CONFIG KRB5_KDC_PROFILE KRB5CCNAME KRB5_KTNAME QUORVEL_DEMO_DIR

cd "$(dirname "$0")/.."
sh tools/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs" --target quorvel-demo
./build/examples/quorvel-demo "$@"
