#!/usr/bin/env bash
# A token introspection endpoint (tests/support/introspection_stub.py) on a free loopback port,
# standing in for the authorization server where a test only needs tokens checked.
#
#   introspection_stub.sh start STATE_DIR   start it with fresh tokens, write STATE_DIR/env
#   introspection_stub.sh stop STATE_DIR    stop it by its recorded pid, remove its files
#
# STATE_DIR/env holds KEY=VALUE lines, named as the authorization server's own settings are, so
# that a service checking tokens reads either: LEMBRIX_OAUTH_INTROSPECTION_URL,
# LEMBRIX_OAUTH_CLIENT_ID and LEMBRIX_OAUTH_CLIENT_SECRET (the client that may introspect, by
# HTTP Basic), and for the tests LEMBRIX_OAUTH_TEST_USER (the "sub" of the valid token),
# LEMBRIX_OAUTH_TEST_TOKEN (active), LEMBRIX_OAUTH_TEST_REVOKED_TOKEN (answered with
# "active": false beside the same "sub"), LEMBRIX_OAUTH_STUB_LOG (one JSON line per request),
# LEMBRIX_OAUTH_STUB_PID and LEMBRIX_OAUTH_STUB_RUNDIR.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
stub="$here/../introspection_stub.py"
user="avisos@escritorio.test"

die() { echo "introspection_stub.sh: $*" >&2; exit 1; }

# Letters and digits only: a token may follow an option on the stub's command line, where a
# leading "-" would read as another option.
random_text() {
    /usr/bin/python3 -c 'import secrets; print(secrets.token_hex(32))'
}

# Whether pid runs: a process that has ended but is not yet reaped (its parent, once we are gone,
# is whatever adopts orphans, and it may take its time) counts as ended.
running() {
    local stat
    stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
    stat="${stat##*) }"
    [ "${stat%% *}" != Z ]
}

stop() {
    local state="$1"
    [ -f "$state/env" ] || return 0
    # shellcheck disable=SC1091
    . "$state/env"
    local pid="${LEMBRIX_OAUTH_STUB_PID:-}"
    if [ -n "$pid" ] && running "$pid"; then
        kill "$pid"
        for _ in $(seq 1 100); do
            running "$pid" || break
            sleep 0.05
        done
        running "$pid" && kill -9 "$pid"
    fi
    case "${LEMBRIX_OAUTH_STUB_RUNDIR:-}" in
        "$state"/run) rm -rf "$LEMBRIX_OAUTH_STUB_RUNDIR" ;;
    esac
    rm -f "$state/env"
}

start() {
    local state="$1"
    mkdir -p "$state"
    state="$(cd "$state" && pwd)"
    stop "$state"

    local run="$state/run"
    rm -rf "$run"
    mkdir -p "$run"
    local token revoked secret
    token="$(random_text)"
    revoked="$(random_text)"
    secret="$(random_text)"
    local claims="{\"sub\": \"$user\", \"client_id\": \"lembrix\", \"scope\": \"openid email offline_access\", \"token_type\": \"Bearer\"}"

    # Detached from CTest's pipes, so that the set-up test ends while the server runs on.
    setsid /usr/bin/python3 "$stub" --client-id lembrix-smtp --client-secret "$secret" \
        --grant "$token" "$claims" --revoke "$revoked" "$claims" \
        --log "$run/requests.jsonl" --port-file "$run/port" \
        </dev/null >"$run/stub.log" 2>&1 &
    local pid=$!

    {
        echo "LEMBRIX_OAUTH_STUB_PID=$pid"
        echo "LEMBRIX_OAUTH_STUB_RUNDIR=$run"
    } >"$state/env"

    for _ in $(seq 1 200); do
        [ -s "$run/port" ] && break
        running "$pid" || break
        sleep 0.05
    done
    if [ ! -s "$run/port" ]; then
        cat "$run/stub.log" >&2 || true
        stop "$state"
        die "the endpoint did not come up"
    fi
    local port
    port="$(cat "$run/port")"
    {
        echo "LEMBRIX_OAUTH_INTROSPECTION_URL=http://127.0.0.1:$port/introspect"
        echo "LEMBRIX_OAUTH_CLIENT_ID=lembrix-smtp"
        echo "LEMBRIX_OAUTH_CLIENT_SECRET=$secret"
        echo "LEMBRIX_OAUTH_TEST_USER=$user"
        echo "LEMBRIX_OAUTH_TEST_TOKEN=$token"
        echo "LEMBRIX_OAUTH_TEST_REVOKED_TOKEN=$revoked"
        echo "LEMBRIX_OAUTH_STUB_LOG=$run/requests.jsonl"
    } >>"$state/env"
    echo "introspection_stub.sh: pid $pid on http://127.0.0.1:$port/introspect"
}

# An empty STATE_DIR would put the run folder at /run.
[ -n "${2-x}" ] || die "STATE_DIR is empty"

case "${1:-}" in
    start) [ $# -eq 2 ] || die "usage: introspection_stub.sh start STATE_DIR"; start "$2" ;;
    stop) [ $# -eq 2 ] || die "usage: introspection_stub.sh stop STATE_DIR"; stop "$2" ;;
    *) die "usage: introspection_stub.sh start|stop STATE_DIR" ;;
esac
