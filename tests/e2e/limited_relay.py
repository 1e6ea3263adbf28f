"""A scripted SMTP relay with limits, for the throttling and failover tests.

It runs an asyncio server on a thread of the test process, binds one
loopback address on port 25, serves any number of connections at once and
is stopped by leaving its ``with`` block::

    with LimitedRelay("127.0.0.1", script=fn, chunking=True) as relay:
        ...
    relay.accepted      # every message accepted: Accepted(time, conn, ...)
    relay.connections   # connections served
    relay.peak          # the most connections open at once
    relay.mail_times    # when each MAIL command arrived
    relay.lines         # (conn, line) of every command line received

    LimitedRelay(host="127.0.0.1", *, script=None, tls=None, pipelining=True,
                 chunking=False, quit_reply="221 bye", quit_delay=0.0,
                 greeting="220 relay.test", greeting_delay=0.0)

    script     f(Event) -> a reply, "close" (close the connection without a
               reply) or None (the usual reply). Asked at every step:
               "greeting", "EHLO", "AUTH", "MAIL", "RCPT", "DATA" (the
               command), "end" (after the message's data or BDAT LAST,
               before it is accepted; "accept-close" takes the message and
               closes without a reply), "QUIT". A 421 reply closes the
               connection after it is sent; what the client sent with the
               refused command is recorded in ``lines`` first.
    tls        an ssl.SSLContext: STARTTLS is offered and AUTH only under
               it (any host other than 127.0.0.1 needs it: the client
               sends credentials in the clear to loopback only).
    quit_reply the reply to QUIT; None never answers (the relay reads on
               until the client closes).
    quit_delay seconds before the reply to QUIT.
    greeting_delay  seconds before the greeting of each connection.

An Event tells the script where the exchange stands: step, conn (the
connection's number from 1), mails (the transactions begun on it), rcpt
(the address of this RCPT), rcpts (accepted so far), body (at "end"),
tries (how often this RCPT address has been seen, this time included; at
"end", the first recipient's), login (the authenticated user).

A message counts as accepted when the relay answers its end with 250;
``relay.accepted`` keeps the time, connection, sender, recipients, body and
login of each, so a mail delivered twice, or delivered faster than a limit
allows, shows.
"""

import asyncio
import base64
import threading
import time
from dataclasses import dataclass, field
from typing import List, Optional

_WAIT = 30.0


@dataclass
class Event:
    step: str
    conn: int
    mails: int = 0
    rcpt: str = ""
    rcpts: List[str] = field(default_factory=list)
    body: bytes = b""
    tries: int = 0
    login: Optional[str] = None


@dataclass
class Accepted:
    time: float
    conn: int
    mail_from: str
    rcpts: List[str]
    body: bytes
    login: Optional[str]


class LimitedRelay:
    """See the module's description."""

    def __init__(self, host: str = "127.0.0.1", *, script=None, tls=None,
                 pipelining: bool = True, chunking: bool = False,
                 quit_reply: Optional[str] = "221 bye", quit_delay: float = 0.0,
                 greeting: str = "220 relay.test", greeting_delay: float = 0.0):
        self.host = host
        self.script = script or (lambda event: None)
        self.tls = tls
        self.pipelining = pipelining
        self.chunking = chunking
        self.quit_reply = quit_reply
        self.quit_delay = quit_delay
        self.greeting = greeting
        self.greeting_delay = greeting_delay
        self.mail_times: List[float] = []
        self.accepted: List[Accepted] = []
        self.lines = []
        self.connections = 0
        self.open = 0
        self.peak = 0
        self.tries = {}  # RCPT address -> times seen
        self._lock = threading.Lock()
        self._loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._server = None
        self._error = None

    # --- the test's side ---------------------------------------------------

    def __enter__(self) -> "LimitedRelay":
        self._thread.start()
        if not self._ready.wait(_WAIT) or self._error is not None:
            raise RuntimeError(f"relay on {self.host}: {self._error}")
        return self

    def __exit__(self, *exc) -> None:
        self._loop.call_soon_threadsafe(self._stop)
        self._thread.join(_WAIT)

    def bodies(self) -> List[bytes]:
        """The accepted messages' bodies (after the header), in order."""
        with self._lock:
            return [a.body.split(b"\r\n\r\n", 1)[-1] for a in self.accepted]

    def commands(self, conn=None) -> List[str]:
        with self._lock:
            return [l for c, l in self.lines if conn is None or c == conn]

    # --- the relay's thread --------------------------------------------------

    def _run(self) -> None:
        asyncio.set_event_loop(self._loop)
        try:
            self._server = self._loop.run_until_complete(
                asyncio.start_server(self._serve, self.host, 25))
        except OSError as e:
            self._error = e
            self._ready.set()
            return
        self._ready.set()
        self._loop.run_forever()
        self._loop.run_until_complete(self._loop.shutdown_asyncgens())
        self._loop.close()

    def _stop(self) -> None:
        self._server.close()
        for task in asyncio.all_tasks(self._loop):
            task.cancel()
        self._loop.call_later(0.05, self._loop.stop)

    def _ask(self, event: Event) -> Optional[str]:
        return self.script(event)

    async def _serve(self, reader, writer) -> None:
        with self._lock:
            self.connections += 1
            number = self.connections
            self.open += 1
            self.peak = max(self.peak, self.open)
        try:
            await self._session(reader, writer, number)
        except (ConnectionError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            pass
        finally:
            with self._lock:
                self.open -= 1
            writer.close()

    async def _session(self, reader, writer, number) -> None:
        state = {"mails": 0, "rcpts": [], "from": "", "login": None, "tls": False}

        async def send(text: str) -> bool:
            """Sends a reply; False when the session ends with it."""
            if text == "close":
                return False
            writer.write(text.encode() + b"\r\n")
            await writer.drain()
            if not text.startswith("421"):
                return True
            # What the client sent in the same flight is kept, to show it.
            try:
                rest = await asyncio.wait_for(reader.read(65536), 0.3)
            except asyncio.TimeoutError:
                rest = b""
            with self._lock:
                self.lines.extend((number, l.decode(errors="replace"))
                                  for l in rest.split(b"\r\n") if l)
            return False

        def event(step, **kw):
            return Event(step, number, state["mails"], rcpts=list(state["rcpts"]),
                         login=state["login"], **kw)

        await asyncio.sleep(self.greeting_delay)
        greeting = self._ask(event("greeting")) or self.greeting
        if not await send(greeting) or not greeting.startswith("220"):
            return
        while True:
            raw = await reader.readline()
            if not raw:
                return
            line = raw.rstrip(b"\r\n").decode(errors="replace")
            with self._lock:
                self.lines.append((number, line))
            verb = line.split(" ", 1)[0].upper()
            if verb in ("EHLO", "HELO"):
                exts = ["8BITMIME"]
                if self.pipelining:
                    exts.append("PIPELINING")
                if self.chunking:
                    exts.append("CHUNKING")
                if self.tls is not None and not state["tls"]:
                    exts.append("STARTTLS")
                elif self.tls is not None or self.host == "127.0.0.1":
                    exts.append("AUTH PLAIN")
                default = ("250-relay.test\r\n" + "\r\n".join(
                    ("250-" if i < len(exts) - 1 else "250 ") + e for i, e in enumerate(exts))
                    if verb == "EHLO" else "250 relay.test")
                if not await send(self._ask(event("EHLO")) or default):
                    return
            elif verb == "STARTTLS" and self.tls is not None and not state["tls"]:
                await send("220 go ahead")
                await writer.start_tls(self.tls)
                state["tls"] = True
            elif verb == "AUTH":
                try:
                    parts = base64.b64decode(line.split(" ")[2]).split(b"\0")
                    state["login"] = parts[1].decode()
                except (IndexError, ValueError):
                    state["login"] = None
                if not await send(self._ask(event("AUTH")) or "235 2.7.0 ok"):
                    return
            elif verb == "MAIL":
                with self._lock:
                    self.mail_times.append(time.monotonic())
                state["mails"] += 1
                state["rcpts"] = []
                state["from"] = line[len("MAIL FROM:<"):].split(">", 1)[0]
                reply = self._ask(event("MAIL")) or "250 ok"
                if not await send(reply):
                    return
                if not reply.startswith("250"):
                    state["from"] = None
            elif verb == "RCPT":
                address = line[len("RCPT TO:<"):].split(">", 1)[0]
                with self._lock:
                    self.tries[address] = self.tries.get(address, 0) + 1
                    tries = self.tries[address]
                reply = self._ask(event("RCPT", rcpt=address, tries=tries)) or "250 ok"
                if not await send(reply):
                    return
                if reply.startswith("25") and state["from"] is not None:
                    state["rcpts"].append(address)
            elif verb == "DATA":
                reply = self._ask(event("DATA")) or "354 go ahead"
                if state["from"] is None or not state["rcpts"]:
                    reply = "554 5.5.1 no valid recipients"
                if not await send(reply):
                    return
                if not reply.startswith("354"):
                    continue
                data = b""
                while True:
                    chunk = await reader.readline()
                    if chunk == b"":
                        return  # cut off inside the data: nothing is accepted
                    if chunk == b".\r\n":
                        break
                    data += chunk[1:] if chunk.startswith(b".") else chunk
                if not await self._end(send, event, state, data):
                    return
            elif verb == "BDAT":
                size = int(line.split(" ")[1])
                data = await reader.readexactly(size)
                if state["from"] is None or not state["rcpts"]:
                    if not await send("554 5.5.1 no valid recipients"):
                        return
                    continue
                if not await self._end(send, event, state, data):
                    return
            elif verb == "RSET":
                state["rcpts"] = []
                state["from"] = ""
                await send("250 ok")
            elif verb == "QUIT":
                reply = self._ask(event("QUIT"))
                if reply is None:
                    reply = self.quit_reply
                if reply is None:
                    while await reader.readline():
                        pass
                    return
                await asyncio.sleep(self.quit_delay)
                await send(reply)
                return
            else:
                await send("502 5.5.2 unknown")

    async def _end(self, send, event, state, data) -> bool:
        rcpts = state["rcpts"]
        with self._lock:
            tries = self.tries.get(rcpts[0], 0) if rcpts else 0
        reply = self._ask(event("end", body=data, tries=tries)) or "250 queued"
        if reply.startswith("250") or reply == "accept-close":
            with self._lock:
                self.accepted.append(Accepted(time.monotonic(), event("end").conn, state["from"],
                                              list(rcpts), data, state["login"]))
        state["rcpts"] = []
        state["from"] = ""
        return await send("close" if reply == "accept-close" else reply)
