"""The wait kit of the Python tests: a condition polled until it holds (`eventually`, `until` on an asyncio
loop), or a window in which something must not happen (`nothing_within`, `nothing_within_async`).

A test waits on the event it needs, never for a fixed time: a fixed sleep is either too short on a loaded
machine or slow everywhere. A bound only ends a wait that would never end, so it is far above what any
condition of the suite takes on a busy machine (a few seconds at most beside a busy loop per core):
BOUND_S unless the caller has a reason of its own. Each wait takes one last look at its bound, so a poll
that was kept off the processor past the bound still sees a condition that came meanwhile.

A bare `time.sleep` elsewhere in tests/python says on its line why time itself is what it needs (a slow
handler, a kill point, a counting thread's pace); tests/layering/check_py_sleeps.py checks that."""

import asyncio
import time

BOUND_S = 20.0
STEP_S = 0.005


def eventually(predicate, timeout=BOUND_S, step=STEP_S):
    """predicate() until it gives a true value, which is returned; AssertionError at the bound."""
    deadline = time.monotonic() + timeout
    while True:
        last = time.monotonic() >= deadline
        value = predicate()
        if value:
            return value
        if last:
            raise AssertionError(f"condition not met within {timeout} s")
        time.sleep(step)


async def until(probe, timeout=BOUND_S, step=STEP_S):
    """The awaitable form of `eventually`: probe() may be a plain function or give an awaitable."""
    deadline = time.monotonic() + timeout
    while True:
        last = time.monotonic() >= deadline
        value = probe()
        if asyncio.isfuture(value) or asyncio.iscoroutine(value):
            value = await value
        if value:
            return value
        if last:
            raise AssertionError(f"condition not met within {timeout} s")
        await asyncio.sleep(step)


def nothing_within(window, happened, step=STEP_S):
    """True when happened() stayed false for `window` seconds (looked at every `step` and at the end)."""
    end = time.monotonic() + window
    while True:
        last = time.monotonic() >= end
        if happened():
            return False
        if last:
            return True
        time.sleep(step)


async def nothing_within_async(window, happened, step=STEP_S):
    """`nothing_within` on an asyncio loop: the loop runs on while the window lasts."""
    end = time.monotonic() + window
    while True:
        last = time.monotonic() >= end
        if happened():
            return False
        if last:
            return True
        await asyncio.sleep(step)
