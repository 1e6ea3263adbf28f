"""Relays with limits: the send rate, temporary refusals retried, failover.

Every relay here is a LimitedRelay (limited_relay.py), whose accept log
shows each message the relay took, when and over which account, so a mail
sent twice, sent too early or sent through the wrong relay shows. Mail i of
a request goes to u{i}@example.org with the body "Body of u{i}".
"""

import re
import time
import urllib.request
from concurrent.futures import ThreadPoolExecutor

import pytest

import mail_request
from limited_relay import LimitedRelay
from mail_request import errors
from peers import server_context

USER = "ops@example.org"
REUSE = {"sessions": 3, "idleSeconds": 30, "mailsPerSession": 100}
# Lower bounds on relay-side times lose the time a mail takes from its
# turn to its end of data; this is what the tests allow for it.
SLACK = 0.5


def config(senders=None, metrics=None, **mail):
    senders = senders or [{"name": "Ops", "user": USER, "password": "pw", "server": "127.0.0.1"}]
    cfg = {"http": {"port": "8080"}, "mail": {"enable": True, "sender": senders}}
    cfg["mail"].update({k: v for k, v in mail.items() if v is not None})
    if metrics is not None:
        cfg["metrics"] = metrics
    return cfg


def mail(tag, to=None, **fields):
    m = {"callbackParameter": tag, "to": to or f"{tag}@example.org", "subject": "Hi",
         "content": "Body of " + tag, "ssl": ""}
    m.update(fields)
    return m


def send(svc, *mails, timeout=120.0):
    return errors(mail_request.send(svc, *mails, timeout=timeout))


def ok(tags):
    return [(t, "") for t in tags]


def body(tag):
    return f"Body of {tag}\r\n".encode()


def assert_window(times, mails, seconds):
    times = sorted(times)
    for i in range(len(times) - mails):
        assert times[i + mails] - times[i] >= seconds - SLACK, (i, times)


# --- the send rate --------------------------------------------------------------

@pytest.mark.parametrize("reuse", [None, REUSE], ids=["alone", "reuse"])
def test_rate_in_one_request(service, reuse):
    with LimitedRelay() as relay:
        svc = service(config(reuse=reuse, rate={"mails": 5, "seconds": 2, "maxWaitSeconds": 60}))
        tags = [f"u{i}" for i in range(20)]
        started = time.monotonic()
        assert send(svc, *map(mail, tags)) == ok(tags)
        assert time.monotonic() - started >= 6 - SLACK  # 5 now, then 5 every 2 s
        assert sorted(relay.bodies()) == sorted(map(body, tags))
        assert_window([a.time for a in relay.accepted], 5, 2)


@pytest.mark.parametrize("reuse", [None, REUSE], ids=["alone", "reuse"])
def test_rate_spaces_the_mails_as_the_relay_sees_them(service, reuse):
    # Every session takes 0.8 s to open. A turn taken before that would let
    # the window's mails arrive late, right beside the next window's.
    with LimitedRelay(greeting_delay=0.8) as relay:
        svc = service(config(reuse=reuse, rate={"mails": 3, "seconds": 1, "maxWaitSeconds": 60}))
        tags = [f"u{i}" for i in range(9)]
        assert send(svc, *map(mail, tags)) == ok(tags)
        assert sorted(relay.bodies()) == sorted(map(body, tags))
        assert_window(relay.mail_times, 3, 1)


def test_rate_holds_machine_wide_across_parallel_requests(service):
    with LimitedRelay() as relay:
        svc = service(config(reuse=REUSE, rate={"mails": 6, "seconds": 2, "maxWaitSeconds": 60}))
        batches = [[f"r{r}m{i}" for i in range(3)] for r in range(8)]
        with ThreadPoolExecutor(8) as pool:
            replies = list(pool.map(lambda tags: send(svc, *map(mail, tags)), batches))
        assert replies == [ok(tags) for tags in batches]
        assert sorted(relay.bodies()) == sorted(body(t) for tags in batches for t in tags)
        assert_window([a.time for a in relay.accepted], 6, 2)


@pytest.mark.parametrize("reuse", [None, REUSE], ids=["alone", "reuse"])
def test_mails_without_a_turn_fail_unsent(service, reuse):
    with LimitedRelay() as relay:
        svc = service(config(reuse=reuse, rate={"mails": 2, "seconds": 30, "maxWaitSeconds": 1}))
        tags = [f"u{i}" for i in range(4)]
        reply = send(svc, *map(mail, tags))
        late = "error: send rate limit: no turn within 1s"
        assert sorted(e for _, e in reply) == ["", "", late, late]
        if reuse is None:  # one after another
            assert [e for _, e in reply] == ["", "", late, late]
        sent = [t for t, e in reply if e == ""]
        assert sorted(relay.bodies()) == sorted(map(body, sent))
        assert sorted(relay.tries) == sorted(f"{t}@example.org" for t in sent)
        # The default sender's and a mail's own account have windows of their own.
        own = dict(senderMail="me@example.org", senderPassword="pw2", senderMailServer="127.0.0.1")
        assert send(svc, mail("own", **own)) == [("own", "")]


# --- temporary refusals retried ---------------------------------------------------

def throttling_script(e):
    """u0, u3, u6: 421 at their first RCPT; u1: 451 4.7.1 at RCPT; u2: 454
    after the data; bad: 550; cut: taken, then the connection is cut."""
    tag = (e.rcpt or (e.rcpts[0] if e.rcpts else "")).split("@")[0]
    if e.step == "RCPT":
        if tag == "bad":
            return "550 5.1.1 no such user"
        if tag in ("u0", "u3", "u6") and e.tries == 1:
            return "421 4.7.0 Try again later"
        if tag == "u1" and e.tries == 1:
            return "451 4.7.1 Please try again later"
    if e.step == "end":
        if tag == "u2" and e.tries == 1:
            return "454 Throttling failure: Maximum sending rate exceeded"
        if tag == "cut":
            return "accept-close"
    return None


@pytest.mark.parametrize("reuse,chunking", [(None, False), (REUSE, False), (REUSE, True)],
                         ids=["alone", "reuse", "reuse-bdat"])
def test_retry_delivers_exactly_once(service, reuse, chunking):
    with LimitedRelay(script=throttling_script, chunking=chunking) as relay:
        retry = {"attempts": 3, "firstDelaySeconds": 1, "maxSeconds": 30}
        svc = service(config(reuse=reuse, retry=retry))
        tags = [f"u{i}" for i in range(8)]
        reply = send(svc, *map(mail, tags), mail("bad"), mail("cut"))
        assert reply[:8] == ok(tags)
        assert reply[8] == ("bad", "error: 550 5.1.1 no such user")
        assert reply[9][0] == "cut" and reply[9][1].startswith("error: smtp: "), reply[9]
        # Exactly once each, in at most the given tries.
        assert sorted(relay.bodies()) == sorted(map(body, tags + ["cut"]))
        assert relay.tries["bad@example.org"] == 1
        assert relay.tries["cut@example.org"] == 1
        assert all(n <= 3 for n in relay.tries.values()), relay.tries
        assert relay.tries["u0@example.org"] == 2 and relay.tries["u4@example.org"] == 1
        if reuse is not None:  # the retry went on a new session
            conns = [c for c, l in relay.lines if l.startswith("RCPT TO:<u1@example.org>")]
            assert len(conns) == 2 and conns[0] != conns[1], conns
    log = svc.log()
    for tag, after in [("u0", "421 4.7.0 Try again later"),
                       ("u1", "451 4.7.1 Please try again later"),
                       ("u2", "454 Throttling failure: Maximum sending rate exceeded")]:
        assert re.search(rf"Index: {tag} ,retry 1 of 2 in (0\.[89]|1\.[0-2]) s after: "
                         rf"{re.escape(after)}\n", log), log
    assert "Index: cut ,not retried, it may have been delivered: smtp: " in log
    assert "Index: bad ,retry" not in log and "Index: u4 ,retry" not in log


def test_retries_end_at_attempts_and_throttling_pauses_the_account(service):
    # The relay keeps throttling u0; u1 comes after it, in the same window.
    def script(e):
        if e.step == "RCPT" and e.rcpt == "u0@example.org":
            return "451 4.7.1 slow down"
        return None

    with LimitedRelay(script=script) as relay:
        svc = service(config(reuse=REUSE, retry={"attempts": 3, "firstDelaySeconds": 2,
                                                 "maxSeconds": 60},
                             rate={"mails": 100, "seconds": 1, "maxWaitSeconds": 60},
                             metrics={"port": "9464"}))
        started = time.monotonic()
        with ThreadPoolExecutor(2) as pool:
            first = pool.submit(send, svc, mail("u0"))
            time.sleep(0.5)
            second = pool.submit(send, svc, mail("u1"))
            assert first.result() == [("u0", "error: 451 4.7.1 slow down")]
            assert second.result() == [("u1", "")]
        assert relay.tries["u0@example.org"] == 3
        # u1 waited for the pause after u0's first refusal (some 2 s).
        [u1] = [a for a in relay.accepted if a.body.endswith(body("u1"))]
        assert u1.time - started >= 1.6 - SLACK
        text = urllib.request.urlopen("http://127.0.0.1:9464/metrics", timeout=10).read().decode()
        assert re.search(r"^mailnotify_mail_retries_total 2$", text, re.M), text
    assert len(re.findall(r"Index: u0 ,retry \d of 2 in", svc.log())) == 2


def test_max_seconds_bounds_the_retries(service):
    def script(e):
        return "421 4.7.0 Try again later" if e.step == "RCPT" else None

    with LimitedRelay(script=script) as relay:
        svc = service(config(retry={"attempts": 10, "firstDelaySeconds": 1, "maxSeconds": 2}))
        started = time.monotonic()
        assert send(svc, mail("u0")) == [("u0", "error: 421 4.7.0 Try again later")]
        assert time.monotonic() - started < 2 + 2 * SLACK
        # A retry after 0.8 to 1.2 s; the next, 1.6 to 2.4 s later, would pass 2 s.
        assert relay.tries["u0@example.org"] == 2
        assert relay.accepted == []


# --- failover -------------------------------------------------------------------

def senders(second_user="second@example.org"):
    return [{"name": "Ops", "user": USER, "password": "pw", "server": "127.0.0.1"},
            {"name": "Second", "user": second_user, "password": "pw2", "server": "127.0.0.2"},
            {"name": "Third", "user": USER, "password": "pw3", "server": "127.0.0.3"}]


@pytest.fixture
def tls_for(ca):
    return lambda host: server_context(*ca.issue([host]))


@pytest.mark.parametrize("first", ["down", "421"])
def test_failover_to_the_second_relay(service, tls_for, first):
    greeting = (lambda e: "421 4.7.0 Try again later, closing connection"
                if e.step == "greeting" else None)
    with LimitedRelay("127.0.0.2", tls=tls_for("127.0.0.2")) as second:
        primary = LimitedRelay(script=greeting) if first == "421" else None
        if primary:
            primary.__enter__()
        try:
            svc = service(config(senders(), failover=True))
            assert send(svc, mail("u0"), mail("u1")) == ok(["u0", "u1"])
        finally:
            if primary:
                primary.__exit__(None, None, None)
        assert second.bodies() == [body("u0"), body("u1")]
        for a in second.accepted:  # the entry's own account and sender
            assert a.login == "second@example.org" and a.mail_from == "second@example.org"
            assert b"From:Second<second@example.org>\r\n" in a.body
    after = ("dial tcp 127.0.0.1:25: connection refused" if first == "down"
             else "421 4.7.0 Try again later, closing connection")
    assert f"Index: u0 ,failover to 127.0.0.2 after: {after}\n" in svc.log()


def test_failover_to_the_third_with_the_first_sender(service, tls_for):
    with LimitedRelay("127.0.0.3", tls=tls_for("127.0.0.3")) as third:
        svc = service(config(senders(), failover=True,
                             retry={"attempts": 2, "firstDelaySeconds": 1, "maxSeconds": 30}))
        assert send(svc, mail("u0")) == ok(["u0"])
        [a] = third.accepted
        assert a.login == USER and a.mail_from == USER and b"From:Ops<ops@example.org>\r\n" in a.body
    log = svc.log()
    # Its retry on each relay is used up before it moves on.
    assert "Index: u0 ,retry 1 of 1 in" in log
    assert "Index: u0 ,failover to 127.0.0.2 after: dial tcp 127.0.0.1:25: connection refused\n" in log
    assert "Index: u0 ,failover to 127.0.0.3 after: dial tcp 127.0.0.2:25: connection refused\n" in log


def test_final_refusals_do_not_move_on(service, tls_for):
    refuse = lambda e: "550 5.1.1 no such user" if e.step == "RCPT" else None
    with LimitedRelay(script=refuse) as first, \
            LimitedRelay("127.0.0.2", tls=tls_for("127.0.0.2")) as second:
        svc = service(config(senders(), failover=True))
        assert send(svc, mail("u0")) == [("u0", "error: 550 5.1.1 no such user")]
        # A mail with its own account has no fallback relays.
        own = dict(senderMail="me@example.org", senderPassword="pw", senderMailServer="127.0.0.9")
        [(tag, error)] = send(svc, mail("own", **own))
        assert error == "error: dial tcp 127.0.0.9:25: connection refused"
        assert second.connections == 0 and first.accepted == []
    assert "failover" not in svc.log()
