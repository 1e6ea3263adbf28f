"""Real MTAs: Postfix and Exim, each run from files this test writes in a
temporary folder, as processes the test starts and stops inside its network
namespace, take a mail with an HTML body and a 5 MiB attachment over
STARTTLS with AUTH PLAIN and store it in a mailbox file, which is compared
with what was sent; and a batch over reused sessions, of which they never
see more at once than `sessions`.

Debian's exim4-daemon-light conflicts with postfix (each is the
mail-transport-agent), so scripts/install-deps unpacks its .deb into a folder
of its own instead of installing it, and Exim runs from there."""

import base64
import email
import email.policy
import grp
import json
import os
import pwd
import re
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


class Mta:
    """What both MTAs share: a world-traversable folder of their own (the
    daemons deliver as another user), removed afterwards, with the mailbox
    every mail for example.org goes to; a foreground daemon, whose output
    goes to the file _out. A subclass names its folder's prefix, the log
    line that marks one delivery, and how to write its files, start and stop."""

    prefix = None
    delivered = None
    # Sessions a new one's start may be logged ahead of the end of: an MTA
    # that logs a session's end only after its reply to QUIT went out lets
    # the client's next connection be logged first.
    log_lag = 0

    def __init__(self, cert):
        self.dir = tempfile.mkdtemp(prefix=self.prefix)
        os.chmod(self.dir, 0o755)
        self.mailbox = os.path.join(self.dir, "mail", "mailbox")
        self._cert = cert
        self._proc = None

    def errors(self):
        return self.log().decode(errors="replace")

    def _wait_started(self):
        deadline = time.time() + 30
        while b"daemon started" not in self.log():
            assert self._proc.poll() is None and time.time() < deadline, self.errors()
            time.sleep(0.1)

    def wait_delivered(self, count, timeout=60):
        deadline = time.time() + timeout
        while self.log().count(self.delivered) < count:
            assert time.time() < deadline, self.errors()
            time.sleep(0.1)

    def __exit__(self, *exc):
        self._stop()
        try:
            self._proc.wait(30)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait()
        self._out.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Postfix(Mta):
    """Postfix on 127.0.0.1:25 storing every mail for example.org in one
    mbox file."""

    prefix = "mn-postfix."
    delivered = b"status=sent"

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
        self._out = open(os.path.join(self.dir, "maillog"), "wb")
        self._proc = subprocess.Popen(["postfix", "-c", os.path.join(self.dir, "conf"), "start-fg"],
                                      stdout=self._out, stderr=subprocess.STDOUT)
        self._wait_started()
        return self

    def log(self):
        with open(os.path.join(self.dir, "maillog"), "rb") as f:
            return f.read()

    trace_fields = (b"Return-Path:", b"X-Original-To:", b"Delivered-To:", b"Received:")

    def assert_tls_and_plain(self):
        assert b"TLS connection established from localhost" in self.log()
        assert b"sasl_method=PLAIN" in self.log()

    def most_connections(self):
        # Every smtpd logs the start and the end of its client's session.
        most = now = 0
        for line in self.log().split(b"\n"):
            if b"/smtpd[" not in line:
                continue
            if b": connect from " in line:
                now += 1
                most = max(most, now)
            elif b": disconnect from " in line:
                now -= 1
        return most

    def _stop(self):
        subprocess.run(["postfix", "-c", os.path.join(self.dir, "conf"), "stop"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


EXIM = "/var/cache/mailnotify-exim4/root/usr/sbin/exim4"

# The @NAME@ fields are filled in; "$" belongs to Exim. exim_path is where
# Exim re-executes itself to deliver, in place of the compiled-in
# /usr/sbin/exim4.
EXIM_CONF = r"""
primary_hostname = mx.test
exim_path = @EXIM@
keep_environment =
spool_directory = @D@/spool
log_file_path = @D@/log/%slog
pid_file_path = @D@/exim.pid
local_interfaces = 127.0.0.1
# A line for each session's start and end (the connection counts), and for
# each DKIM signature checked, with its result.
log_selector = +smtp_connection +dkim_verbose
disable_ipv6 = true
host_lookup =
rfc1413_hosts =
message_size_limit = 50M
tls_advertise_hosts = *
tls_certificate = @CERT@
tls_privatekey = @KEY@
auth_advertise_hosts = ${if eq{$tls_in_cipher}{}{}{*}}
acl_smtp_rcpt = acl_rcpt

begin acl
acl_rcpt:
  accept authenticated = *
  deny message = authentication required

begin routers
mailbox:
  driver = accept
  domains = example.org
  transport = mailbox

begin transports
mailbox:
  driver = appendfile
  file = @D@/mail/mailbox
  user = nobody
  group = nogroup
  mode = 0600
  return_path_add
  envelope_to_add
  delivery_date_add

begin authenticators
plain:
  driver = plaintext
  public_name = PLAIN
  server_prompts = :
  server_condition = ${if and{{eq{$auth2}{@USER@}}{crypteq{$auth3}{\N@HASH@\N}}}}
  server_set_id = $auth2
"""


class Exim(Mta):
    """Debian's Exim, unpacked by scripts/install-deps, as a foreground
    daemon on 127.0.0.1:25 storing every mail for example.org in one mbox
    file.

    The binary looks up its compiled-in user Debian-exim at start, which only
    its package's install would create, so it runs in a mount namespace where
    /etc/passwd and /etc/group are copies that also name Debian-exim (as
    nobody's ids), and where /etc/resolv.conf names 127.0.0.1, for a
    LocalDns there. Mail is delivered as nobody, since root is never a
    delivery user."""

    prefix = "mn-exim."
    delivered = b" Completed"
    log_lag = 1

    def _write(self):
        d = self.dir
        nobody = pwd.getpwnam("nobody")
        for sub in ["spool", "log", "mail", "tls", "etc"]:
            os.mkdir(os.path.join(d, sub))
            os.chmod(os.path.join(d, sub), 0o755)
            if sub != "etc":
                os.chown(os.path.join(d, sub), nobody.pw_uid, nobody.pw_gid)
        # Exim reads the key as its own user.
        cert, key = (shutil.copy(p, os.path.join(d, "tls")) for p in self._cert)
        for path in (cert, key):
            os.chown(path, nobody.pw_uid, nobody.pw_gid)
        os.chmod(key, 0o600)
        ids = f"{nobody.pw_uid}:{nobody.pw_gid}"
        for name, line in [("passwd", f"Debian-exim:x:{ids}::/nonexistent:/usr/sbin/nologin\n"),
                           ("group", f"Debian-exim:x:{nobody.pw_gid}:\n")]:
            with open(f"/etc/{name}") as src, open(os.path.join(d, "etc", name), "w") as dst:
                dst.write(src.read() + line)
        # Its DNS lookups (the DKIM keys') go to the test's own server, if any.
        with open(os.path.join(d, "etc", "resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\noptions attempts:1 timeout:2\n")
        # Only the password's crypt(3) hash goes into the configuration.
        hashed = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=PASSWORD.encode(),
                                capture_output=True, check=True).stdout.decode().strip()
        conf = EXIM_CONF
        for name, value in [("D", d), ("EXIM", EXIM), ("CERT", cert), ("KEY", key), ("USER", USER),
                            ("HASH", hashed)]:
            conf = conf.replace(f"@{name}@", value)
        # Exim refuses a configuration file that is not root's or that others
        # may write.
        self.conf = os.path.join(d, "exim.conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        os.chmod(self.conf, 0o644)

    def __enter__(self):
        self._write()
        self._out = open(os.path.join(self.dir, "stderr"), "wb")
        etc = os.path.join(self.dir, "etc")
        # unshare and sh exec in turn, so the pid is Exim's own; -odf has the
        # receiving process deliver at once.
        self._proc = subprocess.Popen(
            ["unshare", "-m", "--", "sh", "-c",
             'mount --bind "$1/passwd" /etc/passwd && mount --bind "$1/group" /etc/group && '
             'mount --bind "$1/resolv.conf" /etc/resolv.conf && shift && exec "$@"', "sh", etc, EXIM, "-C", self.conf, "-bdf", "-oX", "25", "-odf"],
            stdout=self._out, stderr=subprocess.STDOUT)
        self._wait_started()
        return self

    def log(self):
        try:
            with open(os.path.join(self.dir, "log", "mainlog"), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def errors(self):
        out = b""
        for name in ["stderr", "log/paniclog", "log/rejectlog", "log/mainlog"]:
            try:
                with open(os.path.join(self.dir, name), "rb") as f:
                    out += f.read()
            except FileNotFoundError:
                pass
        return out.decode(errors="replace")

    trace_fields = (b"Return-path:", b"Envelope-to:", b"Delivery-date:", b"Received:")

    def assert_tls_and_plain(self):
        # The arrival line: P=esmtpsa is ESMTP with TLS and AUTH, X= the
        # cipher, A= the authenticator and the id it set.
        [arrival] = [l for l in self.log().split(b"\n") if b" <= " in l]
        fields = arrival.split(b" ")
        assert b"P=esmtpsa" in fields and b"A=plain:" + USER.encode() in fields, arrival
        assert any(f.startswith(b"X=TLS") for f in fields), arrival

    def most_connections(self):
        # With +smtp_connection each session's start and end are logged.
        # The "connection count" of a start is not the figure: it counts the
        # receiving processes, which live on after QUIT to deliver.
        most = now = 0
        for line in self.log().split(b"\n"):
            if b"(TCP/IP connection count = " in line:
                now += 1
                most = max(most, now)
            elif re.search(rb"SMTP connection from .* (closed by|lost)|timeout on connection from",
                           line):
                now -= 1
        return most

    def _stop(self):
        self._proc.terminate()


def mbox_messages(path):
    """The messages of an mbox file, each without its From_ line, with CR LF
    line ends and ">From " unquoted (Postfix and Exim both quote a line that
    starts "From ")."""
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


MTAS = [
    pytest.param(Postfix, id="postfix", marks=pytest.mark.skipif(
        shutil.which("postfix") is None or shutil.which("saslpasswd2") is None,
        reason="postfix and sasl2-bin (scripts/install-deps) are not installed")),
    pytest.param(Exim, id="exim", marks=pytest.mark.skipif(
        not os.access(EXIM, os.X_OK), reason=f"{EXIM} (scripts/install-deps) is not unpacked")),
]


@pytest.mark.parametrize("mta_class", MTAS)
def test_mta_stores_html_and_a_5_mib_attachment_unchanged(service, ca, mta_class):
    big = os.urandom(5 << 20)
    html = "<html><body><p>Report for Zoë: " + "ok " * 50 + "</p></body></html>\n"
    with mta_class(ca.issue(["localhost"])) as mta:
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
        mta.assert_tls_and_plain()
        [stored] = mbox_messages(mta.mailbox)

    # The MTA prepends its trace fields; from "To:" on the mail is as sent.
    at = stored.index(b"\r\nTo:ann@example.org\r\n") + 2
    trace, sent = stored[:at], stored[at:]
    for line in trace.split(b"\r\n")[:-1]:
        assert line.startswith(mta_class.trace_fields + (b" ", b"\t")), line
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


class LocalDns:
    """dnsmasq on 127.0.0.1:53 answering the TXT records given ({name:
    text}) and nothing else: no upstream servers, no hosts file. A record
    longer than a TXT string's 255 octets goes out as several strings, which
    a DKIM verifier joins."""

    def __init__(self, records):
        self._records = records
        self._proc = None

    def __enter__(self):
        args = ["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                "--no-hosts", "--no-poll", "--pid-file=", "--port=53",
                "--listen-address=127.0.0.1", "--bind-interfaces", "--log-facility=-",
                "--log-queries"]
        for name, text in self._records.items():
            parts = [text[i:i + 255] for i in range(0, len(text), 255)]
            args.append("--txt-record=" + ",".join([name] + parts))
        self._proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.time() + 10
        while not _udp_bound(53):
            assert self._proc.poll() is None and time.time() < deadline, self._proc.stderr.read()
            time.sleep(0.05)
        return self

    def __exit__(self, *exc):
        self._proc.terminate()
        self._proc.wait(10)
        self._proc.stderr.close()


def _udp_bound(port):
    with open("/proc/net/udp") as f:
        return any(line.split()[1].endswith(f":{port:04X}") for line in f.readlines()[1:])


def dkim_key(directory, kind):
    """A PEM key file made by openssl genpkey, and its TXT record's text."""
    path = os.path.join(directory, f"{kind}.pem")
    algorithm = ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"] if kind == "rsa" \
        else ["-algorithm", "ed25519"]
    subprocess.run(["openssl", "genpkey", "-out", path] + algorithm, check=True, capture_output=True)
    os.chmod(path, 0o644)
    der = subprocess.run(["openssl", "pkey", "-in", path, "-pubout", "-outform", "DER"],
                         check=True, capture_output=True).stdout
    public = der[-32:] if kind == "ed25519" else der  # RFC 8463: the bare key
    return path, f"v=DKIM1; k={kind}; p={base64.b64encode(public).decode()}"


@pytest.mark.skipif(not os.access(EXIM, os.X_OK) or shutil.which("dnsmasq") is None,
                    reason=f"{EXIM} or dnsmasq (scripts/install-deps) is not there")
@pytest.mark.parametrize("mime", [False, True], ids=["plain", "mime"])
def test_exim_verifies_rsa_and_ed25519_signatures(service, ca, tmp_path, mime):
    """Exim as the receiving MTA checks both signatures of every mail,
    with the keys from a test DNS, over reused sessions in BDAT chunks, and
    logs each result; the signature of a key not published there is logged
    as such, so the lookups did go to that DNS."""
    keys = tmp_path / "keys"
    keys.mkdir()
    rsa, rsa_txt = dkim_key(str(keys), "rsa")
    ed, ed_txt = dkim_key(str(keys), "ed25519")
    records = {"rsa2026._domainkey.example.org": rsa_txt,
               "ed2026._domainkey.example.org": ed_txt}
    mails = [{"callbackParameter": f"c{i}", "to": "ann@example.org", "subject": f"Report {i} ✓",
              "content": f"Line one of {i}\n.dot line\n"} for i in range(3)]
    if mime:
        for m in mails:
            m.update({"html": "<p>Hello</p>\n", "cc": "Bob <bob@example.org>",
                      "attachments": [{"filename": "a.txt", "contentType": "text/plain",
                                       "content": base64.b64encode(b"attached\n" * 40).decode()}]})
    with LocalDns(records), Exim(ca.issue(["localhost"])) as mta:
        svc = service({"http": {"port": "8080"},
                       "mail": {"enable": True, "mime": mime, "ehloName": "mn.example.net",
                                "reuse": {"sessions": 1},
                                "dkim": [{"domain": "example.org", "selector": "rsa2026",
                                          "privateKeyFile": rsa, "algorithm": "rsa-sha256"},
                                         {"domain": "example.org", "selector": "ed2026",
                                          "privateKeyFile": ed, "algorithm": "ed25519-sha256"},
                                         {"domain": "example.org", "selector": "unpublished",
                                          "privateKeyFile": rsa}],
                                "sender": [{"protocol": "smtp", "name": "Ops", "user": USER,
                                            "password": PASSWORD, "server": "localhost",
                                            "token": ""}]}})
        status, _, reply = svc.post("/notification/mail/send",
                                    json.dumps({"requestId": "r", "inputs": mails}).encode())
        assert status == 200
        assert json.loads(reply)["resultMessage"] == "", (reply, mta.errors()[-3000:])
        mta.wait_delivered(len(mails))
        log = mta.log().decode()
    # Each mail in BDAT (K in Exim's arrival line), with a verified signer.
    arrivals = [l for l in log.split("\n") if " <= " in l]
    assert len(arrivals) == len(mails), log
    assert all(" K " in l and " DKIM=example.org" in l for l in arrivals), log
    # Exim gives an Ed25519 signature's size (b=512), not the key's.
    for selector, bits, result in [("rsa2026", "a=rsa-sha256 b=2048", "verification succeeded"),
                                   ("ed2026", "a=ed25519-sha256 b=512", "verification succeeded"),
                                   ("unpublished", "a=rsa-sha256 b=2048",
                                    "invalid - public key record (currently?) unavailable")]:
        lines = re.findall(rf"DKIM: d=example\.org s={selector} c=relaxed/relaxed {bits} "
                           rf"t=\d+ \[{re.escape(result)}\]", log)
        assert len(lines) == len(mails), (selector, log)
    assert "verification failed" not in log, log


@pytest.mark.parametrize("mta_class", MTAS)
def test_mta_sees_no_more_connections_than_sessions(service, ca, mta_class):
    # A mixed batch: plain mails and mails with an attachment, so sessions
    # finish at different times; each session quits after three mails while
    # the batch's other mails wait for its place.
    with mta_class(ca.issue(["localhost"])) as mta:
        svc = service({"http": {"port": "8080"},
                       "mail": {"enable": True, "mime": True,
                                "reuse": {"sessions": 4, "idleSeconds": 30,
                                          "mailsPerSession": 3},
                                "sender": [{"protocol": "smtp", "name": "Ops", "user": USER,
                                            "password": PASSWORD, "server": "localhost",
                                            "token": ""}]}})
        attachment = base64.b64encode(os.urandom(256 << 10)).decode()
        mails = []
        for i in range(30):
            mail = {"callbackParameter": f"m{i}", "to": f"u{i}@example.org",
                    "subject": f"Batch {i}", "content": f"Mail {i}.\n"}
            if i % 3 == 0:
                mail["attachments"] = [{"filename": "a.bin", "content": attachment,
                                        "contentType": "application/octet-stream"}]
            mails.append(mail)
        status, _, reply = svc.post("/notification/mail/send",
                                    json.dumps({"requestId": "r", "inputs": mails}).encode(),
                                    timeout=120)
        assert status == 200
        assert json.loads(reply)["resultMessage"] == "", (reply, mta.log().decode()[-3000:])
        mta.wait_delivered(30)
        svc.stop()
        most = mta.most_connections()
        print(f"{mta_class.__name__}: at most {most} connections at once")
        assert 2 <= most <= 4 + mta_class.log_lag, mta.errors()[-3000:]
