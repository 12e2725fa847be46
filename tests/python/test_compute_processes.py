"""A Python counter daemon migrates from this process's node to a node in a child process on
127.0.0.1: the phases in order, `wait()` None, and the count goes on in the child (blocking handle
and awaitable twin)."""

import asyncio
import json
import os
import time

import qel._qel as Z
from child_support import start_child
from compute_support import Counter
from zere_support import eventually, node

TARGET = """
import json, sys, time
sys.path.insert(0, sys.argv[1])
from compute_support import Counter
from zere_support import serving_child
import qel._qel as Z

b = serving_child()
sys.stdin.readline()
b.announce_capabilities({})
rb = Z.DaemonRuntime(b)
rb.register_factory("counter", Counter)
rb.start()
print("ready", flush=True)
for line in sys.stdin:
    cmd, origin, *rest = line.split()
    origin = int(origin)
    if cmd == "identity":
        # origin: the seed byte; rest[0]: the node to take the snapshot from, or "any"
        expected = None if rest[0] == "any" else int(rest[0])
        ident = Z.Identity.from_seed(bytes([origin]) * 32)
        rb.register_migration_target_identity("counter", ident, expected_node=expected)
        print("registered", flush=True)
    elif cmd == "expect":
        rb.expect_migration("counter", origin)
        print("expecting", flush=True)
    elif cmd == "deliver":
        deadline = time.monotonic() + 10
        while rb.daemon_count() == 0 and time.monotonic() < deadline:
            time.sleep(0.01)  # poll step of the child's bounded wait (the child has no kit)
        print(rb.deliver(origin, Z.CausalEvent(7, 100, b"x"))[0].decode(), flush=True)
    else:
        break
rb.shutdown()
b.shutdown()
print("done", flush=True)
"""


def say(child, line):
    child.stdin.write(line + "\n")
    child.stdin.flush()


def test_counter_migrates_to_another_process():
    child = start_child(TARGET, os.path.dirname(os.path.abspath(__file__)))
    a = node()
    ra = None
    try:
        addr, key, b_id = json.loads(child.stdout.readline())
        say(child, str(a.node_id))
        a.connect(addr, key, b_id)
        a.start()
        a.announce_capabilities({})
        say(child, "announce")
        assert child.stdout.readline().strip() == "ready"
        eventually(lambda: b_id in a.find_nodes({}), timeout=10)
        ra = Z.DaemonRuntime(a)
        ra.register_factory("counter", Counter)
        ra.start()
        order = ["snapshot", "transfer", "restore", "replay", "cutover", "complete"]

        # Blocking: three events here, the phases in order, then the fourth event in the child.
        o = ra.spawn("counter", Z.Identity.from_seed(bytes([21]) * 32)).origin_hash
        for i in range(3):
            ra.deliver(o, Z.CausalEvent(7, i, b"x"))
        say(child, f"expect {o}")
        assert child.stdout.readline().strip() == "expecting"
        mh = ra.start_migration(o, a.node_id, b_id)
        seen = list(mh.phases())
        assert seen == sorted(set(seen), key=order.index), seen  # empty when it ended before the first look
        assert mh.wait() is None and ra.daemon_count() == 0
        say(child, f"deliver {o}")
        assert child.stdout.readline().strip() == "4"

        # Awaitable: the twin over the same runtime.
        o2 = ra.spawn("counter", Z.Identity.from_seed(bytes([22]) * 32)).origin_hash
        ra.deliver(o2, Z.CausalEvent(7, 0, b"x"))
        say(child, f"expect {o2}")
        assert child.stdout.readline().strip() == "expecting"

        async def move():
            ar = Z.AsyncDaemonRuntime(ra)
            handle = await ar.start_migration(o2, a.node_id, b_id)
            return await handle.wait()

        assert asyncio.run(move()) is None
        say(child, f"deliver {o2}")
        assert child.stdout.readline().strip() == "2"
    finally:
        if child.poll() is None:
            say(child, "quit 0")
        out, err = child.communicate(timeout=30)
        if ra is not None:
            ra.shutdown()
        a.shutdown()
    assert child.returncode == 0 and "done" in out, (child.returncode, out, err)


def test_identity_holding_target_in_another_process():
    """A target in a child process holds the daemon's identity and takes the snapshot (sent without the
    identity) from the node it names, or from any node when it names none; a named node that is not the
    source gets nothing installed."""
    child = start_child(TARGET, os.path.dirname(os.path.abspath(__file__)))
    a = node()
    ra = None
    try:
        addr, key, b_id = json.loads(child.stdout.readline())
        say(child, str(a.node_id))
        a.connect(addr, key, b_id)
        a.start()
        a.announce_capabilities({})
        say(child, "announce")
        assert child.stdout.readline().strip() == "ready"
        eventually(lambda: b_id in a.find_nodes({}), timeout=10)
        ra = Z.DaemonRuntime(a)
        ra.register_factory("counter", Counter)
        ra.start()
        opts = {"transport_identity": False, "retry_not_ready_ms": 0}
        for seed, named, moved in ((31, "any", True), (32, str(a.node_id), True), (33, "12345", False)):
            o = ra.spawn("counter", Z.Identity.from_seed(bytes([seed]) * 32)).origin_hash
            ra.deliver(o, Z.CausalEvent(7, 0, b"x"))
            say(child, f"identity {seed} {named}")
            assert child.stdout.readline().strip() == "registered"
            # A target that installs nothing never answers the transfer: that migration ends by its phase
            # deadline, well past the time a taken snapshot needs to be reported, instead of the node's.
            mh = ra.start_migration_with(o, a.node_id, b_id, opts if moved else {**opts, "phase_deadline_ms": 2000})
            if moved:
                assert mh.wait_with_timeout(10_000) is None, seed
                say(child, f"deliver {o}")
                assert child.stdout.readline().strip() == "2", seed
            else:
                try:
                    mh.wait_with_timeout(10_000)
                    raise AssertionError("a snapshot from a node the target does not name was taken")
                except (Z.MigrationError, Z.DaemonError):
                    pass
                assert ra.deliver(o, Z.CausalEvent(7, 1, b"x"))[0] == b"2"  # still here, still counting
    finally:
        if child.poll() is None:
            say(child, "quit 0")
        out, err = child.communicate(timeout=30)
        if ra is not None:
            ra.shutdown()
        a.shutdown()
    assert child.returncode == 0 and "done" in out, (child.returncode, out, err)


KILLED_TARGET = """
import json, sys
sys.path.insert(0, sys.argv[1])
from compute_support import Counter
from zere_support import serving_child
import qel._qel as Z

b = serving_child(heartbeat_interval_ms=200, session_timeout_ms=1500)
sys.stdin.readline()
b.announce_capabilities({})
rb = Z.DaemonRuntime(b)
rb.register_factory("counter", Counter)
rb.start()
rb.expect_migration("counter", int(sys.stdin.readline()))
print("expecting", flush=True)
sys.stdin.readline()  # killed while it waits here
"""


def test_migration_to_a_killed_target_fails_and_the_daemon_stays():
    """A target that expected the daemon is SIGKILLed before the migration starts: under the default
    phase deadline wait() raises MigrationError naming the phase and the target once the target is
    known failed (never None), and the daemon goes on counting on the source."""
    child = start_child(KILLED_TARGET, os.path.dirname(os.path.abspath(__file__)))
    a = node(heartbeat_interval_ms=200, session_timeout_ms=1500)
    ra = None
    try:
        addr, key, b_id = json.loads(child.stdout.readline())
        say(child, str(a.node_id))
        a.connect(addr, key, b_id)
        a.start()
        a.announce_capabilities({})
        say(child, "announce")
        eventually(lambda: b_id in a.find_nodes({}), timeout=10)
        ra = Z.DaemonRuntime(a)
        ra.register_factory("counter", Counter)
        ra.start()
        o = ra.spawn("counter", Z.Identity.from_seed(bytes([41]) * 32)).origin_hash
        for i in range(3):
            ra.deliver(o, Z.CausalEvent(7, i, b"x"))
        say(child, str(o))
        assert child.stdout.readline().strip() == "expecting"
        child.kill()
        child.wait(timeout=10)
        mh = ra.start_migration(o, a.node_id, b_id)
        started = time.monotonic()
        try:
            mh.wait()
            raise AssertionError("a migration to a killed target reported success")
        except Z.MigrationError as e:
            text = str(e)
        # Ended by the target's failure (session time-out 1.5 s), long before the 30 s phase deadline.
        assert time.monotonic() - started < 15, text
        assert f"{b_id:#x}" in text and "phase" in text, text
        assert mh.phase() is None
        assert ra.daemon_count() == 1
        assert ra.deliver(o, Z.CausalEvent(7, 3, b"x"))[0] == b"4"
        # Again to the target now known failed: refused at once rather than left to a phase deadline.
        started = time.monotonic()
        try:
            ra.start_migration(o, a.node_id, b_id).wait()
            raise AssertionError("a migration to a known-failed target reported success")
        except Z.MigrationError as e:
            assert f"{b_id:#x}" in str(e), str(e)
        assert time.monotonic() - started < 5
        assert ra.deliver(o, Z.CausalEvent(7, 4, b"x"))[0] == b"5"
    finally:
        if child.poll() is None:
            child.kill()
        child.communicate(timeout=30)
        if ra is not None:
            ra.shutdown()
        a.shutdown()
