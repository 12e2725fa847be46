"""Helpers of the mesh-node tests: nodes on 127.0.0.1:0, a connected pair, and a probe that tells
whether a call lets other Python threads run while it waits."""

import asyncio
import sys
import threading
import time

from qel import QelZere
from wait_support import eventually  # noqa: F401 (the kit's wait, imported from here by many tests)

PSK = "42" * 32


def node(**kwargs):
    return QelZere("127.0.0.1:0", PSK, **kwargs)


def run_on_own_loop(coro):
    """asyncio.run on a loop of its own that never becomes the thread's current one: asyncio.run
    would replace the thread's loop and drop the one pytest-asyncio leaves after an async test without
    closing it (a ResourceWarning, "unclosed event loop")."""
    with asyncio.Runner(loop_factory=asyncio.new_event_loop) as runner:
        return runner.run(coro)


def in_thread(fn, *args):
    """Runs fn(*args) on a new thread; returns (thread, box) where box holds "value" or "error"."""
    box = {}

    def run():
        try:
            box["value"] = fn(*args)
        except BaseException as e:  # handed to the test thread
            box["error"] = e

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, box


def join(t, box, timeout=20):
    t.join(timeout)
    assert not t.is_alive(), "call did not return"
    if "error" in box:
        raise box["error"]
    return box.get("value")


def connect_pair(a, b):
    """b accepts a (on a thread) while a connects; both before start. Returns what accept returned."""
    t, box = in_thread(b.accept, a.node_id)
    a.connect(b.local_addr, b.public_key, b.node_id)
    return join(t, box)


def pair(start=True, **kwargs):
    a, b = node(**kwargs), node(**kwargs)
    connect_pair(a, b)
    if start:
        a.start()
        b.start()
    return a, b


def serving_child(**settings):
    """In a child process that serves a node of the parent's: the server node (made with `settings`,
    as `node` takes them), which prints its address,
    public key and node id as one JSON line, accepts the node whose id the parent writes as the next line
    of input, and starts. The child prints "ready" once it serves (`connect_child` waits for it)."""
    import json

    server = node(**settings)
    print(json.dumps([server.local_addr, server.public_key, server.node_id]), flush=True)
    server.accept(int(sys.stdin.readline()))
    server.start()
    return server


def connect_child(child, client):
    """The parent's side of `serving_child`: `client` connects to the child's server, and the child's
    "ready" line is read. Returns the server's node id."""
    import json

    addr, key, server_id = json.loads(child.stdout.readline())
    child.stdin.write(f"{client.node_id}\n")
    child.stdin.flush()
    client.connect(addr, key, server_id)
    assert child.stdout.readline().strip() == "ready"
    return server_id


def spins_while_waiting(call, spin=1_000_000):
    """Starts call() on a thread, then runs a Python loop on this one. True when the loop ended while
    the call still waited: a call that keeps the interpreter lock while it waits lets no loop run."""
    t, box = in_thread(call)
    x = 0
    for _ in range(spin):
        x += 1
    return t.is_alive(), t, box


class Counter:
    """A thread that counts until the block ends; `n` is its count so far."""

    def __init__(self):
        self.n = 0
        self._stop = False
        self._t = threading.Thread(target=self._count, daemon=True)

    def _count(self):
        while not self._stop:
            self.n += 1

    def __enter__(self):
        self._t.start()
        while self.n == 0:
            pass
        return self

    def __exit__(self, *exc):
        self._stop = True
        self._t.join()
        return False

    def share_advancing(self, call, times):
        """The share of `times` calls of call() during which the counting thread advanced."""
        hits = 0
        for _ in range(times):
            n0 = self.n
            call()
            if self.n != n0:
                hits += 1
        return hits / times


def releases_lock(call, times=200, patience=0.0):
    """True when calling call() `times` times lets another Python thread run; with `patience` (seconds)
    it is then called again until the other thread has advanced or that time has passed (on a busy
    machine the waiting thread may get the processor only after many short releases; a check that
    expects no release keeps the plain count, since over seconds of calls the interpreter's own rare
    releases would show). The switch interval is made very long, so the interpreter never takes the
    lock from this thread by itself; a counting thread (which gives the lock back after every step) can
    then advance only while a call has the lock released. The counting thread takes its first step
    only once the long interval is in force: a wait for the lock begun under the default interval would
    end in a forced switch a few milliseconds later, which a slow control on a loaded machine would
    take for a release."""
    state = {"n": 0, "stop": False, "started": threading.Event(), "go": threading.Event()}

    def count():
        state["started"].set()
        state["go"].wait()
        while not state["stop"]:
            state["n"] += 1
            time.sleep(0)  # gives the lock back at once

    old = sys.getswitchinterval()
    t = threading.Thread(target=count, daemon=True)
    t.start()
    state["started"].wait()
    sys.setswitchinterval(30.0)
    try:
        n0 = state["n"]
        state["go"].set()
        for _ in range(times):
            call()
        deadline = time.monotonic() + patience
        while state["n"] == n0 and time.monotonic() < deadline:
            call()
        advanced = state["n"] != n0
    finally:
        sys.setswitchinterval(old)
        state["stop"] = True
        state["go"].set()
        t.join()
    return advanced


class MeshChild:
    """A child process serving mesh nodes to a client node of this process. The child prints its nodes as
    one JSON line [[addr, public key, node id], ...], reads one line (`first_line(client)`, by default the
    client's node id), accepts the client on each node in order, and prints "ready"; `command` then exchanges one
    line each way, and `close` sends "quit" and expects "done" as the child's last line and status 0."""

    def __init__(self, code, first_line=None, **client_kwargs):
        import json
        import os

        from child_support import start_child

        self.child = start_child(code, os.path.dirname(os.path.abspath(__file__)))
        self.client = None
        try:
            nodes = json.loads(self.child.stdout.readline())
            self.ids = [n[2] for n in nodes]
            self.client = node(**client_kwargs)
            self.child.stdin.write(f"{self.client.node_id if first_line is None else first_line(self.client)}\n")
            self.child.stdin.flush()
            for addr, key, node_id in nodes:
                self.client.connect(addr, key, node_id)
            self.client.start()
            self.client.announce_capabilities({"tags": []})
            assert self.child.stdout.readline().strip() == "ready"
        except BaseException:
            self.close()
            raise

    def command(self, line):
        self.child.stdin.write(line + "\n")
        self.child.stdin.flush()
        return self.child.stdout.readline()

    def close(self):
        if self.child.poll() is None:
            self.child.stdin.write("quit\n")
            self.child.stdin.flush()
        out, err = self.child.communicate(timeout=30)
        if self.client is not None:
            self.client.shutdown()
        assert self.child.returncode == 0 and "done" in out, (self.child.returncode, out, err)
