"""A throw-away redis-server for end-to-end tests, and a few commands to it.

    with RedisServer(tmp_path / "redis", port=6379) as redis:
        redis.url            # "redis://127.0.0.1:6379/0"
        redis.unix_url       # "unix:///…/redis.sock?db=0"
        redis.command("KEYS", "*")   # over the local socket: the parsed reply
        redis.stop(); redis.start()  # the same server again, on the same port

    RedisServer(directory, port=6379, *, password=None, tls=None, ca=None)

It keeps nothing on disk (no RDB, no AOF) and listens on 127.0.0.1 and on a
local socket in `directory`. With tls=(cert, key) (and ca, the authority's
PEM, which Redis wants named) the TCP port speaks TLS only: redis.tls_url. Start it inside the test's network namespace;
stop() ends it by its pid.
"""

import socket
import subprocess
import time
from pathlib import Path

WAIT = 10.0


def _encode(*args) -> bytes:
    out = [b"*%d\r\n" % len(args)]
    for a in args:
        a = a if isinstance(a, bytes) else str(a).encode()
        out.append(b"$%d\r\n%s\r\n" % (len(a), a))
    return b"".join(out)


def _read(stream):
    line = stream.readline()
    if not line:
        raise EOFError("redis closed the connection")
    kind, rest = line[:1], line[1:-2]
    if kind == b"+":
        return rest.decode()
    if kind == b"-":
        raise RuntimeError(rest.decode())
    if kind == b":":
        return int(rest)
    if kind == b"$":
        n = int(rest)
        if n < 0:
            return None
        data = stream.read(n + 2)[:-2]
        return data
    if kind == b"*":
        n = int(rest)
        return None if n < 0 else [_read(stream) for _ in range(n)]
    raise RuntimeError(f"bad reply line {line!r}")


class RedisServer:
    def __init__(self, directory, port: int = 6379, *, password=None, tls=None, ca=None):
        self.directory = Path(directory)
        self.directory.mkdir(parents=True, exist_ok=True)
        self.port = port
        self.password = password
        self.tls = tls
        self.ca = ca
        self.socket_path = self.directory / "redis.sock"
        self.proc = None
        self.log_path = self.directory / "redis.log"
        self.start()

    @property
    def url(self) -> str:
        return f"redis://127.0.0.1:{self.port}/0"

    @property
    def tls_url(self) -> str:
        return f"rediss://localhost:{self.port}/0"

    @property
    def unix_url(self) -> str:
        return f"unix://{self.socket_path}?db=0"

    def start(self) -> None:
        if self.tls:
            ports = ["--port", "0", "--tls-port", str(self.port), "--tls-cert-file", str(self.tls[0]),
                     "--tls-key-file", str(self.tls[1]), "--tls-ca-cert-file", str(self.ca),
                     "--tls-auth-clients", "no"]
        else:
            ports = ["--port", str(self.port)]
        args = ["redis-server", *ports, "--bind", "127.0.0.1",
                "--unixsocket", str(self.socket_path), "--unixsocketperm", "700",
                "--dir", str(self.directory), "--save", "", "--appendonly", "no",
                "--logfile", str(self.log_path)]
        if self.password:
            args += ["--requirepass", self.password]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"redis-server ended: {self.log_path.read_text()}")
            try:
                if self.command("PING") == "PONG":
                    return
            except (OSError, EOFError, RuntimeError):
                pass
            time.sleep(0.05)
        raise RuntimeError("redis-server did not answer")

    def command(self, *args):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(WAIT)
            sock.connect(str(self.socket_path))
            stream = sock.makefile("rb")
            if self.password:
                sock.sendall(_encode("AUTH", self.password))
                _read(stream)
            sock.sendall(_encode(*args))
            return _read(stream)

    def stop(self) -> None:
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(WAIT)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
