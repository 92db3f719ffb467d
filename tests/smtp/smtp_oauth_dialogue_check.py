#!/usr/bin/python3
"""The OAuth submission server's own AUTH dialogues, line by line, for both token mechanisms.

What the client's XOAUTH2 and OAUTHBEARER exchanges are written against: a valid token gets 235
at once; a refused one gets a 334 error challenge (a JSON status, Base64), and the mechanism's
error response to it (an empty line for XOAUTH2, "AQ==" for OAUTHBEARER) gets 535 5.7.8. Also
the same without an initial response (an empty "334 " prompt first).

Reads the server fixture's env file named by LEMBRIX_SMTP_OAUTH_ENV, and the introspection
endpoint's that it names; exits 77 (skipped) when the server could not run here. Prints every
dialogue.
"""

import base64
import json
import os
import socket
import sys

SKIPPED = 77
XOAUTH2_ERROR = {"status": "401", "schemes": "bearer", "scope": "mail"}
OAUTHBEARER_ERROR = {"status": "invalid_token"}


def read_env(path):
    env = {}
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep:
                env[key] = value
    return env


def initial_response(mechanism, user, token):
    if mechanism == "XOAUTH2":
        text = f"user={user}\x01auth=Bearer {token}\x01\x01"
    else:  # RFC 7628: GS2 header with the authorization identity, then the key/value pairs.
        text = f"n,a={user},\x01auth=Bearer {token}\x01\x01"
    return base64.b64encode(text.encode()).decode()


class Dialogue:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.stream = self.sock.makefile("rwb")
        self.lines = []

    def reply(self):
        """The last line of the next reply, without CR LF."""
        while True:
            line = self.stream.readline()
            if not line.endswith(b"\r\n"):
                raise AssertionError(f"reply cut short: {line!r}")
            self.lines.append("S: " + line.decode())
            if line[3:4] != b"-":
                return line[:-2].decode()

    def send(self, text):
        self.lines.append(f"C: {text}\r\n")
        self.stream.write(text.encode() + b"\r\n")
        self.stream.flush()

    def command(self, text):
        self.send(text)
        return self.reply()

    def close(self):
        self.command("QUIT")
        self.sock.close()


def check(condition, what):
    """Fails the case; the dialogue so far is printed with it."""
    if not condition:
        raise AssertionError(what)


def run_case(port, mechanism, user, token, accepted, initial):
    d = Dialogue(port)
    try:
        check(d.reply().startswith("220 "), "no greeting")
        ehlo = d.command("EHLO estacao.lembrix.test")
        check(ehlo.startswith("250 "), "EHLO refused")
        check("S: 250-AUTH XOAUTH2 OAUTHBEARER\r\n" in d.lines, "AUTH offer differs")
        response = initial_response(mechanism, user, token)
        if initial:
            reply = d.command(f"AUTH {mechanism} {response}")
        else:
            check(d.command(f"AUTH {mechanism}") == "334 ", "no empty prompt")
            reply = d.command(response)
        if accepted:
            check(reply == "235 2.7.0 Authentication successful", "token not taken")
        else:
            check(reply.startswith("334 "), "no error challenge")
            challenge = json.loads(base64.b64decode(reply[4:], validate=True))
            expected = XOAUTH2_ERROR if mechanism == "XOAUTH2" else OAUTHBEARER_ERROR
            check(challenge == expected, f"error challenge {challenge}")
            final = d.command("" if mechanism == "XOAUTH2" else "AQ==")
            check(final.startswith("535 5.7.8 "), "no 535 after the error response")
        d.close()
    finally:
        print(f"--- {mechanism}, {'accepted' if accepted else 'refused'}, "
              f"{'initial response' if initial else 'after a prompt'}")
        print("".join(d.lines), end="")


def main():
    path = os.environ.get("LEMBRIX_SMTP_OAUTH_ENV")
    if not path:
        sys.exit("LEMBRIX_SMTP_OAUTH_ENV is not set: run this check through ctest")
    server = read_env(path)
    if "LEMBRIX_SMTP_OAUTH_SKIP" in server:
        print("skipped: " + server["LEMBRIX_SMTP_OAUTH_SKIP"])
        return SKIPPED
    stub = read_env(server["LEMBRIX_SMTP_OAUTH_SETTINGS"])
    port = int(server["LEMBRIX_SMTP_OAUTH_PORT"])
    user = stub["LEMBRIX_OAUTH_TEST_USER"]
    cases = [
        (stub["LEMBRIX_OAUTH_TEST_TOKEN"], user, True),
        ("nao-e-um-token-emitido", user, False),
        (stub["LEMBRIX_OAUTH_TEST_REVOKED_TOKEN"], user, False),
        (stub["LEMBRIX_OAUTH_TEST_TOKEN"], "outro@escritorio.test", False),
    ]
    failures = 0
    for mechanism in ("XOAUTH2", "OAUTHBEARER"):
        for token, login, accepted in cases:
            for initial in (True, False):
                try:
                    run_case(port, mechanism, login, token, accepted, initial)
                except (AssertionError, OSError, ValueError) as error:
                    failures += 1
                    print(f"FAILED: {error}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
