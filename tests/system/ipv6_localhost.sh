#!/usr/bin/env bash
# Runs a test program as on a stock Debian 12 system, whose /etc/hosts names
# ::1 localhost before 127.0.0.1, while the test's brokers listen on 127.0.0.1
# only: a private mount namespace sees such a hosts file. Needs root and
# unshare; skipped (exit 77) otherwise.
#   ipv6_localhost.sh PROGRAM [ARGS...]
set -euo pipefail
if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null; then
    echo "SKIP: a private /etc/hosts needs root and unshare"
    exit 77
fi
hosts="$(mktemp)"
trap 'rm -f "$hosts"' EXIT
printf '::1\tlocalhost ip6-localhost ip6-loopback\n127.0.0.1\tlocalhost\n' > "$hosts"
status=0
unshare --mount sh -c '
    mount --bind "$0" /etc/hosts || exit 1
    getent ahosts localhost | head -n 1 | grep -q "^::1 " || { echo "localhost is not ::1 first"; exit 1; }
    exec "$@"' "$hosts" "$@" || status=$?
exit "$status"
