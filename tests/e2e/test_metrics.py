"""The metrics and health listener, opened by the "metrics" section only.

A mixed batch (one mail sent on port 25, one refused by the server on port
465, one with an invalid address) must be counted exactly so; the exposition
must pass Prometheus's own `promtool check metrics`; without the section
there is no second listener, and the main listener never serves /metrics.
"""

import json
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

from peers import MailServer, ScriptedServer, server_context
from service import http_get as get

USER = "ops@example.org"
PASSWORD = "Default-Secret-7"
METRICS_PORT = 9464
CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"


def config(metrics=None, http_address=None):
    cfg = {"http": {"port": "8080"},
           "mail": {"enable": True,
                    "sender": [{"protocol": "smtp", "name": "Ops", "user": USER,
                                "password": PASSWORD, "server": "localhost", "token": ""}]}}
    if http_address is not None:
        cfg["http"]["address"] = http_address
    if metrics is not None:
        cfg["metrics"] = metrics
    return cfg


def samples(text):
    """The exposition's samples: "name{labels}" -> float."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            key, value = line.rsplit(" ", 1)
            out[key] = float(value)
    return out


def scrape(port=METRICS_PORT):
    status, headers, body = get(port, "/metrics")
    assert status == 200
    assert headers["Content-Type"] == CONTENT_TYPE
    return body.decode()


def refused(host, port):
    try:
        socket.create_connection((host, port), timeout=2).close()
    except ConnectionRefusedError:
        return True
    return False


def test_mixed_batch_is_counted_exactly(start_service, ca):
    cert = ca.issue(["localhost", "127.0.0.1"])
    refusing = [(None, "220 mx ready"), ("EHLO", "250-mx\r\n250 AUTH PLAIN"),
                ("AUTH", "235 ok"), ("MAIL FROM:", "250 ok"),
                ("RCPT TO:", "550 5.1.1 no such user")]
    with MailServer(25, auth=(USER, PASSWORD), auth_require_tls=False) as relay, \
            ScriptedServer(refusing, port=465, tls=server_context(*cert)):
        svc = start_service(config({"port": str(METRICS_PORT)}),
                            env={"SSL_CERT_FILE": str(ca.cert_path)})
        batch = {"requestId": "r1", "inputs": [
            {"callbackParameter": "sent", "to": "ann@example.org", "subject": "s",
             "content": "c"},
            {"callbackParameter": "refused", "to": "bob@example.org", "subject": "s",
             "content": "c", "ssl": "Y"},
            {"callbackParameter": "invalid", "to": "not-an-address", "subject": "s",
             "content": "c"}]}
        status, _, body = svc.post("/notification/mail/send", json.dumps(batch).encode())
    assert status == 200
    outputs = {o["callbackParameter"]: o["errorMessage"]
               for o in json.loads(body)["results"]["outputs"]}
    assert outputs["sent"] == ""
    assert "550 5.1.1 no such user" in outputs["refused"]
    assert outputs["invalid"].endswith("validate fail")
    assert len(relay.messages) == 1

    text = scrape()
    got = samples(text)
    assert {k: v for k, v in got.items() if k.startswith("mailnotify_mails_total")} == {
        'mailnotify_mails_total{outcome="sent"}': 1,
        'mailnotify_mails_total{outcome="invalid_address"}': 1,
        'mailnotify_mails_total{outcome="refused"}': 1,
        'mailnotify_mails_total{outcome="failed"}': 0,
    }
    assert {k: v for k, v in got.items() if k.startswith("mailnotify_http_requests_total")} == {
        'mailnotify_http_requests_total{code="200"}': 1}
    assert got["mailnotify_http_requests_in_progress"] == 0
    assert got['mailnotify_smtp_delivery_seconds_count{port="25"}'] == 1
    assert got['mailnotify_smtp_delivery_seconds_count{port="465"}'] == 1
    assert 0 < got['mailnotify_smtp_delivery_seconds_sum{port="25"}'] < 60
    assert any(k.startswith("mailnotify_build_info{version=") for k in got)
    assert got["process_resident_memory_bytes"] > 1 << 20
    assert got["process_open_fds"] >= 3
    assert got["process_start_time_seconds"] > 1.6e9

    # Prometheus's own checker: format, names, help texts, types.
    check = subprocess.run(["promtool", "check", "metrics"], input=text.encode(),
                           capture_output=True, timeout=30)
    assert check.returncode == 0, check.stdout.decode() + check.stderr.decode()
    assert check.stdout == b"" and check.stderr == b""

    # The main listener's answers are counted by status; the metrics
    # listener's own are not.
    assert svc.post("/metrics", method="GET")[0] == 404
    assert get(METRICS_PORT, "/healthz")[0] == 200
    assert samples(scrape())['mailnotify_http_requests_total{code="404"}'] == 1


def test_health_and_routes(start_service):
    svc = start_service(config({"port": str(METRICS_PORT)}))
    status, headers, body = get(METRICS_PORT, "/healthz")
    assert (status, body) == (200, b"ok")
    assert headers["Content-Type"] == "text/plain; charset=utf-8"
    status, headers, body = get(METRICS_PORT, "/metrics", method="HEAD")
    assert (status, body, headers["Content-Type"]) == (200, b"", CONTENT_TYPE)
    status, headers, _ = get(METRICS_PORT, "/metrics", method="POST")
    assert (status, headers["Allow"]) == (405, "GET, HEAD")
    assert get(METRICS_PORT, "/notification/mail/send")[0] == 404
    assert get(METRICS_PORT, "/")[0] == 404
    # The mail API stays where it was, and only there.
    assert svc.post("/healthz", method="GET")[0] == 404
    assert sorted(svc.listening_ports()) == [8080, METRICS_PORT]


def test_without_the_section_nothing_changes(start_service):
    for cfg in (config(), {**config(), "metrics": None}):
        svc = start_service(cfg)
        assert svc.listening_ports() == [8080]
        for path in ("/metrics", "/healthz"):
            status, _, body = svc.post(path, method="GET")
            assert (status, body) == (404, b"404 page not found\n")
        assert "metrics" not in svc.log()
        svc.stop()


@pytest.mark.parametrize("section, http_address, listen, elsewhere", [
    ({"port": str(METRICS_PORT), "address": "127.0.0.1"}, None, "127.0.0.1", "127.0.0.2"),
    ({"port": str(METRICS_PORT)}, "127.0.0.2", "127.0.0.2", "127.0.0.1"),
    ({"port": str(METRICS_PORT), "address": "127.0.0.2"}, "127.0.0.1", "127.0.0.2", "127.0.0.1"),
])
def test_listen_address(start_service, section, http_address, listen, elsewhere):
    """metrics.address, else http.address; elsewhere the port is closed."""
    start_service(config(section, http_address=http_address))
    assert get(METRICS_PORT, "/healthz", host=listen)[0] == 200
    assert refused(elsewhere, METRICS_PORT)


def test_any_free_port(start_service):
    svc = start_service(config({"port": ""}))
    [port] = [p for p in svc.listening_ports() if p != 8080]
    assert get(port, "/healthz")[0] == 200
    assert re.search(r"metrics listening :(\S*) \.\.\.\n", svc.log())


def test_port_in_use_fails_the_start(start_service):
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as taken:
        taken.bind(("::", METRICS_PORT))
        taken.listen()
        svc = start_service(config({"port": str(METRICS_PORT)}), ready=False)
        assert svc.wait() == 1
    assert (f"metrics server fail: listen tcp :{METRICS_PORT}: bind: address already in use\n"
            in svc.lines())


def wait_for(condition, what, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.02)


def test_healthz_503_while_draining(start_service):
    """A stop signal drains the mail API; meanwhile the metrics listener
    still serves, /healthz says 503 and the scrape shows the request in
    progress; it closes with the process once the drain is over."""
    with MailServer(25, auth=(USER, PASSWORD), auth_require_tls=False, data_delay=1.0) as relay:
        svc = start_service(config({"port": str(METRICS_PORT)}))
        status, _, body = get(METRICS_PORT, "/healthz")
        assert (status, body) == (200, b"ok")
        batch = {"requestId": "r", "inputs": [
            {"callbackParameter": str(i), "to": f"to{i}@example.org", "subject": "s",
             "content": "c"} for i in (1, 2)]}
        replies = []
        poster = threading.Thread(target=lambda: replies.append(
            svc.post("/notification/mail/send", json.dumps(batch).encode())), daemon=True)
        poster.start()
        wait_for(lambda: len(relay.messages) >= 1, "the first mail")
        svc.proc.send_signal(signal.SIGTERM)
        svc.wait_log("http server stopping on SIGTERM")
        # The health state turns in the draining hooks, just after that line.
        wait_for(lambda: get(METRICS_PORT, "/healthz")[0] == 503, "/healthz draining")
        status, headers, body = get(METRICS_PORT, "/healthz")
        assert (status, body) == (503, b"draining")
        assert headers["Content-Type"] == "text/plain; charset=utf-8"
        assert samples(scrape())["mailnotify_http_requests_in_progress"] == 1
        poster.join(30)
        assert svc.wait() == -signal.SIGTERM
    [(status, _, body)] = replies
    assert status == 200 and json.loads(body)["resultCode"] == "0"
    assert len(relay.messages) == 2
    assert refused("127.0.0.1", METRICS_PORT)
