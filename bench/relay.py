#!/usr/bin/python3
"""SMTP relays for bench/relay_bench.py: STARTTLS, AUTH PLAIN, counted.

    relay.py --kind aiosmtpd|chunking --listen HOST:PORT --cert PEM --key KEY
             --user U --password P [--pipelining] [--xoauth2] [--log FILE]

Kinds:
  aiosmtpd   Debian's aiosmtpd (STARTTLS, AUTH PLAIN and LOGIN once under
             TLS). It reads commands line by line, so a pipelined flight is
             served in order; --pipelining makes its EHLO reply say so
             (aiosmtpd never lists PIPELINING itself); --xoauth2 adds AUTH
             XOAUTH2 for the user --user with any token (the token
             endpoint is the benchmark's; only the requests are counted).
  chunking   a small server of this file's own that offers PIPELINING and
             CHUNKING (RFC 3030 BDAT) as well as DATA, STARTTLS and AUTH
             PLAIN, and wants AUTH before MAIL. With --limit N it accepts
             at most N mails in any second and answers "454 Throttling
             failure: Maximum sending rate exceeded" to the end of data of
             the others (counted as "throttled").

Several relays may listen on one address (SO_REUSEPORT): the kernel spreads
the connections, so one Python process is not the bottleneck of a load.

Control, on standard input, one word a line; each answer is one JSON line on
standard output:
  stats   {"connections": N, "mails": N, "bytes": N, "throttled": N}, counted since start
At the end of standard input the relay stops.

--log FILE writes one line per event, with the wall-clock time in seconds:
  TIME CONN + PEER         a connection accepted
  TIME CONN < LINE         a command line received
  TIME CONN > LINE         a reply line sent
  TIME CONN * TEXT         TLS up, end of a message's data
so the commands of one flight (arriving within a millisecond) and the waits
between flights can be read off.
"""

import argparse
import asyncio
import base64
import binascii
import collections
import functools
import json
import logging
import os
import ssl
import sys
import time

COUNTS = {"connections": 0, "mails": 0, "bytes": 0, "throttled": 0}


class Throttle:
    """--limit: at most N mails accepted in any second of this process,
    sliding; a mail above it is answered 454 at its end of data, as Amazon
    SES answers once a second's quota is used."""

    def __init__(self, per_second):
        self.per_second = per_second
        self.accepted = collections.deque()

    def admit(self):
        if not self.per_second:
            return True
        now = time.monotonic()
        while self.accepted and now - self.accepted[0] >= 1.0:
            self.accepted.popleft()
        if len(self.accepted) >= self.per_second:
            COUNTS["throttled"] += 1
            return False
        self.accepted.append(now)
        return True


THROTTLE = Throttle(0)
THROTTLED = (454, "Throttling failure: Maximum sending rate exceeded")
LINE_LIMIT = 64 * 1024
SIZE_LIMIT = 32 * 1024 * 1024


class EventLog:
    """The --log file; every call is a no-op without one."""

    def __init__(self, path):
        self.file = open(path, "a", buffering=1 << 16) if path else None
        self.next_id = 0

    def new_conn(self):
        self.next_id += 1
        return f"{os.getpid()}.{self.next_id}"

    def __call__(self, conn, kind, text):
        if self.file:
            if isinstance(text, bytes):
                text = text.decode("utf-8", "replace")
            self.file.write(f"{time.time():.6f} {conn} {kind} {text.rstrip()}\n")

    def flush(self):
        if self.file:
            self.file.flush()


LOG = EventLog(None)


def loggable(verb, arg):
    """A command line for the log: AUTH's credentials are left out."""
    if verb.upper() == "AUTH":
        mech, _, rest = (arg or "").partition(" ")
        return f"{verb} {mech}" + (" (credentials not logged)" if rest else "")
    return verb + (" " + arg if arg else "")


def server_context(cert, key):
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)
    return ctx


# -- aiosmtpd -----------------------------------------------------------------

def aiosmtpd_factory(args, ctx):
    from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword
    import warnings
    warnings.filterwarnings("ignore", "Session.login_data is deprecated")
    logging.getLogger("mail.log").setLevel(logging.WARNING)
    credentials = (args.user.encode(), args.password.encode())

    class Handler:
        async def handle_EHLO(self, server, session, envelope, hostname, responses):
            session.host_name = hostname
            if args.pipelining:
                responses.insert(len(responses) - 1, "250-PIPELINING")
            return responses

        async def handle_DATA(self, server, session, envelope):
            COUNTS["mails"] += 1
            COUNTS["bytes"] += len(envelope.original_content or b"")
            LOG(server.conn, "*", f"end of data, {len(envelope.original_content or b'')} bytes")
            return "250 OK"

    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = isinstance(auth_data, LoginPassword) and (auth_data.login, auth_data.password) == credentials
        return AuthResult(success=ok, handled=False)

    class Relay(SMTP):
        def connection_made(self, transport):
            upgraded = self._original_transport is not None
            super().connection_made(transport)
            if upgraded:
                LOG(self.conn, "*", "TLS up")
            else:
                COUNTS["connections"] += 1
                self.conn = LOG.new_conn()
                LOG(self.conn, "+", str(transport.get_extra_info("peername")))

        async def push(self, status):
            LOG(self.conn, ">", status)
            await super().push(status)

        if args.xoauth2:
            async def auth_XOAUTH2(self, server, auth_args):
                try:
                    raw = base64.b64decode(auth_args[1], validate=True)
                except (IndexError, binascii.Error):
                    return AuthResult(success=False, handled=False)
                ok = raw.startswith(b"user=" + args.user.encode() + b"\x01auth=Bearer ")
                return AuthResult(success=ok, handled=False,
                                  auth_data=LoginPassword(args.user.encode(), b"") if ok else None)

    # aiosmtpd reads the command lines in a loop of its own; they are logged
    # by wrapping the method each command is dispatched to (functools.wraps
    # keeps the syntax marks aiosmtpd finds its commands by).
    def logged(verb, method):
        @functools.wraps(method)
        async def run(self, arg):
            LOG(self.conn, "<", loggable(verb, arg))
            return await method(self, arg)
        return run

    for name in [n for n in dir(Relay) if n.startswith("smtp_")]:
        setattr(Relay, name, logged(name[5:], getattr(Relay, name)))

    handler = Handler()
    # No command_call_limit: a cap on MAILs per session would end a reused
    # session long before its mails did.
    return lambda: Relay(handler, hostname="relay.bench", tls_context=ctx,
                         authenticator=authenticate, auth_require_tls=True)


# -- our relay with CHUNKING -----------------------------------------------------

class ChunkingSession:
    """One SMTP session of the chunking relay."""

    def __init__(self, reader, writer, args, ctx):
        self.reader, self.writer, self.args, self.ctx = reader, writer, args, ctx
        self.conn = LOG.new_conn()
        self.tls = False
        self.greeted = False
        self.authed = False
        self.reset()

    def reset(self):
        self.mail_from = None
        self.rcpts = []
        self.chunks = []

    async def reply(self, *lines):
        text = "".join(f"{code}{'-' if i < len(lines) - 1 else ' '}{t}\r\n"
                       for i, (code, t) in enumerate(lines))
        for line in text.splitlines():
            LOG(self.conn, ">", line)
        self.writer.write(text.encode())
        await self.writer.drain()

    async def readline(self):
        line = await self.reader.readline()
        if not line:
            return None
        return line

    async def run(self):
        COUNTS["connections"] += 1
        LOG(self.conn, "+", str(self.writer.get_extra_info("peername")))
        await self.reply((220, "relay.bench ESMTP chunking relay"))
        while True:
            try:
                line = await self.readline()
            except (asyncio.LimitOverrunError, ValueError):
                await self.reply((500, "5.5.2 Line too long"))
                return
            if line is None:
                return
            text = line.rstrip(b"\r\n").decode("utf-8", "surrogateescape")
            verb, _, arg = text.partition(" ")
            LOG(self.conn, "<", loggable(verb, arg))
            handler = getattr(self, "do_" + verb.upper(), None)
            if handler is None:
                await self.reply((500, "5.5.1 Command unrecognized"))
                continue
            if await handler(arg.strip()) == "quit":
                return

    async def do_EHLO(self, arg):
        if not arg:
            return await self.reply((501, "5.5.4 Syntax: EHLO hostname"))
        self.greeted = True
        self.reset()
        lines = [(250, "relay.bench"), (250, "PIPELINING"), (250, "CHUNKING"),
                 (250, "8BITMIME"), (250, f"SIZE {SIZE_LIMIT}")]
        if not self.tls:
            lines.append((250, "STARTTLS"))
        else:
            lines.append((250, "AUTH PLAIN"))
        await self.reply(*lines)

    async def do_HELO(self, arg):
        if not arg:
            return await self.reply((501, "5.5.4 Syntax: HELO hostname"))
        self.greeted = True
        self.reset()
        await self.reply((250, "relay.bench"))

    async def do_STARTTLS(self, arg):
        if self.tls:
            return await self.reply((503, "5.5.1 TLS already active"))
        if arg:
            return await self.reply((501, "5.5.4 Syntax: STARTTLS"))
        await self.reply((220, "2.0.0 Ready to start TLS"))
        try:
            await asyncio.wait_for(self.writer.start_tls(self.ctx), 30)
        except (OSError, ssl.SSLError, asyncio.TimeoutError):
            return "quit"
        LOG(self.conn, "*", "TLS up")
        # After the upgrade the session starts over (RFC 3207 4.2).
        self.tls, self.greeted, self.authed = True, False, False
        self.reset()

    async def do_AUTH(self, arg):
        mech, _, initial = arg.partition(" ")
        if not self.greeted:
            return await self.reply((503, "5.5.1 EHLO first"))
        if not self.tls:
            return await self.reply((538, "5.7.11 Encryption required for requested authentication mechanism"))
        if self.authed:
            return await self.reply((503, "5.5.1 Already authenticated"))
        if mech.upper() != "PLAIN":
            return await self.reply((504, "5.5.4 Unrecognized authentication type"))
        if not initial:
            await self.reply((334, ""))
            line = await self.readline()
            if line is None:
                return "quit"
            initial = line.strip().decode("ascii", "replace")
            LOG(self.conn, "<", "(AUTH response)")
            if initial == "*":
                return await self.reply((501, "5.7.0 Authentication cancelled"))
        try:
            parts = base64.b64decode(initial, validate=True).split(b"\0")
        except (binascii.Error, ValueError):
            return await self.reply((501, "5.5.2 Cannot decode response"))
        if len(parts) == 3 and (parts[1], parts[2]) == (self.args.user.encode(),
                                                       self.args.password.encode()):
            self.authed = True
            return await self.reply((235, "2.7.0 Authentication successful"))
        await self.reply((535, "5.7.8 Authentication credentials invalid"))

    async def do_MAIL(self, arg):
        if not self.greeted:
            return await self.reply((503, "5.5.1 EHLO first"))
        if not self.authed:
            return await self.reply((530, "5.7.0 Authentication required"))
        if self.mail_from is not None:
            return await self.reply((503, "5.5.1 Nested MAIL command"))
        if not arg.upper().startswith("FROM:"):
            return await self.reply((501, "5.5.4 Syntax: MAIL FROM:<address>"))
        self.mail_from = arg[5:].strip()
        await self.reply((250, "2.1.0 OK"))

    async def do_RCPT(self, arg):
        if self.mail_from is None:
            return await self.reply((503, "5.5.1 Need MAIL command"))
        if not arg.upper().startswith("TO:"):
            return await self.reply((501, "5.5.4 Syntax: RCPT TO:<address>"))
        self.rcpts.append(arg[3:].strip())
        await self.reply((250, "2.1.5 OK"))

    def accept_message(self, data):
        COUNTS["mails"] += 1
        COUNTS["bytes"] += len(data)
        LOG(self.conn, "*", f"end of data, {len(data)} bytes")
        self.reset()

    async def do_DATA(self, arg):
        if self.chunks:
            return await self.reply((503, "5.5.1 DATA after BDAT"))
        if self.mail_from is None or not self.rcpts:
            return await self.reply((503, "5.5.1 Need RCPT command"))
        await self.reply((354, "End data with <CR><LF>.<CR><LF>"))
        lines = []
        while True:
            line = await self.readline()
            if line is None:
                return "quit"
            if line == b".\r\n":
                break
            lines.append(line[1:] if line.startswith(b".") else line)
        if not THROTTLE.admit():
            self.reset()
            return await self.reply(THROTTLED)
        self.accept_message(b"".join(lines))
        await self.reply((250, "2.0.0 OK"))

    async def do_BDAT(self, arg):
        words = arg.split()
        if not words or not words[0].isdigit() or len(words) > 2 or (
                len(words) == 2 and words[1].upper() != "LAST"):
            return await self.reply((501, "5.5.4 Syntax: BDAT size [LAST]"))
        size, last = int(words[0]), len(words) == 2
        if size > SIZE_LIMIT:  # not read into memory: the session ends instead
            await self.reply((552, "5.3.4 Message too big"))
            return "quit"
        # The chunk follows the command whatever the reply (RFC 3030 3),
        # so it is read even when the command is refused.
        try:
            chunk = await self.reader.readexactly(size)
        except asyncio.IncompleteReadError:
            return "quit"
        if self.mail_from is None or not self.rcpts:
            return await self.reply((503, "5.5.1 Need RCPT command"))
        self.chunks.append(chunk)
        if sum(map(len, self.chunks)) > SIZE_LIMIT:
            self.reset()
            return await self.reply((552, "5.3.4 Message too big"))
        if last:
            data = b"".join(self.chunks)
            if not THROTTLE.admit():
                self.reset()
                return await self.reply(THROTTLED)
            self.accept_message(data)
            return await self.reply((250, f"2.0.0 Message OK, {len(data)} octets"))
        await self.reply((250, f"2.0.0 {size} octets received"))

    async def do_RSET(self, arg):
        self.reset()
        await self.reply((250, "2.0.0 OK"))

    async def do_NOOP(self, arg):
        await self.reply((250, "2.0.0 OK"))

    async def do_QUIT(self, arg):
        await self.reply((221, "2.0.0 Bye"))
        return "quit"


async def chunking_client(reader, writer, args, ctx):
    try:
        await ChunkingSession(reader, writer, args, ctx).run()
    except (ConnectionError, asyncio.IncompleteReadError, ssl.SSLError, ValueError):
        pass  # a peer gone or a line past the limit in the data: the session ends
    finally:
        writer.close()


# -- main -------------------------------------------------------------------------

async def serve(args):
    global LOG
    LOG = EventLog(args.log)
    host, _, port = args.listen.rpartition(":")
    ctx = server_context(args.cert, args.key)
    loop = asyncio.get_running_loop()
    if args.kind == "aiosmtpd":
        server = await loop.create_server(aiosmtpd_factory(args, ctx), host, int(port),
                                          reuse_port=True, backlog=1024)
    else:
        server = await asyncio.start_server(
            lambda r, w: chunking_client(r, w, args, ctx), host, int(port),
            reuse_port=True, backlog=1024, limit=LINE_LIMIT)
    done = loop.create_future()

    def control():
        line = sys.stdin.readline()
        if not line:
            if not done.done():
                done.set_result(None)
            return
        if line.strip() == "stats":
            LOG.flush()
            sys.stdout.write(json.dumps(COUNTS) + "\n")
            sys.stdout.flush()

    loop.add_reader(sys.stdin.fileno(), control)
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    await done
    server.close()
    LOG.flush()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--kind", choices=("aiosmtpd", "chunking"), required=True)
    p.add_argument("--listen", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--pipelining", action="store_true")
    p.add_argument("--xoauth2", action="store_true")
    p.add_argument("--log")
    p.add_argument("--limit", type=int, default=0,
                   help="chunking kind: mails accepted per second at most, 454 above")
    args = p.parse_args()
    THROTTLE.per_second = args.limit
    asyncio.run(serve(args))


if __name__ == "__main__":
    main()
