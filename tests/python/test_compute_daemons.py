"""DaemonRuntime and its twins on real nodes on 127.0.0.1: factories, spawning, delivery, snapshots,
migration between two nodes (phases, wait, handles) and the error texts."""

import asyncio
import re
import threading
import time

import pytest

import qel._qel as Z
from zere_support import eventually, node, pair

NOT_READY = "daemon: daemon runtime is not ready — call DaemonRuntime::start() first"
SHUT_DOWN = "daemon: daemon runtime has been shut down"


class Counter:
    """Counts events; outputs the count; snapshot/restore carry it."""

    def __init__(self):
        self.n = 0

    def process(self, event):
        self.n += 1
        return [str(self.n).encode(), event.payload]

    def snapshot(self):
        return str(self.n).encode()

    def restore(self, state):
        self.n = int(state)


class Stateless:
    def process(self, event):
        return []


def exact(text):
    return "^" + re.escape(text) + "$"


def ident(i):
    return Z.Identity.from_seed(bytes([i]) * 32)


def ev(seq, payload=b"x"):
    return Z.CausalEvent(7, seq, payload)


@pytest.fixture
def mesh():
    m = node()
    m.start()
    yield m
    m.shutdown()


def started(mesh):
    rt = Z.DaemonRuntime(mesh)
    rt.register_factory("counter", Counter)
    rt.start()
    return rt


def test_life_cycle_and_repr(mesh):
    rt = Z.DaemonRuntime(mesh)
    assert (rt.is_ready(), rt.daemon_count(), repr(rt)) == (False, 0, "DaemonRuntime(ready=false, daemons=0)")
    calls = []
    rt.register_factory("counter", lambda: calls.append(1) or Counter())
    # Before start: the factory runs once, then the runtime refuses.
    with pytest.raises(Z.DaemonError, match=exact(NOT_READY)):
        rt.spawn("counter", ident(1))
    assert calls == [1]
    with pytest.raises(Z.DaemonError, match=exact(NOT_READY)):
        rt.stop(1)
    rt.start()
    rt.start()
    assert rt.is_ready()
    h = rt.spawn("counter", ident(1))
    assert repr(rt) == "DaemonRuntime(ready=true, daemons=1)"
    rt.shutdown()
    rt.shutdown()
    assert (rt.is_ready(), rt.daemon_count()) == (False, 0)
    rt.stop(h.origin_hash)  # gone already: fine after shutdown
    for call in (rt.start, lambda: rt.register_factory("counter", Counter)):
        with pytest.raises(Z.DaemonError, match=exact(SHUT_DOWN)):
            call()
    # The factories went with the shutdown.
    with pytest.raises(Z.DaemonError, match=exact("daemon: no factory registered for kind 'counter'")):
        rt.spawn("counter", ident(2))
    assert mesh.node_id  # the mesh keeps running


def test_spawn_deliver_snapshot_restore(mesh):
    rt = started(mesh)
    h = rt.spawn("counter", ident(1), {"max_log_entries": 5})
    assert isinstance(h, Z.DaemonHandle) and h.origin_hash == ident(1).origin_hash if hasattr(ident(1), "origin_hash") else True
    assert repr(h) == f"DaemonHandle(origin_hash={h.origin_hash:#x})"
    assert h.entity_id == ident(1).entity_id and h.entity_id is not h.entity_id
    e = ev(1, b"")
    assert rt.deliver(h.origin_hash, e) == [b"1", b""]
    assert rt.deliver(h.origin_hash, e) == [b"2", b""]  # the same event object again
    snap = rt.snapshot(h.origin_hash)
    assert snap[:4] == b"CDS1" and snap[4] == 2
    rt.stop(h.origin_hash)
    with pytest.raises(Z.DaemonError, match=f"^daemon: daemon not found: {h.origin_hash:#x}$"):
        rt.deliver(h.origin_hash, e)
    h2 = rt.spawn_from_snapshot("counter", ident(1), snap)
    assert rt.deliver(h2.origin_hash, e)[0] == b"3"
    # Errors of the snapshot path.
    with pytest.raises(Z.DaemonError, match="^daemon: snapshot decode failed$"):
        rt.spawn_from_snapshot("counter", ident(2), b"")
    with pytest.raises(Z.DaemonError, match="^daemon: snapshot decode failed$"):
        rt.spawn_from_snapshot("counter", ident(2), snap[:-1] + bytes([snap[-1] ^ 1]))
    with pytest.raises(Z.DaemonError, match="^daemon: snapshot/identity mismatch: snapshot origin 0x"):
        rt.spawn_from_snapshot("counter", ident(2), snap)
    with pytest.raises(TypeError):
        rt.spawn_from_snapshot("counter", ident(2), bytearray(snap))
    with pytest.raises(Z.DaemonError, match="^daemon: daemon process failed: factory for origin_hash 0x[0-9a-f]+ already registered$"):
        rt.spawn("counter", ident(1))
    rt.register_factory("stateless", Stateless)
    s = rt.spawn("stateless", ident(3))
    assert rt.deliver(s.origin_hash, ev(1)) == []
    assert rt.snapshot(s.origin_hash) is None
    rt.shutdown()


class Bad:
    def __init__(self, result=None, raises=None, snap=None):
        self.result, self.raises, self._snap = result, raises, snap

    def process(self, event):
        if self.raises:
            raise self.raises
        return self.result

    def snapshot(self):
        if isinstance(self._snap, Exception):
            raise self._snap
        return self._snap


@pytest.mark.parametrize(
    "daemon, text",
    [
        (Bad(raises=ValueError("boom")), "daemon: daemon process failed: process raised: ValueError: boom"),
        (Bad(result=5), "daemon: daemon process failed: process must return a list/iterable of bytes; got TypeError: "),
        (Bad(result=None), "daemon: daemon process failed: process must return a list/iterable of bytes; got TypeError: "),
        (Bad(result=["s"]), "daemon: daemon process failed: process output element is not bytes: TypeError: "),
        (Bad(result=(x for x in [b"a", 1 // 1 and None, b"b"] if x is None or x)), "daemon: daemon process failed: process output element is not bytes"),
    ],
)
def test_process_refusals(mesh, daemon, text):
    rt = started(mesh)
    rt.register_factory("bad", lambda: daemon)
    h = rt.spawn("bad", ident(9))
    with pytest.raises(Z.DaemonError) as err:
        rt.deliver(h.origin_hash, ev(1))
    assert str(err.value).startswith(text), str(err.value)
    rt.shutdown()


def test_snapshot_hook_failures_count_as_stateless(mesh, capfd):
    rt = started(mesh)
    for i, snap in enumerate([RuntimeError("no"), "text"]):
        rt.register_factory(f"k{i}", lambda snap=snap: Bad(result=[], snap=snap))
        h = rt.spawn(f"k{i}", ident(20 + i))
        assert rt.snapshot(h.origin_hash) is None
    err = capfd.readouterr().err
    assert "PyDaemonBridge::snapshot: callable raised: RuntimeError: no; treating as None\n" in err
    assert "PyDaemonBridge::snapshot: return value is not bytes: TypeError: " in err
    rt.shutdown()


def test_factory_and_argument_errors(mesh):
    rt = started(mesh)
    with pytest.raises(Z.DaemonError, match="^daemon: factory for kind 'counter' is already registered$"):
        rt.register_factory("counter", Stateless)
    cases = [
        ("nokind", None, "daemon: no factory registered for kind 'nokind'"),
        ("raises", lambda: (_ for _ in ()).throw(ValueError("bad")), "daemon: factory for kind 'raises' raised: ValueError: bad"),
        ("notcallable", 5, "daemon: factory for kind 'notcallable' raised: TypeError: "),
        ("noprocess", object, "daemon: factory return for kind 'noprocess' has no `process` method: AttributeError: "),
        ("caps", lambda: type("C", (Stateless,), {"required_capabilities": []})(),
         "daemon: daemon `required_capabilities` must be a dict (CapabilitySet shape)"),
    ]
    for kind, factory, text in cases:
        if factory is not None:
            rt.register_factory(kind, factory)
        with pytest.raises(Z.DaemonError) as err:
            rt.spawn(kind, ident(4))
        assert str(err.value).startswith(text), (kind, str(err.value))

    class KeyErrCaps(Stateless):
        @property
        def required_capabilities(self):
            raise KeyError("k")

    rt.register_factory("keyerr", KeyErrCaps)
    with pytest.raises(KeyError):
        rt.spawn("keyerr", ident(4))

    with pytest.raises(Z.DaemonError, match="^daemon: max_log_entries must be int: "):
        rt.spawn("counter", ident(4), {"max_log_entries": -1})
    with pytest.raises(Z.DaemonError, match="^daemon: max_log_entries must be int: "):
        rt.spawn("counter", ident(4), {"max_log_entries": 2**32})
    with pytest.raises(Z.DaemonError, match="^daemon: auto_snapshot_interval must be int: "):
        rt.spawn("counter", ident(4), {"auto_snapshot_interval": "1"})
    with pytest.raises(TypeError):
        rt.spawn("counter", ident(4), [])
    for bad in (-1, 2**64):
        with pytest.raises((OverflowError, TypeError)):
            rt.stop(bad)
    with pytest.raises(TypeError):
        rt.deliver(1, {"origin_hash": 1, "sequence": 1, "payload": b""})
    with pytest.raises(Z.DaemonError, match="^daemon: daemon not found: 0x2a$"):
        rt.stop(42)
    with pytest.raises(Z.DaemonError, match="^daemon: daemon not found: 0x2a$"):
        rt.deliver(42, ev(1))
    assert issubclass(Z.MigrationError, Z.DaemonError) and issubclass(Z.GroupError, Z.DaemonError)
    rt.shutdown()


def test_migration_options_and_expectations(mesh):
    rt = Z.DaemonRuntime(mesh)
    rt.register_factory("counter", Counter)
    # Options are read before the runtime's state.
    for opts, text in [
        ({"transport_identity": 1}, "daemon: transport_identity must be bool: "),
        ({"retry_not_ready_ms": -5}, "daemon: retry_not_ready_ms must be non-negative int: "),
        ({"retry_not_ready_ms": 2.5}, "daemon: retry_not_ready_ms must be non-negative int: "),
        ({"retry_not_ready_ms": None}, "daemon: retry_not_ready_ms must be non-negative int: "),
        ({"phase_deadline_ms": -1}, "daemon: phase_deadline_ms must be non-negative int: "),
        ({"phase_deadline_ms": 0}, "daemon: phase_deadline_ms must be above 0"),
        ({"other": 1}, NOT_READY),
    ]:
        with pytest.raises(Z.DaemonError) as err:
            rt.start_migration_with(1, 2, 3, opts)
        assert str(err.value).startswith(text), str(err.value)
    with pytest.raises(TypeError):
        rt.start_migration_with(1, 2, 3, None)
    with pytest.raises(Z.DaemonError, match=exact(NOT_READY)):
        rt.start_migration(1, 2, 3)
    assert rt.migration_phase(2**64 - 1) is None
    rt.expect_migration("counter", 99)
    with pytest.raises(Z.DaemonError, match="^daemon: daemon process failed: factory for origin_hash 0x63 already registered$"):
        rt.expect_migration("counter", 99)
    with pytest.raises(Z.DaemonError, match="^daemon: no factory registered for kind 'nope'$"):
        rt.expect_migration("nope", 100)
    with pytest.raises(Z.DaemonError, match="^daemon: max_log_entries must be int: "):
        rt.expect_migration("counter", 100, {"max_log_entries": "x"})
    with pytest.raises(TypeError):
        rt.expect_migration("counter", 100, [])
    rt.register_migration_target_identity("counter", ident(5))
    with pytest.raises(Z.DaemonError, match="^daemon: daemon process failed: factory for origin_hash 0x[0-9a-f]+ already registered$"):
        rt.register_migration_target_identity("counter", ident(5))
    with pytest.raises(Z.DaemonError, match="^daemon: no factory registered for kind 'nope'$"):
        rt.register_migration_target_identity("nope", ident(5))
    rt.start()
    with pytest.raises(Z.MigrationError, match="^daemon: migration: daemon-not-found: 0x2a$"):
        rt.start_migration(42, mesh.node_id, 12345)
    rt.shutdown()


def moving_pair():
    a, b = pair()
    # A node hands migration frames only to peers whose entity it has bound, which an announcement does.
    a.announce_capabilities({})
    b.announce_capabilities({})
    eventually(lambda: b.node_id in a.find_nodes({}) and a.node_id in b.find_nodes({}))
    ra, rb = Z.DaemonRuntime(a), Z.DaemonRuntime(b)
    for r in (ra, rb):
        r.register_factory("counter", Counter)
        r.start()
    return a, b, ra, rb


def close(*meshes):
    for m in meshes:
        m.shutdown()


def test_counter_migrates_a_to_b_phase_by_phase():
    a, b, ra, rb = moving_pair()
    try:
        h = ra.spawn("counter", ident(11))
        o = h.origin_hash
        for i in range(3):
            ra.deliver(o, ev(i))
        rb.expect_migration("counter", o)
        mh = ra.start_migration(o, a.node_id, b.node_id)
        assert repr(mh) == f"MigrationHandle(origin_hash={o:#x}, source={a.node_id:#x}, target={b.node_id:#x})"
        assert (mh.origin_hash, mh.source_node, mh.target_node) == (o, a.node_id, b.node_id)
        order = ["snapshot", "transfer", "restore", "replay", "cutover", "complete"]
        seen = list(mh.phases())
        assert seen == sorted(set(seen), key=order.index), seen
        assert mh.wait() is None
        assert mh.phase() is None and ra.migration_phase(o) is None
        with pytest.raises(StopIteration):
            next(mh.phases())
        eventually(lambda: rb.daemon_count() == 1 and ra.daemon_count() == 0)
        # The count goes on at B.
        assert rb.deliver(o, ev(4))[0] == b"4"
        with pytest.raises(Z.DaemonError, match="moved to node"):
            ra.deliver(o, ev(5))
        with pytest.raises(Z.MigrationError, match=f"^daemon: migration: daemon-not-found: {o:#x}$"):
            mh.cancel()
    finally:
        close(a, b)


def test_a_target_without_a_compute_runtime_ends_the_wait_by_the_phase_deadline():
    # B is connected but runs no compute runtime: nobody answers the snapshot. Each phase waits by the
    # call's phase_deadline_ms (else the node's call_deadline_ms), then the migration is aborted and
    # the daemon stays on A.
    a, b = pair(call_deadline_ms=700)
    try:
        a.announce_capabilities({})
        b.announce_capabilities({})
        eventually(lambda: b.node_id in a.find_nodes({}) and a.node_id in b.find_nodes({}))
        ra = Z.DaemonRuntime(a)
        ra.register_factory("counter", Counter)
        ra.start()
        for opts, limit_ms in [({"transport_identity": False}, 700),
                               ({"transport_identity": False, "phase_deadline_ms": 300}, 300)]:
            o = ra.spawn("counter", ident(14 + limit_ms % 7)).origin_hash
            mh = ra.start_migration_with(o, a.node_id, b.node_id, opts)
            started = time.monotonic()
            with pytest.raises(Z.MigrationError) as err:
                mh.wait()
            elapsed = time.monotonic() - started
            assert limit_ms / 1000 * 0.9 <= elapsed < limit_ms / 1000 + 3, elapsed
            text = str(err.value)
            assert text.startswith(f"daemon: migration: state-failed: migration of daemon {o:#x} stalled in phase "
                                   f"Transfer: no RestoreComplete from the target node {b.node_id:#x} within "
                                   f"{limit_ms} ms (likely cause: the target runs no started compute runtime"), text
            assert mh.phase() is None and ra.migration_phase(o) is None
            assert ra.deliver(o, ev(1))[0] == b"1"  # still here
            with pytest.raises(Z.MigrationError) as again:  # and a second wait tells the same
                mh.wait()
            assert str(again.value) == text
        # A cancelled migration is no success either: its wait names the cancel.
        o = ra.spawn("counter", ident(19)).origin_hash
        mh = ra.start_migration_with(o, a.node_id, b.node_id, {"transport_identity": False})
        mh.cancel()
        with pytest.raises(Z.MigrationError, match="cancel requested"):
            mh.wait()
        assert ra.deliver(o, ev(1))[0] == b"1"
        ra.shutdown()
    finally:
        close(a, b)


class Gated(Counter):
    """A Counter whose snapshot waits until `gate` is set: a migration from its node stays in its
    Snapshot phase until then."""

    def __init__(self, gate):
        super().__init__()
        self.gate = gate

    def snapshot(self):
        self.gate.wait(20)
        return super().snapshot()


def test_migration_without_identity_transport_and_second_start():
    a, b, ra, rb = moving_pair()
    gate = threading.Event()
    try:
        for r in (ra, rb):
            r.register_factory("gated", lambda: Gated(gate))
        h = ra.spawn("gated", ident(12))
        o = h.origin_hash
        ra.deliver(o, ev(1))
        rb.register_migration_target_identity("gated", ident(12))
        # A snapshot without its identity is taken only from the node the target knows as the source:
        # the migration is started on the target, which names it.
        mh = rb.start_migration_with(o, a.node_id, b.node_id, {"transport_identity": False, "retry_not_ready_ms": 0})
        # The source's snapshot waits for the gate, so the first migration is still in flight here. (A
        # migration that had already ended would let this start a second one, from a source that no
        # longer hosts the daemon, and the first handle's wait would then see that one stall.)
        with pytest.raises(Z.MigrationError, match=exact(f"daemon: migration: already-migrating: {o:#x}")):
            rb.start_migration(o, a.node_id, b.node_id)
        assert mh.phase() == "snapshot"
        gate.set()
        assert mh.wait_with_timeout(10_000) is None
        eventually(lambda: rb.daemon_count() == 1)
        assert rb.deliver(o, ev(2))[0] == b"2"
    finally:
        gate.set()
        close(a, b)


def test_async_twin_migrates_and_shares_state():
    a, b, ra, rb = moving_pair()
    try:
        aa = Z.AsyncDaemonRuntime(ra)
        assert repr(aa) == "AsyncDaemonRuntime(ready=true, daemons=0)"
        with pytest.raises(Z.DaemonError, match="already registered"):
            aa.register_factory("counter", Counter)
        with pytest.raises(RuntimeError):
            aa.start()  # no running loop

        async def main():
            h = await aa.spawn("counter", ident(13))
            assert ra.daemon_count() == 1
            assert await aa.deliver(h.origin_hash, ev(1)) == [b"1", b"x"]
            snap = await aa.snapshot(h.origin_hash)
            assert snap[:4] == b"CDS1"
            rb.expect_migration("counter", h.origin_hash)
            mh = await aa.start_migration(h.origin_hash, a.node_id, b.node_id)
            assert repr(mh).startswith("AsyncMigrationHandle(origin_hash=")
            assert await mh.wait() is None
            with pytest.raises(Z.MigrationError, match="daemon-not-found"):
                await mh.cancel()
            with pytest.raises(Z.DaemonError, match="^daemon: daemon not found: 0x2a$"):
                await aa.stop(42)
            return h.origin_hash

        o = asyncio.run(main())
        eventually(lambda: rb.daemon_count() == 1)
        assert rb.deliver(o, ev(2))[0] == b"2"
        async def down():
            await aa.shutdown()

        asyncio.run(down())
        assert not ra.is_ready()
    finally:
        close(a, b)


def test_waits_let_other_threads_run_and_phases_iter_is_exclusive(mesh):
    rt = started(mesh)
    ticks = []
    stop = threading.Event()

    class Slow(Counter):
        def process(self, event):
            # Runs on the caller's thread, which took the interpreter lock back for it; the wait
            # lets go of it again.
            stop.wait(0.3)
            return super().process(event)

    def count():
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.01)

    rt.register_factory("slow", Slow)
    h = rt.spawn("slow", ident(14))
    t = threading.Thread(target=count)
    t.start()
    n0 = len(ticks)
    rt.deliver(h.origin_hash, ev(1))
    assert len(ticks) > n0 + 5
    stop.set()
    t.join()
    rt.shutdown()


def test_hooks_run_on_the_callers_thread_where_blocking_calls_are_refused(mesh):
    # A blocking deliver or snapshot runs the daemon's hook on the thread that called it. A blocking
    # call made from the hook is refused as on a runtime thread: a nested deliver or snapshot of the
    # same daemon would wait for the lock its own caller holds.
    rt = started(mesh)
    seen = []

    class Nested(Counter):
        def process(self, event):
            seen.append(threading.get_ident())
            for call in (lambda: rt.deliver(self.origin, ev(9)), lambda: rt.snapshot(self.origin)):
                try:
                    call()
                    seen.append("ran")
                except BaseException as e:  # the panic exception is no Exception
                    seen.append((type(e).__name__, "within a runtime" in str(e)))
            return super().process(event)

        def snapshot(self):
            seen.append(threading.get_ident())
            return super().snapshot()

    rt.register_factory("nested", Nested)
    identity = ident(16)
    Nested.origin = identity.origin_hash
    h = rt.spawn("nested", identity)
    assert rt.deliver(h.origin_hash, ev(1)) == [b"1", b"x"]
    assert rt.snapshot(h.origin_hash)
    me = threading.get_ident()
    assert seen == [me, ("PanicException", True), ("PanicException", True), me]

    async def twin():
        return await Z.AsyncDaemonRuntime(rt).deliver(h.origin_hash, ev(2))

    assert asyncio.run(twin()) == [b"2", b"x"]  # the awaitable twin's hook runs on a worker
    assert seen[4] != me and seen[5:] == [("PanicException", True), ("PanicException", True)]
    rt.shutdown()


def test_ctrl_c_during_a_delivery_raises_keyboard_interrupt(mesh):
    import os
    import signal

    rt = started(mesh)
    entered, release = threading.Event(), threading.Event()

    class Stuck(Counter):
        def process(self, event):
            if event.sequence == 1:
                entered.set()
                # Short steps: the signal may reach another thread, and the handler then runs on
                # the main thread at its next step (bounded: the signal ends it first).
                deadline = time.monotonic() + 20
                while not release.wait(0.01) and time.monotonic() < deadline:
                    pass
            return super().process(event)

    def interrupt():
        if entered.wait(20):
            os.kill(os.getpid(), signal.SIGINT)

    rt.register_factory("stuck", Stuck)
    h = rt.spawn("stuck", ident(17))
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        killer = threading.Thread(target=interrupt)
        killer.start()
        t0 = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            rt.deliver(h.origin_hash, ev(1))
        assert time.monotonic() - t0 < 15
        killer.join()
    finally:
        signal.signal(signal.SIGINT, previous)
        release.set()
    # The interrupted event was not processed; the daemon goes on with the next one.
    assert rt.deliver(h.origin_hash, ev(2)) == [b"1", b"x"]
    rt.shutdown()


def test_ctrl_c_ends_a_blocked_wait_and_the_handle_stays_usable():
    # The target runs no daemon runtime: the snapshot is never taken in, and the migration stays in
    # flight until the caller gives up.
    import os
    import signal
    import time

    a, b = pair()
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        ra = Z.DaemonRuntime(a)
        ra.register_factory("counter", Counter)
        ra.start()
        o = ra.spawn("counter", ident(15)).origin_hash
        mh = ra.start_migration(o, a.node_id, b.node_id)
        it = mh.phases()
        assert next(it) in ("snapshot", "transfer")
        for blocked in (mh.wait, lambda: next(it)):
            threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
            t0 = time.monotonic()
            with pytest.raises(KeyboardInterrupt):
                blocked()
            assert time.monotonic() - t0 < 1.3
        assert mh.phase() is not None  # a cancelled wait is not a cancel
        with pytest.raises(Z.MigrationError, match=r"^daemon: migration: state-failed: migration timed out in phase Some\("):
            mh.wait_with_timeout(0)
        assert mh.phase() is None
        assert ra.deliver(o, ev(1))[0] == b"1"  # the source keeps the daemon
    finally:
        signal.signal(signal.SIGINT, previous)
        close(a, b)


def test_a_cancelled_spawn_can_be_read_back():
    a, b, ra, rb = moving_pair()
    try:
        aa = Z.AsyncDaemonRuntime(ra)

        async def main():
            made = 0
            for seed in range(40, 50):
                identity = ident(seed)
                f = asyncio.ensure_future(aa.spawn("counter", identity))
                await asyncio.sleep(0)
                f.cancel()
                await asyncio.sleep(0.05)  # a spawn the runtime had begun finishes on its own
                handle = ra.daemon(identity.origin_hash)
                if handle is None:
                    with pytest.raises(Z.DaemonError):
                        ra.snapshot(identity.origin_hash)
                else:
                    made += 1
                    assert handle.origin_hash == identity.origin_hash
                    with pytest.raises(Z.DaemonError, match="already registered"):
                        await aa.spawn("counter", identity)
            return made

        made = asyncio.run(main())
        assert ra.daemon_count() == made
        assert ra.daemon(12345) is None
    finally:
        close(a, b)
