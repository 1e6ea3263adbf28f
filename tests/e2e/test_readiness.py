"""Readiness reports to a service manager: a datagram socket stands in for
systemd's, named by NOTIFY_SOCKET as systemd names its own."""

import os
import signal
import socket

import pytest

from service import Service

CONFIG = {"http": {"port": "8080", "token": ""}, "mail": {"enable": False, "sender": []}}


@pytest.fixture
def manager(tmp_path):
    """The manager's end: (socket, path)."""
    path = tmp_path / "notify"
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sock:
        sock.bind(str(path))
        sock.settimeout(10)
        yield sock, str(path)


def test_ready_once_the_port_accepts(tmp_path, manager):
    sock, path = manager
    svc = Service(CONFIG, directory=tmp_path, env={"NOTIFY_SOCKET": path}, ready=False)
    try:
        assert sock.recv(4096) == b"READY=1"
        # At the moment the report arrives the port already takes connections.
        with socket.create_connection(("127.0.0.1", 8080), timeout=5):
            pass
        assert svc.running()
        assert "systemd notify fail" not in svc.log()
    finally:
        svc.stop()


def test_port_in_use_is_never_reported_ready(tmp_path, manager):
    sock, path = manager
    with socket.socket(socket.AF_INET6) as holder:
        holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("::", 8080))
        holder.listen()
        svc = Service(CONFIG, directory=tmp_path, env={"NOTIFY_SOCKET": path}, ready=False)
        assert svc.wait() == 1
    assert "address already in use" in svc.lines()[-1]
    sock.setblocking(False)
    with pytest.raises(BlockingIOError):
        sock.recv(4096)


def test_unreachable_manager_is_logged_and_serving_goes_on(tmp_path):
    missing = str(tmp_path / "no-such-socket")
    with Service(CONFIG, directory=tmp_path, env={"NOTIFY_SOCKET": missing}) as svc:
        svc.wait_log("systemd notify fail: sd_notify READY=1: no such file or directory\n")
        status, _, _ = svc.post("/notification/mail/send", b"{}")
        assert status == 200


def test_stopping_when_the_drain_begins(tmp_path, manager):
    sock, path = manager
    svc = Service(CONFIG, directory=tmp_path, env={"NOTIFY_SOCKET": path})
    try:
        assert sock.recv(4096) == b"READY=1"
        os.kill(svc.pid, signal.SIGTERM)
        assert sock.recv(4096) == b"STOPPING=1"
        assert svc.wait() == -signal.SIGTERM
        assert "http server stopping on SIGTERM" in svc.log()
    finally:
        svc.stop()
    sock.setblocking(False)
    with pytest.raises(BlockingIOError):
        sock.recv(4096)
