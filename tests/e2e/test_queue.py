"""Queued delivery: a request that asks for it is stored and answered 202,
then delivered in the background from the SQLite store; its status can be
read and its mails not yet started cancelled.

Every time key of the queue is set to 1 s (or a few), so that the whole
lifecycle, retries and lifetime included, runs in seconds.
"""

import datetime
import json
import time

import pytest

from limited_relay import LimitedRelay
from queue_client import ASYNC, queue_send, request_id_of, request_state, wait_for
from test_metrics import samples, scrape

USER = "ops@example.org"


def config(tmp_path, queue=None, http=None):
    section = {"store": f"sqlite:{tmp_path}/queue.db", "firstDelaySeconds": 1,
               "maxDelaySeconds": 1, "lifetimeSeconds": 30, "leaseSeconds": 5}
    section.update(queue or {})
    return {"http": {"port": "8080", **(http or {})},
            "mail": {"enable": True,
                     "sender": [{"name": "Ops", "user": USER, "password": "pw",
                                 "server": "127.0.0.1"}]},
            "queue": section}


def mail(tag, **extra):
    return {"callbackParameter": tag, "to": f"{tag}@example.org", "subject": "Hi",
            "content": "Body of " + tag, **extra}


def at(seconds):
    moment = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds)
    return moment.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def gave_up(doc):
    return doc["mails"][0]["reply"]["text"]


# (script of the relay, queue keys, final status, reply code, text check, deliveries)
LIFECYCLE = {
    "sent": (None, {}, "sent", 250, lambda t: t == "queued", 1),
    "deferred-then-sent": (lambda e: "451 4.3.0 try later" if e.step == "end" and e.tries < 3 else None,
                           {}, "sent", 250, lambda t: t == "queued", 1),
    "5xx-failed": (lambda e: "550 5.1.1 no such user" if e.step == "RCPT" else None,
                   {}, "failed", 550, lambda t: t == "error: 550 5.1.1 no such user", 0),
    "lifetime-failed": (lambda e: "451 4.3.0 try later" if e.step == "MAIL" else None,
                        {"lifetimeSeconds": 2}, "failed", 451,
                        lambda t: t.startswith("error: gave up after ") and
                        t.endswith(" s: 451 4.3.0 try later"), 0),
    "in-doubt": (lambda e: "accept-close" if e.step == "end" else None,
                 {}, "in-doubt", 0, lambda t: t.startswith("error: "), 1),
}


@pytest.mark.parametrize("case", LIFECYCLE, ids=list(LIFECYCLE))
def test_lifecycle(start_service, tmp_path, case):
    script, queue, want, code, text_ok, deliveries = LIFECYCLE[case]
    with LimitedRelay(script=script) as relay:
        svc = start_service(config(tmp_path, queue))
        status, headers, reply = queue_send(svc, mail("m1"))
        assert status == 202
        assert headers["Preference-Applied"] == "respond-async"
        rid = request_id_of(headers)
        output = reply["results"]["outputs"][0]
        assert (reply["resultCode"], output["status"], output["id"]) == ("0", "queued", rid + "-1")
        doc = wait_for(svc, rid)
        m = doc["mails"][0]
        assert (doc["id"], doc["requestId"], m["id"], m["callbackParameter"], m["to"]) == \
            (rid, "r", rid + "-1", "m1", "m1@example.org")
        assert (m["status"], m["reply"]["code"]) == (want, code), m
        assert text_ok(m["reply"]["text"]), m
        assert m["nextAttemptAt"] == ""
        # A final status is final: nothing more goes out, the in-doubt mail
        # above all.
        time.sleep(2.5)
        assert len(relay.accepted) == deliveries
        assert request_state(svc, rid)[1]["mails"][0]["status"] == want
        if case == "deferred-then-sent":
            assert m["attempts"] == 3
        if case == "lifetime-failed":
            assert m["attempts"] >= 2


def test_deferred_status_shows_the_next_attempt(start_service, tmp_path):
    with LimitedRelay(script=lambda e: "451 4.3.0 later" if e.step == "MAIL" else None):
        svc = start_service(config(tmp_path, {"firstDelaySeconds": 30, "maxDelaySeconds": 30,
                                                "lifetimeSeconds": 300}))
        status, headers, _ = queue_send(svc, mail("m1"))
        rid = request_id_of(headers)
        doc = wait_for(svc, rid, lambda d: d["mails"][0]["status"] == "deferred")
        m = doc["mails"][0]
        next_at = datetime.datetime.fromisoformat(m["nextAttemptAt"].replace("Z", "+00:00"))
        wait = (next_at - datetime.datetime.now(datetime.timezone.utc)).total_seconds()
        assert 20 < wait < 37  # 30 s ± 20 %
        assert (m["attempts"], m["reply"]["code"]) == (1, 451)
        # A deferred mail has not started: it can be cancelled.
        status, doc = request_state(svc, rid, method="DELETE")
        assert (status, doc["mails"][0]["status"]) == (200, "cancelled")


def test_scheduled_mail_goes_at_its_time(start_service, tmp_path):
    with LimitedRelay() as relay:
        svc = start_service(config(tmp_path))
        target = time.monotonic() + 3
        status, headers, reply = queue_send(svc, mail("m1", sendAt=at(3)))
        assert (status, reply["results"]["outputs"][0]["status"]) == (202, "scheduled")
        rid = request_id_of(headers)
        assert request_state(svc, rid)[1]["mails"][0]["status"] == "scheduled"
        doc = wait_for(svc, rid)
        assert doc["mails"][0]["status"] == "sent"
        assert abs(relay.accepted[0].time - target) < 1.0


def test_rich_mail_keeps_its_fields_in_the_store(start_service, tmp_path):
    # The stored copy of a mail is read back when it is delivered: the
    # caller's header fields and a To with a display name come back whole.
    with LimitedRelay() as relay:
        cfg = config(tmp_path)
        cfg["mail"]["mime"] = True
        svc = start_service(cfg)
        status, headers, _ = queue_send(svc, mail(
            "m1", to="Ann Example <m1@example.org>", html="<p>Hi</p>",
            headers={"List-Unsubscribe": "<https://example.org/u/1>",
                     "List-Unsubscribe-Post": "List-Unsubscribe=One-Click",
                     "X-Campaign": "welcome"}))
        assert status == 202
        assert wait_for(svc, request_id_of(headers))["mails"][0]["status"] == "sent"
        (got,) = relay.accepted
        assert got.rcpts == ["m1@example.org"]
        head = got.body.split(b"\r\n\r\n", 1)[0].decode()
        for line in ("List-Unsubscribe: <https://example.org/u/1>",
                     "List-Unsubscribe-Post: List-Unsubscribe=One-Click",
                     "X-Campaign: welcome", "To:Ann Example <m1@example.org>"):
            assert line in head.split("\r\n"), line


def test_cancel_before_its_time(start_service, tmp_path):
    with LimitedRelay() as relay:
        svc = start_service(config(tmp_path))
        status, headers, _ = queue_send(svc, mail("later", sendAt=at(2)), mail("now"))
        rid = request_id_of(headers)
        wait_for(svc, rid, lambda d: d["mails"][1]["status"] == "sent")
        status, doc = request_state(svc, rid, method="DELETE")
        assert status == 200
        assert [m["status"] for m in doc["mails"]] == ["cancelled", "sent"]
        time.sleep(3)
        assert [m["status"] for m in request_state(svc, rid)[1]["mails"]] == ["cancelled", "sent"]
        assert [a.rcpts for a in relay.accepted] == [["now@example.org"]]


@pytest.mark.parametrize("send_at,why", [
    ("tomorrow", "error: sendAt: must be an RFC 3339 time such as 2026-12-24T08:00:00Z"),
    ("2026-02-30T08:00:00Z", "error: sendAt: must be an RFC 3339 time such as 2026-12-24T08:00:00Z"),
    (None, "error: sendAt: more than 60 s ahead"),
], ids=["words", "no-such-day", "too-far"])
def test_bad_send_at_is_a_mail_error(start_service, tmp_path, send_at, why):
    with LimitedRelay() as relay:
        svc = start_service(config(tmp_path, {"maxScheduleSeconds": 60}))
        status, headers, reply = queue_send(svc, mail("bad", sendAt=send_at or at(120)), mail("ok"))
        assert status == 202
        outputs = reply["results"]["outputs"]
        assert outputs[0] == {"callbackParameter": "bad", "errorCode": "1", "errorMessage": why}
        assert (reply["resultCode"], reply["resultMessage"]) == ("1", why)
        doc = wait_for(svc, request_id_of(headers))
        assert [m["callbackParameter"] for m in doc["mails"]] == ["ok"]
        assert [a.rcpts for a in relay.accepted] == [["ok@example.org"]]


def test_failing_addresses_are_answered_and_not_stored(start_service, tmp_path):
    with LimitedRelay():
        svc = start_service(config(tmp_path))
        status, _, reply = queue_send(svc, mail("m1", to="nobody"))
        assert status == 200
        assert reply == {"resultCode": "1", "resultMessage": "Index: m1 ,mail: nobody validate fail",
                         "results": {"outputs": [{"callbackParameter": "m1", "errorCode": "1",
                                                  "errorMessage": "Index: m1 ,mail: nobody validate fail"}]}}


def test_only_requests_that_ask_unless_always(start_service, tmp_path):
    with LimitedRelay() as relay:
        svc = start_service(config(tmp_path))
        status, headers, reply = queue_send(svc, mail("sync"), headers={})
        assert (status, reply["results"]["outputs"]) == \
            (200, [{"callbackParameter": "sync", "errorCode": "0", "errorMessage": ""}])
        assert "Location" not in headers
        # RFC 7240: preferences in a list, with parameters, in any case.
        status, _, _ = queue_send(svc, mail("listed"), headers={"Prefer": "wait=5, Respond-Async; x=1"})
        assert status == 202
        svc.stop()
        svc = start_service(config(tmp_path, {"mode": "always"}))
        status, headers, _ = queue_send(svc, mail("always"), headers={})
        assert status == 202
        wait_for(svc, request_id_of(headers))
        assert len(relay.accepted) == 3


def test_unknown_request_and_methods(start_service, tmp_path):
    svc = start_service(config(tmp_path))
    assert request_state(svc, "0123")[0] == 404
    assert request_state(svc, "0123", method="DELETE")[0] == 404
    status, doc = request_state(svc, "0123", method="PUT")
    assert (status, doc["resultMessage"]) == (405, "method not allowed")


def test_token_required(start_service, tmp_path):
    with LimitedRelay():
        svc = start_service(config(tmp_path, http={"requireToken": True, "token": "t0k"}))
        good = {"Authorization": "Bearer t0k"}
        status, headers, _ = queue_send(svc, mail("m1"), headers={**ASYNC, **good})
        assert status == 202
        rid = request_id_of(headers)
        for method in ("GET", "DELETE"):
            status, doc = request_state(svc, rid, method=method)
            assert (status, doc["resultMessage"]) == (401, "unauthorized")
        assert request_state(svc, rid, headers=good)[0] == 200


def test_idempotency_key_replays_the_202(start_service, tmp_path):
    with LimitedRelay() as relay:
        cfg = config(tmp_path, http={"idempotency": {}})
        svc = start_service(cfg)
        headers = {**ASYNC, "Idempotency-Key": "k1"}
        first = queue_send(svc, mail("m1"), headers=headers)
        second = queue_send(svc, mail("m1"), headers=headers)
        assert first[0] == second[0] == 202
        assert first[2] == second[2]
        assert second[1]["Idempotent-Replayed"] == "true"
        assert first[1]["Location"] == second[1]["Location"]
        assert second[1]["Preference-Applied"] == "respond-async"
        wait_for(svc, request_id_of(first[1]))
        time.sleep(1)
        assert len(relay.accepted) == 1


def test_queue_full_refuses_with_503(start_service, tmp_path):
    with LimitedRelay():
        svc = start_service(config(tmp_path, {"maxQueued": 2}))
        status, _, reply = queue_send(svc, mail("a", sendAt=at(30)), mail("b", sendAt=at(30)))
        assert status == 202
        status, _, reply = queue_send(svc, mail("c"))
        assert status == 503
        assert reply["resultMessage"] == \
            "queue full: 2 mails are waiting (queue.maxQueued); try again later"


def test_own_account_password_is_sealed(start_service, tmp_path):
    secret = "s3cret-Pw-4711"
    with LimitedRelay() as relay:
        svc = start_service(config(tmp_path))
        status, headers, _ = queue_send(svc, mail("m1", senderMail="own@example.org",
                                                  senderMailServer="127.0.0.1",
                                                  senderPassword=secret, sendAt=at(1)))
        assert status == 202
        rid = request_id_of(headers)
        for name in ("queue.db", "queue.db-wal"):
            path = tmp_path / name
            assert not path.exists() or secret.encode() not in path.read_bytes()
        doc = wait_for(svc, rid)
        assert doc["mails"][0]["status"] == "sent"
        assert secret not in json.dumps(doc)
        assert relay.accepted[0].login == "own@example.org"
        assert secret not in svc.log()
        assert oct((tmp_path / "queue.db.key").stat().st_mode & 0o777) == "0o600"
        for name in ("queue.db", "queue.db-wal"):
            path = tmp_path / name
            assert not path.exists() or secret.encode() not in path.read_bytes()


@pytest.mark.parametrize("queue, line", [
    ({"store": "postgres://mailnotify@127.0.0.1:1/mailnotify"},
     "init http server fail: queue.keyFile: a PostgreSQL store needs one, the same file on every replica"),
    ({"store": "postgresql://mailnotify:hunter2@127.0.0.1:1/mailnotify", "keyFile": "KEY"},
     "init http server fail: queue.store: postgres mailnotify@127.0.0.1:1/mailnotify: "),
    ({"store": "postgres://mailnotify@127.0.0.1:1/mailnotify", "keyFile": "KEY",
      "webhook": {"url": "http://127.0.0.1:9/hook", "secret": "whsec_" + "QUJDREVGR0hJSktMTU5PUA=="}},
     "init http server fail: queue.webhook: not available with a PostgreSQL store yet; use sqlite:/PATH"),
])
def test_postgres_store_that_cannot_serve_fails_the_start(start_service, tmp_path, queue, line):
    queue = {k: v.replace("KEY", str(tmp_path / "queue.key")) if isinstance(v, str) else v
             for k, v in queue.items()}
    svc = start_service(config(tmp_path, queue), ready=False)
    assert svc.wait() == 1
    assert any(l.startswith(line) for l in svc.lines()), svc.log()
    assert "hunter2" not in svc.log()


def test_metrics_count_the_queue(start_service, tmp_path):
    script = lambda e: "550 5.1.1 no such user" if e.step == "RCPT" and e.rcpt.startswith("bad") else None
    with LimitedRelay(script=script):
        cfg = config(tmp_path)
        cfg["metrics"] = {"port": "9464"}
        svc = start_service(cfg)
        status, headers, _ = queue_send(svc, mail("good"), mail("bad"), mail("later", sendAt=at(60)))
        wait_for(svc, request_id_of(headers), lambda d: d["mails"][1]["status"] == "failed")
        time.sleep(2.5)  # the counts are taken every 2 s
        found = samples(scrape())
        assert found['mailnotify_queue_mails{status="sent"}'] == 1
        assert found['mailnotify_queue_mails{status="failed"}'] == 1
        assert found['mailnotify_queue_mails{status="scheduled"}'] == 1
        assert found['mailnotify_queue_mails{status="in-doubt"}'] == 0
        assert found['mailnotify_queue_attempts_total{status="sent"}'] == 1
        assert found['mailnotify_queue_attempts_total{status="failed"}'] == 1
        assert found["mailnotify_queue_oldest_due_seconds"] == 0
        assert found["mailnotify_queue_store_round_trip_seconds_count"] >= 3
        assert found["mailnotify_queue_store_errors_total"] == 0
        assert found['mailnotify_mails_total{outcome="sent"}'] == 1
