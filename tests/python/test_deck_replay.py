"""Signed Deck commands that cannot be replayed, and refusals that never read as commits.

The operators' signatures come from another process that imports nothing of qel (outside_signer.py):
it builds the ICE signing bytes from their definition and signs them with Ed25519. In the default
configuration, the README's strict one (operator registry, threshold 2) and under the loop's
operator policy, a bundle whose signed bytes were already applied and one older than the freshness
window are refused by commit() with nothing applied, while correct bundles still commit. Admin
commands of a Deck with a registry are signed and pass the loop's policy; without a registry they go
unsigned and commit() reports the policy's refusal."""

import asyncio
import json
import os
import subprocess
import sys
import time

import pytest

from qel._qel import AdminVerifier, AsyncDeckClient, DeckClient, DeckSdkError, OperatorIdentity, OperatorRegistry
from wait_support import eventually

SEED = bytes(range(32))
SEED_B = bytes([7] * 32)
WINDOW_MS = 2_000  # long enough for the correct commits, made within it, on a loaded machine
FAST = {"tick_interval_ms": 10}


class OutsideSigner:
    def __init__(self):
        script = os.path.join(os.path.dirname(__file__), "outside_signer.py")
        self.proc = subprocess.Popen([sys.executable, "-I", script], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)

    def sign(self, seed, proposal, action):
        req = {"seed": seed.hex(), "issued_at_ms": proposal.issued_at_ms, "blast_hash": proposal.blast_hash().hex(),
               "action": action}
        self.proc.stdin.write(json.dumps(req) + "\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        # The bytes built from their definition are the ones the Deck asks operators to sign.
        assert bytes.fromhex(answer["payload"]) == proposal.signing_payload()
        return bytes.fromhex(answer["signature"]), bytes.fromhex(answer["public_key"])

    def close(self):
        self.proc.stdin.close()
        status = self.proc.wait(timeout=10)
        self.proc.stdout.close()
        assert status == 0


@pytest.fixture
def signer():
    s = OutsideSigner()
    yield s
    s.close()


def registry_of(signer, seeds):
    """The operators' registry, from the public keys their signer reports (the ids are the keys' origin
    hashes, which OperatorIdentity computes from the seed)."""
    reg = OperatorRegistry()
    for seed in seeds:
        thaw = DeckClient(seed, FAST)
        _, public_key = signer.sign(seed, thaw.ice.thaw_cluster().simulate(), ["thaw_cluster"])
        thaw.close()
        reg.insert(OperatorIdentity.from_seed(seed).operator_id, public_key)
    return reg


def configurations(signer):
    """(name, client, seeds whose signatures a commit needs)."""
    strict = registry_of(signer, [SEED, SEED_B])
    yield "default", DeckClient(SEED, dict(FAST, freshness_window_ms=WINDOW_MS)), [SEED]
    yield ("README strict", DeckClient(SEED, dict(FAST, freshness_window_ms=WINDOW_MS),
                                       {"operator_registry": strict, "ice_signature_threshold": 2}), [SEED, SEED_B])
    policy = AdminVerifier.with_freshness(strict, 2, WINDOW_MS, 30_000)
    yield ("operator policy", DeckClient(SEED, dict(FAST, operator_policy=policy), {"ice_signature_threshold": 2}),
           [SEED, SEED_B])


def bundle(signer, seeds, proposal, action):
    return [{"operator_id": OperatorIdentity.from_seed(s).operator_id, "signature": signer.sign(s, proposal, action)[0]}
            for s in seeds]


def refusal(call):
    with pytest.raises(DeckSdkError) as e:
        call()
    return e.value.kind, e.value.message


def audit(client, n, timeout=10.0):
    """The audit records, once there are at least `n`."""
    def records():
        got = json.loads(client.status())["admin_audit"]
        return got if len(got) >= n else None

    return eventually(records, timeout=timeout)


def twin_proposals(client):
    """Two thaw proposals stamped in the same millisecond: the same signed bytes."""
    for _ in range(1000):
        a, b = client.ice.thaw_cluster().simulate(), client.ice.thaw_cluster().simulate()
        if a.signing_payload() == b.signing_payload():
            return a, b
    pytest.fail("no two proposals within one millisecond")


def test_replayed_and_stale_bundles_are_refused_in_every_configuration(signer):
    for name, client, seeds in configurations(signer):
        first, second = twin_proposals(client)
        sigs = bundle(signer, seeds, first, ["thaw_cluster"])
        assert first.commit(sigs)["event_kind"] == "thaw_cluster", name
        kind, message = refusal(lambda: second.commit(sigs))
        assert kind == "replayed" and "was already accepted" in message, (name, kind, message)
        assert refusal(second.commit_outcome) == (kind, message), name

        stale = client.ice.freeze_cluster(600_000).simulate()
        sigs = bundle(signer, seeds, stale, ["freeze_cluster", 600_000])
        # Past the window by a whole millisecond (a stamp exactly at its bound still passes).
        while time.time() * 1000 < stale.issued_at_ms + WINDOW_MS + 2:
            time.sleep(0.01)  # poll step: the wall clock past the window
        kind, message = refusal(lambda: stale.commit(sigs))
        assert kind == "envelope_expired" and f"max age {WINDOW_MS} ms" in message, (name, kind, message)

        fresh = client.ice.freeze_cluster(600_000).simulate()
        assert fresh.commit(bundle(signer, seeds, fresh, ["freeze_cluster", 600_000]))["event_kind"] == \
            "freeze_cluster", name
        records = audit(client, 3)
        outcomes = [r["outcome"] for r in records]
        assert len(records) == 3, (name, records)
        assert outcomes[1]["Rejected"]["kind"] == "replayed", name
        assert "Rejected" not in json.dumps(outcomes[0]) and "Rejected" not in json.dumps(outcomes[2]), name
        assert client.status_summary()["freeze_remaining_ms"] is not None, name  # the fresh freeze applied
        client.close()


def test_admin_commands_are_signed_with_a_registry_and_refused_unsigned():
    me = OperatorIdentity.from_seed(SEED)
    reg = OperatorRegistry()
    reg.register(me)
    policy = dict(FAST, operator_policy=AdminVerifier(reg, 1))
    signing = DeckClient(SEED, policy, {"operator_registry": reg})
    assert signing.admin.cordon(3)["event_kind"] == "cordon"
    records = audit(signing, 1)
    assert records[0]["outcome"] == "Accepted" and records[0]["operator_ids"] == [me.operator_id]
    signing.close()

    plain = DeckClient(SEED, policy)
    expected = ("not_authorized", "unsigned admin command refused: this runtime requires operator signatures")
    assert refusal(lambda: plain.admin.cordon(3)) == expected

    async def refused_awaited():
        with pytest.raises(DeckSdkError) as e:
            await AsyncDeckClient(plain).admin.uncordon(3)
        return e.value.kind, e.value.message

    assert asyncio.run(refused_awaited()) == expected
    assert [r["outcome"]["Rejected"]["kind"] for r in audit(plain, 2)] == ["not_authorized"] * 2
    plain.close()
