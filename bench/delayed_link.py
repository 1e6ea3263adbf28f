"""A second network namespace, the far side of a link delayed both ways.

    with DelayedLink(tmp_dir, delay_ms=10) as link:
        link.near_ip, link.far_ip       # 198.18.0.1 here, 198.18.0.2 there
        link.popen([...], **kw)         # a process in the far namespace
        link.rtt_ms(20)                 # TCP connect times to the far side, ms

Made from inside the private namespace of scripts/in-netns (this process's
namespace is the near side). The kernel here has no netem, so the delay is
vde2's wirefilter: a tap device in each namespace, the near one on a
vde_switch hub, the far one joined to the switch by wirefilter with
`-d MS`, which holds every frame MS milliseconds in each direction.
wirefilter reads its console from standard input and ends at its end of
file, so it is given a pipe that this process holds open (what
`sleep infinity |` does in a shell; dpipe damages packets) and that closes
when this process dies. ARP entries are static, so no frame waits on a
lookup. The addresses come from 198.18.0.0/15, the range set aside for
benchmarking; neither namespace has a route anywhere else.

The far namespace is held by a small process started with `unshare -n`
(`python3 delayed_link.py hold PORT`): it listens on PORT, so a TCP connect
to it measures one round trip, and it ends when its standard input closes.
Everything started here is stopped by its pid on leaving the `with` block;
the taps vanish with their namespaces.
"""

import json
import os
import select
import signal
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

NEAR_TAP, FAR_TAP = "mn-near", "mn-far"
NEAR_IP, FAR_IP = "198.18.0.1", "198.18.0.2"
PROBE_PORT = 9  # the discard port: the holder accepts and closes
_WAIT = 10.0


def _wait_for(what, test, timeout=_WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if test():
            return
        time.sleep(0.02)
    raise RuntimeError(f"delayed link: {what} did not happen within {timeout:.0f} s")


def _end(proc, timeout=_WAIT):
    if proc is not None and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout)


class DelayedLink:
    def __init__(self, directory, delay_ms=10):
        self.dir = Path(directory)
        self.delay_ms = delay_ms
        self.near_ip, self.far_ip = NEAR_IP, FAR_IP
        self.holder = self.wirefilter = None
        self.switch_pid = None

    # -- set up and tear down ---------------------------------------------

    def __enter__(self):
        try:
            self._up()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _run(self, *cmd, far=False):
        prefix = ["nsenter", "-t", str(self.holder.pid), "-n"] if far else []
        subprocess.run(prefix + list(cmd), check=True, timeout=_WAIT,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def _mac(self, dev, far=False):
        prefix = ["nsenter", "-t", str(self.holder.pid), "-n"] if far else []
        out = subprocess.run(prefix + ["ip", "-j", "link", "show", dev], check=True,
                             timeout=_WAIT, capture_output=True, text=True).stdout
        return json.loads(out)[0]["address"]

    def _far_has(self, dev):
        return subprocess.run(["nsenter", "-t", str(self.holder.pid), "-n", "ip", "link", "show",
                               dev], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=_WAIT).returncode == 0

    def _up(self):
        if os.environ.get("MAILNOTIFY_NETNS") != "1":
            raise RuntimeError("run inside scripts/in-netns: the link's near side is this namespace")
        self.dir.mkdir(parents=True, exist_ok=True)
        self.holder = subprocess.Popen(
            ["unshare", "-n", "--", sys.executable, __file__, "hold", str(PROBE_PORT)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        # The holder says "ready" once its namespace exists and it listens.
        ready, _, _ = select.select([self.holder.stdout], [], [], _WAIT)
        line = self.holder.stdout.readline() if ready else b"nothing"
        if line.strip() != b"ready":
            raise RuntimeError(f"delayed link: the far namespace's holder said {line!r}")
        self._run("ip", "link", "set", "lo", "up", far=True)

        sock, pidfile = self.dir / "switch", self.dir / "switch.pid"
        with open(self.dir / "switch.log", "wb") as out:
            subprocess.run(["vde_switch", "--daemon", "--hub", "--tap", NEAR_TAP, "--sock", str(sock),
                            "--pidfile", str(pidfile)], stdin=subprocess.DEVNULL, stdout=out,
                           stderr=out, check=True, timeout=_WAIT)
        _wait_for("vde_switch's pid file", lambda: pidfile.exists() and pidfile.read_text().strip())
        self.switch_pid = int(pidfile.read_text())
        _wait_for("vde_switch's socket", lambda: (sock / "ctl").exists())

        with open(self.dir / "wirefilter.log", "wb") as out:
            self.wirefilter = subprocess.Popen(
                ["nsenter", "-t", str(self.holder.pid), "-n", "wirefilter", "-v",
                 f"{sock}:tap://{FAR_TAP}", "-d", str(self.delay_ms)],
                stdin=subprocess.PIPE, stdout=out, stderr=out)
        _wait_for("the far tap", lambda: self._far_has(FAR_TAP))

        self._run("ip", "addr", "add", f"{NEAR_IP}/24", "dev", NEAR_TAP)
        self._run("ip", "link", "set", NEAR_TAP, "up")
        self._run("ip", "addr", "add", f"{FAR_IP}/24", "dev", FAR_TAP, far=True)
        self._run("ip", "link", "set", FAR_TAP, "up", far=True)
        near_mac, far_mac = self._mac(NEAR_TAP), self._mac(FAR_TAP, far=True)
        self._run("ip", "neigh", "replace", FAR_IP, "lladdr", far_mac, "dev", NEAR_TAP,
                  "nud", "permanent")
        self._run("ip", "neigh", "replace", NEAR_IP, "lladdr", near_mac, "dev", FAR_TAP,
                  "nud", "permanent", far=True)
        # The first frames may go before both ends are up: wait for a round trip.
        deadline = time.monotonic() + _WAIT
        while True:
            try:
                socket.create_connection((FAR_IP, PROBE_PORT), timeout=1.0).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError("delayed link: the far side does not answer")
                time.sleep(0.05)

    def close(self):
        _end(self.wirefilter)
        if self.switch_pid:
            try:
                os.kill(self.switch_pid, signal.SIGTERM)
                _wait_for("vde_switch's end", lambda: not Path(f"/proc/{self.switch_pid}").exists())
            except ProcessLookupError:
                pass
            self.switch_pid = None
        if self.holder is not None:
            try:
                self.holder.stdin.close()
            except OSError:
                pass
            try:
                self.holder.wait(_WAIT)
            except subprocess.TimeoutExpired:
                _end(self.holder)

    # -- use ----------------------------------------------------------------

    def popen(self, cmd, **kwargs):
        """Starts `cmd` in the far namespace; nsenter execs it, so the pid is its own."""
        return subprocess.Popen(["nsenter", "-t", str(self.holder.pid), "-n", *map(str, cmd)],
                                **kwargs)

    def connect_ms(self):
        t0 = time.perf_counter()
        socket.create_connection((FAR_IP, PROBE_PORT), timeout=5.0).close()
        return (time.perf_counter() - t0) * 1000

    def rtt_ms(self, samples=20, gap=0.02):
        """The median TCP connect time to the far side, in ms."""
        times = []
        for _ in range(samples):
            times.append(self.connect_ms())
            time.sleep(gap)
        return statistics.median(times)


def _hold(port):
    """The far namespace's holder: accept and close on `port` until stdin ends."""
    listener = socket.create_server(("0.0.0.0", port), backlog=128)
    listener.setblocking(False)
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    while True:
        readable, _, _ = select.select([listener, sys.stdin], [], [])
        for f in readable:
            if f is listener:
                try:
                    conn, _ = listener.accept()
                    conn.close()
                except OSError:
                    pass
            elif not os.read(sys.stdin.fileno(), 4096):
                return


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "hold":
        _hold(int(sys.argv[2]))
    else:
        raise SystemExit("usage: delayed_link.py hold PORT  (started by DelayedLink)")
