"""The queue in PostgreSQL: the lifecycle as with the embedded store, and
two replicas sharing one database while one of them is killed (SIGKILL)
again and again under load. By the relay's record every accepted mail is
delivered exactly once, except those reported in-doubt, delivered at most
once.
"""

import os
import signal
import time

import pytest

from limited_relay import LimitedRelay
from peers import CA
from pg_peer import PostgresServer
from queue_client import queue_send, request_id_of, request_state, wait_for
from test_queue import LIFECYCLE, config, mail
from test_queue_crash import Load, Relay, check_once, settle


@pytest.fixture
def pg(tmp_path):
    with PostgresServer(tmp_path / "pg") as server:
        yield server


def pg_config(tmp_path, pg, queue=None, port="8080"):
    section = {"store": pg.url, "keyFile": f"{tmp_path}/queue.key"}
    section.update(queue or {})
    return config(tmp_path, section, http={"port": port})


@pytest.mark.parametrize("case", LIFECYCLE, ids=list(LIFECYCLE))
def test_lifecycle(start_service, tmp_path, pg, case):
    script, queue, want, code, text_ok, deliveries = LIFECYCLE[case]
    with LimitedRelay(script=script) as relay:
        svc = start_service(pg_config(tmp_path, pg, queue))
        svc.wait_log(r"queue in postgres mailnotify@/tmp/pg-cluster\.\w+:5432/mailnotify")
        status, headers, reply = queue_send(svc, mail("m1"))
        assert status == 202
        rid = request_id_of(headers)
        assert reply["results"]["outputs"][0]["status"] == "queued"
        doc = wait_for(svc, rid)
        m = doc["mails"][0]
        assert (m["status"], m["reply"]["code"]) == (want, code), m
        assert text_ok(m["reply"]["text"]), m
        time.sleep(2.5)
        assert len(relay.accepted) == deliveries
        assert request_state(svc, rid)[1]["mails"][0]["status"] == want
    assert pg.sql("SELECT version FROM queue_schema") == "1"


def test_status_cancel_and_unknown(start_service, tmp_path, pg):
    with LimitedRelay():
        # The cluster trusts its socket: a password in the URL goes unused,
        # and must not be logged.
        cfg = pg_config(tmp_path, pg)
        cfg["queue"]["store"] = pg.url.replace("mailnotify@", "mailnotify:s3cret-pw@")
        svc = start_service(cfg)
        far = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 3600))
        status, headers, _ = queue_send(svc, mail("later", sendAt=far))
        assert status == 202
        rid = request_id_of(headers)
        assert request_state(svc, rid)[1]["mails"][0]["status"] == "scheduled"
        status, doc = request_state(svc, rid, method="DELETE")
        assert (status, doc["mails"][0]["status"]) == (200, "cancelled")
        assert request_state(svc, "nope")[0] == 404
        assert "queue in postgres mailnotify@" in svc.log()
        assert "s3cret-pw" not in svc.log()


def test_a_mail_stored_by_one_replica_is_sent_by_another(start_service, tmp_path, pg):
    """The replica that accepts a mail need not be the one that sends it:
    the other, woken by the notification, may claim it first; either way
    it goes once."""
    with LimitedRelay() as relay:
        a = start_service(pg_config(tmp_path, pg, port="8080"))
        b = start_service(pg_config(tmp_path, pg, port="8081"))
        rids = [request_id_of(queue_send(a, mail(f"m{i}"))[1]) for i in range(20)]
        for rid in rids:
            assert wait_for(b, rid)["mails"][0]["status"] == "sent"
        time.sleep(1)
        assert len(relay.accepted) == 20


def test_sigkill_one_of_two_replicas_under_load(start_service, tmp_path, pg):
    cfg_a = pg_config(tmp_path, pg, {"leaseSeconds": 2}, port="8080")
    cfg_b = pg_config(tmp_path, pg, {"leaseSeconds": 2}, port="8081")
    accepted = {}
    with Relay(data_delay=0.05) as relay:
        survivor = start_service(cfg_b)
        survivor_load = Load(survivor, "b")
        for round in range(3):
            victim = start_service(cfg_a)
            load = Load(victim, f"a{round}")
            time.sleep(0.8)  # while both post and deliver
            os.kill(victim.pid, signal.SIGKILL)
            assert victim.wait() == -signal.SIGKILL
            load.stop()
            accepted.update(load.accepted)
        survivor_load.stop()
        accepted.update(survivor_load.accepted)
        assert len(accepted) > 40
        # The survivor alone settles what the victim left once its leases lapse.
        statuses = settle(survivor, accepted, relay)
        check_once(statuses, relay)
        print(f"accepted {len(accepted)}, in doubt "
              f"{sum(s == 'in-doubt' for s in statuses.values())}")


# (names in the server's certificate, issued by the trusted authority?, URL
# parameters, the start's failure or None)
TLS = {
    "verified": (["127.0.0.1"], True, "sslmode=verify-full", None),
    "wrong-name": (["db.example.org"], True, "sslmode=verify-full", "does not match host name"),
    "unknown-authority": (["127.0.0.1"], False, "sslmode=verify-full", "certificate verify failed"),
    "required-but-plain": (None, True, "sslmode=require", "server does not support SSL"),
}


@pytest.mark.parametrize("case", TLS, ids=list(TLS))
def test_tls_checks_certificate_and_host(start_service, tmp_path, case):
    names, trusted, params, failure = TLS[case]
    ca = CA(tmp_path / "ca")
    issuer = ca if trusted else CA(tmp_path / "other-ca")
    tls = issuer.issue(names) if names else None
    with PostgresServer(tmp_path / "pg", port=5433, tls=tls) as server, LimitedRelay() as relay:
        cfg = pg_config(tmp_path, server)
        cfg["queue"]["store"] = f"{server.tcp_url}?{params}&sslrootcert={ca.cert_path}"
        if failure:
            svc = start_service(cfg, ready=False)
            assert svc.wait() == 1
            assert any(l.startswith("init http server fail: queue.store: postgres mailnotify@127.0.0.1:5433/"
                                    "mailnotify: ") and failure in l for l in svc.lines()), svc.log()
            return
        svc = start_service(cfg)
        status, headers, _ = queue_send(svc, mail("m1"))
        assert status == 202
        assert wait_for(svc, request_id_of(headers))["mails"][0]["status"] == "sent"
        assert len(relay.accepted) == 1
        assert server.sql("SELECT count(*) FROM pg_stat_ssl WHERE ssl") != "0"
