#!/usr/bin/python3
"""What callers can make the send rate keep: RSS with many distinct accounts.

    scripts/in-netns /usr/bin/python3 bench/rate_accounts.py --build DIR [--accounts N]
    (make bench-rate does this with the Release build)

A mail may name its own relay account (senderMail, senderMailServer,
senderPassword), and the send rate keeps a record for every account it
counts a start of, for a whole window. Each variant below is a fresh
service sent the same --accounts mails, each naming an account of its own,
in requests of --batch mails over --connections connections; the accounts'
server is 127.0.0.1, where nothing listens on port 25, so a mail that gets
its turn fails at once at its connection and nothing leaves the namespace:

    no rate            without mail.rate: the anchor, the same load
    rate, cap default  mail.rate with a daily window and maxAccounts left out
    rate, cap N        the same with maxAccounts = --accounts, so that every
                       account is kept: what a record costs

Printed for each: RSS at start, RSS once the load is over and the service
has trimmed its heap (2 s), the peak (VmHWM), the service's CPU time, and
how many mails failed at the cap ("more than N relay accounts in use").
The cost of a record is the kept-every-account row's RSS above the anchor's,
divided by the accounts.
"""

import argparse
import http.client
import json
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from run import cpu_seconds, log, proc_status, raise_nofile, stop, wait_port  # noqa: E402

PORT = 8080
DAY = 86400


def config(rate):
    mail = {"enable": True,
            "sender": [{"name": "Ops", "user": "ops@127.0.0.1", "password": "pw",
                        "server": "127.0.0.1"}]}
    if rate is not None:
        mail["rate"] = rate
    return {"http": {"port": str(PORT), "address": "127.0.0.1"}, "mail": mail}


def body(first, count):
    return json.dumps({"requestId": "accounts", "inputs": [
        {"callbackParameter": str(i), "to": "ann@example.org", "subject": "s", "content": "c",
         "senderMail": f"u{i}@example.org", "senderMailServer": "127.0.0.1",
         "senderPassword": "pw"} for i in range(first, first + count)]}).encode()


def load(accounts, batch, connections):
    """Posts the mails; the number that failed at the cap."""
    starts = list(range(0, accounts, batch))
    lock = threading.Lock()
    capped = [0]

    def worker(mine):
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=600)
        for first in mine:
            conn.request("POST", "/notification/mail/send", body(first, min(batch, accounts - first)),
                         {"Content-Type": "application/json"})
            reply = json.loads(conn.getresponse().read())
            n = sum(1 for o in reply["results"]["outputs"]
                    if "relay accounts in use" in o["errorMessage"])
            with lock:
                capped[0] += n
        conn.close()

    threads = [threading.Thread(target=worker, args=(starts[k::connections],))
               for k in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return capped[0]


def one(binary, tmp, rate):
    (tmp / "config.json").write_text(json.dumps(config(rate)))
    with open(tmp / "service.log", "wb") as out:
        service = subprocess.Popen([binary, "-c", tmp / "config.json"], cwd=tmp,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=out, preexec_fn=raise_nofile)
    try:
        wait_port(PORT, service)
        time.sleep(1)
        fig = {"start": proc_status(service.pid, "VmRSS")}
        began = time.monotonic()
        fig["capped"] = load(args.accounts, args.batch, args.connections)
        fig["seconds"] = time.monotonic() - began
        time.sleep(2)  # the service trims its heap once a second
        fig["after"] = proc_status(service.pid, "VmRSS")
        fig["peak"] = proc_status(service.pid, "VmHWM")
        fig["cpu"] = cpu_seconds(service.pid)
        return fig
    finally:
        stop(service)


def main():
    binary = Path(args.build).resolve() / "mailnotify"
    variants = [("no rate", None),
                ("rate, cap default", {"mails": 30, "seconds": DAY, "maxWaitSeconds": 0}),
                (f"rate, cap {args.accounts}", {"mails": 30, "seconds": DAY, "maxWaitSeconds": 0,
                                                "maxAccounts": args.accounts})]
    rows = []
    with tempfile.TemporaryDirectory() as d:
        for name, rate in variants:
            log(f"{name}: {args.accounts} mails, each its own account")
            rows.append((name, one(binary, Path(d), rate)))
    print(f"{args.accounts} mails, each naming its own account; RSS in MB")
    print(f"{'variant':<24}{'start':>8}{'after':>8}{'peak':>8}{'cpu s':>8}{'at cap':>10}")
    for name, f in rows:
        print(f"{name:<24}{f['start'] / 1024:>8.1f}{f['after'] / 1024:>8.1f}{f['peak'] / 1024:>8.1f}"
              f"{f['cpu']:>8.1f}{f['capped']:>10}")
    anchor, every = rows[0][1], rows[2][1]
    print(f"a kept account costs {(every['after'] - anchor['after']) * 1024 / args.accounts:.0f} bytes"
          f" of RSS ({args.accounts} kept against none, same run)")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--accounts", type=int, default=1000000)
    parser.add_argument("--batch", type=int, default=1000)
    parser.add_argument("--connections", type=int, default=8)
    args = parser.parse_args()
    main()
