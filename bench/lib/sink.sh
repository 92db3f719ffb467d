# shellcheck shell=bash
# Shared by the SMTP benchmarks (sourced, not run): Postfix's smtp-sink on a free loopback port
# and stunnel in front of it for TLS from the first byte, with a server certificate from a
# throw-away CA made with the openssl command.
#
# The sourcing script sets ROOT, BUILD and PY (the Python interpreter), then calls bench_begin
# (or sets WORK and pids itself), which makes the scratch folder WORK and the array pids that the
# exit trap stops by pid; every process started here is added to pids.

# bench_begin NAME TOOL...: checks the tools, builds the sending driver (DRIVER), makes WORK and
# sets the exit trap.
bench_begin() {
  local name=$1 tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$name: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
  done
  if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$BUILD" --target smtp_send_driver -j2 >/dev/null
  DRIVER=$BUILD/bench/smtp_send_driver
  WORK=$(mktemp -d "/tmp/lembrix-${name%.sh}-XXXXXX")
  pids=()
  trap bench_end EXIT
}

bench_end() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}

free_port() {
  "$PY" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for_port() {
  for _ in $(seq 1 200); do
    if "$PY" -c "import socket; socket.create_connection(('127.0.0.1', $1), 0.2).close()" 2>/dev/null; then
      return 0
    fi
    sleep 0.05
  done
  echo "${0##*/}: nothing listens on port $1" >&2
  exit 1
}

# $WORK/ca.crt, and $WORK/server.{crt,key} for 127.0.0.1 and localhost signed by it.
make_test_ca() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Lembrix bench CA" \
    -keyout "$WORK/ca.key" -out "$WORK/ca.crt" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$WORK/server.key" -out "$WORK/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' >"$WORK/ext.cnf"
  openssl x509 -req -in "$WORK/server.csr" -CA "$WORK/ca.crt" -CAkey "$WORK/ca.key" \
    -CAcreateserial -days 2 -extfile "$WORK/ext.cnf" -out "$WORK/server.crt" 2>/dev/null
}

# Sets SINK_PORT and SINK_PID.
start_sink() {
  SINK_PORT=$(free_port)
  local sink_user=()
  [ "$(id -u)" -ne 0 ] || sink_user=(-u nobody)
  # -a: no AUTH offered (smtp-sink answers AUTH with 250, which clients take as a refusal).
  /usr/sbin/smtp-sink -a "${sink_user[@]}" "127.0.0.1:$SINK_PORT" 256 &
  SINK_PID=$!
  pids+=("$SINK_PID")
  wait_for_port "$SINK_PORT"
}

# TLS in front of the sink, with the certificate of make_test_ca. Sets TLS_PORT and STUNNEL_PID.
start_stunnel() {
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
}
