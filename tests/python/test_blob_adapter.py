"""ZereBlobAdapter and AsyncZereBlobAdapter over a Redex manager: construction and the overflow
settings, metrics, the content operations and their refusals, Reed-Solomon repair after lost chunk
files, a persistent adapter reopened after its process was killed, and the awaitable twin."""

import asyncio
import os
import shutil
import signal
import subprocess
import sys
import textwrap

import blob_refs
import pytest
from zere_support import releases_lock

from qel import _qel
from qel._qel import (
    AsyncZereBlobAdapter,
    BlobError,
    BlobRef,
    Encoding,
    Redex,
    ZereBlobAdapter,
)

DEFAULTS = {"enabled": False, "high_water_ratio": 0.85, "low_water_ratio": 0.7, "max_pushes_per_tick": 16,
            "scope": "zere", "tick_interval_ms": 30000}


def small_ref(data):
    """The Small reference of `data` (its BLAKE3 hash computed by the store's publish)."""
    return blob_refs.small_ref(_qel, data, "zere://t")


@pytest.fixture
def adapter():
    return ZereBlobAdapter(Redex(), "a1")


def test_construction_and_overflow_settings():
    a = ZereBlobAdapter(Redex(), "")
    assert repr(a) == 'ZereBlobAdapter(id="")' and a.adapter_id == ""
    assert a.overflow_config == DEFAULTS and not a.overflow_enabled and not a.overflow_active
    assert ZereBlobAdapter(Redex(), "x", overflow=True).overflow_config == {**DEFAULTS, "enabled": True}
    assert ZereBlobAdapter(Redex(), "x", overflow=False).overflow_config == DEFAULTS
    tuned = ZereBlobAdapter(Redex(), "x", overflow={"enabled": True, "scope": "REGION", "high_water_ratio": 1,
                                                    "tick_interval_ms": 5})
    assert tuned.overflow_config == {**DEFAULTS, "enabled": True, "scope": "region", "high_water_ratio": 1.0,
                                     "tick_interval_ms": 5}
    tuned.set_overflow_config({"enabled": True})
    assert tuned.overflow_config == {**DEFAULTS, "enabled": True}
    tuned.set_overflow_enabled(False)
    assert not tuned.overflow_enabled
    allowed = '["enabled", "high_water_ratio", "low_water_ratio", "max_pushes_per_tick", "scope", "tick_interval_ms"]'
    refusals = [
        ({}, TypeError, "overflow: dict form requires explicit 'enabled' key (True or False); pass overflow=True "
                        "for the simple master-switch case"),
        ({"b": 1, "a": 2}, TypeError, f'overflow: unknown key(s) ["b", "a"]; allowed: {allowed}'),
        ({"enabled": 1}, TypeError, None),
        ({"enabled": True, "high_water_ratio": None}, TypeError, None),
        ({"enabled": True, "max_pushes_per_tick": -1}, OverflowError, None),
        ({"enabled": True, "scope": "Planet"}, ValueError,
         "overflow.scope: expected 'node'|'zone'|'region'|'zere'; got \"planet\""),
        (1, TypeError, "overflow: expected bool or dict; got a different type"),
    ]
    before = tuned.overflow_config
    for value, exc, text in refusals:
        with pytest.raises(exc) as e:
            ZereBlobAdapter(Redex(), "x", overflow=value)
        if text:
            assert str(e.value) == text
        with pytest.raises(exc):
            tuned.set_overflow_config(value)
        assert tuned.overflow_config == before
    with pytest.raises(TypeError):
        ZereBlobAdapter(Redex(), "x", persistent=None)
    with pytest.raises(TypeError):
        ZereBlobAdapter(object(), "x")
    with pytest.raises(OverflowError):
        ZereBlobAdapter(Redex(), "x", tree_node_cache_bytes=-1)
    assert ZereBlobAdapter(Redex(), "x").tree_node_cache_stats() is None
    assert ZereBlobAdapter(Redex(), "x", tree_node_cache_bytes=0).tree_node_cache_stats() == (0, 0, 0, 0)
    text = a.prometheus_text()
    assert "dataforts_blobs_stored_total" in text and 'adapter=""' in text


def test_content_operations(adapter):
    data = b"hello blob" * 100
    ref = small_ref(data)
    assert not adapter.exists(ref)
    adapter.store(ref, data)
    adapter.store(ref, data)  # idempotent
    assert adapter.exists(ref) and adapter.fetch(ref) == data
    assert adapter.fetch_range(ref, 5, 15) == data[5:15]
    assert adapter.fetch_range(ref, True, 3) == data[1:3]
    assert adapter.fetch_range(BlobRef("u", bytes(32), 1), 7, 7) == b""
    with pytest.raises(BlobError, match=r"^blob backend error: zere blob: range.start \(5\) > range.end \(2\)$"):
        adapter.fetch_range(ref, 5, 2)
    with pytest.raises(BlobError, match="exceeds per-call cap 1073741824"):
        adapter.fetch_range(ref, 0, 1_073_741_825)
    with pytest.raises(BlobError, match="exceeds Small size"):
        adapter.fetch_range(ref, 0, 1_073_741_824)
    with pytest.raises(OverflowError):
        adapter.fetch_range(ref, -1, 3)
    with pytest.raises(BlobError, match="^blob hash mismatch"):
        adapter.store(ref, b"x" * len(data))
    with pytest.raises(BlobError, match="Small size mismatch: declared 1000, actual 3"):
        adapter.store(ref, b"abc")

    class Sub(bytes):
        pass

    adapter.store(small_ref(b"sub"), Sub(b"sub"))
    for wrong in (bytearray(data), "text"):
        with pytest.raises(TypeError, match="'bytes'"):
            adapter.store(ref, wrong)
    with pytest.raises(TypeError, match="is not an instance of 'BlobRef'"):
        adapter.fetch(ref.encode())


def test_tree_store_repair_after_lost_chunk_files(tmp_path):
    redex = Redex(persistent_dir=str(tmp_path))
    a = ZereBlobAdapter(redex, "rs", persistent=True)
    data = os.urandom(6 * 4 * 1024 * 1024 + 12345)
    with pytest.raises(TypeError):
        a.store_stream_tree_from_bytes(data, Encoding.reed_solomon(6, 3))
    with pytest.raises(BlobError, match="empty stream"):
        a.store_stream_tree_from_bytes(b"")
    with pytest.raises(BlobError, match="k must be >= 1"):
        a.store_stream_tree_from_bytes(b"x", encoding=Encoding.reed_solomon(0, 3))
    plain = a.store_stream_tree_from_bytes(b"abc" * 1000)
    assert plain.is_tree and a.fetch_range(plain, 0, 3000) == b"abc" * 1000
    ref = a.store_stream_tree_from_bytes(data, encoding=Encoding.reed_solomon(6, 3))
    assert ref.is_tree and ref.size == len(data)
    healthy = a.repair_blob(ref)
    assert list(healthy) == ["stripes_walked", "stripes_already_healthy", "stripes_repaired", "chunks_restored",
                             "stripes_unrecoverable", "replicated_stripes_skipped", "replicated_leaves_skipped"]
    assert healthy["stripes_walked"] >= 1 and healthy["chunks_restored"] == 0
    # Delete the files of two data chunks (chunk i is the i-th 4 MiB of the content, kept under its hash).
    mib4 = 4 * 1024 * 1024
    lost = [small_ref(data[i * mib4:(i + 1) * mib4]).hash.hex() for i in (1, 4)]
    chunk_dirs = [root for root, _dirs, _files in os.walk(tmp_path) if os.path.basename(root) in lost]
    assert len(chunk_dirs) == 2
    del a, redex
    for d in chunk_dirs:
        shutil.rmtree(d)
    b = ZereBlobAdapter(Redex(persistent_dir=str(tmp_path)), "rs", persistent=True)
    report = b.repair_blob(ref)
    assert report["chunks_restored"] >= 1 and report["stripes_unrecoverable"] == 0
    assert b.fetch_range(ref, 0, len(data)) == data


def test_persistent_store_survives_sigkill(tmp_path):
    code = textwrap.dedent(f"""
        import os, sys
        from qel._qel import Redex, ZereBlobAdapter, BlobRef, register_blob_adapter, blob_publish
        class Sink:
            def store(self, r, d): pass
        register_blob_adapter("s", Sink())
        data = bytes(range(256)) * 40
        ref = BlobRef.from_encoded(blob_publish("s", "zere://k", data))
        a = ZereBlobAdapter(Redex(persistent_dir={str(tmp_path)!r}), "p", persistent=True)
        a.store(ref, data)
        sys.stdout.buffer.write(ref.encode().hex().encode() + b"\\n")
        sys.stdout.flush()
        import time
        time.sleep(60)  # the child holds its store until killed
    """)
    with subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, env=os.environ) as child:
        line = child.stdout.readline()
        child.send_signal(signal.SIGKILL)
    ref = BlobRef.from_encoded(bytes.fromhex(line.decode().strip()))
    a = ZereBlobAdapter(Redex(persistent_dir=str(tmp_path)), "p", persistent=True)
    assert a.exists(ref) and a.fetch(ref) == bytes(range(256)) * 40


def test_blocking_calls_release_the_interpreter_lock(adapter):
    data = os.urandom(8 * 1024 * 1024)
    ref = adapter.store_stream_tree_from_bytes(data)
    small = small_ref(data[:1000])
    adapter.store(small, data[:1000])
    for call in (lambda: adapter.fetch_range(ref, 0, len(data)), lambda: adapter.fetch(small),
                 lambda: adapter.exists(small), lambda: adapter.store(small, data[:1000]),
                 lambda: adapter.repair_blob(ref)):
        assert releases_lock(call, times=3, patience=2.0)


def test_async_twin_shares_the_core(adapter):
    twin = AsyncZereBlobAdapter(adapter)
    data = b"shared" * 50
    ref = small_ref(data)
    with pytest.raises(RuntimeError):
        twin.fetch(ref)  # no running loop
    with pytest.raises(TypeError):
        twin.fetch(b"not a ref")
    with pytest.raises(TypeError):
        AsyncZereBlobAdapter(ref)

    async def run():
        with pytest.raises(TypeError):
            twin.store(ref, bytearray(data))
        with pytest.raises(OverflowError):
            twin.fetch_range(ref, -1, 2)
        assert await twin.store(ref, data) is None
        assert await twin.exists(ref) is True
        assert await twin.fetch(ref) == data
        assert await twin.fetch_range(ref, 1, 4) == data[1:4]
        with pytest.raises(BlobError, match="range.start"):
            await twin.fetch_range(ref, 4, 1)
        tree = adapter.store_stream_tree_from_bytes(b"q" * 5000, encoding=Encoding.reed_solomon(2, 1))
        rep = await twin.repair_blob(tree)
        assert isinstance(rep, tuple) and len(rep) == 7 and all(isinstance(x, int) for x in rep)
        assert rep == tuple(adapter.repair_blob(tree).values())
        # A cancelled fetch leaves the adapter usable.
        pending = twin.fetch(ref)
        pending.cancel()
        with pytest.raises(asyncio.CancelledError):
            await pending
        assert await twin.fetch(ref) == data

    asyncio.run(run())
    assert adapter.fetch(ref) == data
    assert twin.prometheus_text() == adapter.prometheus_text()
    assert twin.tree_node_cache_stats() is None
