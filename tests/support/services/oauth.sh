#!/usr/bin/env bash
# The OAuth 2.0 authorization server of the tests (tests/support/oauth/server.js) on a free
# loopback port.
#
#   oauth.sh start STATE_DIR   start it, wait until it listens, leave its settings in STATE_DIR/env
#   oauth.sh stop STATE_DIR    stop it by its recorded pid, remove its files
#
# STATE_DIR/env holds KEY=VALUE lines (no quoting needed): LEMBRIX_OAUTH_ISSUER, ..._PORT,
# ..._PID, the endpoints ..._TOKEN_URL, ..._DEVICE_URL, ..._AUTHORIZE_URL, ..._REVOKE_URL and
# ..._INTROSPECT_URL, the signed-in ..._ACCOUNT, the client ids ..._DEVICE_CLIENT,
# ..._DEVICE_SLOW_CLIENT, ..._DEVICE_SHORT_CLIENT, ..._BROWSER_CLIENT, ..._APP_CLIENT and the
# confidential client's ..._APP_SECRET; and, named as smtp_oauth.sh reads them (so that this
# file can be its LEMBRIX_OAUTH_SETTINGS), LEMBRIX_OAUTH_INTROSPECTION_URL, LEMBRIX_OAUTH_CLIENT_ID
# and LEMBRIX_OAUTH_CLIENT_SECRET (the confidential client). The server's log is
# STATE_DIR/server.log.
# LEMBRIX_OAUTH_ACCESS_TTL and LEMBRIX_OAUTH_DEVICE_INTERVAL (seconds), when set, reach the server.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
server_dir="$here/../oauth"

die() { echo "oauth.sh: $*" >&2; exit 1; }

# Running, and not merely a zombie waiting to be reaped.
alive() {
    local state
    state="$(ps -o stat= -p "$1" 2>/dev/null || true)"
    [ -n "$state" ] && [ "${state#Z}" = "$state" ]
}

recorded_pid() {
    sed -n 's/^LEMBRIX_OAUTH_PID=\([0-9][0-9]*\)$/\1/p' "$1/env" 2>/dev/null || true
}

stop() {
    local state="$1" pid
    pid="$(recorded_pid "$state")"
    if [ -n "$pid" ] && alive "$pid"; then
        kill "$pid"
        for _ in $(seq 1 100); do
            alive "$pid" || break
            sleep 0.05
        done
        if alive "$pid"; then kill -9 "$pid"; fi
    fi
    rm -f "$state/env"
}

start() {
    local state="$1"
    command -v node >/dev/null || die "node is missing: run scripts/install-deps.sh"
    [ -d "$server_dir/node_modules/oidc-provider" ] ||
        die "the server's packages are missing: run scripts/install-deps.sh"
    mkdir -p "$state"
    stop "$state"
    rm -f "$state/server.log"

    # Detached from CTest's pipes, so that the set-up test ends while the server runs on.
    setsid node "$server_dir/server.js" --env "$state/env" --log "$state/server.log" \
        </dev/null >/dev/null 2>>"$state/server.log" &
    local pid=$!

    # The server writes its settings file whole once it listens.
    for _ in $(seq 1 400); do
        [ -f "$state/env" ] && break
        alive "$pid" || break
        sleep 0.05
    done
    if [ ! -f "$state/env" ] || [ "$(recorded_pid "$state")" != "$pid" ]; then
        kill "$pid" 2>/dev/null || true
        cat "$state/server.log" >&2 || true
        rm -f "$state/env"
        die "the server did not come up"
    fi
    echo "oauth.sh: server pid $pid at $(sed -n 's/^LEMBRIX_OAUTH_ISSUER=//p' "$state/env")"
}

case "${1:-}" in
    start) [ $# -eq 2 ] || die "usage: oauth.sh start STATE_DIR"; start "$2" ;;
    stop) [ $# -eq 2 ] || die "usage: oauth.sh stop STATE_DIR"; stop "$2" ;;
    *) die "usage: oauth.sh start|stop STATE_DIR" ;;
esac
