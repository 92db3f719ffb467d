#!/usr/bin/python3
"""A TCP relay on loopback that delays each direction by a set time, to measure SMTP clients as
over a real network: every byte reaches the other side DELAY ms after it arrived here, in order,
without limiting the rate (a pure delay line). A round trip through it costs 2 x DELAY.

    latency_proxy.py --listen PORT --to PORT --delay MS [--log FILE]

Listens on 127.0.0.1:PORT (0: a free port) and relays each connection to 127.0.0.1:--to. Prints
"READY <port>" on stdout when listening. SIGTERM stops it.

With --log, each chunk is written to FILE as it arrives: milliseconds since the proxy started,
the connection's number, "C>" (from the client) or "S>" (from the server), its size and its
lines (message data shortened), so that the waits of a dialogue can be counted in round trips.
"""

import argparse
import asyncio
import signal
import socket
import sys
import time

LOG = None
START = time.monotonic()


def log_chunk(connection, arrow, data):
    """One chunk as it arrived, its lines shortened to what tells the commands apart."""
    if LOG is None:
        return
    lines = data.decode("latin-1").split("\r\n")
    shown = [line[:40] for line in lines[:6] if line] + (["..."] if len(lines) > 7 else [])
    LOG.write(f"{(time.monotonic() - START) * 1000:9.1f} #{connection} {arrow} {len(data):6d} "
              f"{' | '.join(shown)}\n")
    LOG.flush()


async def pump(reader, writer, delay, connection, arrow):
    """Copies reader to writer, each chunk DELAY seconds after it arrived."""
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def receive():
        while True:
            data = await reader.read(65536)
            if data:
                log_chunk(connection, arrow, data)
            await queue.put((loop.time() + delay, data))
            if not data:
                return

    async def send():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    receiving = asyncio.ensure_future(receive())
    try:
        await send()
    finally:
        receiving.cancel()


def no_delay(writer):
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


CONNECTIONS = 0


async def relay(client_reader, client_writer, target, delay):
    global CONNECTIONS
    CONNECTIONS += 1
    connection = CONNECTIONS
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target)
    except OSError:
        client_writer.close()
        return
    no_delay(client_writer)
    no_delay(server_writer)
    try:
        await asyncio.gather(pump(client_reader, server_writer, delay, connection, "C>"),
                             pump(server_reader, client_writer, delay, connection, "S>"))
    except (ConnectionError, OSError):
        pass
    finally:
        for writer in (client_writer, server_writer):
            writer.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", type=int, default=0)
    parser.add_argument("--to", type=int, required=True)
    parser.add_argument("--delay", type=float, required=True, help="one-way delay in ms")
    parser.add_argument("--log", help="where each chunk is written as it arrives")
    args = parser.parse_args()
    global LOG
    if args.log:
        LOG = open(args.log, "w", encoding="utf-8")
    delay = args.delay / 1000.0
    server = await asyncio.start_server(
        lambda r, w: relay(r, w, args.to, delay), "127.0.0.1", args.listen)
    stop = asyncio.get_running_loop().create_future()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set_result, None)
    print(f"READY {server.sockets[0].getsockname()[1]}", flush=True)
    async with server:
        await stop


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
