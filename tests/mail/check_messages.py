#!/usr/bin/python3
"""Reads composed messages with Python's own e-mail parser and checks them against what the
test meant to send.

Usage: check_messages.py EXPECTATIONS.json

The JSON holds {"messages": [...]}, each entry with:
  file            path of the message (lines ending in CR LF)
  from            {"name": ..., "address": ...}
  to              list of bare addresses, or of {"name": ..., "address": ...} to check the
                  display names too
  subject         the subject text, or null when the message has none
  notification_to {"name": ..., "address": ...} or null
  structure       content types met walking the message, lower case
  text, html      the body lines expected in the text/plain and text/html parts, or null
  attachments     list of {"filename": ..., "content_type": ..., "base64": ...}
Prints one line per problem and exits with 1 when there is any.
"""

import base64
import email
import email.headerregistry
import email.policy
import json
import sys

problems = []

# The read-notification header carries an address like From; have it parsed as one.
registry = email.headerregistry.HeaderRegistry()
registry.map_to_type("disposition-notification-to", email.headerregistry.AddressHeader)
POLICY = email.policy.default.clone(header_factory=registry)


def check(condition, message_file, what):
    if not condition:
        problems.append(f"{message_file}: {what}")


def same_name(read, wanted):
    """Python's address parser keeps the blank between two adjacent encoded words of a name,
    which RFC 2047 (6.2) says a reader drops; a long name cut into several words after its
    blanks therefore reads with doubled blanks here. Runs of blanks compare as one."""
    return read == wanted or " ".join(read.split()) == " ".join(wanted.split())


def check_address(header, expected, message_file, name):
    check(header is not None, message_file, f"{name} header missing")
    if header is None:
        return
    addresses = header.addresses
    check(len(addresses) == 1, message_file, f"{name}: expected one address, got {addresses!r}")
    if addresses:
        check(same_name(addresses[0].display_name, expected["name"]), message_file,
              f"{name} name {addresses[0].display_name!r} != {expected['name']!r}")
        check(addresses[0].addr_spec == expected["address"], message_file,
              f"{name} address {addresses[0].addr_spec!r} != {expected['address']!r}")


def text_lines(part):
    text = part.get_content()
    if text.startswith("\ufeff"):
        text = text[1:]
    return text.splitlines()


def check_raw_lines(raw, message_file):
    check(raw.endswith(b"\r\n"), message_file, "does not end with CR LF")
    for number, line in enumerate(raw.split(b"\r\n"), start=1):
        check(len(line) <= 998, message_file, f"line {number} has {len(line)} octets")
        check(b"\r" not in line and b"\n" not in line, message_file,
              f"line {number} holds a bare CR or LF")
        check(all(b < 128 for b in line), message_file, f"line {number} holds 8-bit bytes")


def check_boundaries(message, raw, message_file):
    lines = raw.split(b"\r\n")
    for part in message.walk():
        if not part.is_multipart():
            continue
        boundary = part.get_boundary()
        check(boundary is not None, message_file, "multipart without boundary")
        if boundary is None:
            continue
        delimiter = b"--" + boundary.encode("ascii")
        check(lines.count(delimiter) == len(part.get_payload()), message_file,
              f"boundary {boundary}: {lines.count(delimiter)} delimiters for "
              f"{len(part.get_payload())} parts")
        check(lines.count(delimiter + b"--") == 1, message_file,
              f"boundary {boundary}: closing delimiter count")


def check_message(expected):
    message_file = expected["file"]
    with open(message_file, "rb") as handle:
        raw = handle.read()
    check_raw_lines(raw, message_file)
    message = email.message_from_bytes(raw, policy=POLICY)

    for part in message.walk():
        check(not part.defects, message_file, f"parser defects {part.defects!r}")
    for name, value in message.items():
        defects = getattr(value, "defects", ())
        check(not defects, message_file, f"{name} header defects {defects!r}")
    check_boundaries(message, raw, message_file)

    check_address(message["From"], expected["from"], message_file, "From")
    addresses = message["To"].addresses if message["To"] else ()
    to = [a.addr_spec for a in addresses]
    wanted = [t["address"] if isinstance(t, dict) else t for t in expected["to"]]
    check(to == wanted, message_file, f"To {to!r} != {wanted!r}")
    for got, want in zip(addresses, expected["to"]):
        if isinstance(want, dict):
            check(same_name(got.display_name, want["name"]), message_file,
                  f"To name {got.display_name!r} != {want['name']!r}")
    check(message["Subject"] == expected["subject"], message_file,
          f"Subject {message['Subject']!r} != {expected['subject']!r}")
    check(len(message.get_all("Subject") or []) <= 1, message_file, "several Subject lines")
    if expected["notification_to"] is not None:
        check_address(message["Disposition-Notification-To"], expected["notification_to"],
                      message_file, "Disposition-Notification-To")

    structure = [part.get_content_type() for part in message.walk()]
    check(structure == expected["structure"], message_file,
          f"structure {structure!r} != {expected['structure']!r}")

    attachments = []
    for part in message.walk():
        if part.is_multipart():
            continue
        kind = part.get_content_type()
        if part.get_filename() is not None:
            attachments.append(part)
        elif kind == "text/plain" and expected["text"] is not None:
            lines = text_lines(part)
            check(lines == expected["text"], message_file,
                  f"text lines {lines!r} != {expected['text']!r}")
        elif kind == "text/html" and expected["html"] is not None:
            lines = text_lines(part)
            check(lines == expected["html"], message_file,
                  f"html lines {lines!r} != {expected['html']!r}")

    check(len(attachments) == len(expected["attachments"]), message_file,
          f"{len(attachments)} attachments, expected {len(expected['attachments'])}")
    for part, wanted in zip(attachments, expected["attachments"]):
        check(part.get_filename() == wanted["filename"], message_file,
              f"file name {part.get_filename()!r} != {wanted['filename']!r}")
        check(part.get_content_type() == wanted["content_type"], message_file,
              f"{wanted['filename']}: type {part.get_content_type()!r}")
        check(part.get_payload(decode=True) == base64.b64decode(wanted["base64"]), message_file,
              f"{wanted['filename']}: content differs")


def main():
    with open(sys.argv[1], encoding="utf-8") as handle:
        expectations = json.load(handle)
    for expected in expectations["messages"]:
        check_message(expected)
    for problem in problems:
        print(problem)
    print(f"{len(expectations['messages'])} messages read, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
