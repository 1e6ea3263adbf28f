#!/usr/bin/python3
"""Throttle soak: a relay that refuses a few percent of mails, retries on.

    scripts/in-netns /usr/bin/python3 bench/throttle_soak.py --build DIR [--seconds 600]
    (make soak-throttle SOAK_SECONDS=600 does this with build-bench)

The relay (tests/e2e/limited_relay.py, on 127.0.0.1:25) answers at random
"421 4.7.0 Try again later, closing connection" to MAIL, "451 4.7.1 Please
try again later" to RCPT and "454 Throttling failure: Maximum sending rate
exceeded" to the end of data, each with --percent per cent. The service has
`mail.reuse` and `mail.retry` (4 tries, 1 s first delay, 30 s at most).
--clients threads post requests of one to four mails, one after another,
each mail with a tag of its own, for --seconds after a warm-up.

It passes when every mail answered "0" is in the relay's accept log once
(0 lost), no tag is there twice (0 duplicated), no mail answered "1" is
there at all, the service still answers, and its RSS after the run is within
5 % of its RSS after the warm-up (sampled every 10 s in between, printed).
With --build build-asan it also fails on any sanitizer report in the
service's log (memory faults; no leak report, since the service ends by
its stop signal, not through exit).
"""

import argparse
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter
from pathlib import Path

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH.parent / "tests" / "e2e"))
from limited_relay import LimitedRelay  # noqa: E402
from mixedload import RssSampler, answers, drift, fds, rss_kib, wait_port  # noqa: E402

import http.client  # noqa: E402

PORT = 8080


class Refusals:
    """The relay's script: a few per cent of temporary refusals."""

    def __init__(self, percent, seed=18):
        self.p = percent / 100.0
        self.random = random.Random(seed)
        self.lock = threading.Lock()
        self.counts = Counter()

    def __call__(self, e):
        if e.step not in ("MAIL", "RCPT", "end"):
            return None
        with self.lock:
            hit = self.random.random() < self.p
        if not hit:
            return None
        reply = {"MAIL": "421 4.7.0 Try again later, closing connection",
                 "RCPT": "451 4.7.1 Please try again later",
                 "end": "454 Throttling failure: Maximum sending rate exceeded"}[e.step]
        with self.lock:
            self.counts[reply[:3]] += 1
        return reply


def client(phase, number, stop, outcomes, errors):
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=120)
    rng = random.Random(f"{phase}{number}")
    n = 0
    while not stop.is_set():
        n += 1
        tags = [f"{phase}{number}-{n}-{i}" for i in range(rng.randint(1, 4))]
        body = json.dumps({"requestId": "soak", "inputs": [
            {"callbackParameter": t, "to": f"{t}@example.org", "subject": "soak",
             "content": "Body of " + t, "ssl": ""} for t in tags]})
        try:
            conn.request("POST", "/notification/mail/send", body,
                         {"Content-Type": "application/json"})
            reply = json.loads(conn.getresponse().read())
            for o in reply["results"]["outputs"]:
                outcomes.append((o["callbackParameter"], o["errorCode"], o["errorMessage"]))
        except (OSError, ValueError, KeyError, http.client.HTTPException) as e:
            errors.append(repr(e))
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=120)
    conn.close()


def run_load(phase, seconds, clients, outcomes, errors):
    """Tags are unique across phases ("w" warm-up, "m" main run)."""
    stop = threading.Event()
    threads = [threading.Thread(target=client, args=(phase, i, stop, outcomes, errors), daemon=True)
               for i in range(clients)]
    for t in threads:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join(180)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--seconds", type=int, default=600)
    parser.add_argument("--warm-up", type=int, default=60)
    parser.add_argument("--clients", type=int, default=16)
    parser.add_argument("--percent", type=float, default=2.0)
    args = parser.parse_args()
    if os.environ.get("MAILNOTIFY_NETNS") != "1":
        raise SystemExit("run inside a private network namespace: scripts/in-netns ... "
                         "(make soak-throttle)")
    build = Path(args.build).resolve()
    tmp = Path(tempfile.mkdtemp(prefix="mn-throttle-soak-"))
    config = {"http": {"port": str(PORT)}, "mail": {
        "enable": True,
        "sender": [{"name": "Soak", "user": "soak@example.org", "password": "soak",
                    "server": "127.0.0.1"}],
        "reuse": {"sessions": 8, "idleSeconds": 30, "mailsPerSession": 100},
        "retry": {"attempts": 4, "firstDelaySeconds": 1, "maxSeconds": 30}}}
    (tmp / "config.json").write_text(json.dumps(config))
    refusals = Refusals(args.percent)
    failures = []
    outcomes, errors = [], []
    with LimitedRelay(script=refusals, chunking=True) as relay:
        log = open(tmp / "service.log", "wb")
        service = subprocess.Popen([build / "mailnotify", "-c", tmp / "config.json"], cwd=tmp,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
        try:
            wait_port(PORT, service)
            print(f"throttle soak: warm-up {args.warm_up} s, {args.clients} clients, "
                  f"{args.percent} % of MAIL, RCPT, end of data refused", flush=True)
            run_load("w", args.warm_up, args.clients, outcomes, errors)
            time.sleep(1)
            rss0, fd0 = rss_kib(service.pid), fds(service.pid)
            print(f"throttle soak: after warm-up RSS {rss0} KiB, {fd0} descriptors; "
                  f"main run {args.seconds} s", flush=True)
            with RssSampler(service.pid) as sampler:
                started = time.monotonic()
                run_load("m", args.seconds, args.clients, outcomes, errors)
                took = time.monotonic() - started
            samples = sampler.samples
            time.sleep(1)
            rss1, fd1 = rss_kib(service.pid), fds(service.pid)
            print("throttle soak: RSS KiB every 10 s: " + " ".join(map(str, samples)), flush=True)
            print(f"throttle soak: after the run RSS {rss1} KiB, {fd1} descriptors", flush=True)
            if not (service.poll() is None and answers(PORT)):
                failures.append("the service no longer answers")
        finally:
            service.send_signal(signal.SIGTERM)
            try:
                service.wait(60)
            except subprocess.TimeoutExpired:
                service.kill()
                service.wait(10)
            log.close()
        taken = Counter(a.body.split(b"\r\n\r\n", 1)[-1].strip().decode().removeprefix("Body of ")
                        for a in relay.accepted)
    retries = sum(1 for line in open(tmp / "service.log", "rb") if b" ,retry " in line)
    # A sanitizer build (--build build-asan) reports its faults here.
    sanitizer = [line for line in open(tmp / "service.log", "rb") if b"Sanitizer" in line]
    if sanitizer:
        failures.append(f"sanitizer: {sanitizer[0].decode(errors='replace').strip()}")
    if len({t for t, _, _ in outcomes}) != len(outcomes):
        failures.append("a tag was posted twice: the check below would not hold")
    sent = {t for t, code, _ in outcomes if code == "0"}
    failed = {t: m for t, code, m in outcomes if code != "0"}
    lost = [t for t in sent if taken[t] == 0]
    duplicated = [t for t, n in taken.items() if n > 1]
    failed_but_taken = [t for t in failed if taken[t]]
    print(f"throttle soak: {len(outcomes)} mails, {len(sent)} answered \"0\", {len(failed)} \"1\"; "
          f"relay took {sum(taken.values())}; refusals {dict(refusals.counts)}; "
          f"{retries} retries logged; {len(errors)} client errors; "
          f"{len(sent) / max(1e-9, took + args.warm_up):.0f} mails/s")
    for t, m in list(failed.items())[:5]:
        print(f"throttle soak:   failed {t}: {m}")
    if errors:
        failures.append(f"{len(errors)} client errors, first {errors[0]}")
    if lost:
        failures.append(f"{len(lost)} mails answered \"0\" and lost, first {lost[0]}")
    if duplicated:
        failures.append(f"{len(duplicated)} mails taken twice, first {duplicated[0]}")
    if failed_but_taken:
        failures.append(f"{len(failed_but_taken)} mails answered \"1\" and taken")
    failures += drift((rss0, fd0), (rss1, fd1), fd_slack=2)
    print(f"throttle soak: 0 lost: {not lost}; 0 duplicated: {not duplicated}; "
          f"{len(failures)} checks failed")
    for f in failures:
        print(f"throttle soak:   failed: {f}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
