"""Throw-away SMTP peers and certificates for end-to-end tests.

Everything here runs in the test process (threads), binds loopback only, and
is stopped by leaving its ``with`` block. Run the tests inside a private
network namespace (``scripts/in-netns``) so the fixed ports 25 and 465 are
free.

Certificates (made with the ``openssl`` command in a directory you give)::

    ca = CA(tmp_path)                   # a fresh CA; ca.cert_path is its PEM
    env["SSL_CERT_FILE"] = str(ca.cert_path)   # for the process under test
    cert, key = ca.issue(["localhost", "127.0.0.1"])   # DNS names and IPs
    cert, key = self_signed(tmp_path, ["localhost"])   # trusted by nobody
    ctx = server_context(cert, key)     # ssl.SSLContext for a server side

A real SMTP server (aiosmtpd)::

    with MailServer(port=25, cert=(cert, key), auth=("ann", "secret")) as srv:
        ...                             # deliver something
    srv.messages   # list of Message(mail_from, rcpt_tos, data, login, mail_options)
    srv.auths      # list of (identity, user, password) of every AUTH PLAIN

    MailServer(port=25, host="127.0.0.1", *, cert=None, implicit_tls=False,
               auth=None, auth_require_tls=True, data_reply="250 OK",
               data_delay=0.0, smtputf8=False)

    cert              (cert_path, key_path): with implicit_tls False the
                      server offers STARTTLS; with implicit_tls True the
                      connection is TLS from its first byte (use port 465).
    auth              (user, password) accepted by AUTH PLAIN; None: AUTH is
                      never offered.
    auth_require_tls  AUTH is offered and accepted only once the connection is
                      under TLS (always true of an implicit-TLS server).
    data_reply        the reply to the end of data ("554 rejected" refuses
                      the mail; it is still recorded).
    data_delay        seconds the server waits before that reply (the mail
                      is recorded when its data has arrived, before the wait).
    smtputf8          the server offers SMTPUTF8 (RFC 6531).

    Message.data holds the exact bytes the server received after DATA, with
    the transparency dots removed and CR LF line ends, without the final
    ".". Message.login is the authenticated user, or None; mail_options the
    parameters of MAIL FROM (such as "SMTPUTF8").

A scripted SMTP server, for replies a real server would not give::

    steps = [(None, "220 hi"),           # sent when the client connects
             ("EHLO", "250-hi\\r\\n250 AUTH PLAIN"),
             ("MAIL FROM:", "250 ok"),
             ...,
             ("DATA", "354 go"),
             (DATA_BODY, "554 rejected"),  # reads the data up to "."
             ("QUIT", "221 bye")]
    with ScriptedServer(steps, port=465, tls=ctx) as srv:
        ...
    srv.lines    # every command line received, CR LF removed (str)
    srv.data     # the raw wire bytes of each data stage, dots as sent
    srv.errors   # lines that did not start with the expected prefix

    ScriptedServer(steps, port=25, host="127.0.0.1", *, tls=None)

    Each step after the first reads one line, checks that it starts with the
    expected prefix (a mismatch is recorded in ``errors`` and answered with
    the step's reply all the same), and sends the reply; "\\r\\n" separates
    the lines of a multi-line reply. A reply of None closes the connection
    instead. tls: an ssl.SSLContext makes the connection TLS from its first
    byte; a step expecting "STARTTLS" whose reply starts with "220" upgrades
    the connection with it instead when the first step is sent in the clear
    (pass starttls=True). After the last step the server keeps reading and
    recording lines until the client closes. One connection is served;
    leaving the ``with`` block waits for it to end.

A server of one's own for one connection, the thread and listener found
here::

    class MyServer(OneConnectionServer):
        def _serve(self):
            conn, _ = self._listener.accept()
            ...
"""

import asyncio
import base64
import ipaddress
import socket
import ssl
import subprocess
import threading
import warnings
from dataclasses import dataclass, field
from pathlib import Path
from typing import List, Optional, Sequence, Tuple

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

# aiosmtpd warns about its own legacy field whenever AUTH succeeds.
warnings.filterwarnings("ignore", "Session.login_data is deprecated")

DATA_BODY = object()
"""Expected-prefix marker of a step that reads a data stage up to "."."""

# Every wait on a peer is bounded so a broken client fails the test instead
# of hanging the session.
_WAIT = 30.0


def _openssl(*args: str) -> None:
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def _san(names: Sequence[str]) -> str:
    entries = []
    for name in names:
        try:
            ipaddress.ip_address(name)
            entries.append("IP:" + name)
        except ValueError:
            entries.append("DNS:" + name)
    return "subjectAltName=" + ",".join(entries)


class CA:
    """A throw-away certificate authority kept in `directory`."""

    def __init__(self, directory):
        self.dir = Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.cert_path = self.dir / "ca.pem"
        self.key_path = self.dir / "ca.key"
        self._serial = 0
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-days", "2", "-subj", "/CN=Throw-away test CA",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                 "-keyout", str(self.key_path), "-out", str(self.cert_path))

    def issue(self, names: Sequence[str]) -> Tuple[Path, Path]:
        """A server certificate for DNS names and IP addresses; (cert, key)."""
        self._serial += 1
        stem = self.dir / f"server{self._serial}"
        cert, key, csr, ext = (stem.with_suffix(s) for s in (".pem", ".key", ".csr", ".ext"))
        _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-subj", "/CN=" + names[0], "-keyout", str(key), "-out", str(csr))
        ext.write_text(_san(names) + "\nbasicConstraints=CA:FALSE\n"
                       "extendedKeyUsage=serverAuth\n")
        _openssl("x509", "-req", "-in", str(csr), "-CA", str(self.cert_path),
                 "-CAkey", str(self.key_path), "-set_serial", str(self._serial),
                 "-days", "2", "-extfile", str(ext), "-out", str(cert))
        return cert, key


def self_signed(directory, names: Sequence[str]) -> Tuple[Path, Path]:
    """A self-signed server certificate for `names`; (cert, key)."""
    stem = Path(directory) / ("selfsigned-" + names[0].replace(":", "_"))
    cert, key = stem.with_suffix(".pem"), stem.with_suffix(".key")
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-days", "2", "-subj", "/CN=" + names[0], "-addext", _san(names),
             "-keyout", str(key), "-out", str(cert))
    return cert, key


def server_context(cert, key) -> ssl.SSLContext:
    """A server-side TLS context presenting `cert`."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(cert), str(key))
    return ctx


@dataclass
class Message:
    mail_from: str
    rcpt_tos: List[str]
    data: bytes
    login: Optional[str]
    mail_options: List[str] = field(default_factory=list)


class _Recorder:
    """aiosmtpd handler: records messages and shapes the EHLO reply."""

    def __init__(self, server: "MailServer"):
        self._server = server

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if self._server.auth is None:
            responses = [r for r in responses if not r[4:].upper().startswith("AUTH")]
        return responses

    async def handle_DATA(self, server, session, envelope):
        login = session.auth_data.login.decode() if session.authenticated else None
        self._server.messages.append(Message(envelope.mail_from, list(envelope.rcpt_tos),
                                             envelope.original_content, login,
                                             list(envelope.mail_options)))
        if self._server.data_delay:
            await asyncio.sleep(self._server.data_delay)
        return self._server.data_reply


class _RecordingSMTP(SMTP):
    def __init__(self, peer: "MailServer", *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._peer = peer

    async def auth_PLAIN(self, server, args):
        if len(args) == 2:
            try:
                parts = base64.b64decode(args[1], validate=True).split(b"\0")
                if len(parts) == 3:
                    self._peer.auths.append(tuple(p.decode(errors="replace") for p in parts))
            except ValueError:
                pass
        return await super().auth_PLAIN(server, args)


class _Controller(Controller):
    def __init__(self, peer: "MailServer", *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._peer = peer

    def factory(self):
        return _RecordingSMTP(self._peer, self.handler, **self.SMTP_kwargs)


class MailServer:
    """An aiosmtpd server on `host`:`port`; see the module's description."""

    def __init__(self, port: int = 25, host: str = "127.0.0.1", *, cert=None,
                 implicit_tls: bool = False, auth: Optional[Tuple[str, str]] = None,
                 auth_require_tls: bool = True, data_reply: str = "250 OK",
                 data_delay: float = 0.0, smtputf8: bool = False):
        self.auth = auth
        self.data_reply = data_reply
        self.data_delay = data_delay
        self.messages: List[Message] = []
        self.auths: List[Tuple[str, str, str]] = []
        kwargs = dict(hostname=host, port=port, server_hostname="mail.test",
                      auth_require_tls=auth_require_tls and not implicit_tls,
                      authenticator=self._authenticate, ready_timeout=_WAIT,
                      enable_SMTPUTF8=smtputf8)
        if cert is not None:
            ctx = server_context(*cert)
            kwargs["ssl_context" if implicit_tls else "tls_context"] = ctx
        self._controller = _Controller(self, _Recorder(self), **kwargs)

    def _authenticate(self, server, session, envelope, mechanism, auth_data):
        ok = (self.auth is not None and isinstance(auth_data, LoginPassword)
              and (auth_data.login.decode(), auth_data.password.decode()) == self.auth)
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

    def __enter__(self) -> "MailServer":
        self._controller.start()
        return self

    def __exit__(self, *exc) -> None:
        self._controller.stop()


class OneConnectionServer:
    """A listener on (host, port) and a thread running the subclass's
    _serve, started by entering the ``with`` block; leaving it waits for the
    thread to end, and fails if the client never closed the connection."""

    def __init__(self, port: int = 25, host: str = "127.0.0.1"):
        self._listener = socket.create_server((host, port))
        self._listener.settimeout(_WAIT)
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._thread.join(_WAIT)
        self._listener.close()
        if self._thread.is_alive():
            raise TimeoutError(f"{type(self).__name__}: the client never closed the connection")

    def _serve(self) -> None:
        raise NotImplementedError


class ScriptedServer(OneConnectionServer):
    """A one-connection SMTP server following a script; see the module's description."""

    def __init__(self, steps, port: int = 25, host: str = "127.0.0.1", *,
                 tls: Optional[ssl.SSLContext] = None, starttls: bool = False):
        self.steps = list(steps)
        self.lines: List[str] = []
        self.data: List[bytes] = []
        self.errors: List[str] = []
        self._tls = tls
        self._starttls = starttls
        super().__init__(port, host)

    def _serve(self) -> None:
        try:
            conn, _ = self._listener.accept()
        except OSError as e:
            self.errors.append(f"no connection: {e}")
            return
        conn.settimeout(_WAIT)
        self._conn = conn
        try:
            if self._tls is not None and not self._starttls:
                self._conn = self._tls.wrap_socket(conn, server_side=True)
            self._run()
        except OSError as e:  # ssl.SSLError included
            self.errors.append(f"connection: {e}")
        finally:
            self._conn.close()

    def _run(self) -> None:
        conn = self._conn
        reader = conn.makefile("rb")
        for i, (expect, reply) in enumerate(self.steps):
            if i > 0:
                if expect is DATA_BODY:
                    self.data.append(self._read_data(reader))
                else:
                    line = reader.readline()
                    if not line:
                        self.errors.append(f"closed before {expect!r}")
                        return
                    text = line.rstrip(b"\r\n").decode(errors="surrogateescape")
                    self.lines.append(text)
                    if not text.startswith(expect):
                        self.errors.append(f"expected {expect!r}, got {text!r}")
            if reply is None:
                return
            conn.sendall(reply.encode() + b"\r\n")
            if self._starttls and expect == "STARTTLS" and reply.startswith("220"):
                conn = self._conn = self._tls.wrap_socket(conn, server_side=True)
                reader = conn.makefile("rb")
        for line in reader:
            self.lines.append(line.rstrip(b"\r\n").decode(errors="surrogateescape"))

    @staticmethod
    def _read_data(reader) -> bytes:
        data = b""
        for line in reader:
            if line == b".\r\n":
                break
            data += line
        return data
