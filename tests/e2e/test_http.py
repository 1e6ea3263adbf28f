"""HTTP behaviour of the running binary, over plain sockets."""

import json
import os
import re
import resource
import socket
import threading
import time

import pytest

from service import Service, read_response

ROUTE = "/notification/mail/send"
CONFIG = {"http": {"port": "8080"}, "mail": {"enable": False, "sender": []}}
DATE = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} "
                  r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d{2}:\d{2}:\d{2} GMT$")
NOT_FOUND = b"404 page not found\n"


@pytest.fixture(scope="module")
def svc(tmp_path_factory):
    with Service(CONFIG, directory=tmp_path_factory.mktemp("http")) as service:
        yield service


def request(method, target, body=b"", version="HTTP/1.1", headers=("Host: x",)) -> bytes:
    head = [f"{method} {target} {version}", *headers]
    if body:
        head.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(head) + "\r\n\r\n").encode() + body


def one(svc, data: bytes, head=False):
    """Sends `data` on a new connection and parses the first reply."""
    with svc.connect() as sock:
        sock.sendall(data)
        return read_response(sock.makefile("rb"), head=head)


def exchange(svc, data: bytes) -> bytes:
    """Sends `data` from a second thread while reading everything the service
    sends until it closes, so that a reply the service sends before it has
    read all of a large request is not lost."""
    with svc.connect() as sock:
        def send():
            try:
                sock.sendall(data)
            except OSError:
                pass  # the service closed early; its reply is what counts
        sender = threading.Thread(target=send)
        sender.start()
        received = bytearray()
        try:
            while chunk := sock.recv(65536):
                received += chunk
        except ConnectionResetError:
            pass
        sender.join()
        return bytes(received)


# -- routing -----------------------------------------------------------------

@pytest.mark.parametrize("method", ["POST", "GET", "PUT", "DELETE", "PATCH", "OPTIONS", "FROB"])
@pytest.mark.parametrize("target", [ROUTE, ROUTE + "?a=b&c", "/notification/mail/%73end"])
def test_route_reaches_the_handler(svc, method, target):
    reply = one(svc, request(method, target, b"{}"))
    assert (reply.version, reply.status, reply.reason) == ("HTTP/1.1", 200, "OK")
    assert reply.header("Content-Type") == "application/json"
    assert json.loads(reply.body)["resultMessage"] == "Inputs list is null"
    assert reply.header("Content-Length") == str(len(reply.body))
    assert DATE.match(reply.header("Date") or ""), reply.header("Date")


def test_decode_failure_reply_is_sniffed_as_text(svc):
    reply = one(svc, request("POST", ROUTE, b"not json"))
    assert reply.status == 200
    assert reply.header("Content-Type") == "text/plain; charset=utf-8"
    body = json.loads(reply.body)
    assert body["resultCode"] == "1"
    assert body["resultMessage"].startswith("Param json unmarshal error : invalid character")


@pytest.mark.parametrize("target", [ROUTE + "/", "/Notification/mail/send", "/", "/notification/mail",
                                    "/notification/mail/sendx"])
def test_other_paths_are_not_found(svc, target):
    reply = one(svc, request("POST", target, b"{}"))
    assert reply.status == 404
    assert reply.body == NOT_FOUND
    assert reply.header("Content-Type") == "text/plain; charset=utf-8"
    assert reply.header("X-Content-Type-Options") == "nosniff"


@pytest.mark.parametrize("target, location", [
    ("//notification/mail/send", ROUTE),
    ("/notification//mail/send", ROUTE),
    ("/notification/x/../mail/send", ROUTE),
    ("/notification/./mail/send", ROUTE),
    ("/../notification/mail/send", ROUTE),
    ("/notification//mail/send?q=1", ROUTE + "?q=1"),
    ("/a//b/", "/a/b/"),
])
@pytest.mark.parametrize("method", ["GET", "POST"])
def test_unclean_paths_are_redirected(svc, target, location, method):
    before = svc.log()
    reply = one(svc, request(method, target, b"{}" if method == "POST" else b""))
    assert reply.status == 301
    assert reply.header("Location") == location
    if method == "GET":
        assert location.encode() in reply.body
    else:
        assert reply.body == b""
    assert svc.log() == before, "the handler must not run"


# -- requests the server answers by itself -------------------------------------

def own_reply(status: str) -> bytes:
    return (f"HTTP/1.1 {status}\r\nContent-Type: text/plain; charset=utf-8\r\n"
            f"Connection: close\r\n\r\n{status}").encode()


@pytest.mark.parametrize("data, reply", [
    (b"GARBAGE\r\n\r\n", own_reply("400 Bad Request")),
    (b"GET /x HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n", own_reply("400 Bad Request")),
    (b"GET /x HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", own_reply("400 Bad Request")),
    (b"GET /x HTTP/2.0\r\nHost: x\r\n\r\n", own_reply("400 Bad Request: unsupported protocol version")),
    (b"GET /x HTTP/1.1\r\n\r\n", own_reply("400 Bad Request: missing required Host header")),
    (b"GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", own_reply("400 Bad Request: too many Host headers")),
    (b"GET /x HTTP/1.1\r\nHost: a b\r\n\r\n", own_reply("400 Bad Request: malformed Host header")),
    (b"GET /x HTTP/1.1\r\nHost: x\r\nX@Y: 1\r\n\r\n", own_reply("400 Bad Request: invalid header name")),
    (b"GET /x HTTP/1.1\r\nHost: x\r\nX: a\x01b\r\n\r\n", own_reply("400 Bad Request: invalid header value")),
    (b"POST " + ROUTE.encode() + b" HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
     b"HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
     b"Connection: close\r\n\r\nUnsupported transfer encoding"),
])
def test_unreadable_requests(svc, data, reply):
    assert svc.raw(data) == reply


@pytest.mark.parametrize("size, reply", [
    (1_052_672, b"HTTP/1.1 404 Not Found\r\n"),
    (1_052_673, own_reply("431 Request Header Fields Too Large")),
    (1_200_000, own_reply("431 Request Header Fields Too Large")),
])
def test_header_block_limit(svc, size, reply):
    """`size`: the bytes of request line and header block, blank line included."""
    head = b"GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX: "
    data = head + b"a" * (size - len(head) - 4) + b"\r\n\r\n"
    assert len(data) == size
    received = exchange(svc, data)
    assert received.startswith(reply) if reply.endswith(b"\r\n") else received == reply


def test_unknown_expectation(svc):
    before = svc.log()
    reply = one(svc, request("POST", ROUTE, b"{}", headers=("Host: x", "Expect: something")))
    assert reply.status == 417
    assert reply.header("Connection") == "close"
    assert reply.body == b""
    assert svc.log() == before, "the handler must not run"


def test_continue_before_the_body(svc):
    with svc.connect() as sock:
        stream = sock.makefile("rb")
        sock.sendall(f"POST {ROUTE} HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                     "Content-Length: 2\r\n\r\n".encode())
        interim = read_response(stream)
        assert (interim.status, interim.version) == (100, "HTTP/1.1")
        sock.sendall(b"{}")
        reply = read_response(stream)
        assert reply.status == 200
        assert json.loads(reply.body)["resultMessage"] == "Inputs list is null"


def test_chunked_request_body(svc):
    data = (f"POST {ROUTE} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
            "1\r\n{\r\n1;ext=1\r\n}\r\n0\r\n\r\n").encode()
    reply = one(svc, data)
    assert json.loads(reply.body)["resultMessage"] == "Inputs list is null"


# -- persistence ---------------------------------------------------------------

def test_pipelined_requests_answered_in_order(svc):
    with svc.connect() as sock:
        stream = sock.makefile("rb")
        sock.sendall(request("POST", ROUTE, b"{}") + request("GET", "/nope") + request("POST", ROUTE, b"x"))
        replies = [read_response(stream) for _ in range(3)]
        assert [r.status for r in replies] == [200, 404, 200]
        assert replies[0].header("Content-Type") == "application/json"
        assert replies[2].header("Content-Type") == "text/plain; charset=utf-8"
        # Still open for one more.
        sock.sendall(request("GET", "/again"))
        assert read_response(stream).status == 404


@pytest.mark.parametrize("version, headers, status_line, connection, stays_open", [
    ("HTTP/1.1", ("Host: x",), "HTTP/1.1", None, True),
    ("HTTP/1.1", ("Host: x", "Connection: close"), "HTTP/1.1", "close", False),
    ("HTTP/1.0", (), "HTTP/1.0", None, False),  # no Host needed
    ("HTTP/1.0", ("Connection: keep-alive",), "HTTP/1.0", "keep-alive", True),
])
def test_persistence(svc, version, headers, status_line, connection, stays_open):
    with svc.connect() as sock:
        stream = sock.makefile("rb")
        sock.sendall(request("POST", ROUTE, b"{}", version=version, headers=headers))
        reply = read_response(stream)
        assert (reply.version, reply.status) == (status_line, 200)
        assert json.loads(reply.body)["resultMessage"] == "Inputs list is null"
        assert reply.header("Connection") == connection
        if stays_open:
            sock.sendall(request("GET", "/x", version=version, headers=headers))
            assert read_response(stream).status == 404
        else:
            assert stream.read() == b"", "the service must close the connection"


# -- many idle connections -----------------------------------------------------

def status_field(pid: int, name: str) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    raise KeyError(name)


def test_idle_keep_alive_connections_hold_no_thread_each(tmp_path):
    count = 10_000
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = count + 256
    if hard != resource.RLIM_INFINITY and hard < want:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
        except (ValueError, OSError):
            pytest.skip(f"cannot open {count} sockets: RLIMIT_NOFILE hard limit {hard}")
    elif soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))

    socks = []
    config = dict(CONFIG, http={"port": "8081"})  # 8080 is the module's service
    with Service(config, directory=tmp_path, nofile=want) as svc:
        try:
            threads_before = status_field(svc.pid, "Threads")
            rss_before = status_field(svc.pid, "VmRSS")
            probe = request("GET", "/x")
            for _ in range(count):
                sock = socket.create_connection((svc.host, svc.port), timeout=30)
                sock.sendall(probe)
                socks.append(sock)
            # Read every reply, so that each connection has been served once
            # and now idles as a kept-alive connection.
            for sock in socks:
                assert read_response(sock.makefile("rb")).status == 404
            threads_after = status_field(svc.pid, "Threads")
            rss_after = status_field(svc.pid, "VmRSS")
            per_connection = (rss_after - rss_before) * 1024 / count
            print(f"\n{count} idle connections: threads {threads_before} -> {threads_after}, "
                  f"RSS {rss_before} kB -> {rss_after} kB, {per_connection:.0f} bytes per connection")
            assert threads_after <= threads_before + 4
            assert len(os.listdir(f"/proc/{svc.pid}/task")) == threads_after
            # The service still answers a new connection at once.
            status, _, _ = svc.post(ROUTE, b"{}")
            assert status == 200
        finally:
            for sock in socks:
                sock.close()
