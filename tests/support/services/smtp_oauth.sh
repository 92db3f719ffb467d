#!/usr/bin/env bash
# A throw-away submission server that takes OAuth 2.0 access tokens, on a free loopback port:
# Postfix's smtpd with Dovecot SASL, whose passdb checks each token by token introspection
# (RFC 7662) against the authorization server the tests started. Accepted mail is delivered
# into a maildir per recipient, so that a test can read what arrived.
#
#   smtp_oauth.sh start STATE_DIR   start both, write STATE_DIR/env
#   smtp_oauth.sh stop STATE_DIR    stop both by their recorded pids, remove their files
#
# Read from the environment (after sourcing the KEY=VALUE file LEMBRIX_OAUTH_SETTINGS names, when
# set, such as the env file of the authorization server's fixture):
#   LEMBRIX_OAUTH_INTROSPECTION_URL     the introspection endpoint, http:// on this machine
#   LEMBRIX_OAUTH_CLIENT_ID             the client that may introspect, sent as HTTP Basic with
#   LEMBRIX_OAUTH_CLIENT_SECRET         its secret: both or neither, in letters, digits and
#                                       . _ ~ - only
#   LEMBRIX_OAUTH_USERNAME_ATTRIBUTE    the claim holding the mailbox name (default: sub); it must
#                                       equal the user name the client logs in with
#   LEMBRIX_OAUTH_INTROSPECTION_MODE    post (default: the token in a form body), auth (GET with
#                                       the token as Bearer) or get (the token appended to the URL)
#   LEMBRIX_SMTP_OAUTH_TLS_CERT         PEM certificate chain and key: STARTTLS is offered when
#   LEMBRIX_SMTP_OAUTH_TLS_KEY          both are given (never required)
#   LEMBRIX_SMTP_OAUTH_DEBUG            1: Dovecot logs each introspection in detail
#
# STATE_DIR/env holds KEY=VALUE lines: LEMBRIX_SMTP_OAUTH_HOST, LEMBRIX_SMTP_OAUTH_PORT (the
# submission port), LEMBRIX_SMTP_OAUTH_MECHANISMS ("XOAUTH2,OAUTHBEARER"), LEMBRIX_SMTP_OAUTH_TLS
# (yes when STARTTLS is offered), LEMBRIX_SMTP_OAUTH_MAILDIR (mail to local@domain lands in
# MAILDIR/domain/local/new/), LEMBRIX_SMTP_OAUTH_LOG (Postfix's log), LEMBRIX_SMTP_OAUTH_AUTH_LOG
# (Dovecot's log), LEMBRIX_SMTP_OAUTH_SETTINGS (the file LEMBRIX_OAUTH_SETTINGS named, if any:
# a test finds the authorization server's settings there), LEMBRIX_SMTP_OAUTH_POSTFIX_PID,
# LEMBRIX_SMTP_OAUTH_DOVECOT_PID and LEMBRIX_SMTP_OAUTH_RUNDIR. When the server cannot run here,
# the only line is LEMBRIX_SMTP_OAUTH_SKIP=the reason, and start still succeeds so that the tests
# skip.
#
# Needs root: Postfix's master daemon refuses to run as anyone else; the delivery runs as the
# unprivileged "nobody", as Postfix's pipe insists. Nothing of the machine's own Postfix or Dovecot configuration is
# read or changed and no system service is started: both run from their own configuration in
# STATE_DIR/run (or, when that path is too long for a socket's name or closed to "nobody", in a
# folder of its own under ${TMPDIR:-/tmp} that STATE_DIR/run links to).
set -euo pipefail

die() { echo "smtp_oauth.sh: $*" >&2; exit 1; }

postfix_daemons=/usr/lib/postfix/sbin
delivery_user=nobody
delivery_group=nogroup
# A socket's name holds at most 107 bytes; Dovecot's longest under its base_dir is about 40.
max_run_path=60

free_port() {
    /usr/bin/python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

# Whether pid runs: a process that has ended but is not yet reaped (its parent, once we are gone,
# is whatever adopts orphans, and it may take its time) counts as ended.
running() {
    local stat
    stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
    stat="${stat##*) }"
    [ "${stat%% *}" != Z ]
}

kill_pid() {
    local pid="$1"
    [ -n "$pid" ] || return 0
    running "$pid" || return 0
    kill "$pid"
    for _ in $(seq 1 200); do
        running "$pid" || return 0
        sleep 0.05
    done
    kill -9 "$pid" 2>/dev/null || true
}

# Marks a run folder as this script's: nothing without it is removed.
run_mark=.lembrix-smtp-oauth

# Removes the run folder: STATE_DIR/run itself, or the folder it links to with the link.
remove_run() {
    local state="$1"
    local link="$state/run"
    if [ -L "$link" ]; then
        local target
        target="$(readlink "$link")"
        [ ! -f "$target/$run_mark" ] || rm -rf "$target"
        rm -f "$link"
    elif [ -f "$link/$run_mark" ]; then
        rm -rf "$link"
    fi
}

# The value of KEY in a KEY=VALUE file, read rather than sourced: values may hold spaces.
env_value() {
    sed -n "s/^$1=//p" "$2" | tail -n 1
}

stop() {
    local state="$1"
    if [ -f "$state/env" ]; then
        # Postfix's master stops its own children on SIGTERM.
        kill_pid "$(env_value LEMBRIX_SMTP_OAUTH_POSTFIX_PID "$state/env")"
        kill_pid "$(env_value LEMBRIX_SMTP_OAUTH_DOVECOT_PID "$state/env")"
        rm -f "$state/env"
    fi
    remove_run "$state"
}

# Whether the delivery user can reach path (every folder above it searchable).
reachable_by_delivery_user() {
    setpriv --reuid="$delivery_user" --regid="$delivery_group" --clear-groups \
        test -x "$1" 2>/dev/null
}

# STATE_DIR/run, or a fresh folder under ${TMPDIR:-/tmp} linked from there when sockets in
# STATE_DIR/run would get too long a name or "nobody" could not deliver into it.
make_run() {
    local state="$1"
    local run="$state/run"
    if [ ${#run} -le $max_run_path ] && reachable_by_delivery_user "$state"; then
        mkdir -m 755 "$run"
        touch "$run/$run_mark"
    else
        local elsewhere
        elsewhere="$(mktemp -d "${TMPDIR:-/tmp}/lembrix-smtp-oauth.XXXXXX")"
        chmod 755 "$elsewhere"
        reachable_by_delivery_user "$elsewhere" ||
            die "\"$delivery_user\" cannot reach $elsewhere to deliver mail there"
        touch "$elsewhere/$run_mark"
        ln -s "$elsewhere" "$run"
        run="$elsewhere"
    fi
    echo "$run"
}

# The introspection URL with the client's id and secret as its user information: Dovecot sends
# them as HTTP Basic, decoded from the URL but not form-urlencoded again (RFC 6749 2.3.1), and it
# stops on an id that holds a colon. So both are held to the characters that need no encoding
# either way.
introspection_url() {
    /usr/bin/python3 - "$LEMBRIX_OAUTH_INTROSPECTION_URL" "${LEMBRIX_OAUTH_CLIENT_ID:-}" \
        "${LEMBRIX_OAUTH_CLIENT_SECRET:-}" <<'EOF'
import re, sys
from urllib.parse import urlsplit, urlunsplit
url, client, secret = sys.argv[1:]
parts = urlsplit(url)
if parts.scheme not in ("http", "https") or not parts.hostname:
    sys.exit("smtp_oauth.sh: not an http(s) URL: " + url)
if parts.username is not None:
    sys.exit("smtp_oauth.sh: the introspection URL must not carry a user: give "
             "LEMBRIX_OAUTH_CLIENT_ID and LEMBRIX_OAUTH_CLIENT_SECRET")
if client or secret:
    unreserved = re.compile(r"[A-Za-z0-9._~-]+\Z")
    if not unreserved.match(client) or not unreserved.match(secret):
        sys.exit("smtp_oauth.sh: LEMBRIX_OAUTH_CLIENT_ID and LEMBRIX_OAUTH_CLIENT_SECRET must "
                 "both be given, in letters, digits and . _ ~ - only")
    parts = parts._replace(netloc=client + ":" + secret + "@" + parts.netloc)
print(urlunsplit(parts))
EOF
}

write_dovecot_config() {
    local run="$1" url="$2"
    local conf="$run/dovecot"
    local debug=no
    [ "${LEMBRIX_SMTP_OAUTH_DEBUG:-0}" = 1 ] && debug=yes
    mkdir -p "$conf" "$run/dovecot-base" "$run/dovecot-state"
    # The passdb's own settings file also holds the client's secret: root only.
    (
        umask 077
        cat >"$conf/oauth2.conf.ext" <<EOF
introspection_url = $url
introspection_mode = ${LEMBRIX_OAUTH_INTROSPECTION_MODE:-post}
username_attribute = ${LEMBRIX_OAUTH_USERNAME_ATTRIBUTE:-sub}
# A revoked or expired token is answered with "active": false.
active_attribute = active
active_value = true
force_introspection = yes
timeout_msecs = 10000
debug = $debug
EOF
    )
    cat >"$conf/dovecot.conf" <<EOF
# Only the authentication service, for Postfix's SASL; no mail protocol is served.
protocols =
listen = 127.0.0.1
instance_name = lembrix-smtp-oauth-$(printf %s "$run" | cksum | cut -d" " -f1)
base_dir = $run/dovecot-base
state_dir = $run/dovecot-state
log_path = $run/dovecot.log
ssl = no
# Only ever on loopback, with or without TLS.
disable_plaintext_auth = no
auth_mechanisms = xoauth2 oauthbearer
# The tests need no brake on guessing.
auth_failure_delay = 0
auth_verbose = yes
auth_debug = $debug
passdb {
  driver = oauth2
  mechanisms = xoauth2 oauthbearer
  args = $conf/oauth2.conf.ext
}
# Dovecot wants one; SASL for Postfix never looks a user up.
userdb {
  driver = static
  args = uid=$delivery_user gid=$delivery_group home=/nonexistent
}
# Nor the growing delay for further failures from the same address (all come from 127.0.0.1).
service anvil {
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
service auth {
  # Where Postfix's smtpd, running in its queue folder, finds it as private/auth.
  unix_listener $run/queue/private/auth {
    mode = 0660
    user = postfix
    group = postfix
  }
}
EOF
}

write_postfix_config() {
    local run="$1" port="$2"
    local conf="$run/postfix"
    mkdir -p "$conf" "$run/mail"
    # Root's, as Postfix wants it; check creates the folders inside with their owners.
    mkdir -p "$run/queue"
    chmod 755 "$run/queue"
    chown "$delivery_user:$delivery_group" "$run/mail"
    local tls_level=none tls_lines=""
    if [ -n "${LEMBRIX_SMTP_OAUTH_TLS_CERT:-}" ] && [ -n "${LEMBRIX_SMTP_OAUTH_TLS_KEY:-}" ]; then
        tls_level=may
        tls_lines="smtpd_tls_chain_files = ${LEMBRIX_SMTP_OAUTH_TLS_KEY}, ${LEMBRIX_SMTP_OAUTH_TLS_CERT}"
    fi
    # Any address of the form local@domain whose parts neither begin with a dot nor hold a slash
    # is a mailbox (the pattern is enclosed in "%", since it holds slashes).
    cat >"$conf/mailboxes" <<'EOF'
%^[^./][^/]*@[^./][^/]*$%	maildir
EOF
    # The delivery, as the delivery user and one recipient at a time: the message as queued,
    # into MAILDIR/domain/local/new/ with the domain in lower case. The name is checked again
    # here, since a pipe's arguments come from the address.
    cat >"$conf/deliver.py" <<'EOF'
import os, re, sys, time
base, recipient = sys.argv[1], sys.argv[2]
local, _, domain = recipient.rpartition("@")
safe = re.compile(r"[^./][^/]*\Z")
if not safe.match(local) or not safe.match(domain):
    sys.exit(67)  # EX_NOUSER: bounced
box = os.path.join(base, domain.lower(), local)
for sub in ("tmp", "new", "cur"):
    os.makedirs(os.path.join(box, sub), exist_ok=True)
name = "%d.%d_%d.lembrix" % (time.time_ns(), os.getpid(), int.from_bytes(os.urandom(4), "big"))
with open(os.path.join(box, "tmp", name), "wb") as out:
    out.write(sys.stdin.buffer.read())
    out.flush()
    os.fsync(out.fileno())
os.rename(os.path.join(box, "tmp", name), os.path.join(box, "new", name))
EOF
    cat >"$conf/main.cf" <<EOF
compatibility_level = 3.6
queue_directory = $run/queue
data_directory = $run/data
mail_owner = postfix
setgid_group = postdrop
maillog_file = $run/postfix.log
maillog_file_prefixes = $run
myhostname = smtp-oauth.lembrix.test
mydomain = lembrix.test
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.1/32
biff = no
append_dot_mydomain = no
readme_directory = no
alias_maps =
alias_database =
smtpd_banner = \$myhostname ESMTP
smtpd_peername_lookup = no
smtpd_error_sleep_time = 0

# Every domain is delivered here; nothing leaves this machine.
mydestination =
local_transport = error:5.1.1 local delivery is disabled
relay_domains =
relayhost =
default_transport = error:5.7.1 this test server relays nothing
relay_transport = error:5.7.1 this test server relays nothing
virtual_mailbox_domains = static:all
virtual_mailbox_maps = regexp:$conf/mailboxes
virtual_transport = maildir
maildir_destination_recipient_limit = 1
# No header of the server's own but Received: the message lands as the client sent it.
local_header_rewrite_clients =

# Mail only after AUTH, through Dovecot, with whatever mechanisms it offers.
smtpd_sasl_auth_enable = yes
smtpd_sasl_type = dovecot
smtpd_sasl_path = private/auth
smtpd_sasl_security_options = noanonymous
smtpd_sasl_tls_security_options = noanonymous
smtpd_relay_restrictions = permit_sasl_authenticated, reject
smtpd_recipient_restrictions =
smtpd_tls_security_level = $tls_level
smtpd_tls_auth_only = no
$tls_lines
EOF
    local tlsmgr=""
    [ "$tls_level" = may ] && tlsmgr="tlsmgr    unix  -       -       n       1000?   1       tlsmgr"
    cat >"$conf/master.cf" <<EOF
# service type  private unpriv  chroot  wakeup  maxproc command + args
127.0.0.1:$port inet n  -       n       -       -       smtpd
  -o syslog_name=postfix/submission
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
maildir   unix  -       n       n       -       -       pipe
  flags=q user=$delivery_user:$delivery_group
  argv=/usr/bin/python3 $conf/deliver.py $run/mail \${recipient}
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
$tlsmgr
EOF
}

# Whether the submission port greets and offers AUTH (so Dovecot answered smtpd too).
offers_auth() {
    /usr/bin/python3 - "$1" <<'EOF'
import socket, sys
try:
    with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5) as s:
        f = s.makefile("rwb")
        if not f.readline().startswith(b"220"):
            sys.exit(1)
        f.write(b"EHLO ready.lembrix.test\r\n")
        f.flush()
        auth = False
        while True:
            line = f.readline()
            if not line.startswith(b"250"):
                sys.exit(1)
            auth = auth or line[4:].upper().startswith(b"AUTH ")
            if line[3:4] == b" ":
                break
        f.write(b"QUIT\r\n")
        f.flush()
        sys.exit(0 if auth else 1)
except OSError:
    sys.exit(1)
EOF
}

start() {
    local state="$1"
    mkdir -p "$state"
    state="$(cd "$state" && pwd)"
    stop "$state"

    if [ "$(id -u)" -ne 0 ]; then
        echo "LEMBRIX_SMTP_OAUTH_SKIP=the Postfix master daemon runs only as root" >"$state/env"
        echo "smtp_oauth.sh: skipped: the Postfix master daemon runs only as root"
        return 0
    fi
    if [ -n "${LEMBRIX_OAUTH_SETTINGS:-}" ]; then
        [ -r "$LEMBRIX_OAUTH_SETTINGS" ] || die "cannot read $LEMBRIX_OAUTH_SETTINGS"
        set -a
        # shellcheck disable=SC1090
        . "$LEMBRIX_OAUTH_SETTINGS"
        set +a
    fi
    [ -n "${LEMBRIX_OAUTH_INTROSPECTION_URL:-}" ] || die "LEMBRIX_OAUTH_INTROSPECTION_URL is not set"
    [ -x "$postfix_daemons/master" ] || die "Postfix is not installed (scripts/install-deps.sh)"
    command -v dovecot >/dev/null || die "Dovecot is not installed (scripts/install-deps.sh)"

    local run url
    url="$(introspection_url)"
    run="$(make_run "$state")"
    write_dovecot_config "$run" "$url"
    echo "LEMBRIX_SMTP_OAUTH_RUNDIR=$run" >"$state/env"

    # A free port can be taken by someone else before the master binds it: then try another.
    local port postfix_pid="" dovecot_pid="" ready=0
    for _attempt in 1 2 3; do
        port="$(free_port)"
        rm -rf "$run/postfix"
        write_postfix_config "$run" "$port"
        # Creates the queue folders with their owners (Dovecot's socket goes into one of them),
        # and checks the configuration.
        postfix -c "$run/postfix" check >"$run/postfix-check.log" 2>&1 ||
            { cat "$run/postfix-check.log" "$run/postfix.log" >&2; stop "$state"; die "Postfix's check failed"; }
        if [ -z "$dovecot_pid" ]; then
            setsid dovecot -F -c "$run/dovecot/dovecot.conf" </dev/null >"$run/dovecot.out" 2>&1 &
            dovecot_pid=$!
        fi
        # In the foreground, detached from CTest's pipes: its pid is the master's own.
        MAIL_CONFIG="$run/postfix" setsid "$postfix_daemons/master" -c "$run/postfix" \
            </dev/null >"$run/master.out" 2>&1 &
        postfix_pid=$!
        {
            echo "LEMBRIX_SMTP_OAUTH_DOVECOT_PID=$dovecot_pid"
            echo "LEMBRIX_SMTP_OAUTH_POSTFIX_PID=$postfix_pid"
            echo "LEMBRIX_SMTP_OAUTH_RUNDIR=$run"
        } >"$state/env"

        for _ in $(seq 1 200); do
            if [ -S "$run/queue/private/auth" ] && offers_auth "$port"; then
                ready=1
                break
            fi
            if ! running "$postfix_pid" || ! running "$dovecot_pid"; then
                break
            fi
            sleep 0.05
        done
        [ "$ready" -eq 1 ] && break
        running "$dovecot_pid" || break
        kill_pid "$postfix_pid"
    done
    if [ "$ready" -ne 1 ]; then
        cat "$run/postfix.log" "$run/master.out" "$run/dovecot.log" "$run/dovecot.out" >&2 2>/dev/null || true
        stop "$state"
        die "the server did not come up"
    fi

    local tls=no
    [ -n "${LEMBRIX_SMTP_OAUTH_TLS_CERT:-}" ] && [ -n "${LEMBRIX_SMTP_OAUTH_TLS_KEY:-}" ] && tls=yes
    {
        echo "LEMBRIX_SMTP_OAUTH_HOST=127.0.0.1"
        echo "LEMBRIX_SMTP_OAUTH_PORT=$port"
        echo "LEMBRIX_SMTP_OAUTH_MECHANISMS=XOAUTH2,OAUTHBEARER"
        echo "LEMBRIX_SMTP_OAUTH_TLS=$tls"
        echo "LEMBRIX_SMTP_OAUTH_MAILDIR=$run/mail"
        echo "LEMBRIX_SMTP_OAUTH_LOG=$run/postfix.log"
        echo "LEMBRIX_SMTP_OAUTH_AUTH_LOG=$run/dovecot.log"
        [ -z "${LEMBRIX_OAUTH_SETTINGS:-}" ] ||
            echo "LEMBRIX_SMTP_OAUTH_SETTINGS=$(cd "$(dirname "$LEMBRIX_OAUTH_SETTINGS")" && pwd)/$(basename "$LEMBRIX_OAUTH_SETTINGS")"
    } >>"$state/env"
    echo "smtp_oauth.sh: submission on 127.0.0.1:$port, master pid $postfix_pid, dovecot pid $dovecot_pid"
}

# An empty STATE_DIR would put the run folder at /run.
[ -n "${2-x}" ] || die "STATE_DIR is empty"

case "${1:-}" in
    start) [ $# -eq 2 ] || die "usage: smtp_oauth.sh start STATE_DIR"; start "$2" ;;
    stop) [ $# -eq 2 ] || die "usage: smtp_oauth.sh stop STATE_DIR"; stop "$2" ;;
    *) die "usage: smtp_oauth.sh start|stop STATE_DIR" ;;
esac
