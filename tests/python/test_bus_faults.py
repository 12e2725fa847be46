import shutil
import socket
import subprocess

import pytest

from qel import Qel
from wait_support import eventually


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def private_redis():
    """A redis-server of this test's own, so that it can be stopped under the bus."""
    if shutil.which("redis-server") is None:
        pytest.skip("redis-server is not installed")
    port = free_port()
    proc = subprocess.Popen(
        ["redis-server", "--bind", "127.0.0.1", "--port", str(port), "--save", "", "--appendonly", "no",
         "--logfile", "/dev/null"],
        stdout=subprocess.DEVNULL)

    def listening():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            return False

    eventually(listening, timeout=10)
    yield proc, f"redis://127.0.0.1:{port}"
    proc.kill()
    proc.wait()


def test_poll_with_the_server_stopped_raises(private_redis):
    # A poll whose every shard failed used to return an empty page with has_more false, which reads as
    # the end of the stream; it raises the adapter's error as the other bus calls do.
    proc, url = private_redis
    bus = Qel(num_shards=2, redis_url=url)
    try:
        assert bus.ingest_raw_batch(['{"n": 1}', "not json"]) == 2
        bus.flush()
        page = bus.poll(10)
        assert sorted(e.raw for e in page) == sorted(['{"n": 1}', "not json"])
        proc.kill()
        proc.wait()
        with pytest.raises(RuntimeError) as info:
            bus.poll(10)
        assert str(info.value).startswith("adapter error: ")
    finally:
        bus.shutdown()
