"""A plain ZereRpc.call from a node that has announced nothing to a node built with
permissive_channels=True: answered well before its deadline (the first call makes the caller known)."""

import time

from qel import _qel as Z
from zere_support import eventually, pair


def test_call_from_a_node_that_announced_nothing_is_answered():
    server, client = pair(permissive_channels=True)
    try:
        with Z.ZereRpc(server).serve("echo", lambda body: body):
            # Serving announces the server; the client announces nothing of its own.
            assert eventually(lambda: server.node_id in client.find_nodes({}))
            rpc = Z.ZereRpc(client)
            started = time.monotonic()
            assert rpc.call(server.node_id, "echo", b"hello", {"deadline_ms": 5000}) == b"hello"
            assert time.monotonic() - started < 3.0
            assert rpc.call(server.node_id, "echo", b"again", {"deadline_ms": 5000}) == b"again"
    finally:
        client.shutdown()
        server.shutdown()
