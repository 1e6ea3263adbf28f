"""mail.rate.redis: one send rate for every replica, kept in a real
redis-server; what happens while that Redis is down."""

import json
import threading
import time

from limited_relay import LimitedRelay
from redis_peer import RedisServer

ROUTE = "/notification/mail/send"
USER = "ops@127.0.0.1"


def config(port, rate):
    return {"http": {"port": str(port), "address": "127.0.0.1"},
            "mail": {"enable": True, "rate": rate,
                     "sender": [{"name": "Ops", "user": USER, "password": "pw",
                                 "server": "127.0.0.1"}]}}


def request(*tags) -> bytes:
    mails = [{"callbackParameter": t, "to": "ann@example.org", "subject": "Hello",
              "content": f"Body {t}"} for t in tags]
    return json.dumps({"requestId": "r", "inputs": mails}).encode()


class Starts:
    """The relay's script: the time of every MAIL command, where a mail
    takes its turn (its session opened before)."""

    def __init__(self):
        self.times = []
        self.lock = threading.Lock()

    def __call__(self, event):
        if event.step == "MAIL":
            with self.lock:
                self.times.append(time.monotonic())
        return None

    def most_in(self, window):
        times = sorted(self.times)
        return max((sum(1 for u in times if t <= u < t + window) for t in times), default=0)


def post_all(jobs):
    """Runs (service, body) requests in parallel; their parsed replies."""
    replies = [None] * len(jobs)

    def run(i, svc, body):
        status, _, reply = svc.post(ROUTE, body)
        replies[i] = (status, json.loads(reply))

    threads = [threading.Thread(target=run, args=(i, svc, body)) for i, (svc, body) in enumerate(jobs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(90)
    return replies


def accepted_tags(relay):
    return [b.decode().strip().removeprefix("Body ") for b in relay.bodies()]


def test_two_replicas_share_one_limit(start_service, tmp_path):
    starts = Starts()
    with RedisServer(tmp_path / "redis") as redis, LimitedRelay(script=starts) as relay:
        rate = {"mails": 10, "seconds": 2, "maxWaitSeconds": 30, "redis": redis.url}
        a = start_service(config(8081, rate))
        b = start_service(config(8082, rate))
        jobs = [((a, b)[i % 2], request(*(f"r{i}-{k}" for k in range(5)))) for i in range(6)]
        begin = time.monotonic()
        replies = post_all(jobs)
        took = time.monotonic() - begin
        assert all(r is not None and r[1]["resultCode"] == "0" for r in replies), replies
        tags = accepted_tags(relay)
        assert sorted(tags) == sorted(f"r{i}-{k}" for i in range(6) for k in range(5))
        # 30 mails at 10 per 2 s: the third ten starts 4 s after the first.
        assert took >= 3.5
        # MAIL follows its turn closely, but not at once: a little slack on
        # the window, never on the count.
        assert starts.most_in(1.5) <= 10, sorted(starts.times)
        # The limit lives in Redis, per relay account.
        assert redis.command("KEYS", "mailnotify:rate:*") != []


def test_redis_down_mails_wait_then_fail_and_flow_again(start_service, tmp_path):
    with RedisServer(tmp_path / "redis") as redis, LimitedRelay() as relay:
        rate = {"mails": 10, "seconds": 2, "maxWaitSeconds": 3, "redis": redis.url}
        svc = start_service(config(8081, rate))
        [(status, reply)] = post_all([(svc, request("up-1"))])
        assert reply["resultCode"] == "0"

        # Down for longer than the wait: the mails fail with the text, none sent.
        redis.stop()
        begin = time.monotonic()
        [(status, reply)] = post_all([(svc, request("down-1", "down-2"))])
        assert time.monotonic() - begin >= 2.5
        assert reply["resultCode"] == "1"
        for out in reply["results"]["outputs"]:
            assert out["errorCode"] == "1"
            assert out["errorMessage"].startswith(
                "error: send rate limit: redis redis://127.0.0.1:6379/0: "), out
            assert "connection refused" in out["errorMessage"]
        # Requests that need no turn are not held up: an invalid address
        # fails at once.
        begin = time.monotonic()
        [(status, reply)] = post_all([(svc, json.dumps({"inputs": [
            {"callbackParameter": "bad", "to": "nobody", "subject": "s", "content": "c"}]}).encode())])
        assert reply["resultCode"] == "1" and time.monotonic() - begin < 2

        # Down while mails wait, back within their wait: they go, once each.
        results = []
        waiting = threading.Thread(target=lambda: results.extend(
            post_all([(svc, request("back-1", "back-2"))])))
        waiting.start()
        time.sleep(1.0)
        redis.start()
        waiting.join(60)
        [(status, reply)] = results
        assert reply["resultCode"] == "0", reply

        tags = accepted_tags(relay)
        assert sorted(tags) == ["back-1", "back-2", "up-1"]
