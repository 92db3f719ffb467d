#!/usr/bin/env bash
# A throw-away MariaDB server on a free loopback port, for tests and the demo.
#
#   mariadb.sh start STATE_DIR [SCHEMA.sql ...]   start it, load the ERP schema (and any further
#                                                 SQL files), write STATE_DIR/env
#   mariadb.sh stop STATE_DIR                     stop it by its recorded pid, remove its files
#
# STATE_DIR/env holds shell-style KEY=VALUE lines: LEMBRIX_DB_HOST, LEMBRIX_DB_PORT,
# LEMBRIX_DB_NAME, LEMBRIX_DB_USER, LEMBRIX_DB_PASSWORD (an unprivileged account with every right
# on the database), LEMBRIX_DB_SOCKET (root over the socket, for test set-up), LEMBRIX_DB_PID and
# LEMBRIX_DB_RUNDIR. The server's files live in a fresh folder under ${TMPDIR:-/tmp} so that the
# socket path stays short whatever STATE_DIR is.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
default_schema="$here/../../data/erp_schema.sql"

die() { echo "mariadb.sh: $*" >&2; exit 1; }

free_port() {
    /usr/bin/python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

stop() {
    local state="$1"
    [ -f "$state/env" ] || return 0
    # shellcheck disable=SC1091
    . "$state/env"
    if [ -n "${LEMBRIX_DB_PID:-}" ] && kill -0 "$LEMBRIX_DB_PID" 2>/dev/null; then
        kill "$LEMBRIX_DB_PID"
        for _ in $(seq 1 300); do
            kill -0 "$LEMBRIX_DB_PID" 2>/dev/null || break
            sleep 0.1
        done
        kill -0 "$LEMBRIX_DB_PID" 2>/dev/null && kill -9 "$LEMBRIX_DB_PID"
    fi
    case "${LEMBRIX_DB_RUNDIR:-}" in
        */lembrix-mariadb.*) rm -rf "$LEMBRIX_DB_RUNDIR" ;;
    esac
    rm -f "$state/env"
}

start() {
    local state="$1"
    shift
    local schemas=("$@")
    [ ${#schemas[@]} -gt 0 ] || schemas=("$default_schema")
    mkdir -p "$state"
    stop "$state"

    local run port pid user_opt=()
    run="$(mktemp -d "${TMPDIR:-/tmp}/lembrix-mariadb.XXXXXX")"
    [ "$(id -u)" -eq 0 ] && user_opt=(--user=root)
    # A temporary folder of its own: two servers set up at once in the shared /tmp can collide
    # on the names of their temporary tables.
    mkdir "$run/tmp"

    mariadb-install-db --no-defaults --datadir="$run/data" --auth-root-authentication-method=normal \
        --tmpdir="$run/tmp" "${user_opt[@]}" >"$run/install.log" 2>&1 || { cat "$run/install.log" >&2; die "install failed"; }

    # A free port can be taken by someone else before the server binds it: then try another.
    local ready=0
    for _attempt in 1 2 3; do
        port="$(free_port)"
        # Detached from CTest's pipes, so that the set-up test ends while the server runs on.
        setsid mariadbd --no-defaults --datadir="$run/data" --socket="$run/sock" --port="$port" \
            --bind-address=127.0.0.1 --pid-file="$run/mariadbd.pid" --skip-name-resolve \
            --innodb-buffer-pool-size=32M --log-error="$run/error.log" --tmpdir="$run/tmp" "${user_opt[@]}" \
            </dev/null >/dev/null 2>&1 &
        pid=$!

        {
            echo "LEMBRIX_DB_HOST=127.0.0.1"
            echo "LEMBRIX_DB_PORT=$port"
            echo "LEMBRIX_DB_NAME=erp"
            echo "LEMBRIX_DB_USER=lembrix"
            echo "LEMBRIX_DB_PASSWORD=lembrix-test"
            echo "LEMBRIX_DB_SOCKET=$run/sock"
            echo "LEMBRIX_DB_PID=$pid"
            echo "LEMBRIX_DB_RUNDIR=$run"
        } >"$state/env"

        for _ in $(seq 1 600); do
            if mariadb-admin --no-defaults --socket="$run/sock" -uroot ping >/dev/null 2>&1; then
                ready=1
                break
            fi
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        [ "$ready" -eq 1 ] && break
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    if [ "$ready" -ne 1 ]; then
        cat "$run/error.log" >&2 || true
        stop "$state"
        die "the server did not come up"
    fi

    local sql=(mariadb --no-defaults --socket="$run/sock" -uroot)
    "${sql[@]}" -e "create database erp character set utf8mb4;
        create user 'lembrix'@'127.0.0.1' identified by 'lembrix-test';
        grant all on *.* to 'lembrix'@'127.0.0.1';"
    for f in "${schemas[@]}"; do
        "${sql[@]}" erp <"$f"
    done
    echo "mariadb.sh: server pid $pid on 127.0.0.1:$port"
}

case "${1:-}" in
    start) [ $# -ge 2 ] || die "usage: mariadb.sh start STATE_DIR [SQL ...]"; start "${@:2}" ;;
    stop) [ $# -eq 2 ] || die "usage: mariadb.sh stop STATE_DIR"; stop "$2" ;;
    *) die "usage: mariadb.sh start|stop STATE_DIR" ;;
esac
