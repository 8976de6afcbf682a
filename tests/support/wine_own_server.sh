#!/bin/sh
# Runs a Windows test binary under Wine with a wineserver of its own:
#   wine_own_server.sh WINE EXE [ARGS...]
# Wine's sockets are made by wineserver, not by the test process, so inside the loopback-only
# namespace (in_netns.sh) the server must be started there as well, or the test's own loopback
# peers (the stub resolver above all) would live in the outer namespace. An empty tmpfs over
# the servers' directory, in the namespace's own mount table, makes Wine start a new one; it is
# ended afterwards so that nothing holds the test's output open.
wine=$1
shift
# Upstream Wine keeps its servers under /tmp/.wine-UID; Debian's under a directory of TMPDIR
# whose name the prefix records in its file "wineserver".
prefix=${WINEPREFIX:-$HOME/.wine}
if [ -r "$prefix/wineserver" ]; then
  dir=${TMPDIR:-/tmp}/$(cat "$prefix/wineserver")
else
  dir=/tmp/.wine-$(id -u)
fi
if [ -n "${QUORVEL_IN_NETNS:-}" ] && mkdir -p "$dir" 2>/dev/null &&
  mount -t tmpfs -o mode=0700 tmpfs "$dir" 2>/dev/null; then
  "$wine" "$@"
  rc=$?
  wineserver -k 2>/dev/null
  exit $rc
fi
echo "no mount table of its own: the test shares the outer wineserver and its network" >&2
exec "$wine" "$@"
