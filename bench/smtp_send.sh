#!/usr/bin/env bash
# Sending speed of one reminder per connection, beside other SMTP clients.
#
#   bench/smtp_send.sh [COUNT]          (default 200 messages per client and mode)
#
# Starts Postfix's smtp-sink on a free loopback port and stunnel in front of it for TLS from the
# first byte (certificate from a throw-away CA made with the openssl command), then sends COUNT
# reminders, each over a new connection, in plaintext and with TLS: with our client (one
# process, bench/smtp_send_driver), Python's smtplib (one process), curl and msmtp (one process
# per message). Ours keeps one TLS session cache for all its connections, as a reminder run
# does, so its connections after the first resume the TLS session. Prints per-message median,
# p99 and worst wall time, CPU per message, our ratio to each peer, and the cost of a bare TLS
# handshake (openssl s_time) against the same stunnel.
#
# Placements (client CPU:server CPU, taskset) run one after the other: PLACEMENTS="0:1 0:0" by
# default on a machine with two or more cores. The driver is built in LEMBRIX_BENCH_BUILD
# (default build/default, the default preset's folder). Everything started here is stopped by
# its pid.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
COUNT=${1:-200}
BUILD=${LEMBRIX_BENCH_BUILD:-$ROOT/build/default}
PY=/usr/bin/python3
if [ "$(nproc)" -ge 2 ]; then
  PLACEMENTS=${PLACEMENTS:-"0:1 0:0"}
else
  PLACEMENTS=${PLACEMENTS:-"0:0"}
fi

# shellcheck source=SCRIPTDIR/lib/sink.sh
. "$ROOT/bench/lib/sink.sh"
bench_begin smtp_send.sh /usr/sbin/smtp-sink stunnel4 msmtp curl openssl taskset "$PY"
make_test_ca
start_sink
start_stunnel

echo "smtp_send.sh: $COUNT messages per client and mode; smtp-sink pid $SINK_PID on $SINK_PORT," \
  "stunnel pid $STUNNEL_PID on $TLS_PORT; load average $(cut -d' ' -f1-3 /proc/loadavg)"
for placement in $PLACEMENTS; do
  client_cpu=${placement%%:*}
  server_cpu=${placement##*:}
  taskset -a -p -c "$server_cpu" "$SINK_PID" >/dev/null
  taskset -a -p -c "$server_cpu" "$STUNNEL_PID" >/dev/null
  where="client on CPU $client_cpu, sink and stunnel on CPU $server_cpu"
  "$PY" "$ROOT/bench/smtp_send_peers.py" --mode plain --port "$SINK_PORT" --ca "$WORK/ca.crt" \
    --driver "$DRIVER" --message "$WORK/message.eml" --count "$COUNT" \
    --client-cpu "$client_cpu" --placement "$where"
  "$PY" "$ROOT/bench/smtp_send_peers.py" --mode tls --port "$TLS_PORT" --ca "$WORK/ca.crt" \
    --driver "$DRIVER" --message "$WORK/message.eml" --count "$COUNT" \
    --client-cpu "$client_cpu" --placement "$where"
done
