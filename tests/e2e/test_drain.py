"""Stopping: a stop signal drains the service before it ends.

The listening socket closes at once, idle connections close, and requests in
progress run to their reply (sent with "Connection: close") for at most
http.drainSeconds; then the process ends by the signal itself, as it would
have without a drain. A second signal ends it at once.
"""

import http.client
import json
import signal
import socket
import threading
import time

import pytest

from peers import MailServer

ROUTE = "/notification/mail/send"
USER = "notify@localhost"
PASSWORD = "Drain-Password-1"
STOPPING = "http server stopping on {}: draining for up to {}s\n"
STOPPED = "http server stopped, requests still running: {}\n"


def config(drain=None):
    http = {"port": "8080"}
    if drain is not None:
        http["drainSeconds"] = drain
    return {"http": http,
            "mail": {"enable": True,
                     "sender": [{"protocol": "smtp", "name": "", "user": USER,
                                 "password": PASSWORD, "server": "localhost", "token": ""}]}}


def batch(count: int) -> bytes:
    return json.dumps({"requestId": "r", "inputs": [
        {"callbackParameter": str(i), "to": f"to{i}@example.org", "subject": "s",
         "content": "c"} for i in range(1, count + 1)]}).encode()


def slow_sink(seconds: float) -> MailServer:
    """A real SMTP server that answers each end of data after `seconds`."""
    return MailServer(25, auth=(USER, PASSWORD), auth_require_tls=False, data_delay=seconds)


class Post:
    """A request sent on a thread of its own: the reply, or what failed."""

    def __init__(self, svc, body: bytes):
        self.reply = None
        self.error = None
        self._thread = threading.Thread(target=self._run, args=(svc.port, body), daemon=True)
        self._thread.start()

    def _run(self, port, body):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        try:
            conn.request("POST", ROUTE, body=body)
            response = conn.getresponse()
            self.reply = (response.status, response.getheader("Connection"), response.read())
        except (OSError, http.client.HTTPException) as e:
            self.error = e
        finally:
            conn.close()

    def join(self):
        self._thread.join(30)
        assert not self._thread.is_alive()


def wait_for(condition, what: str, timeout: float = 10.0) -> None:
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.02)


def refused(port: int) -> bool:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return False
    except ConnectionRefusedError:
        return True


def test_sigterm_lets_a_batch_run_to_its_reply(start_service):
    """SIGTERM after the first mail of three: every mail is still sent once,
    the caller gets the whole reply, new callers are refused meanwhile, and
    the process ends by SIGTERM."""
    with slow_sink(1.0) as sink:
        svc = start_service(config())
        post = Post(svc, batch(3))
        wait_for(lambda: len(sink.messages) >= 1, "the first mail")
        svc.proc.send_signal(signal.SIGTERM)
        svc.wait_log(STOPPING.format("SIGTERM", 30))
        wait_for(lambda: refused(svc.port), "new connections to be refused")
        assert svc.running()  # still draining: two mails to go
        post.join()
        assert svc.wait() == -signal.SIGTERM
    assert post.error is None, post.error
    status, connection, body = post.reply
    assert status == 200 and connection == "close"
    reply = json.loads(body)
    assert reply["resultCode"] == "0"
    assert [o["errorCode"] for o in reply["results"]["outputs"]] == ["0", "0", "0"]
    assert len(sink.messages) == 3
    lines = svc.lines()
    assert lines.count(STOPPING.format("SIGTERM", 30)) == 1
    assert lines[-1] == STOPPED.format(0)


@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP],
                         ids=["SIGTERM", "SIGINT", "SIGHUP"])
def test_only_idle_connections_end_at_once(start_service, stop):
    svc = start_service(config())
    idle = []
    for _ in range(3):
        s = svc.connect()
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        assert s.recv(65536).startswith(b"HTTP/1.1 404 ")
        idle.append(s)
    started = time.monotonic()
    svc.proc.send_signal(stop)
    assert svc.wait(timeout=5) == -stop
    assert time.monotonic() - started < 2  # not the 30 s of drainSeconds
    for s in idle:
        assert s.recv(65536) == b""  # closed, nothing sent
        s.close()
    assert svc.lines()[-1] == STOPPED.format(0)


def test_second_signal_ends_the_drain_at_once(start_service):
    with slow_sink(20.0) as sink:
        svc = start_service(config())
        post = Post(svc, batch(1))
        wait_for(lambda: len(sink.messages) >= 1, "the mail")
        svc.proc.send_signal(signal.SIGTERM)
        svc.wait_log(STOPPING.format("SIGTERM", 30))
        started = time.monotonic()
        svc.proc.send_signal(signal.SIGINT)
        # Ended by the second signal, at once, without the end-of-drain line.
        assert svc.wait(timeout=5) == -signal.SIGINT
        assert time.monotonic() - started < 2
        post.join()
    assert post.reply is None and post.error is not None
    assert "http server stopped" not in svc.log()


def test_drain_time_running_out_ends_with_the_count(start_service):
    with slow_sink(20.0) as sink:
        svc = start_service(config(drain=1))
        post = Post(svc, batch(1))
        wait_for(lambda: len(sink.messages) >= 1, "the mail")
        started = time.monotonic()
        svc.proc.send_signal(signal.SIGHUP)
        assert svc.wait(timeout=10) == -signal.SIGHUP
        assert 0.9 < time.monotonic() - started < 5
        post.join()
    assert post.reply is None and post.error is not None
    assert svc.lines()[-2:] == [STOPPING.format("SIGHUP", 1), STOPPED.format(1)]


def test_ignored_hang_up_stays_ignored(start_service):
    """Started with SIGHUP ignored (nohup), the service goes on ignoring it,
    as it always has."""
    svc = start_service(config(), preexec=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
    svc.proc.send_signal(signal.SIGHUP)
    time.sleep(0.3)
    assert svc.running()
    status, _, _ = svc.post("/", b"")
    assert status == 404
    assert "stopping" not in svc.log()
    svc.proc.send_signal(signal.SIGTERM)
    assert svc.wait() == -signal.SIGTERM
