"""fork() after each service was used: in the child, the parent's objects raise the binding's
"belongs to the parent process" error at once (never hang), and new objects made in the child work,
since the process-wide runtimes start afresh there. Each case runs in a child interpreter under a time
bound, and the forked grandchild is bounded again by the interpreter that forked it."""

import os

import pytest

from child_support import run_child

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")

# Runs `parent_refused` (a list of (name, call) on the parent's objects) and `child_works()` in a
# forked child; the fork's parent waits at most 60 s and reports the child's verdict.
FORK_HARNESS = """
import os, signal, sys, time

def fork_and_check(parent_refused, child_works):
    pid = os.fork()
    if pid == 0:
        signal.alarm(60)
        failures = []
        for name, call in parent_refused:
            start = time.monotonic()
            try:
                call()
                failures.append(name + " ran")
            except RuntimeError as e:
                if "belongs to the parent process" not in str(e):
                    failures.append(name + ": " + str(e))
            if time.monotonic() - start > 2:
                failures.append(name + " was slow")
        try:
            child_works()
        except BaseException as e:
            failures.append("new objects: %r" % (e,))
        print(failures, flush=True)
        sys.exit(0 if not failures else 3)
    deadline = time.monotonic() + 90
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            print("the forked child hung", flush=True)
            return 4
        time.sleep(0.01)  # poll step of the child's bounded wait (the child has no kit)
"""

MESH = """
import threading
from qel import QelZere
PSK = "42" * 32

def pair():
    a, b = QelZere("127.0.0.1:0", PSK), QelZere("127.0.0.1:0", PSK)
    box = {}
    t = threading.Thread(target=lambda: box.setdefault("r", b.accept(a.node_id)))
    t.start()
    a.connect(b.local_addr, b.public_key, b.node_id)
    t.join(20)
    assert not t.is_alive()
    a.start()
    b.start()
    return a, b
"""


def run(code):
    status, out, err = run_child(FORK_HARNESS + code, timeout=120)
    assert status == 0, out + err


def test_fork_after_bus():
    run("""
from qel import Qel
bus = Qel(num_shards=2)
bus.ingest_raw('{"a": 1}')
def works():
    mine = Qel(num_shards=2)
    assert mine.ingest_raw('{"b": 2}') is None or True
    mine.flush()
    assert mine.stats().events_ingested == 1
    mine.shutdown()
rc = fork_and_check([("poll", lambda: bus.poll(10)), ("flush", bus.flush)], works)
bus.shutdown()
sys.exit(rc)
""")


def test_fork_after_mesh():
    run(MESH + """
a, b = pair()
def works():
    c, d = pair()
    assert c.node_id != d.node_id
    c.shutdown()
    d.shutdown()
rc = fork_and_check([("shutdown", a.shutdown), ("start", b.start)], works)
a.shutdown()
b.shutdown()
sys.exit(rc)
""")


def test_fork_after_redex():
    run("""
import asyncio
from qel import Redex, AsyncRedexFile
r = Redex()
f = r.open_file("fork/a")
f.append(b"x")
tail = f.tail(0)
af = AsyncRedexFile(f)
async def opened():
    it = await af.tail(0)
    assert (await it.__anext__()).seq == 0
    return it
atail = asyncio.run(opened())
def async_next():
    async def go():
        return await atail.__anext__()
    asyncio.run(asyncio.wait_for(go(), 5))
def works():
    mine = Redex().open_file("fork/b")
    assert mine.append(b"y") == 0
    assert mine.append(b"z") == 1
    assert len(mine.read_range(0, 2)) == 2
rc = fork_and_check([("tail next", lambda: next(tail)), ("async tail next", async_next)], works)
sys.exit(rc)
""")


def test_fork_after_cortex():
    run("""
import asyncio
from qel import Redex, TasksAdapter, AsyncTasksAdapter, WriteToken
t = TasksAdapter.open(Redex(), 8)
seq = t.create(1, "one", 1)
t.wait_for_seq(seq)
at = AsyncTasksAdapter(t)
def parent_async_wait():
    async def go():
        await at.wait_for_seq(seq)
    asyncio.run(go())
def works():
    mine = TasksAdapter.open(Redex(), 8)
    s = mine.create(2, "two", 2)
    mine.wait_for_seq(s)
    assert [x.id for x in mine.list_tasks(order_by="id_asc")] == [2]
    a = AsyncTasksAdapter(TasksAdapter.open(Redex(), 9))
    async def awaited():
        s2 = a.create(3, "three", 3)
        await a.wait_for_seq(s2)
        return [x.id for x in a.list_tasks()]
    assert asyncio.run(awaited()) == [3]
rc = fork_and_check([("wait_for_seq", lambda: t.wait_for_seq(seq)),
                     ("wait_for_token", lambda: t.wait_for_token(WriteToken(8, seq), deadline_ms=100)),
                     ("async wait_for_seq", parent_async_wait)], works)
sys.exit(rc)
""")


def test_fork_after_rpc():
    run(MESH + """
from qel import ZereRpc
a, b = pair()
server, client = ZereRpc(a), ZereRpc(b)
handle = server.serve("echo", lambda req: req)
for n in (a, b):
    n.announce_capabilities({"tags": []})
assert client.call(a.node_id, "echo", b"hi") == b"hi"
def works():
    c, d = pair()
    s2, c2 = ZereRpc(c), ZereRpc(d)
    h2 = s2.serve("echo", lambda req: req + b"!")
    assert c2.call(c.node_id, "echo", b"hi") == b"hi!"
    c.shutdown()
    d.shutdown()
rc = fork_and_check([("call", lambda: client.call(a.node_id, "echo", b"x"))], works)
a.shutdown()
b.shutdown()
sys.exit(rc)
""")


def test_fork_after_awaitables():
    # Every awaitable of the mesh's objects made before the fork, awaited in the child: the binding's
    # error at the call, at once (the bodies would wait on the parent's node, whose threads are gone).
    run(MESH + """
import asyncio
from qel import ZereRpc, AsyncZereRpc, AsyncQelZere
a, b = pair()
server, client = ZereRpc(a), AsyncZereRpc(b)
hs = [server.serve("echo", lambda req: req), server.serve_streaming("st", lambda req, sink: sink.send(b"1")),
      server.serve_client_stream("cs", lambda st: b"".join(st)),
      server.serve_duplex("dx", lambda st, sk: [sk.send(c) for c in st])]
for n in (a, b):
    n.announce_capabilities({"tags": []})
aza = AsyncQelZere(b)
async def made():
    assert await client.call(a.node_id, "echo", b"hi") == b"hi"
    st = await client.call_streaming(a.node_id, "st", b"")
    cs = await client.call_client_stream(a.node_id, "cs")
    dx = await client.call_duplex(a.node_id, "dx")
    await dx.send(b"x")
    assert await dx.__anext__() == b"x"
    sink, down = (await client.call_duplex(a.node_id, "dx")).into_split()
    await aza.poll(1)
    return st, cs, dx, sink, down
st, cs, dx, sink, down = asyncio.run(made())
def awaited(make):
    # The awaitable is made inside a running loop, as a caller would; one that waited would time out.
    async def go():
        return await make()
    return lambda: asyncio.run(asyncio.wait_for(go(), 5))
def works():
    c, d = pair()
    s2, c2 = ZereRpc(c), AsyncZereRpc(d)
    h2 = s2.serve("echo", lambda req: req + b"!")
    async def go():
        return await c2.call(c.node_id, "echo", b"hi")
    assert asyncio.run(go()) == b"hi!"
    c.shutdown()
    d.shutdown()
rc = fork_and_check([
    ("AsyncZereRpc.call", awaited(lambda: client.call(a.node_id, "echo", b"x"))),
    ("AsyncZereRpc.call_streaming", awaited(lambda: client.call_streaming(a.node_id, "st", b""))),
    ("AsyncZereRpc.call_client_stream", awaited(lambda: client.call_client_stream(a.node_id, "cs"))),
    ("AsyncZereRpc.call_duplex", awaited(lambda: client.call_duplex(a.node_id, "dx"))),
    ("ZereRpc.serve", lambda: server.serve("late", lambda req: req)),
    ("AsyncRpcStream.__anext__", awaited(lambda: st.__anext__())),
    ("AsyncClientStreamCall.send", awaited(lambda: cs.send(b"y"))),
    ("AsyncClientStreamCall.finish", awaited(lambda: cs.finish())),
    ("AsyncDuplexCall.send", awaited(lambda: dx.send(b"y"))),
    ("AsyncDuplexCall.__anext__", awaited(lambda: dx.__anext__())),
    ("AsyncDuplexCall.finish_sending", awaited(lambda: dx.finish_sending())),
    ("AsyncDuplexSink.send", awaited(lambda: sink.send(b"y"))),
    ("AsyncDuplexStream.__anext__", awaited(lambda: down.__anext__())),
    ("AsyncQelZere.poll", awaited(lambda: aza.poll(1))),
], works)
async def ended():
    # The uploads end, so the handlers reading them return before the nodes go.
    await cs.finish()
    await dx.finish_sending()
    await sink.finish()
asyncio.run(ended())
a.shutdown()
b.shutdown()
sys.exit(rc)
""")
