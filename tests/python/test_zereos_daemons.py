"""ZereOS daemon SDK: a real ZereOS core on its own runtime, Python daemons registered in it, their
handles (control channel, log lines, metadata, graceful shutdown) and the awaitable twins."""

import asyncio
import threading
import time

import pytest

from qel import _qel as Z
from wait_support import eventually

SdkError = Z.ZereOsSdkError


class Counter:
    def __init__(self, name="counter"):
        self.calls = 0
        self._name = name

    def name(self):
        self.calls += 1
        return self._name

    def process(self, event):
        return None


def kind_of(excinfo):
    return excinfo.value.kind


@pytest.fixture
def sdk():
    s = Z.ZereOsDaemonSdk.start()
    yield s
    if "active=true" in repr(s):
        s.shutdown()


def test_error_type_carries_kind_and_message(sdk):
    with pytest.raises(SdkError) as e:
        sdk.register_daemon(object(), Z.Identity.generate())
    err = e.value
    assert err.kind == "invalid_daemon"
    assert err.message.startswith("daemon has no `name` attribute: AttributeError: ")
    assert err.args == ("<<meshos-sdk-kind:invalid_daemon>>" + err.message,)
    assert issubclass(SdkError, Exception) and not issubclass(SdkError, RuntimeError)


@pytest.mark.parametrize("config, kind, prefix", [
    ({"tick_interval_ms": None}, "invalid_config", "tick_interval_ms must be int: TypeError: "),
    ({"this_node": "a", "event_queue_capacity": "b"}, "invalid_config", "this_node must be int: "),
    ({"action_queue_capacity": -1}, "invalid_config", "action_queue_capacity must be int: OverflowError: "),
    ({"event_queue_capacity": 0}, "invalid_config", ""),
])
def test_start_refuses_bad_config(config, kind, prefix):
    with pytest.raises(SdkError) as e:
        Z.ZereOsDaemonSdk.start(config)
    assert e.value.kind == kind
    assert e.value.message.startswith(prefix)


def test_start_arguments_and_lifecycle():
    with pytest.raises(TypeError):
        Z.ZereOsDaemonSdk.start([])
    with pytest.raises(OverflowError):
        Z.ZereOsDaemonSdk.start(None, -1)
    with pytest.raises(TypeError):
        Z.ZereOsDaemonSdk()
    s = Z.ZereOsDaemonSdk.start({"this_node": 7, "other": "ignored"}, control_capacity=0)
    assert repr(s) == "ZereOsDaemonSdk(active=true, dropped_control_events=0)"
    assert s.dropped_control_events() == 0
    h = s.register_daemon(Counter(), Z.Identity.generate())
    assert h.metadata()["node_id"] == 7
    s.shutdown()
    assert repr(s) == "ZereOsDaemonSdk(active=false, dropped_control_events=0)"
    for call in (s.shutdown, s.dropped_control_events, lambda: s.register_daemon(Counter(), Z.Identity.generate())):
        with pytest.raises(SdkError) as e:
            call()
        assert (e.value.kind, e.value.message) == ("already_shutdown", "ZereOsDaemonSdk was already consumed by shutdown")
    assert s.__exit__(None, None, None) is False
    # The handle outlives the SDK's core: its log lines now find the loop gone.
    with pytest.raises(SdkError) as e:
        h.publish_log("info", "late")
    assert e.value.kind == "loop_closed"
    assert e.value.message == "ZereOS loop has exited; daemon log line dropped"


def test_context_manager_shuts_down_and_propagates():
    with pytest.raises(ValueError):
        with Z.ZereOsDaemonSdk.start() as s:
            assert "active=true" in repr(s)
            raise ValueError("inside")
    assert "active=false" in repr(s)


def test_registration_contract(sdk):
    ident = Z.Identity.generate()
    d = Counter()
    h = sdk.register_daemon(d, ident)
    assert d.calls == 1
    assert (h.daemon_id, h.daemon_name) == (ident.origin_hash, "counter")
    with pytest.raises(SdkError) as e:
        sdk.register_daemon(Counter(), ident)
    assert e.value.kind == "register_failed"

    class NoProcess:
        name = "x"

    class StrCaps(Counter):
        required_capabilities = "gpu"

    class DupCaps(Counter):
        def required_capabilities(self):
            return ("gpu", "gpu")
        snapshot = None
        process = 5  # registers: only calling it would fail

    class BadName:
        name = 3
        process = print

    with pytest.raises(SdkError) as e:
        sdk.register_daemon(NoProcess(), Z.Identity.generate())
    assert e.value.message.startswith("daemon has no `process` method: AttributeError: ")
    with pytest.raises(SdkError) as e:
        sdk.register_daemon(StrCaps(), Z.Identity.generate())
    assert e.value.kind == "invalid_daemon"
    assert e.value.message.startswith("required_capabilities must return a list/tuple of tag strings (or None): ")
    sdk.register_daemon(DupCaps(), Z.Identity.generate())
    with pytest.raises(TypeError):
        sdk.register_daemon(BadName(), Z.Identity.generate())
    with pytest.raises(TypeError):
        sdk.register_daemon(Counter(), "not an identity")


def test_dropping_a_handle_unregisters(sdk):
    ident = Z.Identity.generate()
    h = sdk.register_daemon(Counter(), ident)
    del h
    h = sdk.register_daemon(Counter(), ident)  # the id is free again
    assert "active=true" in repr(h)


def test_handle_repr_metadata_and_consumption(sdk):
    class Named(Counter):
        pass

    h = sdk.register_daemon(Named('in"gest'), Z.Identity.generate())
    assert repr(h) == f'ZereOsDaemonHandle(daemon_id={h.daemon_id:#x}, name="in\\"gest", active=true)'
    md = h.metadata()
    assert list(md) == ["node_id", "daemon_id", "daemon_name", "maintenance_state", "peers"]
    assert md["maintenance_state"] == {"kind": "Active"}
    assert (md["node_id"], md["daemon_id"], md["daemon_name"], md["peers"]) == (0, h.daemon_id, 'in"gest', {})
    assert h.refresh_metadata()["maintenance_state"] == {"kind": "Active"}
    assert h.try_next_control() is None

    start = time.monotonic()
    h.graceful_shutdown(grace_ms=300)
    assert time.monotonic() - start >= 0.29  # the daemon never leaves on its own: the whole grace
    assert repr(h).endswith("active=false)") and h.daemon_name == 'in"gest'
    consumed = [h.metadata, h.refresh_metadata, h.next_control, h.try_next_control, h.graceful_shutdown,
                lambda: h.publish_log("info", "x"), lambda: h.publish_capabilities(None), h.publish_capabilities]
    for call in consumed:
        with pytest.raises(SdkError) as e:
            call()
        assert (e.value.kind, e.value.message) == (
            "already_shutdown", "daemon handle was already consumed by graceful_shutdown")
    # Argument errors come first.
    with pytest.raises(SdkError) as e:
        h.publish_log("fatal", "x")
    assert e.value.kind == "invalid_log_level"
    with pytest.raises(TypeError):
        h.publish_capabilities([])
    assert h.__exit__(None, None, None) is False


def test_handle_with_block_does_not_suppress(sdk):
    h = sdk.register_daemon(Counter(), Z.Identity.generate())
    start = time.monotonic()
    with pytest.raises(KeyError):
        with h as bound:
            assert bound is h
            raise KeyError("x")
    assert time.monotonic() - start >= 4.9  # the default grace of 5 s
    assert "active=false" in repr(h)


@pytest.mark.parametrize("level, ok", [
    ("trace", True), ("DEBUG", True), ("Info", True), ("warn", True), ("WARNING", True), ("warning", True),
    ("Error", True), ("Warning", False), (" info", False), ("iNfO", False), ("fatal", False),
])
def test_log_levels(sdk, level, ok):
    h = sdk.register_daemon(Counter(), Z.Identity.generate())
    if ok:
        h.publish_log(level, "line")
        return
    with pytest.raises(SdkError) as e:
        h.publish_log(level, "line")
    assert e.value.kind == "invalid_log_level"
    assert e.value.message == "log level must be one of trace|debug|info|warn|error; got " + '"' + level + '"'


def test_publish_log_and_capabilities_arguments(sdk):
    h = sdk.register_daemon(Counter(), Z.Identity.generate())
    with pytest.raises(TypeError):
        h.publish_log("info", b"bytes")
    assert h.publish_capabilities() is None
    assert h.publish_capabilities({"tags": ["a"]}) is None
    with pytest.raises(TypeError):
        h.publish_capabilities(["tags"])
    with pytest.raises(SdkError) as e:
        h.publish_capabilities({"tags": 5})
    assert e.value.kind == "invalid_capabilities"


def test_publish_log_full_queue_drops():
    s = Z.ZereOsDaemonSdk.start({"event_queue_capacity": 1})
    h = s.register_daemon(Counter(), Z.Identity.generate())
    kinds = set()
    for i in range(20000):
        try:
            h.publish_log("info", f"line {i}")
        except SdkError as e:
            kinds.add((e.kind, e.message))
            break
    assert kinds == {("queue_full", "ZereOS event queue at capacity; daemon log line dropped")}
    s.shutdown()


def test_next_control_waits_without_the_interpreter_lock(sdk):
    h = sdk.register_daemon(Counter(), Z.Identity.generate())
    with pytest.raises(OverflowError):
        h.next_control(-1)
    with pytest.raises(TypeError):
        h.next_control("5")
    assert h.next_control(timeout_ms=0) is None
    count = [0]
    stop = threading.Event()

    def counting():
        while not stop.is_set():
            count[0] += 1

    t = threading.Thread(target=counting)
    t.start()
    start = time.monotonic()
    try:
        assert h.next_control(200) is None
    finally:
        stop.set()
        t.join()
    assert time.monotonic() - start >= 0.19
    assert count[0] > 1000


def wait_until_borrowed(probe, error, text, timeout=10.0):
    """Calls `probe` (a call that takes nothing while the handle is free) until it raises `error`
    naming `text`: the waiting call holds the handle from then on."""
    def borrowed():
        try:
            assert probe() is None, "the probe took an event"
        except error as e:
            if text in str(e) or text == getattr(e, "message", None):
                return True
            raise
        return False

    eventually(borrowed, timeout=timeout)


async def wait_until_borrowed_async(probe, error, text, timeout=10.0):
    deadline = time.monotonic() + timeout
    while True:
        try:
            assert probe() is None, "the probe took an event"
        except error as e:
            if text in str(e) or text == getattr(e, "message", None):
                return
            raise
        assert time.monotonic() < deadline, "the waiting call never took the handle"
        await asyncio.sleep(0.005)


def test_borrow_errors_while_next_control_waits(sdk):
    h = sdk.register_daemon(Counter(), Z.Identity.generate())
    result = []
    t = threading.Thread(target=lambda: result.append(h.next_control()))
    t.start()
    wait_until_borrowed(lambda: h.next_control(0), RuntimeError, "Already borrowed")
    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        h.publish_log("info", "x")
    with pytest.raises(RuntimeError, match="Already borrowed"):
        h.next_control(0)
    assert "active=true" in repr(h)
    # The core's shutdown closes every control channel: the wait ends with None.
    sdk.shutdown()
    t.join(5)
    assert not t.is_alive() and result == [None]


# ---- the awaitable twins -------------------------------------------------------------------------

def test_async_sdk_from_sync():
    s = Z.ZereOsDaemonSdk.start()
    a = Z.AsyncZereOsDaemonSdk.from_sync(s)
    assert repr(a) == "AsyncZereOsDaemonSdk(active=true)"
    assert repr(s) == "ZereOsDaemonSdk(active=false, dropped_control_events=0)"
    with pytest.raises(SdkError) as e:
        s.register_daemon(Counter(), Z.Identity.generate())
    assert e.value.kind == "already_shutdown"
    with pytest.raises(SdkError) as e:
        Z.AsyncZereOsDaemonSdk.from_sync(s)
    assert e.value.message == "ZereOsDaemonSdk was already consumed"
    for bad in (a, object()):
        with pytest.raises(TypeError):
            Z.AsyncZereOsDaemonSdk.from_sync(bad)
    with pytest.raises(TypeError):
        Z.AsyncZereOsDaemonSdk()
    del s  # the core keeps running without the blocking object

    async def main():
        ident = Z.Identity.generate()
        h = a.register_daemon(Counter(), ident)
        assert isinstance(h, Z.AsyncZereOsDaemonHandle) and h.daemon_id == ident.origin_hash
        assert repr(h).startswith(f"AsyncZereOsDaemonHandle(daemon_id={ident.origin_hash:#x}")
        assert a.dropped_control_events() == 0
        h.publish_log("info", "hello")
        assert await h.next_control(timeout_ms=0) is None
        assert await a.shutdown() is None
        with pytest.raises(SdkError) as e:
            await a.shutdown()
        assert e.value.message == "ZereOsDaemonSdk was already consumed"
        for call in (a.dropped_control_events, lambda: a.register_daemon(Counter(), Z.Identity.generate())):
            with pytest.raises(SdkError) as e:
                call()
            assert e.value.kind == "already_shutdown"
        with pytest.raises(SdkError) as e:
            a.register_daemon(object(), Z.Identity.generate())
        assert e.value.kind == "invalid_daemon"

    asyncio.run(main())
    assert repr(a) == "AsyncZereOsDaemonSdk(active=false)"


def test_async_handle_lock_and_consumption(sdk):
    ident = Z.Identity.generate()
    blocking = sdk.register_daemon(Counter("ingest"), ident)
    h = Z.AsyncZereOsDaemonHandle.from_sync(blocking)
    assert repr(blocking).endswith("active=false)")
    with pytest.raises(SdkError) as e:
        blocking.publish_log("info", "x")
    assert e.value.kind == "already_shutdown"
    with pytest.raises(SdkError) as e:
        Z.AsyncZereOsDaemonHandle.from_sync(blocking)
    assert e.value.message == "daemon handle was already consumed"
    with pytest.raises(OverflowError):
        h.graceful_shutdown(-1)

    async def main():
        pending = asyncio.ensure_future(h.next_control())
        await wait_until_borrowed_async(h.try_next_control, SdkError, "another async task holds the handle's lock")
        with pytest.raises(SdkError) as e:
            h.publish_log("info", "x")
        assert (e.value.kind, e.value.message) == ("busy", "another async task holds the handle's lock")
        with pytest.raises(SdkError) as e:
            h.try_next_control()
        assert e.value.kind == "busy"
        assert repr(h).endswith("active=true)")
        # A graceful shutdown queues behind the wait; cancelling the wait lets it through.
        shutting = asyncio.ensure_future(h.graceful_shutdown(grace_ms=0))
        await asyncio.sleep(0.1)
        assert not shutting.done()
        pending.cancel()
        assert await shutting is None
        assert h.try_next_control() is None
        assert await h.next_control() is None
        with pytest.raises(SdkError) as e:
            h.publish_log("info", "x")
        assert (e.value.kind, e.value.message) == ("already_shutdown", "daemon handle was already consumed")
        with pytest.raises(SdkError) as e:
            await h.graceful_shutdown()
        assert e.value.kind == "already_shutdown"
        with pytest.raises(TypeError):
            h.publish_capabilities([])

    asyncio.run(main())
    assert h.daemon_name == "ingest"
    assert repr(h).endswith("active=false)")
    # The registration is gone: the id is free again.
    sdk.register_daemon(Counter(), ident)


def test_awaitable_needs_a_running_loop(sdk):
    h = Z.AsyncZereOsDaemonHandle.from_sync(sdk.register_daemon(Counter(), Z.Identity.generate()))
    with pytest.raises(RuntimeError):
        h.next_control(0)
    assert "active=true" in repr(h)


def test_ctrl_c_ends_blocking_waits(sdk):
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals reach the main thread only")
    import os
    import signal

    # A background shell may start the process with SIGINT ignored: install the default handler.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        ident = Z.Identity.generate()
        h = sdk.register_daemon(Counter(), ident)
        for blocked in (h.next_control, lambda: h.graceful_shutdown(10**9)):
            threading.Timer(0.1, os.kill, (os.getpid(), signal.SIGINT)).start()
            started = time.monotonic()
            with pytest.raises(KeyboardInterrupt):
                blocked()
            assert time.monotonic() - started < 1.0
            if "active=true" in repr(h):
                assert h.next_control(0) is None  # the borrow was given back
                h.publish_log("info", "still usable")
    finally:
        signal.signal(signal.SIGINT, previous)
    # The interrupted graceful shutdown consumed the handle and its registration went with it.
    assert "active=false" in repr(h)
    sdk.register_daemon(Counter(), ident)


def test_async_graceful_shutdowns_are_served_in_turn(sdk):
    h = Z.AsyncZereOsDaemonHandle.from_sync(sdk.register_daemon(Counter(), Z.Identity.generate()))

    async def main():
        first, second = await asyncio.gather(h.graceful_shutdown(0), h.graceful_shutdown(0), return_exceptions=True)
        assert first is None
        assert isinstance(second, SdkError) and second.kind == "already_shutdown"

    asyncio.run(main())
    assert repr(h).endswith("active=false)")
