"""A soak's memory verdict: a leak told from the allocator's high-water mark.

RSS cannot tell the two apart: glibc keeps freed memory in its arenas for
reuse, so RSS climbs towards the busiest moment met so far and stays there,
and a mark met late in a run rises as a leak does. The heap in use (bytes
malloc has handed out and not had back, the service's
mailnotify_heap_in_use_bytes) leaves that kept memory out: under a steady
load it holds the work in flight and stays level, and a leak raises it by
its size on every request it leaks on. So the leak is judged on the heap,
against what a leak of `leak_bytes` per request would add at the run's own
request rate, and RSS only has a ceiling of its own.

Pure functions of the readings, so that made-up series can test them.
"""

from dataclasses import dataclass, field


def slope(points):
    """Least-squares slope of (minutes, KiB) points and its standard error,
    in KiB per minute; (0, 0) for fewer than three points."""
    n = len(points)
    if n < 3:
        return 0.0, 0.0
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    if sxx == 0:
        return 0.0, 0.0
    b = sum((x - mx) * (y - my) for x, y in points) / sxx
    residual = sum((y - my - b * (x - mx)) ** 2 for x, y in points)
    return b, (residual / (n - 2) / sxx) ** 0.5


def second_half(points, minutes):
    """The (minutes, value) points taken in the second half of a run of
    `minutes`: a mark met in the first half leaves them level."""
    return [(t, v) for t, v in points if t >= minutes / 2]


@dataclass
class Memory:
    """What a soak read of the service's memory, all in KiB: the heap in use
    and RSS after the warm-up and after the main run (each with the load
    paused), and (minutes, KiB) readings under load during the main run;
    `requests` were served in the main run, which lasted `minutes`. `heap`
    is None when the service had no heap reading: the leak is then not
    judged, only RSS's bound."""
    heap0: float
    heap1: float
    heap: list
    rss0: float
    rss1: float
    rss: list
    requests: int
    minutes: float


@dataclass
class Verdict:
    failures: list = field(default_factory=list)
    report: list = field(default_factory=list)


def judge(m, leak_bytes=1.0, max_rss_growth=0.25):
    """The verdict on `m`: fails on a heap that grows as a leak of
    `leak_bytes` per request or more would make it grow (its slope over the
    second half above that bound by more than twice its standard error, or
    its paused readings apart by more than that leak over the whole run), on
    a slope too uncertain to rule such a leak out, and on RSS after the run
    above (1 + max_rss_growth) times its warmed-up value. An RSS that rose
    while the heap stayed level is reported as the allocator's high-water
    mark, not failed."""
    v = Verdict()
    leaking = m.heap is not None and judge_heap(m, leak_bytes, v)
    judge_rss(m, max_rss_growth, leaking, v)
    return v


def judge_heap(m, leak_bytes, v):
    """Adds the heap's checks to `v`; whether its slope shows a leak."""
    per_minute = m.requests / m.minutes if m.minutes > 0 else 0.0
    limit = leak_bytes * per_minute / 1024
    rise, error = slope(second_half(m.heap, m.minutes))
    readings = len(second_half(m.heap, m.minutes))
    v.report.append(
        f"heap in use {m.heap0:.0f} -> {m.heap1:.0f} KiB with the load paused; "
        f"slope over the second half {rise:+.1f} +- {error:.1f} KiB/min over {readings} "
        f"readings; a leak of {leak_bytes:g} B per request at {per_minute:.0f} requests/min "
        f"would give {limit:.1f} KiB/min")
    leaking = rise - 2 * error > limit
    if leaking:
        v.failures.append(f"the heap in use rises {rise:+.1f} KiB/min over the second half, "
                          f"above a leak of {leak_bytes:g} B per request ({limit:.1f}): a leak")
    elif rise + 2 * error > limit:
        v.failures.append(f"the heap's slope ({rise:+.1f} +- {error:.1f} KiB/min over "
                          f"{readings} readings) cannot rule out a leak of {leak_bytes:g} B "
                          f"per request ({limit:.1f}): the run too short or too noisy")
    allowed = leak_bytes * m.requests / 1024
    if m.heap1 - m.heap0 > allowed:
        v.failures.append(f"the heap in use grew by {m.heap1 - m.heap0:.0f} KiB over the run, "
                          f"more than a leak of {leak_bytes:g} B per request ({allowed:.0f})")
    return leaking


def judge_rss(m, max_rss_growth, leaking, v):
    """Adds RSS's bound to `v`, and the shape of its readings to the report."""
    growth = (m.rss1 - m.rss0) / m.rss0 if m.rss0 else 0.0
    rss_rise, rss_error = slope(second_half(m.rss, m.minutes))
    if abs(growth) <= 0.05 and rss_rise - 2 * rss_error <= 0:
        shape = "flat"
    elif leaking:
        shape = "with the heap"
    elif rss_rise - 2 * rss_error > 0:
        shape = "still rising over the second half, the heap level: the allocator's " \
                "high-water mark, met late"
    else:
        shape = "risen, then flat over the second half: the allocator's high-water mark"
    v.report.append(
        f"RSS {m.rss0:.0f} -> {m.rss1:.0f} KiB ({growth * 100:+.1f} %, bound "
        f"{max_rss_growth * 100:+.0f} %); slope over the second half {rss_rise:+.1f} +- "
        f"{rss_error:.1f} KiB/min: {shape}")
    if growth > max_rss_growth:
        v.failures.append(f"RSS grew {growth * 100:+.1f} % over the run, above its bound of "
                          f"{max_rss_growth * 100:.0f} %")
