#!/usr/bin/python3
"""The benchmark table: the service beside its anchors, measured in one run.

    scripts/in-netns /usr/bin/python3 bench/run.py BUILD_DIR [options]
    (make bench does this, BUILD_DIR being build-bench)

Everything runs inside the private network namespace on loopback: the
service, our SMTP sink on 127.0.0.1:25, Postfix's smtp-source and smtp-sink,
nginx, wrk, the idle-connection client and the micro-benchmarks. Each figure
is the median of --runs runs, each load run lasting --seconds; the table
gives every figure beside its anchor and the ratio between them. The fast
path runs with and without the metrics section, the one the other's anchor.
See bench/README.md for what each row means.

Options:
    --runs N          runs per figure (default 3)
    --seconds S       seconds per load run (default 5)
    --only A,B        sections to run: mail, tls, fast, keys, idle, micro, mime, dkim,
                      queue, before
                      (default all)
    --before REV=BIN  also run the service binary BIN (of revision REV, built by
                      bench/build-rev) beside today's, in turns: mails/s and the
                      service's CPU time per mail at 64 connections; repeatable
    --no-callgrind    with --before, leave out each service's instructions per
                      mail (counted by callgrind over a run of 3 x --seconds)
    --idle N          idle connections (default 10000)
    --sink-threads N  event loops of our SMTP sink (default 1: fastest here)
    --json FILE       also write the figures as JSON
"""

import argparse
import json
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
BENCH = REPO / "bench"
HTTP_PORT = 8080
NGINX_PORT = 8081
METRICS_PORT = 9464
REDIS_PORT = 6379
KEYS_LEVEL = 64
ROUTE = "/notification/mail/send"
MAIL_LEVELS = (1, 16, 64, 256)
# Earlier revisions' services (--before) are compared at this level.
BEFORE_LEVEL = 64
FAST_LEVELS = (64, 256)
DKIM_LEVEL = 64

MAIL_BODY = json.dumps({"requestId": "bench", "inputs": [{
    "callbackParameter": "1", "to": "rcpt@127.0.0.1.example", "subject": "bench",
    "content": "A one-line notification from the benchmark.\n", "ssl": ""}]})
# mail.mime: the same mail with an HTML part and an attachment of this size,
# beside the plain one, at this many connections; and one request with the
# largest attachment the 32 MiB request bound lets through, for its peak RSS.
MIME_ATTACHMENT = 100 << 10
MIME_LEVEL = 16
MEMORY_ATTACHMENT = 23 << 20
# The durable queue: the accept rate at this many connections, one mail per
# request, each scheduled this far ahead so that the worker never sends one
# during the run; then this many mails stored while the sink is held,
# delivered once it is let go, stored in requests of this many mails.
QUEUE_LEVEL = 64
QUEUE_AHEAD_S = 20 * 86400
QUEUE_MAILS = 20000
QUEUE_BATCH = 100
# A private Postfix (its own folder, its own configuration; never the
# machine's) whose smtpd takes every mail into its queue, synced, and whose
# queue manager defers each: the anchor of the accept rate.
POSTFIX_MAIN_CF = """\
compatibility_level = 3.6
queue_directory = {d}/queue
data_directory = {d}/data
daemon_directory = /usr/lib/postfix/sbin
command_directory = /usr/sbin
shlib_directory = /usr/lib/postfix
mail_owner = postfix
setgid_group = postdrop
myhostname = mx.bench
mydestination =
alias_maps =
alias_database =
notify_classes =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
smtpd_relay_restrictions = permit_mynetworks, reject
defer_transports = smtp
maillog_file = /dev/stdout
biff = no
"""
POSTFIX_MASTER_CF = """\
smtp      inet  n - n - - smtpd
pickup    unix  n - n 60 1 pickup
cleanup   unix  n - n - 0 cleanup
qmgr      unix  n - n 300 1 qmgr
rewrite   unix  - - n - - trivial-rewrite
bounce    unix  - - n - 0 bounce
defer     unix  - - n - 0 bounce
trace     unix  - - n - 0 bounce
verify    unix  - - n - 1 verify
flush     unix  n - n 1000 0 flush
proxymap  unix  - - n - - proxymap
smtp      unix  - - n - - smtp
relay     unix  - - n - - smtp
showq     unix  n - n - - showq
error     unix  - - n - - error
retry     unix  - - n - - error
discard   unix  - - n - - discard
anvil     unix  - - n - 1 anvil
scache    unix  - - n - 1 scache
postlog   unix-dgram n - n - 1 postlogd
"""
POSTFIX_QUEUE_DIRS = ("active", "bounce", "corrupt", "defer", "deferred", "flush", "hold",
                      "incoming", "private", "saved", "trace")
# A mail whose recipient fails the address test: no SMTP at all.
FAST_BODY = json.dumps({"requestId": "bench", "inputs": [{
    "callbackParameter": "1", "to": "x", "subject": "s", "content": "c"}]})


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def raise_nofile():
    """Soft open-files limit up to the hard one (which this workplace caps)."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def wait_port(port, proc, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{proc.args[0]} ended with {proc.returncode} before listening")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"nothing listens on port {port}")


def stop(proc, timeout=10.0):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def proc_status(pid, key):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise KeyError(key)


def cpu_seconds(pid):
    """User and system CPU time of a process so far."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def children(pid):
    out = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
                out.append(int(entry.name))
    return out


def nginx_workers(threads):
    """The nginx anchors for a service with `threads` threads: nginx's own
    default (one worker), one worker per core (Debian's packaged
    configuration) and, when that is another number, as many workers as the
    service has threads. Pairs of (worker_processes value, label)."""
    cores = len(os.sched_getaffinity(0))
    anchors = [("default", "default, 1 worker")]
    if threads != cores:
        anchors.append((str(threads), f"{threads} workers, as many as our threads"))
    anchors.append(("auto", f"auto, {cores} workers" +
                    (", as many as our threads" if threads == cores else "")))
    return anchors


def run_wrk(port, connections, threads, seconds, body_file, expect, timeout, extra_env=None):
    """wrk posting `body_file` to the route with bench/wrk/mail.lua, which
    checks every reply for `expect`; its figures as a dict (rate, requests,
    bad, errors, p50_ms, p99_ms). `extra_env`: MN_KEYS, MN_DYNAMIC."""
    env = dict(os.environ, MN_BODY_FILE=str(body_file), MN_EXPECT=expect, **(extra_env or {}))
    out = subprocess.run(
        ["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s",
         "--timeout", timeout, "-s", BENCH / "wrk" / "mail.lua",
         f"http://127.0.0.1:{port}{ROUTE}"],
        env=env, capture_output=True, text=True, timeout=seconds + 60, preexec_fn=raise_nofile)
    m = re.search(r"MNRESULT requests=(\d+) duration_us=(\d+) bad=(\d+) errors=(\d+) "
                  r"p50_us=(\d+) p99_us=(\d+)", out.stdout)
    if not m:
        raise RuntimeError(f"wrk printed no result:\n{out.stdout}\n{out.stderr}")
    requests, duration, bad, errors, p50, p99 = map(int, m.groups())
    return {"rate": requests / (duration / 1e6), "requests": requests, "bad": bad,
            "errors": errors, "p50_ms": p50 / 1000, "p99_ms": p99 / 1000}


class Bench:
    def __init__(self, build, args):
        self.build = Path(build).resolve()
        self.args = args
        self.tmp = Path(tempfile.mkdtemp(prefix="mn-bench-"))
        self.service_bin = self.build / "mailnotify"
        self.sink_bin = self.build / "bench" / "mn_smtp_sink"
        self.micro_bin = self.build / "bench" / "mn_micro_bench"
        for path in (self.service_bin, self.sink_bin):
            if not path.exists():
                raise SystemExit(f"{path} is missing: build with -DMN_BENCH=ON (make bench)")
        (self.tmp / "mail.json").write_text(MAIL_BODY)
        (self.tmp / "fast.json").write_text(FAST_BODY)
        config = {"http": {"port": str(HTTP_PORT), "token": ""},
                  "mail": {"enable": True, "sender": [{
                      "protocol": "smtp", "name": "Bench", "user": "bench@127.0.0.1",
                      "password": "bench-password", "server": "127.0.0.1", "token": ""}]}}
        (self.tmp / "config.json").write_text(json.dumps(config))
        # The same with reused sessions: the mail rows run both ways.
        reuse = json.loads(json.dumps(config))
        reuse["mail"]["reuse"] = {"sessions": 64}
        (self.tmp / "config-reuse.json").write_text(json.dumps(reuse))
        # With idempotency keys, in memory and in Redis: the keys rows.
        keys = json.loads(json.dumps(config))
        keys["http"]["idempotency"] = {}
        (self.tmp / "config-keys.json").write_text(json.dumps(keys))
        keys["http"]["idempotency"] = {"redis": f"redis://127.0.0.1:{REDIS_PORT}/0"}
        (self.tmp / "config-keys-redis.json").write_text(json.dumps(keys))
        # The same with the metrics listener: the fast path runs both ways.
        config["metrics"] = {"port": str(METRICS_PORT)}
        (self.tmp / "config-metrics.json").write_text(json.dumps(config))
        self.make_certificates()
        self.figures = {}
        self.checks = []

    # -- processes ----------------------------------------------------------

    def make_certificates(self):
        """A throw-away CA and a certificate for 127.0.0.1 signed by it."""
        t = self.tmp
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=mailnotify bench CA", "-keyout", t / "ca.key",
                        "-out", t / "ca.pem"], **quiet)
        # ECDSA: the sink signs one handshake per mail, and RSA signing
        # would make it, not the service, the bottleneck.
        subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-subj", "/CN=127.0.0.1",
                        "-keyout", t / "sink.key", "-out", t / "sink.csr"], **quiet)
        (t / "ext.cnf").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        subprocess.run(["openssl", "x509", "-req", "-in", t / "sink.csr", "-CA", t / "ca.pem",
                        "-CAkey", t / "ca.key", "-CAcreateserial", "-days", "2",
                        "-extfile", t / "ext.cnf", "-out", t / "sink.pem"], **quiet)

    def start_service(self, config="config.json", binary=None):
        self.service_log = open(self.tmp / "service.log", "wb")
        env = dict(os.environ, SSL_CERT_FILE=str(self.tmp / "ca.pem"))
        proc = subprocess.Popen([binary or self.service_bin, "-c", self.tmp / config], cwd=self.tmp,
                                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=self.service_log, preexec_fn=raise_nofile)
        wait_port(HTTP_PORT, proc)
        return proc

    def stop_service(self, proc):
        stop(proc)
        self.service_log.close()
        path = self.tmp / "service.log"
        requests = 0
        with open(path, "rb") as f:
            for line in f:
                if b" Send mail param: " in line:
                    requests += 1
        path.unlink()
        return requests

    def start_sink(self, tls=False):
        threads = self.args.sink_threads
        # Handshakes cost the sink far more CPU than the SMTP dialogue: with 4
        # event loops it, not the service, was the limit (3.7 of its 4 cores
        # busy at 4,200 STARTTLS mails/s).
        if tls:
            threads = max(threads, 8)
            cmd_tls = ["--cert", self.tmp / "sink.pem", "--key", self.tmp / "sink.key"]
        else:
            cmd_tls = []
        cmd = [self.sink_bin, "--listen", "127.0.0.1:25", "--threads", str(threads), *cmd_tls]
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, preexec_fn=raise_nofile)
        wait_port(25, proc)
        return proc

    @staticmethod
    def stop_sink(proc):
        """Stops our sink; the number of messages it took."""
        proc.send_signal(signal.SIGTERM)
        out, _ = proc.communicate(timeout=10)
        m = re.search(rb"messages (\d+)", out)
        if not m:
            raise RuntimeError(f"sink printed no count: {out!r}")
        return int(m.group(1))

    def start_postfix_sink(self):
        proc = subprocess.Popen(["smtp-sink", "-u", "nobody", "127.0.0.1:25", "4096"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                preexec_fn=raise_nofile)
        wait_port(25, proc)
        return proc

    def start_nginx(self, workers):
        prefix = self.tmp / f"nginx-{workers}"
        shutil.rmtree(prefix, ignore_errors=True)
        prefix.mkdir()
        os.chmod(prefix, 0o777)
        cmd = ["nginx", "-p", str(prefix), "-c", str(BENCH / "nginx.conf"),
               "-e", str(prefix / "error.log")]
        if workers != "default":
            cmd += ["-g", f"worker_processes {workers};"]
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                preexec_fn=raise_nofile)
        wait_port(NGINX_PORT, proc)
        return proc

    # -- load generators ------------------------------------------------------

    def wrk(self, port, connections, body, expect, extra_env=None):
        return run_wrk(port, connections, min(connections, 6), self.args.seconds,
                       self.tmp / body, expect, timeout="10s", extra_env=extra_env)

    def smtp_source(self, sessions, messages, length=None, sender="bench@127.0.0.1"):
        t0 = time.monotonic()
        size = ["-l", str(length)] if length else []
        subprocess.run(["smtp-source", *size, "-s", str(sessions), "-m", str(messages), "-S", "bench",
                        "-f", sender, "-t", "rcpt@127.0.0.1.example", "127.0.0.1:25"],
                       check=True, stdout=subprocess.DEVNULL, timeout=300,
                       preexec_fn=raise_nofile)
        return messages / (time.monotonic() - t0)

    # -- sections -------------------------------------------------------------

    def check(self, ok, text):
        self.checks.append((ok, text))
        if not ok:
            log("CHECK FAILED:", text)

    def check_mails(self, label, result, delivered, received):
        """A mail load's checks: every reply "0", no socket errors, and the
        sink took as many mails as the service was sent requests."""
        self.check(result["bad"] == 0 and result["errors"] == 0,
                   f"{label}: every reply \"0\" ({result['bad']} other, {result['errors']} errors)")
        self.check(delivered == received,
                   f"{label}: sink took {delivered} mails, service was sent {received}")

    def mail_point(self, connections, tls, reuse=False):
        """One run at one level: the service's mails/s through our sink, then
        smtp-source straight to our sink and to Postfix's smtp-sink; with
        `reuse`, only the first, with mail.reuse on."""
        sink = self.start_sink(tls)
        service = self.start_service("config-reuse.json" if reuse else "config.json")
        try:
            result = self.wrk(HTTP_PORT, connections, "mail.json", "0")
        finally:
            time.sleep(0.5)  # requests still in flight when wrk stopped
            received = self.stop_service(service)
            delivered = self.stop_sink(sink)
        label = f"{'STARTTLS' if tls else 'plain'}{' reuse' if reuse else ''} c={connections}"
        self.check_mails(label, result, delivered, received)
        if tls or reuse:
            return result["rate"], None, None, None
        # The direct anchor sends as many sessions as the service delivered;
        # the sink's own comparison at least 10,000, so that it is not noise.
        n = max(result["requests"], 200)
        sink = self.start_sink()
        direct = self.smtp_source(connections, n)
        got = self.stop_sink(sink)
        self.check(got == n, f"smtp-source c={connections}: our sink took {got} of {n}")
        m = max(n, 10000)

        def ours():
            if m == n:
                return direct
            sink = self.start_sink()
            rate = self.smtp_source(connections, m)
            self.stop_sink(sink)
            return rate

        def postfix():
            proc = self.start_postfix_sink()
            try:
                return self.smtp_source(connections, m)
            finally:
                stop(proc)

        # The order alternates between runs, so that neither gains from it.
        self.turn = not getattr(self, "turn", False)
        if self.turn:
            sink_rate, postfix_rate = ours(), postfix()
        else:
            postfix_rate = postfix()
            sink_rate = ours()
        return result["rate"], direct, sink_rate, postfix_rate

    def section_mail(self, tls):
        for c in MAIL_LEVELS:
            runs = [self.mail_point(c, tls) for _ in range(self.args.runs)]
            key = "tls" if tls else "mail"
            self.figures[f"{key}_c{c}"] = statistics.median(r[0] for r in runs)
            if not tls:
                self.figures[f"direct_c{c}"] = statistics.median(r[1] for r in runs)
                self.figures[f"sink_c{c}"] = statistics.median(r[2] for r in runs)
                self.figures[f"postfix_c{c}"] = statistics.median(r[3] for r in runs)
            log(f"{key} c={c}: " + ", ".join(f"{v:.0f}" for r in runs for v in r if v))
            # With sessions reused, beside the runs above.
            reused = [self.mail_point(c, tls, reuse=True)[0] for _ in range(self.args.runs)]
            self.figures[f"{key}_reuse_c{c}"] = statistics.median(reused)
            log(f"{key} reuse c={c}: " + ", ".join(f"{v:.0f}" for v in reused))

    def service_mail_run(self, label, binary, connections):
        """One run of one-mail requests into our sink on the service
        `binary`: its mails/s and its CPU time (user and system, from
        /proc/PID/stat over the load) per mail the sink took."""
        sink = self.start_sink()
        service = self.start_service(binary=binary)
        try:
            cpu0 = cpu_seconds(service.pid)
            result = self.wrk(HTTP_PORT, connections, "mail.json", "0")
            time.sleep(0.5)  # requests still in flight when wrk stopped
            cpu = cpu_seconds(service.pid) - cpu0
        finally:
            received = self.stop_service(service)
            delivered = self.stop_sink(sink)
        self.check_mails(f"{label} c={connections}", result, delivered, received)
        return result["rate"], cpu * 1e6 / max(delivered, 1)

    def warm_up(self, requests):
        """`requests` one-mail requests, one after another on one
        connection, each answered "0"."""
        body = MAIL_BODY.encode()
        request = (f"POST {ROUTE} HTTP/1.1\r\nHost: x\r\nContent-Length: {len(body)}\r\n\r\n"
                   .encode() + body)
        with socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=60) as sock:
            reader = sock.makefile("rb")
            for _ in range(requests):
                sock.sendall(request)
                length = 0
                while (line := reader.readline()) not in (b"\r\n", b""):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":")[1])
                if b'"resultCode":"0"' not in reader.read(length):
                    raise RuntimeError("warm-up: a mail was not sent")

    def instructions_per_mail(self, label, binary, connections):
        """The service under callgrind: warmed up, its counts zeroed, then
        the load for 3 x --seconds; the instructions of all its threads from
        the zeroing to the end of the load, per mail the sink took in that
        time. Counts, unlike CPU time, do not move with the machine's load."""
        warm = 300
        out = self.tmp / f"callgrind-{label}.out"
        sink = self.start_sink()
        self.service_log = open(self.tmp / "service.log", "wb")
        service = subprocess.Popen(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                                    binary, "-c", self.tmp / "config.json"], cwd=self.tmp,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=self.service_log, preexec_fn=raise_nofile)
        try:
            wait_port(HTTP_PORT, service, timeout=120)
            self.warm_up(warm)
            subprocess.run(["callgrind_control", "-z", str(service.pid)], check=True,
                           capture_output=True)
            result = run_wrk(HTTP_PORT, connections, min(connections, 6), 3 * self.args.seconds,
                             self.tmp / "mail.json", "0", timeout="30s")
            time.sleep(5)  # slowed some fifty times: requests still in flight
            subprocess.run(["callgrind_control", "-d", str(service.pid)], check=True,
                           capture_output=True)
        finally:
            received = self.stop_service(service)
            delivered = self.stop_sink(sink)
        self.check_mails(f"{label} under callgrind", result, delivered, received)
        dump = sorted(self.tmp.glob(f"callgrind-{label}.out.*"))[-1]
        m = re.search(r"^(?:summary|totals): (\d+)", dump.read_text(errors="replace"), re.M)
        return int(m.group(1)) / max(delivered - warm, 1)

    def section_before(self):
        """Today's service beside those of earlier revisions (--before), the
        same load on each in turn, the order rotating from run to run so
        that none gains from its place; the load average at both ends."""
        if not self.args.before:
            return
        services = [("today", self.service_bin)] + [
            (label, Path(path).resolve()) for label, path in self.args.before]
        for label, path in services:
            if not path.exists():
                raise SystemExit(f"{path} is missing: build it with bench/build-rev (make bench "
                                 "BENCH_BEFORE=REV)")
        c = BEFORE_LEVEL
        runs = {label: [] for label, _ in services}
        load = [os.getloadavg()[0]]
        for i in range(self.args.runs):
            k = i % len(services)
            for label, path in services[k:] + services[:k]:
                runs[label].append(self.service_mail_run(label, path, c))
        load.append(os.getloadavg()[0])
        for label, values in runs.items():
            self.figures[f"before:{label}:rate"] = statistics.median(v[0] for v in values)
            self.figures[f"before:{label}:cpu_us"] = statistics.median(v[1] for v in values)
            # The load drifts over the runs and moves every service's CPU
            # time with it: each run's ratio is taken within its own turn.
            self.figures[f"before:{label}:cpu_ratio"] = statistics.median(
                today[1] / theirs[1] for today, theirs in zip(runs["today"], values))
            log(f"before {label} c={c}: mails/s " + ", ".join(f"{v[0]:.0f}" for v in values) +
                "; CPU us per mail " + ", ".join(f"{v[1]:.1f}" for v in values))
        self.figures["before_labels"] = [label for label, _ in services[1:]]
        self.figures["before_load"] = load
        log(f"before: load average {load[0]:.1f} at the start, {load[1]:.1f} at the end")
        if not self.args.no_callgrind:
            for label, path in services:
                n = self.instructions_per_mail(label, path, c)
                self.figures[f"before:{label}:instructions"] = n
                log(f"before {label} c={c}: {n:.0f} instructions per mail")

    @staticmethod
    def scrape(port):
        """The samples of the service's /metrics, "name{labels}" -> float."""
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            sock.sendall(b"GET /metrics HTTP/1.0\r\n\r\n")
            reply = b""
            while chunk := sock.recv(65536):
                reply += chunk
        body = reply.split(b"\r\n\r\n", 1)[1].decode()
        samples = {}
        for line in body.splitlines():
            if line and not line.startswith("#"):
                key, value = line.rsplit(" ", 1)
                samples[key] = float(value)
        return samples

    def fast_point(self, connections, metrics):
        """One fast-path run, with or without the metrics section."""
        service = self.start_service("config-metrics.json" if metrics else "config.json")
        try:
            cpu0 = cpu_seconds(service.pid)
            r = self.wrk(HTTP_PORT, connections, "fast.json", "1")
            r["cpu_ns"] = (cpu_seconds(service.pid) - cpu0) * 1e9 / max(r["requests"], 1)
            if metrics:
                time.sleep(0.3)  # requests still in flight when wrk stopped
                counted = self.scrape(METRICS_PORT).get(
                    'mailnotify_mails_total{outcome="invalid_address"}', 0)
        finally:
            self.stop_service(service)
        label = f"fast c={connections}{' with metrics' if metrics else ''}"
        self.check(r["bad"] == 0 and r["errors"] == 0,
                   f"{label}: every reply \"1\" ({r['bad']} other, {r['errors']} errors)")
        if metrics:
            # wrk counts the replies it read; the service counted each mail
            # before its reply, so also those wrk stopped waiting for.
            self.check(r["requests"] <= counted <= r["requests"] + connections,
                       f"{label}: metrics counted {counted:.0f} invalid addresses, "
                       f"wrk {r['requests']} replies")
        return r

    def section_fast(self):
        service = self.start_service()
        threads = proc_status(service.pid, "Threads")
        self.stop_service(service)
        self.figures["service_threads"] = threads
        workers_list = [w for w, _ in nginx_workers(threads)]
        for c in FAST_LEVELS:
            ours, p99s, with_metrics, cpu_ns, metrics_cpu_ns = [], [], [], [], []
            anchors = {w: [] for w in workers_list}
            for i in range(self.args.runs):
                # Without and with the metrics section, one after the other,
                # the order alternating between runs so that neither gains.
                for metrics in ((False, True) if i % 2 == 0 else (True, False)):
                    r = self.fast_point(c, metrics)
                    if metrics:
                        with_metrics.append(r["rate"])
                        metrics_cpu_ns.append(r["cpu_ns"])
                    else:
                        ours.append(r["rate"])
                        p99s.append(r["p99_ms"])
                        cpu_ns.append(r["cpu_ns"])
                for workers in anchors:
                    nginx = self.start_nginx(workers)
                    try:
                        a = self.wrk(NGINX_PORT, c, "fast.json", "1")
                    finally:
                        stop(nginx)
                    self.check(a["bad"] == 0, f"nginx c={c}: every reply the fixed body")
                    anchors[workers].append(a["rate"])
            self.figures[f"fast_c{c}"] = statistics.median(ours)
            self.figures[f"fast_p99_c{c}"] = statistics.median(p99s)
            self.figures[f"fast_metrics_c{c}"] = statistics.median(with_metrics)
            self.figures[f"fast_cpu_ns_c{c}"] = statistics.median(cpu_ns)
            self.figures[f"fast_metrics_cpu_ns_c{c}"] = statistics.median(metrics_cpu_ns)
            for workers, rates in anchors.items():
                self.figures[f"nginx{workers}_c{c}"] = statistics.median(rates)
            log(f"fast c={c}: ours {ours} with metrics {with_metrics} p99 {p99s} nginx {anchors}; "
                f"CPU ns per request {cpu_ns}, with metrics {metrics_cpu_ns}")

    def section_keys(self):
        """The cost of an Idempotency-Key in the fast path: a new key on every
        request, the keys in memory and in Redis, beside the same requests
        without the header, all formatted anew by wrk, one after another in
        each run."""
        redis = subprocess.Popen(["redis-server", "--port", str(REDIS_PORT), "--bind", "127.0.0.1",
                                  "--dir", str(self.tmp), "--save", "", "--appendonly", "no",
                                  "--logfile", str(self.tmp / "redis.log")],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        try:
            wait_port(REDIS_PORT, redis)
            c = KEYS_LEVEL
            rates = {"none": [], "memory": [], "redis": []}
            for i in range(self.args.runs):
                order = ["none", "memory", "redis"]
                if i % 2:
                    order.reverse()
                for kind in order:
                    config = {"none": "config.json", "memory": "config-keys.json",
                              "redis": "config-keys-redis.json"}[kind]
                    service = self.start_service(config)
                    try:
                        env = {"MN_DYNAMIC": "1"} if kind == "none" else {"MN_KEYS": "1"}
                        r = self.wrk(HTTP_PORT, c, "fast.json", "1", env)
                    finally:
                        self.stop_service(service)
                    self.check(r["bad"] == 0 and r["errors"] == 0,
                               f"keys {kind} c={c}: every reply \"1\" ({r['bad']} other, "
                               f"{r['errors']} errors)")
                    rates[kind].append(r["rate"])
            for kind, values in rates.items():
                self.figures[f"keys_{kind}_c{c}"] = statistics.median(values)
            log(f"keys c={c}: {rates}")
        finally:
            stop(redis)

    def idle_client(self, port, count):
        """Runs bench/idle.py against `port`; calls back while it holds the
        connections open."""
        proc = subprocess.Popen([sys.executable, BENCH / "idle.py", str(port), str(count),
                                 str(self.tmp / "fast.json")],
                                stdout=subprocess.PIPE, stdin=subprocess.PIPE, text=True,
                                preexec_fn=raise_nofile)
        line = proc.stdout.readline()
        if not line.startswith("open"):
            proc.kill()
            raise RuntimeError(f"idle client: {line!r}")
        return proc, int(line.split()[1])

    def section_idle(self):
        count = self.args.idle
        per_conn, anchor_per_conn, threads = [], [], []
        for _ in range(self.args.runs):
            service = self.start_service()
            try:
                warm, _ = self.idle_client(HTTP_PORT, 64)  # warm-up: buffers, allocator
                warm.communicate("\n", timeout=30)
                time.sleep(0.3)
                rss0, thr0 = proc_status(service.pid, "VmRSS"), proc_status(service.pid, "Threads")
                client, opened = self.idle_client(HTTP_PORT, count)
                time.sleep(1.0)
                rss1, thr1 = proc_status(service.pid, "VmRSS"), proc_status(service.pid, "Threads")
                client.communicate("\n", timeout=60)
            finally:
                self.stop_service(service)
            self.check(opened == count, f"idle: {opened} of {count} connections answered")
            per_conn.append((rss1 - rss0) * 1024 / opened)
            threads.append((thr0, thr1))

            nginx = self.start_nginx("auto")
            try:
                time.sleep(0.3)
                pids = [nginx.pid] + children(nginx.pid)
                warm, _ = self.idle_client(NGINX_PORT, 64)
                warm.communicate("\n", timeout=30)
                rss0 = sum(proc_status(p, "VmRSS") for p in pids)
                client, opened = self.idle_client(NGINX_PORT, count)
                time.sleep(1.0)
                rss1 = sum(proc_status(p, "VmRSS") for p in pids)
                client.communicate("\n", timeout=60)
            finally:
                stop(nginx)
            anchor_per_conn.append((rss1 - rss0) * 1024 / opened)
        self.figures["idle_bytes_per_conn"] = statistics.median(per_conn)
        self.figures["idle_nginx_bytes_per_conn"] = statistics.median(anchor_per_conn)
        self.figures["idle_threads_before"] = threads[0][0]
        self.figures["idle_threads_after"] = max(t[1] for t in threads)
        log(f"idle: ours {per_conn} nginx {anchor_per_conn} threads {threads}")

    def section_micro(self):
        if not self.micro_bin.exists():
            log("micro-benchmarks not built")
            return
        out = subprocess.run([self.micro_bin, f"--benchmark_repetitions={self.args.runs}",
                              "--benchmark_report_aggregates_only=true",
                              "--benchmark_format=json"],
                             capture_output=True, text=True, check=True, timeout=900)
        for b in json.loads(out.stdout)["benchmarks"]:
            # One repetition reports no aggregates, only the run itself.
            wanted = "iteration" if self.args.runs == 1 else "aggregate"
            if b.get("run_type") != wanted or (wanted == "aggregate" and
                                              b.get("aggregate_name") != "median"):
                continue
            name = b["run_name"]
            unit = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
            self.figures[f"micro:{name}:ns"] = b["real_time"] * unit
            self.figures[f"micro:{name}:cpu_ns"] = b["cpu_time"] * unit
            if "bytes_per_second" in b:
                self.figures[f"micro:{name}:MBps"] = b["bytes_per_second"] / 1e6

    def sink_run(self, config, connections, body, label):
        """One wrk run against the service started with `config`, its mails
        going to our sink; checked that every reply is "0" and that the sink
        took every mail the service was sent. wrk's figures, and the
        service's CPU time per mail as "cpu_us"."""
        sink = self.start_sink()
        service = self.start_service(config)
        try:
            cpu0 = cpu_seconds(service.pid)
            result = self.wrk(HTTP_PORT, connections, body, "0")
            result["cpu_us"] = (cpu_seconds(service.pid) - cpu0) * 1e6 / max(result["requests"], 1)
        finally:
            time.sleep(0.5)  # requests still in flight when wrk stopped
            received = self.stop_service(service)
            delivered = self.stop_sink(sink)
        self.check(result["bad"] == 0 and result["errors"] == 0,
                   f"{label}: every reply \"0\" ({result['bad']} other, {result['errors']} errors)")
        self.check(delivered == received, f"{label}: sink took {delivered}, service was sent {received}")
        return result

    def section_mime(self):
        """mail.mime: mails/s of a plain mail and of one with an HTML part
        and a 100 KiB attachment, each beside smtp-source sending as many
        bytes per mail to our sink; then the peak RSS of one large request."""
        import base64
        config = json.loads((self.tmp / "config.json").read_text())
        config["mail"]["mime"] = True
        (self.tmp / "config-mime.json").write_text(json.dumps(config))
        mail = json.loads(MAIL_BODY)
        mail["inputs"][0]["html"] = "<p>A one-line notification from the benchmark.</p>\n"
        mail["inputs"][0]["attachments"] = [{
            "filename": "report.pdf", "contentType": "application/pdf",
            "content": base64.b64encode(os.urandom(MIME_ATTACHMENT)).decode()}]
        (self.tmp / "mime.json").write_text(json.dumps(mail))
        # The message's size: the attachment in Base64 lines of 76 and what
        # the headers and the two text parts add (measured once: about 1.4 KB).
        b64 = (MIME_ATTACHMENT + 2) // 3 * 4
        length = b64 + (b64 - 1) // 76 * 2 + 1400
        for kind, body, size in (("plain", "mail.json", None), ("attached", "mime.json", length)):
            runs = []
            for _ in range(self.args.runs):
                result = self.sink_run("config-mime.json", MIME_LEVEL, body, f"mime {kind}")
                n = max(result["requests"], 200)
                sink = self.start_sink()
                direct = self.smtp_source(MIME_LEVEL, n, size)
                self.stop_sink(sink)
                runs.append((result["rate"], direct))
            self.figures[f"mime_{kind}"] = statistics.median(r[0] for r in runs)
            self.figures[f"mime_{kind}_direct"] = statistics.median(r[1] for r in runs)
            log(f"mime {kind}: " + ", ".join(f"{a:.0f}/{b:.0f}" for a, b in runs))

        # Peak RSS (VmHWM) of the service over one request with a large attachment.
        mail["inputs"][0]["attachments"][0]["content"] = base64.b64encode(
            os.urandom(MEMORY_ATTACHMENT)).decode()
        request = json.dumps(mail).encode()
        sink = self.start_sink()
        service = self.start_service("config-mime.json")
        try:
            time.sleep(0.5)
            before = proc_status(service.pid, "VmHWM") * 1024
            import http.client
            conn = http.client.HTTPConnection("127.0.0.1", HTTP_PORT, timeout=120)
            conn.request("POST", ROUTE, body=request)
            reply = conn.getresponse().read()
            conn.close()
            peak = proc_status(service.pid, "VmHWM") * 1024
        finally:
            self.stop_service(service)
            self.stop_sink(sink)
        self.check(b'"resultCode":"0"' in reply, f"mime memory: the large mail was sent ({reply[:200]!r})")
        self.figures["mime_mem_request"] = len(request)
        self.figures["mime_mem_before"] = before
        self.figures["mime_mem_peak"] = peak
        log(f"mime memory: request {len(request)} bytes, VmHWM {before} -> {peak} bytes")

    def section_dkim(self):
        """mail.dkim: mails/s at DKIM_LEVEL connections unsigned, signed with
        RSA-2048 and signed with Ed25519, the three in turn in each run (the
        order rotating), with the service's CPU time per mail; the anchor is
        `openssl speed rsa2048`, one core's signatures per second, measured
        in the same run."""
        config = json.loads((self.tmp / "config.json").read_text())
        # A From domain the keys can sign; the unsigned run uses it too.
        config["mail"]["sender"][0]["user"] = "bench@bench.example"
        (self.tmp / "config-dkim-none.json").write_text(json.dumps(config))
        for kind, algorithm in (("rsa", ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"]),
                                ("ed25519", ["-algorithm", "ed25519"])):
            key = self.tmp / f"dkim-{kind}.pem"
            subprocess.run(["openssl", "genpkey", "-out", key, *algorithm], check=True,
                           capture_output=True)
            config["mail"]["dkim"] = {"domain": "bench.example", "selector": "s1",
                                      "privateKeyFile": str(key)}
            (self.tmp / f"config-dkim-{kind}.json").write_text(json.dumps(config))
        kinds = ["none", "rsa", "ed25519"]
        runs = {k: [] for k in kinds}
        for i in range(self.args.runs):
            for kind in kinds[i % 3:] + kinds[:i % 3]:
                result = self.sink_run(f"config-dkim-{kind}.json", DKIM_LEVEL, "mail.json", f"dkim {kind}")
                runs[kind].append((result["rate"], result["cpu_us"]))
        for kind in kinds:
            self.figures[f"dkim_{kind}"] = statistics.median(r[0] for r in runs[kind])
            self.figures[f"dkim_{kind}_cpu_us"] = statistics.median(r[1] for r in runs[kind])
            log(f"dkim {kind}: " + ", ".join(f"{a:.0f} mails/s {b:.0f} us" for a, b in runs[kind]))
        out = subprocess.run(["openssl", "speed", "-seconds", "3", "rsa2048"], capture_output=True,
                             text=True, check=True).stdout
        m = re.search(r"^rsa 2048 bits\s+\S+s\s+\S+s\s+([\d.]+)", out, re.M)
        self.check(m is not None, f"openssl speed printed its rsa 2048 line ({out[-300:]!r})")
        if m:
            self.figures["dkim_openssl_rsa2048_sign"] = float(m.group(1))
        # Signing happened: an RSA mail costs at least half a signature more.
        if m:
            extra = self.figures["dkim_rsa_cpu_us"] - self.figures["dkim_none_cpu_us"]
            self.check(extra >= 0.5e6 / float(m.group(1)),
                       f"dkim rsa: {extra:.0f} us more CPU per mail than unsigned, "
                       f"a signature is {1e6 / float(m.group(1)):.0f} us")
        self.figures["dkim_load"] = os.getloadavg()[0]

    # -- the durable queue ------------------------------------------------------

    def queue_config(self, name, reuse=False):
        """A configuration with the queue in a store of its own under tmp, and
        the metrics listener, whose counters give the store's commits and the
        worker's attempts; with `reuse`, also mail.reuse."""
        config = json.loads((self.tmp / "config-metrics.json").read_text())
        if reuse:
            config["mail"]["reuse"] = {"sessions": QUEUE_LEVEL}
        folder = self.tmp / name
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir()
        config["queue"] = {"store": f"sqlite:{folder / 'queue.db'}"}
        (self.tmp / f"{name}.json").write_text(json.dumps(config))
        return f"{name}.json", folder / "queue.db"

    def queue_counters(self):
        """Store commits so far and the worker's attempts by status."""
        samples = self.scrape(METRICS_PORT)
        commits = samples.get("mailnotify_queue_store_round_trip_seconds_count", 0)
        attempts = {}
        for key, value in samples.items():
            m = re.fullmatch(r'mailnotify_queue_attempts_total\{status="([^"]+)"\}', key)
            if m:
                attempts[m.group(1)] = value
        return commits, attempts

    @staticmethod
    def stored_mails(db):
        import sqlite3
        with sqlite3.connect(db) as c:
            return dict(c.execute("SELECT status, count(*) FROM mails GROUP BY status").fetchall())

    def queue_accept_point(self, run):
        """202s per second at QUEUE_LEVEL connections, one mail scheduled far
        ahead in each request; the service's CPU and the store's commits per
        stored mail."""
        config, db = self.queue_config(f"queue-accept-{run}")
        service = self.start_service(config)
        try:
            commits0, _ = self.queue_counters()
            cpu0 = cpu_seconds(service.pid)
            r = self.wrk(HTTP_PORT, QUEUE_LEVEL, "queue-later.json", "0", {"MN_ASYNC": "1"})
            cpu1 = cpu_seconds(service.pid)
            time.sleep(0.3)  # requests still in flight when wrk stopped
            commits1, _ = self.queue_counters()
        finally:
            self.stop_service(service)
        stored = self.stored_mails(db)
        total = sum(stored.values())
        label = f"queue accept c={QUEUE_LEVEL}"
        self.check(r["bad"] == 0 and r["errors"] == 0,
                   f"{label}: every reply 202 with \"0\" ({r['bad']} other, {r['errors']} errors)")
        self.check(r["requests"] <= total <= r["requests"] + QUEUE_LEVEL and
                   stored.get("scheduled", 0) == total,
                   f"{label}: {r['requests']} replies, the store holds {stored}")
        return {"rate": r["rate"], "cpu_us": (cpu1 - cpu0) * 1e6 / max(total, 1),
                "commits": (commits1 - commits0) / max(total, 1)}

    def postfix_accept_point(self, messages):
        """smtp-source sending `messages` one-mail sessions, QUEUE_LEVEL at a
        time, into a private Postfix's smtpd, which writes and syncs each into
        its queue before its 250; its queue manager defers every one (the smtp
        transport is deferred), so none leaves. Messages per second."""
        import grp
        import pwd
        # A folder of its own: Postfix's daemons run as its user, who may not
        # enter ours.
        d = Path(tempfile.mkdtemp(prefix="mn-bench-postfix."))
        os.chmod(d, 0o755)
        pf = pwd.getpwnam("postfix")
        postdrop = grp.getgrnam("postdrop").gr_gid
        for sub in ("conf", "queue", "data"):
            (d / sub).mkdir()
            os.chmod(d / sub, 0o755)
        os.chown(d / "data", pf.pw_uid, pf.pw_gid)
        for sub in POSTFIX_QUEUE_DIRS:
            (d / "queue" / sub).mkdir(0o700)
            os.chown(d / "queue" / sub, pf.pw_uid, pf.pw_gid)
        for sub, mode in (("maildrop", 0o730), ("public", 0o710)):
            (d / "queue" / sub).mkdir()
            os.chown(d / "queue" / sub, pf.pw_uid, postdrop)
            os.chmod(d / "queue" / sub, mode)
        (d / "queue" / "pid").mkdir()
        (d / "conf" / "main.cf").write_text(POSTFIX_MAIN_CF.format(d=d))
        (d / "conf" / "master.cf").write_text(POSTFIX_MASTER_CF)
        out = open(d / "maillog", "wb")
        proc = subprocess.Popen(["postfix", "-c", d / "conf", "start-fg"], stdout=out,
                                stderr=subprocess.STDOUT, preexec_fn=raise_nofile)
        try:
            deadline = time.monotonic() + 30
            while b"daemon started" not in (d / "maillog").read_bytes():
                if proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("postfix did not start:\n" +
                                       (d / "maillog").read_text(errors="replace")[-2000:])
                time.sleep(0.1)
            wait_port(25, proc)
            # Postfix takes an address literal only in brackets.
            rate = self.smtp_source(QUEUE_LEVEL, messages, sender="bench@bench.example")

            def queued(*subs):
                return sum(len(files) for sub in subs for _, _, files in os.walk(d / "queue" / sub))

            deadline = time.monotonic() + 30
            while queued("incoming", "active") and time.monotonic() < deadline:
                time.sleep(0.1)
            held = queued("incoming", "active", "deferred")
        finally:
            subprocess.run(["postfix", "-c", d / "conf", "stop"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            try:
                proc.wait(30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            out.close()
            log_text = (d / "maillog").read_bytes()
            shutil.rmtree(d, ignore_errors=True)
        self.check(held == messages and b"status=deferred" in log_text,
                   f"postfix accept: {held} of {messages} messages in its queue, deferred")
        return rate

    def queue_delivery_point(self, run, reuse=False):
        """QUEUE_MAILS mails stored while our sink is stopped (SIGSTOP: it
        holds its port, so the worker's first sessions wait for their
        greeting and the others stay queued), then delivered once it goes
        on: mails per second from then until the last was recorded sent, and
        the service's CPU and the store's commits per mail over that time."""
        import http.client
        import threading
        config, db = self.queue_config(f"queue-deliver-{run}{'-reuse' if reuse else ''}", reuse)
        sink = self.start_sink()
        os.kill(sink.pid, signal.SIGSTOP)
        service = None
        try:
            service = self.start_service(config)
            body = (self.tmp / "queue-batch.json").read_bytes()
            failures = []

            def fill(requests):
                conn = http.client.HTTPConnection("127.0.0.1", HTTP_PORT, timeout=60)
                for _ in range(requests):
                    conn.request("POST", ROUTE, body=body, headers={
                        "Content-Type": "application/json", "Prefer": "respond-async"})
                    reply = conn.getresponse()
                    text = reply.read()
                    if reply.status != 202 or b'"resultCode":"0"' not in text:
                        failures.append((reply.status, text[:200]))
                conn.close()

            requests = QUEUE_MAILS // QUEUE_BATCH
            threads = [threading.Thread(target=fill, args=(requests // 8 + (i < requests % 8),))
                       for i in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            commits0, attempts0 = self.queue_counters()
            cpu0 = cpu_seconds(service.pid)
            t0 = time.monotonic()
            os.kill(sink.pid, signal.SIGCONT)
            deadline = t0 + 300
            while True:
                _, attempts = self.queue_counters()
                done = sum(attempts.values())
                if done >= QUEUE_MAILS or time.monotonic() > deadline:
                    break
                time.sleep(0.02)
            elapsed = time.monotonic() - t0
            cpu1 = cpu_seconds(service.pid)
            commits1, attempts1 = self.queue_counters()
        finally:
            os.kill(sink.pid, signal.SIGCONT)
            if service:
                self.stop_service(service)
            delivered = self.stop_sink(sink)
        stored = self.stored_mails(db)
        label = f"queue delivery{' with reuse' if reuse else ''}"
        self.check(not failures and not attempts0,
                   f"{label}: every request 202 with \"0\" ({failures[:3]}), no attempt before the "
                   f"sink went on ({attempts0})")
        self.check(attempts1.get("sent", 0) == QUEUE_MAILS == sum(attempts1.values()) and
                   delivered == QUEUE_MAILS and stored == {"sent": QUEUE_MAILS},
                   f"{label}: attempts {attempts1}, sink took {delivered}, store {stored}, "
                   f"of {QUEUE_MAILS}")
        return {"rate": QUEUE_MAILS / elapsed, "cpu_us": (cpu1 - cpu0) * 1e6 / QUEUE_MAILS,
                "commits": (commits1 - commits0) / QUEUE_MAILS}

    def section_queue(self):
        later = json.loads(MAIL_BODY)
        send_at = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + QUEUE_AHEAD_S))
        later["inputs"][0]["sendAt"] = send_at
        (self.tmp / "queue-later.json").write_text(json.dumps(later))
        batch = json.loads(MAIL_BODY)
        one = batch["inputs"][0]
        batch["inputs"] = [dict(one, callbackParameter=str(i)) for i in range(QUEUE_BATCH)]
        (self.tmp / "queue-batch.json").write_text(json.dumps(batch))
        config = json.loads((self.tmp / "config-metrics.json").read_text())
        config["mail"]["reuse"] = {"sessions": QUEUE_LEVEL}
        (self.tmp / "config-reuse-metrics.json").write_text(json.dumps(config))
        runs = {k: [] for k in ("accept", "postfix", "deliver", "sync", "deliverreuse", "syncreuse")}
        messages = 0  # smtp-source's count: what the first run accepted in as long
        for i in range(self.args.runs):
            # The order alternates between runs, so that neither gains from it.
            if i % 2:
                runs["postfix"].append(self.postfix_accept_point(messages))
                runs["accept"].append(self.queue_accept_point(i))
            else:
                runs["accept"].append(self.queue_accept_point(i))
                messages = messages or max(int(runs["accept"][0]["rate"] * self.args.seconds), 2000)
                runs["postfix"].append(self.postfix_accept_point(messages))
            for reuse in (False, True):
                key = "reuse" if reuse else ""
                pair = [(f"deliver{key}", lambda: self.queue_delivery_point(i, reuse)),
                        (f"sync{key}", lambda: self.sink_run(
                            "config-reuse-metrics.json" if reuse else "config-metrics.json",
                            QUEUE_LEVEL, "mail.json", f"sync{' reuse' if reuse else ''} c={QUEUE_LEVEL}"))]
                for name, point in (pair if i % 2 == 0 else pair[::-1]):
                    runs[name].append(point())
        f = self.figures
        for key in ("accept", "deliver", "deliverreuse"):
            for what in ("rate", "cpu_us", "commits"):
                f[f"queue_{key}_{what}"] = statistics.median(r[what] for r in runs[key])
        f["queue_postfix_rate"] = statistics.median(runs["postfix"])
        for key in ("sync", "syncreuse"):
            f[f"queue_{key}_rate"] = statistics.median(r["rate"] for r in runs[key])
            f[f"queue_{key}_cpu_us"] = statistics.median(r["cpu_us"] for r in runs[key])
        f["queue_load"] = os.getloadavg()
        log(f"queue: {runs}")

    # -- the table ------------------------------------------------------------

    def table(self):
        f = self.figures
        rows = []

        def row(what, ours, anchor, ratio, target, ok):
            rows.append((what, ours, anchor, ratio, target, "" if ok is None else
                         ("yes" if ok else "NO")))

        for c in MAIL_LEVELS:
            if f"mail_c{c}" in f:
                r = f[f"mail_c{c}"] / f[f"direct_c{c}"]
                row(f"mails/s, {c} conn. (anchor: smtp-source -> our sink)", f"{f[f'mail_c{c}']:.0f}",
                    f"{f[f'direct_c{c}']:.0f}", f"{r:.2f}", ">= 0.8 at 64" if c == 64 else "",
                    r >= 0.8 if c == 64 else None)
        for key, what in (("mail", "mails/s"), ("tls", "mails/s with STARTTLS")):
            for c in MAIL_LEVELS:
                if f"{key}_reuse_c{c}" in f:
                    r = f[f"{key}_reuse_c{c}"] / f[f"{key}_c{c}"]
                    row(f"{what} with mail.reuse, {c} conn. (anchor: without it)",
                        f"{f[f'{key}_reuse_c{c}']:.0f}", f"{f[f'{key}_c{c}']:.0f}", f"{r:.2f}",
                        ">= 1", r >= 1)
        c = BEFORE_LEVEL
        for label in f.get("before_labels", []):
            ours, theirs = f["before:today:rate"], f[f"before:{label}:rate"]
            row(f"mails/s, {c} conn. (anchor: the service at {label}, in turns with it)",
                f"{ours:.0f}", f"{theirs:.0f}", f"{ours / theirs:.2f}", "", None)
            ours, theirs = f["before:today:cpu_us"], f[f"before:{label}:cpu_us"]
            row(f"service CPU us per mail, {c} conn. (anchor: the service at {label}; ratio: "
                "the median of each turn's)", f"{ours:.1f}", f"{theirs:.1f}",
                f"{f[f'before:{label}:cpu_ratio']:.3f}", "", None)
            if f"before:{label}:instructions" in f:
                ours, theirs = f["before:today:instructions"], f[f"before:{label}:instructions"]
                row(f"service instructions per mail (callgrind), {c} conn. (anchor: the service at "
                    f"{label})", f"{ours:.0f}", f"{theirs:.0f}", f"{ours / theirs:.3f}", "<= 1.01",
                    ours <= 1.01 * theirs)
        if "before_load" in f:
            row("load average (1 min) at the start / end of those turns",
                " / ".join(f"{x:.1f}" for x in f["before_load"]), "", "", "", None)
        for c in MAIL_LEVELS:
            if f"sink_c{c}" in f:
                r = f[f"sink_c{c}"] / f[f"postfix_c{c}"]
                row(f"our sink, {c} sessions (anchor: smtp-source -> smtp-sink)",
                    f"{f[f'sink_c{c}']:.0f}", f"{f[f'postfix_c{c}']:.0f}", f"{r:.2f}", ">= 0.9", r >= 0.9)
        for c in MAIL_LEVELS:
            if f"tls_c{c}" in f and f"direct_c{c}" in f:
                r = f[f"tls_c{c}"] / f[f"direct_c{c}"]
                row(f"mails/s with STARTTLS, {c} conn. (anchor: plain smtp-source -> our sink)",
                    f"{f[f'tls_c{c}']:.0f}", f"{f[f'direct_c{c}']:.0f}", f"{r:.2f}", "", None)
        for c in FAST_LEVELS:
            if f"fast_c{c}" in f:
                threads = f["service_threads"]
                for workers, label in nginx_workers(threads):
                    a = f[f"nginx{workers}_c{c}"]
                    r = f[f"fast_c{c}"] / a
                    row(f"fast path req/s, {c} conn. (anchor: nginx, {label})",
                        f"{f[f'fast_c{c}']:.0f}", f"{a:.0f}", f"{r:.2f}", ">= 0.5", r >= 0.5)
                p99 = f[f"fast_p99_c{c}"]
                row(f"fast path p99 latency, {c} conn. (ms)", f"{p99:.2f}", "", "",
                    "< 5 ms" if c == 64 else "", p99 < 5 if c == 64 else None)
                if f"fast_metrics_c{c}" in f:
                    r = f[f"fast_metrics_c{c}"] / f[f"fast_c{c}"]
                    row(f"fast path req/s with the metrics section, {c} conn. (anchor: without it)",
                        f"{f[f'fast_metrics_c{c}']:.0f}", f"{f[f'fast_c{c}']:.0f}", f"{r:.3f}",
                        ">= 0.97", r >= 0.97)
                    # The service's own CPU time per request is less at the
                    # mercy of other load on the machine than its rate.
                    r = f[f"fast_metrics_cpu_ns_c{c}"] / f[f"fast_cpu_ns_c{c}"]
                    row(f"service CPU ns per fast-path request with the metrics section, {c} conn. "
                        "(anchor: without it)", f"{f[f'fast_metrics_cpu_ns_c{c}']:.0f}",
                        f"{f[f'fast_cpu_ns_c{c}']:.0f}", f"{r:.3f}", "<= 1.03", r <= 1.03)
                # The same cost from its parts: the CPU time of one request's
                # metric updates (micro, every core counting at once) beside
                # the service's CPU time per fast-path request.
                counting = [k for k in f if k.startswith("micro:Metrics/request/")
                            and k.endswith(":cpu_ns")]
                if counting and f.get(f"fast_cpu_ns_c{c}"):
                    ns = max(f[k] for k in counting)
                    per_request = f[f"fast_cpu_ns_c{c}"]
                    r = ns / per_request
                    row(f"metric updates per request, CPU ns (anchor: service CPU ns per fast-path "
                        f"request, {c} conn.)", f"{ns:.1f}", f"{per_request:.0f}", f"{r:.4f}",
                        "<= 0.03", r <= 0.03)
        c = KEYS_LEVEL
        if f"keys_none_c{c}" in f:
            for kind, where in (("memory", "in memory"), ("redis", "in Redis on loopback")):
                r = f[f"keys_{kind}_c{c}"] / f[f"keys_none_c{c}"]
                row(f"fast path req/s with a new Idempotency-Key on each request, keys {where}, {c} "
                    "conn. (anchor: the same requests without the header)",
                    f"{f[f'keys_{kind}_c{c}']:.0f}", f"{f[f'keys_none_c{c}']:.0f}", f"{r:.2f}", "",
                    None)
        if "idle_bytes_per_conn" in f:
            ours, nginx = f["idle_bytes_per_conn"], f["idle_nginx_bytes_per_conn"]
            row(f"RSS growth per idle connection, bytes ({self.args.idle} conn.; anchor: nginx auto)",
                f"{ours:.0f}", f"{nginx:.0f}", f"{ours / nginx:.2f}" if nginx > 0 else "",
                "<= 2048", ours <= 2048)
            row("service threads before / with the idle connections",
                f"{f['idle_threads_before']} / {f['idle_threads_after']}", "", "",
                "no thread per conn.", f["idle_threads_after"] == f["idle_threads_before"])
        # A benchmark's name may hold ":" ("threads:15"); the figure's kind follows the last.
        names = sorted({k[len("micro:"):].rsplit(":", 1)[0] for k in f if k.startswith("micro:")})
        for name in names:
            ns = f[f"micro:{name}:ns"]
            took = (f"{ns / 1e6:.2f} ms" if ns >= 1e5 else f"{ns / 1e3:.2f} us" if ns >= 1e3
                    else f"{ns:.1f} ns")
            mbps = f.get(f"micro:{name}:MBps")
            row(f"micro {name}", took + (f", {mbps:.0f} MB/s" if mbps else ""), "", "", "", None)
        for kind in ("local_part", "domain"):
            ka, kb = f"micro:Address/{kind}/1048576:ns", f"micro:Address/{kind}/2097152:ns"
            if ka in f and kb in f:
                r = f[kb] / f[ka]
                row(f"address test ({kind}): time at 2 MiB / time at 1 MiB", f"{r:.2f}", "", "",
                    "about 2 (linear)", r < 2.5)

        for kind, what in (("plain", "a plain mail"), ("attached", "a mail with HTML and a 100 KiB attachment")):
            if f"mime_{kind}" in f:
                a = f[f"mime_{kind}_direct"]
                r = f[f"mime_{kind}"] / a
                row(f"mails/s with mail.mime, {what}, {MIME_LEVEL} conn. (anchor: smtp-source, same size)",
                    f"{f[f'mime_{kind}']:.0f}", f"{a:.0f}", f"{r:.2f}", "", None)
        if "mime_mem_peak" in f:
            req, peak = f["mime_mem_request"], f["mime_mem_peak"]
            row(f"peak RSS, one request with a {MEMORY_ATTACHMENT >> 20} MiB attachment, MiB "
                f"(anchor: the request, {req / 2**20:.1f} MiB)", f"{peak / 2**20:.1f}",
                f"{req / 2**20:.1f}", f"{peak / req:.2f}", "< 3", peak < 3 * req)
            row("the same beside the attachment's size", f"{peak / 2**20:.1f}",
                f"{MEMORY_ATTACHMENT / 2**20:.1f}", f"{peak / MEMORY_ATTACHMENT:.2f}", "", None)
        for name, anchor, target in (("Mime/base64/1048576", "Mime/base64_anchor_openssl/1048576", 1000),
                                     ("Mime/quoted_printable/1048576",
                                      "Mime/quoted_printable_anchor_memcpy/1048576", 300)):
            if f"micro:{name}:MBps" in f:
                ours, base = f[f"micro:{name}:MBps"], f[f"micro:{anchor}:MBps"]
                row(f"{name.split('/')[1]} encoding MB/s, one core (anchor: {anchor.split('_anchor_')[1].split('/')[0]})",
                    f"{ours:.0f}", f"{base:.0f}", f"{ours / base:.2f}", f">= {target} MB/s", ours >= target)
        if "dkim_none" in f:
            none = f["dkim_none"]
            for kind, what, target in (("rsa", "RSA-2048", 0.8), ("ed25519", "Ed25519", 0.95)):
                r = f[f"dkim_{kind}"] / none
                row(f"mails/s with DKIM {what}, {DKIM_LEVEL} conn. (anchor: unsigned, same run)",
                    f"{f[f'dkim_{kind}']:.0f}", f"{none:.0f}", f"{r:.2f}", f">= {target}", r >= target)
                cpu, base = f[f"dkim_{kind}_cpu_us"], f["dkim_none_cpu_us"]
                row(f"service CPU us per mail with DKIM {what} (anchor: unsigned)", f"{cpu:.0f}",
                    f"{base:.0f}", f"{cpu / base:.2f}", "", None)
            if "dkim_openssl_rsa2048_sign" in f:
                sign = f["dkim_openssl_rsa2048_sign"]
                extra = f["dkim_rsa_cpu_us"] - f["dkim_none_cpu_us"]
                row("extra CPU us per mail for an RSA-2048 signature (anchor: openssl speed rsa2048, "
                    "us per signature, one core)", f"{extra:.0f}", f"{1e6 / sign:.0f}",
                    f"{extra * sign / 1e6:.2f}", "", None)
                row(f"mails/s with DKIM RSA-2048 (anchor: openssl speed rsa2048 signs/s, one core; "
                    f"nproc {len(os.sched_getaffinity(0))}, load {f['dkim_load']:.1f})",
                    f"{f['dkim_rsa']:.0f}", f"{sign:.0f}", f"{f['dkim_rsa'] / sign:.2f}", "", None)
        if "queue_accept_rate" in f:
            cores = len(os.sched_getaffinity(0))
            load = "/".join(f"{x:.1f}" for x in f["queue_load"])
            r = f["queue_accept_rate"] / f["queue_postfix_rate"]
            row(f"queued mails/s (202s), SQLite store, {QUEUE_LEVEL} conn., one mail each, "
                f"scheduled ahead (anchor: smtp-source -> Postfix's smtpd, delivery deferred; "
                f"nproc {cores}, load {load})", f"{f['queue_accept_rate']:.0f}",
                f"{f['queue_postfix_rate']:.0f}", f"{r:.2f}", ">= 1.0", r >= 1.0)
            # The PostgreSQL store's row goes here, beside the same anchor.
            for key, what in (("", ""), ("reuse", " with mail.reuse")):
                r = f[f"queue_deliver{key}_rate"] / f[f"queue_sync{key}_rate"]
                row(f"mails/s from the queue to our sink{what}, {QUEUE_MAILS} mails stored (anchor: "
                    f"the route without the queue{what}, {QUEUE_LEVEL} conn.)",
                    f"{f[f'queue_deliver{key}_rate']:.0f}", f"{f[f'queue_sync{key}_rate']:.0f}",
                    f"{r:.2f}", ">= 0.8", r >= 0.8)
            for key, what in (("", ""), ("reuse", " with mail.reuse")):
                both = f["queue_accept_cpu_us"] + f[f"queue_deliver{key}_cpu_us"]
                row(f"service CPU us per queued mail{what}, stored + delivered (anchor: per mail of "
                    f"the route without the queue{what})",
                    f"{f['queue_accept_cpu_us']:.0f} + {f[f'queue_deliver{key}_cpu_us']:.0f} = {both:.0f}",
                    f"{f[f'queue_sync{key}_cpu_us']:.0f}", f"{both / f[f'queue_sync{key}_cpu_us']:.2f}",
                    "", None)
            for key, what in (("", ""), ("reuse", " with mail.reuse")):
                row(f"store commits per queued mail{what}, stored + delivered",
                    f"{f['queue_accept_commits']:.3f} + {f[f'queue_deliver{key}_commits']:.3f}", "", "",
                    "", None)
        head = ("measurement", "service", "anchor", "ratio", "target", "met")
        widths = [max(len(str(x[i])) for x in rows + [head]) for i in range(len(head))]
        lines = ["| " + " | ".join(str(x).ljust(w) for x, w in zip(head, widths)) + " |",
                 "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
        lines += ["| " + " | ".join(str(x).ljust(w) for x, w in zip(r, widths)) + " |" for r in rows]
        return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--only", default="mail,tls,fast,keys,idle,micro,mime,dkim,queue,before")
    parser.add_argument("--idle", type=int, default=10000)
    parser.add_argument("--sink-threads", type=int, default=1)
    parser.add_argument("--json")
    parser.add_argument("--before", action="append", default=[], metavar="REV=BIN")
    parser.add_argument("--no-callgrind", action="store_true")
    args = parser.parse_args()
    if any("=" not in text for text in args.before):
        parser.error("--before takes REV=BIN")
    args.before = [text.split("=", 1) for text in args.before]
    if os.environ.get("MAILNOTIFY_NETNS") != "1":
        raise SystemExit("run inside a private network namespace: scripts/in-netns ... (make bench)")
    raise_nofile()
    bench = Bench(args.build, args)
    sections = args.only.split(",")
    try:
        if "mail" in sections:
            bench.section_mail(tls=False)
        if "tls" in sections:
            bench.section_mail(tls=True)
        if "fast" in sections:
            bench.section_fast()
        if "keys" in sections:
            bench.section_keys()
        if "idle" in sections:
            bench.section_idle()
        if "micro" in sections:
            bench.section_micro()
        if "mime" in sections:
            bench.section_mime()
        if "dkim" in sections:
            bench.section_dkim()
        if "queue" in sections:
            bench.section_queue()
        if "before" in sections:
            bench.section_before()
    finally:
        shutil.rmtree(bench.tmp, ignore_errors=True)
    print(f"nproc {len(os.sched_getaffinity(0))}, {args.runs} runs of {args.seconds} s each, medians")
    print(bench.table())
    failed = [text for ok, text in bench.checks if not ok]
    print(f"checks: {len(bench.checks) - len(failed)} passed, {len(failed)} failed")
    for text in failed:
        print("  failed:", text)
    if args.json:
        Path(args.json).write_text(json.dumps(bench.figures, indent=1))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
