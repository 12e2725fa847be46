"""Mesh RPC between two processes: a child serves echo in the four call shapes through ZereRpc (plain
handlers) and AsyncZereRpc (coroutine handlers) on two nodes; this process calls it blocking and
awaitable, by node id and by service name (the two nodes answer in turn)."""

import asyncio
import json
import os

import pytest

from child_support import start_child
from qel import _qel as Z
from zere_support import eventually, in_thread, join, node

SERVER = """
import asyncio, json, sys
sys.path.insert(0, sys.argv[1])
from zere_support import node
from qel import _qel as Z

servers = [node(), node()]
print(json.dumps([[n.local_addr, n.public_key, n.node_id] for n in servers]), flush=True)
client_id = int(sys.stdin.readline())
for n in servers:
    n.accept(client_id)
for n in servers:
    n.start()
    n.announce_capabilities({"tags": []})
plain, coro = Z.ZereRpc(servers[0]), Z.AsyncZereRpc(servers[0])


def chunks(req, sink):
    for i in range(int(req)):
        sink.send(b"%d" % i)


def concat(stream):
    return b"".join(stream)


def echo(stream, sink):
    for chunk in stream:
        sink.send(chunk.upper())


async def aecho_unary(req):
    await asyncio.sleep(0)
    return req


async def achunks(req, sink):
    for i in range(int(req)):
        sink.send(b"%d" % i)
        await asyncio.sleep(0)


async def aconcat(stream):
    return b"".join([c async for c in stream])


async def aecho(stream, sink):
    async for chunk in stream:
        sink.send(chunk.upper())


handles = [
    plain.serve("echo", lambda r: r), plain.serve_streaming("echo-st", chunks),
    plain.serve_client_stream("echo-cs", concat), plain.serve_duplex("echo-dx", echo),
    coro.serve("aecho", aecho_unary), coro.serve_streaming("aecho-st", achunks),
    coro.serve_client_stream("aecho-cs", aconcat), coro.serve_duplex("aecho-dx", aecho),
]
for i, n in enumerate(servers):
    handles.append(Z.ZereRpc(n).serve("who", lambda r, i=i: b"%d" % i))
print("ready", flush=True)
sys.stdin.readline()
for h in handles:
    h.close()
for n in servers:
    n.shutdown()
print("done", flush=True)
"""


@pytest.fixture(scope="module")
def remote():
    child = start_child(SERVER, os.path.dirname(os.path.abspath(__file__)))
    client = None
    try:
        servers = json.loads(child.stdout.readline())
        client = node()
        child.stdin.write(f"{client.node_id}\n")
        child.stdin.flush()
        for addr, key, node_id in servers:
            client.connect(addr, key, node_id)
        client.start()
        client.announce_capabilities({"tags": []})
        assert child.stdout.readline().strip() == "ready"
        ids = [s[2] for s in servers]
        rpc = Z.ZereRpc(client)
        assert eventually(lambda: rpc.find_service_nodes("who") == sorted(ids), timeout=10)
        assert eventually(lambda: rpc.find_service_nodes("echo") == [ids[0]], timeout=10)
        yield ids, rpc, Z.AsyncZereRpc(client)
    finally:
        if child.poll() is None:
            child.stdin.write("quit\n")
            child.stdin.flush()
        out, err = child.communicate(timeout=30)
        if client is not None:
            client.shutdown()
        assert child.returncode == 0 and "done" in out, (child.returncode, out, err)


BIG = bytes(range(256)) * 31 + b"x" * 64  # 8000 bytes


@pytest.mark.parametrize("prefix", ["", "a"])
def test_four_shapes_blocking(remote, prefix):
    (target, _), rpc, _ = remote
    assert rpc.call(target, prefix + "echo", b"") == b""
    assert rpc.call(target, prefix + "echo", BIG) == BIG

    stream = rpc.call_streaming(target, prefix + "echo-st", b"64", {"stream_window_initial": 8})
    assert list(stream) == [b"%d" % i for i in range(64)]

    call = rpc.call_client_stream(target, prefix + "echo-cs", {"request_window_initial": 4})
    for part in (b"one ", b"", b"two ", BIG):
        call.send(part)
    assert call.finish() == b"one two " + BIG

    sink, down = rpc.call_duplex(target, prefix + "echo-dx", {"request_window_initial": 4}).into_split()
    t, box = in_thread(lambda: ([sink.send(b"m%d" % i) for i in range(40)], sink.finish()))
    assert list(down) == [b"M%d" % i for i in range(40)]
    join(t, box)


@pytest.mark.parametrize("prefix", ["", "a"])
def test_four_shapes_awaitable(remote, prefix):
    (target, _), _, arpc = remote

    async def main():
        assert await arpc.call(target, prefix + "echo", b"") == b""
        assert await arpc.call(target, prefix + "echo", BIG) == BIG
        stream = await arpc.call_streaming(target, prefix + "echo-st", b"64", {"stream_window_initial": 8})
        assert [c async for c in stream] == [b"%d" % i for i in range(64)]

        call = await arpc.call_client_stream(target, prefix + "echo-cs")
        for part in (b"one ", b"two"):
            await call.send(part)
        assert await call.finish() == b"one two"

        sink, down = (await arpc.call_duplex(target, prefix + "echo-dx", {"request_window_initial": 2})).into_split()

        async def upload():
            for i in range(40):
                await sink.send(b"m%d" % i)
            await sink.finish()

        _, got = await asyncio.gather(upload(), collect(down))
        assert got == [b"M%d" % i for i in range(40)]

        # The combined handle, one chunk in, one chunk out.
        call = await arpc.call_duplex(target, prefix + "echo-dx")
        for part in (b"x", b"y"):
            await call.send(part)
            assert await call.__anext__() == part.upper()
        await call.finish_sending()
        assert await collect(call) == []

    asyncio.run(main())


async def collect(it):
    return [c async for c in it]


def test_call_service_alternates_between_the_two_servers(remote):
    _, rpc, arpc = remote
    got = [rpc.call_service("who", b"") for _ in range(6)]

    async def main():
        return [await arpc.call_service("who", b"") for _ in range(6)]

    got += asyncio.run(main())
    assert set(got) == {b"0", b"1"}
    assert all(a != b for a, b in zip(got, got[1:])), got

