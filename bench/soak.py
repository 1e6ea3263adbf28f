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
the main run, and the samples are printed, so a slow climb shows as one.
A start-to-end figure alone cannot tell a leak from such a mark: one step
and then flat fails it as a slow climb does. So the slope of RSS over the
second half of the main run (least squares over the 10 s readings, KiB per
minute) is checked as well: a high-water mark met before that half leaves
it flat, a leak keeps it rising.
It passes when every reply was well-formed and what its request called for,
the service is still alive and answers, its RSS and descriptors are within
5 % of their warmed-up values, the slope is not above the limit (--max-slope,
0.1 % of the warmed-up RSS per minute) by more than twice its standard
error, and the sink took exactly as many mails as were answered "0".
Bounded: every wait has a time-out and the load stops by itself.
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

from allocators import breakdown
from mixedload import KINDS, RssSampler, answers, fds, load, rss_kib, wait_port

PORT = 8080


def alive(proc):
    """The service still runs and answers a request."""
    return proc.poll() is None and answers(PORT)


def slope(points):
    """Least-squares slope of (minutes, KiB) points and its standard error,
    in KiB per minute; (0, 0) for fewer than three points."""
    n = len(points)
    if n < 3:
        return 0.0, 0.0
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    if sxx == 0:
        return 0.0, 0.0
    b = sum((x - mx) * (y - my) for x, y in points) / sxx
    residual = sum((y - my - b * (x - mx)) ** 2 for x, y in points)
    return b, (residual / (n - 2) / sxx) ** 0.5


def quiesce():
    time.sleep(1.0)  # let closed connections be reaped


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--seconds", type=int, default=600)
    parser.add_argument("--connections", type=int, default=256)
    parser.add_argument("--processes", type=int, default=4)
    parser.add_argument("--warm-up", type=int, help="seconds of load before the first reading")
    parser.add_argument("--max-slope", type=float,
                        help="KiB per minute RSS may rise over the second half of the main run "
                             "(default 0.1 %% of the warmed-up RSS)")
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
        where0 = breakdown(service.pid)
        print(f"soak: after warm-up RSS {rss0} KiB, {fd0} descriptors; main run {args.seconds} s",
              flush=True)
        with RssSampler(service.pid) as sampler:
            main_run = load(args.seconds, args.connections, args.processes)
        samples = sampler.samples
        second = [(t, r) for t, r in zip(sampler.times, samples) if t >= sampler.minutes / 2]
        rise, error = slope(second)
        print(f"soak: RSS during the run, KiB every 10 s, from {min(samples)} to {max(samples)}: "
              + " ".join(map(str, samples)), flush=True)
        quiesce()
        scan_log()
        rss1, fd1 = rss_kib(service.pid), fds(service.pid)
        where1 = breakdown(service.pid)
        print(f"soak: after the run RSS {rss1} KiB, {fd1} descriptors", flush=True)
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
    growth = (rss1 - rss0) / rss0 * 100
    limit = args.max_slope if args.max_slope is not None else 0.001 * rss0
    print(f"soak: RSS start to end {rss0} -> {rss1} KiB ({growth:+.1f} %, limit 5 %); "
          f"slope over the second half {rise:+.1f} +- {error:.1f} KiB/min over "
          f"{len(second)} readings (limit {limit:.1f})")
    climbing = rise - 2 * error > limit
    flat = rise + 2 * error <= limit
    if abs(rss1 - rss0) > 0.05 * rss0:
        failures.append(f"RSS moved from {rss0} to {rss1} KiB (more than 5 %)"
                        + ("; the second half flat: a high-water mark met early, not a leak"
                           if flat else "" if climbing else
                           "; the second half too short or too noisy to tell a leak from a step"))
    if climbing:
        failures.append(f"RSS still rising over the second half, {rise:+.1f} KiB/min "
                        f"(limit {limit:.1f}): a leak, or a high-water mark met late")
    if abs(fd1 - fd0) > max(1, 0.05 * fd0):
        failures.append(f"descriptors moved from {fd0} to {fd1}")
    if delivered != answered:
        failures.append(f"the sink took {delivered} mails, {answered} were answered \"0\"")
    print(f"soak: sink took {delivered} mails, {answered} answered \"0\"")
    checks = 7
    print(f"soak: {checks - len(failures)} passed, {len(failures)} failed")
    for f in failures:
        print(f"soak:   failed: {f}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
