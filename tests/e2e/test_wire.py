"""The SMTP wire as the service speaks it: the greeting name, the AUTH
mechanism (mail.ehloName, mail.authMechanism) byte for byte, and the plain
one-command-at-a-time exchange kept by default even when the server offers
PIPELINING and CHUNKING.

The peers are aiosmtpd (which speaks AUTH LOGIN and PLAIN) for the main
paths and scripted servers for exact bytes, all on 127.0.0.1:25, where
credentials may go in the clear.
"""

import base64
import json
import select
import time

import pytest

from peers import DATA_BODY, MailServer, OneConnectionServer, ScriptedServer

USER = "ops@example.org"
PASSWORD = "Wire-Secret-9"
TO = ["ann@example.org", "bob@example.org"]
CONTENT = "line 1\n.dot line\r\nlast"


def b64(text):
    return base64.b64encode(text.encode()).decode()


PLAIN_LINE = "AUTH PLAIN " + b64("\0" + USER + "\0" + PASSWORD)


def config(**mail):
    return {"http": {"port": "8080"},
            "mail": {"enable": True,
                     "sender": [{"protocol": "smtp", "name": "Ops", "user": USER,
                                 "password": PASSWORD, "server": "127.0.0.1", "token": ""}],
                     **mail}}


def send(svc):
    body = {"requestId": "r1",
            "inputs": [{"callbackParameter": "c1", "to": ",".join(TO), "subject": "Hi",
                        "content": CONTENT}]}
    status, _, reply = svc.post("/notification/mail/send", json.dumps(body).encode())
    assert status == 200
    [out] = json.loads(reply)["results"]["outputs"]
    return out["errorMessage"]


def envelope_steps(data_reply="250 queued"):
    """MAIL to QUIT, all accepted, as a scripted server expects them."""
    return [("MAIL FROM:<" + USER + ">", "250 ok"), ("RCPT TO:<" + TO[0] + ">", "250 ok"),
            ("RCPT TO:<" + TO[1] + ">", "250 ok"), ("DATA", "354 go"), (DATA_BODY, data_reply),
            ("QUIT", "221 bye")]


ENVELOPE_LINES = ["MAIL FROM:<" + USER + ">", "RCPT TO:<" + TO[0] + ">",
                  "RCPT TO:<" + TO[1] + ">", "DATA", "QUIT"]


def assert_no_password(svc):
    log = svc.log()
    assert PASSWORD not in log and b64(PASSWORD) not in log, log


# --- the greeting name -------------------------------------------------------

@pytest.mark.parametrize("name, steps, lines", [
    ("mx1.example.org",
     [("EHLO mx1.example.org", "250-mx\r\n250 AUTH PLAIN"), (PLAIN_LINE, "235 ok")],
     ["EHLO mx1.example.org", PLAIN_LINE]),
    # After HELO nothing is authenticated, as with the default name.
    ("[127.0.0.1]",
     [("EHLO [127.0.0.1]", "502 5.5.2 no"), ("HELO [127.0.0.1]", "250 mx")],
     ["EHLO [127.0.0.1]", "HELO [127.0.0.1]"]),
    (None,
     [("EHLO localhost", "250-mx\r\n250 AUTH PLAIN"), (PLAIN_LINE, "235 ok")],
     ["EHLO localhost", PLAIN_LINE]),
], ids=["host-name", "address-literal-helo", "default"])
def test_greets_with_the_configured_name(start_service, name, steps, lines):
    extra = {} if name is None else {"ehloName": name}
    with ScriptedServer([(None, "220 mx")] + steps + envelope_steps()) as srv:
        svc = start_service(config(**extra))
        assert send(svc) == ""
    assert srv.lines == lines + ENVELOPE_LINES
    assert srv.errors == []


# --- AUTH mechanisms -----------------------------------------------------------

@pytest.mark.parametrize("mechanism, plain_used", [
    ("login", False),
    ("auto", True),    # aiosmtpd offers both: PLAIN first
    ("plain", True),
    (None, True),
])
def test_mechanism_with_a_real_server(start_service, mechanism, plain_used):
    extra = {} if mechanism is None else {"authMechanism": mechanism}
    with MailServer(25, auth=(USER, PASSWORD), auth_require_tls=False) as srv:
        svc = start_service(config(**extra))
        assert send(svc) == ""
    [msg] = srv.messages
    assert msg.login == USER
    assert srv.auths == ([("", USER, PASSWORD)] if plain_used else [])
    assert_no_password(svc)


ASK_USER = "334 " + b64("Username:")
ASK_PASSWORD = "334 " + b64("Password:")


@pytest.mark.parametrize("mechanism, offered, steps, lines, error", [
    ("login", "PLAIN LOGIN",
     [("AUTH LOGIN", ASK_USER), (b64(USER), ASK_PASSWORD), (b64(PASSWORD), "235 2.7.0 ok")]
     + envelope_steps(),
     ["AUTH LOGIN", b64(USER), b64(PASSWORD)] + ENVELOPE_LINES, ""),
    ("auto", "LOGIN",
     [("AUTH LOGIN", ASK_USER), (b64(USER), ASK_PASSWORD), (b64(PASSWORD), "235 2.7.0 ok")]
     + envelope_steps(),
     ["AUTH LOGIN", b64(USER), b64(PASSWORD)] + ENVELOPE_LINES, ""),
    ("auto", "CRAM-MD5", [(PLAIN_LINE, "235 ok")] + envelope_steps(),
     [PLAIN_LINE] + ENVELOPE_LINES, ""),
    ("login", "LOGIN",
     [("AUTH LOGIN", ASK_USER), (b64(USER), ASK_PASSWORD),
      (b64(PASSWORD), "535 5.7.8 bad credentials"), ("*", "501 cancelled"), ("QUIT", "221 bye")],
     ["AUTH LOGIN", b64(USER), b64(PASSWORD), "*", "QUIT"], "error: 535 5.7.8 bad credentials"),
    ("login", "PLAIN",
     [("AUTH LOGIN", "504 5.5.4 unrecognized authentication type"), ("*", "501 cancelled"),
      ("QUIT", "221 bye")],
     ["AUTH LOGIN", "*", "QUIT"], "error: 504 5.5.4 unrecognized authentication type"),
], ids=["login", "auto-login-alone", "auto-neither", "login-refused", "login-not-offered"])
def test_mechanism_byte_for_byte(start_service, mechanism, offered, steps, lines, error):
    with ScriptedServer([(None, "220 mx"), ("EHLO", "250-mx\r\n250 AUTH " + offered)]
                        + steps) as srv:
        svc = start_service(config(authMechanism=mechanism))
        assert send(svc) == error
    assert srv.lines == ["EHLO localhost"] + lines
    assert srv.errors == []
    assert_no_password(svc)


# --- the exchange without the reuse section ----------------------------------

class FlightServer(OneConnectionServer):
    """A scripted server on 127.0.0.1:25 offering PIPELINING and CHUNKING
    that notes, before each reply, the bytes the client sent beyond the
    command it answers: a client that waits for every reply sends none."""

    SETTLE = 0.05  # time the client is given to send ahead

    def __init__(self, steps):
        self.steps = steps
        self.wire = b""
        self.ahead = []  # (command line, bytes already there when it was answered)
        self.errors = []
        super().__init__()

    def _serve(self):
        conn, _ = self._listener.accept()
        conn.settimeout(30)
        buf = b""

        def line():
            nonlocal buf
            while b"\n" not in buf:
                got = conn.recv(65536)
                if not got:
                    return None
                self.wire += got
                buf += got
            out, buf = buf.split(b"\n", 1)
            return out.rstrip(b"\r").decode(errors="surrogateescape")

        with conn:
            conn.sendall(b"220 mx\r\n")
            for expect, reply in self.steps:
                if expect is DATA_BODY:
                    while (text := line()) not in (".", None):
                        pass
                    text = "."
                else:
                    text = line()
                if text is None:
                    self.errors.append("closed before " + str(expect))
                    return
                if expect is not DATA_BODY and not text.startswith(expect):
                    self.errors.append(f"expected {expect!r}, got {text!r}")
                time.sleep(self.SETTLE)
                while select.select([conn], [], [], 0)[0]:
                    got = conn.recv(65536)
                    if not got:
                        break
                    self.wire += got
                    buf += got
                self.ahead.append((text, buf))
                conn.sendall(reply.encode() + b"\r\n")
            while conn.recv(65536):
                pass


def test_default_exchange_waits_for_every_reply(start_service):
    steps = [("EHLO localhost", "250-mx\r\n250-PIPELINING\r\n250-CHUNKING\r\n250 AUTH PLAIN"),
             (PLAIN_LINE, "235 ok")] + envelope_steps()
    with FlightServer(steps) as srv:
        svc = start_service(config())
        assert send(svc) == ""
    assert srv.errors == []
    assert [(cmd, extra) for cmd, extra in srv.ahead if extra] == []
    message = ("To:" + ",".join(TO) + "\r\nFrom:Ops<" + USER + ">\r\nSubject:Hi\r\n"
               "Content-Type:text/plain;charset=UTF-8\r\n\r\nline 1\r\n..dot line\r\nlast\r\n.\r\n")
    assert srv.wire.decode() == "".join(
        line + "\r\n" for line in ["EHLO localhost", PLAIN_LINE] + ENVELOPE_LINES[:4]) \
        + message + "QUIT\r\n"
