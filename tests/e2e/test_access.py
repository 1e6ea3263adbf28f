"""Who can reach the mail route: the listen address (http.address) and the
callers' bearer token (http.requireToken with http.token)."""

import json
import socket

import pytest

from peers import MailServer
from service import Service, read_response

ROUTE = "/notification/mail/send"
USER = "notify@localhost"
PASSWORD = "Sink-Password-1"
TOKEN = "Tk-4f1c9a0e7b2d"
REFUSAL = b'{"resultCode":"1","resultMessage":"unauthorized","results":{"outputs":[]}}'


def config(**http):
    section = {"port": "8080", "token": ""}
    section.update(http)
    return {"http": section,
            "mail": {"enable": True,
                     "sender": [{"protocol": "smtp", "name": "Notifier", "user": USER,
                                 "password": PASSWORD, "server": "localhost", "token": ""}]}}


def request(tag="t1", to="ann@example.org") -> bytes:
    return json.dumps({"requestId": "r1", "inputs": [
        {"callbackParameter": tag, "to": to, "subject": "Hello", "content": "Body"}]}).encode()


def refused(host: str, port: int) -> bool:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family) as sock:
        sock.settimeout(5)
        try:
            sock.connect((host, port))
        except ConnectionRefusedError:
            return True
        return False


@pytest.fixture
def sink():
    with MailServer(25, auth=(USER, PASSWORD), auth_require_tls=False) as srv:
        yield srv


# -- listen address ----------------------------------------------------------

@pytest.mark.parametrize("address, logged, host, others", [
    ("127.0.0.1", "127.0.0.1:8080", "127.0.0.1", ["127.0.0.2", "::1"]),
    ("127.0.0.2", "127.0.0.2:8080", "127.0.0.2", ["127.0.0.1", "::1"]),
    ("::1", "[::1]:8080", "::1", ["127.0.0.1"]),
    ("[::1]", "[::1]:8080", "::1", ["127.0.0.1"]),
])
def test_listens_on_the_address_only(start_service, address, logged, host, others):
    svc = start_service(config(address=address))
    assert f"listening {logged} ...\n" in svc.lines()
    assert svc.host == host
    status, _, reply = svc.post(ROUTE, b"{}")
    assert (status, reply) == (200, b'{"resultCode":"1","resultMessage":"Inputs list is null",'
                                    b'"results":{"outputs":[]}}')
    for other in others:
        assert refused(other, 8080), other


def test_address_with_a_port_from_the_command_line(start_service):
    svc = start_service(config(address="127.0.0.1"), args=["-p", "9090"])
    assert "listening 127.0.0.1:9090 ...\n" in svc.lines()
    assert svc.listening_ports() == [9090]
    assert refused("127.0.0.2", 9090)


def test_empty_address_is_every_address(start_service):
    svc = start_service(config(address=""))
    assert "listening :8080 ...\n" in svc.lines()
    for host in ("127.0.0.1", "127.0.0.2", "::1"):
        with socket.create_connection((host, 8080), timeout=5):
            pass


@pytest.mark.parametrize("address, reason", [
    ("localhost", "listen tcp localhost:8080: invalid IP address"),
    ("192.0.2.1", "listen tcp 192.0.2.1:8080: bind: cannot assign requested address"),
])
def test_address_that_cannot_be_listened_on(tmp_path, address, reason):
    svc = Service(config(address=address), directory=tmp_path, ready=False)
    assert svc.wait() == 1
    assert svc.lines()[-1] == f"http server fail: {reason}\n"


# -- bearer token ------------------------------------------------------------

@pytest.mark.parametrize("headers", [
    {},
    {"Authorization": "Bearer Tk-4f1c9a0e7b2e"},           # one byte off
    {"Authorization": "Bearer Tk-4f1c9a0e7b2"},            # a prefix
    {"Authorization": "Bearer " + TOKEN + "0"},            # longer
    {"Authorization": "Bearer x"},                         # much shorter
    {"Authorization": "Basic " + TOKEN},
    {"Authorization": TOKEN},
], ids=["missing", "wrong", "prefix", "longer", "short", "basic", "no-scheme"])
def test_request_without_the_token_is_refused(start_service, sink, headers):
    svc = start_service(config(requireToken=True, token=TOKEN))
    status, reply_headers, reply = svc.post(ROUTE, request(), headers=headers)
    assert status == 401
    assert reply_headers["WWW-Authenticate"] == "Bearer"
    assert reply_headers["Content-Type"] == "application/json"
    assert reply == REFUSAL
    assert sink.messages == []
    # Its body was not acted on: not even decoded and logged.
    assert not any(line.startswith("Send mail param") for line in svc.lines())


def test_request_with_the_token_is_served(start_service, sink):
    svc = start_service(config(requireToken=True, token=TOKEN))
    status, headers, reply = svc.post(ROUTE, request(),
                                      headers={"Authorization": "Bearer " + TOKEN})
    assert status == 200
    assert "WWW-Authenticate" not in headers
    assert reply == (b'{"resultCode":"0","resultMessage":"","results":{"outputs":'
                     b'[{"callbackParameter":"t1","errorCode":"0","errorMessage":""}]}}')
    assert [m.rcpt_tos for m in sink.messages] == [["ann@example.org"]]


def test_refused_and_admitted_requests_share_a_connection(start_service, sink):
    """A refused request's body is discarded, not taken for the next request."""
    svc = start_service(config(requireToken=True, token=TOKEN))
    body = request()
    refused_req = (b"POST " + ROUTE.encode() + b" HTTP/1.1\r\nHost: x\r\nContent-Length: "
                   + str(len(body)).encode() + b"\r\n\r\n" + body)
    admitted = refused_req.replace(b"Host: x\r\n",
                                   b"Host: x\r\nAuthorization: Bearer " + TOKEN.encode() + b"\r\n")
    with svc.connect() as sock:
        sock.sendall(refused_req + admitted)
        stream = sock.makefile("rb")
        first = read_response(stream)
        second = read_response(stream)
    assert (first.status, first.body) == (401, REFUSAL)
    assert second.status == 200 and b'"resultCode":"0"' in second.body
    assert len(sink.messages) == 1


def test_token_without_require_token_checks_nothing(start_service, sink):
    svc = start_service(config(token=TOKEN))
    status, _, reply = svc.post(ROUTE, request())
    assert status == 200 and b'"resultCode":"0"' in reply
    assert len(sink.messages) == 1


def test_require_token_without_token_fails_the_load(tmp_path):
    svc = Service(config(requireToken=True), directory=tmp_path, ready=False)
    assert svc.wait() == 1
    assert svc.lines()[-1].startswith("init config fail : ")
    assert "http.requireToken needs a non-empty http.token" in svc.lines()[-1]


def test_paths_other_than_the_route_are_unchanged(start_service):
    svc = start_service(config(requireToken=True, token=TOKEN))
    status, _, body = svc.post("/other", b"")
    assert (status, body) == (404, b"404 page not found\n")
