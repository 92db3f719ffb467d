#!/usr/bin/python3
"""Reads one delivered message with the standard email package and prints what a reader sees as
JSON: the decoded subject, sender name and address, reply-to, recipients, content types and the
decoded plain-text body."""

import email
import email.policy
import email.utils
import json
import sys


def main(path):
    with open(path, "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    parts = [p for p in msg.walk() if not p.is_multipart()]
    text = [p for p in parts if p.get_content_type() == "text/plain"]
    name, address = email.utils.parseaddr(str(msg["From"]))
    print(json.dumps({
        "subject": str(msg["Subject"]),
        "from_name": name,
        "from_address": address,
        "reply_to": email.utils.parseaddr(str(msg["Reply-To"]))[1],
        "to": [a for _, a in email.utils.getaddresses([str(v) for v in msg.get_all("To", [])])],
        "root_type": msg.get_content_type(),
        "part_types": [p.get_content_type() for p in parts],
        "body": text[0].get_content() if text else None,
    }, ensure_ascii=False))


if __name__ == "__main__":
    main(sys.argv[1])
