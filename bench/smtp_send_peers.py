#!/usr/bin/python3
"""Measures one mode (plain or tls) for bench/smtp_send.sh: our driver, Python's smtplib in one
process, curl and msmtp each send the same reminder COUNT times, each over a new connection, to
the sink; prints per-message median, p99 and worst wall time, CPU per message and our ratios.

The harness pins itself to --client-cpu; every client it starts inherits that placement.
"""

import argparse
import os
import re
import resource
import subprocess
import sys
import time

SENDER = "cobranca@padaria.test"
RECIPIENT = "cliente@mercado.test"

# Python's smtplib in a process of its own, printing what our driver prints. Modes: plain, tls
# (TLS from the first byte), starttls. Arguments: mode port ca message count warmup.
SMTPLIB_CLIENT = r"""
import smtplib, ssl, sys, time
mode, port, ca, path, count, warmup = sys.argv[1:7]
port, count, warmup = int(port), int(count), int(warmup)
message = open(path, "rb").read()
context = ssl.create_default_context(cafile=ca) if mode != "plain" else None
def send():
    if mode == "tls":
        s = smtplib.SMTP_SSL("127.0.0.1", port, context=context)
    else:
        s = smtplib.SMTP("127.0.0.1", port)
        if mode == "starttls":
            s.starttls(context=context)
    s.sendmail("%s", ["%s"], message)
    s.quit()
for _ in range(warmup):
    send()
walls = []
cpu = time.process_time()
for _ in range(count):
    start = time.perf_counter()
    send()
    walls.append(time.perf_counter() - start)
cpu = time.process_time() - cpu
for w in walls:
    print("wall_us %%d" %% round(w * 1e6))
print("cpu_us %%d" %% round(cpu * 1e6))
print("count %%d" %% count)
""" % (SENDER, RECIPIENT)


def parse_driver_output(text):
    walls = [int(line.split()[1]) / 1000.0 for line in text.splitlines()
             if line.startswith("wall_us ")]
    cpu = next(int(line.split()[1]) for line in text.splitlines() if line.startswith("cpu_us "))
    return walls, cpu / 1000.0 / len(walls)


def run_in_process(argv):
    done = subprocess.run(argv, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        sys.exit(f"{argv[0]} failed ({done.returncode}): {done.stderr.strip()}")
    return parse_driver_output(done.stdout)


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def run_per_process(argv, message, count, warmup=1):
    """One process per message: wall time of each, CPU of all of them (user + system)."""
    def once():
        with open(message, "rb") as stdin:
            done = subprocess.run(argv, stdin=stdin, capture_output=True, check=False)
        if done.returncode != 0:
            sys.exit(f"{argv[0]} failed ({done.returncode}): {done.stderr.decode().strip()}")
    for _ in range(warmup):
        once()
    walls = []
    cpu_before = children_cpu()
    for _ in range(count):
        start = time.perf_counter()
        once()
        walls.append((time.perf_counter() - start) * 1000.0)
    return walls, (children_cpu() - cpu_before) * 1000.0 / count


def handshake_ms(port, ca, seconds):
    """Wall time per full TLS handshake with openssl s_time against the same endpoint."""
    start = time.perf_counter()
    done = subprocess.run(["openssl", "s_time", "-connect", f"127.0.0.1:{port}", "-new",
                           "-time", str(seconds), "-CAfile", ca],
                          capture_output=True, text=True, check=False)
    wall = time.perf_counter() - start
    found = re.search(r"(\d+) connections in [\d.]+s", done.stdout)
    if not found:
        sys.exit("openssl s_time gave no figure: " + done.stdout + done.stderr)
    return wall * 1000.0 / int(found.group(1))


def stats(walls):
    ordered = sorted(walls)
    n = len(ordered)
    median = (ordered[(n - 1) // 2] + ordered[n // 2]) / 2.0
    p99 = ordered[min(n - 1, max(0, -(-99 * n // 100) - 1))]  # nearest rank
    return median, p99, ordered[-1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=("plain", "tls"), required=True)
    parser.add_argument("--port", required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--message", required=True, help="the composed reminder, saved here")
    parser.add_argument("--count", type=int, default=200)
    parser.add_argument("--client-cpu", type=int, required=True)
    parser.add_argument("--placement", default="")
    args = parser.parse_args()
    os.sched_setaffinity(0, {args.client_cpu})
    tls = args.mode == "tls"

    ours = [args.driver, "--port", args.port, "--count", str(args.count), "--from", SENDER,
            "--to", RECIPIENT, "--save", args.message]
    if tls:
        ours += ["--tls", "--ca", args.ca]
    results = {"lembrix": run_in_process(ours)}
    # The same minus the SMTP dialogue: the peers send a message composed once, we compose each.
    compose_only = run_in_process(
        [args.driver, "--port", args.port, "--count", str(args.count), "--compose-only"])
    results["python smtplib"] = run_in_process(
        ["/usr/bin/python3", "-c", SMTPLIB_CLIENT, args.mode, args.port, args.ca, args.message,
         str(args.count), "1"])
    scheme = "smtps" if tls else "smtp"
    curl = ["curl", "-sS", "--url", f"{scheme}://127.0.0.1:{args.port}", "--mail-from", SENDER,
            "--mail-rcpt", RECIPIENT, "--upload-file", "-"]
    if tls:
        curl += ["--cacert", args.ca]
    results["curl"] = run_per_process(curl, args.message, args.count)
    msmtp = ["msmtp", "--file=/dev/null", "--host=127.0.0.1", f"--port={args.port}",
             f"--from={SENDER}", "--auth=off"]
    msmtp += (["--tls=on", "--tls-starttls=off", f"--tls-trust-file={args.ca}"] if tls
              else ["--tls=off"])
    results["msmtp"] = run_per_process(msmtp + [RECIPIENT], args.message, args.count)

    handshake = handshake_ms(args.port, args.ca, 3) if tls else None

    title = f"{args.mode}, {args.count} messages, each on a new connection"
    if args.placement:
        title += f", {args.placement}"
    print(f"\n## {title}")
    if handshake is not None:
        print(f"openssl s_time full handshake: {handshake:.3f} ms per connection")
    print(f"{'client':<15} {'median ms':>10} {'p99 ms':>8} {'worst ms':>9} {'cpu ms/msg':>11}"
          f" {'ours/peer median':>17} {'ours/peer cpu':>14}")
    our_median, _, our_worst = stats(results["lembrix"][0])
    our_cpu = results["lembrix"][1]
    for name, (walls, cpu) in results.items():
        median, p99, worst = stats(walls)
        ratio = "" if name == "lembrix" else f"{our_median / median:.2f}"
        cpu_ratio = "" if name == "lembrix" else f"{our_cpu / cpu:.2f}"
        print(f"{name:<15} {median:>10.3f} {p99:>8.3f} {worst:>9.3f} {cpu:>11.3f}"
              f" {ratio:>17} {cpu_ratio:>14}")

    median, p99, worst = stats(compose_only[0])
    print(f"{'(compose only)':<15} {median:>10.3f} {p99:>8.3f} {worst:>9.3f}"
          f" {compose_only[1]:>11.3f}")
    print(f"lembrix CPU per message without composing: {our_cpu - compose_only[1]:.3f} ms"
          f" (ours/python {(our_cpu - compose_only[1]) / results['python smtplib'][1]:.2f})")

    py_median = stats(results["python smtplib"][0])[0]
    py_cpu = results["python smtplib"][1]
    goals = []
    if tls:
        goals.append((f"median <= handshake + 2 ms ({handshake + 2:.3f})",
                      our_median <= handshake + 2))
        # Our connections after the first resume the run's TLS session: less than a full
        # handshake per message, the whole dialogue included.
        goals.append((f"median <= 0.8x full handshake ({0.8 * handshake:.3f};"
                      f" ours/handshake {our_median / handshake:.2f})",
                      our_median <= 0.8 * handshake))
        goals.append(("median below Python's", our_median < py_median))
    else:
        goals.append(("median below 3 ms", our_median < 3.0))
    goals.append(("CPU per message below Python's", our_cpu < py_cpu))
    goals.append((f"worst <= 3x median ({3 * our_median:.3f})", our_worst <= 3 * our_median))
    for text, met in goals:
        print(f"goal: {text}: {'met' if met else 'NOT met'}")


if __name__ == "__main__":
    main()
