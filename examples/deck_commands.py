"""The Deck, the operator's console: admin commands (cordon, drain), the admin-audit ring they land in,
the live status-summary stream, and an emergency (ICE) command that two operators must sign: simulated
first (its blast radius is shown before anything runs), then committed with both signatures.

`DeckClient(seed)` is the standalone mode, which runs a ZereOS supervisor of its own (attach to a
running one with `DeckClient.from_meshos(sdk, identity)`). Admin commands go unsigned and are kept as
unverified; ICE commands need `ice_signature_threshold` signatures of the operators in the
`operator_registry`, over the bytes `signing_payload()` returns.

Run with PYTHONPATH=<build>/python: python3 examples/deck_commands.py
"""

import json
import time

from qel import DeckClient, DeckSdkError, OperatorIdentity, OperatorRegistry


def wait_for(what, check, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.01)
    raise SystemExit(f"gave up waiting for {what} after {seconds} s")


alice, bob = OperatorIdentity.from_seed(bytes([1] * 32)), OperatorIdentity.from_seed(bytes([2] * 32))
operators = OperatorRegistry()
operators.register(alice)
operators.register(bob)
deck = DeckClient(bytes(range(32)), {"tick_interval_ms": 10},
                  {"ice_signature_threshold": 2, "operator_registry": operators})
try:
    summaries = deck.status_summary_stream()
    first = next(summaries)  # the first summary comes at once
    print(f"cluster: {first['daemons']['running']} daemons running, audit ring depth {first['admin_audit_ring_depth']}")

    for commit in (deck.admin.cordon(7), deck.admin.drain(7, 30_000)):
        print(f"commit {commit['commit_id']}: {commit['event_kind']} by operator {commit['operator_id']:#x}")
    changed = next(summaries)  # the next summary once it changed
    print(f"the summary changed: audit ring depth {changed['admin_audit_ring_depth']}")
    summaries.close()
    records = wait_for("the audit ring", lambda: (r := deck.audit().collect()) and len(r) == 2 and r)
    for text in records:  # newest first
        record = json.loads(text)
        print(f"audit {record['seq']}: {json.dumps(record['event'], sort_keys=True)}, {record['outcome']}")

    proposal = deck.ice.freeze_cluster(60_000).simulate()
    print("freeze simulated; blast radius keys:", sorted(json.loads(proposal.blast_radius())))
    try:
        proposal.commit([alice.sign_proposal(proposal)])
    except DeckSdkError as e:
        print(f"one signature of two: {e.kind}")
    proposal = deck.ice.freeze_cluster(60_000).simulate()
    commit = proposal.commit([alice.sign_proposal(proposal), bob.sign_proposal(proposal)])
    print(f"commit {commit['commit_id']}: {commit['event_kind']} with two signatures")
    frozen = wait_for("the freeze", lambda: deck.status_summary()["freeze_remaining_ms"])
    print(f"the cluster is frozen for up to {(frozen + 999) // 1000} s more")
    forced = [json.loads(t)["seq"] for t in deck.audit().force_only().collect()]
    print(f"ICE actions in the audit ring: {len(forced)}")
finally:
    deck.close()
print("the Deck's supervisor shut down")
