"""Reused SMTP sessions (mail.reuse), parallel batches, and the QUIT rule.

A relay is either aiosmtpd (STARTTLS and AUTH PLAIN, counting its
connections) or Relay below: a small multi-connection SMTP server whose
odd behaviours (a 421, a connection closed while idle or after the data, a
QUIT refused or never answered) are set per test. Both count connections
and messages, so a mail sent twice or a session not reused shows.
"""

import select
import socket
import ssl
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from mail_request import errors, send
from peers import MailServer, _Recorder, server_context

USER = "ops@example.org"
PASSWORD = "Default-Secret-7"
OWN_USER = "me@example.org"
OWN_PASSWORD = "Own-Secret-42"


def config(server="localhost", reuse=None, **mail):
    cfg = {"http": {"port": "8080"},
           "mail": {"enable": True,
                    "sender": [{"protocol": "smtp", "name": "Ops", "user": USER,
                                "password": PASSWORD, "server": server, "token": ""}],
                    **mail}}
    if reuse is not None:
        cfg["mail"]["reuse"] = reuse
    return cfg


def mail(tag="c1", to="ann@example.org", ssl="", **fields):
    m = {"callbackParameter": tag, "to": to, "subject": "Hi", "content": "Body of " + tag,
         "ssl": ssl}
    m.update(fields)
    return m




def wait_for(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


# --- a scripted multi-connection relay ---------------------------------------

class Relay:
    """SMTP on 127.0.0.1:`port`, every connection served by a thread.

    Plain on 25 (no STARTTLS, AUTH PLAIN offered: PLAIN goes to 127.0.0.1
    in the clear) or TLS from the first byte with `tls`. Knobs:
      refuse_rcpt    recipients answered "550 5.1.1 no such user"
      mail_reply     f(connection number, mail number on it) -> reply to MAIL
                     or None for "250 ok"; a reply starting "421" closes
      after_data     f(conn, mail) -> "close" (read the data, close without
                     a reply), or a reply; None for "250 queued"
      data_delay     f(conn, mail, data) -> seconds before the reply to the data
      idle_close     seconds after which an idle connection is closed
      quit_reply     the reply to QUIT; None never answers (the connection
                     stays open until the client closes it)
    Records: connections, messages (conn, data), lines (conn, line), and the
    most connections open at once (peak).
    """

    def __init__(self, port=25, *, tls=None, refuse_rcpt=(), mail_reply=None, after_data=None,
                 data_delay=None, idle_close=None, quit_reply="221 bye"):
        self.tls = tls
        self.refuse_rcpt = set(refuse_rcpt)
        self.mail_reply = mail_reply or (lambda c, n: None)
        self.after_data = after_data or (lambda c, n: None)
        self.data_delay = data_delay or (lambda c, n, d: 0)
        self.idle_close = idle_close
        self.quit_reply = quit_reply
        self.connections = 0
        self.open = 0
        self.peak = 0
        self.messages = []
        self.lines = []
        self._lock = threading.Lock()
        self._listener = socket.create_server(("127.0.0.1", port))
        self._listener.settimeout(0.2)
        self._stop = threading.Event()
        self._threads = []
        self._socks = []
        self._accepter = threading.Thread(target=self._accept, daemon=True)

    def __enter__(self):
        self._accepter.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._accepter.join(10)
        with self._lock:
            for sock in self._socks:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        for t in self._threads:
            t.join(10)
        self._listener.close()

    def commands(self, conn=None):
        with self._lock:
            return [l for c, l in self.lines if conn is None or c == conn]

    def _accept(self):
        while not self._stop.is_set():
            try:
                sock, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                self.connections += 1
                number = self.connections
                self.open += 1
                self.peak = max(self.peak, self.open)
            t = threading.Thread(target=self._serve, args=(sock, number), daemon=True)
            self._threads.append(t)
            t.start()

    def _serve(self, sock, number):
        with self._lock:
            self._socks.append(sock)
        try:
            if self.tls is not None:
                sock = self.tls.wrap_socket(sock, server_side=True)
            self._session(sock, number)
        except (OSError, ValueError):
            pass
        finally:
            with self._lock:
                self.open -= 1
            try:
                sock.close()
            except OSError:
                pass

    def _readline(self, sock, state, idle=None):
        """One line with its line end; b"" at the end, None when idle too long."""
        while b"\n" not in state["buffer"]:
            pending = sock.pending() if isinstance(sock, ssl.SSLSocket) else 0
            if idle is not None and not pending:
                ready, _, _ = select.select([sock], [], [], idle)
                if not ready:
                    return None
            chunk = sock.recv(65536)
            if not chunk:
                return b""
            state["buffer"] += chunk
        line, _, state["buffer"] = state["buffer"].partition(b"\n")
        return line + b"\n"

    def _session(self, sock, number):
        state = {"buffer": b""}
        send = lambda text: sock.sendall(text.encode() + b"\r\n")
        send("220 relay.test ESMTP")
        mails = 0
        while True:
            raw = self._readline(sock, state, self.idle_close)
            if not raw:
                return  # closed by the client, or idle too long (the relay ends it)
            line = raw.rstrip(b"\r\n").decode(errors="replace")
            with self._lock:
                self.lines.append((number, line))
            verb = line.split(" ", 1)[0].upper()
            if verb in ("EHLO", "HELO"):
                send("250-relay.test\r\n250-8BITMIME\r\n250 AUTH PLAIN" if verb == "EHLO"
                     else "250 relay.test")
            elif verb == "AUTH":
                send("235 2.7.0 ok")
            elif verb == "MAIL":
                mails += 1
                reply = self.mail_reply(number, mails)
                send(reply or "250 ok")
                if reply and reply.startswith("421"):
                    return
            elif verb == "RCPT":
                address = line[len("RCPT TO:<"):-1]
                send("550 5.1.1 no such user" if address in self.refuse_rcpt else "250 ok")
            elif verb == "DATA":
                send("354 go ahead")
                data = b""
                while True:
                    chunk = self._readline(sock, state)
                    if chunk in (b"", b".\r\n"):
                        break
                    data += chunk
                with self._lock:
                    self.messages.append((number, data))
                time.sleep(self.data_delay(number, mails, data))
                after = self.after_data(number, mails)
                if after == "close":
                    return
                send(after or "250 queued")
            elif verb == "RSET":
                send("250 ok")
            elif verb == "QUIT":
                if self.quit_reply is None:
                    while self._readline(sock, state):
                        pass
                    return
                send(self.quit_reply)
                return
            else:
                send("502 unknown")


REUSE = {"sessions": 4, "idleSeconds": 30, "mailsPerSession": 100}


# --- the QUIT rule, with and without reuse -------------------------------------

@pytest.mark.parametrize("quit_reply", ["500 5.5.1 no", None], ids=["refused", "never-answered"])
@pytest.mark.parametrize("implicit_tls", [False, True], ids=["port25", "port465"])
def test_mail_accepted_at_end_of_data_is_sent(service, good_cert, quit_reply, implicit_tls):
    tls = server_context(*good_cert) if implicit_tls else None
    with Relay(465 if implicit_tls else 25, tls=tls, quit_reply=quit_reply) as relay:
        svc = service(config(server="127.0.0.1"))
        started = time.monotonic()
        reply = send(svc, mail(ssl="y" if implicit_tls else ""))
        # The reply does not wait for QUIT's answer (which may never come).
        assert time.monotonic() - started < 5
        assert reply["resultCode"] == "0" and errors(reply) == [("c1", "")]
        assert wait_for(lambda: "QUIT" in relay.commands())
        if quit_reply is not None:
            svc.wait_log(r"smtp quit 127\.0\.0\.1 error : 500 5\.5\.1 no \n")
        assert len(relay.messages) == 1
        svc.stop()  # a QUIT never answered waits for its limit, or the end


# --- reuse with a real relay --------------------------------------------------

class Counting(_Recorder):
    """aiosmtpd's handler, counting RSET and QUIT and refusing one address."""

    def __init__(self, server, refuse=()):
        super().__init__(server)
        self.refuse = set(refuse)
        self.rsets = 0
        self.quits = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.refuse:
            return "550 5.1.1 no such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_RSET(self, server, session, envelope):
        self.rsets += 1
        return "250 OK"

    async def handle_QUIT(self, server, session, envelope):
        self.quits += 1
        return "221 Bye"


class CountingServer(MailServer):
    """MailServer that counts the connections it accepts."""

    def __init__(self, *args, refuse=(), **kwargs):
        super().__init__(*args, **kwargs)
        self.connections = 0
        self.handler = Counting(self, refuse)
        self._controller.handler = self.handler
        factory = self._controller.factory

        def counting():
            self.connections += 1
            return factory()
        self._controller.factory = counting

    def __enter__(self):
        super().__enter__()
        self.connections = 0  # the controller's own check at start
        return self


def test_sessions_reused_with_starttls_and_auth(service, good_cert):
    with CountingServer(25, cert=good_cert, auth=(USER, PASSWORD),
                        refuse=["nobody@example.org"]) as srv:
        svc = service(config(reuse=REUSE))
        for i in range(3):
            assert errors(send(svc, mail(f"m{i}"))) == [(f"m{i}", "")]
        # A refused recipient: today's text, then RSET, and the session serves on.
        assert errors(send(svc, mail("bad", to="nobody@example.org"))) == [
            ("bad", "error: 550 5.1.1 no such user")]
        assert wait_for(lambda: srv.handler.rsets == 1)
        assert errors(send(svc, mail("m3"))) == [("m3", "")]
        assert srv.connections == 1
        assert len(srv.messages) == 4 and srv.auths == [("", USER, PASSWORD)]
        assert srv.handler.quits == 0  # the session stays open
    assert [m.data.split(b"\r\n\r\n", 1)[1] for m in srv.messages] == [
        b"Body of m0\r\n", b"Body of m1\r\n", b"Body of m2\r\n", b"Body of m3\r\n"]


def test_accounts_get_sessions_of_their_own(service, good_cert):
    with CountingServer(25, cert=good_cert, auth=(USER, PASSWORD)) as srv:
        svc = service(config(reuse=REUSE))
        own = dict(senderMail=USER, senderMailServer="localhost")
        # Same user and server, another password: another account.
        assert errors(send(svc, mail("a", **own, senderPassword="wrong"))) == [
            ("a", "error: 535 5.7.8 Authentication credentials invalid")]
        assert errors(send(svc, mail("b", **own, senderPassword=PASSWORD))) == [("b", "")]
        assert errors(send(svc, mail("c"))) == [("c", "")]  # the default sender: the same account
        assert errors(send(svc, mail("d", **own, senderPassword=PASSWORD))) == [("d", "")]
        assert srv.connections == 2
    assert PASSWORD not in svc.log() and "wrong" not in svc.log()


# --- dead sessions and the end-of-data rule -------------------------------------

def test_relay_closing_idle_sessions(service):
    with Relay(idle_close=0.3) as relay:
        svc = service(config(server="127.0.0.1", reuse=REUSE))
        assert errors(send(svc, mail("m1"))) == [("m1", "")]
        assert wait_for(lambda: relay.open == 0)
        assert errors(send(svc, mail("m2"))) == [("m2", "")]
        assert relay.connections == 2
        assert [c for c, _ in relay.messages] == [1, 2]  # each mail once


def test_421_mid_session(service):
    # The second mail's MAIL on the first session meets 421: it goes out on a
    # fresh session, once. A fresh session that answers 421 is reported.
    replies = {(1, 2): "421 4.3.2 shutting down", (2, 1): None, (3, 1): "421 4.7.0 go away"}
    with Relay(mail_reply=lambda c, n: replies.get((c, n))) as relay:
        svc = service(config(server="127.0.0.1", reuse=REUSE))
        assert errors(send(svc, mail("m1"))) == [("m1", "")]
        assert errors(send(svc, mail("m2"))) == [("m2", "")]
        assert [c for c, _ in relay.messages] == [1, 2]
        relay.mail_reply = lambda c, n: "421 4.7.0 go away" if c >= 2 and n == 2 or c >= 3 else None
        assert errors(send(svc, mail("m3"))) == [("m3", "error: 421 4.7.0 go away")]
        assert relay.connections == 3
        assert len(relay.messages) == 2


@pytest.mark.parametrize("after", ["close", "421 4.3.0 lost it"])
def test_never_twice_after_the_end_of_data(service, after):
    # The reused session carries the data, then dies: the relay may hold the
    # mail, so it is reported failed and never sent again.
    with Relay(after_data=lambda c, n: after if n == 2 else None) as relay:
        svc = service(config(server="127.0.0.1", reuse=REUSE))
        assert errors(send(svc, mail("m1"))) == [("m1", "")]
        [(tag, error)] = errors(send(svc, mail("m2")))
        assert error.startswith("error: ") and error != "error: ", error
        if after.startswith("421"):
            assert error == "error: 421 4.3.0 lost it"
        time.sleep(0.3)
        assert [d.endswith(b"Body of m2\r\n") for _, d in relay.messages] == [False, True]
        assert relay.connections == 1


def test_error_texts_as_without_reuse(service, good_cert):
    tls = server_context(*good_cert)
    cases = []
    for reuse in (None, REUSE):
        with Relay(465, tls=tls, refuse_rcpt=["bob@example.org"]) as relay:
            svc = service(config(server="127.0.0.1", reuse=reuse))
            cases.append(errors(send(svc, mail("m1", to="ann@example.org,bob@example.org", ssl="y"),
                                     mail("m2", ssl="y"))))
            svc.stop()
    assert cases[0] == cases[1] == [
        ("m1", "error: client rcpt bob@example.org error: 550 5.1.1 no such user"), ("m2", "")]
    with MailServer(25) as srv:  # no AUTH offered
        for reuse in (None, REUSE):
            svc = service(config(server="127.0.0.1", reuse=reuse))
            assert errors(send(svc, mail())) == [("c1", "error: smtp: server doesn't support AUTH")]
            svc.stop()
    assert srv.messages == []


# --- the pool's own ends of sessions -----------------------------------------

def test_idle_sessions_end_with_quit(service):
    with Relay() as relay:
        svc = service(config(server="127.0.0.1",
                             reuse={"sessions": 2, "idleSeconds": 1, "mailsPerSession": 100}))
        assert errors(send(svc, mail("m1"))) == [("m1", "")]
        assert "QUIT" not in relay.commands()
        assert wait_for(lambda: relay.commands()[-1:] == ["QUIT"] and relay.open == 0, 5)


def test_mails_per_session(service):
    with Relay() as relay:
        svc = service(config(server="127.0.0.1",
                             reuse={"sessions": 1, "idleSeconds": 30, "mailsPerSession": 2}))
        for i in range(5):
            assert errors(send(svc, mail(f"m{i}"))) == [(f"m{i}", "")]
        assert wait_for(lambda: relay.connections == 3 and relay.open == 1)
        assert [c for c, _ in relay.messages] == [1, 1, 2, 2, 3]
        assert relay.commands(1)[-1] == "QUIT" and relay.commands(2)[-1] == "QUIT"


# --- bounds and batches ----------------------------------------------------------

def test_machine_wide_bound_under_concurrent_requests(service):
    with Relay(data_delay=lambda c, n, d: 0.05) as relay:
        svc = service(config(server="127.0.0.1",
                             reuse={"sessions": 3, "idleSeconds": 30, "mailsPerSession": 100}))
        with ThreadPoolExecutor(12) as pool:
            replies = list(pool.map(lambda i: send(svc, mail(f"m{i}")), range(36)))
        assert all(r["resultCode"] == "0" for r in replies)
        assert len(relay.messages) == 36
        assert relay.peak <= 3 and relay.connections <= 3
        assert relay.peak >= 2  # the mails did go out side by side


def test_parallel_batch_keeps_the_order(service):
    # Earlier mails are answered later, so they finish last; one fails.
    def delay(conn, number, data):
        return 0.05 * (7 - int(data.rsplit(b"Body of m", 1)[1][:1]))

    with Relay(refuse_rcpt=["nobody@example.org"], data_delay=delay) as relay:
        svc = service(config(server="127.0.0.1",
                             reuse={"sessions": 3, "idleSeconds": 30, "mailsPerSession": 100}))
        mails = [mail(f"m{i}") for i in range(6)]
        mails[2] = mail("m2", to="nobody@example.org")
        mails.insert(4, mail("bad", to="not-an-address"))
        started = time.monotonic()
        reply = send(svc, *mails)
        took = time.monotonic() - started
        assert errors(reply) == [("m0", ""), ("m1", ""), ("m2", "error: 550 5.1.1 no such user"),
                                 ("m3", ""), ("bad", "Index: bad ,mail: not-an-address validate fail"),
                                 ("m4", ""), ("m5", "")]
        # The last failure in the request's order is the request's message.
        assert reply["resultCode"] == "1"
        assert reply["resultMessage"] == "Index: bad ,mail: not-an-address validate fail"
        assert len(relay.messages) == 5 and relay.peak == 3
        assert took < sum(0.05 * (7 - i) for i in (0, 1, 3, 4, 5))  # not one after another
    lines = svc.lines()
    for tag in ("m0", "m1", "m3", "m4", "m5"):
        assert not any(l.startswith(f"Index: {tag} ,") for l in lines), lines
    assert lines.count("use default config mail\n") == 6
    assert "Index: m2 ,send mail error : 550 5.1.1 no such user \n" in lines
