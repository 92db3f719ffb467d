#!/usr/bin/env bash
# Sending speed of one reminder per connection, beside other SMTP clients.
#
#   bench/smtp_send.sh [COUNT]          (default 200 messages per client and mode)
#
# Starts Postfix's smtp-sink on a free loopback port and stunnel in front of it for TLS from the
# first byte (certificate from a throw-away CA made with the openssl command), then sends COUNT
# reminders, each over a new connection, in plaintext and with TLS: with our client (one
# process, bench/smtp_send_driver), Python's smtplib (one process), curl and msmtp (one process
# per message). Prints per-message median, p99 and worst wall time, CPU per message, our ratio
# to each peer, and the cost of a bare TLS handshake (openssl s_time) against the same stunnel.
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

for tool in /usr/sbin/smtp-sink stunnel4 msmtp curl openssl taskset "$PY"; do
  command -v "$tool" >/dev/null || { echo "smtp_send.sh: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" --target smtp_send_driver -j2 >/dev/null
DRIVER=$BUILD/bench/smtp_send_driver

WORK=$(mktemp -d /tmp/lembrix-smtp-bench-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  "$PY" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for_port() {
  for _ in $(seq 1 200); do
    if "$PY" -c "import socket,sys; socket.create_connection(('127.0.0.1', $1), 0.2).close()" 2>/dev/null; then
      return 0
    fi
    sleep 0.05
  done
  echo "smtp_send.sh: nothing listens on port $1" >&2
  exit 1
}

# Throw-away CA and a server certificate for 127.0.0.1 and localhost.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Lembrix bench CA" \
  -keyout "$WORK/ca.key" -out "$WORK/ca.crt" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
  -keyout "$WORK/server.key" -out "$WORK/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' >"$WORK/ext.cnf"
openssl x509 -req -in "$WORK/server.csr" -CA "$WORK/ca.crt" -CAkey "$WORK/ca.key" \
  -CAcreateserial -days 2 -extfile "$WORK/ext.cnf" -out "$WORK/server.crt" 2>/dev/null

SINK_PORT=$(free_port)
sink_user=()
[ "$(id -u)" -ne 0 ] || sink_user=(-u nobody)
# -a: no AUTH offered (smtp-sink answers AUTH with 250, which clients take as a refusal).
/usr/sbin/smtp-sink -a "${sink_user[@]}" "127.0.0.1:$SINK_PORT" 256 &
SINK_PID=$!
pids+=("$SINK_PID")
wait_for_port "$SINK_PORT"

TLS_PORT=$(free_port)
cat >"$WORK/stunnel.conf" <<EOF
foreground = yes
pid =
debug = err
[smtps]
accept = 127.0.0.1:$TLS_PORT
connect = 127.0.0.1:$SINK_PORT
cert = $WORK/server.crt
key = $WORK/server.key
socket = l:TCP_NODELAY=1
socket = r:TCP_NODELAY=1
EOF
stunnel4 "$WORK/stunnel.conf" 2>"$WORK/stunnel.log" &
STUNNEL_PID=$!
pids+=("$STUNNEL_PID")
wait_for_port "$TLS_PORT"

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
