"""The blob adapter registry, publish and resolve (blocking and awaited), Python objects as blob stores
(plain and async methods, their failures as BlobError texts), the file-system adapter's scheme rule
and the exit hook's drain."""

import asyncio
import os
import subprocess
import sys
import threading
import time

import pytest

from qel import _qel
from qel._qel import (
    BlobError,
    BlobRef,
    async_blob_publish,
    async_blob_resolve,
    blob_adapter_ids,
    blob_adapter_registered,
    blob_publish,
    blob_resolve,
    register_blob_adapter,
    register_filesystem_blob_adapter,
    unregister_blob_adapter,
)


class Memory:
    def __init__(self):
        self.blobs = {}
        self.calls = []

    def store(self, blob_ref, data):
        self.calls.append("store")
        self.blobs[blob_ref.hash] = data

    def fetch(self, blob_ref):
        self.calls.append("fetch")
        return self.blobs[blob_ref.hash]

    def fetch_range(self, blob_ref, start, end):
        return self.blobs[blob_ref.hash][start:end]

    def exists(self, blob_ref):
        return blob_ref.hash in self.blobs


@pytest.fixture
def registry():
    ids = []

    def register(adapter_id, instance):
        register_blob_adapter(adapter_id, instance)
        ids.append(adapter_id)
        return instance

    yield register
    for i in ids:
        unregister_blob_adapter(i)


def test_publish_resolve_round_trip(registry):
    mem = registry("mem", Memory())
    payload = blob_publish("mem", "", b"")
    ref = BlobRef.from_encoded(payload)
    assert ref.size == 0 and ref.uri == "" and ref.version == 1
    payload = blob_publish("mem", "no-colon-uri", b"content " * 10)
    ref = BlobRef.from_encoded(payload)
    assert payload == BlobRef("no-colon-uri", ref.hash, 80).encode()
    assert blob_resolve("mem", payload) == b"content " * 10
    mem.calls.clear()
    for inline in (b"abc", b"just text"):
        assert blob_resolve("mem", inline) == inline
    assert mem.calls == []
    with pytest.raises(BlobError, match="^blob ref decode failed"):
        blob_resolve("mem", b"\xb0\xb1\xb2\xb3\x01garbage")
    # Content that no longer matches its reference is refused.
    mem.blobs[ref.hash] = b"tampered"
    with pytest.raises(BlobError, match=r"^blob hash mismatch \(expected [0-9a-f]{64}, got [0-9a-f]{64}\)$"):
        blob_resolve("mem", payload)


def test_registry_functions(registry):
    registry("dup", Memory())
    assert blob_adapter_registered("dup") and "dup" in blob_adapter_ids()
    with pytest.raises(BlobError, match="^blob adapter id already registered: dup$"):
        register_blob_adapter("dup", Memory())
    with pytest.raises(BlobError):
        register_filesystem_blob_adapter("dup", "/nonexistent")
    assert blob_resolve("dup", blob_publish("dup", "u", b"still the first")) == b"still the first"
    assert unregister_blob_adapter("dup") and not unregister_blob_adapter("dup")
    assert not blob_adapter_registered("dup")
    registry("dup", Memory())
    for call in (lambda: blob_publish("missing", "u", b"x"), lambda: blob_resolve("missing", b"abc")):
        with pytest.raises(KeyError) as e:
            call()
        assert e.value.args == ("blob adapter missing not registered",)
    with pytest.raises(TypeError):
        blob_publish("dup", "u", bytearray(b"x"))
    with pytest.raises(TypeError):
        blob_publish("missing", "u", bytearray(b"x"))  # the argument first, the registry not asked
    with pytest.raises(TypeError):
        register_filesystem_blob_adapter("p", __import__("pathlib").Path("/tmp"))


def bad(**methods):
    return type("Bad", (), methods)()


@pytest.mark.parametrize(
    "instance, call, detail",
    [
        (object(), "resolve", "fetch: AttributeError: "),
        (bad(fetch=lambda self, r: "text"), "resolve", "fetch return: TypeError: "),
        (bad(fetch=lambda self, r: [1, 300]), "resolve", "fetch return: OverflowError: "),
        (bad(fetch=lambda self, r: (_ for _ in ()).throw(KeyError("missing"))), "resolve", "fetch: KeyError: 'missing'"),
        (42, "publish", "store: AttributeError: "),
        (bad(store=lambda self, r, d: (_ for _ in ()).throw(ValueError("no room"))), "publish",
         "store: ValueError: no room"),
    ],
)
def test_python_store_failures(registry, instance, call, detail):
    registry("bad", instance)
    good = blob_publish_via_memory(b"payload")
    with pytest.raises(BlobError) as e:
        if call == "resolve":
            blob_resolve("bad", good)
        else:
            blob_publish("bad", "u", b"payload")
    assert str(e.value).startswith("blob backend error: " + detail)


def blob_publish_via_memory(data):
    register_blob_adapter("tmp-mem", Memory())
    try:
        return blob_publish("tmp-mem", "u", data)
    finally:
        unregister_blob_adapter("tmp-mem")


def test_python_store_results_accepted(registry):
    data = b"xyz"
    payload = blob_publish_via_memory(data)
    for result in (bytearray(data), list(data), memoryview(data)):
        registry(f"ok-{type(result).__name__}", bad(fetch=lambda self, r, v=result: v))
        assert blob_resolve(f"ok-{type(result).__name__}", payload) == data
    for result in (False, 7, object()):
        registry(f"st-{id(result)}", bad(store=lambda self, r, d, v=result: v))
        blob_publish(f"st-{id(result)}", "u", b"a")

    class BadStr(Exception):
        def __str__(self):
            raise RuntimeError("no")

    def raising(self, r):
        raise BadStr()

    registry("badstr", bad(fetch=raising))
    with pytest.raises(BlobError) as e:
        blob_resolve("badstr", payload)
    assert str(e.value).endswith(": <exception str() failed>")


def test_async_methods_run_on_one_shared_loop(registry):
    data = b"async content"
    payload = blob_publish_via_memory(data)

    # Each fetch waits on the loop until both have begun: two fetches run one after the other never
    # meet, so the first gives up at its bound and the resolve fails; interleaved, both meet at once.
    entered = []

    class Slow:
        async def fetch(self, blob_ref):
            entered.append(blob_ref)
            deadline = time.monotonic() + 10
            while len(entered) < 2:
                if time.monotonic() > deadline:
                    raise TimeoutError("the other fetch never began beside this one")
                await asyncio.sleep(0.001)
            return data

    class Raising:
        async def fetch(self, blob_ref):
            raise ValueError("x")

    registry("slow1", Slow())
    registry("slow2", Slow())
    registry("araise", Raising())
    with pytest.raises(BlobError) as e:
        blob_resolve("araise", payload)
    assert str(e.value) == "blob backend error: fetch: ValueError: x"
    results = {}

    def resolve(i):
        results[i] = blob_resolve(i, payload)

    threads = [threading.Thread(target=resolve, args=(i,)) for i in ("slow1", "slow2")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert results == {"slow1": data, "slow2": data}  # interleaved on the loop, not one after the other
    assert len(entered) == 2


def test_unregister_while_fetch_runs(registry):
    data = b"slow fetch"
    payload = blob_publish_via_memory(data)
    started = threading.Event()

    class SlowFetch:
        def fetch(self, blob_ref):
            started.set()
            time.sleep(0.3)  # a slow fetch
            return data

    register_blob_adapter("going", SlowFetch())
    box = {}
    t = threading.Thread(target=lambda: box.setdefault("v", blob_resolve("going", payload)))
    t.start()
    assert started.wait(5)
    assert unregister_blob_adapter("going")
    t.join(5)
    assert box["v"] == data


def test_awaitable_twins(registry):
    registry("amem", Memory())
    with pytest.raises(KeyError):
        async_blob_publish("nope", "u", b"x")  # raised by the call, before any loop is needed

    async def run():
        payload = await async_blob_publish("amem", "u", b"awaited")
        assert await async_blob_resolve("amem", payload) == b"awaited"
        assert await async_blob_resolve("amem", b"inline") == b"inline"
        with pytest.raises(BlobError):
            await async_blob_resolve("amem", b"\xb0\xb1\xb2\xb3x")

    asyncio.run(run())


def test_filesystem_adapter(tmp_path):
    root = tmp_path / "store"
    register_filesystem_blob_adapter("fs", str(root))
    try:
        assert not root.exists()
        for uri in ("zere://x", "FILE://x", "nocolon"):
            with pytest.raises(BlobError) as e:
                blob_publish("fs", uri, b"data")
            assert str(e.value) == "blob scheme not supported: " + uri
        payload = blob_publish("fs", "file:blob", b"on disk")
        assert blob_resolve("fs", payload) == b"on disk" and root.exists()
    finally:
        unregister_blob_adapter("fs")


def test_exit_drain_trace():
    # The hook runs at interpreter exit (it is registered with atexit, not added to the module) and
    # removes every registration, file-system ones included.
    code = (
        "from qel._qel import register_blob_adapter, register_filesystem_blob_adapter\n"
        "register_blob_adapter('a', object()); register_blob_adapter('b', object())\n"
        "register_filesystem_blob_adapter('c', '/nonexistent')\n"
    )
    env = dict(os.environ, QEL_PY_TRACE_ATEXIT="")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stderr == "qel.py: atexit blob-adapter drain \u2014 total=3 drained=3 missing=0\n"
    env.pop("QEL_PY_TRACE_ATEXIT")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0 and out.stderr == ""
    assert not hasattr(_qel, "_drain_blob_adapters")
