#!/bin/sh
# Runs a test binary inside a fresh user and network namespace that holds only loopback, so that
# name lookups and connections cannot leave this machine. Where namespaces are not available the
# binary runs as is and skips the cases that need the namespace (QUORVEL_IN_NETNS stays unset).
if command -v unshare >/dev/null 2>&1 && unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c 'ip link set lo up 2>/dev/null || true; QUORVEL_IN_NETNS=1 exec "$@"' sh "$@"
fi
echo "network namespaces unavailable: name-lookup failure cases will be skipped" >&2
exec "$@"
