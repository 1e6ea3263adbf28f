"""DKIM signing (mail.dkim): the messages a relay stores are checked by
dkimpy, a verifier nobody here wrote, against TXT records the test makes
from keys of its own (openssl genpkey); and keys that cannot be used fail
the start with their line.

Every relay is a LimitedRelay (limited_relay.py) on 127.0.0.1:25, which
keeps each accepted message as it arrived, so a signature that covers other
bytes than the stored ones fails dkimpy."""

import base64
import json
import os
import re
import shutil
import subprocess
import tempfile

import dkim
import pytest

import mail_request
from limited_relay import LimitedRelay
from mail_request import errors
from service import binary

USER = "ops@example.org"
REUSE = {"sessions": 2, "idleSeconds": 30, "mailsPerSession": 100}


def make_key(directory, kind, bits=2048):
    """A PEM private key file and the TXT record that publishes it."""
    path = os.path.join(directory, f"{kind}{bits}.pem")
    args = ["openssl", "genpkey", "-out", path]
    if kind == "rsa":
        args += ["-algorithm", "RSA", "-pkeyopt", f"rsa_keygen_bits:{bits}"]
    elif kind == "ed25519":
        args += ["-algorithm", "ed25519"]
    else:
        args += ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"]
    subprocess.run(args, check=True, capture_output=True)
    der = subprocess.run(["openssl", "pkey", "-in", path, "-pubout", "-outform", "DER"],
                         check=True, capture_output=True).stdout
    # RFC 8463: an Ed25519 p= is the bare 32-byte key, not its DER wrapping.
    public = der[-32:] if kind == "ed25519" else der
    record = f"v=DKIM1; k={kind}; p={base64.b64encode(public).decode()}".encode()
    return path, record


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    d = str(tmp_path_factory.mktemp("keys"))
    return {"rsa": make_key(d, "rsa"), "ed25519": make_key(d, "ed25519")}


def verify_all(message, records):
    """Every signature of `message` checked by dkimpy; the d= and s= of each.
    `records` maps "SELECTOR._domainkey.DOMAIN." to its TXT record."""
    def dns(name, timeout=5):
        return records.get(name.decode() if isinstance(name, bytes) else name)

    d = dkim.DKIM(message)
    count = message.count(b"DKIM-Signature:")
    assert count >= 1, message
    signers = []
    for i in range(count):
        assert d.verify(idx=i, dnsfunc=dns), (i, message)
        sig = dict(d.signature_fields)
        signers.append((sig[b"d"].decode(), sig[b"s"].decode(), sig[b"a"].decode()))
        assert b"l" not in sig, sig
        assert sig[b"c"] == b"relaxed/relaxed", sig
    return signers


def signed_fields(message):
    """The h= list of the message's first signature, in lower case."""
    head = message.split(b"\r\n\r\n", 1)[0].decode()
    unfolded = re.sub(r"\r\n[ \t]+", "", head)
    [field] = [l for l in unfolded.split("\r\n") if l.startswith("DKIM-Signature:")][:1]
    h = re.search(r"\bh=([^;]*)", field.replace(" ", ""))
    assert h, field
    return h.group(1).lower().split(":")


def config(dkim_entries, **mail):
    cfg = {"http": {"port": "8080"},
           "mail": {"enable": True, "dkim": dkim_entries,
                    "sender": [{"name": "Ops", "user": USER, "password": "pw",
                                "server": "127.0.0.1"}]}}
    cfg["mail"].update(mail)
    return cfg


def entry(keys, kind, domain="example.org", selector=None, algorithm=True):
    e = {"domain": domain, "selector": selector or f"s-{kind}", "privateKeyFile": keys[kind][0]}
    if algorithm:
        e["algorithm"] = "rsa-sha256" if kind == "rsa" else "ed25519-sha256"
    return e


def records_for(keys, *entries):
    return {f"{e['selector']}._domainkey.{e['domain']}.": keys[kind][1] for kind, e in entries}


def mail(tag, **fields):
    # Runs of blanks, blanks at line ends, a leading dot and empty lines at
    # the end: what the canonicalization of a signer and a verifier must
    # agree on.
    m = {"callbackParameter": tag, "to": f"{tag}@example.net", "subject": "Hi " + tag,
         "content": f"Body of {tag}\n.leading dot\n\nspaced  \t out \t\nend\n\n\n", "ssl": ""}
    m.update(fields)
    return m


MIME = {"html": "<p>Hello <b>there</b></p>\n", "cc": "Cc One <cc1@example.net>",
        "replyTo": "desk@example.org",
        "attachments": [{"filename": "a.txt", "contentType": "text/plain",
                         "content": base64.b64encode(b"attached\n" * 50).decode()}]}


# --- signatures dkimpy verifies ---------------------------------------------------

@pytest.mark.parametrize("kind", ["rsa", "ed25519"])
@pytest.mark.parametrize("form", ["plain", "mime"])
@pytest.mark.parametrize("reuse", [False, True], ids=["alone", "reuse-bdat"])
def test_stored_messages_verify(service, keys, kind, form, reuse):
    e = entry(keys, kind)
    extra = {"mime": True} if form == "mime" else {}
    if reuse:
        extra["reuse"] = REUSE
    with LimitedRelay(chunking=reuse) as relay:
        svc = service(config(e, **extra))
        tags = [f"m{i}" for i in range(4 if reuse else 1)]
        # With mail.mime the long subject is folded over several lines.
        fields = dict(MIME, subject="A subject long enough to be folded " * 3) if form == "mime" else {}
        assert errors(mail_request.send(svc, *(mail(t, **fields) for t in tags))) == \
            [(t, "") for t in tags]
    if reuse:  # several mails over each session, in BDAT
        assert any(l.startswith("BDAT ") for l in relay.commands())
        assert relay.connections < len(tags)
    assert len(relay.accepted) == len(tags)
    for accepted in relay.accepted:
        assert verify_all(accepted.body, records_for(keys, (kind, e))) == \
            [("example.org", e["selector"], f"{kind}-sha256")]
        h = signed_fields(accepted.body)
        # From once more than the message has it, so none can be added.
        assert h.count("from") == 2, h
        want = {"from", "to", "subject", "content-type"}
        if form == "mime":
            want |= {"cc", "date", "message-id", "reply-to", "mime-version"}
        assert want <= set(h), h


@pytest.mark.parametrize("kind", ["rsa", "ed25519"])
def test_plain_message_is_unchanged_under_the_signature(service, keys, kind):
    """Today's message, byte for byte, after the DKIM-Signature field."""
    e = entry(keys, kind)
    with LimitedRelay() as relay:
        svc = service(config(e))
        assert errors(mail_request.send(svc, mail("c1", content="Line one\nLine two"))) == \
            [("c1", "")]
    [stored] = [a.body for a in relay.accepted]
    assert stored.startswith(f"DKIM-Signature: v=1; a={kind}-sha256; c=relaxed/relaxed;".encode())
    at = stored.index(b"\r\nTo:")
    assert stored[at + 2:] == (b"To:c1@example.net\r\nFrom:Ops<ops@example.org>\r\nSubject:Hi c1\r\n"
                               b"Content-Type:text/plain;charset=UTF-8\r\n\r\nLine one\r\nLine two\r\n")
    for line in stored[:at].split(b"\r\n")[1:]:
        assert line.startswith(b"\t") and len(line) <= 78, line  # the field's folded lines
    verify_all(stored, records_for(keys, (kind, e)))


def test_tampering_fails_the_verifier(service, keys):
    """The verifier is not fooled: a changed body, a changed subject and an
    added From each fail it."""
    e = entry(keys, "ed25519")
    with LimitedRelay() as relay:
        svc = service(config(e))
        assert errors(mail_request.send(svc, mail("c1"))) == [("c1", "")]
    stored = relay.accepted[0].body
    records = records_for(keys, ("ed25519", e))

    def dns(name, timeout=5):
        return records.get(name.decode() if isinstance(name, bytes) else name)
    assert dkim.verify(stored, dnsfunc=dns)
    head, body = stored.split(b"\r\n\r\n", 1)
    for changed in [head + b"\r\n\r\n" + body.replace(b"Body", b"B0dy"),
                    stored.replace(b"Subject:Hi c1", b"Subject:Hi c2"),
                    head + b"\r\nFrom:Mallory<m@example.org>\r\n\r\n" + body]:
        assert not dkim.verify(changed, dnsfunc=dns)


def test_two_keys_sign_at_once(service, keys):
    """A rotation, or RSA beside Ed25519: a list of entries, one signature
    each, in the list's order, every one valid."""
    rsa = entry(keys, "rsa", selector="s2026")
    ed = entry(keys, "ed25519", selector="s2027", algorithm=False)
    with LimitedRelay() as relay:
        svc = service(config([rsa, ed], mime=True))
        assert errors(mail_request.send(svc, mail("c1", **MIME))) == [("c1", "")]
    assert verify_all(relay.accepted[0].body, records_for(keys, ("rsa", rsa), ("ed25519", ed))) == [
        ("example.org", "s2026", "rsa-sha256"), ("example.org", "s2027", "ed25519-sha256")]


@pytest.mark.parametrize("user, signed", [
    ("ops@example.org", True),
    ("alerts@Mail.Example.ORG", True),   # a subdomain, in any letter case
    ("ops@example.com", False),
    ("ops@notexample.org", False),       # a suffix that is not a parent
])
def test_only_mails_of_the_domain_are_signed(service, keys, user, signed):
    e = entry(keys, "rsa")
    with LimitedRelay() as relay:
        cfg = config(e)
        cfg["mail"]["sender"][0]["user"] = user
        svc = service(cfg)
        assert errors(mail_request.send(svc, mail("c1"))) == [("c1", "")]
    stored = relay.accepted[0].body
    if signed:
        assert verify_all(stored, records_for(keys, ("rsa", e))) == \
            [("example.org", "s-rsa", "rsa-sha256")]
    else:
        assert b"DKIM-Signature" not in stored
        assert stored.startswith(b"To:c1@example.net\r\n")


def test_a_retry_sends_the_same_signed_bytes(service, keys):
    """A 451 at the end of the data, then the retry on a new session: both
    tries carry one signature, made once."""
    e = entry(keys, "rsa")
    tries = []

    def script(event):
        if event.step == "end":
            tries.append(event.body)
            if len(tries) == 1:
                return "451 4.3.0 try again"
        return None

    with LimitedRelay(script=script, chunking=True) as relay:
        svc = service(config(e, reuse=REUSE,
                             retry={"attempts": 2, "firstDelaySeconds": 1, "maxSeconds": 10}))
        assert errors(mail_request.send(svc, mail("c1"))) == [("c1", "")]
    assert len(tries) == 2 and tries[0] == tries[1]
    verify_all(relay.accepted[0].body, records_for(keys, ("rsa", e)))


# --- keys that fail the start ----------------------------------------------------------

def failed_start(start_service, cfg, **kw):
    svc = start_service(cfg, ready=False, **kw)
    assert svc.wait() == 1
    return svc


def test_key_failures_stop_the_start(start_service, keys, tmp_path):
    d = str(tmp_path)
    short, _ = make_key(d, "rsa", bits=512)
    ec, _ = make_key(d, "ec")
    garbage = os.path.join(d, "garbage.pem")
    with open(garbage, "w") as f:
        f.write("-----BEGIN PRIVATE KEY-----\nnot base64 at all\n-----END PRIVATE KEY-----\n")
    encrypted = os.path.join(d, "encrypted.pem")
    subprocess.run(["openssl", "pkey", "-in", keys["rsa"][0], "-aes256", "-passout", "pass:x",
                    "-out", encrypted], check=True, capture_output=True)
    missing = os.path.join(d, "missing.pem")
    rsa, ed = keys["rsa"][0], keys["ed25519"][0]
    prefix = "init http server fail: mail.dkim.privateKeyFile: "
    cases = [
        ({"privateKeyFile": missing}, f"open {missing}: no such file or directory"),
        ({"privateKeyFile": d}, f"read {d}: is a directory"),
        ({"privateKeyFile": garbage}, f"{garbage}: not a PEM private key without a passphrase"),
        ({"privateKeyFile": encrypted}, f"{encrypted}: not a PEM private key without a passphrase"),
        ({"privateKeyFile": ec}, f"{ec}: a EC key, neither RSA nor Ed25519"),
        ({"privateKeyFile": short}, f"{short}: an RSA key of 512 bits, under 1024"),
        ({"privateKeyFile": ed, "algorithm": "rsa-sha256"}, f"{ed}: an Ed25519 key, not for rsa-sha256"),
        ({"privateKeyFile": rsa, "algorithm": "ed25519-sha256"},
         f"{rsa}: an RSA key, not for ed25519-sha256"),
    ]
    for change, line in cases:
        e = {"domain": "example.org", "selector": "s1", "privateKeyFile": rsa}
        e.update(change)
        # The bad entry second: every entry is checked.
        svc = failed_start(start_service, config([entry(keys, "ed25519"), e]))
        lines = svc.lines()
        assert lines[-1] == prefix + line + "\n", (change, lines)
        assert not any(l.startswith("listening") for l in lines)


@pytest.mark.parametrize("change, line", [
    ({"domain": ""}, "mail.dkim.domain: must be a domain name"),
    ({"domain": "example..org"}, "mail.dkim.domain: must be a domain name"),
    ({"domain": "exa mple.org"}, "mail.dkim.domain: must be a domain name"),
    ({"domain": "-example.org"}, "mail.dkim.domain: must be a domain name"),
    ({"selector": ""}, "mail.dkim.selector: must be a DNS label or labels"),
    ({"selector": "s1;x=y"}, "mail.dkim.selector: must be a DNS label or labels"),
    ({"selector": "s1\r\nX: y"}, "mail.dkim.selector: must be a DNS label or labels"),
    ({"algorithm": "rsa-sha1"}, "mail.dkim.algorithm: must be rsa-sha256 or ed25519-sha256"),
    ({"privateKeyFile": ""}, "mail.dkim.privateKeyFile: no file named"),
])
def test_bad_entries_fail_the_load(start_service, keys, change, line):
    e = entry(keys, "rsa")
    e.update(change)
    svc = failed_start(start_service, config(e))
    assert svc.lines()[-1] == f"init config fail : {line} \n", svc.lines()


def test_unreadable_key_file(start_service, keys):
    """As an unprivileged user (root reads any file), from a folder it may
    enter: the configuration readable, the key not."""
    d = tempfile.mkdtemp(prefix="mn-dkim.")
    try:
        os.chmod(d, 0o755)
        path = os.path.join(d, "locked.pem")
        shutil.copy(keys["rsa"][0], path)
        os.chmod(path, 0o600)
        conf = os.path.join(d, "c.json")
        with open(conf, "w") as f:
            json.dump(config({"domain": "example.org", "selector": "s1", "privateKeyFile": path}), f)
        os.chmod(conf, 0o644)
        # The checkout may lie under a folder only root may enter: the user
        # runs a copy of the binary from the folder it may enter.
        program = os.path.join(d, "mailnotify")
        shutil.copy(binary(), program)
        os.chmod(program, 0o755)
        svc = failed_start(start_service, None, args=["-c", conf], program=program,
                           preexec=lambda: (os.setgid(65534), os.setuid(65534)))
        assert svc.lines()[-1] == (f"init http server fail: mail.dkim.privateKeyFile: open {path}: "
                                   "permission denied\n"), svc.lines()
    finally:
        shutil.rmtree(d, ignore_errors=True)


def test_the_key_is_never_logged(service, keys):
    """Neither a line of the key file nor its base64 text in the log, even
    when the file is the configuration's own error."""
    e = entry(keys, "rsa")
    with LimitedRelay() as relay:
        svc = service(config(e))
        mail_request.send(svc, mail("c1"))
    key_lines = [l for l in open(keys["rsa"][0]).read().splitlines() if "-----" not in l]
    log = svc.log()
    assert relay.accepted and all(l not in log for l in key_lines)
