"""Resource limits: the file limit, a full file table, and the bound on a
request body."""

import json
import os
import re
import resource
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from service import binary


def sanitized() -> bool:
    try:
        return b"__ubsan_handle" in Path(binary()).read_bytes()
    except OSError:
        return False


ROUTE = "/notification/mail/send"
FAST = json.dumps({"inputs": [{"callbackParameter": "1", "to": "x", "subject": "s",
                               "content": "c"}]}).encode()
VALIDATE_FAIL = b"Index: 1 ,mail: x validate fail"


def config():
    return {"http": {"port": "8080"}, "mail": {"enable": True, "sender": [{
        "protocol": "smtp", "name": "", "user": "limits@127.0.0.1", "password": "pw",
        "server": "127.0.0.1", "token": ""}]}}


def ask(svc, body=FAST, timeout=10.0) -> bytes:
    """One request on a new connection (closed after the reply); the reply."""
    with socket.create_connection(("127.0.0.1", svc.port), timeout=timeout) as s:
        s.sendall(f"POST {ROUTE} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                  f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return data


def vm_kib(pid: int, key: str) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise KeyError(key)


def test_soft_file_limit_is_raised_to_the_hard_one(start_service):
    """Started as supervisors usually start services (a soft limit of 1,024
    open files under a hard one of 20,000), the service holds 3,000 silent
    connections and still answers a new client."""
    svc = start_service(config(),
                        preexec=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 20000)))
    limits = Path(f"/proc/{svc.pid}/limits").read_text()
    assert re.search(r"Max open files\s+20000\s+20000", limits), limits
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 3200:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
    held = []
    try:
        for _ in range(3000):
            held.append(socket.create_connection(("127.0.0.1", svc.port), timeout=5))
        deadline = time.monotonic() + 10
        while len(os.listdir(f"/proc/{svc.pid}/fd")) < 3000:
            assert time.monotonic() < deadline, "the service did not accept every connection"
            time.sleep(0.05)
        assert VALIDATE_FAIL in ask(svc, timeout=10)
    finally:
        for s in held:
            s.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert "Accept error" not in svc.log()


def test_full_file_table_backs_off_and_recovers(start_service):
    """With every descriptor in use, accepting fails for a while: each retry
    logs its delay (5 ms after a success, doubling, at most 1 s); once
    descriptors are free again the service accepts and answers."""
    if sanitized():
        # UBSan's runtime probes memory through a pipe of its own; with the
        # file table full the probe fails and it reports false errors.
        pytest.skip("needs a binary without sanitizers (the Release run covers it)")
    svc = start_service(config())
    # A few descriptors above those in use: the listener can accept a handful.
    in_use = len(os.listdir(f"/proc/{svc.pid}/fd"))
    subprocess.run(["prlimit", f"--pid={svc.pid}", f"--nofile={in_use + 8}"], check=True)
    held = []
    try:
        # Far more connections than descriptors: the kernel completes them,
        # the service accepts until its table is full.
        for _ in range(32):
            held.append(socket.create_connection(("127.0.0.1", svc.port), timeout=5))
        svc.wait_log(r"http: Accept error: .+; retrying in 5ms\n")
        svc.wait_log(r"http: Accept error: .+; retrying in 10ms\n")
    finally:
        for s in held:
            s.close()
    # Connections closed by their clients are accepted, read to their end
    # and closed; then a new one is answered.
    deadline = time.monotonic() + 10
    while True:
        try:
            reply = ask(svc, timeout=5)
            break
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)
    assert VALIDATE_FAIL in reply

    delays = re.findall(r"http: Accept error: (.+); retrying in (\d+)(ms|s)\n", svc.log())
    assert delays
    previous = 0
    for text, number, unit in delays:
        assert text
        delay = int(number) * (1000 if unit == "s" else 1)
        assert unit == "ms" or number == "1"
        # A run of failures doubles the delay up to 1 s; a success in between
        # starts again at 5 ms.
        assert delay in (5, min(previous * 2, 1000)), delays
        previous = delay


@pytest.mark.parametrize("size", [(32 << 20) + 1, 96 << 20], ids=["just over", "three times"])
def test_body_over_bound_costs_no_memory_beyond_it(start_service, size):
    """A body over the 32 MiB bound is refused without being kept: the
    service's peak RSS grows by less than the bound however long the body."""
    svc = start_service(config())
    assert VALIDATE_FAIL in ask(svc)  # warm: the first request's allocations
    base = vm_kib(svc.pid, "VmRSS")

    reply = []

    def send():
        with socket.create_connection(("127.0.0.1", svc.port), timeout=30) as s:
            s.sendall(f"POST {ROUTE} HTTP/1.1\r\nHost: x\r\nContent-Length: {size}\r\n\r\n".encode())
            chunk = b"x" * (1 << 20)
            left = size
            while left:
                n = min(left, len(chunk))
                s.sendall(chunk[:n])
                left -= n
            data = b""
            while b"}}" not in data and (part := s.recv(65536)):
                data += part
            reply.append(data)

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    sender.join(60)
    assert not sender.is_alive()
    assert reply and b'"resultMessage":"request body exceeds 33554432 bytes"' in reply[0]
    svc.wait_log(r"Param body refused : request body exceeds 33554432 bytes\n")

    growth_mib = (vm_kib(svc.pid, "VmHWM") - base) / 1024
    assert growth_mib < 32, f"peak RSS grew by {growth_mib:.1f} MiB"
    assert VALIDATE_FAIL in ask(svc)


def test_announced_bodies_take_memory_as_they_arrive(start_service):
    """Connections that announce the largest body the bound allows and send
    a few bytes of it hold about what they sent, not what they announced;
    a body that trickles in over many reads still arrives whole."""
    svc = start_service(config())
    assert VALIDATE_FAIL in ask(svc)  # warm: the first request's allocations
    base = vm_kib(svc.pid, "VmData")
    count = 64
    held = []
    try:
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", svc.port), timeout=10)
            s.sendall(f"POST {ROUTE} HTTP/1.1\r\nHost: x\r\nContent-Length: {32 << 20}\r\n\r\n"
                      .encode() + b'{"inputs": [')
            held.append(s)
        time.sleep(1.0)  # every head read and its body's first bytes taken
        growth_mib = (vm_kib(svc.pid, "VmData") - base) / 1024
        print(f"\n{count} bodies announced, VmData +{growth_mib:.1f} MiB")
        assert growth_mib < count / 4, f"VmData grew by {growth_mib:.0f} MiB for {count} bodies"

        # 3 MiB of white space after the JSON, in pieces with pauses between.
        body = FAST + b" " * ((3 << 20) - len(FAST))
        with socket.create_connection(("127.0.0.1", svc.port), timeout=10) as s:
            s.sendall(f"POST {ROUTE} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                      f"Content-Length: {len(body)}\r\n\r\n".encode())
            for at in range(0, len(body), 256 << 10):
                s.sendall(body[at:at + (256 << 10)])
                time.sleep(0.01)
            reply = b""
            while chunk := s.recv(65536):
                reply += chunk
        assert VALIDATE_FAIL in reply
    finally:
        for s in held:
            s.close()
    assert VALIDATE_FAIL in ask(svc)
