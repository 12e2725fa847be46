import asyncio
import os

import pytest


@pytest.hookimpl(hookwrapper=True)
def pytest_fixture_post_finalizer(fixturedef, request):
    """After an async test, pytest-asyncio closes the test's loop and sets a fresh one as the thread's
    current loop, which nothing ever closes. The next asyncio.run on this thread replaces it and drops
    it unclosed: a ResourceWarning ("unclosed event loop") wherever the collector later runs, in some
    unrelated test. Run after pytest-asyncio's own step, this closes that loop and leaves the thread
    without a current loop, as it was before the async test."""
    yield
    if fixturedef.argname != "event_loop":
        return
    policy = asyncio.get_event_loop_policy()
    try:
        loop = policy.get_event_loop()
    except RuntimeError:
        return
    if not loop.is_running():
        loop.close()
        policy.set_event_loop(None)


@pytest.fixture
def bus():
    from qel import Qel

    b = Qel(num_shards=2, ring_buffer_capacity=1024)
    yield b
    b.shutdown()


@pytest.fixture
def redis_url():
    url = os.environ.get("QEL_TEST_REDIS_URL")
    if not url:
        pytest.skip("QEL_TEST_REDIS_URL is not set")
    return url
