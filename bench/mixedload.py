"""The mixed client load of the soak and rolling-restart runs.

    import mixedload
    totals = mixedload.load(seconds, connections, processes, port=8080)

Keeps `connections` client connections to 127.0.0.1:PORT busy, spread over
`processes` processes, each with an asyncio loop, with a mix of requests:

    valid       one mail to the sink                      reply "0"
    invalid     one mail failing the address test         reply "1", "validate fail"
    malformed   a body that is not JSON                   decode-failure reply
    cut         a body cut off, the client half-closes    decode-failure reply
    abort       the client closes mid-request (RST)       no reply
    slow        a valid request sent a few bytes at a time reply "0"

Keep-alive connections carry several requests; "cut" and "abort" end theirs.
With `proxied` the requests go through a proxy that reads a whole body
before it passes a request on (nginx, request buffering on): a cut body is
then never passed on, and its connection ends without a reply or with the
proxy's "400". Every wait has a time-out and the load stops by itself.

The totals count each kind's requests answered as they should be, "bad"
(replies that were not what their request called for, and requests left
without a reply: a reset, an early close, a time-out), "errors" (client
connections that failed, such as a refused connect), a few "bad_samples",
and "causes": the bad requests counted by their cause.
"""

import asyncio
import json
import multiprocessing
import os
import random
import socket
import struct
import threading
import time
from pathlib import Path

ROUTE = "/notification/mail/send"
KINDS = ("valid", "invalid", "malformed", "cut", "abort", "slow")
WEIGHTS = (40, 25, 10, 10, 10, 5)
SAMPLES = 5


def mail_body(to, tag):
    return json.dumps({"requestId": "soak", "inputs": [{
        "callbackParameter": tag, "to": to, "subject": "soak", "content": "soak test\n"}]}).encode()


def request(body, port, keep_alive=True):
    head = (f"POST {ROUTE} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n")
    if not keep_alive:
        head += "Connection: close\r\n"
    return head.encode() + b"\r\n" + body


class BadReply(Exception):
    def __init__(self, cause, text):
        super().__init__(text)
        self.cause = cause


async def read_head(reader, timeout=30):
    """The reply's status line and its headers (names in lower case)."""
    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout)
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        if line:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
    return lines[0], headers


async def read_reply(reader):
    status, headers = await read_head(reader)
    if not status.startswith("HTTP/1.1 200 "):
        raise BadReply(f"status {status[9:12]}", f"status line {status!r}")
    if "content-length" not in headers:
        raise BadReply("malformed", f"no Content-Length: {headers}")
    body = await asyncio.wait_for(reader.readexactly(int(headers["content-length"])), 30)
    try:
        reply = json.loads(body)
    except ValueError:
        raise BadReply("malformed", f"body is not JSON: {body[:200]!r}")
    if list(reply) != ["resultCode", "resultMessage", "results"] or \
            list(reply["results"]) != ["outputs"]:
        raise BadReply("malformed", f"reply keys: {body[:200]!r}")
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
        raise BadReply("unexpected reply", f"{kind}: unexpected reply {reply}")


async def proxied_cut(reader):
    """What a client that cut its body short gets from a buffering proxy:
    its connection closed with no reply, or the proxy's 400."""
    try:
        status, _ = await read_head(reader)
    except asyncio.IncompleteReadError as e:
        if e.partial:
            raise BadReply("malformed", f"cut: a partial reply {e.partial[:200]!r}")
        return
    if not status.startswith("HTTP/1.1 400 "):
        raise BadReply(f"status {status[9:12]}", f"cut: status line {status!r}")


def note(stats, cause, text):
    stats["bad"] += 1
    stats["causes"][cause] = stats["causes"].get(cause, 0) + 1
    if len(stats["bad_samples"]) < SAMPLES:
        stats["bad_samples"].append(text)


async def connection(port, proxied, deadline, stats, rng):
    """One client connection after another until the deadline."""
    while time.monotonic() < deadline:
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 30)
        try:
            for _ in range(rng.randint(1, 50)):
                if time.monotonic() >= deadline:
                    break
                kind = rng.choices(KINDS, WEIGHTS)[0]
                tag = str(rng.randrange(1 << 30))
                if not await one(kind, tag, port, proxied, reader, writer, stats, rng):
                    break
        finally:
            writer.close()


async def one(kind, tag, port, proxied, reader, writer, stats, rng):
    """Sends one request of `kind`; whether the connection goes on."""
    if kind in ("valid", "slow"):
        data = request(mail_body("rcpt@127.0.0.1.example", tag), port)
    elif kind == "invalid":
        data = request(mail_body("x", tag), port)
    elif kind == "malformed":
        data = request(rng.choice([b"{", b"not json", b'{"inputs":[1]}', b'{"inputs":[]}x',
                                   b'{"inputs":{"to":"a@b.cd"}}']), port)
    else:
        data = request(mail_body("rcpt@127.0.0.1.example", tag), port)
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
    try:
        await writer.drain()
        if kind == "cut" and proxied:
            await proxied_cut(reader)
        else:
            headers, reply = await read_reply(reader)
            expect(kind, headers, reply, tag)
    except BadReply as e:
        note(stats, e.cause, str(e))
        return False
    except (asyncio.IncompleteReadError, asyncio.TimeoutError, ConnectionError) as e:
        note(stats, f"no reply ({type(e).__name__})", f"{kind}: no reply ({type(e).__name__})")
        return False
    stats[kind] += 1
    return kind != "cut"


def worker(port, proxied, seconds, connections, seed, out):
    rng = random.Random(seed)
    stats = {k: 0 for k in KINDS}
    stats.update(bad=0, bad_samples=[], errors=0, causes={})

    async def run():
        deadline = time.monotonic() + seconds
        tasks = [asyncio.create_task(
                     connection(port, proxied, deadline, stats, random.Random(rng.random())))
                 for _ in range(connections)]
        for result in await asyncio.gather(*tasks, return_exceptions=True):
            if isinstance(result, BaseException):
                stats["errors"] += 1
                if len(stats["bad_samples"]) < SAMPLES:
                    stats["bad_samples"].append(f"connection: {result!r}")

    asyncio.run(run())
    out.put(stats)


def fan_out(worker, args, connections, processes, timeout):
    """Spreads `connections` over `processes` processes, each running
    worker(*args, its connections, its index, queue), which puts its stats
    on the queue once; the stats of each, waited for `timeout` seconds at
    the most."""
    out = multiprocessing.Queue()
    per = [connections // processes + (i < connections % processes) for i in range(processes)]
    procs = [multiprocessing.Process(target=worker, args=(*args, n, i, out))
             for i, n in enumerate(per)]
    for p in procs:
        p.start()
    try:
        return [out.get(timeout=timeout) for _ in procs]
    finally:
        for p in procs:
            p.join(30)
            if p.is_alive():
                p.kill()
                p.join(10)


def load(seconds, connections, processes, port=8080, proxied=False):
    """Runs the load for `seconds`; the totals over every process."""
    results = fan_out(worker, (port, proxied, seconds), connections, processes, seconds + 120)
    total = {k: 0 for k in KINDS}
    total.update(bad=0, errors=0, bad_samples=[], causes={})
    for r in results:
        for k, v in r.items():
            if k == "causes":
                for cause, n in v.items():
                    total[k][cause] = total[k].get(cause, 0) + n
            elif k == "bad_samples":
                total[k] += v
            else:
                total[k] += v
    return total


def answers(port):
    """A request to `port` (the service, or nginx in front of it) gets the
    service's own reply."""
    try:
        with socket.create_connection(("127.0.0.1", port), 5) as s:
            s.sendall(request(b"{}", port, keep_alive=False))
            s.settimeout(5)
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        return b"Inputs list is null" in data
    except OSError:
        return False


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


class Sampler:
    """Calls `read` every `every` seconds, on a thread of its own, while the
    ``with`` block runs, into `samples`; `times` holds when each was read
    and `minutes` how long the block ran, in minutes from its start."""

    def __init__(self, read, every=10):
        self.read = read
        self.every = every
        self.samples = []
        self.times = []
        self.minutes = 0.0
        self._running = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._start = 0.0

    def _sample(self):
        while self._running.is_set():
            self.times.append((time.monotonic() - self._start) / 60)
            self.samples.append(self.read())
            time.sleep(self.every)

    def __enter__(self):
        self._start = time.monotonic()
        self._running.set()
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._running.clear()
        self._thread.join(self.every + 5)
        self.minutes = (time.monotonic() - self._start) / 60


class RssSampler(Sampler):
    """The resident size (KiB) of `pid`, every 10 s."""

    def __init__(self, pid):
        super().__init__(lambda: rss_kib(pid))


def drift(before, after, fd_slack):
    """The failures of a soak's (RSS KiB, descriptors) taken before and
    after its main run: RSS moved by more than 5 %, descriptors by more
    than `fd_slack` or 5 %."""
    (rss0, fd0), (rss1, fd1) = before, after
    failures = []
    if abs(rss1 - rss0) > 0.05 * rss0:
        failures.append(f"RSS moved from {rss0} to {rss1} KiB (more than 5 %)")
    if abs(fd1 - fd0) > max(fd_slack, 0.05 * fd0):
        failures.append(f"descriptors moved from {fd0} to {fd1}")
    return failures


def wait_port(port, proc):
    """Waits until something accepts on 127.0.0.1:PORT; stops the run if
    `proc` ends first or nothing listens within 10 s."""
    for _ in range(500):
        if proc.poll() is not None:
            raise SystemExit(f"{proc.args[0]} ended with {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.02)
    raise SystemExit(f"nothing listens on {port}")
