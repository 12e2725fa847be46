"""A Compute daemon that moves between two processes: this process runs a counting daemon (a Python
object) on its node, feeds it three events, and migrates it, state and all, to a node in a child
process, where the fourth event finds the count at 4. Then a standby group of two counters: the
standby takes over, count intact, when the active member's node fails.

A daemon is any object with `process(event) -> list[bytes]`, and, to keep state across a migration,
`snapshot() -> bytes` and `restore(state)`; a `DaemonRuntime` per node makes daemons from factories
registered by kind. The target says which migration it accepts (`expect_migration(kind, origin)`);
the source starts it (`start_migration`) and follows it through its phases (snapshot, transfer,
restore, replay, cutover, complete) until `wait` returns. Both nodes announce their capabilities, and
the source migrates once it has the target's announcement.

Run with PYTHONPATH=<build>/python: python3 examples/compute_migration.py
"""

import json
import os
import queue
import subprocess
import sys
import threading
import time

from qel import CausalEvent, DaemonRuntime, Identity, QelZere, StandbyGroup

PSK = os.environ.get("QEL_MESH_PSK", "5a" * 32)


class Counter:
    """Counts the events it is given; its one output per event is the count so far."""

    def __init__(self):
        self.count = 0

    def process(self, event):
        self.count += 1
        return [str(self.count).encode()]

    def snapshot(self):
        return str(self.count).encode()

    def restore(self, state):
        self.count = int(state)


def wait_for(what, check, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.01)
    raise SystemExit(f"gave up waiting for {what} after {seconds} s")


def target():
    with QelZere("127.0.0.1:0", PSK) as node:
        print(json.dumps([node.local_addr, node.public_key, node.node_id]), flush=True)
        node.accept(int(sys.stdin.readline()))  # the source's node id, then its handshake
        node.start()
        node.announce_capabilities({})
        runtime = DaemonRuntime(node)
        runtime.register_factory("counter", Counter)
        runtime.start()
        print("ready", flush=True)
        origin = int(sys.stdin.readline())
        runtime.expect_migration("counter", origin)
        print("expecting", flush=True)
        sys.stdin.readline()  # the source's word that the migration is complete
        wait_for("the daemon to arrive", lambda: runtime.daemon_count() == 1)
        [out] = runtime.deliver(origin, CausalEvent(7, 3, b"tick"))
        print(f"count {out.decode()}", flush=True)
        sys.stdin.readline()  # until the source is done
        runtime.shutdown()


def lines_of(pipe):
    """The child's output lines on a queue, so that each read can have a deadline."""
    lines = queue.Queue()
    lines.reader = threading.Thread(target=lambda: [lines.put(line) for line in pipe], daemon=True)
    lines.reader.start()
    return lines


def next_line(lines, seconds=20):
    try:
        return lines.get(timeout=seconds)
    except queue.Empty:
        raise SystemExit(f"the target said nothing for {seconds} s") from None


def source():
    child = subprocess.Popen([sys.executable, __file__, "--target"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    lines = lines_of(child.stdout)

    def say(line):
        child.stdin.write(f"{line}\n")
        child.stdin.flush()

    try:
        addr, key, target_id = json.loads(next_line(lines))
        with QelZere("127.0.0.1:0", PSK) as node:
            say(node.node_id)
            node.connect(addr, key, target_id)
            node.start()
            node.announce_capabilities({})
            assert next_line(lines).strip() == "ready"
            wait_for("the target's announcement", lambda: target_id in node.find_nodes({}))
            runtime = DaemonRuntime(node)
            runtime.register_factory("counter", Counter)
            runtime.start()
            try:
                daemon = runtime.spawn("counter", Identity.from_seed(bytes([21]) * 32))
                counts = [runtime.deliver(daemon.origin_hash, CausalEvent(7, i, b"tick"))[0].decode()
                          for i in range(3)]
                print(f"the daemon {daemon.origin_hash:#x} counted here: {', '.join(counts)}")
                say(daemon.origin_hash)
                assert next_line(lines).strip() == "expecting"

                migration = runtime.start_migration(daemon.origin_hash, node.node_id, target_id)
                phases = list(migration.phases())  # those from the moment the iterator started
                migration.wait_with_timeout(20_000)
                print(f"migrated to node {migration.target_node:#x}; phases seen: {', '.join(phases) or 'none'}")
                print(f"daemons left here: {runtime.daemon_count()}")
                say("complete")
                print(f"the target counted the next event: {next_line(lines).strip()}")

                # A standby group: an active counter and a warm standby, placed one per node of the
                # capability index; the standby is synced from the active member's snapshots and
                # promoted when the active member's node fails, replaying the events it has not seen.
                group = StandbyGroup.spawn(runtime, "counter", 2, bytes([33]) * 32)
                print("standby group:", [(group.member_role(m["index"]), hex(m["node_id"])) for m in group.members])
                for i in range(3):
                    runtime.deliver(group.active_origin, CausalEvent(7, i, b"tick"))
                print(f"synced the standby through seq {group.sync_standbys()}")
                runtime.deliver(group.active_origin, CausalEvent(7, 3, b"tick"))
                failed = group.members[group.active_index]["node_id"]
                promoted = group.on_node_failure(failed)
                print(f"the active member's node failed; promoted member {group.active_index} "
                      f"({promoted == group.active_origin}), {group.buffered_event_count} events buffered")
                [count] = runtime.deliver(group.active_origin, CausalEvent(7, 4, b"tick"))
                print(f"the promoted member counted the next event: {count.decode()}")
                say("done")
            finally:
                runtime.shutdown()
    finally:
        child.stdin.close()
        status = child.wait(timeout=30)
        lines.reader.join(timeout=5)  # it ends at the child's end of output
        child.stdout.close()
    if status != 0:
        raise SystemExit(f"the target exited with status {status}")
    print("the source and the target shut down")


if __name__ == "__main__":
    target() if sys.argv[1:] == ["--target"] else source()
