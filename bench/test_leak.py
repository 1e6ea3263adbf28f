"""The soak's memory verdict on made-up series (pytest; make soak runs it
first): a leak fails, the allocator's high-water mark passes as such, a run
that cannot tell fails.

    python3 -m pytest -q bench/test_leak.py
"""

import random

import pytest

from leak import Memory, judge

MINUTES = 10
PER_MINUTE = 960_000  # requests, 16,000 a second as on this machine
HEAP = 3000           # KiB in use under load: the work in flight


def series(level, noise, every, rise=lambda t: 0.0, seed=1):
    """(minutes, KiB) readings every `every` seconds of a 10-minute run:
    `level` plus `rise(t)` plus normal noise of `noise` KiB."""
    r = random.Random(seed)
    points = []
    for i in range(int(MINUTES * 60 / every)):
        t = i * every / 60
        points.append((t, level + rise(t) + r.gauss(0, noise)))
    return points


def leaking(bytes_per_request):
    return lambda t: bytes_per_request * PER_MINUTE * t / 1024


def step(at, kib):
    return lambda t: kib if t >= at else 0.0


def memory(heap_rise=lambda t: 0.0, rss_rise=lambda t: 0.0, noise=1500, every=2,
           minutes=MINUTES):
    rss0 = 14000
    heap = series(HEAP, noise, every, heap_rise)
    return Memory(heap0=1000, heap1=1000 + heap_rise(MINUTES), heap=heap,
                  rss0=rss0, rss1=rss0 + rss_rise(MINUTES),
                  rss=series(rss0 + 2000, 300, 10, rss_rise, seed=2),
                  requests=int(PER_MINUTE * minutes), minutes=minutes)


CASES = [
    # name, memory, failed with (or None), RSS reported as
    ("flat", memory(), None, "flat"),
    ("a mark met early", memory(rss_rise=step(2, 1500)), None,
     "risen, then flat over the second half: the allocator's high-water mark"),
    ("a mark met late", memory(rss_rise=lambda t: 150 * t), None,
     "the heap level: the allocator's high-water mark, met late"),
    # One block of 32 bytes (glibc's smallest chunk) lost on every eighth request.
    ("a leak of 4 B per request", memory(heap_rise=leaking(4), rss_rise=leaking(4)),
     "a leak", "with the heap"),
    ("a leak of one chunk per request", memory(heap_rise=leaking(32)), "a leak", None),
    ("RSS past its bound, the heap level", memory(rss_rise=step(1, 5000)),
     "RSS grew +35.7 %", "high-water mark"),
    ("too few readings to tell", memory(every=60, noise=3000), "cannot rule out", None),
]


@pytest.mark.parametrize("m,failed,shape", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_verdict(m, failed, shape):
    v = judge(m)
    if failed is None:
        assert v.failures == []
    else:
        assert any(failed in f for f in v.failures), v.failures
    if shape is not None:
        assert shape in v.report[1], v.report


def test_without_a_heap_reading_only_rss_is_judged():
    m = memory(heap_rise=leaking(32), rss_rise=step(1, 5000))
    m.heap = None
    v = judge(m)
    assert len(v.report) == 1 and len(v.failures) == 1 and "RSS grew" in v.failures[0]


def test_heap_grown_between_the_paused_readings_fails():
    # Level under load (a leak in a path the second half no longer took),
    # but 30 MB more held once the load paused: more than 1 B per request.
    m = memory()
    m.heap1 = m.heap0 + 30 * 1024
    assert any("grew by" in f for f in judge(m).failures)
    assert judge(m, leak_bytes=4).failures == []
