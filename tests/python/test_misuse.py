"""Patterns that must neither crash nor hang the interpreter: exiting with threads inside blocking
calls, instances whose __init__ never ran, concurrent shutdowns, rings larger than memory, use
after fork() and Ctrl-C during a wait. Whatever could crash runs in a child interpreter."""

import os
import signal
import socket
import sys
import threading
import uuid
from urllib.parse import urlparse

import pytest

from child_support import PING_ONLY_SERVER, run_child
from qel import Qel
from wait_support import eventually


class Redis:
    """Just enough RESP to read what the Redis adapter stored."""

    def __init__(self, url):
        u = urlparse(url)
        self.sock = socket.create_connection((u.hostname, u.port or 6379), timeout=30)
        self.buf = b""

    def close(self):
        self.sock.close()

    def _line(self):
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            assert chunk, "redis closed the connection"
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _reply(self):
        line = self._line()
        kind, rest = line[:1], line[1:]
        if kind in (b"+", b"-"):
            if kind == b"-":
                raise RuntimeError(rest.decode())
            return rest.decode()
        if kind == b":":
            return int(rest)
        if kind == b"$":
            n = int(rest)
            if n < 0:
                return None
            while len(self.buf) < n + 2:
                self.buf += self.sock.recv(65536)
            data, self.buf = self.buf[:n], self.buf[n + 2:]
            return data.decode()
        if kind == b"*":
            return [self._reply() for _ in range(int(rest))]
        raise AssertionError(f"unexpected reply {line!r}")

    def call(self, *parts):
        out = b"*%d\r\n" % len(parts)
        for p in parts:
            p = str(p).encode()
            out += b"$%d\r\n%s\r\n" % (len(p), p)
        self.sock.sendall(out)
        return self._reply()

    def stored(self, prefix):
        return sum(self.call("XLEN", k) for k in self.call("KEYS", prefix + ":*"))


def stored(url, prefix):
    """How many entries the streams under `prefix` hold, read on a fresh connection."""
    r = Redis(url)
    try:
        return r.stored(prefix)
    finally:
        r.close()


def in_native_call(thread, fn):
    """True while `thread` runs the body of `fn` (inside the native call it makes)."""
    f = sys._current_frames().get(thread.ident)
    while f is not None and f.f_code is not fn.__code__:
        f = f.f_back
    return f is not None


def redis_bus(url, **kw):
    prefix = "qel-misuse-" + uuid.uuid4().hex[:8]
    return Qel(num_shards=2, redis_url=url, redis_prefix=prefix, **kw), prefix


# ---- exit with threads inside blocking calls ------------------------------------------------------

def test_exit_with_daemon_threads_inside_poll_and_flush(redis_url):
    # The waits end while the interpreter finalises; re-taking the interpreter lock then must not
    # unwind the thread through a frame that cannot be unwound (an abort at exit).
    code = """
        import sys, threading, uuid
        from qel import Qel
        bus = Qel(num_shards=2, redis_url=sys.argv[1], redis_prefix="qel-exit-" + uuid.uuid4().hex[:8])
        bus.ingest_raw_batch(['{"n": %d}' % i for i in range(20000)])
        looping = [threading.Event() for _ in range(3)]
        def poller(i):
            while True:
                bus.poll(1000)
                looping[i].set()
        def flusher(i):
            while True:
                bus.ingest_raw_batch(['{"n": 1}'] * 1000)
                bus.flush()
                looping[i].set()
        for i, f in enumerate((poller, poller, flusher)):
            threading.Thread(target=f, args=(i,), daemon=True).start()
        for e in looping:  # every thread is back inside its blocking call (or about to be)
            e.wait(30)
        sys.exit(0)
    """
    for _ in range(2):
        status, out, err = run_child(code, redis_url)
        assert status == 0, err
        assert "terminate called" not in err


# ---- instances whose __init__ never ran ----------------------------------------------------------

def test_uninitialised_instances_refuse_every_method():
    code = """
        import inspect
        from qel import _qel, Qel

        bus = Qel(num_shards=1)
        bus.ingest_raw('{"a": 1}')
        page = bus.poll(10)
        classes = [v for v in vars(_qel).values() if isinstance(v, type) and not issubclass(v, BaseException)]
        classes.append(type(iter(page)))  # EventIterator: only returned by methods
        # Plausible arguments, so that it is the instance and not the arguments that is refused.
        ARGS = {"ingest": ({"a": 1},), "ingest_raw": ("{}",), "ingest_raw_batch": (["{}"],),
                "poll": (10,), "__exit__": (None, None, None), "is_duplicate": ("id",)}
        checked = 0
        for cls in classes:
            for name, attr in vars(cls).items():
                if name in ("__init__", "__new__", "__doc__", "__module__", "__dict__", "__weakref__"):
                    continue
                raw = cls.__new__(cls)
                if isinstance(attr, staticmethod):
                    continue  # takes no instance
                if isinstance(attr, property):
                    call = lambda: getattr(raw, name)
                elif callable(attr):
                    call = lambda: getattr(raw, name)(*ARGS.get(name, ()))
                else:
                    continue
                try:
                    call()
                except TypeError as e:
                    assert "is not initialised" in str(e), (cls.__name__, name, str(e))
                    checked += 1
                else:
                    raise AssertionError(f"{cls.__name__}.{name} accepted an uninitialised instance")
        for f, cls in ((repr, Qel), (str, Qel), (len, _qel.PollResponse)):
            try:
                f(cls.__new__(cls))
                raise AssertionError(f"{f.__name__} accepted an uninitialised {cls.__name__}")
            except TypeError as e:
                assert "is not initialised" in str(e), str(e)
                checked += 1
        bus.shutdown()
        print("checked", checked)
    """
    status, out, err = run_child(code)
    assert status == 0, err
    assert int(out.split()[-1]) >= 30


# ---- shutdown is exclusive -----------------------------------------------------------------------

def test_concurrent_shutdowns_both_wait_for_the_delivery(redis_url):
    bus, prefix = redis_bus(redis_url)
    try:
        n = 200_000
        assert bus.ingest_raw_batch(['{"n": %d}' % i for i in range(n)]) == n
        s = bus.stats()
        delivered = s.events_ingested - s.events_dropped
        seen = {}
        ready = threading.Barrier(2)

        def stop(tag):
            ready.wait()
            bus.shutdown()
            seen[tag] = stored(redis_url, prefix)  # a fresh connection per thread

        ts = [threading.Thread(target=stop, args=(i,)) for i in range(2)]
        for t in ts:
            t.start()
        for t in ts:
            t.join(120)
        assert seen == {0: delivered, 1: delivered}
        assert repr(bus) == "Qel(shutdown)"
    finally:
        bus.shutdown()


def test_poll_running_during_shutdown_finishes_first(redis_url):
    bus, prefix = redis_bus(redis_url)
    n = 20_000
    bus.ingest_raw_batch(['{"n": %d}' % i for i in range(n)])
    bus.shutdown()
    assert stored(redis_url, prefix) == n
    # Each poll reads two pages of 10,000 entries; on a loaded machine one of them came back after the
    # reply time-out, and the page lacked that shard's events (they stay in the stream, has_more set).
    # That is a slow server, not a shutdown cutting the poll short, so the time-out here is generous.
    slow_ok = {"redis_command_timeout_ms": 60_000}
    reference = Qel(num_shards=2, redis_url=redis_url, redis_prefix=prefix, **slow_ok)
    whole = len(reference.poll(n))  # one page as a poll without a shutdown returns it
    reference.shutdown()
    got = []
    # Rounds over the same streams: a poll is started, and the shutdown comes while it runs.
    for _ in range(10):
        b = Qel(num_shards=2, redis_url=redis_url, redis_prefix=prefix, **slow_ok)

        def big_poll():
            try:
                got.append(len(b.poll(n)))
            except RuntimeError as e:
                got.append(str(e))

        t = threading.Thread(target=big_poll)
        t.start()
        eventually(lambda: in_native_call(t, big_poll), timeout=30, step=0.0005)
        b.shutdown()
        t.join(60)
    # Each shutdown waited for its poll, which ran whole against a live adapter.
    assert got == [whole] * 10


def test_exit_of_with_block_is_exclusive_too(redis_url):
    bus, prefix = redis_bus(redis_url)
    n = 50_000
    bus.ingest_raw_batch(['{"n": %d}' % i for i in range(n)])
    other = []
    ready = threading.Barrier(2)

    def stop():
        ready.wait()
        bus.shutdown()
        other.append(stored(redis_url, prefix))

    t = threading.Thread(target=stop)
    t.start()
    with bus:
        ready.wait()
    stored_after_exit = stored(redis_url, prefix)
    t.join(60)
    assert stored_after_exit == n and other == [n]


# ---- rings larger than memory --------------------------------------------------------------------

def test_ring_capacity_beyond_memory_is_a_value_error():
    with pytest.raises(ValueError, match=r"ring_buffer_capacity 2147483648 is too large: .* the limit here is \d+"):
        Qel(num_shards=1, ring_buffer_capacity=2**31)
    limit = None
    try:
        Qel(num_shards=64, ring_buffer_capacity=2**40)
    except ValueError as e:
        limit = int(str(e).rsplit(" ", 1)[1])
    assert limit and limit & (limit - 1) == 0


# ---- fork ----------------------------------------------------------------------------------------

@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
def test_forked_child_is_refused_at_once_and_exits():
    code = """
        import os, sys, time
        from qel import Qel
        bus = Qel(num_shards=2)
        bus.ingest_raw('{"a": 1}')
        pid = os.fork()
        if pid == 0:
            failures = []
            for name, call in [("poll", lambda: bus.poll(10)), ("flush", bus.flush),
                               ("ingest_raw", lambda: bus.ingest_raw("{}")), ("stats", bus.stats),
                               ("shutdown", bus.shutdown)]:
                start = time.monotonic()
                try:
                    call()
                    failures.append(name + " ran")
                except RuntimeError as e:
                    if "belongs to the parent process" not in str(e):
                        failures.append(name + ": " + str(e))
                if time.monotonic() - start > 1:
                    failures.append(name + " was slow")
            print(failures, flush=True)
            sys.exit(0 if not failures else 3)  # a normal exit: finalising must not wait for the parent's threads
        _, status = os.waitpid(pid, 0)
        assert bus.stats().events_ingested == 1 and bus.poll(10).has_more is False  # the parent's is untouched
        bus.shutdown()
        sys.exit(os.waitstatus_to_exitcode(status))
    """
    status, out, err = run_child(code, timeout=60)
    assert status == 0, out + err


# ---- Ctrl-C during a wait ------------------------------------------------------------------------

def test_ctrl_c_interrupts_waits_on_the_main_thread():
    # A server that answers the adapter's PING and nothing else: a shutdown with events still to
    # deliver waits on it for the command time-out. SIGINT must end the main thread's wait, both its
    # own blocking wait and its wait for the slot that a stalled shutdown on another thread holds.
    code = """
        import os, signal, socket, sys, threading, time
        from qel import Qel
        url = ping_only_url
        main = threading.main_thread().ident
        # A process started in the background by a non-interactive shell inherits SIGINT ignored,
        # and Python then installs no handler: the test is about a handler that raises, so it
        # installs the usual one.
        signal.signal(signal.SIGINT, signal.default_int_handler)

        def waiting(call):
            return call()

        def interrupt_once_waiting():
            # SIGINT once the main thread sits in the native wait inside waiting().
            def inside():
                f = sys._current_frames().get(main)
                while f is not None and f.f_code is not waiting.__code__:
                    f = f.f_back
                return f is not None
            deadline = time.monotonic() + 20
            while not inside() and time.monotonic() < deadline:
                time.sleep(0.005)  # poll step of a child program: no kit here (bounded above)
            time.sleep(0.05)  # the kill point: the signal comes while the call waits
            os.kill(os.getpid(), signal.SIGINT)

        for what in ("wait", "lock"):
            bus = Qel(num_shards=1, redis_url=url, redis_command_timeout_ms=3000)
            bus.ingest_raw_batch(["{}"] * 8000)  # each stalled batch waits out the command time-out
            if what == "lock":
                holder = threading.Thread(target=bus.shutdown)
                holder.start()
                time.sleep(0.05)  # the stalled shutdown holds the slot now
            threading.Thread(target=interrupt_once_waiting, daemon=True).start()
            start = time.monotonic()
            try:
                waiting(bus.shutdown if what == "wait" else lambda: bus.poll(1))
                print(what, "not-interrupted", round(time.monotonic() - start, 1))
            except KeyboardInterrupt:
                print(what, "interrupted", round(time.monotonic() - start, 1))
            if what == "lock":
                holder.join(30)
            print(what, bus)
    """
    status, out, err = run_child(code, prelude=PING_ONLY_SERVER, timeout=60)
    assert status == 0, out + err
    lines = out.split("\n")
    for what in ("wait", "lock"):
        line = next(ln for ln in lines if ln.startswith(what))
        assert line.split()[1] == "interrupted" and float(line.split()[2]) < 2, out
        assert f"{what} Qel(shutdown)" in out
