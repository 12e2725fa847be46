import os

import pytest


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
