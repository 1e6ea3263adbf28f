"""The mail-send route end to end: requests over HTTP, mails to SMTP peers,
the exact reply bytes, the log, the body bound, and `make run`'s sink.

The default sender is "notify@localhost" on "localhost"; the peers on port 25
take AUTH PLAIN over the plain connection, as a client allows for localhost.
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from peers import CA, MailServer
from service import REPO, WAIT, binary

ROUTE = "/notification/mail/send"
USER = "notify@localhost"
PASSWORD = "Sink-Password-1"
OWN_USER = "own@example.org"
OWN_PASSWORD = "Own-Password-Zq9"
JSON_TYPE = "application/json"
SNIFFED_TYPE = "text/plain; charset=utf-8"


def config(port="8080"):
    return {"http": {"port": port, "token": ""},
            "mail": {"enable": True,
                     "sender": [{"protocol": "smtp", "name": "Notifier", "user": USER,
                                 "password": PASSWORD, "server": "localhost", "token": ""}]}}


def mail(tag, to, **fields):
    m = {"callbackParameter": tag, "to": to, "subject": "Hello", "content": "Body text"}
    m.update(fields)
    return m


def request(*mails) -> bytes:
    return json.dumps({"requestId": "r1", "inputs": list(mails)}, separators=(",", ":")).encode()


def post(svc, body: bytes):
    status, headers, reply = svc.post(ROUTE, body)
    assert status == 200
    return headers.get("Content-Type"), reply


def decode_failure(description: str) -> bytes:
    return ('{"resultCode":"1","resultMessage":"Param json unmarshal error : ' + description
            + '","results":{"outputs":[]}}').encode()


@pytest.fixture
def sink():
    with MailServer(25, auth=(USER, PASSWORD), auth_require_tls=False) as srv:
        yield srv


def test_mixed_outcomes_exact_reply(start_service, sink):
    """Mails that are handed over, fail the address test and fail at the
    server, in one request: one outcome each, in order, and the last
    failure's text as resultMessage."""
    svc = start_service(config())
    body = request(
        mail("m1", "ann@example.org"),
        mail("m2", "bob@example.org,bad-address"),
        # Its own account, which the server refuses.
        mail("m3", "cat@example.org", senderMail=OWN_USER, senderPassword=OWN_PASSWORD,
             senderMailServer="127.0.0.1"),
        mail("m4", "[dan@example.org,erin@example.org]"),
        # Passes the address test; the server refuses the display name.
        mail("m5", "Eve <eve@example.org>"),
        mail("m6", "fay@example.org", subject=""),
        mail("m7", "gus@example.org,"),
    )
    content_type, reply = post(svc, body)
    assert content_type == JSON_TYPE
    assert reply == (
        b'{"resultCode":"1","resultMessage":"Index: m7 ,mail:  validate fail","results":'
        b'{"outputs":[{"callbackParameter":"m1","errorCode":"0","errorMessage":""},'
        b'{"callbackParameter":"m2","errorCode":"1",'
        b'"errorMessage":"Index: m2 ,mail: bad-address validate fail"},'
        b'{"callbackParameter":"m3","errorCode":"1",'
        b'"errorMessage":"error: 535 5.7.8 Authentication credentials invalid"},'
        b'{"callbackParameter":"m4","errorCode":"0","errorMessage":""},'
        b'{"callbackParameter":"m5","errorCode":"1","errorMessage":'
        b'"error: 501 Syntax: RCPT TO: \\u003caddress\\u003e [SP \\u003cmail-parameters\\u003e]"},'
        b'{"callbackParameter":"m6","errorCode":"1","errorMessage":"error: subject is empty"},'
        b'{"callbackParameter":"m7","errorCode":"1",'
        b'"errorMessage":"Index: m7 ,mail:  validate fail"}]}}')
    assert [m.rcpt_tos for m in sink.messages] == [
        ["ann@example.org"], ["dan@example.org", "erin@example.org"]]
    svc.wait_log("Index: m7 ,mail:  validate fail\n")
    lines = svc.lines()
    assert "Index: m2 ,mail: bad-address validate fail\n" in lines
    assert "Index: m3 ,send mail error : 535 5.7.8 Authentication credentials invalid \n" in lines
    assert ("Index: m5 ,send mail error : 501 Syntax: RCPT TO: <address> [SP <mail-parameters>] \n"
            in lines)
    assert "Index: m6 ,send mail error : subject is empty \n" in lines


def test_success_reply(start_service, sink):
    svc = start_service(config())
    content_type, reply = post(svc, request(mail("only", "ann@example.org")))
    assert content_type == JSON_TYPE
    assert reply == (b'{"resultCode":"0","resultMessage":"","results":{"outputs":'
                     b'[{"callbackParameter":"only","errorCode":"0","errorMessage":""}]}}')
    [message] = sink.messages
    assert message.mail_from == USER and message.login == USER
    assert b"\r\nSubject:Hello\r\n" in message.data


@pytest.mark.parametrize("body, description", [
    (b"", "unexpected end of JSON input"),
    (b'{"inputs":[{"callbackParameter":"t","to":"ann@example.org"', "unexpected end of JSON input"),
    (request(mail("t", "ann@example.org")) + b" ]", "invalid character ']' after top-level value"),
    (request(mail("a", "ann@example.org"), mail(7, "bob@example.org")),
     "json: cannot unmarshal number into field MailInputObj.callbackParameter of type string"),
], ids=["empty", "truncated", "trailing-garbage", "wrong-kind-in-last-mail"])
def test_decode_failure(start_service, sink, body, description):
    """The whole request is refused: no mail goes out, not even the ones
    before the faulty value, and the server labels the reply by sniffing."""
    svc = start_service(config())
    content_type, reply = post(svc, body)
    assert content_type == SNIFFED_TYPE
    assert reply == decode_failure(description)
    assert sink.messages == []
    svc.wait_log(re.escape(f"Param json unmarshal error : {description} \n"))
    assert "Send mail param" not in svc.log()


def test_keys_in_other_cases(start_service, sink):
    svc = start_service(config())
    body = (b'{"INPUTS":[{"CallbackParameter":"k","TO":"[ann@example.org]","Subject":"Hi",'
            b'"CONTENT":"c","SSL":"n","unknown":{"to":"x"}}]}')
    _, reply = post(svc, body)
    assert json.loads(reply)["resultCode"] == "0", reply
    [message] = sink.messages
    assert message.rcpt_tos == ["ann@example.org"]
    assert b"\r\nSubject:Hi\r\n" in message.data


def test_ssl_flag(start_service, tmp_path):
    """Only "Y" and "y" choose implicit TLS on port 465."""
    ca = CA(tmp_path / "ca")
    cert = ca.issue(["localhost", "127.0.0.1", "::1"])
    values = {"y": 465, "Y": 465, "YES": 25, "1": 25, "true": 25, "N": 25, "Y ": 25, "": 25,
              None: 25}
    svc = start_service(config(), env={"SSL_CERT_FILE": str(ca.cert_path)})
    mails = []
    for i, value in enumerate(values):
        fields = {} if value is None else {"ssl": value}
        mails.append(mail(f"s{i}", f"r{i}@example.org", **fields))
    with MailServer(25, auth=(USER, PASSWORD), auth_require_tls=False) as plain, \
            MailServer(465, cert=cert, implicit_tls=True, auth=(USER, PASSWORD)) as tls:
        _, reply = post(svc, request(*mails))
    assert json.loads(reply)["resultCode"] == "0", reply
    port_of = {}
    for port, server in ((25, plain), (465, tls)):
        for message in server.messages:
            port_of[message.rcpt_tos[0]] = port
    assert port_of == {f"r{i}@example.org": port for i, port in enumerate(values.values())}


def test_password_blanked_in_log(start_service):
    svc = start_service(config())
    body = (b'{"inputs":[{"callbackParameter":"p","senderMail":"' + OWN_USER.encode()
            + b'","SenderPassword":"' + OWN_PASSWORD.encode()
            + b'","senderMailServer":"localhost","to":"ann@example.org",'
            b'"subject":"s","content":"c"}]}')
    with MailServer(25, auth=(OWN_USER, OWN_PASSWORD), auth_require_tls=False) as srv:
        _, reply = post(svc, body)
    assert json.loads(reply)["resultCode"] == "0", reply
    assert srv.auths == [("", OWN_USER, OWN_PASSWORD)]
    logged = body.decode().replace(f'"SenderPassword":"{OWN_PASSWORD}"', '"SenderPassword":""')
    svc.wait_log(f"use param server:localhost user:{OWN_USER} \n")  # logged after the body
    assert f"Send mail param: {logged} \n" in svc.lines()
    assert OWN_PASSWORD not in svc.log()


def test_body_over_32_mib(start_service, sink):
    """A body just over the bound is refused without a mail; the service goes on."""
    svc = start_service(config())
    limit = 32 << 20
    head = b'{"inputs":[' + json.dumps(mail("big", "ann@example.org")).encode() + b'],"x":"'
    body = head + b"x" * (limit + 1 - len(head) - 2) + b'"}'
    assert len(body) == limit + 1
    content_type, reply = post(svc, body)
    assert content_type == JSON_TYPE
    assert reply == (b'{"resultCode":"1","resultMessage":"request body exceeds 33554432 bytes",'
                     b'"results":{"outputs":[]}}')
    svc.wait_log("Param body refused : request body exceeds 33554432 bytes\n")
    assert "Send mail param" not in svc.log()
    assert sink.messages == []
    _, reply = post(svc, request(mail("after", "ann@example.org")))
    assert json.loads(reply)["resultCode"] == "0", reply
    assert len(sink.messages) == 1


# -- make run: scripts/run-dev with its development sink ----------------------

RUN_DEV = REPO / "scripts" / "run-dev"


def port_open(port: int) -> bool:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def wait_until(condition, what: str) -> None:
    deadline = time.monotonic() + WAIT
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def as_from_a_terminal(then=None) -> None:
    """In the child before exec: Ctrl-C and Ctrl-\\ back to their default
    actions. A test run started in the background (`make test &`, nohup)
    ignores SIGINT, and an ignored signal stays ignored in every program
    started below it: the imitated Ctrl-C would then stop nothing."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGQUIT, signal.SIG_DFL)
    if then:
        then()


class RunDev:
    """scripts/run-dev in a session of its own, so that a Ctrl-C can be
    imitated by signalling its process group."""

    def __init__(self, tmp_path: Path, preexec=None, run_dev: Path = RUN_DEV,
                 program: str = ""):
        self.still_running = ""
        self.mail_dir = tmp_path / "mail"
        self.config = tmp_path / "config.json"
        self.config.write_text(json.dumps(config()))
        env = dict(os.environ, MAILNOTIFY_MAIL_DIR=str(self.mail_dir))
        self.proc = subprocess.Popen([str(run_dev), program or binary(), str(self.config)],
                                     cwd=tmp_path,
                                     env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, start_new_session=True,
                                     preexec_fn=lambda: as_from_a_terminal(preexec))

    def interrupt(self) -> int:
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGINT)
        return self.wait()

    def wait(self) -> int:
        try:
            self.proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            # What was still running tells which part failed to stop.
            ps = subprocess.run(["ps", "-o", "pid,stat,wchan:20,args", "-s", str(self.proc.pid)],
                                capture_output=True, text=True)
            self.still_running = ps.stdout
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        return self.proc.returncode

    def log(self) -> str:
        return self.proc.stderr.read().decode("utf-8", "replace")


def curl_send(body: bytes) -> dict:
    out = subprocess.run(["curl", "-sS", "--max-time", "30", "-H", "Content-Type: application/json",
                          "--data-binary", "@-", f"http://localhost:8080{ROUTE}"],
                         input=body, capture_output=True, check=True)
    return json.loads(out.stdout)


def test_run_dev_sink_keeps_mail(tmp_path):
    run = RunDev(tmp_path)
    try:
        wait_until(lambda: port_open(8080) or run.proc.poll() is not None, "the service")
        assert port_open(25)
        reply = curl_send(request(mail("dev", "[you@example.org,them@example.org]")))
        assert reply["resultCode"] == "0", reply
        files = sorted(run.mail_dir.glob("*.eml"))
        assert len(files) == 1
        text = files[0].read_bytes()
        assert text.startswith(b"X-Envelope-From: notify@localhost\r\n"
                               b"X-Envelope-To: you@example.org, them@example.org\r\n")
        assert b"\r\nSubject:Hello\r\n" in text and text.endswith(b"\r\n\r\nBody text\r\n")
    finally:
        status = run.interrupt()
    log = run.log()
    assert status == 130, log + run.still_running
    assert "dev-sink: listening on 127.0.0.1:25" in log
    assert not port_open(25), "the sink outlived run-dev"


def test_run_dev_stops_sink_when_service_ends(tmp_path):
    """The service cannot listen (the port is taken) and ends at once; the
    sink goes with it."""
    with socket.create_server(("", 8080)):
        run = RunDev(tmp_path)
        run.wait()
    log = run.log()
    assert "dev-sink: listening on 127.0.0.1:25" in log and "listening :8080 ..." in log
    assert not port_open(25)


def test_run_dev_leaves_existing_port_25(tmp_path, sink):
    run = RunDev(tmp_path)
    try:
        wait_until(lambda: port_open(8080) or run.proc.poll() is not None, "the service")
        # The test's own server already listens on 25 and takes the mail.
        reply = curl_send(request(mail("dev", "you@example.org")))
        assert reply["resultCode"] == "0", reply
        assert len(sink.messages) == 1
        assert not run.mail_dir.exists()
    finally:
        run.interrupt()
    assert "run-dev: something already listens on port 25; no mail sink started" in run.log()


def test_run_dev_without_rights_for_port_25():
    """Run as an unprivileged user: the sink says why in one line and the
    service serves all the same."""
    nobody = 65534

    def drop():
        os.setgroups([])
        os.setgid(nobody)
        os.setuid(nobody)

    # The checkout may lie under a folder only root may enter (root's home,
    # a `mktemp -d` folder), and pytest's own temporary folders are private
    # to root: what the user runs is copied into a folder of its own.
    with tempfile.TemporaryDirectory(prefix="mailnotify-run-dev-") as folder:
        os.chmod(folder, 0o755)
        own = Path(folder)
        (own / "scripts").mkdir()
        for script in ("run-dev", "dev-sink.py"):
            shutil.copy2(REPO / "scripts" / script, own / "scripts" / script)
        shutil.copy2(binary(), own / "mailnotify")
        run = RunDev(own, preexec=drop, run_dev=own / "scripts" / "run-dev",
                     program=str(own / "mailnotify"))
        try:
            wait_until(lambda: port_open(8080) or run.proc.poll() is not None, "the service")
            reply = curl_send(request(mail("x", "you@example.org")))
            assert reply["resultCode"] == "1"  # nothing takes the mail
        finally:
            run.interrupt()
    log = run.log()
    sink_lines = [line for line in log.splitlines() if line.startswith("dev-sink:")]
    assert sink_lines == ["dev-sink: cannot listen on 127.0.0.1:25 (permission denied); "
                          "no mail sink, mail to localhost will fail"], log
