"""The Deck, the operator's console, in its strict configuration: admin commands (cordon, drain) signed
by the operator and verified by ZereOS, the admin-audit ring they land in, the live status-summary
stream, and an emergency (ICE) command that two operators must sign: simulated first (its blast radius
is shown before anything runs), then committed with both signatures. A bundle whose signed bytes were
already applied is refused as a replay.

`DeckClient(seed, meshos_config, deck_config)` is the standalone mode, which runs a ZereOS supervisor of
its own (attach to a running one with `DeckClient.from_meshos(sdk, identity, config)`). The strict set-up:
- `operator_registry` (deck_config): the Deck signs its admin commands with the seed's key and checks ICE
  signatures against the registry before anything is queued; `ice_signature_threshold` distinct
  operators must sign an ICE bundle (the bytes `signing_payload()` returns);
- `operator_policy` (meshos_config, an AdminVerifier): ZereOS itself verifies every command against the
  registry and the threshold, refuses unsigned ones, and holds each to its freshness window (300 s
  unless set) and ICE cool-down.
In every configuration a signed command or bundle stamped outside the freshness window, or one whose
signed bytes were already applied, is refused; commit() waits for ZereOS's verdict and raises
DeckSdkError with the refusal's kind.

Run with PYTHONPATH=<build>/python: python3 examples/deck_commands.py
"""

import json
import time

from qel import AdminVerifier, DeckClient, DeckSdkError, OperatorIdentity, OperatorRegistry


def wait_for(what, check, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.01)
    raise SystemExit(f"gave up waiting for {what} after {seconds} s")


alice_seed = bytes([1] * 32)
alice, bob = OperatorIdentity.from_seed(alice_seed), OperatorIdentity.from_seed(bytes([2] * 32))
operators = OperatorRegistry()
operators.register(alice)
operators.register(bob)
deck = DeckClient(alice_seed, {"tick_interval_ms": 10, "operator_policy": AdminVerifier(operators, 2)},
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

    # Two thaw proposals made within one millisecond carry the same signed bytes: the bundle signed for
    # the first one commits once, and is refused as a replay when it comes again.
    while True:
        thaw, again = deck.ice.thaw_cluster().simulate(), deck.ice.thaw_cluster().simulate()
        if thaw.signing_payload() == again.signing_payload():
            break
    bundle = [alice.sign_proposal(thaw), bob.sign_proposal(thaw)]
    print(f"commit {thaw.commit(bundle)['commit_id']}: thaw_cluster with two signatures")
    try:
        again.commit(bundle)
    except DeckSdkError as e:
        print(f"the same signed bytes again: {e.kind}")
    forced = wait_for("the ICE records", lambda: (r := deck.audit().force_only().collect()) and len(r) == 3 and r)
    refused = sum(1 for text in forced if "Rejected" in json.loads(text)["outcome"])
    print(f"ICE actions in the audit ring: {len(forced)}, {refused} refused")
finally:
    deck.close()
print("the Deck's supervisor shut down")
