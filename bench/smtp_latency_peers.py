#!/usr/bin/python3
"""Measures one mode (plain, starttls or tls) for bench/smtp_latency.sh: our driver, Python's
smtplib in one process and msmtp (one process per message) each send the same reminder COUNT
times, each over a new connection, through the latency proxy; prints per-message median, p99
and worst wall time, CPU per message and our ratio to each peer.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smtp_send_peers import (RECIPIENT, SENDER, SMTPLIB_CLIENT, run_in_process,  # noqa: E402
                             run_per_process, stats)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=("plain", "starttls", "tls"), required=True)
    parser.add_argument("--port", required=True, help="the proxy's port")
    parser.add_argument("--ca", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--message", required=True, help="the composed reminder, saved here")
    parser.add_argument("--count", type=int, default=20)
    parser.add_argument("--rtt", required=True, help="the proxy's round trip, for the title")
    args = parser.parse_args()

    ours = [args.driver, "--port", args.port, "--count", str(args.count), "--from", SENDER,
            "--to", RECIPIENT, "--save", args.message]
    if args.mode == "tls":
        ours += ["--tls", "--ca", args.ca]
    elif args.mode == "starttls":
        ours += ["--starttls", "--ca", args.ca]
    results = {"lembrix": run_in_process(ours)}
    unsaved = [a for a in ours if a not in ("--save", args.message)]
    # PIPELINING=1 alone: each message on its own connection, MAIL, RCPT and DATA in one write
    # and QUIT behind the end of data.
    results["lembrix pipelined"] = run_in_process(unsaved + ["--pipelining"])
    # UMACONEXAO=1 and PIPELINING=1: one session for every message, its transaction in one write.
    results["lembrix session"] = run_in_process(
        unsaved + ["--one-session", "--pipelining"])
    results["python smtplib"] = run_in_process(
        ["/usr/bin/python3", "-c", SMTPLIB_CLIENT, args.mode, args.port, args.ca, args.message,
         str(args.count), "1"])
    msmtp = ["msmtp", "--file=/dev/null", "--host=127.0.0.1", f"--port={args.port}",
             f"--from={SENDER}", "--auth=off"]
    if args.mode == "plain":
        msmtp += ["--tls=off"]
    else:
        msmtp += ["--tls=on", f"--tls-starttls={'on' if args.mode == 'starttls' else 'off'}",
                  f"--tls-trust-file={args.ca}"]
    results["msmtp"] = run_per_process(msmtp + [RECIPIENT], args.message, args.count)

    print(f"\n## {args.mode}, {args.rtt} ms round trip, {args.count} messages, each on a new"
          " connection")
    print("(lembrix pipelined: PIPELINING=1, one connection per message; lembrix session:"
          " UMACONEXAO=1 PIPELINING=1, one connection for all; their ratios, marked *, are their"
          " medians over lembrix's one connection per message)")
    print(f"{'client':<17} {'median ms':>10} {'p99 ms':>8} {'worst ms':>9} {'cpu ms/msg':>11}"
          f" {'ours/peer median':>17} {'median/RTT':>11}")
    our_median = stats(results["lembrix"][0])[0]
    for name, (walls, cpu) in results.items():
        median, p99, worst = stats(walls)
        ratio = "" if name.startswith("lembrix") else f"{our_median / median:.2f}"
        if name != "lembrix" and name.startswith("lembrix"):
            ratio = f"{median / our_median:.2f}*"
        print(f"{name:<17} {median:>10.3f} {p99:>8.3f} {worst:>9.3f} {cpu:>11.3f}"
              f" {ratio:>17} {median / float(args.rtt):>11.1f}")


if __name__ == "__main__":
    main()
