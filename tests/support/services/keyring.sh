#!/usr/bin/env bash
# A private D-Bus session with an unlocked gnome-keyring (Secret Service), for tests and the demo.
#
#   keyring.sh start STATE_DIR   start both, write STATE_DIR/env
#   keyring.sh stop STATE_DIR    stop both by their recorded pids, remove their files
#
# STATE_DIR/env holds KEY=VALUE lines: DBUS_SESSION_BUS_ADDRESS (to export into the process that
# uses the store), LEMBRIX_KEYRING_DBUS_PID, LEMBRIX_KEYRING_PID and LEMBRIX_KEYRING_RUNDIR. The
# keyring's HOME and the bus socket live in a fresh folder under ${TMPDIR:-/tmp}.
set -euo pipefail

die() { echo "keyring.sh: $*" >&2; exit 1; }

kill_pid() {
    local pid="$1"
    [ -n "$pid" ] || return 0
    kill -0 "$pid" 2>/dev/null || return 0
    kill "$pid"
    for _ in $(seq 1 100); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.05
    done
    kill -9 "$pid" 2>/dev/null || true
}

stop() {
    local state="$1"
    [ -f "$state/env" ] || return 0
    # shellcheck disable=SC1091
    . "$state/env"
    kill_pid "${LEMBRIX_KEYRING_PID:-}"
    kill_pid "${LEMBRIX_KEYRING_DBUS_PID:-}"
    case "${LEMBRIX_KEYRING_RUNDIR:-}" in
        */lembrix-keyring.*) rm -rf "$LEMBRIX_KEYRING_RUNDIR" ;;
    esac
    rm -f "$state/env"
}

start() {
    local state="$1"
    mkdir -p "$state"
    stop "$state"

    local run
    run="$(mktemp -d "${TMPDIR:-/tmp}/lembrix-keyring.XXXXXX")"
    mkdir -p "$run/home" "$run/runtime"
    chmod 700 "$run/runtime"
    local address="unix:path=$run/bus"

    local dbus_pid
    dbus_pid="$(setsid dbus-daemon --session --fork --nopidfile --address="$address" \
        --print-pid=1 </dev/null 2>"$run/dbus.log")"
    [ -n "$dbus_pid" ] || die "dbus-daemon did not start: $(cat "$run/dbus.log")"

    # The keyring reads its unlock password from standard input. Its collections live under its
    # own HOME only: an XDG_DATA_HOME of the caller (the tests set one for the history) would
    # share them between keyrings and out of reach of the tests that break their storage.
    printf 'lembrix-test-keyring' >"$run/unlock"
    env -u XDG_DATA_HOME HOME="$run/home" XDG_RUNTIME_DIR="$run/runtime" \
        DBUS_SESSION_BUS_ADDRESS="$address" \
        setsid gnome-keyring-daemon --foreground --unlock --components=secrets \
        <"$run/unlock" >"$run/keyring.log" 2>&1 &
    local keyring_pid=$!

    {
        echo "DBUS_SESSION_BUS_ADDRESS=$address"
        echo "LEMBRIX_KEYRING_DBUS_PID=$dbus_pid"
        echo "LEMBRIX_KEYRING_PID=$keyring_pid"
        echo "LEMBRIX_KEYRING_RUNDIR=$run"
    } >"$state/env"

    # Ready once the Secret Service name is owned on the bus.
    local ready=0
    for _ in $(seq 1 200); do
        if DBUS_SESSION_BUS_ADDRESS="$address" dbus-send --session --print-reply \
            --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
            string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
            ready=1
            break
        fi
        kill -0 "$keyring_pid" 2>/dev/null || break
        sleep 0.05
    done
    if [ "$ready" -ne 1 ]; then
        cat "$run/keyring.log" >&2 || true
        stop "$state"
        die "the keyring did not come up"
    fi
    echo "keyring.sh: bus $address, dbus pid $dbus_pid, keyring pid $keyring_pid"
}

case "${1:-}" in
    start) [ $# -eq 2 ] || die "usage: keyring.sh start STATE_DIR"; start "$2" ;;
    stop) [ $# -eq 2 ] || die "usage: keyring.sh stop STATE_DIR"; stop "$2" ;;
    *) die "usage: keyring.sh start|stop STATE_DIR" ;;
esac
