#!/usr/bin/python3
"""SMTP test server: aiosmtpd on a free loopback port, capturing every delivered message.

Modes: "plain" (no TLS), "starttls" (STARTTLS offered and required before MAIL), "tls" (TLS from
the first byte). AUTH PLAIN, LOGIN and CRAM-MD5 accept the one test account; MAIL needs AUTH.
--refuse ADDRESS answers RCPT TO for that address with 550 (repeatable).
--throttle ADDRESS TIMES REPLY answers the first TIMES RCPT TO for that address with REPLY, and
closes the connection after it when REPLY is a 421 (repeatable).
--throttle-data ADDRESS TIMES REPLY answers the end of the data of the first TIMES messages to
that address with REPLY instead of taking them (repeatable): a provider's sending limit.
--pipelining offers PIPELINING (the line reader serves commands sent ahead in order).
--close-after N closes a connection once it has delivered N messages, as a server with a
per-connection limit does.
--queue-ids ends each message's reply with a queue id of its own, "250 2.0.0 Ok: queued as ID",
as a provider's server does, and records it as queue_id in the envelope file.
--refuse-starttls offers STARTTLS and answers it with "454 4.7.0 TLS not available due to local
problem", as a server whose TLS set-up is broken does.
--oauth-token TOKEN is the only OAuth 2.0 access token XOAUTH2 and OAUTHBEARER take (for the test
account), when --mechanisms offers them. A wrong one gets the mechanism's error challenge (334 and
Base64 of a JSON object), then 535 5.7.8 after the client's error response ("" for XOAUTH2, 0x01
for OAUTHBEARER), or 501 5.5.2 after any other answer.

Each message is written to the spool folder as NNNN.eml (the data after dot-unstuffing, exactly
as received) and NNNN.env (envelope, login, mechanism, TLS and the client's port, which tells
the connections apart, as key=value lines; after OAUTHBEARER also the host and port the client
named, as oauth_host and oauth_port). When listening, the server prints
"READY <port>" on stdout (and writes the port to --port-file, if given). SIGTERM stops it.
"""

import argparse
import asyncio
import binascii
import hmac
import json
import os
import secrets
import signal
import ssl
import sys

from base64 import b64decode

from aiosmtpd.smtp import MISSING, SMTP, AuthResult, LoginPassword

MECHANISMS = ("PLAIN", "LOGIN", "CRAM-MD5", "XOAUTH2", "OAUTHBEARER")
DEFAULT_MECHANISMS = ("PLAIN", "LOGIN", "CRAM-MD5")

# The error challenges: RFC 7628 §3.2.2 for OAUTHBEARER, and XOAUTH2 as one provider words it.
OAUTHBEARER_ERROR = {
    "status": "invalid_token",
    "scope": "mail.send",
    "openid-configuration": "https://lembrix-test-server/.well-known/openid-configuration",
}
XOAUTH2_ERROR = {"status": "401", "schemes": "bearer", "scope": "https://mail.google.com/"}


def unescape_saslname(name):
    """RFC 5801: "=2C" and "=3D" stand for "," and "=" in the GS2 header's authzid."""
    return name.replace(b"=2C", b",").replace(b"=3D", b"=")


class Capture:
    def __init__(self, spool, user, password, refused=(), throttled=(), pipelining=False,
                 close_after=0, throttled_data=()):
        self.spool = spool
        self.pipelining = pipelining
        self.close_after = close_after
        self.user = user.encode()
        self.password = password.encode()
        self.refused = {a.lower() for a in refused}
        # address -> [replies still to give, reply]
        self.throttled = {a.lower(): [int(times), reply] for a, times, reply in throttled}
        self.throttled_data = {a.lower(): [int(times), reply]
                               for a, times, reply in throttled_data}
        self.count = 0
        self.refuse_starttls = False
        self.oauth_token = None
        self.queue_ids = False
        self.hold_data = 0

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if self.pipelining:
            responses.insert(1, "250-PIPELINING")
        if self.refuse_starttls:
            responses.insert(1, "250-STARTTLS")
        return responses

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower() in self.refused:
            return "550 5.1.1 Mailbox unavailable"
        throttle = self.throttled.get(address.lower())
        if throttle and throttle[0] > 0:
            throttle[0] -= 1
            if throttle[1].startswith("421"):
                # RFC 5321: the server closes the channel after a 421; the reply is written
                # before this runs.
                asyncio.get_running_loop().call_soon(server.transport.close)
            return throttle[1]
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 OK"

    def authenticator(self, server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login == self.user
              and auth_data.password == self.password)
        if ok:
            session.auth_mechanism = mechanism
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

    # RFC 2195; aiosmtpd offers PLAIN and LOGIN only.
    async def auth_CRAM__MD5(self, server, args):
        challenge = f"<{secrets.token_hex(8)}@lembrix-test-server>".encode()
        response = await server.challenge_auth(challenge)
        if response is MISSING:
            return AuthResult(success=False, handled=True)
        login, _, digest = response.rpartition(b" ")
        expected = hmac.new(self.password, challenge, "md5").hexdigest().encode()
        ok = login == self.user and hmac.compare_digest(digest, expected)
        if ok:
            server.session.auth_mechanism = "CRAM-MD5"
        return AuthResult(success=ok, handled=False,
                          auth_data=LoginPassword(login, b"") if ok else None)

    async def initial_response(self, server, args):
        """The AUTH command's initial response decoded, or the answer to an empty challenge;
        MISSING when the exchange already ended (a cancel, bad Base64)."""
        if len(args) < 2:
            return await server.challenge_auth(b"")
        if args[1] == "=":
            return b""
        try:
            return b64decode(args[1], validate=True)
        except binascii.Error:
            await server.push("501 5.5.2 Can't decode base64")
            return MISSING

    async def check_token(self, server, mechanism, login, auth, error, error_response):
        """Accepts the test account with the one token; otherwise the error challenge, whose
        answer must be the mechanism's error response before the final 535."""
        ok = (self.oauth_token is not None and login == self.user
              and hmac.compare_digest(auth, b"Bearer " + self.oauth_token))
        if ok:
            server.session.auth_mechanism = mechanism
            return AuthResult(success=True, auth_data=LoginPassword(login, b""))
        response = await server.challenge_auth(json.dumps(error).encode())
        if response is MISSING:
            return AuthResult(success=False, handled=True)  # already answered
        if response != error_response:
            return AuthResult(success=False, handled=False,
                              message="501 5.5.2 Expected the mechanism's error response")
        return AuthResult(success=False, handled=False)  # 535 5.7.8

    # "user=" user SOH "auth=Bearer " token SOH SOH
    async def auth_XOAUTH2(self, server, args):
        blob = await self.initial_response(server, args)
        if blob is MISSING:
            return AuthResult(success=False, handled=True)
        if not blob.endswith(b"\x01\x01"):
            return AuthResult(success=False, handled=False,
                              message="501 5.5.2 Malformed XOAUTH2 response")
        fields = dict(f.split(b"=", 1) for f in blob[:-2].split(b"\x01") if b"=" in f)
        return await self.check_token(server, "XOAUTH2", fields.get(b"user", b""),
                                      fields.get(b"auth", b""), XOAUTH2_ERROR, b"")

    # RFC 7628 §3.1: GS2 header "n,a=" user "," then SOH key=value ... SOH SOH.
    async def auth_OAUTHBEARER(self, server, args):
        blob = await self.initial_response(server, args)
        if blob is MISSING:
            return AuthResult(success=False, handled=True)
        header, _, rest = blob.partition(b"\x01")
        parts = header.split(b",")
        if (len(parts) != 3 or parts[0] != b"n" or parts[2] != b""
                or not (parts[1] == b"" or parts[1].startswith(b"a="))
                or not rest.endswith(b"\x01\x01")):
            return AuthResult(success=False, handled=False,
                              message="501 5.5.2 Malformed OAUTHBEARER response")
        login = unescape_saslname(parts[1][2:])
        fields = dict(f.split(b"=", 1) for f in rest[:-2].split(b"\x01") if b"=" in f)
        server.session.oauth_host = fields.get(b"host", b"").decode(errors="replace")
        server.session.oauth_port = fields.get(b"port", b"").decode(errors="replace")
        return await self.check_token(server, "OAUTHBEARER", login, fields.get(b"auth", b""),
                                      OAUTHBEARER_ERROR, b"\x01")

    async def handle_DATA(self, server, session, envelope):
        for address in envelope.rcpt_tos:
            throttle = self.throttled_data.get(address.lower())
            if throttle and throttle[0] > 0:
                throttle[0] -= 1
                if throttle[1].startswith("421"):
                    asyncio.get_running_loop().call_soon(server.transport.close)
                return throttle[1]
        self.count += 1
        base = os.path.join(self.spool, f"{self.count:04d}")
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content)
        # One "key=value" line each; a key may repeat (rcpt, mail_option, rcpt_option).
        record = [f"mail_from={envelope.mail_from}"]
        record += [f"mail_option={o}" for o in envelope.mail_options]
        record += [f"rcpt={r}" for r in envelope.rcpt_tos]
        record += [f"rcpt_option={o}" for o in envelope.rcpt_options]
        record.append(f"helo={session.host_name}")
        if session.auth_data:
            record.append(f"login={session.auth_data.login.decode()}")
        record.append(f"mechanism={getattr(session, 'auth_mechanism', '')}")
        if hasattr(session, "oauth_host"):
            record.append(f"oauth_host={session.oauth_host}")
            record.append(f"oauth_port={session.oauth_port}")
        tls = server.transport.get_extra_info("ssl_object") is not None
        record.append(f"tls={'yes' if tls else 'no'}")
        record.append(f"peer={session.peer[1]}")
        queue_id = secrets.token_hex(5).upper() if self.queue_ids else None
        if queue_id:
            record.append(f"queue_id={queue_id}")
        with open(base + ".env.tmp", "w") as f:
            f.write("\n".join(record) + "\n")
        os.replace(base + ".env.tmp", base + ".env")
        session.delivered = getattr(session, "delivered", 0) + 1
        if self.close_after and session.delivered >= self.close_after:
            # After the reply below is written: a transport flushes what it holds before closing.
            asyncio.get_running_loop().call_soon(server.transport.close)
        if self.hold_data:
            # The message is stored; its reply comes late, as from a slow provider.
            await asyncio.sleep(self.hold_data)
        if queue_id:
            return f"250 2.0.0 Ok: queued as {queue_id}"
        return "250 2.0.0 Message accepted"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=("plain", "starttls", "tls"), default="plain")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--spool", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--mechanisms", default=",".join(DEFAULT_MECHANISMS),
                        help="comma-separated AUTH mechanisms to offer")
    parser.add_argument("--port-file")
    parser.add_argument("--pipelining", action="store_true", help="offer PIPELINING")
    parser.add_argument("--close-after", type=int, default=0, metavar="N",
                        help="close a connection after it delivered N messages")
    parser.add_argument("--refuse", action="append", default=[], metavar="ADDRESS",
                        help="answer RCPT TO for this address with 550 (repeatable)")
    parser.add_argument("--throttle", action="append", default=[], nargs=3,
                        metavar=("ADDRESS", "TIMES", "REPLY"),
                        help="answer the first TIMES RCPT TO for ADDRESS with REPLY, closing "
                             "after a 421 (repeatable)")
    parser.add_argument("--throttle-data", action="append", default=[], nargs=3,
                        metavar=("ADDRESS", "TIMES", "REPLY"),
                        help="answer the end of the data of the first TIMES messages to ADDRESS "
                             "with REPLY (repeatable)")
    parser.add_argument("--queue-ids", action="store_true",
                        help="end each message's reply with a queue id of its own")
    parser.add_argument("--refuse-starttls", action="store_true",
                        help="offer STARTTLS and answer it with 454")
    parser.add_argument("--hold-data", type=float, default=0, metavar="SECONDS",
                        help="store each message, then hold the reply to its data this long")
    parser.add_argument("--oauth-token",
                        help="the only access token XOAUTH2 and OAUTHBEARER take")
    args = parser.parse_args()

    context = None
    if args.mode != "plain":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)

    offered = {m.strip().upper() for m in args.mechanisms.split(",") if m.strip()}
    handler = Capture(args.spool, args.user, args.password, args.refuse, args.throttle,
                      args.pipelining, args.close_after, args.throttle_data)
    handler.refuse_starttls = args.refuse_starttls
    handler.queue_ids = args.queue_ids
    handler.hold_data = args.hold_data
    if args.oauth_token is not None:
        handler.oauth_token = args.oauth_token.encode()
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    class Server(SMTP):
        async def smtp_STARTTLS(self, arg):
            if args.refuse_starttls:
                await self.push("454 4.7.0 TLS not available due to local problem")
                return
            await super().smtp_STARTTLS(arg)

    def factory():
        return Server(
            handler,
            hostname="lembrix-test-server",
            tls_context=context if args.mode == "starttls" else None,
            require_starttls=args.mode == "starttls",
            auth_required=True,
            auth_require_tls=False,
            auth_exclude_mechanism=[m for m in MECHANISMS if m not in offered],
            authenticator=handler.authenticator,
            loop=loop,
        )

    server = loop.run_until_complete(loop.create_server(
        factory, host=args.host, port=0, ssl=context if args.mode == "tls" else None))
    port = server.sockets[0].getsockname()[1]
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(f"{port}\n")
        os.replace(args.port_file + ".tmp", args.port_file)
    print(f"READY {port}", flush=True)

    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    loop.add_signal_handler(signal.SIGINT, loop.stop)
    try:
        loop.run_forever()
    finally:
        server.close()
        loop.run_until_complete(server.wait_closed())
        loop.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
