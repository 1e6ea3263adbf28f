#!/usr/bin/python3
"""Relays far away: the service against SMTP relays behind a delayed link.

    scripts/in-netns /usr/bin/python3 bench/relay_bench.py BUILD_DIR [options]
    (make bench-relay does this, BUILD_DIR being build-bench)

The service runs in this private network namespace; the relays run in a
second one (bench/delayed_link.py) behind a vde2 wirefilter that delays each
direction by --delay-ms. Every figure of the service with `mail.reuse` stands
beside the same figure of today's behaviour (a session per mail, no
`mail.reuse`) measured in the same run against the same relay. Each figure is
the median of --runs runs. See bench/README.md, "Relays far away".

Options:
    --runs N          runs per figure (default 3)
    --seconds S       seconds per latency and load run (default 5)
    --only A,B        sections: latency, load, batch, throttled (default all four),
                      and oauth2: token requests per 1,000 mails signed in with
                      XOAUTH2 (aiosmtpd relays only), with tokens of an hour
                      and of --token-seconds
    --relays A,B      relays: pipelining, plain, chunking (default all three)
    --delay-ms MS     delay of each direction of the link (default 10)
    --relay-procs N   relay processes sharing the port (default 4)
    --token-seconds S the short token lifetime of the oauth2 section (default 4)
    --limit N         the throttled relay's mails per second (default 20)
    --json FILE       also write the figures as JSON

The throttled section: our chunking relay accepting at most --limit mails
in any second and answering 454 above it, one relay process, and one
request of 10 x --limit mails with `mail.reuse`; without `mail.rate`, with
`mail.rate` at the relay's limit, with it and `mail.retry`, and with
`mail.rate` at 90 % of the limit. Figures:
the rate of mails the relay took over the request's time, and the share of
mails that failed.
"""

import argparse
import contextlib
import http.client
import json
import os
import select
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))
from delayed_link import DelayedLink, NEAR_TAP  # noqa: E402
from run import raise_nofile, run_wrk, stop, wait_port  # noqa: E402

HTTP_PORT = 8080
ROUTE = "/notification/mail/send"
USER, PASSWORD = "bench@relay.example", "relay-bench-password"
LOAD_LEVELS = (16, 64)
BATCH_SIZES = (10, 100)
SESSIONS = {"latency": 8, "load": 64, "batch": 20, "oauth2": 16}
TOKEN_PORT = 8099  # the oauth2 section's token endpoint, on loopback beside the service
OAUTH2_MAILS = 1000
OAUTH2_CLIENTS = 16
_WAIT = 30.0

RELAYS = {
    "pipelining": ("aiosmtpd, PIPELINING", ["--kind", "aiosmtpd", "--pipelining"]),
    "plain": ("aiosmtpd, no PIPELINING", ["--kind", "aiosmtpd"]),
    "chunking": ("our relay, PIPELINING + CHUNKING", ["--kind", "chunking"]),
}
MODES = ("today", "reuse")
THROTTLED_VARIANTS = (("none", "no mail.rate"), ("rate", "mail.rate at the limit"),
                      ("rate+retry", "mail.rate at the limit, mail.retry"),
                      ("rate90", "mail.rate at 90 % of the limit"))


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def mail_body(n):
    return json.dumps({"requestId": "relay-bench", "inputs": [{
        "callbackParameter": str(i + 1), "to": f"rcpt{i + 1}@relay.example",
        "subject": "bench", "content": "A one-line notification from the benchmark.\n",
        "ssl": ""} for i in range(n)]})


def percentile(values, p):
    """Nearest rank."""
    s = sorted(values)
    return s[min(len(s) - 1, max(0, int(round(p / 100 * len(s) + 0.5)) - 1))]


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# -- a capture and its round trips ------------------------------------------------

class Capture:
    """tcpdump on the near tap, SMTP only, headers only."""

    def __init__(self, path):
        self.path = Path(path)
        self.err = self.path.with_suffix(".err")
        with open(self.path, "wb") as out, open(self.err, "wb") as err:
            self.proc = subprocess.Popen(
                ["tcpdump", "-i", NEAR_TAP, "-n", "-U", "--immediate-mode", "-s", "128", "-w", "-",
                 "tcp port 25"],
                stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + _WAIT
        while b"listening on" not in self.err.read_bytes():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                stop(self.proc)
                raise RuntimeError(f"tcpdump did not start: {self.err.read_text()}")
            time.sleep(0.02)

    def finish(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(_WAIT)
        except subprocess.TimeoutExpired:
            stop(self.proc)
        return self.path


def pcap_packets(path, relay_ip):
    """(time, client port, from relay, flags, payload length) of each packet."""
    data = Path(path).read_bytes()
    if len(data) < 24:
        return []
    magic = struct.unpack("<I", data[:4])[0]
    endian, scale = {0xa1b2c3d4: ("<", 1e-6), 0xa1b23c4d: ("<", 1e-9),
                     0xd4c3b2a1: (">", 1e-6), 0x4d3cb2a1: (">", 1e-9)}[magic]
    relay = bytes(int(x) for x in relay_ip.split("."))
    out, off = [], 24
    while off + 16 <= len(data):
        sec, frac, incl, _ = struct.unpack(endian + "IIII", data[off:off + 16])
        frame = data[off + 16:off + 16 + incl]
        off += 16 + incl
        if len(frame) < 14 + 20 or frame[12:14] != b"\x08\x00":
            continue
        ip = frame[14:]
        ihl = (ip[0] & 15) * 4
        total = struct.unpack("!H", ip[2:4])[0]
        if ip[9] != 6 or len(ip) < ihl + 20:
            continue
        tcp = ip[ihl:]
        sport, dport = struct.unpack("!HH", tcp[:4])
        doff = (tcp[12] >> 4) * 4
        from_relay = ip[12:16] == relay
        out.append((sec + frac * scale, dport if from_relay else sport, from_relay,
                    tcp[13], total - ihl - doff))
    return out


def relay_turns(packets):
    """The relay's answers the client waited for: (sent, answered) times.

    A turn is the relay's SYN-ACK, or the first packet with data from the relay
    after the client last sent something (data or a SYN) on that connection:
    each is one round trip the client waited for. The client's pure ACKs do not
    count as sending, so a reply split over several segments is one turn; the
    greeting after the SYN-ACK is a turn of its own. `sent` is when the client
    sent what the turn answers (the SYN, for the greeting), so that a turn is
    counted for the request that caused it: the QUIT that ends an earlier
    request's session in the background is not this request's wait."""
    SYN, ACK = 0x02, 0x10
    spoke = {}  # client port -> when the client last spoke, if no turn since
    syn = {}
    turns = []
    for t, port, from_relay, flags, length in packets:
        if from_relay:
            if flags & SYN and flags & ACK:
                turns.append((syn.get(port, t), t))
                spoke[port] = syn.get(port, t)  # the greeting that follows waits anew
            elif length > 0 and port in spoke:
                turns.append((spoke.pop(port), t))
        elif flags & SYN:
            syn[port] = spoke[port] = t
        elif length > 0:
            spoke[port] = t
    return turns


def turns_within(turns, start, end):
    return sum(1 for sent, answered in turns if start <= sent and answered <= end)


# -- relays and the service --------------------------------------------------------

class RelayGroup:
    """--relay-procs relays of one kind on FAR_IP:25 in the far namespace
    (`procs` of them when given), with `extra` arguments."""

    def __init__(self, bench, name, log_path=None, xoauth2=False, extra=(), procs=None):
        self.procs = []
        _, args = RELAYS[name]
        cmd = [sys.executable, BENCH / "relay.py", *args, *(["--xoauth2"] if xoauth2 else []),
               "--listen", f"{bench.link.far_ip}:25",
               "--cert", bench.tmp / "relay.pem", "--key", bench.tmp / "relay.key",
               "--user", USER, "--password", PASSWORD, *extra]
        if log_path:
            cmd += ["--log", log_path]
        try:
            for _ in range(procs or bench.args.relay_procs):
                proc = bench.link.popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=open(bench.tmp / "relay.err", "ab"))
                self.procs.append(proc)
            for proc in self.procs:
                if self._line(proc) != "ready":
                    raise RuntimeError(f"relay {name} did not start: {(bench.tmp / 'relay.err').read_text()}")
        except BaseException:
            self.stop()
            raise

    @staticmethod
    def _line(proc):
        ready, _, _ = select.select([proc.stdout], [], [], _WAIT)
        if not ready:
            raise RuntimeError("relay: no answer on its control pipe")
        return proc.stdout.readline().decode().strip()

    def stats(self):
        total = {"connections": 0, "mails": 0, "bytes": 0, "throttled": 0}
        for proc in self.procs:
            proc.stdin.write(b"stats\n")
            proc.stdin.flush()
            for k, v in json.loads(self._line(proc)).items():
                total[k] = total.get(k, 0) + v
        return total

    def stop(self):
        for proc in self.procs:
            try:
                proc.stdin.close()
            except OSError:
                pass
        for proc in self.procs:
            try:
                proc.wait(_WAIT)
            except subprocess.TimeoutExpired:
                stop(proc)
        self.procs = []


class TokenEndpoint:
    """The oauth2 section's token endpoint on 127.0.0.1:TOKEN_PORT (plain
    HTTP: loopback only): every request gets a new token of `lifetime`
    seconds; `requests` counts them."""

    def __init__(self, lifetime):
        from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
        endpoint = self
        self.requests = 0
        self.lock = threading.Lock()

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                with endpoint.lock:
                    endpoint.requests += 1
                    n = endpoint.requests
                data = json.dumps({"token_type": "Bearer", "access_token": f"bench-token-{n}",
                                   "expires_in": lifetime}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", TOKEN_PORT), Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(_WAIT)


class Service:
    def __init__(self, bench, mode, sessions, oauth2=False, mail=None):
        config = {"http": {"port": str(HTTP_PORT), "token": ""},
                  "mail": {"enable": True, "sender": [{
                      "protocol": "smtp", "name": "Bench", "user": USER, "password": PASSWORD,
                      "server": bench.link.far_ip, "token": ""}]}}
        if mode == "reuse":
            config["mail"]["reuse"] = {"sessions": sessions}
        if oauth2:
            config["mail"]["oauth2"] = {"tokenUrl": f"http://127.0.0.1:{TOKEN_PORT}/token",
                                        "clientId": "bench", "clientSecret": "bench-secret",
                                        "scope": "https://outlook.office365.com/.default"}
        config["mail"].update(mail or {})
        path = bench.tmp / "config.json"
        path.write_text(json.dumps(config))
        self.log_path = bench.tmp / "service.log"
        self.log_file = open(self.log_path, "wb")
        env = dict(os.environ, SSL_CERT_FILE=str(bench.tmp / "ca.pem"))
        self.proc = subprocess.Popen([bench.service_bin, "-c", path], cwd=bench.tmp, env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.log_file, preexec_fn=raise_nofile)
        self.http, self.requests = None, None
        try:
            wait_port(HTTP_PORT, self.proc)
        except BaseException:
            self.stop()
            raise

    def cpu(self):
        return cpu_seconds(self.proc.pid)

    def post(self, body):
        """(seconds, the reply's outputs' error codes, resultCode)."""
        if self.http is None:
            self.http = http.client.HTTPConnection("127.0.0.1", HTTP_PORT, timeout=300)
        t0 = time.monotonic()
        self.http.request("POST", ROUTE, body, {"Content-Type": "application/json"})
        reply = self.http.getresponse()
        data = reply.read()
        took = time.monotonic() - t0
        try:
            doc = json.loads(data)
            codes = [o.get("errorCode") for o in doc["results"]["outputs"]]
            return took, codes, doc.get("resultCode")
        except (ValueError, KeyError, TypeError):
            return took, [], f"bad reply {reply.status}: {data[:200]!r}"

    def stop(self):
        """Stops the service; the number of requests it logged. Again: the same."""
        if self.requests is None:
            if self.http is not None:
                self.http.close()
            stop(self.proc)
            self.log_file.close()
            self.requests = sum(1 for line in open(self.log_path, "rb")
                                if b" Send mail param: " in line)
            if self.requests == 0:
                log(self.log_path.read_text(errors="replace")[-2000:])
            self.log_path.unlink()
        return self.requests


class Bench:
    def __init__(self, build, args, link, tmp):
        self.args, self.link, self.tmp = args, link, tmp
        self.service_bin = Path(build).resolve() / "mailnotify"
        if not self.service_bin.exists():
            raise SystemExit(f"{self.service_bin} is missing: make bench-build")
        self.results = {}  # (relay, mode, figure) -> list over runs
        self.checks = []
        self.samples = {}  # (relay, mode) -> the relay's log of one request
        self.rtt_load = {m: [] for m in MODES}
        self.make_certificates()

    def make_certificates(self):
        t, quiet = self.tmp, {"capture_output": True, "check": True}
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                        "-subj", "/CN=mailnotify relay-bench CA",
                        "-addext", "basicConstraints=critical,CA:TRUE",
                        "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                        "-keyout", t / "ca.key", "-out", t / "ca.pem"], **quiet)
        subprocess.run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-subj", f"/CN={self.link.far_ip}",
                        "-keyout", t / "relay.key", "-out", t / "relay.csr"], **quiet)
        (t / "relay.ext").write_text(f"subjectAltName=IP:{self.link.far_ip}\n"
                                     "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        subprocess.run(["openssl", "x509", "-req", "-in", t / "relay.csr", "-CA", t / "ca.pem",
                        "-CAkey", t / "ca.key", "-set_serial", "1", "-days", "2",
                        "-extfile", t / "relay.ext", "-out", t / "relay.pem"], **quiet)

    @contextlib.contextmanager
    def peers(self, relay, mode, section, relay_log=None):
        """The relays and the service of one run; both stopped however it ends."""
        oauth2 = section == "oauth2"
        relays, service = RelayGroup(self, relay, relay_log, xoauth2=oauth2), None
        try:
            service = Service(self, mode, SESSIONS[section], oauth2=oauth2)
            yield relays, service
        finally:
            if service is not None:
                service.stop()
            relays.stop()

    def record(self, relay, mode, figure, value):
        self.results.setdefault((relay, mode, figure), []).append(value)

    def check(self, ok, text):
        self.checks.append((ok, text))
        if not ok:
            log("CHECK FAILED:", text)

    # -- sections --------------------------------------------------------------

    def latency(self, relay, mode, first_run):
        """One-mail requests one after another over one connection."""
        label = f"latency {relay}/{mode}"
        relay_log = self.tmp / "relay-events.log"
        relay_log.unlink(missing_ok=True)
        body = mail_body(1)
        windows, codes = [], []
        with self.peers(relay, mode, "latency", relay_log) as (relays, service):
            _, c, _ = service.post(body)  # opens the session that reuse keeps
            codes += c
            time.sleep(0.1)
            before = relays.stats()
            capture = Capture(self.tmp / "latency.pcap")
            try:
                end = time.monotonic() + self.args.seconds
                while time.monotonic() < end and len(windows) < 1000:
                    t0 = time.time()
                    took, c, _ = service.post(body)
                    windows.append((t0, time.time(), took))
                    codes += c
            finally:
                time.sleep(3 * self.args.delay_ms / 1000)
                pcap = capture.finish()
            after = relays.stats()
            requests = service.stop()
            stats = relays.stats()
        self.check(codes and all(c == "0" for c in codes),
                   f"{label}: every mail \"0\" ({sum(c != '0' for c in codes)} other)")
        self.check(stats["mails"] == requests,
                   f"{label}: the relay took {stats['mails']} mails, the service was sent {requests}")
        turns = relay_turns(pcap_packets(pcap, self.link.far_ip))
        per_request = [turns_within(turns, a, b) for a, b, _ in windows]
        lat = [w[2] * 1000 for w in windows]
        self.record(relay, mode, "p50_ms", statistics.median(lat))
        self.record(relay, mode, "p99_ms", percentile(lat, 99))
        self.record(relay, mode, "round_trips", statistics.median(per_request))
        self.record(relay, mode, "connections_per_request",
                    (after["connections"] - before["connections"]) / max(1, len(windows)))
        if first_run and windows:
            a, b, _ = windows[-1]
            lines = []
            # The relays' processes append to one file: sorted by time here.
            events = sorted(line.partition(" ")[::2] for line in
                            relay_log.read_text(errors="replace").splitlines())
            for t, rest in events:
                if a - 0.001 <= float(t) <= b + 0.05:
                    lines.append(f"  {1000 * (float(t) - a):8.1f} ms  {rest}")
            self.samples[(relay, mode)] = (per_request[-1], lines)
        log(f"{label}: {len(windows)} requests, p50 {statistics.median(lat):.1f} ms, "
            f"round trips {sorted(set(per_request))}, relay connections {stats['connections']}")

    def load(self, relay, mode, connections):
        label = f"load {relay}/{mode} c={connections}"
        probe = Probe(self.link) if connections == max(LOAD_LEVELS) else None
        with self.peers(relay, mode, "load") as (relays, service):
            self.wrk(connections, 1)  # warm-up: connections, sessions, allocator
            before, cpu0 = relays.stats(), service.cpu()
            if probe:
                probe.start()
            try:
                result = self.wrk(connections, self.args.seconds)
                cpu1, after = service.cpu(), relays.stats()
            finally:
                if probe:
                    probe.finish()
            time.sleep(0.5)  # requests still in flight when wrk stopped
            requests = service.stop()
            final = relays.stats()
        mails = after["mails"] - before["mails"]
        self.check(result["bad"] == 0 and result["errors"] == 0,
                   f"{label}: every reply \"0\" ({result['bad']} other, {result['errors']} errors)")
        self.check(final["mails"] == requests,
                   f"{label}: the relay took {final['mails']} mails, the service was sent {requests}")
        self.record(relay, mode, f"rate_c{connections}", result["rate"])
        if connections == max(LOAD_LEVELS):
            self.record(relay, mode, "cpu_ms", 1000 * (cpu1 - cpu0) / max(1, mails))
            self.record(relay, mode, "connections_per_mail", (after["connections"] - before["connections"]) / max(1, mails))
            if probe and probe.times:
                self.rtt_load[mode].append(statistics.median(probe.times))
        log(f"{label}: {result['rate']:.0f} mails/s, CPU {1000 * (cpu1 - cpu0) / max(1, mails):.2f} ms/mail, "
            f"p50 {result['p50_ms']:.1f} ms" + (f", RTT {statistics.median(probe.times):.1f} ms"
                                                if probe and probe.times else ""))

    def batch(self, relay, mode, size):
        label = f"batch {relay}/{mode} n={size}"
        codes, times = [], []
        with self.peers(relay, mode, "batch") as (relays, service):
            for _ in range(1 if mode == "today" else 2):  # a fresh service, then warm
                took, c, _ = service.post(mail_body(size))
                times.append(took)
                codes += c
            requests = service.stop()
            stats = relays.stats()
        self.check(len(codes) == size * len(times) and all(c == "0" for c in codes),
                   f"{label}: every mail \"0\" ({sum(c != '0' for c in codes)} other of {len(codes)})")
        self.check(stats["mails"] == size * requests,
                   f"{label}: the relay took {stats['mails']} mails, the service was sent {requests} requests")
        self.record(relay, mode, f"batch{size}_s", times[0])
        if len(times) > 1:
            self.record(relay, mode, f"batch{size}_warm_s", times[1])
        log(f"{label}: " + ", ".join(f"{t:.2f} s" for t in times))

    def oauth2(self, relay, mode, lifetime, tag):
        """OAUTH2_MAILS one-mail requests from OAUTH2_CLIENTS clients at once,
        signed in with XOAUTH2: the token requests they cause."""
        label = f"oauth2 {relay}/{mode} tokens of {lifetime} s"
        endpoint = TokenEndpoint(lifetime)
        codes, lock, left = [], threading.Lock(), [OAUTH2_MAILS]
        try:
            with self.peers(relay, mode, "oauth2") as (relays, service):
                def client():
                    conn = http.client.HTTPConnection("127.0.0.1", HTTP_PORT, timeout=300)
                    body = mail_body(1)
                    try:
                        while True:
                            with lock:
                                if left[0] == 0:
                                    return
                                left[0] -= 1
                            conn.request("POST", ROUTE, body, {"Content-Type": "application/json"})
                            doc = json.loads(conn.getresponse().read())
                            with lock:
                                codes.extend(o.get("errorCode") for o in doc["results"]["outputs"])
                    finally:
                        conn.close()
                t0 = time.monotonic()
                threads = [threading.Thread(target=client) for _ in range(OAUTH2_CLIENTS)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                took = time.monotonic() - t0
                service.stop()
                stats = relays.stats()
        finally:
            endpoint.stop()
        self.check(len(codes) == OAUTH2_MAILS and all(c == "0" for c in codes),
                   f"{label}: every mail \"0\" ({sum(c != '0' for c in codes)} other of {len(codes)})")
        per_1000 = 1000 * endpoint.requests / max(1, len(codes))
        self.record(relay, mode, f"token_requests_{tag}", per_1000)
        self.record(relay, mode, f"sign_ins_{tag}", 1000 * stats["connections"] / max(1, len(codes)))
        self.record(relay, mode, f"oauth2_seconds_{tag}", took)
        log(f"{label}: {endpoint.requests} token requests, {stats['connections']} relay connections, "
            f"{len(codes)} mails in {took:.1f} s")

    def throttled(self, variant):
        """One request of 10 x limit mails at a relay that refuses above its limit."""
        limit = self.args.limit
        size = 10 * limit
        label = f"throttled {variant} limit={limit}/s n={size}"
        mail = {}
        if variant == "rate90":
            mail["rate"] = {"mails": limit * 9 // 10, "seconds": 1, "maxWaitSeconds": 300}
        elif variant != "none":
            mail["rate"] = {"mails": limit, "seconds": 1, "maxWaitSeconds": 300}
        if variant == "rate+retry":
            mail["retry"] = {"attempts": 4, "firstDelaySeconds": 1, "maxSeconds": 60}
        relays = RelayGroup(self, "chunking", extra=["--limit", str(limit)], procs=1)
        service = None
        try:
            service = Service(self, "reuse", SESSIONS["batch"], mail=mail)
            took, codes, _ = service.post(mail_body(size))
            service.stop()
            stats = relays.stats()
        finally:
            if service is not None:
                service.stop()
            relays.stop()
        failed = sum(c != "0" for c in codes)
        self.check(len(codes) == size, f"{label}: {len(codes)} outcomes for {size} mails")
        self.check(stats["mails"] == size - failed,
                   f"{label}: the relay took {stats['mails']} mails, {size - failed} answered \"0\"")
        self.record("throttled", variant, "delivered_per_s", stats["mails"] / took)
        self.record("throttled", variant, "failed_share", failed / max(1, size))
        self.record("throttled", variant, "seconds", took)
        self.record("throttled", variant, "refused_454", stats["throttled"])
        log(f"{label}: {took:.2f} s, relay took {stats['mails']} ({stats['mails'] / took:.1f}/s), "
            f"failed {failed}, 454s {stats['throttled']}")

    def throttled_table(self):
        head = ("throttled relay, " + f"{self.args.limit} mails/s, one request of "
                f"{10 * self.args.limit} mails, reuse", "delivered/s", "failed share",
                "request (s)", "454 answers")
        rows = []
        for variant, name in THROTTLED_VARIANTS:
            figures = [self.median("throttled", variant, f) for f in
                       ("delivered_per_s", "failed_share", "seconds", "refused_454")]
            if figures[0] is None:
                continue
            rows.append((name, f"{figures[0]:.1f}", f"{100 * figures[1]:.1f} %", f"{figures[2]:.2f}",
                         f"{figures[3]:.0f}"))
        if not rows:
            return ""
        widths = [max(len(str(x[i])) for x in rows + [head]) for i in range(len(head))]
        lines = ["| " + " | ".join(str(x).ljust(w) for x, w in zip(head, widths)) + " |",
                 "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
        lines += ["| " + " | ".join(str(x).ljust(w) for x, w in zip(r, widths)) + " |" for r in rows]
        return "\n".join(lines)

    def wrk(self, connections, seconds):
        (self.tmp / "mail1.json").write_text(mail_body(1))
        return run_wrk(HTTP_PORT, connections, min(connections, 4), seconds,
                       self.tmp / "mail1.json", "0", timeout="20s")

    # -- the table ---------------------------------------------------------------

    def median(self, relay, mode, figure):
        values = self.results.get((relay, mode, figure))
        return statistics.median(values) if values else None

    def table(self, rtt_idle):
        rows = []

        def row(what, today, new, ratio="", target="", ok=None):
            rows.append((what, today, new, ratio, target, "" if ok is None else ("yes" if ok else "NO")))

        def fmt(v, digits):
            return "" if v is None else f"{v:.{digits}f}"

        row("round trip, idle link (ms, TCP connect)", fmt(rtt_idle, 1), "")
        if any(self.rtt_load.values()):
            row(f"round trip under load, {max(LOAD_LEVELS)} conn. (ms)",
                fmt(statistics.median(self.rtt_load["today"]), 1) if self.rtt_load["today"] else "",
                fmt(statistics.median(self.rtt_load["reuse"]), 1) if self.rtt_load["reuse"] else "")
        for relay in self.args.relays:
            name = RELAYS[relay][0]
            targeted = relay in ("pipelining", "chunking")

            def pair(figure):
                return self.median(relay, "today", figure), self.median(relay, "reuse", figure)

            t, n = pair("p50_ms")
            if t is not None:
                row(f"{name}: one-mail request p50, 1 conn. (ms)", fmt(t, 1), fmt(n, 1),
                    fmt(t / n, 1) + "x" if n else "")
                t, n = pair("p99_ms")
                row(f"{name}: one-mail request p99, 1 conn. (ms)", fmt(t, 1), fmt(n, 1),
                    fmt(t / n, 1) + "x" if n else "")
                t, n = pair("round_trips")
                limit = {"pipelining": 2, "chunking": 1}.get(relay)
                row(f"{name}: round trips of a one-mail request (capture)", fmt(t, 0), fmt(n, 0), "",
                    f"<= {limit} (reuse)" if limit else "", n <= limit if limit and n is not None else None)
                tp, np_ = pair("p50_ms")
                row(f"{name}: p50 / idle round trip", fmt(tp / rtt_idle, 1), fmt(np_ / rtt_idle, 1) if np_ else "")
                t, n = pair("connections_per_request")
                row(f"{name}: relay connections per one-mail request", fmt(t, 2), fmt(n, 2))
            for c in LOAD_LEVELS:
                t, n = pair(f"rate_c{c}")
                if t is None:
                    continue
                ratio = n / t if n else None
                big = c == max(LOAD_LEVELS) and targeted
                row(f"{name}: mails/s, {c} conn.", fmt(t, 0), fmt(n, 0), fmt(ratio, 2) + "x" if ratio else "",
                    ">= 5x (reuse)" if big else "", ratio >= 5 if big and ratio else None)
            t, n = pair("cpu_ms")
            if t is not None:
                row(f"{name}: service CPU per mail, {max(LOAD_LEVELS)} conn. (ms)", fmt(t, 2), fmt(n, 2),
                    fmt(t / n, 2) + "x" if n else "")
                t, n = pair("connections_per_mail")
                row(f"{name}: relay connections per mail, {max(LOAD_LEVELS)} conn.", fmt(t, 3), fmt(n, 3))
            for size in BATCH_SIZES:
                t, n = pair(f"batch{size}_s")
                if t is None:
                    continue
                ratio = t / n if n else None
                big = size == max(BATCH_SIZES) and targeted
                row(f"{name}: one request of {size} mails (s), fresh service", fmt(t, 2), fmt(n, 2),
                    fmt(ratio, 1) + "x" if ratio else "", ">= 20x (reuse)" if big else "",
                    ratio >= 20 if big and ratio else None)
                _, w = pair(f"batch{size}_warm_s")
                if w is not None:
                    row(f"{name}: one request of {size} mails (s), warm", fmt(t, 2), fmt(w, 2),
                        fmt(t / w, 1) + "x")
            for tag, what in (("hour", "tokens of 1 h"), ("short", f"tokens of {self.args.token_seconds} s")):
                t, n = pair(f"token_requests_{tag}")
                if t is None:
                    continue
                row(f"{name}: XOAUTH2, {what}: token requests per 1,000 mails, {OAUTH2_CLIENTS} clients",
                    fmt(t, 1), fmt(n, 1))
                t, n = pair(f"sign_ins_{tag}")
                row(f"{name}: XOAUTH2, {what}: relay sessions (sign-ins) per 1,000 mails", fmt(t, 0), fmt(n, 0))
                t, n = pair(f"oauth2_seconds_{tag}")
                row(f"{name}: XOAUTH2, {what}: seconds for the 1,000 mails", fmt(t, 1), fmt(n, 1),
                    fmt(t / n, 1) + "x" if n else "")
        # gain: how many times better reuse is (times and CPU: today / reuse;
        # rates: reuse / today).
        head = ("measurement", "today", "reuse", "gain", "target", "met")
        widths = [max(len(str(x[i])) for x in rows + [head]) for i in range(len(head))]
        lines = ["| " + " | ".join(str(x).ljust(w) for x, w in zip(head, widths)) + " |",
                 "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
        lines += ["| " + " | ".join(str(x).ljust(w) for x, w in zip(r, widths)) + " |" for r in rows]
        return "\n".join(lines)


class Probe:
    """TCP connects to the far side every 100 ms, in a thread: the round trip under load."""

    def __init__(self, link):
        self.link, self.times = link, []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def start(self):
        self.thread.start()

    def run(self):
        while not self.stopping.wait(0.1):
            try:
                self.times.append(self.link.connect_ms())
            except OSError:
                pass

    def finish(self):
        self.stopping.set()
        self.thread.join(10)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--only", default="latency,load,batch,throttled")
    parser.add_argument("--limit", type=int, default=20)
    parser.add_argument("--relays", default="pipelining,plain,chunking")
    parser.add_argument("--delay-ms", type=int, default=10)
    parser.add_argument("--relay-procs", type=int, default=4)
    parser.add_argument("--token-seconds", type=int, default=4)
    parser.add_argument("--json")
    args = parser.parse_args()
    args.relays = [r for r in args.relays.split(",") if r]
    sections = [s for s in args.only.split(",") if s]
    for r in args.relays:
        if r not in RELAYS:
            raise SystemExit(f"unknown relay {r!r}: pick from {', '.join(RELAYS)}")
    for s in sections:
        if s not in ("latency", "load", "batch", "throttled", "oauth2"):
            raise SystemExit(f"unknown section {s!r}: latency, load, batch, throttled, oauth2")
    if "oauth2" in sections and "chunking" in args.relays:
        raise SystemExit("the oauth2 section needs aiosmtpd relays: --relays pipelining or plain")
    if os.environ.get("MAILNOTIFY_NETNS") != "1":
        raise SystemExit("run inside a private network namespace: scripts/in-netns ... (make bench-relay)")
    for tool in ("vde_switch", "wirefilter", "wrk", "tcpdump", "nsenter"):
        if shutil.which(tool) is None:
            raise SystemExit(f"{tool} is missing: scripts/install-deps bench")
    raise_nofile()
    tmp = Path(tempfile.mkdtemp(prefix="mn-relay-bench-"))
    started = time.monotonic()
    try:
        with DelayedLink(tmp / "link", args.delay_ms) as link:
            bench = Bench(args.build, args, link, tmp)
            rtt_idle = link.rtt_ms(20)
            log(f"idle round trip {rtt_idle:.2f} ms")
            for run in range(args.runs):
                for relay in args.relays:
                    for mode in MODES:
                        if "latency" in sections:
                            bench.latency(relay, mode, run == 0)
                        if "load" in sections:
                            for c in LOAD_LEVELS:
                                bench.load(relay, mode, c)
                        if "batch" in sections:
                            for size in BATCH_SIZES:
                                bench.batch(relay, mode, size)
                        if "oauth2" in sections:
                            bench.oauth2(relay, mode, 3600, "hour")
                            bench.oauth2(relay, mode, args.token_seconds, "short")
                if "throttled" in sections:
                    for variant, _ in THROTTLED_VARIANTS:
                        bench.throttled(variant)
            rtt_after = link.rtt_ms(20)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"nproc {len(os.sched_getaffinity(0))}; link delay {args.delay_ms} ms each way; "
          f"{args.runs} runs of {args.seconds} s, medians; {args.relay_procs} relay processes; "
          f"reuse sessions: {SESSIONS['latency']} (latency), {SESSIONS['load']} (load), "
          f"{SESSIONS['batch']} (batch), {SESSIONS['oauth2']} (oauth2); "
          f"{time.monotonic() - started:.0f} s in all")
    print(bench.table(statistics.median([rtt_idle, rtt_after])))
    throttled = bench.throttled_table()
    if throttled:
        print("\n" + throttled)
    for (relay, mode), (count, lines) in bench.samples.items():
        print(f"\n{RELAYS[relay][0]}, {mode}: the relay's log of one one-mail request "
              f"({count} round trips in the capture; ms from the request's start at the client)")
        print("\n".join(lines))
    failed = [text for ok, text in bench.checks if not ok]
    print(f"\nchecks: {len(bench.checks) - len(failed)} passed, {len(failed)} failed")
    for text in failed:
        print("  failed:", text)
    print("Loopback figures with reuse off are checked by make bench, not here.")
    if args.json:
        Path(args.json).write_text(json.dumps(
            {f"{r}/{m}/{f}": v for (r, m, f), v in bench.results.items()}, indent=1))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
