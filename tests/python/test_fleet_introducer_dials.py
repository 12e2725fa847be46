"""A member the introducer dials while it accepts before its start finds the fleet within a few
heartbeats of its start: what the introducer handed over then reached nobody (an accept reads only its
handshake; a second dialler's accept reads away what waited in the socket), and goes once more at the
member's first heartbeat, not at each origin's next re-announce minutes later."""

from zere_support import eventually, in_thread, join, node

SETTINGS = {"heartbeat_interval_ms": 500, "session_timeout_ms": 2500}


def test_a_member_dialled_before_its_start_finds_the_fleet():
    introducer = node(**SETTINGS)
    introducer.start()
    members = [node(**SETTINGS) for _ in range(3)]
    newcomer, other = node(**SETTINGS), node(**SETTINGS)
    everyone = [introducer, *members, newcomer, other]
    try:
        for m in members:
            m.start()
            m.announce_capabilities({"tags": ["worker"]})
            m.connect(introducer.local_addr, introducer.public_key, introducer.node_id)
        ids = {m.node_id for m in members}
        assert eventually(lambda: ids <= set(introducer.find_nodes({})))

        newcomer.announce_capabilities({"tags": ["newcomer"]})
        t, box = in_thread(newcomer.accept, introducer.node_id)
        introducer.connect(newcomer.local_addr, newcomer.public_key, newcomer.node_id)
        join(t, box)
        t, box = in_thread(newcomer.accept, other.node_id)
        other.connect(newcomer.local_addr, newcomer.public_key, newcomer.node_id)
        join(t, box)
        newcomer.start()

        # Ten heartbeat intervals; a re-announce would come minutes later.
        assert eventually(lambda: ids <= set(newcomer.find_nodes({})), timeout=5), newcomer.find_nodes({})
        assert eventually(lambda: all(newcomer.node_id in m.find_nodes({}) for m in members), timeout=5)
    finally:
        for n in everyone:
            n.shutdown()
