"""Calls between two processes whose nodes never call announce_capabilities: a handshake makes both
ends known to each other, so an A2A task and a plain RPC call (to a node built with
permissive_channels=True, and to one built without) are answered rather than left waiting."""

import json
import os
import time

from child_support import start_child
from qel import _qel as Z
from zere_support import in_thread, join, node
from wait_support import eventually

SERVER = """
import json, sys
sys.path.insert(0, sys.argv[1])
from zere_support import node
from qel import _qel as Z

nodes = [node(), node(permissive_channels=True), node()]
print(json.dumps([[n.local_addr, n.public_key, n.node_id] for n in nodes]), flush=True)
client = int(sys.stdin.readline())
for n in nodes:
    n.accept(client)
for n in nodes:
    n.start()


async def run(task_id, prompt, context_refs, tags):
    return "ref:" + prompt


handles = [nodes[0].serve_a2a(run), Z.ZereRpc(nodes[1]).serve("echo", lambda body: body),
           Z.ZereRpc(nodes[2]).serve("echo", lambda body: body.upper())]
print("ready", flush=True)
sys.stdin.readline()
handles[0].stop()
handles[1].close()
handles[2].close()
for n in nodes:
    n.shutdown()
print("done", flush=True)
"""


def test_calls_from_a_node_that_announced_nothing_to_nodes_that_announced_nothing_complete():
    child = start_child(SERVER, os.path.dirname(os.path.abspath(__file__)))
    client = None
    try:
        nodes = json.loads(child.stdout.readline())
        client = node()
        child.stdin.write(f"{client.node_id}\n")
        child.stdin.flush()
        for addr, key, node_id in nodes:
            client.connect(addr, key, node_id)
        client.start()
        assert child.stdout.readline().strip() == "ready"
        a2a, permissive, plain = (n[2] for n in nodes)

        started = time.monotonic()
        t, box = in_thread(client.submit_task, a2a, "x")
        task_id = join(t, box, timeout=15)
        assert len(task_id) == 32
        def completed():
            record = json.loads(client.task_status(a2a, task_id))
            return record if record["state"]["state"] == "completed" else None

        record = eventually(completed, timeout=10)
        assert record["state"] == {"state": "completed", "result_ref": "ref:x"}, record

        rpc = Z.ZereRpc(client)
        t, box = in_thread(rpc.call, permissive, "echo", b"hello")
        assert join(t, box, timeout=15) == b"hello"
        t, box = in_thread(rpc.call, plain, "echo", b"hello")
        assert join(t, box, timeout=15) == b"HELLO"
        # Answered at once, not at a deadline.
        assert time.monotonic() - started < 10
    finally:
        if child.poll() is None:
            child.stdin.write("quit\n")
            child.stdin.flush()
        out, err = child.communicate(timeout=30)
        if client is not None:
            client.shutdown()
    assert child.returncode == 0 and "done" in out, (child.returncode, out, err)
