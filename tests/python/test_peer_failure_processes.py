"""A server process killed with SIGKILL while this process waits on it: the wait ends within a few
seconds with the peer-failure text (not at the call deadline, not blaming announcements); a new RPC
call, A2A status query or blob fetch to the dead peer fails at once with the same text; and once the
server runs again under the same identity and the nodes meet again, each works without a restart of
this side."""

import json
import os
import signal
import time

import pytest

from child_support import start_child
from qel import _qel as Z
from zere_support import eventually, in_thread, join, node

SEED = bytes(range(32))

SERVER = """
import asyncio, json, sys, time
sys.path.insert(0, sys.argv[1])
import blob_refs
from zere_support import node
from qel import _qel as Z

server = node(identity_seed=bytes(range(32)), **json.loads(sys.argv[2]))
print(json.dumps([server.local_addr, server.public_key, server.node_id]), flush=True)
client_id = int(sys.stdin.readline())
server.accept(client_id)
server.start()
server.announce_capabilities({"tags": []})
rpc = Z.ZereRpc(server)


def slow(req):
    time.sleep(60)  # a slow handler: killed mid-call
    return req


async def task(task_id, prompt, context_refs, tags):
    await asyncio.sleep(0)
    return "ref:" + prompt


handles = [rpc.serve("slow", slow), rpc.serve("echo", lambda r: r), server.serve_a2a(task)]
adapter = Z.ZereBlobAdapter(Z.Redex(), "held")
Z.serve_blob_transfer(server, adapter)
data = bytes(range(256)) * 400
ref = blob_refs.small_ref(Z, data)
adapter.store(ref, data)
print(ref.encode().hex(), flush=True)
print("ready", flush=True)
sys.stdin.readline()
"""


def start_server(client, settings):
    child = start_child(SERVER, os.path.dirname(os.path.abspath(__file__)), json.dumps(settings))
    addr, key, node_id = json.loads(child.stdout.readline())
    child.stdin.write(f"{client.node_id}\n")
    child.stdin.flush()
    client.connect(addr, key, node_id)
    ref = Z.BlobRef.from_encoded(bytes.fromhex(child.stdout.readline().strip()))
    assert child.stdout.readline().strip() == "ready"
    return child, node_id, ref


def stop(child):
    if child.poll() is None:
        child.kill()
    child.communicate(timeout=30)


@pytest.mark.parametrize(
    "settings, bound_s",
    [
        # The defaults: a 30 s session time-out, which the probe of a waited-on peer does not wait out.
        ({}, 3.0),
        # A short session time-out bounds the wait by itself (plus one heartbeat).
        ({"heartbeat_interval_ms": 200, "session_timeout_ms": 1500}, 1.5 + 0.2 + 1.0),
    ],
    ids=["defaults", "short-timeout"],
)
def test_a_killed_server_fails_its_callers_fast_and_comes_back(settings, bound_s):
    client = node(**settings)
    client.start()
    Z.serve_blob_transfer(client, Z.ZereBlobAdapter(Z.Redex(), "fetcher"))
    child, server_id, ref = start_server(client, settings)
    try:
        rpc = Z.ZereRpc(client)
        assert eventually(lambda: rpc.find_service_nodes("echo") == [server_id], timeout=10)
        assert rpc.call(server_id, "echo", b"hi") == b"hi"
        task_id = client.submit_task(server_id, "first")
        assert eventually(lambda: '"completed"' in (client.task_status(server_id, task_id) or ""), timeout=10)
        blob = Z.fetch_blob(client, server_id, ref)
        # A stream whose window one event nearly fills: with the server dead no credit comes back.
        stream = client.open_stream(server_id, 0x5151, window_bytes=1000)

        t, box = in_thread(lambda: rpc.call(server_id, "slow", b"x"))
        time.sleep(0.3)  # kill point: the call is in the server's handler
        os.kill(child.pid, signal.SIGKILL)
        killed_at = time.monotonic()
        with pytest.raises(Z.RpcError) as failed:
            join(t, box, timeout=40)
        waited = time.monotonic() - killed_at
        text = str(failed.value)
        assert waited < bound_s, (waited, text)
        assert f"peer {server_id:#x} failed" in text, text
        assert "announcement" not in text, text

        # The node holds the peer for failed: the next wait of every kind ends at once, and the failure
        # is data (`peer`, `cause`) wherever the error is typed.
        client.send_on_stream(stream, [b"x" * 800])  # room left: it leaves (the peer may be alive)
        nexts = [
            ("rpc call", Z.RpcError, lambda: rpc.call(server_id, "echo", b"hi")),
            ("a2a status", Z.RpcPeerFailedError, lambda: client.task_status(server_id, task_id)),
            ("blob fetch", Z.TransferError, lambda: Z.fetch_blob(client, server_id, ref)),
            ("stream send", Z.NotConnectedError, lambda: client.send_on_stream(stream, [b"x" * 800])),
        ]
        for what, error, call in nexts:
            started = time.monotonic()
            with pytest.raises(error) as again:
                call()
            assert time.monotonic() - started < 0.05, what
            if error is not Z.NotConnectedError:
                assert f"peer {server_id:#x} failed" in str(again.value), (what, str(again.value))
            if error is not Z.RpcError:
                assert again.value.peer == server_id, (what, again.value.peer)
                assert isinstance(again.value.cause, str) and again.value.cause, what
                if error is not Z.NotConnectedError:
                    assert str(again.value).endswith(again.value.cause), (what, str(again.value))
        # Not a failure: the class holds None for both.
        assert Z.NotConnectedError.peer is None and Z.TransferError.cause is None
        child.communicate(timeout=30)

        # Back under the same identity: the nodes meet again and each works.
        child, again_id, ref = start_server(client, settings)
        assert again_id == server_id
        assert eventually(lambda: _answers(rpc, server_id), timeout=10)
        assert client.task_status(server_id, client.submit_task(server_id, "again")) is not None
        assert Z.fetch_blob(client, server_id, ref) == blob
    finally:
        stop(child)
        client.shutdown()


def _answers(rpc, target):
    try:
        return rpc.call(target, "echo", b"back", {"deadline_ms": 2000}) == b"back"
    except Z.RpcError:
        return False


PUBLISHER = """
import asyncio, json, sys
sys.path.insert(0, sys.argv[1])
from zere_support import serving_child

n = serving_child()


async def tools(name, args_json):
    if name == "slow":
        await asyncio.sleep(60)
    return "done " + name


handle = n.publish_tools([("slow", "Takes a minute", "{}"), ("quick", "Answers", "{}")], tools,
                         allow_any_caller=True)
print("ready", flush=True)
sys.stdin.readline()
"""


def test_a_gateway_invoke_on_a_killed_provider_ends_with_its_failure(tmp_path):
    b = node()
    child = start_child(PUBLISHER, os.path.dirname(os.path.abspath(__file__)))
    try:
        addr, key, peer = json.loads(child.stdout.readline())
        child.stdin.write(f"{b.node_id}\n")
        child.stdin.flush()
        b.connect(addr, key, peer)
        b.start()
        assert child.stdout.readline().strip() == "ready"
        assert eventually(lambda: peer in b.find_nodes({"require_tags": ["mcp-bridge"]}), timeout=10)
        pins = str(tmp_path / "pins.json")
        for tool in ("slow", "quick"):
            Z.PinStore(pins).approve(f"{peer}/{tool}")
        gateway = Z.CapabilityGateway(b, pins)
        assert json.loads(gateway.invoke(f"{peer}/quick", "{}"))["text"] == "done quick"

        t, box = in_thread(lambda: json.loads(gateway.invoke(f"{peer}/slow", "{}")))
        time.sleep(0.3)  # kill point: the invoke is in the provider's tool
        os.kill(child.pid, signal.SIGKILL)
        killed_at = time.monotonic()
        result = join(t, box, timeout=40)
        waited = time.monotonic() - killed_at
        assert waited < 3.0, (waited, result)
        assert result["status"] != "ok", result
        assert f"peer {peer:#x} failed" in json.dumps(result), result

        started = time.monotonic()
        again = json.loads(gateway.invoke(f"{peer}/quick", "{}"))
        assert time.monotonic() - started < 1.0, again
        assert f"peer {peer:#x} failed" in json.dumps(again), again
    finally:
        stop(child)
        b.shutdown()
