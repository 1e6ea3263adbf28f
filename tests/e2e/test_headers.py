"""The standard headers (mail.standardHeaders) end to end: aiosmtpd receives
the mail over STARTTLS on port 25 or implicit TLS on 465, and the headers it
stored are read back with Python's own mail parser."""

import email
import email.policy
import email.utils
import json
import re
import time

import pytest

from peers import MailServer

USER = "ops@example.org"
PASSWORD = "Default-Secret-7"
SUBJECT = "Grüße – 你好, a subject long enough to need more than one encoded word 😀"
NAME = "Zoë Ops"


def config(**mail):
    return {"http": {"port": "8080"},
            "mail": {"enable": True, **mail,
                     "sender": [{"protocol": "smtp", "name": NAME, "user": USER,
                                 "password": PASSWORD, "server": "localhost", "token": ""}]}}


def send(svc, subject=SUBJECT, ssl=""):
    body = {"requestId": "r1", "inputs": [{"callbackParameter": "c1", "to": "ann@example.org",
                                           "subject": subject, "content": "Hi.\n", "ssl": ssl}]}
    status, _, reply = svc.post("/notification/mail/send", json.dumps(body).encode())
    assert status == 200
    out = json.loads(reply)["results"]["outputs"][0]
    assert out["errorMessage"] == ""


@pytest.mark.parametrize("port, ssl, mail, domain", [
    (25, "", {"standardHeaders": True}, "example.org"),
    (25, "", {"standardHeaders": True, "ehloName": "mx1.example.net"}, "mx1.example.net"),
    (465, "y", {"standardHeaders": True, "ehloName": "[192.0.2.7]"}, "[192.0.2.7]"),
])
def test_standard_headers(start_service, ca, port, ssl, mail, domain):
    cert = ca.issue(["localhost"])
    with MailServer(port, cert=cert, implicit_tls=port == 465, auth=(USER, PASSWORD)) as srv:
        svc = start_service(config(**mail), env={"SSL_CERT_FILE": str(ca.cert_path)})
        before = time.time()
        send(svc, ssl=ssl)
        send(svc, ssl=ssl)
        after = time.time()
    assert len(srv.messages) == 2
    ids = set()
    for m in srv.messages:
        head, _, body = m.data.partition(b"\r\n\r\n")
        assert body == b"Hi.\r\n"
        # Headers are ASCII, every line within RFC 2047's 76 characters.
        for line in head.split(b"\r\n"):
            assert line.isascii() and len(line) <= 76, line
        msg = email.message_from_bytes(m.data, policy=email.policy.default)
        assert str(msg["Subject"]) == SUBJECT
        assert msg["From"].addresses[0].display_name == NAME
        assert msg["From"].addresses[0].addr_spec == USER
        assert msg["To"] == "ann@example.org"
        assert msg["MIME-Version"] == "1.0"
        assert msg.get_content_type() == "text/plain" and msg.get_content_charset() == "utf-8"
        date = email.utils.parsedate_to_datetime(msg["Date"]).timestamp()
        assert before - 1 <= date <= after + 1
        assert re.fullmatch(r"Date: \w{3}, \d{1,2} \w{3} \d{4} \d{2}:\d{2}:\d{2} \+0000",
                            next(line.decode() for line in head.split(b"\r\n")
                                 if line.startswith(b"Date:")))
        mid = msg["Message-ID"]
        assert re.fullmatch(r"<[0-9a-f]+\.[0-9a-f]{32}@" + re.escape(domain) + ">", mid), mid
        ids.add(mid)
    assert len(ids) == 2


def test_without_the_setting_the_text_is_todays(start_service, ca):
    cert = ca.issue(["localhost"])
    with MailServer(25, cert=cert, auth=(USER, PASSWORD)) as srv:
        svc = start_service(config(standardHeaders=False, ehloName="mx1.example.net"),
                            env={"SSL_CERT_FILE": str(ca.cert_path)})
        send(svc)
    [m] = srv.messages
    assert m.data == ("To:ann@example.org\r\nFrom:" + NAME + "<" + USER + ">\r\nSubject:" + SUBJECT
                      + "\r\nContent-Type:text/plain;charset=UTF-8\r\n\r\nHi.\r\n").encode()


@pytest.mark.parametrize("subject, name, ehlo", [
    ("Status =?UTF-8?Q?ok?= and =?x?= at 100% done", "=?UTF-8?Q?Ops?= desk", "mx1.example.net"),
    (" ".join(["status"] * 25) + " finished ok", "Operations " * 8 + "Desk", "mx1.example.net.au"),
])
def test_header_text_read_back_whole_within_78(start_service, ca, subject, name, ehlo):
    cert = ca.issue(["localhost"])
    cfg = config(standardHeaders=True, ehloName=ehlo)
    cfg["mail"]["sender"][0]["name"] = name
    with MailServer(25, cert=cert, auth=(USER, PASSWORD)) as srv:
        svc = start_service(cfg, env={"SSL_CERT_FILE": str(ca.cert_path)})
        send(svc, subject=subject)
    [m] = srv.messages
    head = m.data.partition(b"\r\n\r\n")[0]
    for line in head.split(b"\r\n"):
        assert line.isascii() and len(line) <= 78, line
    msg = email.message_from_bytes(m.data, policy=email.policy.default)
    assert str(msg["Subject"]) == subject
    assert msg["From"].addresses[0].display_name == name
    assert msg["Message-ID"].endswith("@" + ehlo + ">")
