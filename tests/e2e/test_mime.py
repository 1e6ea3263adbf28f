"""Rich mail (mail.mime) end to end: HTML, attachments, Cc, Bcc and Reply-To
reach aiosmtpd over STARTTLS, and the stored mail is read back with Python's
own mail parser; bad inputs fail with their texts and send nothing; a relay's
SIZE limit is respected; with session reuse the message goes in BDAT."""

import base64
import email
import email.policy
import json
import os
import re

import pytest

from peers import DATA_BODY, MailServer, OneConnectionServer, ScriptedServer

USER = "ops@example.org"
PASSWORD = "Default-Secret-7"


def config(mime=True, **mail):
    return {"http": {"port": "8080"},
            "mail": {"enable": True, "mime": mime, **mail,
                     "sender": [{"protocol": "smtp", "name": "Ops", "user": USER,
                                 "password": PASSWORD, "server": "localhost", "token": ""}]}}


def post(svc, **fields):
    mail = {"callbackParameter": "c1", "to": "ann@example.org", "subject": "Report",
            "content": "Hello.\n", **fields}
    body = {"requestId": "r1", "inputs": [mail]}
    status, _, reply = svc.post("/notification/mail/send", json.dumps(body).encode())
    assert status == 200
    return json.loads(reply)["results"]["outputs"][0]["errorMessage"]


def b64(data):
    return base64.b64encode(data).decode()


def lines_of(data):
    return data.split(b"\r\n")


def check_wire_form(data):
    """7-bit, CR LF only, and every line within 78 (headers, QP, Base64)."""
    assert all(b < 128 for b in data), [l for l in lines_of(data) if not l.isascii()]
    assert b"\n" not in data.replace(b"\r\n", b"")
    assert b"\r" not in data.replace(b"\r\n", b"")
    for line in lines_of(data):
        assert len(line) <= 78, line


PDF = os.urandom(300_000) + b"\r\n.\r\n" + bytes(range(256))
PNG = os.urandom(5_000)
CSV = "name;value\nä;1\n".encode()
TEXT = "Hello Zoë,\nthe report is attached.\n.\nA line " + "long " * 40 + "\n\tend  \n"
HTML = ('<html><body><p>Hello <b>Zoë</b>, see <img src="cid:logo@x"> and the report.</p>'
        + "<p>" + "x=y " * 60 + "</p></body></html>\n")
LONG_NAME = "Quarterly report for the notification service, all regions, final version.pdf"
CJK_NAME = "報告書_二〇二六年第四四半期_最終版_通知サービスの全地域についての詳細な報告.pdf"


@pytest.mark.parametrize("fields, want", [
    # text, HTML, an inline image, and attachments with every kind of name
    ({"html": HTML,
      "attachments": [
          {"filename": "report.pdf", "contentType": "application/pdf", "content": b64(PDF)},
          {"filename": "logo.png", "contentType": "image/png", "content": b64(PNG),
           "inline": True, "contentId": "logo@x"},
          {"filename": "Übersicht – März.csv", "contentType": "text/csv", "content": b64(CSV)},
          {"filename": CJK_NAME, "content": b64(b"\x00\x01")},
          {"filename": LONG_NAME, "contentType": "application/pdf", "content": b64(b"%PDF")},
          {"filename": 'a "quoted" =?x?= name.txt', "content": b64(b"")},
      ],
      "cc": "Bob <bob@example.org>, Zoë Ops <zoe@example.org>",
      "bcc": "[hidden@example.org,hidden2@example.org]",
      "replyTo": "Help Desk <help@example.org>"},
     {"type": "multipart/mixed",
      "files": [("report.pdf", "application/pdf", PDF), ("Übersicht – März.csv", "text/csv", CSV),
                (CJK_NAME, "application/octet-stream", b"\x00\x01"),
                (LONG_NAME, "application/pdf", b"%PDF"),
                ('a "quoted" =?x?= name.txt', "application/octet-stream", b"")],
      "inline": [("logo@x", "image/png", PNG)],
      "cc": ["bob@example.org", "zoe@example.org"], "cc_names": ["Bob", "Zoë Ops"],
      "bcc": ["hidden@example.org", "hidden2@example.org"], "reply_to": "help@example.org"}),
    ({"html": HTML, "content": ""},
     {"type": "text/html", "text": None}),
    ({"html": HTML},
     {"type": "multipart/alternative"}),
    ({"content": TEXT},
     {"type": "text/plain", "html": None}),
    # inline parts without HTML travel as attachments
    ({"content": TEXT, "attachments": [{"filename": "a.bin", "content": b64(b"abc"),
                                        "inline": True, "contentId": "a@x"}]},
     {"type": "multipart/mixed", "html": None, "files": [("a.bin", "application/octet-stream", b"abc")],
      "inline": [("a@x", "application/octet-stream", b"abc")]}),
], ids=["everything", "html_alone", "text_and_html", "text_alone", "inline_without_html"])
def test_round_trip(service, good_cert, fields, want):
    fields = dict(fields)
    fields.setdefault("content", TEXT)
    with MailServer(25, cert=good_cert, auth=(USER, PASSWORD)) as srv:
        svc = service(config(ehloName="mx1.example.net"))
        assert post(svc, **fields) == ""
    [m] = srv.messages
    check_wire_form(m.data)
    msg = email.message_from_bytes(m.data, policy=email.policy.default)
    assert msg.defects == []
    for part in msg.walk():
        assert part.defects == [], part
    assert msg.get_content_type() == want["type"]
    assert str(msg["Subject"]) == "Report"
    assert msg["MIME-Version"] == "1.0"
    assert msg["To"] == "ann@example.org"

    text = want.get("text", TEXT)
    body = msg.get_body(("plain",))
    if text is None or not fields["content"]:
        assert body is None
    else:
        assert body["Content-Transfer-Encoding"] == "quoted-printable"
        assert body.get_content().replace("\r\n", "\n") == text
    html = want.get("html", HTML)
    body = msg.get_body(("html",))
    if html is None or "html" not in fields:
        assert body is None
    else:
        assert body["Content-Transfer-Encoding"] == "quoted-printable"
        assert body.get_content().replace("\r\n", "\n") == html

    files = [(p.get_filename(), p.get_content_type(), p.get_payload(decode=True))
             for p in msg.iter_attachments()]
    assert files == want.get("files", [])
    inline = [(p["Content-ID"], p.get_content_type(), p.get_payload(decode=True)) for p in msg.walk()
              if p["Content-ID"] is not None]
    assert inline == [("<%s>" % cid, t, data) for cid, t, data in want.get("inline", [])]
    if want.get("inline") and "html" in fields:
        related = [p for p in msg.walk() if p.get_content_type() == "multipart/related"]
        assert len(related) == 1
        kinds = [p.get_content_type() for p in related[0].iter_parts()]
        assert kinds == ["text/html", "image/png"]

    cc = want.get("cc", [])
    if cc:
        assert [a.addr_spec for a in msg["Cc"].addresses] == cc
        assert [a.display_name for a in msg["Cc"].addresses] == want["cc_names"]
        assert msg["Reply-To"].addresses[0].addr_spec == want["reply_to"]
        assert msg["Reply-To"].addresses[0].display_name == "Help Desk"
    else:
        assert msg["Cc"] is None and msg["Reply-To"] is None
    # Bcc: recipients of the envelope, named nowhere in the message.
    assert msg["Bcc"] is None
    assert b"hidden" not in m.data and not re.search(rb"(?im)^bcc:", m.data)
    assert m.rcpt_tos == ["ann@example.org"] + cc + want.get("bcc", [])


BAD = [
    ({"attachments": [{"filename": "a", "content": ""}, {"filename": "b", "content": "QUJD"},
                      {"filename": "c", "content": "QUJDRE\nVG!"}]},
     "error: attachments[2].content: illegal base64 data at input byte 9"),
    ({"attachments": [{"filename": "a", "content": "QQ=="}, {"filename": "b", "content": "QQ==QQ=="}]},
     "error: attachments[1].content: illegal base64 data at input byte 4"),
    ({"attachments": [{"filename": "", "content": ""}]}, "error: attachments[0].filename: is empty"),
    ({"attachments": [{"filename": "../etc/passwd", "content": ""}]},
     "error: attachments[0].filename: must be a file name, not a path"),
    ({"attachments": [{"filename": "a\\b", "content": ""}]},
     "error: attachments[0].filename: must be a file name, not a path"),
    ({"attachments": [{"filename": "a\r\nb", "content": ""}]},
     "error: attachments[0].filename: must not contain control characters"),
    ({"attachments": [{"filename": "a", "contentType": "pdf", "content": ""}]},
     "error: attachments[0].contentType: must be of the form type/subtype"),
    ({"attachments": [{"filename": "a", "contentType": "text/csv; charset=utf-8", "content": ""}]},
     "error: attachments[0].contentType: must be of the form type/subtype"),
    ({"attachments": [{"filename": "a", "contentId": "x\r\nBcc: y", "content": ""}]},
     "error: attachments[0].contentId: must not contain CR or LF"),
    ({"cc": "bob@example.org, nobody"}, "Index: c1 ,mail:  nobody validate fail"),
    ({"bcc": "x@example.org,"}, "Index: c1 ,mail:  validate fail"),
    ({"replyTo": "help desk"}, "Index: c1 ,mail: help desk validate fail"),
    ({"content": "", "attachments": [{"filename": "a", "content": "QQ=="}]}, "error: content is empty"),
    ({"cc": "bob@example.org\r\nX-Injected: 1"}, "error: smtp: A line must not contain CR or LF"),
    ({"bcc": "bob@example.org\n"}, "error: smtp: A line must not contain CR or LF"),
    ({"replyTo": "help@example.org\r\nX: y"}, "error: smtp: A line must not contain CR or LF"),
]


def test_bad_inputs_fail_with_their_text_and_send_nothing(service, good_cert):
    with MailServer(25, cert=good_cert, auth=(USER, PASSWORD)) as srv:
        svc = service(config())
        for fields, text in BAD:
            assert post(svc, **fields) == text, fields
    assert srv.messages == []


def test_without_mime_the_fields_are_ignored(service, good_cert):
    with MailServer(25, cert=good_cert, auth=(USER, PASSWORD)) as srv:
        svc = service(config(mime=False))
        # Even values of the wrong kind: unknown keys, as they always were.
        assert post(svc, html=7, attachments=[{"filename": 1}], cc="x@example.org",
                    bcc=["y"], replyTo=None) == ""
        assert post(svc, content="", html="<p>hi</p>") == "error: content is empty"
    [m] = srv.messages
    assert m.rcpt_tos == ["ann@example.org"]
    assert m.data == (b"To:ann@example.org\r\nFrom:Ops<" + USER.encode() + b">\r\nSubject:Report\r\n"
                      b"Content-Type:text/plain;charset=UTF-8\r\n\r\nHello.\r\n")


SENT = [("MAIL FROM:", "250 ok"), ("RCPT TO:", "250 ok"), ("DATA", "354 go"), (DATA_BODY, "250 ok"),
        ("QUIT", "221 bye")]


@pytest.mark.parametrize("mime, size, refused", [
    (True, "2000", True),
    (True, "0", False),          # no limit
    (True, "10000000", False),
    (False, "2000", False),      # without mail.mime the exchange is today's
])
def test_a_message_over_the_relays_size_fails_before_mail(service, mime, size, refused):
    steps = [(None, "220 mx"), ("EHLO", "250-mx\r\n250-AUTH PLAIN\r\n250 SIZE " + size),
             ("AUTH PLAIN", "235 ok")] + ([] if refused else SENT)
    with ScriptedServer(steps) as srv:
        svc = service(config(mime=mime))
        # Over the limit either way: the content alone is 3,000 bytes.
        text = post(svc, content="x" * 3000 + "\n",
                    attachments=[{"filename": "a.bin", "content": b64(b"x" * 3000)}])
    assert srv.errors == []
    if refused:
        m = re.fullmatch(r"error: message of (\d+) bytes exceeds the server's limit of 2000 bytes", text)
        assert m and int(m.group(1)) > 4000, text
        assert [line.split(" ")[0] for line in srv.lines] == ["EHLO", "AUTH"]
    else:
        assert text == ""
        assert [line.split(" ")[0] for line in srv.lines][:4] == ["EHLO", "AUTH", "MAIL", "RCPT"]


class ChunkingServer(OneConnectionServer):
    """127.0.0.1:25 offering PIPELINING and CHUNKING; records every BDAT
    command and the bytes of each mail's chunks, until the client closes."""

    def __init__(self):
        self.commands = []
        self.mails = []
        super().__init__()

    def _serve(self):
        conn, _ = self._listener.accept()
        conn.settimeout(30)
        reader = conn.makefile("rb")
        conn.sendall(b"220 mx\r\n")
        data = b""
        with conn:
            for raw in reader:
                line = raw.rstrip(b"\r\n").decode()
                verb = line.split(" ")[0].upper()
                if verb == "EHLO":
                    conn.sendall(b"250-mx\r\n250-PIPELINING\r\n250-CHUNKING\r\n250 AUTH PLAIN\r\n")
                elif verb == "AUTH":
                    conn.sendall(b"235 ok\r\n")
                elif verb == "BDAT":
                    self.commands.append(line)
                    data += reader.read(int(line.split(" ")[1]))
                    if line.upper().endswith(" LAST"):
                        self.mails.append(data)
                        data = b""
                    conn.sendall(b"250 ok\r\n")
                elif verb == "QUIT":
                    conn.sendall(b"221 bye\r\n")
                    return
                else:
                    conn.sendall(b"250 ok\r\n")


def test_with_reuse_and_chunking_the_message_goes_in_bdat(service):
    big = os.urandom(3 << 20)
    with ChunkingServer() as srv:
        svc = service(config(reuse={"sessions": 1}))
        assert post(svc, html=HTML, attachments=[{"filename": "big.bin", "content": b64(big)}]) == ""
        svc.stop()
    assert srv.commands and all(c.startswith("BDAT ") for c in srv.commands)
    [data] = srv.mails
    assert sum(int(c.split(" ")[1]) for c in srv.commands) == len(data) > len(big)
    check_wire_form(data)
    msg = email.message_from_bytes(data, policy=email.policy.default)
    [att] = list(msg.iter_attachments())
    assert att.get_filename() == "big.bin" and att.get_content() == big
