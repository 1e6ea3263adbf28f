"""Caller header fields and the composer's faults, end to end with mail.mime.

Each stored mail is read back by Python's email and by readers nobody here
wrote: Perl's Email::Address::XS for the mailboxes of To, Cc and Reply-To,
and munpack (mpack) for the attachments."""

import email
import email.policy
import json
import re
import subprocess

import pytest

from peers import MailServer
from test_mime import PASSWORD, USER, b64, check_wire_form, config, post

# The mailboxes of one header value, as Email::Address::XS parses them and
# Perl's Encode decodes their RFC 2047 names: "name<TAB>address" lines.
PERL_MAILBOXES = r"""
use strict; use warnings;
use Email::Address::XS qw(parse_email_addresses);
use Encode qw(decode);
binmode STDOUT, ':encoding(UTF-8)';
local $/; my $value = <STDIN>;
for my $a (parse_email_addresses($value)) {
  my $name = defined $a->phrase ? decode('MIME-Header', $a->phrase) : '';
  print $name, "\t", ($a->address // ''), "\n";
}
"""


def raw_header(data, name):
    """The unfolded value of header field `name` as it stands in the message."""
    head = data.split(b"\r\n\r\n", 1)[0].decode("ascii")
    unfolded = re.sub(r"\r\n(?=[ \t])", "", head)
    for line in unfolded.split("\r\n"):
        field, _, value = line.partition(":")
        if field.lower() == name.lower():
            return value.strip()
    return None


def perl_mailboxes(value):
    out = subprocess.run(["perl", "-e", PERL_MAILBOXES], input=value.encode(), capture_output=True,
                         check=True).stdout.decode()
    return [tuple(line.split("\t")) for line in out.splitlines()]


def python_mailboxes(msg, name):
    return [(a.display_name, a.addr_spec) for a in msg[name].addresses]


def munpack(data, tmp_path):
    """The files munpack takes out of the message: {name: bytes}."""
    folder = tmp_path / "munpack"
    folder.mkdir()
    (tmp_path / "mail.eml").write_bytes(data)
    subprocess.run(["munpack", "-q", "-C", str(folder), str(tmp_path / "mail.eml")],
                   capture_output=True, check=True)
    return {p.name: p.read_bytes() for p in folder.iterdir() if not p.name.endswith(".desc")}


def send_one(service, good_cert, unfoldable=b"", **fields):
    """The mail as stored; `unfoldable` a run that may stand alone on a longer line."""
    with MailServer(25, cert=good_cert, auth=(USER, PASSWORD)) as srv:
        svc = service(config())
        assert post(svc, **fields) == ""
    [m] = srv.messages
    check_wire_form(m.data.replace(unfoldable, b"run") if unfoldable else m.data)
    msg = email.message_from_bytes(m.data, policy=email.policy.default)
    assert msg.defects == []
    return m, msg


# ---------------------------------------------------------------------------
# Caller headers

LONG_TAGS = " ".join("tag%02d" % i for i in range(30))
LONG_URL = "<https://example.org/unsubscribe?token=" + "t" * 70 + ">"

HEADERS_ACCEPTED = [
    # (name, value sent, value Python's email reads back)
    ("List-Unsubscribe", "<https://example.org/u/1>, <mailto:u@example.org?subject=unsubscribe>",
     "<https://example.org/u/1>, <mailto:u@example.org?subject=unsubscribe>"),
    ("List-Unsubscribe-Post", "List-Unsubscribe=One-Click", "List-Unsubscribe=One-Click"),
    ("In-Reply-To", "<n.1@example.org>", "<n.1@example.org>"),
    ("References", "<n.0@example.org> <n.1@example.org>", "<n.0@example.org> <n.1@example.org>"),
    ("Auto-Submitted", "auto-generated", "auto-generated"),
    ("X-Campaign", "welcome", "welcome"),
    ("X-Note", "Grüße aus Köln", "Grüße aus Köln"),   # encoded words
    ("X-Tags", LONG_TAGS, LONG_TAGS),                   # folded at 78
    ("X-Url", LONG_URL, LONG_URL),                      # cannot fold: whole
]


def test_caller_headers_accepted_encoded_and_folded(service, good_cert):
    headers = {name: sent for name, sent, _ in HEADERS_ACCEPTED}
    m, msg = send_one(service, good_cert, unfoldable=LONG_URL.encode(), headers=headers,
                      replyTo="desk@example.org")
    for name, _, read in HEADERS_ACCEPTED:
        assert str(msg[name]) == read, name
    assert raw_header(m.data, "X-Note").startswith("=?UTF-8?B?")
    assert re.search(rb"\r\nX-Tags: [^\r]*\r\n tag", m.data)
    assert b"\r\nX-Url: " + LONG_URL.encode() + b"\r\n" in m.data
    # The service's fields first, the caller's in the request's order, then
    # the body's type.
    names = [k for k in msg.keys()]
    assert names.index("Reply-To") < names.index("List-Unsubscribe") < names.index("X-Url")
    assert names.index("X-Url") < names.index("Content-Type")


HEADERS_REFUSED = [
    ({"Bcc": "spy@example.org"}, "error: headers.Bcc: is written by the service"),
    ({"content-type": "text/html"}, "error: headers.content-type: is written by the service"),
    ({"DKIM-Signature": "v=1"}, "error: headers.DKIM-Signature: is written by the service"),
    ({"Received": "from x"}, "error: headers.Received: is written by the service"),
    ({"Return-Path": "<x@example.org>"}, "error: headers.Return-Path: is written by the service"),
    ({"X-Ok": "1", "X Bad": "2"},
     'error: headers.X Bad: not a header field name (printable ASCII without ":")'),
    ({"X-A\r\nBcc": "spy@example.org"},
     'error: headers.X-A\\x0d\\x0aBcc: not a header field name (printable ASCII without ":")'),
    ({"X-Tag": "a\r\nBcc: spy@example.org"}, "error: headers.X-Tag: must not contain CR, LF or NUL"),
    ({"X-Tag": "a\u0000b"}, "error: headers.X-Tag: must not contain CR, LF or NUL"),
    ({"X-Tag": "a", "x-tag": "b"}, "error: headers.x-tag: given twice"),
    ({"X-Blob": "b" * 1000},
     "error: headers.X-Blob: holds a run without blanks too long for a line of 998 characters"),
    ({"X-%02d" % i: "v" for i in range(33)}, "error: headers: at most 32 fields per mail"),
]


def test_caller_headers_refused_send_nothing(service, good_cert):
    with MailServer(25, cert=good_cert, auth=(USER, PASSWORD)) as srv:
        svc = service(config())
        for headers, text in HEADERS_REFUSED:
            assert post(svc, headers=headers) == text, headers
        # A value of another kind rejects the request as any such value does.
        body = {"requestId": "r1", "inputs": [{"callbackParameter": "c1", "to": "ann@example.org",
                                               "subject": "S", "content": "C",
                                               "headers": {"X-N": 7}}]}
        status, _, reply = svc.post("/notification/mail/send", json.dumps(body).encode())
        assert status == 200
        assert json.loads(reply)["resultMessage"] == (
            "Param json unmarshal error : json: cannot unmarshal number into field "
            "MailInputObj.headers of type string")
    assert srv.messages == []


def test_max_headers_is_configurable(service, good_cert):
    with MailServer(25, cert=good_cert, auth=(USER, PASSWORD)) as srv:
        svc = service(config(maxHeaders=1))
        assert post(svc, headers={"X-A": "1", "X-B": "2"}) == "error: headers: at most 1 fields per mail"
        assert post(svc, headers={"X-A": "1"}) == ""
    [m] = srv.messages
    assert raw_header(m.data, "X-A") == "1"


def test_without_mime_headers_are_ignored(service, good_cert):
    with MailServer(25, cert=good_cert, auth=(USER, PASSWORD)) as srv:
        svc = service(config(mime=False))
        assert post(svc, headers={"Bcc": "spy@example.org", "X-A": "1"}) == ""
    [m] = srv.messages
    assert b"X-A" not in m.data and b"spy" not in m.data


# ---------------------------------------------------------------------------
# The composer's faults: mailboxes

LONG_CC = "Department-of-Customer-Notifications-and-Automated-Messages <notifications@example.org>"

MAILBOXES = [
    # (fields, header, [(name, address)] that both readers must take back, envelope)
    ({"to": "Ann Lee <ann@example.org>"}, "To", [("Ann Lee", "ann@example.org")], ["ann@example.org"]),
    ({"to": "Ops Team <ops@example.org>, bob@example.org"}, "To",
     [("Ops Team", "ops@example.org"), ("", "bob@example.org")], ["ops@example.org", "bob@example.org"]),
    ({"to": "J. Doe (night desk) <ann@example.org>"}, "To",
     [("J. Doe (night desk)", "ann@example.org")], ["ann@example.org"]),
    ({"to": "ann@example.org <ann@example.org>"}, "To",
     [("ann@example.org", "ann@example.org")], ["ann@example.org"]),
    ({"replyTo": "Help, Desk <help@example.org>"}, "Reply-To",
     [("Help, Desk", "help@example.org")], ["ann@example.org"]),
    ({"replyTo": '"Zoë, Ops" <zoe@example.org>'}, "Reply-To",
     [("Zoë, Ops", "zoe@example.org")], ["ann@example.org"]),
    ({"cc": '"Jörg" <j@example.org>, Ops@Night <ops@example.org>'}, "Cc",
     [("Jörg", "j@example.org"), ("Ops@Night", "ops@example.org")],
     ["ann@example.org", "j@example.org", "ops@example.org"]),
    ({"cc": LONG_CC}, "Cc",
     [("Department-of-Customer-Notifications-and-Automated-Messages", "notifications@example.org")],
     ["ann@example.org", "notifications@example.org"]),
]


@pytest.mark.parametrize("fields, header, want, envelope", MAILBOXES,
                         ids=["to_name", "to_two", "to_specials", "name_is_address",
                              "reply_to_comma", "encoded_without_quotes", "cc_quoted_and_at",
                              "cc_long_run"])
def test_mailboxes_read_back(service, good_cert, fields, header, want, envelope):
    m, msg = send_one(service, good_cert, **fields)
    assert m.rcpt_tos == envelope
    assert python_mailboxes(msg, header) == want
    assert perl_mailboxes(raw_header(m.data, header)) == want
    # No encoded word holds a quote mark of the caller's syntax.
    for word in re.findall(rb"=\?UTF-8\?B\?([^?]*)\?=", m.data):
        assert b'"' not in email.base64mime.decode(word)


@pytest.mark.parametrize("subject", ["s" * 71, "s" * 200, "Weekly " + "r" * 75 + " report"])
def test_subjects_without_blanks_stay_within_78(service, good_cert, subject):
    m, msg = send_one(service, good_cert, subject=subject)
    assert str(msg["Subject"]) == subject
    assert subprocess.run(["perl", "-MEncode", "-e",
                           "binmode STDOUT, ':encoding(UTF-8)'; print decode('MIME-Header', $ARGV[0])",
                           raw_header(m.data, "Subject")],
                          capture_output=True, check=True).stdout.decode() == subject


# ---------------------------------------------------------------------------
# The composer's faults: attachments

EML = b"From: a@example.org\nTo: b@example.org\nSubject: inner\n\nHello from inside.\n"


def test_message_attachment_in_7bit(service, good_cert, tmp_path):
    m, msg = send_one(service, good_cert, attachments=[
        {"filename": "inner.eml", "contentType": "message/rfc822", "content": b64(EML)},
        {"filename": "raw.eml", "contentType": "message/rfc822", "content": b64(b"S: \xff\n\nx")}])
    inner, raw = list(msg.iter_attachments())
    assert inner.get_content_type() == "message/rfc822"
    assert inner["Content-Transfer-Encoding"] == "7bit"
    assert str(inner.get_content()["Subject"]) == "inner"
    assert inner.get_content().get_content().strip() == "Hello from inside."
    # Not 7-bit: sent as octets, whole.
    assert raw.get_content_type() == "application/octet-stream"
    assert raw.get_payload(decode=True) == b"S: \xff\n\nx"
    files = munpack(m.data, tmp_path)
    assert files["raw.eml"] == b"S: \xff\n\nx"


def test_multipart_attachment_refused(service, good_cert):
    with MailServer(25, cert=good_cert, auth=(USER, PASSWORD)) as srv:
        svc = service(config())
        assert post(svc, attachments=[{"filename": "a", "contentType": "multipart/mixed",
                                       "content": b64(b"x")}]) == (
            "error: attachments[0].contentType: must not be multipart/*: attach its parts one by one")
    assert srv.messages == []


def test_inline_part_without_html_is_an_attachment(service, good_cert, tmp_path):
    m, msg = send_one(service, good_cert, attachments=[
        {"filename": "logo.png", "contentType": "image/png", "content": b64(b"PNG"),
         "inline": True, "contentId": "logo@x"}])
    [part] = list(msg.iter_attachments())
    assert part.get_content_disposition() == "attachment"
    assert part.is_attachment()
    assert munpack(m.data, tmp_path) == {"logo.png": b"PNG"}


# ---------------------------------------------------------------------------
# The composer's faults: non-ASCII addresses travel with SMTPUTF8, or not at
# all, and never as 8-bit bytes to a relay that did not agree to them

# The address test finds an ASCII address inside each ("ann@...").
UTF8_TO = "zoëann@example.org"


@pytest.mark.parametrize("fields, rcpts", [
    ({"to": UTF8_TO}, [UTF8_TO]),
    ({"to": "ann@example.org", "cc": "Zoë <" + UTF8_TO + ">"}, ["ann@example.org", UTF8_TO]),
    ({"to": "ann@example.org", "bcc": "ann@mail.exämple.org"}, ["ann@example.org", "ann@mail.exämple.org"]),
], ids=["to", "cc", "bcc"])
def test_non_ascii_addresses_go_with_smtputf8(service, good_cert, fields, rcpts):
    with MailServer(25, cert=good_cert, auth=(USER, PASSWORD), smtputf8=True) as srv:
        svc = service(config())
        assert post(svc, **fields) == ""
    [m] = srv.messages
    assert "SMTPUTF8" in m.mail_options
    assert m.rcpt_tos == rcpts
    # RFC 6532: the address stands in the header as UTF-8.
    msg = email.message_from_string(m.data.decode("utf-8"), policy=email.policy.SMTPUTF8)
    if "bcc" in fields:
        assert "exämple".encode() not in m.data
    else:
        header = "Cc" if "cc" in fields else "To"
        assert [a.addr_spec for a in msg[header].addresses][-1] == UTF8_TO


@pytest.mark.parametrize("fields, text", [
    ({"to": UTF8_TO},
     "error: smtp: the server does not offer SMTPUTF8, which the address " + UTF8_TO + " needs"),
    ({"to": "ann@example.org", "bcc": "ann@mail.exämple.org"},
     "error: smtp: the server does not offer SMTPUTF8, which the address ann@mail.exämple.org needs"),
    ({"to": "ann@example.org", "replyTo": "Zoë <z@x> <a b@example.org>"},
     "error: replyTo: a b@example.org: non-ASCII text outside a display name"),
], ids=["to", "bcc", "reply_to_not_a_mailbox"])
def test_non_ascii_addresses_refused_without_smtputf8(service, good_cert, fields, text):
    with MailServer(25, cert=good_cert, auth=(USER, PASSWORD)) as srv:
        svc = service(config())
        assert post(svc, **fields) == text
    assert srv.messages == []
