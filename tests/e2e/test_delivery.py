"""Mail delivery end to end: the service takes a mail over HTTP and hands it
to an SMTP peer on port 25 (STARTTLS, PLAIN) or 465 (implicit TLS).

The peers trust nothing but a throw-away CA made for each test; the service
gets it through SSL_CERT_FILE.
"""

import base64
import json

import pytest

from peers import DATA_BODY, MailServer, ScriptedServer, self_signed, server_context

USER = "ops@example.org"
PASSWORD = "Default-Secret-7"
OWN_USER = "me@example.org"
OWN_PASSWORD = "Own-Secret-42"

SUBJECT = "Grüße from ops"
CONTENT = "line 1\n.dot line\r\nlast"


def expected_data(to, display, address, subject=SUBJECT):
    """The bytes a server stores for CONTENT: lone LF made CR LF, the
    doubled dot restored, the last line ended."""
    return ("To:" + ",".join(to) + "\r\nFrom:" + display + "<" + address + ">\r\nSubject:"
            + subject + "\r\nContent-Type:text/plain;charset=UTF-8\r\n\r\n"
            + "line 1\r\n.dot line\r\nlast\r\n").encode()


def config(server="localhost", user=USER, password=PASSWORD, name="Ops", token=""):
    return {"http": {"port": "8080"},
            "mail": {"enable": True,
                     "sender": [{"protocol": "smtp", "name": name, "user": user,
                                 "password": password, "server": server, "token": token}]}}


def mail(to="ann@example.org,bob@example.org", ssl="", **fields):
    m = {"callbackParameter": "c1", "to": to, "subject": SUBJECT, "content": CONTENT,
         "ssl": ssl}
    m.update(fields)
    return m


def own(server="localhost", **fields):
    account = {"senderMail": OWN_USER, "senderPassword": OWN_PASSWORD,
               "senderMailServer": server}
    return mail(**{**account, **fields})


def send(svc, *mails):
    status, headers, body = svc.post("/notification/mail/send",
                                     json.dumps({"requestId": "r1", "inputs": list(mails)}).encode())
    assert status == 200
    return json.loads(body)


def outcome(reply):
    """The one mail's error message ("" when it was handed over)."""
    [out] = reply["results"]["outputs"]
    assert out["callbackParameter"] == "c1"
    assert out["errorCode"] == ("1" if out["errorMessage"] else "0")
    assert reply["resultCode"] == out["errorCode"]
    assert reply["resultMessage"] == out["errorMessage"]
    return out["errorMessage"]


def assert_no_password(svc):
    log = svc.log()
    assert PASSWORD not in log and OWN_PASSWORD not in log, log


# --- port 25 -----------------------------------------------------------------

def test_port25_default_sender_starttls_and_plain(service, good_cert):
    with MailServer(25, cert=good_cert, auth=(USER, PASSWORD)) as srv:
        svc = service(config(token="tok"))
        assert outcome(send(svc, mail())) == ""
    [msg] = srv.messages
    assert msg.data == expected_data(["ann@example.org", "bob@example.org"], "Ops", USER)
    assert msg.mail_from == USER
    assert msg.rcpt_tos == ["ann@example.org", "bob@example.org"]
    assert msg.login == USER
    assert srv.auths == [("tok", USER, PASSWORD)]
    assert "use default config mail\n" in svc.lines()
    assert_no_password(svc)


def test_port25_own_account(service, good_cert):
    # The configured sender is a placeholder: only the mail's own account works.
    with MailServer(25, cert=good_cert, auth=(OWN_USER, OWN_PASSWORD)) as srv:
        svc = service(config(server="default_server"))
        assert outcome(send(svc, own())) == ""
    [msg] = srv.messages
    # The handler passes the sender address as the display name too.
    assert msg.data == expected_data(["ann@example.org", "bob@example.org"], OWN_USER, OWN_USER)
    assert msg.mail_from == OWN_USER and msg.login == OWN_USER
    assert srv.auths == [("", OWN_USER, OWN_PASSWORD)]
    assert f"use param server:localhost user:{OWN_USER} \n" in svc.lines()
    assert_no_password(svc)


def test_incomplete_own_account_uses_default_sender(service, good_cert):
    with MailServer(25, cert=good_cert, auth=(USER, PASSWORD)) as srv:
        svc = service(config())
        assert outcome(send(svc, own(senderPassword=""))) == ""
    [msg] = srv.messages
    assert msg.mail_from == USER and msg.login == USER
    assert msg.data == expected_data(["ann@example.org", "bob@example.org"], OWN_USER, USER)
    assert "use default config mail\n" in svc.lines()


@pytest.mark.parametrize("host, server, error", [
    # Not under TLS: PLAIN goes only to a loopback name.
    ("127.0.0.2", "127.0.0.2", "error: unencrypted connection"),
    ("127.0.0.1", "127.0.0.1", ""),
])
def test_port25_plain_without_tls(service, host, server, error):
    with MailServer(25, host=host, auth=(USER, PASSWORD), auth_require_tls=False) as srv:
        svc = service(config(server=server))
        assert outcome(send(svc, mail())) == error
    assert len(srv.messages) == (0 if error else 1)
    assert len(srv.auths) == (0 if error else 1)


def test_port25_server_without_auth(service):
    with MailServer(25) as srv:
        svc = service(config(server="127.0.0.1"))
        assert outcome(send(svc, mail())) == "error: smtp: server doesn't support AUTH"
    assert srv.messages == []


def test_port25_certificate_for_another_name_refused(service, ca):
    with MailServer(25, cert=ca.issue(["mail.example.org"]), auth=(USER, PASSWORD)) as srv:
        svc = service(config())
        error = outcome(send(svc, mail()))
    assert error.startswith("error: ") and "localhost" in error, error
    assert srv.messages == [] and srv.auths == []


def test_port25_end_of_data_refused(service, good_cert):
    with MailServer(25, cert=good_cert, auth=(USER, PASSWORD), data_reply="554 rejected") as srv:
        svc = service(config())
        assert outcome(send(svc, mail())) == "error: 554 rejected"
    assert len(srv.messages) == 1


# --- port 465 ----------------------------------------------------------------

@pytest.mark.parametrize("server", ["localhost", "127.0.0.1"])
@pytest.mark.parametrize("offer_auth", [True, False])
def test_port465_delivers(service, good_cert, server, offer_auth):
    auth = (USER, PASSWORD) if offer_auth else None
    with MailServer(465, cert=good_cert, implicit_tls=True, auth=auth) as srv:
        svc = service(config(server=server))
        assert outcome(send(svc, mail(ssl="y"))) == ""
    [msg] = srv.messages
    assert msg.data == expected_data(["ann@example.org", "bob@example.org"], "Ops", USER)
    assert msg.mail_from == USER
    assert msg.login == (USER if offer_auth else None)
    assert srv.auths == ([("", USER, PASSWORD)] if offer_auth else [])
    assert_no_password(svc)


def test_port465_own_account(service, good_cert):
    with MailServer(465, cert=good_cert, implicit_tls=True, auth=(OWN_USER, OWN_PASSWORD)) as srv:
        svc = service(config(server="default_server"))
        assert outcome(send(svc, own(ssl="Y"))) == ""
    [msg] = srv.messages
    assert msg.login == OWN_USER
    assert msg.data == expected_data(["ann@example.org", "bob@example.org"], OWN_USER, OWN_USER)
    assert_no_password(svc)


@pytest.mark.parametrize("make_cert", [
    lambda ca, d: ca.issue(["mail.example.org", "127.0.0.9"]),
    lambda ca, d: self_signed(d, ["localhost", "127.0.0.1"]),
], ids=["another-name", "self-signed"])
@pytest.mark.parametrize("server", ["localhost", "127.0.0.1"])
def test_port465_certificate_refused(service, ca, tmp_path, make_cert, server):
    with MailServer(465, cert=make_cert(ca, tmp_path), implicit_tls=True,
                    auth=(USER, PASSWORD)) as srv:
        svc = service(config(server=server))
        error = outcome(send(svc, mail(ssl="y")))
    assert error.startswith("error: tls dial error: "), error
    assert srv.messages == [] and srv.auths == []


def test_port465_nothing_listening(service):
    svc = service(config())
    assert outcome(send(svc, mail(ssl="y"))).startswith("error: tls dial error: ")


# --- port 465, step by step against a scripted server -----------------------

GREETING = (None, "220 mail.test ESMTP")
EHLO_AUTH = ("EHLO localhost", "250-mail.test\r\n250-8BITMIME\r\n250 AUTH PLAIN LOGIN")
AUTH_OK = ("AUTH PLAIN ", "235 2.7.0 ok")
MAIL_OK = (f"MAIL FROM:<{USER}> BODY=8BITMIME", "250 ok")
RCPT_ANN = ("RCPT TO:<ann@example.org>", "250 ok")
RCPT_BOB = ("RCPT TO:<bob@example.org>", "250 ok")
DATA_OK = ("DATA", "354 go ahead")
BODY_OK = (DATA_BODY, "250 queued")
QUIT_OK = ("QUIT", "221 bye")
FULL = [GREETING, EHLO_AUTH, AUTH_OK, MAIL_OK, RCPT_ANN, RCPT_BOB, DATA_OK, BODY_OK, QUIT_OK]


def replace(steps, index, step):
    return steps[:index] + [step] + steps[index + 1:]


SCRIPTS = [
    # (id, steps, error message in the reply; None: the step's prefix and the
    # platform's text of a closed connection)
    ("no-greeting", [(None, None)], None),
    ("greeting-refused", [(None, "554 5.3.2 go away")],
     "error: smtp new client error: 554 5.3.2 go away"),
    ("both-greetings-refused",
     [GREETING, ("EHLO localhost", "502 no EHLO"), ("HELO localhost", "550 no HELO")],
     "error: client mail set from error: 550 no HELO"),
    ("helo-only", [GREETING, ("EHLO localhost", "502 no EHLO"), ("HELO localhost", "250 hi"),
                   (f"MAIL FROM:<{USER}>", "250 ok")] + FULL[4:], ""),
    ("auth-not-offered", [GREETING, ("EHLO localhost", "250-mail.test\r\n250 8BITMIME")]
     + FULL[3:], ""),
    ("auth-in-lower-case", [GREETING, ("EHLO localhost", "250-mail.test\r\n250 auth PLAIN"),
                            (f"MAIL FROM:<{USER}>", "250 ok")] + FULL[4:], ""),
    ("auth-refused", [GREETING, EHLO_AUTH, ("AUTH PLAIN ", "535 5.7.8 bad credentials"),
                      ("*", "501 cancelled"), QUIT_OK],
     "error: client auth error: 535 5.7.8 bad credentials"),
    ("mail-refused", replace(FULL[:4], 3, (MAIL_OK[0], "553 5.7.1 sender refused")),
     "error: client mail set from error: 553 5.7.1 sender refused"),
    ("second-rcpt-refused", replace(FULL[:6], 5, (RCPT_BOB[0], "550 5.1.1 no such user")),
     "error: client rcpt bob@example.org error: 550 5.1.1 no such user"),
    ("multi-line-refusal",
     replace(FULL[:6], 5, (RCPT_BOB[0], "550-5.1.1 no such user\r\n550 5.1.1 try another")),
     "error: client rcpt bob@example.org error: 550 5.1.1 no such user\n5.1.1 try another"),
    ("data-refused", replace(FULL[:7], 6, ("DATA", "451 4.3.0 try later")),
     "error: client data init error: 451 4.3.0 try later"),
    # The server did not take the mail: that is a failure, and no QUIT follows.
    ("end-of-data-refused", replace(FULL[:8], 7, (DATA_BODY, "554 5.7.1 rejected")),
     "error: write message error: 554 5.7.1 rejected"),
    # Once the end of data is answered 250 the relay has the mail: what QUIT
    # meets afterwards is logged, never reported (test_reuse.py).
    ("quit-refused", replace(FULL, 8, ("QUIT", "500 5.5.1 no")), ""),
    ("connection-closed-at-quit", replace(FULL, 8, ("QUIT", None)), ""),
]


@pytest.mark.parametrize("steps, error", [s[1:] for s in SCRIPTS], ids=[s[0] for s in SCRIPTS])
def test_port465_steps(service, good_cert, steps, error):
    with ScriptedServer(steps, port=465, tls=server_context(*good_cert)) as srv:
        svc = service(config())
        got = outcome(send(svc, mail(ssl="y")))
    if error is None:
        assert got.startswith("error: smtp new client error: "), got
    else:
        assert got == error
    assert srv.errors == []
    # Nothing is sent after the failing step (QUIT only where PLAIN sends it).
    commands = sum(1 for step in steps[1:] if step[0] is not DATA_BODY)
    assert srv.lines[commands:] == []
    if any(step[0] is DATA_BODY and step[1].startswith("250") for step in steps):
        [data] = srv.data
        # The wire form: CR LF line ends and the leading dot doubled.
        assert data == expected_data(["ann@example.org", "bob@example.org"], "Ops",
                                     USER).replace(b"\n.dot", b"\n..dot")
    if not any(step[0] == AUTH_OK[0] for step in steps):
        assert not any(line.startswith("AUTH") for line in srv.lines)


def test_port465_auth_line_carries_the_credentials(service, good_cert):
    with ScriptedServer(FULL, port=465, tls=server_context(*good_cert)) as srv:
        svc = service(config(token="tok"))
        assert outcome(send(svc, mail(ssl="y"))) == ""
    # Base64 of "tok" NUL user NUL password.
    assert srv.lines[1] == "AUTH PLAIN " + base64.b64encode(
        f"tok\0{USER}\0{PASSWORD}".encode()).decode()


# A recipient that carries a line end passes the address test (it is a
# search), but never reaches the wire: no command can be smuggled in.
INJECTED = "ann@example.org\r\nRCPT TO:<eve@example.org>"


def test_port25_line_end_in_recipient(service, good_cert):
    with MailServer(25, cert=good_cert, auth=(USER, PASSWORD)) as srv:
        svc = service(config())
        error = outcome(send(svc, mail(to=INJECTED)))
    assert error == "error: smtp: A line must not contain CR or LF"
    assert srv.messages == []


def test_port465_line_end_in_recipient(service, good_cert):
    with ScriptedServer(FULL[:4], port=465, tls=server_context(*good_cert)) as srv:
        svc = service(config())
        error = outcome(send(svc, mail(to=INJECTED, ssl="y")))
    assert error == f"error: client rcpt {INJECTED} error: smtp: A line must not contain CR or LF"
    assert srv.errors == []
    assert len(srv.lines) == 3  # EHLO, AUTH, MAIL; nothing after
