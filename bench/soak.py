#!/usr/bin/python3
"""Soak run: mixed load on the service for a while, then health checks.

    scripts/in-netns /usr/bin/python3 bench/soak.py --build DIR [--seconds 600]
    (make soak SOAK_SECONDS=600 does this with build-bench)

Starts our SMTP sink on 127.0.0.1:25 and the service on 8080, then keeps
--connections client connections (default 256, spread over a few processes)
busy with a mix of requests:

    valid       one mail to the sink                      reply "0"
    invalid     one mail failing the address test         reply "1", "validate fail"
    malformed   a body that is not JSON                   decode-failure reply
    cut         a body cut off, the client half-closes    decode-failure reply
    abort       the client closes mid-request (RST)       no reply
    slow        a valid request sent a few bytes at a time reply "0"

Keep-alive connections carry several requests; "cut" and "abort" end theirs.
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
import asyncio
import json
import multiprocessing
import os
import random
import resource
import shlex
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROUTE = "/notification/mail/send"
PORT = 8080
KINDS = ("valid", "invalid", "malformed", "cut", "abort", "slow")
WEIGHTS = (40, 25, 10, 10, 10, 5)


def mail_body(to, tag):
    return json.dumps({"requestId": "soak", "inputs": [{
        "callbackParameter": tag, "to": to, "subject": "soak", "content": "soak test\n"}]}).encode()


def request(body, keep_alive=True):
    head = (f"POST {ROUTE} HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n")
    if not keep_alive:
        head += "Connection: close\r\n"
    return head.encode() + b"\r\n" + body


class BadReply(Exception):
    pass


async def read_reply(reader):
    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 30)
    lines = head.decode("latin-1").split("\r\n")
    if not lines[0].startswith("HTTP/1.1 200 "):
        raise BadReply(f"status line {lines[0]!r}")
    headers = {}
    for line in lines[1:]:
        if line:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
    if "content-length" not in headers:
        raise BadReply(f"no Content-Length: {headers}")
    body = await asyncio.wait_for(reader.readexactly(int(headers["content-length"])), 30)
    try:
        reply = json.loads(body)
    except ValueError:
        raise BadReply(f"body is not JSON: {body[:200]!r}")
    if list(reply) != ["resultCode", "resultMessage", "results"] or \
            list(reply["results"]) != ["outputs"]:
        raise BadReply(f"reply keys: {body[:200]!r}")
    return headers, reply


def expect(kind, headers, reply, tag):
    outputs = reply["results"]["outputs"]
    if kind in ("valid", "slow"):
        ok = reply["resultCode"] == "0" and outputs == [
            {"callbackParameter": tag, "errorCode": "0", "errorMessage": ""}]
        ok = ok and headers.get("content-type") == "application/json"
    elif kind == "invalid":
        text = f"Index: {tag} ,mail: x validate fail"
        ok = reply["resultCode"] == "1" and reply["resultMessage"] == text and outputs == [
            {"callbackParameter": tag, "errorCode": "1", "errorMessage": text}]
    else:  # malformed, cut
        ok = reply["resultCode"] == "1" and outputs == [] and \
            reply["resultMessage"].startswith("Param json unmarshal error : ")
    if not ok:
        raise BadReply(f"{kind}: unexpected reply {reply}")


async def connection(deadline, stats, rng):
    """One client connection after another until the deadline."""
    while time.monotonic() < deadline:
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", PORT), 30)
        try:
            for _ in range(rng.randint(1, 50)):
                if time.monotonic() >= deadline:
                    break
                kind = rng.choices(KINDS, WEIGHTS)[0]
                tag = str(rng.randrange(1 << 30))
                if not await one(kind, tag, reader, writer, stats, rng):
                    break
        finally:
            writer.close()


async def one(kind, tag, reader, writer, stats, rng):
    """Sends one request of `kind`; whether the connection goes on."""
    if kind in ("valid", "slow"):
        data = request(mail_body("rcpt@127.0.0.1.example", tag))
    elif kind == "invalid":
        data = request(mail_body("x", tag))
    elif kind == "malformed":
        data = request(rng.choice([b"{", b"not json", b'{"inputs":[1]}', b'{"inputs":[]}x',
                                   b'{"inputs":{"to":"a@b.cd"}}']))
    else:
        data = request(mail_body("rcpt@127.0.0.1.example", tag))
    if kind == "slow":
        for i in range(0, len(data), 40):
            writer.write(data[i:i + 40])
            await writer.drain()
            await asyncio.sleep(0.01)
    elif kind == "cut":
        body_start = data.index(b"\r\n\r\n") + 4
        writer.write(data[:body_start + rng.randrange(len(data) - body_start)])
        writer.write_eof()
    elif kind == "abort":
        writer.write(data[:rng.randrange(len(data))])
        await writer.drain()
        sock = writer.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        stats["abort"] += 1
        return False
    else:
        writer.write(data)
    await writer.drain()
    try:
        headers, reply = await read_reply(reader)
        expect(kind, headers, reply, tag)
    except BadReply as e:
        stats["bad"] += 1
        if len(stats["bad_samples"]) < 5:
            stats["bad_samples"].append(str(e))
        return False
    except (asyncio.IncompleteReadError, asyncio.TimeoutError, ConnectionError) as e:
        stats["bad"] += 1
        if len(stats["bad_samples"]) < 5:
            stats["bad_samples"].append(f"{kind}: no reply ({type(e).__name__})")
        return False
    stats[kind] += 1
    return kind != "cut"


def worker(seconds, connections, seed, out):
    rng = random.Random(seed)
    stats = {k: 0 for k in KINDS}
    stats.update(bad=0, bad_samples=[], errors=0)

    async def run():
        deadline = time.monotonic() + seconds
        tasks = [asyncio.create_task(connection(deadline, stats, random.Random(rng.random())))
                 for _ in range(connections)]
        for result in await asyncio.gather(*tasks, return_exceptions=True):
            if isinstance(result, BaseException):
                stats["errors"] += 1
                if len(stats["bad_samples"]) < 5:
                    stats["bad_samples"].append(f"connection: {result!r}")

    asyncio.run(run())
    out.put(stats)


def load(seconds, connections, processes):
    out = multiprocessing.Queue()
    per = [connections // processes + (i < connections % processes) for i in range(processes)]
    procs = [multiprocessing.Process(target=worker, args=(seconds, n, i, out))
             for i, n in enumerate(per)]
    for p in procs:
        p.start()
    results = [out.get(timeout=seconds + 120) for _ in procs]
    for p in procs:
        p.join(30)
    total = {k: 0 for k in KINDS}
    total.update(bad=0, errors=0, bad_samples=[])
    for r in results:
        for k, v in r.items():
            total[k] = total[k] + v
    return total


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def wait_port(port, proc):
    for _ in range(500):
        if proc.poll() is not None:
            raise SystemExit(f"{proc.args[0]} ended with {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.02)
    raise SystemExit(f"nothing listens on {port}")


def alive(proc):
    """The service still runs and answers a request."""
    if proc.poll() is not None:
        return False
    try:
        with socket.create_connection(("127.0.0.1", PORT), 5) as s:
            s.sendall(request(b"{}", keep_alive=False))
            s.settimeout(5)
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        return b"Inputs list is null" in data
    except OSError:
        return False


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
        samples = []
        running = threading.Event()
        running.set()

        def sample():
            while running.is_set():
                samples.append(rss_kib(service.pid))
                time.sleep(10)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        main_run = load(args.seconds, args.connections, args.processes)
        running.clear()
        sampler.join(15)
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
    if abs(rss1 - rss0) > 0.05 * rss0:
        failures.append(f"RSS moved from {rss0} to {rss1} KiB (more than 5 %)")
    if abs(fd1 - fd0) > max(1, 0.05 * fd0):
        failures.append(f"descriptors moved from {fd0} to {fd1}")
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
