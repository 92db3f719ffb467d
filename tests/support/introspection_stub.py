#!/usr/bin/python3
"""Token introspection endpoint (RFC 7662) for tests, on a free loopback port.

POST /introspect with a form body "token=..." answers the token's claims: {"active": true, ...}
for a token given with --grant, the claims given with --revoke for a token that is known but no
longer valid (its "active" is false, as a server that still names the token's owner answers), and
{"active": false} for any other token. GET /introspect with "Authorization: Bearer TOKEN" answers
the same, for a caller that introspects that way.

With --client-id and --client-secret a POST must authenticate the calling client, by HTTP Basic
(the id and secret form-urlencoded, RFC 6749 2.3.1) or by client_id and client_secret in the
body; otherwise the answer is 401 {"error": "invalid_client"}.

--grant TOKEN CLAIMS (repeatable): CLAIMS is a JSON object merged into {"active": true}.
--revoke TOKEN CLAIMS (repeatable): the same merged into {"active": false}.
--log FILE: one JSON line per request (method, path, Authorization, Content-Type, form fields,
the client it authenticated and the answer's status), so that a test can tell what was asked.
--port-file FILE: the port, written once the server listens. SIGTERM stops it.
"""

import argparse
import base64
import hmac
import json
import os
import signal
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote_plus


def parse_claims(text):
    claims = json.loads(text)
    if not isinstance(claims, dict):
        raise SystemExit("introspection_stub: claims must be a JSON object: " + text)
    return claims


class Endpoint:
    def __init__(self, grants, revoked, client_id, client_secret, log_path):
        self.answers = {}
        for token, claims in revoked:
            self.answers[token] = {**claims, "active": False}
        for token, claims in grants:
            self.answers[token] = {**claims, "active": True}
        self.client_id = client_id
        self.client_secret = client_secret
        self.log_path = log_path
        self.log_lock = threading.Lock()

    def answer(self, token):
        return self.answers.get(token, {"active": False})

    def client_of(self, authorization, form):
        """The authenticated client id, "" when none is required, None when it is wrong."""
        if self.client_id is None:
            return ""
        given_id = given_secret = None
        if authorization.lower().startswith("basic "):
            try:
                pair = base64.b64decode(authorization[6:].strip(), validate=True).decode()
            except (ValueError, UnicodeDecodeError):
                return None
            if ":" not in pair:
                return None
            raw_id, raw_secret = pair.split(":", 1)
            given_id, given_secret = unquote_plus(raw_id), unquote_plus(raw_secret)
        elif "client_id" in form:
            given_id = form["client_id"]
            given_secret = form.get("client_secret", "")
        if given_id is None:
            return None
        if hmac.compare_digest(given_id.encode(), self.client_id.encode()) and \
                hmac.compare_digest(given_secret.encode(), self.client_secret.encode()):
            return given_id
        return None

    def log(self, record):
        if not self.log_path:
            return
        with self.log_lock, open(self.log_path, "a", encoding="utf-8") as out:
            out.write(json.dumps(record, sort_keys=True) + "\n")


def handler_for(endpoint):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, format, *args):  # noqa: A002 (the base class's name)
            pass

        def reply(self, status, body, record):
            data = json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Cache-Control", "no-store")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            record["status"] = status
            endpoint.log(record)

        def record(self, form):
            return {
                "method": self.command,
                "path": self.path,
                "authorization": self.headers.get("Authorization", ""),
                "content_type": self.headers.get("Content-Type", ""),
                "form": form,
            }

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0") or "0")
            body = self.rfile.read(length).decode("utf-8", "replace")
            form = {k: v[0] for k, v in parse_qs(body, keep_blank_values=True).items()}
            record = self.record(form)
            if self.path.split("?", 1)[0] != "/introspect":
                self.reply(404, {"error": "not_found"}, record)
                return
            client = endpoint.client_of(self.headers.get("Authorization", ""), form)
            record["client"] = client
            if client is None:
                self.reply(401, {"error": "invalid_client"}, record)
                return
            if "token" not in form:
                self.reply(400, {"error": "invalid_request"}, record)
                return
            self.reply(200, endpoint.answer(form["token"]), record)

        def do_GET(self):
            record = self.record({})
            if self.path.split("?", 1)[0] != "/introspect":
                self.reply(404, {"error": "not_found"}, record)
                return
            authorization = self.headers.get("Authorization", "")
            if not authorization.lower().startswith("bearer "):
                self.reply(401, {"error": "invalid_request"}, record)
                return
            self.reply(200, endpoint.answer(authorization[7:].strip()), record)

    return Handler


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--grant", nargs=2, action="append", default=[],
                        metavar=("TOKEN", "CLAIMS"))
    parser.add_argument("--revoke", nargs=2, action="append", default=[],
                        metavar=("TOKEN", "CLAIMS"))
    parser.add_argument("--client-id")
    parser.add_argument("--client-secret", default="")
    parser.add_argument("--log")
    parser.add_argument("--port-file")
    args = parser.parse_args()

    endpoint = Endpoint([(t, parse_claims(c)) for t, c in args.grant],
                        [(t, parse_claims(c)) for t, c in args.revoke],
                        args.client_id, args.client_secret, args.log)
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler_for(endpoint))
    server.daemon_threads = True
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    port = server.server_address[1]
    if args.port_file:
        with open(args.port_file + ".tmp", "w", encoding="ascii") as out:
            out.write(f"{port}\n")
        # Renamed into place so that a reader never sees half a number.
        os.replace(args.port_file + ".tmp", args.port_file)
    print(f"READY {port}", flush=True)
    server.serve_forever(poll_interval=0.05)
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
