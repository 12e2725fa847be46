"""The aggregator clients (registry and fold query, blocking and awaitable) against a fake aggregator
daemon: a helper process serving "aggregator.registry" and "fold.query" on a node of its own, on
127.0.0.1."""

import asyncio
import os
import pathlib
import subprocess
import time

import pytest

from qel import QelZere
from qel._qel import (
    AsyncFoldQueryClient,
    AsyncRegistryClient,
    DuplicateGroupName,
    FoldQueryClient,
    FoldQueryClientError,
    RegistryClient,
    RegistryClientError,
    SpawnNotSupported,
    SpawnRejected,
    UnknownFoldKind,
    UnknownTemplate,
)

from zere_support import Counter

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The fake daemon's mesh key.
PSK = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"


def _daemon_path():
    for entry in os.environ.get("PYTHONPATH", "").split(os.pathsep):
        if entry:
            cand = pathlib.Path(entry).parent / "tests" / "aggregator_fake_daemon"
            if cand.exists():
                return cand
    for cand in sorted(ROOT.glob("build*/tests/aggregator_fake_daemon")):
        return cand
    raise RuntimeError("aggregator_fake_daemon is not built (target aggregator_fake_daemon)")


class Daemon:
    def __init__(self):
        self.mesh = QelZere("127.0.0.1:0", PSK, identity_seed=bytes([7]) * 32)
        self.proc = subprocess.Popen([str(_daemon_path()), str(self.mesh.node_id), self.mesh.entity_id.hex()],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        port, key, node_id = self.proc.stdout.readline().split()
        self.node_id = int(node_id)
        self.mesh.connect(f"127.0.0.1:{port}", key, self.node_id)
        self.mesh.start()
        assert self.proc.stdout.readline().strip() == "ready"

    def close(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=20) == 0
        self.proc.stdout.close()
        self.mesh.shutdown()


@pytest.fixture(scope="module")
def daemon():
    d = Daemon()
    yield d
    d.close()


def run(make):
    """Runs make() inside a fresh event loop and awaits what it returns (awaitables need a running loop)."""

    async def main():
        return await make()

    return asyncio.run(main())


def test_exception_families():
    assert UnknownFoldKind.__mro__ == (UnknownFoldKind, FoldQueryClientError, Exception, BaseException, object)
    for sub in (UnknownTemplate, DuplicateGroupName, SpawnRejected, SpawnNotSupported):
        assert sub.__bases__ == (RegistryClientError,) and sub.__module__ == "_qel"
    assert RegistryClientError.__bases__ == (Exception,)


def test_spawn_list_unregister(daemon):
    c = RegistryClient(daemon.mesh)
    assert c.list(daemon.node_id) == []
    g = c.spawn(daemon.node_id, "t", "alpha", 2)
    assert list(g) == ["name", "group_seed_fingerprint_hex", "replicas"]
    assert g["name"] == "alpha" and len(g["group_seed_fingerprint_hex"]) == 16
    assert len(g["replicas"]) == 2
    assert list(g["replicas"][0]) == ["generation", "healthy", "diagnostic", "placement_node_id"]
    c.spawn(target_node_id=daemon.node_id, template_name="t", group_name="beta", replica_count=0)
    assert [x["name"] for x in c.list(daemon.node_id)] == ["alpha", "beta"]
    assert c.unregister(daemon.node_id, "alpha") is True
    assert c.unregister(daemon.node_id, "alpha") is False
    assert c.unregister(daemon.node_id, "beta") is True


@pytest.mark.parametrize(
    "template, group, cls, kind, detail",
    [
        ("readonly", "g1", SpawnNotSupported, "spawn-not-supported", "daemon is read-only"),
        ("nope", "g1", UnknownTemplate, "unknown-template", "nope"),
        ("t", "g-big", SpawnRejected, "spawn-rejected", "quota"),
        ("scale-rejected", "g1", RegistryClientError, "scale-rejected", "busy"),
        ("scale-unsupported", "g1", RegistryClientError, "scale-not-supported", "daemon doesn't accept dynamic scale"),
        ("operator", "g1", RegistryClientError, "unauthorized",
         "caller is not an operator of the target daemon's registry"),
        ("decode", "g1", RegistryClientError, "codec", "server-decode: bad body"),
        ("nul-reason", "g1", SpawnRejected, "spawn-rejected", "a\0b"),
    ],
)
def test_registry_refusals(daemon, template, group, cls, kind, detail):
    c = RegistryClient(daemon.mesh)
    count = 9 if group == "g-big" else 1
    for attempt in (lambda: c.spawn(daemon.node_id, template, group, count),
                    lambda: run(lambda: AsyncRegistryClient(c).spawn(daemon.node_id, template, group, count))):
        with pytest.raises(cls) as e:
            attempt()
        assert type(e.value) is cls
        assert (e.value.kind, e.value.server_detail) == (kind, detail)
        assert e.value.args == (f"agg:{kind}: {detail}",)


def test_duplicate_and_unknown_group(daemon):
    c = RegistryClient(daemon.mesh)
    c.spawn(daemon.node_id, "t", "dup", 1)
    with pytest.raises(DuplicateGroupName) as e:
        c.spawn(daemon.node_id, "t", "dup", 1)
    assert e.value.kind == "duplicate-group-name"
    with pytest.raises(RegistryClientError) as e:
        c.unregister(daemon.node_id, "locked")
    assert type(e.value) is RegistryClientError and e.value.kind == "unknown-group"
    with pytest.raises(RegistryClientError) as e:
        c.spawn(daemon.node_id, "wrong-kind", "x", 1)  # an answer of another kind
    assert e.value.kind == "codec"
    assert c.unregister(daemon.node_id, "dup")


def test_argument_errors_send_nothing(daemon):
    c = FoldQueryClient(daemon.mesh)
    r = RegistryClient(daemon.mesh)
    before = c.query_summarize_now(daemon.node_id, 3)[0]["generation"]
    with pytest.raises(OverflowError):
        r.spawn(daemon.node_id, "t", "g", 256)
    with pytest.raises(OverflowError):
        r.spawn(daemon.node_id, "t", "g", -1)
    with pytest.raises(OverflowError):
        c.query_latest(daemon.node_id, 65536)
    with pytest.raises(OverflowError):
        c.query_latest(-1, 3)
    with pytest.raises(TypeError):
        r.spawn(daemon.node_id, b"t", "g", 1)
    with pytest.raises(OverflowError):
        run(lambda: AsyncRegistryClient(r).spawn(daemon.node_id, "t", "g", 256))
    with pytest.raises(TypeError):
        AsyncRegistryClient(daemon.mesh)
    with pytest.raises(TypeError):
        AsyncFoldQueryClient(r)
    with pytest.raises(TypeError):
        RegistryClient(r)
    # Nothing reached the daemon: its fold counter moved by exactly the one request below.
    assert c.query_summarize_now(daemon.node_id, 3)[0]["generation"] == before + 1
    assert "g" not in [g["name"] for g in r.list(daemon.node_id)]
    with pytest.raises(RuntimeError):
        AsyncRegistryClient(r).list(daemon.node_id)  # no running loop in this thread


def test_fold_results_cache_and_ttl(daemon):
    c = FoldQueryClient(daemon.mesh)
    first = c.query_latest(daemon.node_id, 3)
    assert first[1] == {"fold_kind": 3, "source_subnet": "10.20", "generation": 9,
                        "buckets": [{"name": "gpu", "count": 4}, {"name": "cpu", "count": 11}]}
    assert first[0]["source_subnet"] == "global" and first[0]["buckets"] == []
    n = first[0]["generation"]
    assert c.query_latest(daemon.node_id, 3) == first  # within the 5 s TTL: from the cache
    assert c.query_summarize_now(daemon.node_id, 3)[0]["generation"] == n + 1  # always the wire
    assert c.query_latest(daemon.node_id, 3)[0]["generation"] == n  # the cache is untouched
    assert c.with_ttl(0) is c
    assert c.query_latest(daemon.node_id, 3)[0]["generation"] == n + 2  # TTL 0: neither read nor stored
    c.with_ttl(60000)
    assert c.query_latest(daemon.node_id, 3)[0]["generation"] == n  # the old entry counts again
    c.invalidate_target(daemon.node_id + 1)
    assert c.query_latest(daemon.node_id, 3)[0]["generation"] == n
    assert c.invalidate_target(daemon.node_id) is None
    assert c.query_latest(daemon.node_id, 3)[0]["generation"] == n + 3
    assert c.invalidate_cache() is None
    assert c.query_latest(daemon.node_id, 3)[0]["generation"] == n + 4
    assert c.query_latest(daemon.node_id, 5) == []


def test_fold_failures(daemon):
    c = FoldQueryClient(daemon.mesh)
    for kind, detail in ((7, "0x0007"), (65535, "0xffff")):
        with pytest.raises(UnknownFoldKind) as e:
            c.query_latest(daemon.node_id, kind)
        assert (e.value.kind, e.value.server_detail, str(e.value)) == ("unknown-kind", detail,
                                                                      f"agg:unknown-kind: {detail}")
    with pytest.raises(FoldQueryClientError) as e:
        c.query_summarize_now(daemon.node_id, 9)
    assert type(e.value) is FoldQueryClientError
    assert (e.value.kind, e.value.server_detail) == ("codec", "server-decode: bad mode")
    with pytest.raises(UnknownFoldKind):
        run(lambda: AsyncFoldQueryClient(c).query_latest(daemon.node_id, 7))


def test_twins_share_state_and_cache(daemon):
    c = FoldQueryClient(daemon.mesh)
    a = AsyncFoldQueryClient(c)
    assert repr(c).startswith("FoldQueryClient(inner=0x")
    assert repr(a) == "Async" + repr(c)
    other = AsyncFoldQueryClient.from_zere(daemon.mesh)
    assert repr(other) != "Async" + repr(c)
    got = run(lambda: a.query_latest(daemon.node_id, 3))
    assert c.query_latest(daemon.node_id, 3) == got  # the blocking twin hits the same cache
    n = got[0]["generation"]
    assert run(lambda: other.query_latest(daemon.node_id, 3))[0]["generation"] > n  # its own cache
    a.invalidate_target(daemon.node_id)
    assert c.query_latest(daemon.node_id, 3)[0]["generation"] > n
    assert a.with_ttl(0) is a
    m = c.query_latest(daemon.node_id, 3)[0]["generation"]
    assert c.query_latest(daemon.node_id, 3)[0]["generation"] == m + 1  # the TTL set on the twin applies

    r = RegistryClient(daemon.mesh)
    ar = AsyncRegistryClient(r)
    assert repr(ar) == "Async" + repr(r) and repr(r).startswith("RegistryClient(inner=0x")
    assert repr(AsyncRegistryClient.from_zere(daemon.mesh)) != repr(ar)


def test_spawn_not_awaited_still_sends(daemon):
    r = RegistryClient(daemon.mesh)

    def names():
        return [g["name"] for g in r.list(daemon.node_id)]

    async def fire():
        AsyncRegistryClient(r).spawn(daemon.node_id, "t", "unawaited", 1)
        # The loop stays alive until the registration shows (bounded), never awaiting the spawn itself.
        deadline = time.monotonic() + 10
        while "unawaited" not in await asyncio.to_thread(names) and time.monotonic() < deadline:
            await asyncio.sleep(0.01)

    asyncio.run(fire())
    assert "unawaited" in names()
    assert run(lambda: AsyncRegistryClient(r).unregister(daemon.node_id, "unawaited")) is True
    assert run(lambda: AsyncRegistryClient(r).unregister(daemon.node_id, "unawaited")) is False


def test_deadlines_shared_and_taken_at_call(daemon):
    """Runs last among the registry tests: "go-silent" makes the daemon stop answering the registry."""
    r = RegistryClient(daemon.mesh)
    ar = AsyncRegistryClient(r)
    with pytest.raises(SpawnRejected):
        r.spawn(daemon.node_id, "go-silent", "x", 1)
    with pytest.raises(OverflowError):
        r.with_deadline(-1)
    assert ar.with_deadline(250) is ar
    counter = Counter()
    with counter:
        n0 = counter.n
        start = time.monotonic()
        with pytest.raises(RegistryClientError) as e:
            r.list(daemon.node_id)  # the deadline set on the twin
        took = time.monotonic() - start
        advanced = counter.n > n0
    assert type(e.value) is RegistryClientError and e.value.kind == "transport"
    assert e.value.args == (f"agg:transport: {e.value.server_detail}",)
    assert 0.2 < took < 2.5
    assert advanced  # another thread ran while the call waited

    async def started_before_change():
        pending = asyncio.ensure_future(ar.list(daemon.node_id))  # starts with 250 ms
        await asyncio.sleep(0)
        r.with_deadline(2000)  # well apart from the 250 ms the pending call took
        t0 = time.monotonic()
        with pytest.raises(RegistryClientError):
            await pending
        return time.monotonic() - t0

    assert asyncio.run(started_before_change()) < 1.5
    start = time.monotonic()
    with pytest.raises(RegistryClientError):
        r.list(daemon.node_id)  # the 2000 ms set on the blocking client
    assert 1.7 < time.monotonic() - start < 5


def test_client_survives_shutdown_check_at_construction():
    m = QelZere("127.0.0.1:0", PSK)
    c = FoldQueryClient(m)
    m.shutdown()
    for cls in (RegistryClient, FoldQueryClient):
        with pytest.raises(RuntimeError, match="^ZereNode has been shut down$"):
            cls(m)
    for cls in (AsyncRegistryClient, AsyncFoldQueryClient):
        with pytest.raises(RuntimeError, match="^ZereNode has been shut down$"):
            cls.from_zere(m)
    with pytest.raises(FoldQueryClientError) as e:
        c.with_deadline(200).query_latest(12345, 3)  # built before: still issues its calls
    assert e.value.kind == "transport"
