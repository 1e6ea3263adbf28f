#!/usr/bin/python3
"""Memory allocators side by side: RSS after a burst and speed, in one run.

    scripts/in-netns /usr/bin/python3 bench/allocators.py --build DIR [options]
    (make bench-alloc does this with build-bench)

The same service binary runs under each allocator in turn, the allocator
chosen from outside (environment, LD_PRELOAD), so that nothing else differs:

    glibc           glibc's malloc, as the service is built (which gives
                    free memory back once a second, platform/memory)
    glibc-arenas2   glibc with MALLOC_ARENA_MAX=2 (two arenas for all threads;
                    --arenas 2,4,8 gives a row for each count)
    jemalloc        libjemalloc2 preloaded, background_thread:true
    mimalloc        libmimalloc2.0 preloaded
    before          with --before DIR: the service of another build (such as
                    the tree before a change to its memory), glibc's malloc

jemalloc and mimalloc are preloaded over the service's own trimming, which
then trims glibc's empty arenas: nothing.

A run of one allocator: our sink on 127.0.0.1:25 and a fresh service; the
soak's mixed load (bench/mixedload.py, 256 connections) for --burst
seconds; the peak RSS (VmHWM) read right after it; --settle seconds idle,
then the settled RSS (VmRSS); then mails/s (wrk, one-mail requests over 64
connections, through the sink) and fast-path req/s (requests whose mail
fails the address test, 256 connections), --seconds each, each with the
service's CPU time per request (from /proc/PID/stat over the wrk run): on a
machine that others load, the rates swing from run to run far more than
the CPU time does. Beside them, the CPU time of the service's own
trimming thread per second of its life. The allocators
take turns within each of --runs rounds, the order rotating between rounds,
and the table gives the medians with each figure's ratio to the glibc row,
measured in the same run. Checked on every run: no bad reply, no connection
error, the sink's count equal to the mails answered "0".
"""

import argparse
import json
import os
import resource
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from mixedload import load, wait_port
from run import FAST_BODY, MAIL_BODY, cpu_seconds, raise_nofile, run_wrk

PORT = 8080
LIBDIR = Path("/usr/lib/x86_64-linux-gnu")


def variants(build, before, arenas):
    """Name -> (service binary, environment)."""
    service = build / "mailnotify"
    out = {"glibc": (service, {})}
    for n in arenas:
        out[f"glibc-arenas{n}"] = (service, {"MALLOC_ARENA_MAX": str(n)})
    out |= {
        "jemalloc": (service, {"LD_PRELOAD": str(LIBDIR / "libjemalloc.so.2"),
                               "MALLOC_CONF": "background_thread:true"}),
        "mimalloc": (service, {"LD_PRELOAD": str(LIBDIR / "libmimalloc.so.2")}),
    }
    if before:
        out = {"before": (Path(before).resolve() / "mailnotify", {}), **out}
    return out


ARENA = 64 << 20  # the size and alignment of a glibc thread arena's heap
KINDS = ("files", "heap", "arenas", "stacks", "other")


def mappings(pid):
    """The mappings of a process from smaps: (start, end, permissions,
    path, RSS in KiB)."""
    maps = []
    for line in Path(f"/proc/{pid}/smaps").read_text().splitlines():
        parts = line.split()
        if parts[0] == "Rss:":
            maps[-1][4] = int(parts[1])
        elif "-" in parts[0] and not parts[0].endswith(":"):
            lo, hi = (int(x, 16) for x in parts[0].split("-"))
            maps.append([lo, hi, parts[1], parts[5] if len(parts) > 5 else "", 0])
    return maps


def breakdown(pid):
    """RSS of a process by kind of mapping, KiB: files (code and data of the
    binary and its libraries), heap (the main arena, brk), arenas (glibc's
    thread arenas: 64 MiB aligned reservations, the part in use writable,
    the rest not), stacks (the threads' stacks, each behind a guard page)
    and other anonymous memory (large blocks, other allocators' regions)."""
    maps = mappings(pid)
    out = dict.fromkeys(KINDS, 0)
    for i, (lo, hi, perm, path, rss) in enumerate(maps):
        after = maps[i + 1] if i + 1 < len(maps) else None
        before = maps[i - 1] if i > 0 else None
        if path == "[heap]":
            kind = "heap"
        elif path == "[stack]":
            kind = "stacks"
        elif path:
            kind = "files"
        elif lo % ARENA == 0 and perm.startswith("rw") and (
                hi - lo == ARENA or after and after[0] == hi and after[2] == "---p"
                and after[1] - lo == ARENA):
            kind = "arenas"
        elif before and before[2] == "---p" and before[1] == lo and before[1] - before[0] == 4096:
            kind = "stacks"
        else:
            kind = "other"
        out[kind] += rss
    return out


def trim_cpu_ms(pid):
    """CPU time of the service's "memory-trim" thread so far, ms (0 without one)."""
    for task in Path(f"/proc/{pid}/task").iterdir():
        if (task / "comm").read_text().strip() == "memory-trim":
            fields = (task / "stat").read_text().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")
    return 0.0


def status(pid, key):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise KeyError(key)


def one_run(build, tmp, name, variant, args, checks):
    binary, env = variant
    sink = subprocess.Popen([build / "bench" / "mn_smtp_sink", "--listen", "127.0.0.1:25"],
                            stdout=subprocess.PIPE, preexec_fn=raise_nofile)
    wait_port(25, sink)
    log = open(tmp / "service.log", "wb")
    service = subprocess.Popen([binary, "-c", tmp / "config.json"], cwd=tmp,
                               env=dict(os.environ, **env), stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=log, preexec_fn=raise_nofile)
    answered = 0
    try:
        wait_port(PORT, service)
        began = time.monotonic()
        if "LD_PRELOAD" in env:
            maps = Path(f"/proc/{service.pid}/maps").read_text()
            checks.append((Path(env["LD_PRELOAD"]).name in maps, f"{name}: the library is loaded"))
        fig = {"start": status(service.pid, "VmRSS")}
        for kind, kib in breakdown(service.pid).items():
            fig["start_" + kind] = kib
        burst = load(args.burst, args.connections, args.processes)
        answered += burst["valid"] + burst["slow"]
        checks.append((burst["bad"] == 0 and burst["errors"] == 0,
                       f"{name}: mixed load, {burst['bad']} bad, {burst['errors']} errors"))
        fig["peak"] = status(service.pid, "VmHWM")
        fig["after"] = status(service.pid, "VmRSS")
        time.sleep(args.settle)
        fig["settled"] = status(service.pid, "VmRSS")
        for kind, kib in breakdown(service.pid).items():
            fig["rss_" + kind] = kib
        for key, body, expect, connections in (("mails", "mail.json", "0", 64),
                                               ("fast", "fast.json", "1", 256)):
            cpu = cpu_seconds(service.pid)
            r = run_wrk(PORT, connections, 6, args.seconds, tmp / body, expect, "10s")
            fig[key + "_cpu_us"] = (cpu_seconds(service.pid) - cpu) * 1e6 / max(r["requests"], 1)
            checks.append((r["bad"] == 0 and r["errors"] == 0,
                           f"{name}: {key}, {r['bad']} other replies, {r['errors']} errors"))
            fig[key] = r["rate"]
            if key == "mails":
                answered += r["requests"]
        time.sleep(0.5)  # requests still in flight when wrk stopped
        fig["threads"] = status(service.pid, "Threads")
        fig["trim_ms_per_s"] = trim_cpu_ms(service.pid) / (time.monotonic() - began)
    finally:
        service.send_signal(signal.SIGTERM)
        service.wait(30)
        log.close()
        sink.send_signal(signal.SIGTERM)
        out, _ = sink.communicate(timeout=10)
    delivered = int(out.split()[1])
    # wrk stops with requests in flight whose mails were sent but whose
    # replies it no longer counted: at most one per connection.
    checks.append((answered <= delivered <= answered + 64,
                   f"{name}: the sink took {delivered} mails, {answered} answered \"0\""))
    return fig


def table(head, rows):
    widths = [max(len(r[c]) for r in rows + [head]) for c in range(len(head))]
    for r in [head, tuple("-" * w for w in widths)] + rows:
        print("| " + " | ".join(v.ljust(w) for v, w in zip(r, widths)) + " |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--burst", type=int, default=20, help="seconds of mixed load")
    parser.add_argument("--settle", type=int, default=10, help="idle seconds before settled RSS")
    parser.add_argument("--seconds", type=int, default=5, help="seconds of each wrk run")
    parser.add_argument("--connections", type=int, default=256)
    parser.add_argument("--processes", type=int, default=4)
    parser.add_argument("--only", help="allocators to run, comma-separated (default all)")
    parser.add_argument("--arenas", default="2",
                        help="arena counts of the glibc-arenasN rows, comma-separated (default 2)")
    parser.add_argument("--before", metavar="DIR",
                        help="also run the service of this build (its mailnotify), as \"before\"")
    parser.add_argument("--json", help="also write the figures as JSON")
    args = parser.parse_args()
    if os.environ.get("MAILNOTIFY_NETNS") != "1":
        raise SystemExit("run inside a private network namespace: scripts/in-netns ...")
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    build = Path(args.build).resolve()
    every = variants(build, args.before, [int(n) for n in args.arenas.split(",") if n])
    names = args.only.split(",") if args.only else list(every)
    for name in names:
        binary, env = every[name]
        for value in [str(binary), *env.values()]:
            if value.startswith("/") and not Path(value).exists():
                raise SystemExit(f"{value} is missing (scripts/install-deps bench; make bench-build)")
    tmp = Path(tempfile.mkdtemp(prefix="mn-alloc-"))
    config = {"http": {"port": str(PORT), "token": ""}, "mail": {"enable": True, "sender": [{
        "protocol": "smtp", "name": "Bench", "user": "bench@127.0.0.1",
        "password": "bench-password", "server": "127.0.0.1", "token": ""}]}}
    (tmp / "config.json").write_text(json.dumps(config))
    (tmp / "mail.json").write_text(MAIL_BODY)
    (tmp / "fast.json").write_text(FAST_BODY)

    began = time.monotonic()
    results = {name: [] for name in names}
    checks = []
    for i in range(args.runs):
        order = names[i % len(names):] + names[:i % len(names)]
        for name in order:
            fig = one_run(build, tmp, name, every[name], args, checks)
            results[name].append(fig)
            print(f"allocators: run {i + 1} {name}: " +
                  ", ".join(f"{k} {v:.0f}" for k, v in fig.items() if not k.startswith(("start_", "rss_"))),
                  file=sys.stderr, flush=True)

    keys = ("start", "peak", "after", "settled", "mails", "mails_cpu_us", "fast", "fast_cpu_us",
            "trim_ms_per_s") + \
        tuple(f"{p}_{k}" for p in ("start", "rss") for k in KINDS)
    med = {n: {k: statistics.median(f[k] for f in results[n]) for k in keys} for n in names}
    base = med.get("glibc")
    print(f"\nallocators: {args.runs} runs, medians; nproc {os.cpu_count()}, "
          f"{results[names[0]][0]['threads']} service threads; mixed load {args.burst} s at "
          f"{args.connections} connections, settled after {args.settle} s idle; "
          f"wrk {args.seconds} s; {time.monotonic() - began:.0f} s\n")
    head = ("allocator", "RSS at start KiB", "peak RSS KiB", "RSS at burst end KiB",
            "settled RSS KiB", "settled / glibc", "mails/s, 64 conn.", "/ glibc",
            "CPU us per mail", "/ glibc", "fast path req/s, 256 conn.", "/ glibc",
            "CPU us per fast req.", "/ glibc", "trimming, CPU ms/s")
    rows = []
    for n in names:
        m = med[n]

        def ratio(k):
            return f"{m[k] / base[k]:.2f}" if base else ""
        rows.append((n, f"{m['start']:.0f}", f"{m['peak']:.0f}", f"{m['after']:.0f}",
                     f"{m['settled']:.0f}", ratio("settled"), f"{m['mails']:.0f}",
                     ratio("mails"), f"{m['mails_cpu_us']:.1f}", ratio("mails_cpu_us"),
                     f"{m['fast']:.0f}", ratio("fast"), f"{m['fast_cpu_us']:.2f}",
                     ratio("fast_cpu_us"), f"{m['trim_ms_per_s']:.2f}"))
    table(head, rows)
    print("\nWhere the RSS lies, KiB at start -> settled (medians; smaps: files are code and "
          "data of the binary and its libraries, heap the main arena, arenas glibc's thread "
          "arenas, stacks the threads' stacks, other the rest of anonymous memory)\n")
    table(("allocator",) + KINDS,
          [(n,) + tuple(f"{med[n]['start_' + k]:.0f} -> {med[n]['rss_' + k]:.0f}" for k in KINDS)
           for n in names])
    failed = [text for ok, text in checks if not ok]
    print(f"\nallocators: {len(checks) - len(failed)} checks passed, {len(failed)} failed")
    for text in failed:
        print(f"allocators:   failed: {text}")
    if args.json:
        Path(args.json).write_text(json.dumps({"medians": med, "runs": results}, indent=1))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
