#!/usr/bin/env bash
# The demo: Lembrix reminding the customers of a small demo ERP.
#
#   scripts/demo.sh          installs what is missing, builds, starts a throw-away MariaDB with
#                            demo data and a local SMTP capture server, runs lembrix-dispatch
#                            once, prints its log and every captured message, stops everything
#   scripts/demo.sh --gui    the same demo in the window (on a virtual X display when there is
#                            none, for LEMBRIX_DEMO_GUI_SECONDS seconds, 20 by default)
#
# LEMBRIX_DEMO_BUILD_DIR=DIR uses the programs already built in DIR (installs and builds
# nothing). Nothing leaves this machine: both servers listen on 127.0.0.1 only.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

gui=0
case "${1:-}" in
    "") ;;
    --gui) gui=1 ;;
    *) echo "usage: scripts/demo.sh [--gui]" >&2; exit 2 ;;
esac

# --- build -------------------------------------------------------------------------------
build="${LEMBRIX_DEMO_BUILD_DIR:-}"
if [ -z "$build" ]; then
    scripts/install-deps.sh
    cmake --preset default >/dev/null
    build=build/default
    targets=(lembrix-dispatch)
    [ "$gui" -eq 1 ] && targets+=(lembrix)
    cmake --build "$build" --target "${targets[@]}"
fi
build="$(cd "$build" && pwd)"

# --- services, stopped by their pids whatever happens ----------------------------------------
work="$(mktemp -d "${TMPDIR:-/tmp}/lembrix-demo.XXXXXX")"
# The demo's history stays with its other files, as the packaged timer's stays in its state folder.
export STATE_DIRECTORY="$work/state"
smtp_pid=""
cleanup() {
    if [ -n "$smtp_pid" ] && kill -0 "$smtp_pid" 2>/dev/null; then
        kill "$smtp_pid"
        wait "$smtp_pid" 2>/dev/null || true
    fi
    tests/support/services/mariadb.sh stop "$work/mariadb" || true
    rm -rf "$work"
}
trap cleanup EXIT

echo "demo: starting MariaDB with the demo ERP data"
tests/support/services/mariadb.sh start "$work/mariadb" tests/data/erp_schema.sql \
    scripts/demo/demo_data.sql >/dev/null
# shellcheck disable=SC1091
. "$work/mariadb/env"

smtp_user="avisos@distribuidora-exemplo.test"
smtp_password="demo-smtp-pass"
mkdir -p "$work/spool"
/usr/bin/python3 tests/support/smtp_server.py --mode plain --spool "$work/spool" \
    --user "$smtp_user" --password "$smtp_password" --port-file "$work/smtp.port" \
    >"$work/smtp.log" 2>&1 &
smtp_pid=$!
for _ in $(seq 1 200); do
    [ -f "$work/smtp.port" ] && break
    kill -0 "$smtp_pid" 2>/dev/null || { cat "$work/smtp.log" >&2; exit 1; }
    sleep 0.05
done
smtp_port="$(cat "$work/smtp.port")"
echo "demo: SMTP capture server on 127.0.0.1:$smtp_port, MariaDB on 127.0.0.1:$LEMBRIX_DB_PORT"

# --- settings ------------------------------------------------------------------------------
# The run's reference date: today, or Saturday when today is a Sunday (a Sunday run sends
# nothing).
date_arg="$(date +%F)"
[ "$(date +%u)" -eq 7 ] && date_arg="$(date -d yesterday +%F)"

write_ini() {  # FILE DATABASE_USER [SMTP_PASSWORD_IN_FILE]
    {
        echo "[LEMBRIX]"
        echo "EMPRESA=1"
        echo "USUARIO=1"
        echo "HOST=127.0.0.1"
        echo "BANCO=erp"
        echo "PORTA=$LEMBRIX_DB_PORT"
        echo "USUARIOBANCO=$2"
        echo "HOSTEMAIL=127.0.0.1"
        echo "PORTAEMAIL=$smtp_port"
        echo "USUARIOEMAIL=$smtp_user"
        [ -n "${3:-}" ] && echo "SENHAEMAIL=$3"
        echo "SSL=0"
        echo "TLS=0"
        echo "ASSUNTO=Aviso: seu boleto vence nos próximos dias"
        echo "TITULO=@Text(AVISO DE VENCIMENTO DE BOLETO\nDistribuidora Exemplo)"
        echo "RODAPE=@Text(Dúvidas? Responda este e-mail ou ligue (11) 5555-0100.\nDepartamento Financeiro)"
    } >"$1"
}

export LANG=pt_BR.UTF-8 LC_ALL=

if [ "$gui" -eq 1 ]; then
    # The window reads ERP.INI beside its executable; the demo has no credential store, so its
    # database account has no password and the SMTP password is the file's plain fallback.
    mkdir -p "$work/gui"
    cp "$build/src/window/lembrix" "$work/gui/lembrix"
    write_ini "$work/gui/ERP.INI" lembrix_demo_gui "$smtp_password"
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"
    if [ -n "${DISPLAY:-}" ]; then
        echo "demo: the window opens and runs at once; press Fechar to end the demo"
        "$work/gui/lembrix" || true
    else
        # No display: the window opens on a virtual X display (Xvfb) of its own, runs at once and
        # is closed after a while, since nobody can press Fechar there.
        seconds="${LEMBRIX_DEMO_GUI_SECONDS:-20}"
        echo "demo: no display; the window runs on a virtual X display for $seconds seconds"
        QT_QPA_PLATFORM=xcb timeout "$seconds" \
            xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" "$work/gui/lembrix" || true
    fi
    echo
    /usr/bin/python3 scripts/demo/show_messages.py "$work/spool" || true
    exit 0
fi

write_ini "$work/ERP.INI" lembrix_demo
umask 077
printf '%s\n' "demo-db-pass" >"$work/db.pw"
printf '%s\n' "$smtp_password" >"$work/smtp.pw"

echo "demo: lembrix-dispatch --date $date_arg"
echo
status=0
"$build/src/dispatch/lembrix-dispatch" --config "$work/ERP.INI" --date "$date_arg" \
    --db-password-file "$work/db.pw" --smtp-password-file "$work/smtp.pw" || status=$?
echo
echo "demo: lembrix-dispatch ended with status $status"
echo
# Three reminders are due in the demo data.
/usr/bin/python3 scripts/demo/show_messages.py "$work/spool" 3 || status=1
echo
echo "demo: lembrix-dispatch --history"
"$build/src/dispatch/lembrix-dispatch" --config "$work/ERP.INI" --history \
    --db-password-file "$work/db.pw" --smtp-password-file "$work/smtp.pw" || status=1
exit "$status"
