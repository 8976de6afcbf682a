#!/bin/sh
# Runs a test binary inside fresh user, network and mount namespaces holding only loopback, so
# that name lookups and connections cannot leave this machine. Inside, /etc/resolv.conf is
# replaced by one that names a resolver on 127.0.0.1, which the test may serve itself
# (QUORVEL_NETNS_DNS=1), and /etc/hosts by one that gives the test names below their loopback
# addresses (QUORVEL_NETNS_HOSTS=1). Where namespaces are not available the binary runs as is
# and skips the cases that need them (QUORVEL_IN_NETNS stays unset).
if command -v unshare >/dev/null 2>&1 && unshare -rnm true 2>/dev/null; then
  exec unshare -rnm sh -c '
    ip link set lo up 2>/dev/null || true
    conf=$(mktemp)
    printf "nameserver 127.0.0.1\noptions attempts:1 timeout:2\n" >"$conf"
    if mount --bind "$conf" /etc/resolv.conf 2>/dev/null; then export QUORVEL_NETNS_DNS=1; fi
    hosts=$(mktemp)
    printf "%s\n" "127.0.0.1 localhost" "::1 localhost ip6-localhost ip6-loopback" \
      "127.0.1.1 $(hostname)" \
      "::1 v6only.quorvel.test" \
      "::1 dual.quorvel.test" "127.0.0.1 dual.quorvel.test" \
      "127.0.0.1 two4.quorvel.test" "127.0.0.2 two4.quorvel.test" >"$hosts"
    if mount --bind "$hosts" /etc/hosts 2>/dev/null; then export QUORVEL_NETNS_HOSTS=1; fi
    QUORVEL_IN_NETNS=1 "$@"; rc=$?
    rm -f "$conf" "$hosts"
    exit $rc' sh "$@"
fi
if command -v unshare >/dev/null 2>&1 && unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c 'ip link set lo up 2>/dev/null || true; QUORVEL_IN_NETNS=1 exec "$@"' sh "$@"
fi
echo "network namespaces unavailable: name-lookup failure cases will be skipped" >&2
exec "$@"
