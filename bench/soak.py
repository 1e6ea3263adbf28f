#!/usr/bin/python3
"""Soak run: mixed load on the service for a while, then health checks.

    scripts/in-netns /usr/bin/python3 bench/soak.py --build DIR [--seconds 600]
    (make soak SOAK_SECONDS=600 does this with build-bench)

Starts our SMTP sink on 127.0.0.1:25 and the service on 8080, then keeps
--connections client connections (default 256, spread over a few processes)
busy with the mix of requests of bench/mixedload.py: valid mails, mails
failing the address test, malformed and cut bodies, aborted and slow clients.
After a warm-up (--warm-up seconds; by default a fifth of the time, at
least 5 s and at most 120 s) the load pauses and the service's RSS and open
descriptors are taken; after the main run they are taken again the same
way. The allocator keeps freed memory for reuse, so RSS climbs to the
high-water mark of the busiest moment so far and then stays there: the
warm-up must be long enough to meet such a moment, and a short one is not
(60 s at 256 connections was not, here). RSS is also sampled every 10 s of
the main run, and the samples are printed, so a slow climb shows as one.
It passes when every reply was well-formed and what its request called for,
the service is still alive and answers, its RSS and descriptors are within
5 % of their warmed-up values, and the sink took exactly as many mails as
were answered "0". Bounded: every wait has a
time-out and the load stops by itself.
"""

import argparse
import json
import os
import resource
import shlex
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from mixedload import KINDS, RssSampler, answers, drift, fds, load, rss_kib, wait_port

PORT = 8080


def alive(proc):
    """The service still runs and answers a request."""
    return proc.poll() is None and answers(PORT)


def quiesce():
    time.sleep(1.0)  # let closed connections be reaped


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--seconds", type=int, default=600)
    parser.add_argument("--connections", type=int, default=256)
    parser.add_argument("--processes", type=int, default=4)
    parser.add_argument("--warm-up", type=int, help="seconds of load before the first reading")
    parser.add_argument("--wrap", default="",
                        help="a command to run the service under, such as \"heaptrack -o FILE\" "
                             "(RSS and descriptor readings are then the wrapper's)")
    args = parser.parse_args()
    if os.environ.get("MAILNOTIFY_NETNS") != "1":
        raise SystemExit("run inside a private network namespace: scripts/in-netns ... (make soak)")
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    build = Path(args.build).resolve()
    tmp = Path(tempfile.mkdtemp(prefix="mn-soak-"))
    config = {"http": {"port": str(PORT)}, "mail": {"enable": True, "sender": [{
        "protocol": "smtp", "name": "Soak", "user": "soak@127.0.0.1", "password": "soak",
        "server": "127.0.0.1", "token": ""}]}}
    (tmp / "config.json").write_text(json.dumps(config))

    sink = subprocess.Popen([build / "bench" / "mn_smtp_sink", "--listen", "127.0.0.1:25"],
                            stdout=subprocess.PIPE)
    wait_port(25, sink)
    # The log is read and emptied as it grows (the file is opened for
    # appending, so truncating it is safe); only panics are looked for.
    log = open(tmp / "service.log", "ab")
    command = shlex.split(args.wrap) + [build / "mailnotify", "-c", tmp / "config.json"]
    # A session of its own, so that the end stops a wrapped service as well.
    service = subprocess.Popen(command, cwd=tmp, start_new_session=True,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
    wait_port(PORT, service)
    panics = 0

    def scan_log():
        nonlocal panics
        with open(tmp / "service.log", "rb") as f:
            panics += f.read().count(b"http: panic serving")
        os.truncate(tmp / "service.log", 0)

    warm = args.warm_up if args.warm_up is not None else max(5, min(120, args.seconds // 5))
    failures = []
    try:
        print(f"soak: warm-up {warm} s, {args.connections} connections", flush=True)
        first = load(warm, args.connections, args.processes)
        quiesce()
        scan_log()
        rss0, fd0 = rss_kib(service.pid), fds(service.pid)
        print(f"soak: after warm-up RSS {rss0} KiB, {fd0} descriptors; main run {args.seconds} s",
              flush=True)
        with RssSampler(service.pid) as sampler:
            main_run = load(args.seconds, args.connections, args.processes)
        samples = sampler.samples
        print(f"soak: RSS during the run, KiB every 10 s, from {min(samples)} to {max(samples)}: "
              + " ".join(map(str, samples)), flush=True)
        quiesce()
        scan_log()
        rss1, fd1 = rss_kib(service.pid), fds(service.pid)
        print(f"soak: after the run RSS {rss1} KiB, {fd1} descriptors", flush=True)
        ok_alive = alive(service)
    finally:
        os.killpg(service.pid, signal.SIGTERM)
        service.wait(10)
        sink.send_signal(signal.SIGTERM)
        out, _ = sink.communicate(timeout=10)
        log.close()

    delivered = int(out.split()[1])
    answered = sum(r["valid"] + r["slow"] for r in (first, main_run))
    for name, r in (("warm-up", first), ("main", main_run)):
        counts = ", ".join(f"{k} {r[k]}" for k in KINDS)
        print(f"soak: {name}: {counts}; bad {r['bad']}, connection errors {r['errors']}")
        for sample in r["bad_samples"]:
            print(f"soak:   {sample}")
        if r["bad"] or r["errors"]:
            failures.append(f"{name}: {r['bad']} bad replies, {r['errors']} connection errors")
    if not ok_alive:
        failures.append("the service no longer answers")
    if panics:
        failures.append(f"{panics} handler panics logged")
    failures += drift((rss0, fd0), (rss1, fd1), fd_slack=1)
    if delivered != answered:
        failures.append(f"the sink took {delivered} mails, {answered} were answered \"0\"")
    print(f"soak: sink took {delivered} mails, {answered} answered \"0\"")
    checks = 6
    print(f"soak: {checks - len(failures)} passed, {len(failures)} failed")
    for f in failures:
        print(f"soak:   failed: {f}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
