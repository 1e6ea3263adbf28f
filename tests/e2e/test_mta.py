"""Rich mail (mail.mime) into a real MTA: Postfix, run from files this test
writes in a temporary folder, as processes the test starts and stops inside
its network namespace, takes a mail with an HTML body and a 5 MiB attachment
over STARTTLS with AUTH PLAIN (Cyrus sasldb) and stores it in a mailbox
file, which is compared with what was sent.

Exim is not run: Debian's exim4-daemon-light and postfix conflict (each is
the mail-transport-agent), so both cannot be installed at once."""

import base64
import email
import email.policy
import grp
import json
import os
import pwd
import shutil
import subprocess
import tempfile
import time

import pytest

USER = "ops@example.org"
PASSWORD = "Default-Secret-7"

MAIN_CF = """\
compatibility_level = 3.6
queue_directory = {d}/queue
data_directory = {d}/data
daemon_directory = /usr/lib/postfix/sbin
command_directory = /usr/sbin
shlib_directory = /usr/lib/postfix
mail_owner = postfix
setgid_group = postdrop
myhostname = mx.test
mydestination =
alias_maps =
alias_database =
notify_classes =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
local_header_rewrite_clients =
maillog_file = /dev/stdout
smtpd_relay_restrictions = permit_sasl_authenticated, reject_unauth_destination
virtual_mailbox_domains = example.org
virtual_mailbox_base = {d}/mail
virtual_mailbox_maps = static:mailbox
virtual_uid_maps = static:{uid}
virtual_gid_maps = static:{gid}
virtual_minimum_uid = 1
virtual_mailbox_limit = 0
message_size_limit = 52428800
smtpd_tls_cert_file = {cert}
smtpd_tls_key_file = {key}
smtpd_tls_security_level = may
smtpd_tls_loglevel = 1
smtpd_tls_auth_only = yes
smtpd_sasl_auth_enable = yes
smtpd_sasl_type = cyrus
smtpd_sasl_path = smtpd
biff = no
"""

MASTER_CF = """\
smtp      inet  n - n - - smtpd
pickup    unix  n - n 60 1 pickup
cleanup   unix  n - n - 0 cleanup
qmgr      unix  n - n 300 1 qmgr
tlsmgr    unix  - - n 1000 1 tlsmgr
rewrite   unix  - - n - - trivial-rewrite
bounce    unix  - - n - 0 bounce
defer     unix  - - n - 0 bounce
trace     unix  - - n - 0 bounce
verify    unix  - - n - 1 verify
flush     unix  n - n 1000 0 flush
proxymap  unix  - - n - - proxymap
smtp      unix  - - n - - smtp
relay     unix  - - n - - smtp
showq     unix  n - n - - showq
error     unix  - - n - - error
retry     unix  - - n - - error
discard   unix  - - n - - discard
local     unix  - n n - - local
virtual   unix  - n n - - virtual
anvil     unix  - - n - 1 anvil
scache    unix  - - n - 1 scache
postlog   unix-dgram n - n - 1 postlogd
"""

QUEUE_DIRS = ["active", "bounce", "corrupt", "defer", "deferred", "flush", "hold", "incoming",
              "private", "saved", "trace"]


class Postfix:
    """Postfix on 127.0.0.1:25 storing every mail for example.org in one
    mbox file; its folder is world-traversable (the daemons run as the
    postfix user) and removed afterwards."""

    def __init__(self, cert):
        self.dir = tempfile.mkdtemp(prefix="mn-postfix.")
        os.chmod(self.dir, 0o755)
        self.mailbox = os.path.join(self.dir, "mail", "mailbox")
        self._cert = cert
        self._proc = None

    def _write(self):
        d = self.dir
        pf = pwd.getpwnam("postfix")
        postdrop = grp.getgrnam("postdrop").gr_gid
        # Debian's smtpd reads its Cyrus settings from the configuration
        # folder's sasl/smtpd.conf.
        for sub in ["conf", "conf/sasl", "queue", "data", "mail", "sasl", "tls"]:
            os.mkdir(os.path.join(d, sub))
            os.chmod(os.path.join(d, sub), 0o755)
        # smtpd reads the key as root at start; a copy of our own keeps the
        # CA's folder as it is.
        cert, key = (shutil.copy(p, os.path.join(d, "tls")) for p in self._cert)
        for sub in QUEUE_DIRS:
            path = os.path.join(d, "queue", sub)
            os.mkdir(path, 0o700)
            os.chown(path, pf.pw_uid, pf.pw_gid)
        for sub, mode in [("maildrop", 0o730), ("public", 0o710)]:
            path = os.path.join(d, "queue", sub)
            os.mkdir(path)
            os.chown(path, pf.pw_uid, postdrop)
            os.chmod(path, mode)
        os.mkdir(os.path.join(d, "queue", "pid"))
        for sub in ["data", "mail"]:
            os.chown(os.path.join(d, sub), pf.pw_uid, pf.pw_gid)
        sasldb = os.path.join(d, "sasl", "sasldb2")
        user, realm = USER.split("@")
        subprocess.run(["saslpasswd2", "-p", "-c", "-f", sasldb, "-u", realm, user],
                       input=PASSWORD.encode(), check=True)
        os.chown(sasldb, pf.pw_uid, pf.pw_gid)
        with open(os.path.join(d, "conf", "sasl", "smtpd.conf"), "w") as f:
            f.write(f"pwcheck_method: auxprop\nauxprop_plugin: sasldb\nmech_list: PLAIN\n"
                    f"sasldb_path: {sasldb}\n")
        os.chmod(os.path.join(d, "conf", "sasl", "smtpd.conf"), 0o644)
        with open(os.path.join(d, "conf", "main.cf"), "w") as f:
            f.write(MAIN_CF.format(d=d, uid=pf.pw_uid, gid=pf.pw_gid, cert=cert, key=key))
        with open(os.path.join(d, "conf", "master.cf"), "w") as f:
            f.write(MASTER_CF)

    def __enter__(self):
        self._write()
        self._log = open(os.path.join(self.dir, "maillog"), "wb")
        self._proc = subprocess.Popen(["postfix", "-c", os.path.join(self.dir, "conf"), "start-fg"],
                                      stdout=self._log, stderr=subprocess.STDOUT)
        deadline = time.time() + 30
        while b"daemon started" not in self.log():
            assert self._proc.poll() is None and time.time() < deadline, self.log().decode()
            time.sleep(0.1)
        return self

    def log(self):
        with open(os.path.join(self.dir, "maillog"), "rb") as f:
            return f.read()

    def wait_delivered(self, count, timeout=60):
        deadline = time.time() + timeout
        while self.log().count(b"status=sent") < count:
            assert time.time() < deadline, self.log().decode()
            time.sleep(0.1)

    def __exit__(self, *exc):
        subprocess.run(["postfix", "-c", os.path.join(self.dir, "conf"), "stop"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self._proc.wait(30)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait()
        self._log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def mbox_messages(path):
    """The messages of an mbox file, each without its From_ line, with CR LF
    line ends and ">From " unquoted (Postfix quotes every "From " line)."""
    with open(path, "rb") as f:
        data = f.read()
    out = []
    for chunk in data.split(b"\nFrom ")[0:]:
        lines = chunk.split(b"\n")[1:]
        if lines and lines[-1] == b"":
            lines = lines[:-1]
        if lines and lines[-1] == b"":
            lines = lines[:-1]  # the empty line mbox puts between messages
        lines = [l[1:] if l.startswith(b">From ") else l for l in lines]
        out.append(b"\r\n".join(lines) + b"\r\n")
    return out


@pytest.mark.skipif(shutil.which("postfix") is None or shutil.which("saslpasswd2") is None,
                    reason="postfix and sasl2-bin (scripts/install-deps) are not installed")
def test_postfix_stores_html_and_a_5_mib_attachment_unchanged(service, ca):
    big = os.urandom(5 << 20)
    html = "<html><body><p>Report for Zoë: " + "ok " * 50 + "</p></body></html>\n"
    with Postfix(ca.issue(["localhost"])) as mta:
        svc = service({"http": {"port": "8080"},
                       "mail": {"enable": True, "mime": True, "ehloName": "mn.example.net",
                                "sender": [{"protocol": "smtp", "name": "Ops", "user": USER,
                                            "password": PASSWORD, "server": "localhost",
                                            "token": ""}]}})
        mail = {"callbackParameter": "c1", "to": "ann@example.org", "subject": "Report ✓",
                "content": "See the report.\n", "html": html,
                "attachments": [{"filename": "report.bin", "contentType": "application/octet-stream",
                                 "content": base64.b64encode(big).decode()}]}
        status, _, reply = svc.post("/notification/mail/send",
                                    json.dumps({"requestId": "r", "inputs": [mail]}).encode())
        assert status == 200
        assert json.loads(reply)["resultMessage"] == "", (reply, mta.log().decode()[-3000:])
        mta.wait_delivered(1)
        assert b"TLS connection established from localhost" in mta.log()
        assert b"sasl_method=PLAIN" in mta.log()
        [stored] = mbox_messages(mta.mailbox)

    # Postfix prepends its trace fields; from "To:" on the mail is as sent.
    at = stored.index(b"\r\nTo:ann@example.org\r\n") + 2
    trace, sent = stored[:at], stored[at:]
    for line in trace.split(b"\r\n")[:-1]:
        assert line.startswith((b"Return-Path:", b"X-Original-To:", b"Delivered-To:", b"Received:",
                                b" ", b"\t")), line
    for line in sent.split(b"\r\n"):
        assert len(line) <= 78 and line.isascii(), line
    msg = email.message_from_bytes(sent, policy=email.policy.default)
    assert str(msg["Subject"]) == "Report ✓"
    assert msg.get_body(("html",)).get_content().replace("\r\n", "\n") == html
    assert msg.get_body(("plain",)).get_content().replace("\r\n", "\n") == "See the report.\n"
    [att] = list(msg.iter_attachments())
    assert att.get_filename() == "report.bin"
    # The Base64 text itself is unchanged: lines of 76 of the standard form.
    encoded = base64.b64encode(big)
    want = b"\r\n".join(encoded[i:i + 76] for i in range(0, len(encoded), 76))
    assert att.get_payload().encode().rstrip(b"\r\n") == want
    assert att.get_payload(decode=True) == big
