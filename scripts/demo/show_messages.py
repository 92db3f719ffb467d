#!/usr/bin/python3
"""Prints a readable summary of every message the demo's SMTP capture server received: the
envelope recipients, the decoded header fields and the decoded plain-text body."""

import email
import email.policy
import pathlib
import sys


def show(eml):
    envelope = eml.with_suffix(".env").read_text().splitlines()
    recipients = [line[5:] for line in envelope if line.startswith("rcpt=")]
    with eml.open("rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    body = next((p for p in msg.walk() if p.get_content_type() == "text/plain"), None)
    text = body.get_content().lstrip("\ufeff") if body is not None else ""
    print(f"=== {eml.name}")
    print(f"Para:     {', '.join(recipients)}")
    print(f"De:       {msg['From']}")
    print(f"Reply-To: {msg['Reply-To']}")
    print(f"Assunto:  {msg['Subject']}")
    print("-" * 72)
    for line in text.splitlines():
        print(f"  {line.rstrip()}")
    print()


def main(spool):
    messages = sorted(pathlib.Path(spool).glob("*.eml"))
    for eml in messages:
        show(eml)
    print(f"{len(messages)} message(s) captured")
    return len(messages)


if __name__ == "__main__":
    count = main(sys.argv[1])
    expected = int(sys.argv[2]) if len(sys.argv) > 2 else None
    sys.exit(0 if expected is None or count == expected else 1)
