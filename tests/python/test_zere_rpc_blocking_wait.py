"""Unary calls in fresh interpreters. Blocking calls run on the calling thread: where every call is a
blocking one, a call dropped by its Cancellable still sends its CANCEL (the coroutine handler is
cancelled), a call's own deadline ends its wait, and many threads call at once. Awaitable calls run
on the node's runtime: one waiting when the node's last holder lets go ends instead of waiting on."""

import json
import os

from child_support import run_child

CHILD = """
import asyncio, json, sys, threading, time
sys.path.insert(0, sys.argv[1])
from qel import _qel as Z
from zere_support import eventually, in_thread, join, pair

server, client = pair()
for n in (server, client):
    n.announce_capabilities({"tags": []})
assert eventually(lambda: client.node_id in server.find_nodes({}) and server.node_id in client.find_nodes({}))
out = {}
seen = {"started": threading.Event(), "cancelled": threading.Event()}


async def slow(req):
    seen["started"].set()
    try:
        await asyncio.sleep(30)
    except asyncio.CancelledError:
        seen["cancelled"].set()
        raise
    return req


release = threading.Event()


def stuck(req):
    release.wait(30)
    return req


handles = [Z.AsyncZereRpc(server).serve("slow", slow), Z.ZereRpc(server).serve("stuck", stuck),
           Z.ZereRpc(server).serve("echo", lambda r: r)]
rpc = Z.ZereRpc(client)
target = server.node_id
assert eventually(lambda: rpc.find_service_nodes("echo") == [target], timeout=10)

# Many threads, each its own calls, the answers each its own.
def many(i):
    return [rpc.call(target, "echo", b"%d-%d" % (i, k)) for k in range(50)]
calls = [in_thread(many, i) for i in range(8)]
out["many"] = all(join(t, box) == [b"%d-%d" % (i, k) for k in range(50)] for i, (t, box) in enumerate(calls))

# A Cancellable ends the call, and its CANCEL reaches the coroutine handler.
cancel = Z.Cancellable()
t, box = in_thread(rpc.call, target, "slow", b"x", {"cancel": cancel})
out["started"] = seen["started"].wait(10)
cancel.cancel()
try:
    join(t, box)
    out["cancel_error"] = None
except Exception as e:
    out["cancel_error"] = type(e).__name__
out["handler_cancelled"] = seen["cancelled"].wait(10)

# A call's own deadline ends its wait (a plain handler that does not answer).
t0 = time.monotonic()
try:
    rpc.call(target, "stuck", b"y", {"deadline_ms": 300})
    out["deadline_error"] = None
except Exception as e:
    out["deadline_error"] = type(e).__name__
out["deadline_ended_s"] = time.monotonic() - t0
release.set()
for h in handles:
    h.close()
client.shutdown()
server.shutdown()
print(json.dumps(out), flush=True)
"""


def test_blocking_calls_from_a_fresh_interpreter():
    status, stdout, stderr = run_child(CHILD, os.path.dirname(os.path.abspath(__file__)))
    assert status == 0, stderr
    out = json.loads(stdout.strip().splitlines()[-1])
    assert out["many"]
    assert out["started"]
    assert out["cancel_error"] == "RpcCancelledError"
    assert out["handler_cancelled"], "the CANCEL did not reach the coroutine handler"
    assert out["deadline_error"] == "RpcTimeoutError"
    assert 0.25 < out["deadline_ended_s"] < 10


AWAITABLE_CHILD = """
import asyncio, json, sys, threading, time
sys.path.insert(0, sys.argv[1])
from qel import _qel as Z
from zere_support import eventually, pair

server, client = pair()
server.announce_capabilities({"tags": []})
client.announce_capabilities({"tags": []})
assert eventually(lambda: client.node_id in server.find_nodes({}) and server.node_id in client.find_nodes({}))
release, started = threading.Event(), threading.Event()
handles = [Z.ZereRpc(server).serve("stuck", lambda req: (started.set(), release.wait(30))[1] and req),
           Z.ZereRpc(server).serve("echo", lambda req: req)]
assert eventually(lambda: Z.ZereRpc(client).find_service_nodes("stuck") == [server.node_id], timeout=10)
out = {}


async def main():
    global client
    arpc = Z.AsyncZereRpc(client)
    assert await arpc.call(server.node_id, "echo", b"e") == b"e"
    pending = asyncio.ensure_future(arpc.call(server.node_id, "stuck", b"x"))
    # The call waits once the server's handler holds it.
    deadline = time.monotonic() + 10
    while not started.is_set():
        assert time.monotonic() < deadline, "the stuck handler never started"
        await asyncio.sleep(0.005)
    # The caller lets go of its node while the call waits: the node's runtime goes with its last holder.
    client.shutdown()
    del arpc, client
    try:
        await asyncio.wait_for(pending, 10)
        out["ended"] = "value"
    except asyncio.TimeoutError:
        out["ended"] = "still waiting"
    except BaseException as e:  # the panic exception is no Exception
        out["ended"] = type(e).__name__


asyncio.run(main())
release.set()
for h in handles:
    h.close()
server.shutdown()
print(json.dumps(out), flush=True)
"""


def test_awaitable_call_ends_when_its_node_goes():
    status, stdout, stderr = run_child(AWAITABLE_CHILD, os.path.dirname(os.path.abspath(__file__)))
    assert status == 0, stderr
    out = json.loads(stdout.strip().splitlines()[-1])
    assert out["ended"] == "PanicException"
