"""TLS session resumption end to end: one service sends mail after mail, a
new SMTP session each, to aiosmtpd (STARTTLS on 25, implicit TLS on 465),
which records for every TLS session whether it was resumed. A session is
resumed only for the name and port it was made for."""

import json

import pytest
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

from peers import CA, server_context

USER = "ops@example.org"
OWN = "me@example.org"


class Recorder:
    """Whether each TLS session was resumed, seen at its first EHLO."""

    def __init__(self):
        self.reused = []

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        tls = server.transport.get_extra_info("ssl_object")
        if tls is not None:
            self.reused.append(tls.session_reused)
        return responses

    async def handle_DATA(self, server, session, envelope):
        return "250 OK"


def accept_all(server, session, envelope, mechanism, auth_data):
    return AuthResult(success=True)


def send(svc, server, ssl):
    m = {"callbackParameter": "c1", "to": "ann@example.org", "subject": "s", "content": "c",
         "ssl": ssl}
    if server != "localhost":  # the mail's own account, on another name of the same server
        m.update(senderMail=OWN, senderPassword="pw", senderMailServer=server)
    status, _, body = svc.post("/notification/mail/send",
                               json.dumps({"requestId": "r", "inputs": [m]}).encode())
    assert status == 200
    assert json.loads(body)["results"]["outputs"][0]["errorMessage"] == ""


@pytest.mark.parametrize("port, ssl", [(25, ""), (465, "y")])
def test_resumed_for_the_same_name_only(start_service, tmp_path, port, ssl):
    ca = CA(tmp_path / "ca")
    ctx = server_context(*ca.issue(["localhost", "127.0.0.1"]))
    recorder = Recorder()
    kwargs = {"ssl_context" if port == 465 else "tls_context": ctx}
    controller = Controller(recorder, hostname="127.0.0.1", port=port, server_hostname="mail.test",
                            authenticator=accept_all, ready_timeout=30, **kwargs)
    controller.start()
    try:
        svc = start_service({"http": {"port": "8080"},
                             "mail": {"enable": True, "sender": [{
                                 "protocol": "smtp", "name": "Ops", "user": USER,
                                 "password": "pw", "server": "localhost", "token": ""}]}},
                            env={"SSL_CERT_FILE": str(ca.cert_path)})
        for server in ["localhost", "localhost", "127.0.0.1", "127.0.0.1", "localhost"]:
            send(svc, server, ssl)
    finally:
        controller.stop()
    assert recorder.reused == [False, True, False, True, True]
