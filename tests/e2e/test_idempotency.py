"""Idempotency-Key on the mail route, with the keys in memory and in a real
redis-server started by the test: replays, conflicts, expiry, bad keys, a
store that cannot be reached, and replicas sharing one Redis."""

import json
import socket
import threading
import time

import pytest

from peers import MailServer, self_signed
from redis_peer import RedisServer
from service import http_get

ROUTE = "/notification/mail/send"
USER = "notify@localhost"
PASSWORD = "Sink-Password-1"
JSON_TYPE = "application/json"


def config(port="8080", idempotency=None, metrics=False):
    cfg = {"http": {"port": port, "address": "127.0.0.1"},
           "mail": {"enable": True,
                    "sender": [{"protocol": "smtp", "name": "Notifier", "user": USER,
                                "password": PASSWORD, "server": "localhost", "token": ""}]}}
    if idempotency is not None:
        cfg["http"]["idempotency"] = idempotency
    if metrics:
        cfg["metrics"] = {"port": str(int(port) + 1000)}
    return cfg


def request(*tags, to="ann@example.org") -> bytes:
    mails = [{"callbackParameter": t, "to": to, "subject": "Hello", "content": f"Body {t}"}
             for t in tags]
    return json.dumps({"requestId": "r1", "inputs": mails}, separators=(",", ":")).encode()


def refusal(message: str) -> bytes:
    return ('{"resultCode":"1","resultMessage":"' + message + '","results":{"outputs":[]}}').encode()


def keyed(svc, body, key, **kw):
    return svc.post(ROUTE, body, headers={"Idempotency-Key": key}, **kw)


def sent(sink, tag):
    """How often the sink took the mail tagged `tag`."""
    return sum(1 for m in sink.messages if f"Body {tag}".encode() in m.data)


@pytest.fixture
def sink():
    with MailServer(25, auth=(USER, PASSWORD), auth_require_tls=False) as srv:
        yield srv


@pytest.fixture
def redis(tmp_path):
    with RedisServer(tmp_path / "redis", port=6379) as server:
        yield server


@pytest.fixture(params=["memory", "redis", "redis-unix"])
def store(request, tmp_path):
    """The idempotency section of each store, with its Redis running."""
    if request.param == "memory":
        yield {"seconds": 3}
        return
    with RedisServer(tmp_path / "redis", port=6379) as server:
        url = server.url if request.param == "redis" else server.unix_url
        yield {"seconds": 3, "redis": url}


def test_keyed_requests_table(start_service, sink, store):
    """First run, replay of the same bytes, another body, expiry, a decode
    failure's reply replayed without a content type of its own."""
    svc = start_service(config(idempotency=store))
    body = request("a1", "a2")

    status, headers, first = keyed(svc, body, "order-17")
    assert status == 200 and headers.get("Content-Type") == JSON_TYPE
    assert headers.get("Idempotent-Replayed") is None
    assert json.loads(first)["resultCode"] == "0"
    assert (sent(sink, "a1"), sent(sink, "a2")) == (1, 1)

    status, headers, again = keyed(svc, body, "order-17")
    assert (status, again) == (200, first)
    assert headers.get("Content-Type") == JSON_TYPE
    assert headers.get("Idempotent-Replayed") == "true"
    assert (sent(sink, "a1"), sent(sink, "a2")) == (1, 1)

    status, headers, other = keyed(svc, request("a3"), "order-17")
    assert (status, other) == (422, refusal("idempotency key reused with a different request"))
    assert headers.get("Content-Type") == JSON_TYPE
    assert sent(sink, "a3") == 0

    # Without the header the request runs as ever, every time.
    for _ in range(2):
        assert svc.post(ROUTE, body)[0] == 200
    assert sent(sink, "a1") == 3

    # The decode failure's reply has no content type: the replay neither.
    status, headers, broken = keyed(svc, b"{", "broken-1")
    assert status == 200 and headers.get("Content-Type") == "text/plain; charset=utf-8"
    status, headers, replayed = keyed(svc, b"{", "broken-1")
    assert (status, replayed) == (200, broken)
    assert headers.get("Content-Type") == "text/plain; charset=utf-8"
    assert headers.get("Idempotent-Replayed") == "true"

    # Past the keep time the key runs again.
    time.sleep(store["seconds"] + 1)
    status, headers, later = keyed(svc, body, "order-17")
    assert status == 200 and headers.get("Idempotent-Replayed") is None
    assert sent(sink, "a1") == 4


@pytest.mark.parametrize("value,why", [
    ("", "empty"),
    ("k" * 256, "longer than 255 characters"),
    ("tab\there", "byte 0x09 at offset 3 is not printable ASCII"),
    ("caf\u00e9", "byte 0xe9 at offset 3 is not printable ASCII"),
])
def test_invalid_keys(start_service, sink, value, why):
    svc = start_service(config(idempotency={}))
    head = (f"POST {ROUTE} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n").encode()
    body = request("b1")
    raw = head + b"Idempotency-Key: " + value.encode("latin-1") + \
        f"\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body
    reply = svc.raw(raw)
    assert reply.startswith(b"HTTP/1.1 400 Bad Request\r\n")
    assert reply.endswith(b"\r\n\r\n" + refusal("invalid idempotency key: " + why))
    assert sent(sink, "b1") == 0


def test_two_key_fields_refused(start_service, sink):
    svc = start_service(config(idempotency={}))
    body = request("b2")
    raw = (f"POST {ROUTE} HTTP/1.1\r\nHost: x\r\nConnection: close\r\nIdempotency-Key: a\r\n"
           f"Idempotency-Key: a\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body
    reply = svc.raw(raw)
    assert reply.startswith(b"HTTP/1.1 400 ")
    assert reply.endswith(refusal("invalid idempotency key: more than one Idempotency-Key field"))
    assert sent(sink, "b2") == 0


def test_without_the_section_the_header_is_ignored(start_service, sink):
    svc = start_service(config())
    for _ in range(2):
        status, headers, _ = keyed(svc, request("c1"), "")
        assert status == 200 and headers.get("Idempotent-Replayed") is None
    assert sent(sink, "c1") == 2


def test_in_flight_conflict(start_service, store):
    """While the key's request runs, the same key gets 409; once it is done,
    the replay."""
    with MailServer(25, auth=(USER, PASSWORD), auth_require_tls=False, data_delay=2.0) as slow:
        svc = start_service(config(idempotency=store))
        body = request("d1")
        results = []
        first = threading.Thread(target=lambda: results.append(keyed(svc, body, "slow-1")))
        first.start()
        deadline = time.monotonic() + 10
        while not slow.messages and time.monotonic() < deadline:
            time.sleep(0.02)
        status, headers, reply = keyed(svc, body, "slow-1")
        assert (status, reply) == (409, refusal("a request with this idempotency key is still running"))
        # Another body is refused as such even while the first runs.
        assert keyed(svc, request("d2"), "slow-1")[0] == 422
        first.join(30)
        assert results[0][0] == 200
        status, headers, reply = keyed(svc, body, "slow-1")
        assert (status, reply) == (200, results[0][2])
        assert headers.get("Idempotent-Replayed") == "true"
        assert sent(slow, "d1") == 1


def test_store_unreachable(start_service, sink, tmp_path):
    """No Redis: a keyed request gets 503 and sends nothing; requests without
    a key are served; /healthz stays 200; the metrics show it."""
    svc = start_service(config(idempotency={"redis": "redis://127.0.0.1:6390/0"}, metrics=True))
    status, headers, reply = keyed(svc, request("e1"), "e-1")
    assert status == 503 and headers.get("Content-Type") == JSON_TYPE
    message = json.loads(reply)["resultMessage"]
    assert message.startswith("idempotency store unreachable: redis redis://127.0.0.1:6390/0: ")
    assert "connection refused" in message
    assert sent(sink, "e1") == 0
    assert svc.post(ROUTE, request("e2"))[0] == 200
    assert sent(sink, "e2") == 1

    assert http_get(9080, "/healthz")[0] == 200
    text = http_get(9080, "/metrics")[2].decode()
    assert 'mailnotify_redis_up{use="idempotency"} 0' in text
    assert "mailnotify_idempotency_unreachable_total 1" in text
    assert 'mailnotify_redis_errors_total{use="idempotency"} 1' in text


def test_password_from_environment_never_logged(start_service, sink, tmp_path):
    with RedisServer(tmp_path / "redis", port=6379, password="Redis-Secret-9") as server:
        svc = start_service(config(idempotency={"redis": server.url}),
                            env={"REDIS_PASSWORD": "Redis-Secret-9"})
        assert keyed(svc, request("f1"), "f-1")[0] == 200
        assert keyed(svc, request("f1"), "f-1")[1].get("Idempotent-Replayed") == "true"
        assert sent(sink, "f1") == 1
        # In the URL instead: a wrong one fails as the server says, unquoted.
        bad = start_service(config(port="8090", idempotency={
            "redis": "redis://:Wrong-Secret-3@127.0.0.1:6379/0"}))
        status, _, reply = keyed(bad, request("f2"), "f-2")
        assert status == 503 and b"WRONGPASS" in reply and b"Wrong-Secret-3" not in reply
        for s in (svc, bad):
            assert "Secret" not in s.log()


def test_replicas_share_keys(start_service, sink, redis):
    """A request on replica A and its retry on replica B are served once;
    eight parallel requests with one key across both: exactly one runs."""
    section = {"redis": redis.url}
    a = start_service(config(port="8081", idempotency=section))
    b = start_service(config(port="8082", idempotency=section))
    body = request("g1")
    status, _, first = keyed(a, body, "g-1")
    assert status == 200
    status, headers, again = keyed(b, body, "g-1")
    assert (status, again, headers.get("Idempotent-Replayed")) == (200, first, "true")
    assert sent(sink, "g1") == 1

    body = request("g2")
    results = []
    lock = threading.Lock()

    def one(svc):
        r = keyed(svc, body, "g-2")
        with lock:
            results.append((r[0], r[1].get("Idempotent-Replayed")))

    threads = [threading.Thread(target=one, args=((a, b)[i % 2],)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    ran = [r for r in results if r == (200, None)]
    assert len(results) == 8 and len(ran) == 1, results
    assert all(r in ((200, None), (200, "true"), (409, None)) for r in results), results
    assert sent(sink, "g2") == 1


def test_retry_after_a_replica_died(start_service, redis):
    """Replica A is killed in the middle of a three-mail request; once its
    lease has run out, the retry on B sends only the mails without a
    recorded outcome and answers the others from the record."""
    section = {"redis": redis.url}
    with MailServer(25, auth=(USER, PASSWORD), auth_require_tls=False, data_delay=1.5) as slow:
        a = start_service(config(port="8081", idempotency=section))
        b = start_service(config(port="8082", idempotency=section))
        body = request("h1", "h2", "h3")
        threading.Thread(target=lambda: _ignore(lambda: keyed(a, body, "h-1", timeout=30)),
                         daemon=True).start()
        deadline = time.monotonic() + 15
        while sent(slow, "h2") == 0 and time.monotonic() < deadline:
            time.sleep(0.02)
        # h1's outcome is recorded; h2 is at the relay, not yet answered.
        a.proc.kill()
        a.wait()
        status, started = 409, time.monotonic()
        while status == 409 and time.monotonic() < started + 30:
            status, headers, reply = keyed(b, body, "h-1")
            if status == 409:
                time.sleep(0.5)
        assert status == 200 and headers.get("Idempotent-Replayed") is None
        # The claim freed about 10 s after its last renewal.
        assert time.monotonic() - started > 5
        outputs = json.loads(reply)["results"]["outputs"]
        assert [o["errorCode"] for o in outputs] == ["0", "0", "0"]
        assert sent(slow, "h1") == 1 and sent(slow, "h3") == 1
        # h2's data had reached the relay when A died: the one mail that may go twice.
        assert 1 <= sent(slow, "h2") <= 2


def _ignore(call):
    try:
        call()
    except OSError:
        pass


def test_a_bad_redis_url_stops_the_start_without_quoting_it(start_service):
    for key, section in (("http.idempotency.redis", {"http": {"idempotency": {
                             "redis": "redis://:Hidden-Pw-4@127.0.0.1:notaport/0"}}}),
                         ("mail.rate.redis", {"mail": {"rate": {
                             "redis": "http://:Hidden-Pw-4@127.0.0.1/0"}}})):
        cfg = config()
        for name, value in section.items():
            cfg[name].update(value)
        svc = start_service(cfg, ready=False)
        assert svc.wait() == 1
        assert f"init http server fail: {key}: redis url: " in svc.log()
        assert "Hidden-Pw-4" not in svc.log()


def test_a_redis_restart_fails_no_request(start_service, sink, redis):
    """Connections the restarted Redis closed are not used again: the next
    keyed request runs, and its keys are in the new Redis."""
    svc = start_service(config(idempotency={"redis": redis.url}))
    # Enough requests that every serving thread holds a connection.
    for n in range(40):
        assert keyed(svc, request("i"), f"before-{n}")[0] == 200
    redis.stop()
    redis.start()
    for n in range(40):
        status, _, reply = keyed(svc, request("i"), f"after-{n}")
        assert status == 200, reply
    assert len(redis.command("KEYS", "mailnotify:idempotency:*")) == 40


def test_keys_in_redis_over_tls(service, sink, tmp_path, ca, good_cert):
    """rediss://: the server's certificate is checked against the trusted
    authorities (SSL_CERT_FILE here); one the service does not trust fails
    the keyed request with 503, and no mail goes."""
    with RedisServer(tmp_path / "redis", port=6380, tls=good_cert, ca=ca.cert_path) as server:
        svc = service(config(idempotency={"redis": server.tls_url}))
        assert keyed(svc, request("j1"), "j-1")[0] == 200
        status, headers, _ = keyed(svc, request("j1"), "j-1")
        assert (status, headers.get("Idempotent-Replayed")) == (200, "true")
        assert sent(sink, "j1") == 1
    # A server whose certificate no trusted authority signed.
    with RedisServer(tmp_path / "untrusted", port=6381, tls=self_signed(tmp_path, ["localhost"]),
                     ca=ca.cert_path) as server:
        wrong = service(config(port="8090", idempotency={"redis": server.tls_url}))
        status, _, reply = keyed(wrong, request("j2"), "j-2")
        assert status == 503
        assert b"idempotency store unreachable: redis rediss://localhost:6381/0: " in reply
        assert b"certificate verify failed" in reply, reply
        assert sent(sink, "j2") == 0


def test_a_memory_store_full_of_running_keys_refuses_new_ones(start_service):
    """A budget with room for one running key: a second keyed request gets
    503 and sends nothing, the running one keeps its key and is stored;
    once it is done, its reply makes room for the next key."""
    with MailServer(25, auth=(USER, PASSWORD), auth_require_tls=False, data_delay=2.0) as slow:
        svc = start_service(config(idempotency={"memoryBytes": 900}))
        results = []
        first = threading.Thread(target=lambda: results.append(keyed(svc, request("f1"), "full-1")))
        first.start()
        deadline = time.monotonic() + 10
        while not slow.messages and time.monotonic() < deadline:
            time.sleep(0.02)
        status, headers, reply = keyed(svc, request("f2"), "full-2")
        assert (status, reply) == (503, refusal(
            "idempotency store full: every key it holds belongs to a running request; retry later"))
        assert keyed(svc, request("f1"), "full-1")[0] == 409  # still held by its request
        first.join(30)
        assert results[0][0] == 200
        status, headers, again = keyed(svc, request("f1"), "full-1")
        assert (status, again) == (200, results[0][2])
        assert headers.get("Idempotent-Replayed") == "true"
        assert keyed(svc, request("f2"), "full-2")[0] == 200
        assert (sent(slow, "f1"), sent(slow, "f2")) == (1, 1)


def _cut_off(port, key, body, framing):
    """Sends a keyed request whose body stops halfway, then closes."""
    head = (f"POST {ROUTE} HTTP/1.1\r\nHost: 127.0.0.1\r\nIdempotency-Key: {key}\r\n"
            "Content-Type: application/json\r\n")
    half = body[:len(body) // 2]
    if framing == "length":
        data = (head + f"Content-Length: {len(body)}\r\n\r\n").encode() + half
    else:
        data = (head + "Transfer-Encoding: chunked\r\n\r\n").encode() + \
            f"{len(body):x}\r\n".encode() + half
    with socket.create_connection(("127.0.0.1", port), timeout=5) as conn:
        conn.sendall(data)
        conn.shutdown(socket.SHUT_WR)
        try:
            while conn.recv(4096):
                pass
        except OSError:
            pass


@pytest.mark.parametrize("framing", ["length", "chunked"])
def test_a_body_cut_off_claims_nothing(start_service, sink, store, framing):
    """A keyed request whose connection closes inside its body sends
    nothing and stores nothing: the retry with the whole body runs."""
    svc = start_service(config(idempotency=store))
    body = request("c1", "c2")
    _cut_off(svc.port, "cut-1", body, framing)
    status, headers, reply = keyed(svc, body, "cut-1")
    assert status == 200 and headers.get("Idempotent-Replayed") is None
    assert json.loads(reply)["resultCode"] == "0"
    assert (sent(sink, "c1"), sent(sink, "c2")) == (1, 1)
    status, headers, again = keyed(svc, body, "cut-1")
    assert (status, again) == (200, reply) and headers.get("Idempotent-Replayed") == "true"
    assert (sent(sink, "c1"), sent(sink, "c2")) == (1, 1)
