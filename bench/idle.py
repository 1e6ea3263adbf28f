#!/usr/bin/python3
"""Holds many idle keep-alive HTTP connections open.

    idle.py PORT COUNT BODY_FILE

Opens COUNT connections to 127.0.0.1:PORT, a few hundred at a time; on each
it POSTs the body once to the mail-send route and reads the whole reply,
then leaves the connection idle. Prints "open N" (N: connections that got
their reply) once all are idle, then waits for a line on its standard input
(or its end) and closes them all. Raises its own open-files limit to fit.
"""

import asyncio
import resource
import sys

ROUTE = "/notification/mail/send"


async def one(port, request, gate, held):
    async with gate:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            writer.write(request)
            head = await reader.readuntil(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            await reader.readexactly(length)
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            return
        held.append(writer)


async def main():
    port, count, body_file = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    body = open(body_file, "rb").read()
    request = (f"POST {ROUTE} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
               f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body
    gate = asyncio.Semaphore(256)
    held = []
    await asyncio.wait_for(asyncio.gather(*(one(port, request, gate, held) for _ in range(count))),
                           timeout=120)
    print(f"open {len(held)}", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
    for writer in held:
        writer.close()


if __name__ == "__main__":
    asyncio.run(main())
