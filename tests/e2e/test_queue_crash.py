"""Queued mails survive the service: killed (SIGKILL) under load, stopped
(SIGTERM), and a relay that refuses connections for a while. By the
relay's record every accepted mail is delivered exactly once, except those
reported in-doubt (their end of data went out before the kill), which are
delivered at most once.

The outage lasts 8 s here rather than minutes: with the retry delays at
1 s the mails go through the same deferrals, only more often.
"""

import collections
import os
import signal
import threading
import time

from peers import MailServer
from queue_client import queue_send, request_id_of, wait_for
from test_queue import USER, config, mail


def Relay(**kw):
    return MailServer(auth=(USER, "pw"), auth_require_tls=False, **kw)


def deliveries(relay):
    """How often each tag's body reached the relay."""
    count = collections.Counter()
    for m in relay.messages:
        body = m.data.split(b"\r\n\r\n", 1)[-1]
        count[body.decode().removeprefix("Body of ").strip()] += 1
    return count


class Load:
    """Threads posting one queued mail per request until stopped; keeps the
    request id of every mail answered 202."""

    def __init__(self, svc, prefix, threads=4):
        self.accepted = {}
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._run, args=(svc, f"{prefix}t{i}"))
                         for i in range(threads)]
        for t in self._threads:
            t.start()

    def _run(self, svc, prefix):
        n = 0
        while not self._stop.is_set() and n < 150:
            tag = f"{prefix}n{n}"
            n += 1
            try:
                status, headers, _ = queue_send(svc, mail(tag), timeout=5)
            except (OSError, ValueError):
                continue  # the service died under the request: not accepted
            if status == 202:
                with self._lock:
                    self.accepted[tag] = request_id_of(headers)

    def stop(self):
        self._stop.set()
        for t in self._threads:
            t.join(30)


def settle(svc, accepted, relay):
    """Waits until every accepted mail is final; returns their statuses."""
    statuses = {}
    for tag, rid in accepted.items():
        doc = wait_for(svc, rid, timeout=60)
        statuses[tag] = doc["mails"][0]["status"]
    time.sleep(1)  # nothing more may arrive
    return statuses


def check_once(statuses, relay):
    count = deliveries(relay)
    for tag, status in statuses.items():
        if status == "sent":
            assert count[tag] == 1, (tag, count[tag])
        else:
            assert status == "in-doubt", (tag, status)
            assert count[tag] <= 1, (tag, count[tag])


def test_sigkill_under_load_loses_nothing(start_service, tmp_path):
    cfg = config(tmp_path, {"leaseSeconds": 2})
    accepted = {}
    with Relay(data_delay=0.05) as relay:
        for round in range(3):
            svc = start_service(cfg)
            load = Load(svc, f"r{round}")
            time.sleep(0.6)  # while mails are being posted and delivered
            os.kill(svc.pid, signal.SIGKILL)
            assert svc.wait() == -signal.SIGKILL
            load.stop()
            accepted.update(load.accepted)
        assert len(accepted) > 20
        svc = start_service(cfg)
        statuses = settle(svc, accepted, relay)
        check_once(statuses, relay)
        print(f"accepted {len(accepted)}, in doubt "
              f"{sum(s == 'in-doubt' for s in statuses.values())}")


def test_sigterm_finishes_in_flight_and_keeps_the_rest(start_service, tmp_path):
    cfg = config(tmp_path)
    with Relay(data_delay=0.5) as relay:
        svc = start_service(cfg)
        tags = [f"m{i}" for i in range(80)]
        accepted = {}
        for i in range(0, len(tags), 10):
            status, headers, reply = queue_send(svc, *map(mail, tags[i:i + 10]))
            assert status == 202
            for tag in tags[i:i + 10]:
                accepted[tag] = request_id_of(headers)
        svc.wait_log("use default config mail")
        os.kill(svc.pid, signal.SIGTERM)
        assert svc.wait(30) == -signal.SIGTERM
        svc = start_service(cfg)
        statuses = settle(svc, accepted, relay)
        assert set(statuses.values()) == {"sent"}
        check_once(statuses, relay)


def test_relay_outage_loses_nothing(start_service, tmp_path):
    cfg = config(tmp_path, {"lifetimeSeconds": 120})
    svc = start_service(cfg)
    accepted = {}
    for i in range(10):
        tags = [f"o{i}m{j}" for j in range(3)]
        status, headers, _ = queue_send(svc, *map(mail, tags))
        assert status == 202
        accepted.update({t: request_id_of(headers) for t in tags})
        time.sleep(0.5)
    time.sleep(3)  # 8 s in all with the relay refusing connections
    assert "deferred: error: dial tcp 127.0.0.1:25: connection refused" in svc.log()
    with Relay() as relay:
        statuses = settle(svc, accepted, relay)
        assert set(statuses.values()) == {"sent"}
        check_once(statuses, relay)
