"""The retrying client load of the rolling runs with Idempotency-Key.

    import retryload
    totals = retryload.load(seconds, connections, processes, port=8080, grace=60)

`connections` tasks, spread over `processes` processes, each send one
logical request after another through 127.0.0.1:PORT: one mail whose
subject is a tag of its own ("rk-P-T-N"), with an Idempotency-Key of its
own. Every attempt goes on a new connection. An attempt that fails (a
refused or broken connection, no reply within 60 s, any status but 200, or
a 200 whose resultCode is not "0") is retried with the same key and body:
after a 409 in 1 s, otherwise in 0.2 s. New requests stop after `seconds`;
retries go on for `grace` seconds more, then a request is given up.

The totals: requests, done (answered "0"), given_up, attempts, retries by
cause, replayed (done by a reply with Idempotent-Replayed: true), and the
tags of the done requests (the sink's record is checked against them).
"""

import asyncio
import json
import random
import time

from mixedload import ROUTE, fan_out, read_head


def body_of(tag):
    return json.dumps({"requestId": "rolling", "inputs": [{
        "callbackParameter": tag, "to": "rcpt@127.0.0.1.example", "subject": tag,
        "content": "rolling with retries\n"}]}).encode()


async def attempt(port, key, body):
    """One try: (status, headers, body) or raises OSError/TimeoutError/IncompleteReadError."""
    reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 10)
    try:
        writer.write((f"POST {ROUTE} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                      f"Content-Type: application/json\r\nIdempotency-Key: {key}\r\n"
                      f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body)
        await writer.drain()
        status, headers = await read_head(reader, 60)
        if "content-length" in headers:
            data = await asyncio.wait_for(reader.readexactly(int(headers["content-length"])), 60)
        else:
            data = await asyncio.wait_for(reader.read(), 60)
        return int(status.split()[1]), headers, data
    finally:
        writer.close()


async def client(port, name, stop_at, give_up_at, stats):
    n = 0
    while time.monotonic() < stop_at:
        n += 1
        tag = f"rk-{name}-{n}"
        key = f"{tag}-{random.getrandbits(64):016x}"
        body = body_of(tag)
        stats["requests"] += 1
        while True:
            stats["attempts"] += 1
            cause, delay = None, 0.2
            try:
                status, headers, data = await attempt(port, key, body)
                if status == 200 and json.loads(data).get("resultCode") == "0":
                    stats["done"].append(tag)
                    if headers.get("idempotent-replayed") == "true":
                        stats["replayed"] += 1
                    break
                cause = f"status {status}" if status != 200 else "resultCode 1"
                if status == 409:
                    delay = 1.0
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError) as e:
                cause = type(e).__name__
            stats["retries"][cause] = stats["retries"].get(cause, 0) + 1
            if time.monotonic() + delay > give_up_at:
                stats["given_up"].append(tag)
                break
            await asyncio.sleep(delay)


def worker(port, seconds, grace, connections, index, out):
    stats = {"requests": 0, "attempts": 0, "done": [], "given_up": [], "replayed": 0,
             "retries": {}}

    async def run():
        now = time.monotonic()
        await asyncio.gather(*(client(port, f"{index}-{i}", now + seconds, now + seconds + grace,
                                      stats) for i in range(connections)))

    asyncio.run(run())
    out.put(stats)


def load(seconds, connections, processes, port=8080, grace=60):
    results = fan_out(worker, (port, seconds, grace), connections, processes,
                      seconds + grace + 120)
    total = {"requests": 0, "attempts": 0, "done": [], "given_up": [], "replayed": 0,
             "retries": {}}
    for r in results:
        for k in ("requests", "attempts", "replayed"):
            total[k] += r[k]
        total["done"] += r["done"]
        total["given_up"] += r["given_up"]
        for cause, n in r["retries"].items():
            total["retries"][cause] = total["retries"].get(cause, 0) + n
    return total
