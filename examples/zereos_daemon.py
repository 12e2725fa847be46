"""A ZereOS daemon written in Python: registered in a ZereOS runtime, it reads its metadata, publishes
log lines that an operator's Deck client follows, receives the control events the operator's commands
cause (maintenance of its node), and shuts down gracefully.

A daemon is any object with a `name` and a `process(event)` method. `ZereOsDaemonSdk.start` runs a
ZereOS core on a runtime of its own; `register_daemon` returns the daemon's handle, which carries its
control channel (`next_control`, with a time-out), its log lines (`publish_log`) and its metadata.
`DeckClient.from_meshos(sdk, identity)` attaches an operator to the same core.

Run with PYTHONPATH=<build>/python: python3 examples/zereos_daemon.py
"""

import time

from qel import DeckClient, Identity, OperatorIdentity, ZereOsDaemonSdk

NODE = 7


class Ingest:
    name = "ingest"

    def process(self, event):
        return None


sdk = ZereOsDaemonSdk.start({"this_node": NODE, "tick_interval_ms": 10})
try:
    handle = sdk.register_daemon(Ingest(), Identity.from_seed(bytes([5]) * 32))
    meta = handle.metadata()
    print(f"daemon {meta['daemon_name']!r} ({handle.daemon_id:#x}) on node {meta['node_id']}, "
          f"maintenance {meta['maintenance_state']['kind']}")

    deck = DeckClient.from_meshos(sdk, OperatorIdentity.from_seed(bytes(range(32))), {"snapshot_poll_interval_ms": 5})
    logs = deck.subscribe_logs({"daemon_id": handle.daemon_id})
    handle.publish_log("info", "ingest started")
    handle.publish_log("warn", "input folder is empty")
    for record in (next(logs), next(logs)):
        print(f"the operator reads log {record['seq']}: {record['level']} {record['message']!r}")

    commit = deck.admin.enter_maintenance(NODE, 5_000)
    print(f"operator: {commit['event_kind']} on node {NODE}")
    event = handle.next_control(timeout_ms=5_000)
    print(f"control event: {event['kind']}, within {(event['grace_period_ms'] + 999) // 1000} s")
    deadline = time.monotonic() + 5
    while handle.refresh_metadata()["maintenance_state"]["kind"] == "Active" and time.monotonic() < deadline:
        time.sleep(0.01)
    print("maintenance now:", handle.metadata()["maintenance_state"]["kind"])
    logs.close()
    handle.graceful_shutdown(grace_ms=200)
    print("the daemon shut down")
finally:
    sdk.shutdown()
print("ZereOS stopped")
