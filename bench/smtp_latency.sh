#!/usr/bin/env bash
# Sending speed of one reminder per connection over a slow network: the same peers as
# bench/smtp_send.sh, reached through bench/latency_proxy.py, which delays each direction by half
# the round trip.
#
#   bench/smtp_latency.sh [COUNT]      (default 20 messages per client, mode and round trip)
#
# Round trips RTTS="10 40" (ms) and MODES="plain starttls tls" by default; modes plain and TLS from the first byte (Postfix's
# smtp-sink, stunnel in front of it) and STARTTLS (bench/starttls_sink.py, aiosmtpd). Clients:
# ours (bench/smtp_send_driver, one process; as by default, with PIPELINING=1, and with
# UMACONEXAO=1 PIPELINING=1 in one session), Python's smtplib (one process) and msmtp (one
# process per message). Prints per-message median, p99 and worst wall time, CPU per message,
# our ratio to each peer and the median in round trips. The client runs on CPU CLIENT_CPU (0),
# the servers and the proxy on SERVER_CPU (1 on a machine with two or more cores). Everything
# started here is stopped by its pid; everything listens on loopback only.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
COUNT=${1:-20}
RTTS=${RTTS:-"10 40"}
BUILD=${LEMBRIX_BENCH_BUILD:-$ROOT/build/default}
PY=/usr/bin/python3
CLIENT_CPU=${CLIENT_CPU:-0}
if [ "$(nproc)" -ge 2 ]; then SERVER_CPU=${SERVER_CPU:-1}; else SERVER_CPU=${SERVER_CPU:-0}; fi

# shellcheck source=SCRIPTDIR/lib/sink.sh
. "$ROOT/bench/lib/sink.sh"
bench_begin smtp_latency.sh /usr/sbin/smtp-sink stunnel4 msmtp openssl taskset "$PY"
make_test_ca
start_sink
start_stunnel

# Starts a helper that prints "READY <port>"; sets STARTED_PID and STARTED_PORT.
start_ready() {  # NAME COMMAND...
  local name=$1 fifo=$WORK/$1.out
  shift
  "$@" >"$fifo" 2>"$WORK/$name.err" &
  STARTED_PID=$!
  pids+=("$STARTED_PID")
  for _ in $(seq 1 200); do
    STARTED_PORT=$(awk '/^READY / { print $2 }' "$fifo")
    [ -z "$STARTED_PORT" ] || return 0
    sleep 0.05
  done
  echo "smtp_latency.sh: $name did not start: $(cat "$WORK/$name.err")" >&2
  exit 1
}

# Stops one helper by its pid.
stop_pid() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

start_ready starttls-sink "$PY" "$ROOT/bench/starttls_sink.py" --cert "$WORK/server.crt" \
  --key "$WORK/server.key"
STARTTLS_PID=$STARTED_PID
STARTTLS_PORT=$STARTED_PORT
for pid in "$SINK_PID" "$STUNNEL_PID" "$STARTTLS_PID"; do
  taskset -a -p -c "$SERVER_CPU" "$pid" >/dev/null
done

echo "smtp_latency.sh: $COUNT messages per client, mode and round trip; client on CPU" \
  "$CLIENT_CPU, servers and proxy on CPU $SERVER_CPU; load average $(cut -d' ' -f1-3 /proc/loadavg)"
for rtt in $RTTS; do
  delay=$(awk -v r="$rtt" 'BEGIN { print r / 2 }')
  for mode in ${MODES:-plain starttls tls}; do
    case $mode in
      plain) target=$SINK_PORT ;;
      starttls) target=$STARTTLS_PORT ;;
      tls) target=$TLS_PORT ;;
    esac
    start_ready "proxy-$mode-$rtt" taskset -c "$SERVER_CPU" "$PY" "$ROOT/bench/latency_proxy.py" \
      --to "$target" --delay "$delay"
    proxy_pid=$STARTED_PID
    taskset -c "$CLIENT_CPU" "$PY" "$ROOT/bench/smtp_latency_peers.py" --mode "$mode" \
      --port "$STARTED_PORT" --ca "$WORK/ca.crt" --driver "$DRIVER" \
      --message "$WORK/message.eml" --count "$COUNT" --rtt "$rtt"
    stop_pid "$proxy_pid"
  done
done
