"""Reused sessions against relays that misbehave at the session's edges.

A quitting session keeps its place until its connection is closed, so the
relay never sees more than `sessions` connections, and a relay that never
answers QUIT holds up the next mail for a bounded time only; a reused
session whose MAIL meets the relay's closing 421 must not lose the mail,
even when BDAT LAST went out in the same flight.
"""

import time

import pytest

import mail_request
from limited_relay import LimitedRelay
from mail_request import errors

USER = "ops@example.org"


def config(reuse):
    return {"http": {"port": "8080"},
            "mail": {"enable": True, "reuse": reuse,
                     "sender": [{"name": "Ops", "user": USER, "password": "pw",
                                 "server": "127.0.0.1"}]}}


def mail(tag):
    return {"callbackParameter": tag, "to": f"{tag}@example.org", "subject": "Hi",
            "content": "Body of " + tag, "ssl": ""}


def send(svc, *mails, timeout=60.0):
    return errors(mail_request.send(svc, *mails, timeout=timeout))


# How long the service waits for the reply to QUIT before it closes the
# connection all the same.
QUIT_BOUND = 5.0


@pytest.mark.parametrize("mails,quit_reply,quit_delay",
                         [(2, None, 0), (3, None, 0), (3, "221 bye", 2.5)],
                         ids=["never-2", "never-3", "slow-3"])
def test_quitting_session_holds_its_place_for_a_bounded_time(service, mails, quit_reply,
                                                            quit_delay):
    # Every session carries one mail and then quits; the relay never answers
    # QUIT, or after 2.5 s. Each mail after the first needs the place the
    # quitting one holds until its connection is closed: at the reply, or
    # at the bound when none comes.
    with LimitedRelay(quit_reply=quit_reply, quit_delay=quit_delay) as relay:
        svc = service(config({"sessions": 1, "idleSeconds": 30, "mailsPerSession": 1}))
        tags = [f"m{i}" for i in range(mails)]
        started = time.monotonic()
        assert send(svc, *map(mail, tags), timeout=60) == [(t, "") for t in tags]
        took = time.monotonic() - started
        wait = QUIT_BOUND if quit_reply is None else quit_delay
        assert (mails - 1) * wait - 0.5 < took < (mails - 1) * (wait + 1.5), took
        assert sorted(relay.bodies()) == sorted(f"Body of {t}\r\n".encode() for t in tags)
        assert relay.connections == mails and relay.peak == 1
        svc.stop()


@pytest.mark.parametrize("sessions,per_session,quit_delay",
                         [(1, 2, 0.1), (2, 2, 0.1), (1, 1, 2.0), (3, 2, 0.3)],
                         ids=["1x2", "2x2", "1x1-slow-quit", "3x2-slow-quit"])
def test_no_more_connections_than_sessions(service, sessions, per_session, quit_delay):
    # Sessions end after `per_session` mails while the batch's other mails
    # wait for a place: a session still waiting for its QUIT reply is one
    # of the `sessions` the relay sees.
    with LimitedRelay(quit_delay=quit_delay) as relay:
        svc = service(config({"sessions": sessions, "idleSeconds": 30,
                              "mailsPerSession": per_session}))
        tags = [f"m{i}" for i in range(7)]
        assert send(svc, *map(mail, tags), timeout=60) == [(t, "") for t in tags]
        assert sorted(relay.bodies()) == sorted(f"Body of {t}\r\n".encode() for t in tags)
        assert relay.peak <= sessions, f"{relay.peak} connections at once"
        assert relay.peak == sessions  # the batch did use every place


@pytest.mark.parametrize("chunking", [True, False], ids=["bdat", "data"])
def test_421_to_mail_on_a_reused_session(service, chunking):
    # The relay closes the reused session as the second mail's flight
    # arrives: nothing of it was accepted, so it goes on a fresh session.
    def script(e):
        if e.step == "MAIL" and e.conn == 1 and e.mails == 2:
            return "421 4.3.2 Service shutting down"
        return None

    with LimitedRelay(script=script, chunking=chunking) as relay:
        svc = service(config({"sessions": 1, "idleSeconds": 30, "mailsPerSession": 100}))
        assert send(svc, mail("m1")) == [("m1", "")]
        assert send(svc, mail("m2")) == [("m2", "")]
        assert relay.bodies() == [b"Body of m1\r\n", b"Body of m2\r\n"]
        assert [a.conn for a in relay.accepted] == [1, 2]
        if chunking:  # the message went out with the refused MAIL
            second = relay.commands(1)[5:]
            assert second[0].startswith("MAIL") and second[2].startswith("BDAT"), second


def test_other_refusals_of_mail_stay_the_outcome(service):
    def script(e):
        if e.step == "MAIL" and e.mails == 2:
            return "451 4.3.0 try later"
        return None

    with LimitedRelay(script=script, chunking=True) as relay:
        svc = service(config({"sessions": 1, "idleSeconds": 30, "mailsPerSession": 100}))
        assert send(svc, mail("m1")) == [("m1", "")]
        assert send(svc, mail("m2")) == [("m2", "error: 451 4.3.0 try later")]
        assert relay.bodies() == [b"Body of m1\r\n"] and relay.connections == 1


def test_retry_waits_for_the_session_quitting_for_it(service):
    # A mail tried again takes no idle session: with every place taken, the
    # idle one quits for it, and the retry opens its own once that one's
    # connection is closed.
    def script(e):
        if e.step == "MAIL" and e.conn == 1:
            return "451 4.3.0 try later"
        return None

    with LimitedRelay(script=script, quit_delay=0.5) as relay:
        cfg = config({"sessions": 1, "idleSeconds": 30, "mailsPerSession": 100})
        cfg["mail"]["retry"] = {"attempts": 2, "firstDelaySeconds": 1, "maxSeconds": 30}
        svc = service(cfg)
        assert send(svc, mail("m1")) == [("m1", "")]
        assert relay.bodies() == [b"Body of m1\r\n"] and relay.connections == 2
        assert relay.commands(1)[-1] == "QUIT"
        assert relay.peak == 1
