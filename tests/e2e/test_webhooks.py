"""Queue webhooks: one signed event per outcome, from the store's outbox,
tried again until the receiver takes it (2xx) or refuses it for good (410).

The receiver checks each signature with the scheme's own recipe (HMAC-SHA256
of id.timestamp.body under the secret's Base64 key) and fails the first
tries of every event, so that the same event arrives several times under
one webhook-id.
"""

import base64
import hashlib
import hmac
import http.server
import json
import threading
import time

import pytest

from limited_relay import LimitedRelay
from peers import self_signed, server_context
from queue_client import queue_send, request_id_of, request_state, wait_for
from test_metrics import samples, scrape
from test_queue import at, config, mail

KEY = b"0123456789abcdef0123456789abcdef"
SECRET = "whsec_" + base64.b64encode(KEY).decode()


class Receiver:
    """An HTTP receiver on 127.0.0.1:PORT (HTTPS with `cert`, a (cert, key)
    pair) answering `fails` tries of each event with 503, then `final`;
    tries[id] lists each try's event."""

    def __init__(self, port=9090, fails=2, final=204, cert=None):
        self.port, self.fails, self.final, self.tls = port, fails, final, cert is not None
        self.tries, self.bad = {}, []
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                wid, ts = self.headers["webhook-id"], self.headers["webhook-timestamp"]
                mac = hmac.new(KEY, f"{wid}.{ts}.".encode() + body, hashlib.sha256).digest()
                want = "v1," + base64.b64encode(mac).decode()
                if self.headers["webhook-signature"] != want or abs(time.time() - int(ts)) > 60:
                    receiver.bad.append(dict(self.headers))
                    self.send_response(401)
                else:
                    tries = receiver.tries.setdefault(wid, [])
                    tries.append(json.loads(body))
                    self.send_response(503 if len(tries) <= receiver.fails else receiver.final)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        if cert:
            self.server.socket = server_context(*cert).wrap_socket(self.server.socket, server_side=True)

    def __enter__(self):
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()

    def taken(self):
        """The events the receiver finally took, by webhook-id."""
        return {wid: t[-1] for wid, t in self.tries.items() if len(t) > self.fails}

    def url(self):
        return f"https://localhost:{self.port}/hooks" if self.tls else f"http://127.0.0.1:{self.port}/hooks"


def hook_config(tmp_path, receiver, **hook):
    return config(tmp_path, {"webhook": {"url": receiver.url(), "secret": SECRET,
                                         "firstDelaySeconds": 1, "maxDelaySeconds": 1, **hook}})


def wait_until(done, timeout=20):
    deadline = time.monotonic() + timeout
    while not done():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.1)


def test_every_outcome_arrives_once_signed_after_failed_tries(start_service, tmp_path):
    relay_script = lambda e: "550 5.1.1 no such user" if e.rcpt == "bad@example.org" else None
    with LimitedRelay(script=relay_script) as relay, Receiver() as receiver:
        svc = start_service(hook_config(tmp_path, receiver))
        _, headers, _ = queue_send(svc, mail("bad"), request_id="req-1")
        bad_id = request_id_of(headers)
        wait_for(svc, bad_id)
        _, headers, _ = queue_send(svc, mail("a"), mail("b"), mail("later", sendAt=at(30)),
                                   request_id="req-2")
        rid = request_id_of(headers)
        wait_for(svc, rid, lambda d: [m["status"] for m in d["mails"]][:2] == ["sent", "sent"])
        assert request_state(svc, rid, method="DELETE")[0] == 200
        wait_until(lambda: len(receiver.taken()) == 4)
        time.sleep(2.5)  # nothing more comes once each event was taken

        assert receiver.bad == []
        taken = receiver.taken()
        by_mail = {e["data"]["id"]: e for e in taken.values()}
        assert sorted(by_mail) == sorted([bad_id + "-1", rid + "-1", rid + "-2", rid + "-3"])
        assert all(len(t) == receiver.fails + 1 for t in receiver.tries.values())
        # Every try of one event carries the same body.
        assert all(all(x == t[0] for x in t) for t in receiver.tries.values())
        got = {e["data"]["callbackParameter"]: (e["type"], e["data"]["status"], e["data"]["requestId"],
                                                 e["data"]["reply"]["code"]) for e in by_mail.values()}
        assert got == {"bad": ("mail.failed", "failed", "req-1", 550),
                       "a": ("mail.sent", "sent", "req-2", 250),
                       "b": ("mail.sent", "sent", "req-2", 250),
                       "later": ("mail.cancelled", "cancelled", "req-2", 0)}
        assert by_mail[bad_id + "-1"]["data"]["reply"]["text"] == "error: 550 5.1.1 no such user"
        assert len(relay.accepted) == 2
        log = svc.log()
        assert SECRET not in log and SECRET[6:] not in log
        assert "webhook: event" in log  # the failed tries are told


def test_gone_stops_and_deferred_only_when_asked(start_service, tmp_path):
    relay_script = lambda e: "451 4.3.0 try later" if e.step == "end" and e.tries == 1 else None
    with LimitedRelay(script=relay_script), Receiver(fails=0, final=410) as receiver:
        cfg = hook_config(tmp_path, receiver, events=["mail.deferred", "mail.sent"])
        cfg["metrics"] = {"port": "9464"}
        svc = start_service(cfg)
        _, headers, _ = queue_send(svc, mail("m1"))
        rid = request_id_of(headers)
        wait_for(svc, rid)
        wait_until(lambda: len(receiver.tries) == 2)
        time.sleep(3)
        assert [t[0]["type"] for t in receiver.tries.values()] == ["mail.deferred", "mail.sent"]
        assert all(len(t) == 1 for t in receiver.tries.values())  # 410: never again
        found = samples(scrape())
        assert found['mailnotify_queue_webhook_tries_total{result="gone"}'] == 2
        assert found['mailnotify_queue_webhook_tries_total{result="retry"}'] == 0
        assert found["mailnotify_queue_webhook_backlog"] == 0


@pytest.mark.parametrize("trusted", [True, False], ids=["trusted", "self-signed"])
def test_https_receiver_certificate_is_checked(service, good_cert, tmp_path, trusted):
    cert = good_cert if trusted else self_signed(tmp_path, ["localhost"])
    with LimitedRelay(), Receiver(fails=0, cert=cert) as receiver:
        svc = service(hook_config(tmp_path, receiver))
        _, headers, _ = queue_send(svc, mail("m1"))
        wait_for(svc, request_id_of(headers))
        if trusted:
            wait_until(lambda: len(receiver.taken()) == 1)
        else:
            line = svc.wait_log(r"webhook: event \S+ try 2: [^\n]*", timeout=10).group(0).decode()
            assert "certificate" in line, line
            assert receiver.tries == {}
