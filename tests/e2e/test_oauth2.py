"""Signing in with OAuth2 (XOAUTH2), end to end, and the sender's port.

Real peers on loopback: a token endpoint over HTTPS (a certificate from the
test's throw-away CA) that checks the grant and the client's credentials,
issues tokens that live a few seconds and counts its requests; and aiosmtpd
relays with an XOAUTH2 mechanism that accepts only live tokens it issued,
over STARTTLS on 25 or 587 and over implicit TLS on 465. No local MTA checks
OAuth2 tokens, so the relay side is aiosmtpd.
"""

import base64
import ipaddress
import json
import os
import socket
import ssl
import subprocess
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Dict, List, Optional

import pytest
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

from peers import MailServer, server_context
from service import http_get

ROUTE = "/notification/mail/send"
USER = "notify@example.org"
PASSWORD = "Relay-Password-7q"
CLIENT_ID = "app-5f1c"
CLIENT_SECRET = "Se+cr/et=9~x"  # the characters that need form encoding
SCOPE = "https://outlook.office365.com/.default"
REFRESH = "1//0refresh+token/with=chars"
ENDPOINT_PORT = 8443
METRICS_PORT = 9464
_WAIT = 30.0


# --- the token endpoint -----------------------------------------------------

class TokenEndpoint:
    """An OAuth2 token endpoint on 127.0.0.1:`port` over HTTPS.

    It answers a request whose form carries the expected grant and
    credentials with a fresh token living `lifetime` seconds (None: a reply
    without expires_in); otherwise, or with `refuse` set, with 401
    invalid_client. `failures` are (status, JSON reply) pairs answered to
    the first requests, whatever they hold. `requests` holds every
    request's form (field -> value).
    """

    def __init__(self, cert, *, port=ENDPOINT_PORT, lifetime: Optional[int] = 30,
                 grant="client_credentials", refuse=False, failures=()):
        self.lifetime = lifetime
        self.grant = grant
        self.refuse = refuse
        self.failures = list(failures)  # (status, reply) answered first, in order
        self.requests: List[Dict[str, str]] = []
        self._issued: Dict[str, float] = {}  # token -> when it expires
        self._lock = threading.Lock()
        endpoint = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode()
                form = {k: v[0] for k, v in urllib.parse.parse_qs(body, keep_blank_values=True).items()}
                status, reply = endpoint._answer(form, self.headers.get("Content-Type"))
                data = json.dumps(reply).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self._httpd = ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self._httpd.socket = server_context(*cert).wrap_socket(self._httpd.socket, server_side=True)
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)

    def _expected(self):
        form = {"grant_type": self.grant, "client_id": CLIENT_ID, "client_secret": CLIENT_SECRET,
                "scope": SCOPE}
        if self.grant == "refresh_token":
            form["refresh_token"] = REFRESH
        return form

    def _answer(self, form, content_type):
        with self._lock:
            self.requests.append(form)
            if self.failures:
                return self.failures.pop(0)
            if (self.refuse or form != self._expected()
                    or content_type != "application/x-www-form-urlencoded"):
                return 401, {"error": "invalid_client",
                             "error_description": "AADSTS7000215: Invalid client secret provided.\r\n"
                                                  "Trace ID: 0000"}
            token = f"tok-{len(self.requests)}-{time.monotonic_ns()}"
            lifetime = self.lifetime if self.lifetime is not None else 300
            self._issued[token] = time.monotonic() + lifetime
            reply = {"token_type": "Bearer", "access_token": token}
            if self.lifetime is not None:
                reply["expires_in"] = self.lifetime
            return 200, reply

    def live(self, token: str) -> bool:
        with self._lock:
            return time.monotonic() < self._issued.get(token, 0)

    def tokens(self) -> List[str]:
        with self._lock:
            return list(self._issued)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join(_WAIT)


# --- a relay that takes XOAUTH2 ----------------------------------------------

class _Handler:
    def __init__(self, relay):
        self._relay = relay

    async def handle_DATA(self, server, session, envelope):
        self._relay.messages.append((envelope.mail_from, list(envelope.rcpt_tos)))
        return "250 OK"


class _XOAuth2SMTP(SMTP):
    def __init__(self, relay, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._relay = relay
        # A real token runs to some kilobytes; the command limit follows.
        self.command_size_limits["AUTH"] = 16384

    async def auth_XOAUTH2(self, server, args):
        relay = self._relay
        try:
            raw = base64.b64decode(args[1], validate=True).decode()
            fields = dict(part.split("=", 1) for part in raw.split("\x01") if part)
            user, token = fields["user"], fields["auth"].removeprefix("Bearer ")
            well_formed = raw.endswith("\x01\x01")
        except (IndexError, ValueError, KeyError):
            user, token, well_formed = None, None, False
        relay.attempts.append((user, token))
        ok = (well_formed and user == USER and relay.endpoint.live(token)
              and (relay.refuse_always is False) and relay.refuse_next == 0)
        if relay.refuse_next > 0:
            relay.refuse_next -= 1
        if ok:
            return AuthResult(success=True, auth_data=LoginPassword(user.encode(), b""))
        if relay.challenge:
            # Google's way: an error challenge, an empty answer, then 535.
            status = base64.b64encode(b'{"status":"400","schemes":"Bearer","scope":"https://mail.google.com/"}')
            await self.challenge_auth(status, encode_to_b64=False)
            return AuthResult(success=False, handled=False)
        return AuthResult(success=False, handled=False,
                          message="535 5.7.3 Authentication unsuccessful")

    async def auth_PLAIN(self, server, args):
        self._relay.attempts.append(("PLAIN", None))
        return await super().auth_PLAIN(server, args)

    async def auth_LOGIN(self, server, args):
        self._relay.attempts.append(("LOGIN", None))
        return await super().auth_LOGIN(server, args)


class _Controller(Controller):
    def __init__(self, relay, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._relay = relay

    def factory(self):
        return _XOAuth2SMTP(self._relay, self.handler, **self.SMTP_kwargs)


class OAuthRelay:
    """aiosmtpd on 127.0.0.1:`port` taking XOAUTH2 with `endpoint`'s live
    tokens (and PLAIN/LOGIN with PASSWORD). offer_xoauth2=False lists only
    PLAIN and LOGIN; refuse_next refuses that many live tokens first;
    refuse_always refuses every one; challenge answers a refusal with a 334
    error challenge before the 535, as Google does."""

    def __init__(self, endpoint, cert, *, port=25, implicit_tls=False, offer_xoauth2=True,
                 refuse_next=0, refuse_always=False, challenge=False):
        self.endpoint = endpoint
        self.refuse_next = refuse_next
        self.refuse_always = refuse_always
        self.challenge = challenge
        self.messages = []
        self.attempts = []  # (user, token) per XOAUTH2, ("PLAIN"|"LOGIN", None)
        ctx = server_context(*cert)
        kwargs = dict(hostname="127.0.0.1", port=port, server_hostname="relay.test",
                      auth_require_tls=not implicit_tls, ready_timeout=_WAIT,
                      authenticator=self._password,
                      auth_exclude_mechanism=[] if offer_xoauth2 else ["XOAUTH2"])
        kwargs["ssl_context" if implicit_tls else "tls_context"] = ctx
        self._controller = _Controller(self, _Handler(self), **kwargs)

    @staticmethod
    def _password(server, session, envelope, mechanism, auth_data):
        ok = isinstance(auth_data, LoginPassword) and auth_data.password.decode() == PASSWORD
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

    def __enter__(self):
        self._controller.start()
        return self

    def __exit__(self, *exc):
        self._controller.stop()


# --- the service --------------------------------------------------------------

def config(*, grant="client_credentials", endpoint_port=ENDPOINT_PORT, port=None, mechanism=None,
           reuse=False, metrics=False, token_host="localhost"):
    sender = {"protocol": "smtp", "name": "Notifier", "user": USER, "password": PASSWORD,
              "server": "localhost", "token": ""}
    if port is not None:
        sender["port"] = port
    oauth2 = {"tokenUrl": f"https://{token_host}:{endpoint_port}/tenant-1/oauth2/v2.0/token",
              "clientId": CLIENT_ID, "clientSecret": CLIENT_SECRET, "scope": SCOPE,
              "refreshToken": REFRESH if grant == "refresh_token" else ""}
    mail = {"enable": True, "sender": [sender], "oauth2": oauth2}
    if mechanism is not None:
        mail["authMechanism"] = mechanism
    if reuse:
        mail["reuse"] = {"sessions": 4, "idleSeconds": 30, "mailsPerSession": 100}
    cfg = {"http": {"port": "8080"}, "mail": mail}
    if metrics:
        cfg["metrics"] = {"port": str(METRICS_PORT)}
    return cfg


def send(svc, n=1, ssl_flag=""):
    mails = [{"callbackParameter": f"m{i}", "to": f"rcpt{i}@example.org", "subject": "Hello",
              "content": "Body", "ssl": ssl_flag} for i in range(n)]
    status, _, body = svc.post(ROUTE, json.dumps({"requestId": "r", "inputs": mails}).encode())
    assert status == 200
    return [o["errorMessage"] for o in json.loads(body)["results"]["outputs"]]


def assert_no_secrets(svc, endpoint):
    log = svc.log()
    for secret in [CLIENT_SECRET, REFRESH, PASSWORD, *endpoint.tokens()]:
        assert secret not in log, secret
    assert "Se%2Bcr" not in log


@pytest.fixture
def cert(good_cert):
    return good_cert


# --- the table ------------------------------------------------------------------

def test_first_mail_fetches_and_the_next_reuse_the_token(service, cert):
    with TokenEndpoint(cert) as endpoint, OAuthRelay(endpoint, cert) as relay:
        svc = service(config())
        assert send(svc) == [""]
        assert send(svc, 3) == ["", "", ""]
        assert len(endpoint.requests) == 1
        assert len(relay.messages) == 4
        # One token, four sign-ins, each a session of its own.
        assert [user for user, _ in relay.attempts] == [USER] * 4
        assert len({token for _, token in relay.attempts}) == 1
        assert_no_secrets(svc, endpoint)


def test_a_new_token_once_the_old_one_runs_out(service, cert):
    # Fresh for half of its 3 s; the relay takes only live tokens.
    with TokenEndpoint(cert, lifetime=3) as endpoint, OAuthRelay(endpoint, cert) as relay:
        svc = service(config())
        assert send(svc) == [""]
        time.sleep(3.5)
        assert send(svc) == [""]
        assert len(endpoint.requests) == 2
        assert len({token for _, token in relay.attempts}) == 2
        assert len(relay.messages) == 2


def test_fifty_mails_at_once_cause_one_request(service, cert):
    with TokenEndpoint(cert) as endpoint, OAuthRelay(endpoint, cert) as relay:
        svc = service(config())
        results = []
        lock = threading.Lock()

        def one():
            outcome = send(svc)
            with lock:
                results.extend(outcome)

        threads = [threading.Thread(target=one) for _ in range(50)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert results == [""] * 50
        assert len(endpoint.requests) == 1
        assert len(relay.messages) == 50


@pytest.mark.parametrize("grant", ["client_credentials", "refresh_token"])
def test_each_grant_sends_its_form_fields(service, cert, grant):
    with TokenEndpoint(cert, grant=grant, lifetime=None) as endpoint, OAuthRelay(endpoint, cert) as relay:
        svc = service(config(grant=grant))
        assert send(svc) == [""]
        expected = {"grant_type": grant, "client_id": CLIENT_ID, "client_secret": CLIENT_SECRET,
                    "scope": SCOPE}
        if grant == "refresh_token":
            expected["refresh_token"] = REFRESH
        assert endpoint.requests == [expected]
        assert len(relay.messages) == 1
        assert_no_secrets(svc, endpoint)


@pytest.mark.parametrize("challenge", [False, True], ids=["535", "334 then 535"])
def test_relay_refusing_a_token_once_gets_a_new_one(service, cert, challenge):
    with TokenEndpoint(cert) as endpoint, \
            OAuthRelay(endpoint, cert, refuse_next=1, challenge=challenge) as relay:
        svc = service(config())
        assert send(svc) == [""]
        assert len(endpoint.requests) == 2
        tokens = [token for _, token in relay.attempts]
        assert len(tokens) == 2 and tokens[0] != tokens[1]
        assert len(relay.messages) == 1


@pytest.mark.parametrize("challenge,text", [
    (False, "error: 535 5.7.3 Authentication unsuccessful"),
    (True, "error: 535 5.7.8 Authentication credentials invalid"),
], ids=["535", "334 then 535"])
def test_relay_refusing_every_token_gives_its_text(service, cert, challenge, text):
    with TokenEndpoint(cert) as endpoint, \
            OAuthRelay(endpoint, cert, refuse_always=True, challenge=challenge) as relay:
        svc = service(config())
        assert send(svc) == [text]
        assert len(endpoint.requests) == 2  # the first token and one replacement
        assert len(relay.attempts) == 2
        assert relay.messages == []
        assert_no_secrets(svc, endpoint)


@pytest.mark.parametrize("port,ssl_flag,text", [
    (25, "", "error: 535 5.7.3 Authentication unsuccessful"),
    (465, "Y", "error: client auth error: 535 5.7.3 Authentication unsuccessful"),
], ids=["25", "465"])
def test_relay_refusing_every_token_holds_the_next_requests_back(service, cert, port, ssl_flag, text):
    # SMTP AUTH switched off for the mailbox: every token is refused. After
    # a new token was refused too, asking for more would only trip the
    # identity provider's throttling.
    with TokenEndpoint(cert) as endpoint, \
            OAuthRelay(endpoint, cert, port=port, implicit_tls=port == 465, refuse_always=True) as relay:
        svc = service(config())
        assert send(svc, n=5, ssl_flag=ssl_flag) == [text] * 5
        assert len(endpoint.requests) == 2
        assert len(relay.attempts) == 2
        time.sleep(5.5)  # the first backoff: one more token, refused as well
        assert send(svc, n=3, ssl_flag=ssl_flag) == [text] * 3
        assert len(endpoint.requests) == 3
        assert len(relay.attempts) == 3
        assert relay.messages == []


def test_endpoint_refusing_the_client_fails_the_mail_with_its_text(service, cert):
    with TokenEndpoint(cert, refuse=True) as endpoint, OAuthRelay(endpoint, cert) as relay:
        svc = service(config())
        text = ("error: oauth2 token: invalid_client: AADSTS7000215: Invalid client secret provided.  "
                "Trace ID: 0000")
        assert send(svc) == [text]
        assert relay.messages == [] and relay.attempts == []
        # The next mail asks again, but not within a second of the failure.
        time.sleep(1.2)
        assert send(svc) == [text]
        assert len(endpoint.requests) == 2
        assert_no_secrets(svc, endpoint)


RETRY = {"attempts": 3, "firstDelaySeconds": 1, "maxSeconds": 30}
UNAVAILABLE = (503, {"error": "temporarily_unavailable", "error_description": "try later"})
THROTTLED = (429, {"error": "temporarily_unavailable"})
REVOKED = (400, {"error": "invalid_grant", "error_description": "AADSTS70008: the refresh token has expired"})


@pytest.mark.parametrize("failure", [UNAVAILABLE, THROTTLED], ids=["503", "429"])
def test_a_temporary_endpoint_failure_is_retried(service, cert, failure):
    with TokenEndpoint(cert, failures=[failure]) as endpoint, OAuthRelay(endpoint, cert) as relay:
        cfg = config()
        cfg["mail"]["retry"] = RETRY
        svc = service(cfg)
        assert send(svc) == [""]
        assert len(relay.messages) == 1
        assert len(endpoint.requests) == 2
        assert "retry 1 of 2 in " in svc.log()


def test_a_refused_grant_is_final_and_counted_as_a_failure_not_a_refusal(service, cert):
    with TokenEndpoint(cert, failures=[REVOKED] * 5) as endpoint, OAuthRelay(endpoint, cert) as relay:
        cfg = config(metrics=True)
        cfg["mail"]["retry"] = RETRY
        svc = service(cfg)
        assert send(svc) == ["error: oauth2 token: invalid_grant: AADSTS70008: the refresh token has expired"]
        assert relay.messages == [] and relay.attempts == []
        assert len(endpoint.requests) == 1
        assert "retry" not in svc.log()
        text = http_get(METRICS_PORT, "/metrics")[2].decode()
        assert 'mailnotify_mails_total{outcome="failed"} 1' in text
        assert 'mailnotify_mails_total{outcome="refused"} 0' in text
        assert 'mailnotify_oauth2_token_requests_total{outcome="refused"} 1' in text


@pytest.mark.parametrize("failure", [UNAVAILABLE, REVOKED], ids=["503", "invalid_grant"])
def test_a_token_failure_fails_over_to_the_next_relay(service, cert, failure):
    backup = ("backup@example.org", "Backup-Pass-3z")
    cfg = config()
    cfg["mail"]["failover"] = True
    cfg["mail"]["sender"].append({"name": "Backup", "user": backup[0], "password": backup[1],
                                  "server": "localhost", "port": 2525})
    with TokenEndpoint(cert, failures=[failure]) as endpoint, OAuthRelay(endpoint, cert) as relay, \
            MailServer(2525, cert=cert, auth=backup) as other:
        svc = service(cfg)
        assert send(svc) == [""]
        assert relay.messages == [] and relay.attempts == []
        assert [m.login for m in other.messages] == [backup[0]]
        assert "failover to localhost after: oauth2 token: " in svc.log()
        assert_no_secrets(svc, endpoint)


def test_endpoint_down_fails_the_mail_with_the_network_error(service, cert):
    with TokenEndpoint(cert) as endpoint, OAuthRelay(endpoint, cert) as relay:
        svc = service(config(endpoint_port=ENDPOINT_PORT + 1))
        [text] = send(svc)
        assert text.startswith(f"error: oauth2 token: dial tcp localhost:{ENDPOINT_PORT + 1}: "), text
        assert "connection refused" in text
        assert relay.messages == [] and relay.attempts == []


@pytest.fixture
def silent_resolver():
    """The system's name server, inside this test's network namespace, as
    one that takes every query and never answers."""
    if os.environ.get("MAILNOTIFY_NETNS") != "1":
        pytest.skip("needs the private network namespace of scripts/in-netns")
    with open("/etc/resolv.conf") as f:
        servers = [line.split()[1] for line in f if line.startswith("nameserver") and len(line.split()) > 1]
    if not servers or ipaddress.ip_address(servers[0]).version != 4:
        pytest.skip("no IPv4 name server in /etc/resolv.conf")
    address = servers[0]
    added = not ipaddress.ip_address(address).is_loopback
    if added:
        subprocess.run(["ip", "addr", "add", f"{address}/32", "dev", "lo"], check=True)
    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.bind((address, 53))
    try:
        yield
    finally:
        sink.close()
        if added:
            subprocess.run(["ip", "addr", "del", f"{address}/32", "dev", "lo"], check=True)


def test_a_silent_resolver_costs_a_token_request_its_limit_only(start_service, ca, cert, silent_resolver):
    # The resolver would wait 30 s; the request's 10 s cover its lookup too.
    with TokenEndpoint(cert) as endpoint, OAuthRelay(endpoint, cert) as relay:
        svc = start_service(config(token_host="login.silent.test"),
                            env={"SSL_CERT_FILE": str(ca.cert_path), "RES_OPTIONS": "timeout:30 attempts:1"})
        started = time.monotonic()
        assert send(svc) == ["error: oauth2 token: lookup login.silent.test: timed out"]
        assert time.monotonic() - started < 14
        assert relay.messages == [] and relay.attempts == []


def test_endpoint_certificate_for_another_name_is_refused(service, ca, cert):
    other = ca.issue(["login.other.test"])
    with TokenEndpoint(other) as endpoint, OAuthRelay(endpoint, cert) as relay:
        svc = service(config())
        [text] = send(svc)
        assert text.startswith("error: oauth2 token: tls handshake with localhost: "
                               "certificate verify failed"), text
        assert endpoint.requests == []
        assert relay.messages == [] and relay.attempts == []


@pytest.mark.parametrize("mechanism", [None, "xoauth2"])
def test_relay_without_xoauth2_is_never_sent_the_password(service, cert, mechanism):
    with TokenEndpoint(cert) as endpoint, OAuthRelay(endpoint, cert, offer_xoauth2=False) as relay:
        svc = service(config(mechanism=mechanism))
        assert send(svc) == ["error: smtp: server doesn't support AUTH XOAUTH2"]
        assert relay.attempts == [] and relay.messages == []
        assert endpoint.requests == []


def test_auto_takes_xoauth2_when_offered_and_the_password_otherwise(service, cert):
    with TokenEndpoint(cert) as endpoint:
        with OAuthRelay(endpoint, cert) as relay:
            svc = service(config(mechanism="auto"))
            assert send(svc) == [""]
            assert [user for user, _ in relay.attempts] == [USER]
        with OAuthRelay(endpoint, cert, offer_xoauth2=False) as relay:
            assert send(svc) == [""]
            assert relay.attempts == [("PLAIN", None)]
        assert len(endpoint.requests) == 1


def test_implicit_tls_on_465(service, cert):
    with TokenEndpoint(cert) as endpoint, \
            OAuthRelay(endpoint, cert, port=465, implicit_tls=True) as relay:
        svc = service(config(port=587))  # the sender's port is for mails without ssl only
        assert send(svc, ssl_flag="Y") == [""]
        assert len(relay.messages) == 1 and len(endpoint.requests) == 1


def test_implicit_tls_token_failure_is_not_an_auth_step_error(service, cert):
    with TokenEndpoint(cert, refuse=True) as endpoint, \
            OAuthRelay(endpoint, cert, port=465, implicit_tls=True) as relay:
        svc = service(config())
        [text] = send(svc, ssl_flag="Y")
        assert text.startswith("error: oauth2 token: invalid_client: "), text
        assert relay.messages == []


def test_port_587_with_a_token(service, cert):
    with TokenEndpoint(cert) as endpoint, OAuthRelay(endpoint, cert, port=587) as relay:
        svc = service(config(port=587))
        assert send(svc) == [""]
        assert len(relay.messages) == 1


def test_port_587_with_a_password(service, cert):
    cfg = {"http": {"port": "8080"},
           "mail": {"enable": True, "sender": [{"name": "Notifier", "user": USER, "password": PASSWORD,
                                                "server": "localhost", "port": 587}]}}
    with MailServer(587, cert=cert, auth=(USER, PASSWORD)) as relay:
        svc = service(cfg)
        assert send(svc) == [""]
        assert [m.login for m in relay.messages] == [USER]
        assert relay.auths == [("", USER, PASSWORD)]


def test_reused_sessions_sign_in_once(service, cert):
    # With reuse a session signs in when it opens; its later mails need no
    # token, also after the token has run out.
    with TokenEndpoint(cert, lifetime=2) as endpoint, OAuthRelay(endpoint, cert) as relay:
        svc = service(config(reuse=True))
        assert send(svc) == [""]
        time.sleep(2.5)
        assert send(svc) == [""]
        assert len(relay.attempts) == 1
        assert len(endpoint.requests) == 1
        assert len(relay.messages) == 2


def test_failover_entry_signs_in_with_its_own_password_on_its_own_port(service, cert):
    # The tokens are the default account's, for its relay only; a later
    # entry has a password and a port of its own.
    backup = ("backup@example.org", "Backup-Pass-3z")
    cfg = config(port=2526)  # nothing listens there: the default relay is down
    cfg["mail"]["failover"] = True
    cfg["mail"]["sender"].append({"name": "Backup", "user": backup[0], "password": backup[1],
                                  "server": "localhost", "port": 2525})
    with TokenEndpoint(cert) as endpoint, MailServer(2525, cert=cert, auth=backup) as relay:
        svc = service(cfg)
        assert send(svc) == [""]
        assert relay.auths == [("", *backup)]
        assert [m.login for m in relay.messages] == [backup[0]]
        assert endpoint.requests == []
        assert_no_secrets(svc, endpoint)


def test_token_requests_metric(service, cert):
    with TokenEndpoint(cert) as endpoint, OAuthRelay(endpoint, cert):
        svc = service(config(metrics=True))
        assert send(svc) == [""]
        text = http_get(METRICS_PORT, "/metrics")[2].decode()
        assert 'mailnotify_oauth2_token_requests_total{outcome="issued"} 1' in text
        assert 'mailnotify_oauth2_token_requests_total{outcome="refused"} 0' in text
        assert 'mailnotify_oauth2_token_requests_total{outcome="failed"} 0' in text
        for secret in [CLIENT_SECRET, REFRESH, *endpoint.tokens()]:
            assert secret not in text


@pytest.mark.parametrize("oauth2,line", [
    ({"tokenUrl": "http://login.example/token", "clientId": "a"},
     "mail.oauth2.tokenUrl must be an https:// URL (http:// only to localhost)"),
    ({"tokenUrl": "https://login.example/token", "clientId": ""}, "mail.oauth2.clientId must not be empty"),
    # Look-alikes of a loopback address are names, which the resolver may
    # point anywhere: the secret would go there in the clear.
    ({"tokenUrl": "http://127.0.0.256/token", "clientId": "a"},
     "mail.oauth2.tokenUrl must be an https:// URL (http:// only to localhost)"),
    ({"tokenUrl": "http://127.0.0.1.:8080/token", "clientId": "a"},
     "mail.oauth2.tokenUrl must be an https:// URL (http:// only to localhost)"),
], ids=["http to a name", "no client id", "127.0.0.256", "trailing dot"])
def test_load_refuses_a_bad_section(start_service, oauth2, line):
    cfg = config()
    cfg["mail"]["oauth2"] = oauth2
    svc = start_service(cfg, ready=False)
    svc.wait()
    assert line in svc.log()
