#!/usr/bin/python3
"""An SMTP sink that offers STARTTLS and PIPELINING but no AUTH (aiosmtpd), for
bench/smtp_latency.sh: accepts every message after STARTTLS and discards it.

    starttls_sink.py --cert FILE --key FILE

Listens on a free loopback port and prints "READY <port>" on stdout. SIGTERM stops it.
"""

import argparse
import asyncio
import signal
import ssl

from aiosmtpd.smtp import SMTP


class Discard:
    # No AUTH, as the other sinks of the benchmarks: the clients send without logging in.
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        responses = [r for r in responses if not r.startswith("250-AUTH")]
        responses.insert(1, "250-PIPELINING")
        return responses

    async def handle_DATA(self, server, session, envelope):
        return "250 OK"


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: SMTP(Discard(), hostname="sink.test", tls_context=context, require_starttls=True),
        "127.0.0.1", 0)
    stop = loop.create_future()
    loop.add_signal_handler(signal.SIGTERM, stop.set_result, None)
    print(f"READY {server.sockets[0].getsockname()[1]}", flush=True)
    async with server:
        await stop


if __name__ == "__main__":
    asyncio.run(main())
