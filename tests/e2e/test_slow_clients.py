"""The slow-client guard, with short limits (http.headSeconds and
http.bodySeconds of 1 s): a request head that is not complete in time and a
body that stalls close the connection without a reply; a kept-alive
connection idle between requests is left alone."""

import json
import socket
import threading
import time

import pytest

from peers import MailServer

ROUTE = "/notification/mail/send"
USER = "notify@localhost"
PASSWORD = "Guard-Password-1"
MAIL = json.dumps({"requestId": "r", "inputs": [
    {"callbackParameter": "1", "to": "ann@example.org", "subject": "s", "content": "c"}]}).encode()


def config():
    return {"http": {"port": "8080", "headSeconds": 1, "bodySeconds": 1},
            "mail": {"enable": True,
                     "sender": [{"protocol": "smtp", "name": "", "user": USER,
                                 "password": PASSWORD, "server": "localhost", "token": ""}]}}


@pytest.fixture
def sink():
    with MailServer(25, auth=(USER, PASSWORD), auth_require_tls=False) as srv:
        yield srv


def cut_after(sock: socket.socket, started: float) -> float:
    """Waits for the service to close `sock`; asserts that it sent nothing,
    and returns how long after `started` it closed. A reset counts as a
    close: it is what a client gets that goes on sending after the close."""
    sock.settimeout(10)
    try:
        assert sock.recv(65536) == b""
    except ConnectionResetError:
        pass
    return time.monotonic() - started


def head(body: bytes, length=None) -> bytes:
    length = len(body) if length is None else length
    return (f"POST {ROUTE} HTTP/1.1\r\nHost: x\r\nContent-Length: {length}\r\n\r\n".encode())


def test_half_a_head_and_a_silent_connection_are_cut(start_service):
    svc = start_service(config())
    started = time.monotonic()
    silent = svc.connect()
    half = svc.connect()
    half.sendall(f"POST {ROUTE} HTTP/1.1\r\nHost: x\r\n".encode())
    # Header lines that keep coming, for far longer than the limit, do not
    # stretch the head's time.
    trickled = svc.connect()

    def trickle():
        for _ in range(16):
            time.sleep(0.25)
            try:
                trickled.sendall(b"X-Pad: a\r\n")
            except OSError:
                return

    sender = threading.Thread(target=trickle, daemon=True)
    sender.start()
    assert 0.9 < cut_after(trickled, started) < 2.5
    sender.join(10)
    for sock in (silent, half):
        assert 0.9 < cut_after(sock, started) < 5
    for sock in (silent, half, trickled):
        sock.close()
    # The service goes on serving.
    status, _, _ = svc.post("/", b"")
    assert status == 404


def test_idle_kept_alive_connection_is_left_alone(start_service, sink):
    svc = start_service(config())
    with svc.connect() as s:
        reader = s.makefile("rb")
        for _ in range(2):
            s.sendall(head(MAIL) + MAIL)
            assert b'"resultCode":"0"' in read_reply(reader)
            time.sleep(2.5)  # idle for longer than either limit
        # A later head's time runs from its first byte.
        s.sendall(head(MAIL)[:20])
        time.sleep(0.5)
        s.sendall(head(MAIL)[20:] + MAIL)
        assert b'"resultCode":"0"' in read_reply(reader)
    assert len(sink.messages) == 3


def test_stalled_body_is_abandoned(start_service, sink):
    """A complete mail request inside a longer declared body, then nothing:
    the connection is closed without a reply and no mail is sent."""
    svc = start_service(config())
    s = svc.connect()
    s.sendall(head(MAIL, length=len(MAIL) + 100) + MAIL)
    started = time.monotonic()
    assert 0.9 < cut_after(s, started) < 5
    s.close()
    assert sink.messages == []
    assert "Send mail param" not in svc.log()
    status, _, body = svc.post(ROUTE, MAIL)
    assert status == 200 and b'"resultCode":"0"' in body
    assert len(sink.messages) == 1


def read_reply(reader) -> bytes:
    length = 0
    while (line := reader.readline()) not in (b"\r\n", b""):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    return reader.read(length)
