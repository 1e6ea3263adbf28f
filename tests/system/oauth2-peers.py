#!/usr/bin/python3
"""The OAuth2 peers of the system test: a token endpoint and a relay.

Both listen on loopback, over TLS with the given certificate:

- an OAuth2 token endpoint (HTTPS, the standard library's HTTP server) on
  127.0.0.1:TOKEN_PORT. A POST of application/x-www-form-urlencoded whose
  form is exactly the client_credentials grant of --client-id,
  --client-secret and --scope gets a fresh bearer token living an hour;
  anything else gets 401 invalid_client. Every request is appended to
  DIR/requests.jsonl (method, path, content type, form) and every token
  issued to DIR/tokens.
- an SMTP relay (aiosmtpd) on 127.0.0.1:RELAY_PORT offering STARTTLS and,
  under TLS only, AUTH XOAUTH2 and nothing else. It takes --user with a
  token the endpoint issued, refuses mail without a sign-in, and appends
  each sign-in and each mail to DIR/relay.jsonl.

Usage: oauth2-peers.py --dir DIR --cert CERT --key KEY --user USER
           --client-id ID --client-secret SECRET --scope SCOPE
           [--token-port 8443] [--relay-port 587] [--ready FILE]

--ready FILE is created once both listen. SIGTERM ends it.
"""

import argparse
import base64
import json
import secrets
import signal
import ssl
import sys
import threading
import urllib.parse
import warnings
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

warnings.filterwarnings("ignore", "Session.login_data is deprecated")


class Record:
    """Appends JSON lines to files of one folder, from any thread."""

    def __init__(self, folder: Path):
        self.folder = folder
        self.lock = threading.Lock()

    def add(self, name: str, entry) -> None:
        line = entry if isinstance(entry, str) else json.dumps(entry, sort_keys=True)
        with self.lock, open(self.folder / name, "a") as f:
            f.write(line + "\n")


def token_endpoint(args, record: Record, issued: set, context: ssl.SSLContext):
    expected = {"grant_type": "client_credentials", "client_id": args.client_id,
                "client_secret": args.client_secret, "scope": args.scope}

    class Handler(BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length") or 0)).decode()
            form = {k: v[0] for k, v in urllib.parse.parse_qs(body, keep_blank_values=True).items()}
            content_type = self.headers.get("Content-Type")
            record.add("requests.jsonl", {"method": "POST", "path": self.path,
                                          "contentType": content_type, "form": form})
            if form == expected and content_type == "application/x-www-form-urlencoded":
                token = "systest-" + secrets.token_urlsafe(24)
                issued.add(token)
                record.add("tokens", token)
                status, reply = 200, {"token_type": "Bearer", "access_token": token,
                                      "expires_in": 3600}
            else:
                status, reply = 401, {"error": "invalid_client",
                                      "error_description": "the request's client or form is wrong"}
            data = json.dumps(reply).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            record.add("requests.jsonl", {"method": "GET", "path": self.path})
            self.send_error(405)

        def log_message(self, *args):
            pass

    httpd = ThreadingHTTPServer(("127.0.0.1", args.token_port), Handler)
    httpd.socket = context.wrap_socket(httpd.socket, server_side=True)
    return httpd


class XOAuth2SMTP(SMTP):
    def __init__(self, peers, *a, **kw):
        super().__init__(*a, **kw)
        self.peers = peers
        self.command_size_limits["AUTH"] = 16384

    async def auth_XOAUTH2(self, server, args):
        try:
            raw = base64.b64decode(args[1], validate=True).decode()
            fields = dict(part.split("=", 1) for part in raw.split("\x01") if part)
            user, token = fields["user"], fields["auth"].removeprefix("Bearer ")
            well_formed = raw.endswith("\x01\x01")
        except (IndexError, ValueError, KeyError):
            user, token, well_formed = None, None, False
        ok = well_formed and user == self.peers.user and token in self.peers.issued
        self.peers.record.add("relay.jsonl", {"event": "auth", "user": user, "token": token, "ok": ok})
        if ok:
            return AuthResult(success=True, auth_data=LoginPassword(user.encode(), b""))
        return AuthResult(success=False, handled=False, message="535 5.7.3 Authentication unsuccessful")


class Peers:
    def __init__(self, args, record, issued):
        self.user = args.user
        self.record = record
        self.issued = issued

    async def handle_DATA(self, server, session, envelope):
        self.record.add("relay.jsonl", {"event": "mail", "from": envelope.mail_from,
                                        "to": list(envelope.rcpt_tos)})
        return "250 OK"


class RelayController(Controller):
    def __init__(self, peers, *a, **kw):
        super().__init__(peers, *a, **kw)
        self.peers = peers

    def factory(self):
        return XOAuth2SMTP(self.peers, self.handler, **self.SMTP_kwargs)


def main() -> int:
    p = argparse.ArgumentParser(description="OAuth2 token endpoint and XOAUTH2 relay")
    for name in ("--dir", "--cert", "--key", "--user", "--client-id", "--client-secret", "--scope"):
        p.add_argument(name, required=True)
    p.add_argument("--token-port", type=int, default=8443)
    p.add_argument("--relay-port", type=int, default=587)
    p.add_argument("--ready")
    args = p.parse_args()

    record = Record(Path(args.dir))
    issued: set = set()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)

    httpd = token_endpoint(args, record, issued, context)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    relay = RelayController(Peers(args, record, issued), hostname="127.0.0.1", port=args.relay_port,
                            server_hostname="relay.systest", tls_context=context,
                            auth_require_tls=True, auth_required=True,
                            auth_exclude_mechanism=["PLAIN", "LOGIN"], ready_timeout=30)
    relay.start()

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    if args.ready:
        Path(args.ready).touch()
    while not stop.wait(1):
        pass
    relay.stop()
    httpd.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
