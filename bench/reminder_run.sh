#!/usr/bin/env bash
# The whole reminder run at volume: lembrix-dispatch reminding N customers (200 and 2,000 by
# default) from a throw-away MariaDB through Postfix's smtp-sink, in plaintext and with TLS from
# the first byte through stunnel. Beside it, the floor, in two halves that the run does one
# after the other for each reminder: the mail (the same N SMTP sessions made by the client
# alone, bench/smtp_send_driver, one reminder per connection, no database) and the marking (the
# same N single-row UPDATEs, each its own commit, through the run's own data access and client
# library, bench/marking_driver, no mail).
#
#   bench/reminder_run.sh [N ...]
#
# Prints, per mode and N: wall time of the run (with its fixed one-second pause), reminders per
# second without the pause, the wall time of each half of the floor and of the whole floor, the
# ratio run/floor, the CPU time and the peak resident memory of the run and of the floor (GNU
# time), and how often the server prepared and executed a statement and ran an UPDATE during the
# run (one marking per reminder, and no statement prepared anew for each). Programs are taken from
# LEMBRIX_BENCH_BUILD (default build/default), built there when missing. Everything started
# here is stopped by its pid.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
COUNTS=("$@")
[ ${#COUNTS[@]} -gt 0 ] || COUNTS=(200 2000)
BUILD=${LEMBRIX_BENCH_BUILD:-$ROOT/build/default}
PY=/usr/bin/python3

for tool in /usr/sbin/smtp-sink stunnel4 openssl /usr/bin/time mariadb "$PY"; do
  command -v "$tool" >/dev/null || { echo "reminder_run.sh: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" --target lembrix-dispatch smtp_send_driver marking_driver -j2 >/dev/null
DISPATCH=$BUILD/src/dispatch/lembrix-dispatch
DRIVER=$BUILD/bench/smtp_send_driver
MARKER=$BUILD/bench/marking_driver

WORK=$(mktemp -d /tmp/lembrix-run-bench-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  "$ROOT/tests/support/services/mariadb.sh" stop "$WORK/mariadb" || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# shellcheck source=SCRIPTDIR/lib/sink.sh
. "$ROOT/bench/lib/sink.sh"

# --- peers: MariaDB, smtp-sink, stunnel ---------------------------------------------------
"$ROOT/tests/support/services/mariadb.sh" start "$WORK/mariadb" >/dev/null
# shellcheck disable=SC1091
. "$WORK/mariadb/env"
sql() { mariadb --no-defaults --socket="$LEMBRIX_DB_SOCKET" -uroot erp -e "$1"; }

make_test_ca
start_sink
start_stunnel

# --- data: N customers with one receivable each, due tomorrow ----------------------------
load() {
  sql "delete from ct_receber; delete from cliente; delete from parametros;
       insert into parametros values ('Distribuidora Exemplo Ltda', 'Distribuidora Exemplo', 7);
       insert into cliente (codigo, razao, email, ativo)
         select seq, concat('Cliente ', lpad(seq, 5, '0'), ' Comércio Ltda'),
                concat('cliente', seq, '@cliente.test'), 'S' from seq_1_to_$1;
       insert into ct_receber (codigo, cliente, parcela, valor, vencimento, status, forma_pagto)
         select seq, seq, 1, 100 + seq / 100, current_date + interval 1 day, 'A', 7
         from seq_1_to_$1;"
}

date_arg=$(date +%F)
[ "$(date +%u)" -eq 7 ] && date_arg=$(date -d yesterday +%F)
printf '%s\n' "$LEMBRIX_DB_PASSWORD" >"$WORK/db.pw"
printf 'unused\n' >"$WORK/smtp.pw"

write_ini() {  # PORT SSL
  cat >"$WORK/ERP.INI" <<EOF
[LEMBRIX]
USUARIO=1
HOST=127.0.0.1
BANCO=erp
PORTA=$LEMBRIX_DB_PORT
USUARIOBANCO=$LEMBRIX_DB_USER
HOSTEMAIL=127.0.0.1
PORTAEMAIL=$1
USUARIOEMAIL=avisos@distribuidora-exemplo.test
SSL=$2
TLS=0
ASSUNTO=Aviso de vencimento
TITULO=AVISO DE VENCIMENTO
RODAPE=Departamento Financeiro
EOF
}

# Prints "wall_seconds peak_kib cpu_seconds" of a command whose own output goes to $WORK/out.
measure() {
  /usr/bin/time -f "%e %M %U %S" -o "$WORK/time" "$@" >"$WORK/out" 2>"$WORK/err" || {
    echo "reminder_run.sh: $1 failed:" >&2
    tail -5 "$WORK/err" >&2
    exit 1
  }
  awk '{ printf "%s %s %.2f\n", $1, $2, $3 + $4 }' "$WORK/time"
}

# The server's counts of prepared and executed statements and of UPDATEs: "prepares executes
# updates".
stmt_counts() {
  mariadb --no-defaults --socket="$LEMBRIX_DB_SOCKET" -uroot -N -e \
    "show global status where variable_name in ('Com_stmt_prepare', 'Com_stmt_execute', 'Com_update')" |
    awk '$1 == "Com_stmt_prepare" { p = $2 } $1 == "Com_stmt_execute" { e = $2 }
         $1 == "Com_update" { u = $2 } END { print p, e, u }'
}

printf '%-5s %6s %7s %11s %7s %7s %8s %6s %8s %8s %9s %9s %13s\n' mode N "run s" "reminders/s" \
  "mail s" "mark s" "floor s" ratio "run cpu" "flr cpu" "run KiB" "flr KiB" "prep/exec/upd"
for mode in plain tls; do
  if [ "$mode" = plain ]; then port=$SINK_PORT ssl=0 tls_args=(); else
    port=$TLS_PORT ssl=1 tls_args=(--tls --ca "$WORK/ca.crt"); fi
  write_ini "$port" "$ssl"
  for n in "${COUNTS[@]}"; do
    load "$n"
    # The marking half first, on rows not yet marked (an UPDATE that changes nothing costs less
    # than the run's), then the marks are taken back for the run.
    read -r mark_s mark_kib mark_cpu < <(measure "$MARKER" --port "$LEMBRIX_DB_PORT" \
      --user "$LEMBRIX_DB_USER" --password-file "$WORK/db.pw" --count "$n")
    sql "update ct_receber set cobradoporemail = null"
    read -r prep0 exec0 upd0 < <(stmt_counts)
    read -r run_s run_kib run_cpu < <(measure env SSL_CERT_FILE="$WORK/ca.crt" LANG=pt_BR.UTF-8 "$DISPATCH" \
      --config "$WORK/ERP.INI" --date "$date_arg" \
      --db-password-file "$WORK/db.pw" --smtp-password-file "$WORK/smtp.pw")
    read -r prep1 exec1 upd1 < <(stmt_counts)
    sent=$(grep -c ' - Enviado: ' "$WORK/out" || true)
    [ "$sent" -eq "$n" ] || { echo "reminder_run.sh: $sent of $n sent" >&2; exit 1; }
    read -r mail_s mail_kib mail_cpu < <(measure "$DRIVER" --port "$port" --count "$n" --warmup 0 \
      "${tls_args[@]}")
    awk -v m="$mode" -v n="$n" -v r="$run_s" -v ms="$mail_s" -v ks="$mark_s" -v rk="$run_kib" \
      -v mk="$mail_kib" -v kk="$mark_kib" -v rc="$run_cpu" -v mc="$mail_cpu" -v kc="$mark_cpu" \
      -v prep=$((prep1 - prep0)) -v exec=$((exec1 - exec0)) -v upd=$((upd1 - upd0)) \
      'BEGIN { work = r - 1; floor = ms + ks; fk = mk > kk ? mk : kk;
               printf "%-5s %6d %7.2f %11.0f %7.2f %7.2f %8.2f %6.2f %8.2f %8.2f %9d %9d %13s\n",
               m, n, r, n / work, ms, ks, floor, work / floor, rc, mc + kc, rk, fk,
               prep "/" exec "/" upd }'
  done
done
echo "run s includes the run's fixed 1 s pause; reminders/s and ratio leave it out:"
echo "ratio = (run - 1 s) / floor, floor = mail s + mark s. cpu: user + system seconds."
echo "KiB: peak resident set (the floor's: the larger half). prep/exec/upd: statements the server"
echo "prepared and executed, and UPDATEs it ran, during the run."
