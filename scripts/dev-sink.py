#!/usr/bin/python3
"""A development mail sink: an SMTP server on 127.0.0.1:25 that keeps mail.

It takes AUTH PLAIN with the first sender's user and password of the given
configuration file, in the clear (it listens on loopback only, and offers no
STARTTLS), refuses mail from clients that have not authenticated, and writes
every message it accepts to one file in the mail folder:

    <folder>/<UTC date and time>-<number>.eml

Each file holds two lines naming the envelope (X-Envelope-From,
X-Envelope-To), then the message exactly as received, with CR LF line ends.

Usage: dev-sink.py --config CONFIG --dir FOLDER [--ready FILE] [--parent PID]

--ready FILE is created once the server listens; --parent PID makes the sink
end when that process is gone. SIGTERM, SIGINT and SIGHUP end it. When port
25 cannot be bound (no rights, or in use) it says so in one line on the
standard error stream and exits with status 1.
"""

import argparse
import datetime
import itertools
import json
import logging
import os
import signal
import socket
import sys
import warnings
from pathlib import Path

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

HOST, PORT = "127.0.0.1", 25
STOP_SIGNALS = {signal.SIGTERM, signal.SIGINT, signal.SIGHUP}


def say(text: str) -> None:
    print("dev-sink: " + text, file=sys.stderr, flush=True)


def reason(error: OSError) -> str:
    return os.strerror(error.errno).lower() if error.errno else str(error)


def first_sender(config_path: str):
    """(user, password) of the configuration's first sender."""
    with open(config_path, "rb") as f:
        config = json.load(f)
    sender = ((config.get("mail") or {}).get("sender") or [None])[0] or {}
    return str(sender.get("user", "")), str(sender.get("password", ""))


class Keeper:
    """aiosmtpd handler: writes each accepted message to its own file."""

    def __init__(self, folder: Path):
        self.folder = folder
        self.numbers = itertools.count(1)

    async def handle_DATA(self, server, session, envelope):
        stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%d-%H%M%S")
        path = self.folder / f"{stamp}-{next(self.numbers):06d}.eml"
        head = (f"X-Envelope-From: {envelope.mail_from}\r\n"
                f"X-Envelope-To: {', '.join(envelope.rcpt_tos)}\r\n").encode()
        # Written under a temporary name and renamed, so a reader of the
        # folder never sees half a mail.
        partial = path.with_suffix(".part")
        partial.write_bytes(head + envelope.original_content)
        partial.rename(path)
        say(f"mail from {envelope.mail_from} to {', '.join(envelope.rcpt_tos)} kept in {path}")
        return "250 OK: kept"


def main() -> int:
    parser = argparse.ArgumentParser(description="development mail sink on 127.0.0.1:25")
    parser.add_argument("--config", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--ready")
    parser.add_argument("--parent", type=int)
    args = parser.parse_args()

    try:
        user, password = first_sender(args.config)
    except (OSError, ValueError) as e:
        say(f"cannot read {args.config} ({e}); no mail sink")
        return 1
    if not user or not password:
        say(f"{args.config} names no sender user and password; no mail sink")
        return 1

    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login == user.encode() and auth_data.password == password.encode())
        return AuthResult(success=ok, handled=False)

    # The stop signals are taken by sigtimedwait below; blocking them before
    # the server thread starts keeps them off that thread.
    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)
    # AUTH without TLS is the point here: the sink listens on loopback only.
    warnings.filterwarnings("ignore", "Requiring AUTH while not requiring TLS")
    folder = Path(args.dir).resolve()
    try:
        # Binding once here first gives the plain reason at once; the
        # server thread would report it wrapped, and only after a wait.
        with socket.socket() as probe:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            probe.bind((HOST, PORT))
        controller = Controller(Keeper(folder), hostname=HOST, port=PORT,
                                server_hostname="dev-sink", authenticator=authenticate,
                                auth_required=True, auth_require_tls=False,
                                auth_exclude_mechanism=["LOGIN"])
        controller.start()
    except OSError as e:
        say(f"cannot listen on {HOST}:{PORT} ({reason(e)}); no mail sink, "
            "mail to localhost will fail")
        return 1
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        controller.stop()
        say(f"cannot make the mail folder {folder} ({reason(e)}); no mail sink")
        return 1
    say(f"listening on {HOST}:{PORT} for {user}; mail is kept in {folder}")
    if args.ready:
        Path(args.ready).touch()
    try:
        while signal.sigtimedwait(STOP_SIGNALS, 1.0) is None:
            if args.parent and os.getppid() != args.parent:
                break
    finally:
        controller.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
