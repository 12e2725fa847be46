"""A node that retries a refused token subscription to a peer in a loop runs into the peer's
subscription limiter ("channel: rate limited", after 16 refusals); its RPC calls to that same peer go
on working all the while and after, first calls of new services among them (each of which subscribes
its reply channel at the peer), because reply-channel subscriptions neither strike nor are refused
by the strikes."""

import os
import threading
import time

from child_support import start_child
from qel import ChannelError
from qel import _qel as Z
from zere_support import connect_child, eventually, node

SERVER = """
import sys
sys.path.insert(0, sys.argv[1])
from zere_support import serving_child
from qel import _qel as Z

server = serving_child()
server.register_channel("secure/feed", token_roots=[bytes(32)])
rpc = Z.ZereRpc(server)
handles = [rpc.serve(f"echo-{i}", lambda r: r) for i in range(64)]
server.announce_capabilities({"tags": []})
print("ready", flush=True)
sys.stdin.readline()
"""

MAX_LOOP_S = 10.0  # the limiter closes after 16 refusals at 10 a second: about 1.6 s in
AFTER_CLOSE_S = 1.5
TICK_S = 0.1


def test_a_subscription_retry_loop_leaves_rpc_to_that_peer_working():
    client = node()
    client.start()
    child = start_child(SERVER, os.path.dirname(os.path.abspath(__file__)))
    try:
        server_id = connect_child(child, client)
        client.announce_capabilities({"tags": []})
        rpc = Z.ZereRpc(client)
        assert eventually(lambda: _answers(rpc, server_id, "echo-0"), timeout=10)

        refusals = []
        stop = threading.Event()

        def retry_loop():
            # A token no root of the channel issued: every attempt is refused by the peer.
            while not stop.is_set():
                try:
                    client.subscribe_channel(server_id, "secure/feed", bytes(169))
                    refusals.append("admitted")
                except ChannelError as e:
                    refusals.append(str(e))
                stop.wait(TICK_S)

        loop = threading.Thread(target=retry_loop, daemon=True)
        loop.start()
        failures = []
        next_service = 1
        started = time.monotonic()
        closed_at = None
        try:
            # Until the limiter closes, then AFTER_CLOSE_S more (the old limiter stayed closed 30 s).
            while time.monotonic() - started < MAX_LOOP_S:
                now = time.monotonic()
                if closed_at is None and any("rate limited" in r for r in refusals):
                    closed_at = now
                if closed_at is not None and now - closed_at > AFTER_CLOSE_S:
                    break
                # The service already subscribed; and once the limiter has closed, one called for
                # the first time, whose reply subscription at the peer meets the closed limiter.
                services = ["echo-0"]
                if closed_at is not None:
                    services.append(f"echo-{next_service}")
                    next_service += 1
                for service in services:
                    try:
                        assert rpc.call(server_id, service, b"ping", {"deadline_ms": 5000}) == b"ping"
                    except Z.RpcError as e:
                        failures.append((round(time.monotonic() - started, 2), service, str(e)))
                time.sleep(TICK_S)  # the loop's pace, not a poll: one round of calls per retry
        finally:
            stop.set()
            loop.join(10)
        assert not loop.is_alive()
        assert "admitted" not in refusals
        assert closed_at is not None, refusals  # the limiter did close
        assert next_service > 5, next_service
        assert failures == [], failures[:3]

        # After the loop, while the penalty still runs: both kinds of call still work.
        assert any("rate limited" in r for r in refusals[-3:]), refusals[-3:]
        assert rpc.call(server_id, "echo-0", b"after") == b"after"
        assert rpc.call(server_id, f"echo-{next_service}", b"after") == b"after"
    finally:
        if child.poll() is None:
            child.stdin.write("\n")
            child.stdin.flush()
        try:
            child.communicate(timeout=30)
        except Exception:
            child.kill()
            child.communicate(timeout=30)
        client.shutdown()


def _answers(rpc, target, service):
    try:
        return rpc.call(target, service, b"hi", {"deadline_ms": 2000}) == b"hi"
    except Z.RpcError:
        return False

