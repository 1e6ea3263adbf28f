"""Faults at the SMTP side, injected with Postfix's smtp-sink.

    make faults   (scripts/in-netns /usr/bin/python3 -m pytest bench/faults)

smtp-sink answers AUTH with 250 rather than 235, so every sink here refuses
EHLO (-f EHLO): the service then greets with HELO and sends unauthenticated,
and each fault option acts on one later step of the exchange. For every
fault, a request of two mails gets that fault's exact error for each mail
(the second mail is tried on its own connection all the same); then, with a
sink that injects nothing, the next request on the same HTTP connection and
a request on a new connection are both delivered.
"""

import http.client
import json
import signal
import socket
import subprocess
import sys
import threading
import time
from contextlib import contextmanager
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "e2e"))
from service import Service  # noqa: E402

REFUSED_4 = "450 4.3.0 Error: command failed"
REFUSED_5 = "500 5.3.0 Error: command failed"
CLOSING = "421 4.0.0 Server closing connection"


def closed(step):
    return f"smtp: reading the {step} reply from 127.0.0.1: connection closed by the server"


# (name, smtp-sink options besides -f EHLO, the mail's error text after "error: ")
FAULTS = [
    ("greeting 4xx", ["-r", "CONNECT"], REFUSED_4),
    ("greeting 421 and close", ["-Q", "CONNECT"], CLOSING),
    ("close before greeting", ["-q", "CONNECT"], closed("greeting")),
    ("HELO 5xx", ["-f", "HELO"], REFUSED_5),
    ("MAIL 4xx", ["-r", "MAIL"], REFUSED_4),
    ("MAIL 5xx", ["-f", "MAIL"], REFUSED_5),
    ("RCPT 4xx", ["-r", "RCPT"], REFUSED_4),
    ("RCPT 5xx", ["-f", "RCPT"], REFUSED_5),
    ("RCPT 421 and close", ["-Q", "RCPT"], CLOSING),
    ("close at RCPT", ["-q", "RCPT"], closed("RCPT")),
    ("DATA 5xx", ["-f", "DATA"], REFUSED_5),
    ("close at DATA", ["-q", "DATA"], closed("DATA")),
    ("end of data 4xx", ["-r", "."], REFUSED_4),
    ("end of data 5xx", ["-f", "."], REFUSED_5),
    ("close at end of data", ["-q", "."], closed("end of data")),
    ("QUIT 4xx", ["-r", "QUIT"], REFUSED_4),
    ("close at QUIT", ["-q", "QUIT"], closed("QUIT")),
]

CONFIG = {"http": {"port": "8080"}, "mail": {"enable": True, "sender": [{
    "protocol": "smtp", "name": "Faults", "user": "faults@127.0.0.1", "password": "pw",
    "server": "127.0.0.1", "token": ""}]}}


def mail(tag, to="rcpt@example.org"):
    return {"callbackParameter": tag, "to": to, "subject": "fault", "content": "text\n"}


def post(conn, *mails):
    conn.request("POST", "/notification/mail/send", json.dumps({"inputs": list(mails)}),
                 {"Content-Type": "application/json"})
    response = conn.getresponse()
    assert response.status == 200
    return json.loads(response.read())


@contextmanager
def smtp_sink(options):
    """smtp-sink on 127.0.0.1:25 for the block; fails the test if it cannot start."""
    proc = subprocess.Popen(["smtp-sink", "-u", "nobody", "-f", "EHLO", *options,
                             "127.0.0.1:25", "64"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        for _ in range(250):
            if proc.poll() is not None:
                pytest.fail(f"smtp-sink {options}: {proc.stderr.read().decode()}")
            try:
                socket.create_connection(("127.0.0.1", 25), 0.2).close()
                break
            except OSError:
                time.sleep(0.02)
        yield proc
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(10)


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    if subprocess.run(["which", "smtp-sink"], capture_output=True).returncode != 0:
        pytest.fail("smtp-sink is missing: scripts/install-deps bench")
    with Service(CONFIG, directory=tmp_path_factory.mktemp("faults")) as svc:
        yield svc


@pytest.mark.parametrize("name,options,text", FAULTS, ids=[f[0] for f in FAULTS])
def test_fault_fails_its_mail_and_the_service_goes_on(service, name, options, text):
    conn = http.client.HTTPConnection("127.0.0.1", service.port, timeout=30)
    with smtp_sink(options):
        reply = post(conn, mail("first"), mail("second"))
    assert reply == {"resultCode": "1", "resultMessage": f"error: {text}", "results": {"outputs": [
        {"callbackParameter": "first", "errorCode": "1", "errorMessage": f"error: {text}"},
        {"callbackParameter": "second", "errorCode": "1", "errorMessage": f"error: {text}"}]}}
    service.wait_log(rf"Index: second ,send mail error : {text}")

    with smtp_sink([]):
        assert post(conn, mail("next"))["resultCode"] == "0"  # same connection
        fresh = http.client.HTTPConnection("127.0.0.1", service.port, timeout=30)
        assert post(fresh, mail("fresh"))["resultCode"] == "0"
        fresh.close()
    conn.close()


def test_slow_server_holds_only_its_own_request(service):
    """While the sink delays its RCPT reply, other requests are answered."""
    with smtp_sink(["-W", "RCPT:3"]):
        chosen = service.log().count("use default config mail")
        slow = {}
        thread = threading.Thread(target=lambda: slow.update(
            reply=post(http.client.HTTPConnection("127.0.0.1", service.port, timeout=30),
                       mail("slow"))))
        thread.start()
        # The delayed mail is on its way once its account has been chosen.
        for _ in range(500):
            if service.log().count("use default config mail") > chosen:
                break
            time.sleep(0.01)
        quick = post(http.client.HTTPConnection("127.0.0.1", service.port, timeout=30),
                     mail("quick", to="not-an-address"))
        assert thread.is_alive(), "the delayed mail was answered before the quick request"
        assert quick["results"]["outputs"][0]["errorMessage"] == \
            "Index: quick ,mail: not-an-address validate fail"
        thread.join(30)
    assert slow["reply"]["resultCode"] == "0"
