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
way, with where the RSS lies (bench/allocators.py's breakdown of smaps).
The allocator keeps part of the freed memory for reuse (the service gives
whole free pages back once a second, but what is freed between blocks in
use stays), so RSS climbs towards the high-water mark of the busiest moment
so far and then stays there: the warm-up must be long enough to meet such
a moment, and a short one is not (60 s at 256 connections was not, here). RSS is also sampled every 10 s of
the main run, and the samples are printed. RSS alone cannot tell a leak
from such a mark (a mark met late rises as a leak does), so the leak is
judged on the heap in use instead (the service's
mailnotify_heap_in_use_bytes, scraped from its metrics listener after the
warm-up, every 2 s of the main run and after it): see bench/leak.py.
It passes when every reply was well-formed and what its request called for,
the service is still alive and answers, no handler panic was logged, the
heap in use does not grow as a leak of --leak-bytes per request (default 1)
at the run's request rate would make it grow (its slope over the second half,
and its paused readings before and after), RSS after the run is within
--max-rss-growth (25 %) of its warmed-up value (a rise below that, with the
heap level, is reported as the allocator's high-water mark), descriptors are
within 5 %, and the sink took exactly as many mails as were answered "0".
Bounded: every wait has a time-out and the load stops by itself.
"""

import argparse
import json
import os
import statistics
import urllib.request
import resource
import shlex
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from allocators import breakdown
from leak import Memory, judge
from mixedload import KINDS, RssSampler, Sampler, answers, fds, load, rss_kib, wait_port

PORT = 8080
METRICS_PORT = 9464
HEAP_METRIC = "mailnotify_heap_in_use_bytes"


def alive(proc):
    """The service still runs and answers a request."""
    return proc.poll() is None and answers(PORT)


def heap_kib():
    """The service's heap in use in KiB, from its metrics; None when it has
    no such reading (malloc not glibc's, as under a wrapper) or no answer."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{METRICS_PORT}/metrics", timeout=5) as r:
            text = r.read().decode()
    except OSError:
        return None
    for line in text.splitlines():
        if line.startswith(HEAP_METRIC + " "):
            return float(line.split()[1]) / 1024
    return None


def quiesce():
    time.sleep(1.0)  # let closed connections be reaped


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--seconds", type=int, default=600)
    parser.add_argument("--connections", type=int, default=256)
    parser.add_argument("--processes", type=int, default=4)
    parser.add_argument("--warm-up", type=int, help="seconds of load before the first reading")
    parser.add_argument("--leak-bytes", type=float, default=1.0,
                        help="the smallest leak per request the heap check must catch (bytes)")
    parser.add_argument("--max-rss-growth", type=float, default=25.0,
                        help="how far RSS may rise over the main run, in %% of its warmed-up value")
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
        "server": "127.0.0.1", "token": ""}]},
        "metrics": {"address": "127.0.0.1", "port": str(METRICS_PORT)}}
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
    wait_port(METRICS_PORT, service)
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
        rss0, fd0, heap0 = rss_kib(service.pid), fds(service.pid), heap_kib()
        where0 = breakdown(service.pid)
        print(f"soak: after warm-up RSS {rss0} KiB, heap in use {heap0} KiB, {fd0} descriptors; "
              f"main run {args.seconds} s", flush=True)
        with RssSampler(service.pid) as sampler, Sampler(heap_kib, every=2) as heaps:
            main_run = load(args.seconds, args.connections, args.processes)
        samples = sampler.samples
        print(f"soak: RSS during the run, KiB every 10 s, from {min(samples)} to {max(samples)}: "
              + " ".join(map(str, samples)), flush=True)
        by_minute = {}
        for t, h in zip(heaps.times, heaps.samples):
            if h is not None:
                by_minute.setdefault(int(t), []).append(h)
        print("soak: heap in use during the run, medians by minute, KiB: "
              + " ".join(f"{statistics.median(v):.0f}" for _, v in sorted(by_minute.items())),
              flush=True)
        quiesce()
        scan_log()
        rss1, fd1, heap1 = rss_kib(service.pid), fds(service.pid), heap_kib()
        where1 = breakdown(service.pid)
        print(f"soak: after the run RSS {rss1} KiB, heap in use {heap1} KiB, {fd1} descriptors",
              flush=True)
        print("soak: where the RSS lies (smaps, KiB), after warm-up -> after the run: "
              + ", ".join(f"{k} {where0[k]} -> {where1[k]}" for k in where0), flush=True)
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
    checks = 9
    requests = sum(main_run[k] for k in KINDS)
    heap = [(t, h) for t, h in zip(heaps.times, heaps.samples) if h is not None]
    if heap0 is None or heap1 is None or not heap:
        # The reading is glibc's: under a wrapper that brings a malloc of
        # its own (heaptrack) the leak is the wrapper's to find.
        note = "no heap-in-use reading from the service (its malloc is not glibc's)"
        print(f"soak: {note}: the leak is not judged here")
        if not args.wrap:
            failures.append(note)
        heap = None
        checks -= 2
    verdict = judge(Memory(heap0=heap0, heap1=heap1, heap=heap, rss0=rss0, rss1=rss1,
                           rss=list(zip(sampler.times, samples)), requests=requests,
                           minutes=sampler.minutes),
                    leak_bytes=args.leak_bytes, max_rss_growth=args.max_rss_growth / 100)
    for line in verdict.report:
        print(f"soak: {line}")
    failures += verdict.failures
    if abs(fd1 - fd0) > max(1, 0.05 * fd0):
        failures.append(f"descriptors moved from {fd0} to {fd1}")
    if delivered != answered:
        failures.append(f"the sink took {delivered} mails, {answered} were answered \"0\"")
    print(f"soak: sink took {delivered} mails, {answered} answered \"0\"")
    print(f"soak: {checks - len(failures)} passed, {len(failures)} failed")
    for f in failures:
        print(f"soak:   failed: {f}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
