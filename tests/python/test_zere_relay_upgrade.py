"""Two members that first reach each other through a hub, on 127.0.0.1 in one process: neither has
a measured NAT type nor advertises a reflexive address, so their session runs through the hub until
the background upgrade dials the member where the hub saw it. A conversation keeps its relayed path
and every call of it is answered; once the calls stop, the pair moves to a direct path (although
the calls' streams stay open), and calls in both directions are answered there."""

import contextlib
import time

from qel import _qel
from zere_support import connect_pair, eventually, node

Z = _qel

# A short heartbeat: a caller's stream keeps its session in use for one interval after its traffic.
SETTINGS = {"heartbeat_interval_ms": 250, "session_timeout_ms": 5000}
MARK = 99  # a stream each member opens on its session with the other: gone once that session is replaced


def echo_rounds(rlo, lo, rhi, hi, rounds, pace):
    for i in range(rounds):  # not a poll: the rounds of calls are the subject, paced in time
        for caller, target in ((rlo, hi.node_id), (rhi, lo.node_id)):
            payload = f"{i}".encode()
            assert caller.call(target, "echo", payload, {"deadline_ms": 8000}) == payload
        time.sleep(pace)  # the pace of the conversation, within the heartbeat: not a wait


@contextlib.contextmanager
def members_of_one_hub():
    """A hub and two members that know each other only through it; yields (lo, hi, rlo, rhi), the
    member with the smaller id (the one that upgrades) first, and an RPC face of each."""
    hub, a, b = node(**SETTINGS), node(**SETTINGS), node(**SETTINGS)
    connect_pair(a, hub)
    connect_pair(b, hub)
    nodes = (hub, a, b)
    for n in nodes:
        n.start()
    try:
        for n in nodes:
            n.announce_capabilities({"tags": []})
        lo, hi = sorted((a, b), key=lambda n: n.node_id)
        assert eventually(lambda: hi.node_id in lo.find_nodes({}) and lo.node_id in hi.find_nodes({}))
        yield lo, hi, Z.ZereRpc(lo), Z.ZereRpc(hi)
    finally:
        for n in nodes:
            n.shutdown()


def test_a_conversation_keeps_its_relayed_path_and_the_quiet_pair_moves_to_a_direct_one():
    with members_of_one_hub() as (lo, hi, rlo, rhi):
        with rhi.serve("echo", lambda req: req), rlo.serve("echo", lambda req: req):
            # The session through the hub, and a conversation on it from its first moment: the
            # upgrade puts the pair off while the calls go on.
            lo.connect_direct_auto(hi.node_id, hi.public_key)
            assert lo.traversal_stats()["relay_fallbacks"] == 1, "the session did not go through the hub"
            echo_rounds(rlo, lo, rhi, hi, rounds=1, pace=0)
            lo.open_stream(hi.node_id, MARK)
            hi.open_stream(lo.node_id, MARK)
            echo_rounds(rlo, lo, rhi, hi, rounds=30, pace=0.05)
            stats = lo.traversal_stats()
            assert stats["upgrades_succeeded"] == 0, f"upgraded during the conversation: {stats}"
            assert stats["upgrades_deferred_busy"] >= 1, stats

            # Quiet: upgraded to the address the hub saw hi at, and both ends take the new session.
            assert eventually(lambda: lo.traversal_stats()["upgrades_succeeded"] == 1), lo.traversal_stats()
            assert lo.traversal_stats()["upgrades_attempted"] == 1
            assert eventually(lambda: lo.stream_stats(hi.node_id, MARK) is None, timeout=3), lo.stream_stats(hi.node_id, MARK)
            assert eventually(lambda: hi.stream_stats(lo.node_id, MARK) is None), "hi kept the relayed session"
            echo_rounds(rlo, lo, rhi, hi, rounds=10, pace=0.05)
            assert lo.traversal_stats()["upgrades_succeeded"] == 1


def test_a_call_made_right_after_the_upgrade_is_answered():
    # The far end still holds the new session aside while it probes the relayed one, and drops what
    # comes on the new one meanwhile: the first call's reply-channel subscription is sent again until
    # it is answered, within the call's deadline.
    with members_of_one_hub() as (lo, hi, rlo, rhi):
        with rhi.serve("echo", lambda req: req):
            lo.connect_direct_auto(hi.node_id, hi.public_key)
            assert lo.traversal_stats()["relay_fallbacks"] == 1, "the session did not go through the hub"
            assert eventually(lambda: lo.traversal_stats()["upgrades_succeeded"] == 1), lo.traversal_stats()
            assert rlo.call(hi.node_id, "echo", b"first", {"deadline_ms": 8000}) == b"first"
            assert rlo.call(hi.node_id, "echo", b"second", {"deadline_ms": 8000}) == b"second"
