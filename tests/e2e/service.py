"""The service under test, run as a child process, and HTTP helpers.

Start it with a configuration (a dict written as JSON, or raw text), extra
arguments and extra environment; it runs in its own working directory::

    with Service({"http": {"port": "8080"}, "mail": {...}},
                 env={"SSL_CERT_FILE": str(ca.cert_path)}) as svc:
        status, headers, body = svc.post("/notification/mail/send", b"{...}")
        svc.log()       # everything on its stderr so far (str)
        svc.lines()     # the same, as lines without their time stamps
    # leaving the block stops it (SIGTERM, then SIGKILL)

    Service(config=None, *, text=None, args=(), env=None, directory=None,
            ready=True, nofile=None, preexec=None, program=None)

    config      dict, written as JSON to DIRECTORY/config.json and passed
                with "-c" (unless ``args`` already holds a "-c").
    text        str or bytes written to that file instead, as they are.
                With neither, no file is written and no "-c" is added.
    args        further command-line arguments.
    env         variables added to this process's environment.
    directory   the working directory (default: a fresh temporary one).
    ready       wait for the "listening" line and for the port to accept
                connections; raises ServiceError with the log if the process
                ends first. With ready=False, nothing is waited for: use
                wait() and log() to see how a failed start went.
    nofile      a soft (and, if need be, hard) RLIMIT_NOFILE for the child.
    preexec     called in the child before the binary runs (after SIGINT
                and SIGHUP are set back to their default actions, as a
                supervisor starts a service even when the tests run in the
                background or under nohup).
    program     the binary to run instead of binary() (an unpacked package's).

    svc.port        the port it listens on (from the "listening" line, or
                    read from /proc when the system picked it)
    svc.host        where requests go: the address of the "listening" line
                    when it names one, else "127.0.0.1"
    svc.pid
    svc.stop()      ends it if running; returns the exit status
    svc.wait(t=10)  waits for it to end; returns the exit status (a
                    negative number for a signal, as subprocess gives it)
    svc.wait_log(pattern, t=10)  waits for a regex (str) in the log
    svc.post(path, body, headers=None, method="POST")
                    one request on a new connection:
                    (status, http.client.HTTPMessage headers, body bytes)
    svc.raw(data)   sends bytes on one new connection, half-closes it, and
                    returns everything the service sent until it closed
    svc.connect()   a connected socket, for keep-alive and pipelining tests

    read_response(stream)   parses one reply from a binary file object
                            (sock.makefile("rb")) into a Response.

The binary is $MAILNOTIFY_BIN, else build/mailnotify of this repository.
"""

import http.client
import json
import os
import re
import resource
import signal
import socket
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import List, Optional, Sequence, Tuple

REPO = Path(__file__).resolve().parents[2]

# Every wait is bounded so that a broken service fails its test instead of
# hanging the session.
WAIT = 10.0

_STAMP = re.compile(rb"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ", re.M)
_LISTENING = re.compile(rb"listening (\S*) \.\.\.\n")


def binary() -> str:
    return os.environ.get("MAILNOTIFY_BIN") or str(REPO / "build" / "mailnotify")


class ServiceError(Exception):
    pass


@dataclass
class Response:
    version: str                 # "HTTP/1.1"
    status: int
    reason: str
    headers: List[Tuple[str, str]] = field(default_factory=list)
    body: bytes = b""

    def header(self, name: str) -> Optional[str]:
        """The last value of a header field, by name without regard to case."""
        found = None
        for key, value in self.headers:
            if key.lower() == name.lower():
                found = value
        return found


def _read_line(stream) -> bytes:
    line = stream.readline(65537)
    if not line:
        raise EOFError("connection closed")
    return line


def read_response(stream, head: bool = False) -> Response:
    """Reads one reply: Content-Length, chunked or close-delimited body.

    ``head``: the reply answers a HEAD request and so has no body.
    """
    status_line = _read_line(stream).rstrip(b"\r\n").decode("latin-1")
    version, status, *reason = status_line.split(" ", 2)
    response = Response(version, int(status), reason[0] if reason else "")
    while True:
        line = _read_line(stream).rstrip(b"\r\n")
        if not line:
            break
        name, _, value = line.decode("latin-1").partition(":")
        response.headers.append((name, value.strip()))
    if head or response.status in (204, 304) or 100 <= response.status < 200:
        return response
    coding = (response.header("Transfer-Encoding") or "").lower()
    length = response.header("Content-Length")
    if coding == "chunked":
        body = bytearray()
        while True:
            size = int(_read_line(stream).split(b";")[0].strip(), 16)
            if size == 0:
                while _read_line(stream).rstrip(b"\r\n"):
                    pass  # trailer fields
                break
            body += stream.read(size)
            _read_line(stream)
        response.body = bytes(body)
    elif length is not None:
        response.body = stream.read(int(length))
    else:
        response.body = stream.read()
    return response


def _child_setup(nofile: Optional[int], preexec) -> None:
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGHUP, signal.SIG_DFL)
    if nofile:
        _raise_nofile(nofile)
    if preexec:
        preexec()


def _raise_nofile(limit: int) -> None:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < limit:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
            return
        except (ValueError, OSError):
            limit = hard
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, limit), hard))


def http_get(port: int, path: str, method: str = "GET", host: str = "127.0.0.1"):
    """One request on a connection of its own (a side port such as the
    metrics one): (status, headers, body)."""
    conn = http.client.HTTPConnection(host, port, timeout=10)
    try:
        conn.request(method, path)
        response = conn.getresponse()
        return response.status, response.headers, response.read()
    finally:
        conn.close()


class Service:
    def __init__(self, config=None, *, text=None, args: Sequence[str] = (), env=None,
                 directory=None, ready: bool = True, nofile: Optional[int] = None,
                 preexec=None, program: Optional[str] = None):
        if directory is None:
            self._tmp = tempfile.TemporaryDirectory(prefix="mailnotify-")
            directory = self._tmp.name
        else:
            self._tmp = None
        self.directory = Path(directory)
        self.host = "127.0.0.1"
        self._port: Optional[int] = None
        args = list(args)
        if config is not None or text is not None:
            path = self.directory / "config.json"
            data = json.dumps(config) if text is None else text
            path.write_bytes(data.encode() if isinstance(data, str) else data)
            self.config_path = path
            if "-c" not in args and not any(a.startswith(("-c=", "--c")) for a in args):
                args = ["-c", str(path)] + args
        self.args = [program or binary()] + args
        child_env = dict(os.environ)
        # A test run under a service manager must not report to it for the
        # service under test; readiness tests give their own socket.
        child_env.pop("NOTIFY_SOCKET", None)
        child_env.update(env or {})

        self._log = bytearray()
        self._closed = False  # stderr reached its end
        self._cond = threading.Condition()
        self.proc = subprocess.Popen(self.args, cwd=self.directory, env=child_env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE,
                                     preexec_fn=lambda: _child_setup(nofile, preexec))
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()
        if ready:
            try:
                self._wait_ready()
            except BaseException:
                self.stop()
                raise

    # -- process -----------------------------------------------------------

    @property
    def pid(self) -> int:
        return self.proc.pid

    def _read_stderr(self) -> None:
        fd = self.proc.stderr.fileno()
        while True:
            chunk = os.read(fd, 65536)
            with self._cond:
                if not chunk:
                    self._closed = True
                    self._cond.notify_all()
                    return
                self._log += chunk
                self._cond.notify_all()

    def log_bytes(self) -> bytes:
        with self._cond:
            return bytes(self._log)

    def log(self) -> str:
        return self.log_bytes().decode("utf-8", "replace")

    def lines(self) -> List[str]:
        """The log's lines without their time stamps, each with its line end."""
        text = _STAMP.sub(b"", self.log_bytes()).decode("utf-8", "replace")
        return text.splitlines(keepends=True)

    def wait_log(self, pattern: str, timeout: float = WAIT) -> re.Match:
        regex = re.compile(pattern.encode())
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                match = regex.search(self._log)
                if match:
                    return match
                left = deadline - time.monotonic()
                if left <= 0 or self._closed:
                    raise ServiceError(f"no {pattern!r} in the log:\n{self.log()}")
                self._cond.wait(left)

    def wait(self, timeout: float = WAIT) -> int:
        code = self.proc.wait(timeout)
        self._reader.join(timeout)
        return code

    def running(self) -> bool:
        return self.proc.poll() is None

    def stop(self) -> int:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        code = self.wait()
        if self._tmp is not None:
            self._tmp.cleanup()
            self._tmp = None
        return code

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    # -- readiness ---------------------------------------------------------

    def _wait_ready(self) -> None:
        try:
            address = self.wait_log(_LISTENING.pattern.decode()).group(1).decode()
        except ServiceError:
            raise ServiceError(f"{self.args} did not start:\n{self.log()}") from None
        # With a listen address ("127.0.0.2:8080", "[::1]:8080") requests go there.
        host = address.rsplit(":", 1)[0].strip("[]")
        if host:
            self.host = host
        # The line comes before the socket opens. The port counts as open
        # once this process holds a listening socket on it: another process
        # answering on the same port must not pass for this one.
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise ServiceError(f"{self.args} ended with {self.proc.returncode}:\n{self.log()}")
            port = self._port_of(address.rsplit(":", 1)[1])
            if port is not None and port in self.listening_ports():
                self._port = port
                return
            time.sleep(0.02)
        raise ServiceError(f"{self.args} does not listen:\n{self.log()}")

    def _port_of(self, text: str) -> Optional[int]:
        if text.isdigit():
            return int(text)
        if text:
            try:
                return socket.getservbyname(text, "tcp")
            except OSError:
                return None
        ports = self.listening_ports()
        return ports[0] if ports else None

    def listening_ports(self) -> List[int]:
        """The TCP ports the process listens on, read from /proc."""
        inodes = set()
        try:
            fds = list(Path(f"/proc/{self.pid}/fd").iterdir())
        except OSError:
            return []  # the process has ended
        for fd in fds:
            try:
                target = os.readlink(fd)
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
        ports = set()
        for table in ("tcp", "tcp6"):
            try:
                rows = Path(f"/proc/{self.pid}/net/{table}").read_text().splitlines()[1:]
            except OSError:
                continue
            for row in rows:
                cols = row.split()
                if cols[3] == "0A" and cols[9] in inodes:  # 0A: LISTEN
                    ports.add(int(cols[1].rsplit(":", 1)[1], 16))
        return sorted(ports)

    @property
    def port(self) -> int:
        if self._port is None:
            raise ServiceError("the service has not reported a port")
        return self._port

    # -- HTTP --------------------------------------------------------------

    def connect(self, timeout: float = WAIT) -> socket.socket:
        return socket.create_connection((self.host, self.port), timeout=timeout)

    def post(self, path: str, body: bytes = b"", headers=None, method: str = "POST",
             timeout: float = 60.0):
        """One request on a new connection. The long default time-out leaves
        room for a mail delivery behind the reply."""
        conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=dict(headers or {}))
            response = conn.getresponse()
            return response.status, response.headers, response.read()
        finally:
            conn.close()

    def raw(self, data: bytes, timeout: float = WAIT) -> bytes:
        with self.connect(timeout) as sock:
            sock.sendall(data)
            sock.shutdown(socket.SHUT_WR)
            received = bytearray()
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    return bytes(received)
                received += chunk
