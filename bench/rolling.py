#!/usr/bin/python3
"""Rolling restart behind nginx: mixed load while each replica in turn is
stopped with SIGTERM and started again; nothing may be lost.

    scripts/in-netns /usr/bin/python3 bench/rolling.py --build DIR
        [--rounds 3] [--seconds 40] [--connections 256] [--retries [--kill]]
    (make rolling does this with build-bench: once as it is, once with
    --retries, once with --retries --kill)

Starts our SMTP sink on 127.0.0.1:25, the replicas of the service on the
ports of deploy/nginx.conf's upstream (8081 and 8082), and nginx with that
file (in a main configuration of the run's own, with its pid, logs and
temporary files in a folder of the run) listening on 8080. Then
--connections client connections put the mixed load of bench/mixedload.py
through nginx for --seconds, while --rounds times each replica in turn is
sent SIGTERM, waited for, and started again once it has ended; the stops are
spread evenly over the load, and the next one waits until the replica before
it listens again. It passes when the clients saw no failed request (every
reply what its request called for: no 5xx, no reset, no early close, no
malformed reply; a body the client cut short is dropped by nginx), the sink
took exactly as many mails as were answered "0", every stopped replica ended
by SIGTERM and listened again after its start, and nginx still answers at
the end. Bounded: the load stops by itself, a stop waits at most the drain
time and ten seconds more, and every process the run started is stopped by
its pid.

With --retries the replicas keep idempotency keys in a redis-server of the
run's own, and the load is bench/retryload.py's: one mail per request, an
Idempotency-Key with each, every failed or cut attempt retried with it (after
a 409, a second later) until it is answered "0". The sink records each
mail's subject, a tag of the request's own. It passes when no request was
given up, every request answered "0" is in the sink, and the sink holds no
mail of a request that was not; restarted with SIGTERM (drained), no mail
may be in the sink twice. With --kill the replicas are ended with SIGKILL
instead: a mail whose relay accepted it in the instant before its replica
died has no recorded outcome and goes again on the retry; those are counted
and reported ("twice N"), and pass while they stay below the requests that
were in flight at the kills.
"""

import argparse
import json
import os
import re
import resource
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from mixedload import KINDS, answers, load, wait_port
import retryload

ROOT = Path(__file__).resolve().parent.parent
DRAIN_SECONDS = 30
# Lines the service writes for every request; the others (start, drain,
# panics, accept errors) are kept and printed.
PER_REQUEST = (b"Send mail param:", b"Param json unmarshal error", b"Index: ",
               b"use default config mail", b"use param server")
START_UP = ("read config file:", "init smtp mail done", "listening :")


def upstream_ports(conf_text):
    """The ports of the upstream's server lines and the listen port."""
    ports = [int(p) for p in re.findall(r"^\s*server\s+127\.0\.0\.1:(\d+)", conf_text, re.M)]
    listen = re.search(r"^\s*listen\s+(?:127\.0\.0\.1:)?(\d+)", conf_text, re.M)
    if not ports or not listen:
        raise SystemExit("no upstream server lines or listen line in the nginx file")
    return ports, int(listen.group(1))


def with_replicas(conf_text, ports, count):
    """The nginx file with `count` upstream servers on consecutive ports
    from the first one, each with the first server line's parameters."""
    lines = re.findall(r"^(\s*server\s+127\.0\.0\.1:)(\d+)(.*)$", conf_text, re.M)
    indent, _, rest = lines[0]
    new = "\n".join(f"{indent}{ports[0] + i}{rest}" for i in range(count))
    text = re.sub(r"^\s*server\s+127\.0\.0\.1:\d+.*\n", "", conf_text, flags=re.M)
    return text.replace("upstream mailnotify {\n", "upstream mailnotify {\n" + new + "\n", 1)


class Replica:
    """One replica: its port and its current process. Each start logs to a
    file of its own; a running instance's file is read and emptied as it
    grows (it is opened for appending, so truncating it is safe), the file
    of a stopped one is read whole."""

    def __init__(self, index, port, build, tmp, redis_url=None):
        self.index, self.port, self.build, self.tmp = index, port, build, tmp
        self.config = tmp / f"replica-{index}.json"
        http = {"port": str(port), "address": "127.0.0.1", "drainSeconds": DRAIN_SECONDS}
        if redis_url:
            http["idempotency"] = {"redis": redis_url}
        self.config.write_text(json.dumps({
            "http": http,
            "mail": {"enable": True, "sender": [{
                "protocol": "smtp", "name": "Rolling", "user": "rolling@127.0.0.1",
                "password": "rolling", "server": "127.0.0.1", "token": ""}]}}))
        self.starts = 0
        self.proc = None
        self.log_path = None
        self.lock = threading.Lock()
        self.stopping = False
        self.kept = []  # log lines worth printing
        self.panics = 0

    def start(self):
        self.starts += 1
        self.log_path = self.tmp / f"replica-{self.index}-{self.starts}.log"
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen([self.build / "mailnotify", "-c", self.config],
                                         cwd=self.tmp, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=log)
        self.stopping = False
        wait_port(self.port, self.proc)

    def scan(self, truncate):
        data = self.log_path.read_bytes()
        if truncate:
            os.truncate(self.log_path, 0)
        self.panics += data.count(b"http: panic serving")
        for line in data.splitlines():
            if not any(p in line for p in PER_REQUEST) and len(self.kept) < 50:
                text = line.decode("utf-8", "replace")
                if not any(s in text for s in START_UP):
                    self.kept.append(f"pid {self.proc.pid}: {text}")

    def scan_running(self):
        with self.lock:
            if self.proc and not self.stopping and self.log_path.exists():
                self.scan(truncate=True)

    def stop(self, timeout, how=signal.SIGTERM):
        """SIGTERM (or `how`), then waits; the process's return code
        (negative: the signal that ended it) or None if it had to be killed."""
        with self.lock:
            self.stopping = True
            self.proc.send_signal(how)
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
            rc = None
        self.scan(truncate=False)
        self.log_path.unlink()
        return rc


def nginx_main_conf(prefix, site, workers):
    return f"""daemon off;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log;
worker_processes {workers};
worker_rlimit_nofile 20000;
events {{
  worker_connections 8192;
}}
http {{
  access_log off;
  client_body_temp_path {prefix}/body;
  proxy_temp_path {prefix}/proxy;
  fastcgi_temp_path {prefix}/fastcgi;
  uwsgi_temp_path {prefix}/uwsgi;
  scgi_temp_path {prefix}/scgi;
  include {site};
}}
"""


def nginx_errors(path):
    """nginx's error log lines counted by what they say, less the client
    and request details."""
    counts = {}
    for line in path.read_text(errors="replace").splitlines():
        m = re.search(r"\[(\w+)\] \d+#\d+: (?:\*\d+ )?(.*?)(?:, client: .*)?$", line)
        what = m.group(2) if m else line
        what = re.sub(r"\d+\.\d+\.\d+\.\d+:\d+", "ADDR", what)
        counts[what] = counts.get(what, 0) + 1
    return counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--rounds", type=int, default=3,
                        help="times each replica is stopped and started again")
    parser.add_argument("--seconds", type=int, default=40, help="length of the load")
    parser.add_argument("--connections", type=int, default=256)
    parser.add_argument("--processes", type=int, default=4)
    parser.add_argument("--replicas", type=int, help="replicas (default: the nginx file's)")
    parser.add_argument("--nginx-workers", type=int, default=4)
    parser.add_argument("--nginx-conf", default=str(ROOT / "deploy" / "nginx.conf"))
    parser.add_argument("--retries", action="store_true",
                        help="keys in Redis, the retrying load with Idempotency-Key")
    parser.add_argument("--kill", action="store_true", help="SIGKILL instead of SIGTERM")
    args = parser.parse_args()
    how = signal.SIGKILL if args.kill else signal.SIGTERM
    if os.environ.get("MAILNOTIFY_NETNS") != "1":
        raise SystemExit("run inside a private network namespace: scripts/in-netns ... (make rolling)")
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    build = Path(args.build).resolve()
    tmp = Path(tempfile.mkdtemp(prefix="mn-rolling-"))
    # nginx's workers run as an unprivileged user when the run is root:
    # they write the temporary files.
    os.chmod(tmp, 0o777)

    site_text = Path(args.nginx_conf).read_text()
    ports, listen = upstream_ports(site_text)
    if args.replicas and args.replicas != len(ports):
        site_text = with_replicas(site_text, ports, args.replicas)
        ports, listen = upstream_ports(site_text)
    (tmp / "site.conf").write_text(site_text)
    (tmp / "nginx.conf").write_text(nginx_main_conf(tmp, tmp / "site.conf", args.nginx_workers))

    redis_url = "redis://127.0.0.1:6379/0" if args.retries else None
    replicas = [Replica(i + 1, port, build, tmp, redis_url) for i, port in enumerate(ports)]
    record = tmp / "subjects.txt"
    restarts = []  # (replica, old pid, return code, seconds to exit, seconds until it listened)
    problems = []
    t0 = time.monotonic()
    sink = nginx = redis = None
    try:
        if args.retries:
            redis = subprocess.Popen(["redis-server", "--port", "6379", "--bind", "127.0.0.1",
                                      "--dir", str(tmp), "--save", "", "--appendonly", "no",
                                      "--logfile", str(tmp / "redis.log")],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
            wait_port(6379, redis)
        sink = subprocess.Popen([build / "bench" / "mn_smtp_sink", "--listen", "127.0.0.1:25"]
                                + (["--record", str(record)] if args.retries else []),
                                stdout=subprocess.PIPE)
        wait_port(25, sink)
        for r in replicas:
            r.start()
        nginx = subprocess.Popen(["nginx", "-p", str(tmp), "-c", str(tmp / "nginx.conf"),
                                  "-e", str(tmp / "error.log")],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(listen, nginx)
        if not answers(listen):
            raise SystemExit("nginx does not pass requests on to the replicas")

        total = args.rounds * len(replicas)
        gap = args.seconds / (total + 1)
        print(f"rolling: {len(replicas)} replicas on ports {', '.join(map(str, ports))} behind "
              f"nginx on {listen}; {args.connections} connections for {args.seconds} s; "
              f"{args.rounds} rounds, {total} restarts by {signal.Signals(how).name}, one every "
              f"{gap:.1f} s" + ("; Idempotency-Key and retries, keys in Redis" if args.retries else ""),
              flush=True)
        done = threading.Event()

        def restarter():
            begin = time.monotonic()
            for k in range(total):
                r = replicas[k % len(replicas)]
                while time.monotonic() < begin + (k + 1) * gap and not done.is_set():
                    r.scan_running()
                    time.sleep(0.2)
                old = r.proc.pid
                t = time.monotonic()
                rc = r.stop(DRAIN_SECONDS + 10, how)
                down = time.monotonic() - t
                try:
                    r.start()
                except SystemExit as e:
                    problems.append(f"replica {r.index} did not start again: {e}")
                    return
                restarts.append((r.index, old, rc, down, time.monotonic() - t))
                print(f"rolling: restart {k + 1}/{total}: replica {r.index} (pid {old}) "
                      f"ended in {down * 1000:.0f} ms, "
                      f"{'by ' + signal.Signals(how).name if rc == -how else f'return code {rc}'}; "
                      f"pid {r.proc.pid} listens {(time.monotonic() - t) * 1000:.0f} ms after "
                      f"the signal", flush=True)
            while not done.is_set():
                for r in replicas:
                    r.scan_running()
                done.wait(1)

        thread = threading.Thread(target=restarter, daemon=True)
        thread.start()
        if args.retries:
            totals = retryload.load(args.seconds, args.connections, args.processes, port=listen,
                                    grace=60)
        else:
            totals = load(args.seconds, args.connections, args.processes, port=listen, proxied=True)
        done.set()
        thread.join(DRAIN_SECONDS + 30)
        if thread.is_alive():
            problems.append("the restarts did not end")
        ok_alive = answers(listen)
    finally:
        for r in replicas:
            if r.proc and r.proc.poll() is None:
                r.stop(DRAIN_SECONDS + 10)
        delivered = None
        for proc in (nginx, sink, redis):
            if proc is None:
                continue
            proc.send_signal(signal.SIGTERM)
            try:
                out, _ = proc.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                out, _ = proc.communicate(timeout=10)
            if proc is sink and out:
                delivered = int(out.split()[1])
    duration = time.monotonic() - t0
    if args.retries:
        return report_retries(args, totals, record, restarts, problems, replicas, ok_alive, how,
                              delivered, duration, tmp)

    answered = totals["valid"] + totals["slow"]
    requests = sum(totals[k] for k in KINDS)
    failed = totals["bad"] + totals["errors"]
    counts = ", ".join(f"{k} {totals[k]}" for k in KINDS)
    print(f"rolling: {counts}; bad {totals['bad']}, connection errors {totals['errors']}")
    for cause, n in sorted(totals["causes"].items()):
        print(f"rolling:   {n} {cause}")
    for sample in sorted(set(totals["bad_samples"])):
        print(f"rolling:   e.g. {sample}")
    print_logs(replicas, tmp)

    failures = []
    if failed:
        failures.append(f"{failed} failed requests")
    if delivered != answered:
        failures.append(f"the sink took {delivered} mails, {answered} were answered \"0\"")
    failures += restart_failures(args, restarts, problems, replicas, signal.SIGTERM)
    if not ok_alive:
        failures.append("nginx no longer answers at the end")
    panics = sum(r.panics for r in replicas)
    if panics:
        failures.append(f"{panics} handler panics logged")
    slowest = max((r[3] for r in restarts), default=0)
    print(f"rolling: requests {requests}, restarts {len(restarts)} (slowest stop "
          f"{slowest * 1000:.0f} ms), mails {delivered} (answered \"0\": {answered}), "
          f"failures {failed}, duration {duration:.1f} s")
    return verdict(6, failures)


def print_logs(replicas, tmp):
    """What the replicas kept of their logs, and nginx's commonest errors."""
    for r in replicas:
        for line in r.kept:
            print(f"rolling: replica {r.index} log, {line}")
    for what, n in sorted(nginx_errors(tmp / "error.log").items(), key=lambda x: -x[1])[:12]:
        print(f"rolling: nginx error log: {n} x {what}")


def restart_failures(args, restarts, problems, replicas, how):
    """The restarts' own failures: fewer done than planned, a problem met
    on the way, a replica that did not end by the signal `how`."""
    failures = []
    if len(restarts) != args.rounds * len(replicas) or problems:
        failures.append(f"{len(restarts)} of {args.rounds * len(replicas)} restarts done"
                        + "".join(f"; {p}" for p in problems))
    wrong = [r for r in restarts if r[2] != -how]
    if wrong:
        failures.append(f"{len(wrong)} replicas did not end by {signal.Signals(how).name}: "
                        + ", ".join(f"pid {r[1]} return code {r[2]}" for r in wrong))
    return failures


def verdict(checks, failures):
    """Prints the count of `checks` passed and each failure; the exit code."""
    print(f"rolling: {checks - len(failures)} passed, {len(failures)} failed")
    for f in failures:
        print(f"rolling:   failed: {f}")
    return 1 if failures else 0


def report_retries(args, totals, record, restarts, problems, replicas, ok_alive, how, delivered,
                   duration, tmp):
    sunk = {}
    for line in record.read_text().splitlines():
        sunk[line] = sunk.get(line, 0) + 1
    done = totals["done"]
    lost = [t for t in done if t not in sunk]
    twice = sorted(t for t, n in sunk.items() if n > 1)
    answered = set(done)
    unasked = [t for t in sunk if t not in answered]
    print(f"rolling: requests {totals['requests']}, answered \"0\" {len(done)} "
          f"({totals['replayed']} by a replay), given up {len(totals['given_up'])}, "
          f"attempts {totals['attempts']}")
    for cause, n in sorted(totals["retries"].items(), key=lambda x: -x[1]):
        print(f"rolling:   retried {n} after {cause}")
    print_logs(replicas, tmp)
    failures = []
    if totals["given_up"]:
        failures.append(f"{len(totals['given_up'])} requests given up, e.g. {totals['given_up'][:3]}")
    if lost:
        failures.append(f"{len(lost)} requests answered \"0\" whose mail is not in the sink")
    if unasked:
        failures.append(f"{len(unasked)} mails in the sink of requests never answered \"0\"")
    kills = len(restarts)
    if how == signal.SIGTERM and twice:
        failures.append(f"{len(twice)} mails in the sink twice, e.g. {twice[:3]}")
    if how == signal.SIGKILL and len(twice) > kills * args.connections:
        failures.append(f"{len(twice)} mails twice, more than were in flight at {kills} kills")
    failures += restart_failures(args, restarts, problems, replicas, how)
    if not ok_alive:
        failures.append("nginx no longer answers at the end")
    print(f"rolling: retries run, {kills} restarts by {signal.Signals(how).name}: mails in the "
          f"sink {sum(sunk.values())} (sink count {delivered}), answered \"0\" {len(done)}, "
          f"lost {len(lost)}, twice {len(twice)}, duration {duration:.1f} s")
    return verdict(7, failures)


if __name__ == "__main__":
    sys.exit(main())
