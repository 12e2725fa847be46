"""The Deck's operator policy from Python: operator identities and their signatures, the registry's
single and bundle checks (the 65-signature cap, duplicates, a 63-byte signature, a flipped bit), the
verifier's policy values, and DeckSdkError's envelope."""

import pytest

from qel._qel import AdminVerifier, DeckSdkError, Identity, OperatorIdentity, OperatorRegistry

SEED = bytes(range(32))


def kind_of(call):
    with pytest.raises(DeckSdkError) as e:
        call()
    err = e.value
    assert str(err) == f"<<deck-sdk-kind:{err.kind}>>{err.message}" and err.args == (str(err),)
    return err.kind, err.message


def test_identities_and_signatures():
    a, b = OperatorIdentity.from_seed(SEED), OperatorIdentity.from_seed(seed=SEED)
    assert a.operator_id == b.operator_id and a.public_key() == b.public_key() and len(a.public_key()) == 32
    assert a.sign_payload(b"x") == b.sign_payload(b"x")
    c = OperatorIdentity.from_identity(Identity.from_seed(SEED))
    assert (c.operator_id, c.public_key()) == (a.operator_id, a.public_key())
    empty = a.sign_payload(b"")
    assert list(empty) == ["operator_id", "signature"]
    assert empty["operator_id"] == a.operator_id and len(empty["signature"]) == 64
    assert repr(a) == f"OperatorIdentity(operator_id={a.operator_id:#x})"
    assert OperatorIdentity.generate().operator_id != a.operator_id
    for n in (31, 33):
        assert kind_of(lambda: OperatorIdentity.from_seed(bytes(n))) == ("invalid_argument", f"seed must be 32 bytes, got {n}")
    for bad in (bytearray(32), "x" * 32):
        with pytest.raises(TypeError):
            OperatorIdentity.from_seed(bad)
    with pytest.raises(TypeError):
        OperatorIdentity()
    with pytest.raises(TypeError):
        a.sign_payload(bytearray(b"x"))


def test_registry_checks():
    a, b = OperatorIdentity.from_seed(SEED), OperatorIdentity.from_seed(bytes([9]) * 32)
    reg = OperatorRegistry()
    assert reg.is_empty() and len(reg) == 0 and repr(reg) == "OperatorRegistry(operators=0)"
    assert kind_of(lambda: reg.insert(7, bytes(31))) == ("invalid_public_key", "public_key must be 32 bytes, got 31")
    assert len(reg) == 0
    reg.register(a)
    assert reg.contains(a.operator_id) and a.operator_id in reg and not reg.is_empty()
    payload = b"payload"
    good = a.sign_payload(payload)
    assert reg.verify(good, payload) is None
    unregistered = dict(b.sign_payload(payload))
    assert kind_of(lambda: reg.verify(unregistered, payload)) == (
        "not_authorized", f"operator {b.operator_id} is not registered in the cluster's operator policy")
    short = {"operator_id": a.operator_id, "signature": good["signature"][:63]}
    assert kind_of(lambda: reg.verify(short, payload)) == (
        "signature_invalid", f"operator {a.operator_id} signature invalid: signature is not 64 bytes (got 63)")
    flipped = bytes([payload[0] ^ 1]) + payload[1:]
    assert kind_of(lambda: reg.verify(good, flipped)) == (
        "signature_invalid",
        f"operator {a.operator_id} signature invalid: signature failed verification against the registered public key")
    assert reg.verify({"operator_id": a.operator_id, "signature": list(good["signature"])}, payload) is None
    for bad, text in (({}, "signature dict missing required key 'operator_id'"),
                      ({"operator_id": 1}, "signature dict missing required key 'signature'"),
                      ({"operator_id": -1, "signature": b""}, "operator_id must be int: "),
                      ({"operator_id": 1, "signature": "text"}, "signature must be bytes: ")):
        k, msg = kind_of(lambda bad=bad: reg.verify(bad, payload))
        assert k == "invalid_signature" and msg.startswith(text)
    # A replaced key: signatures of the old one fail.
    reg.insert(a.operator_id, b.public_key())
    assert len(reg) == 1 and kind_of(lambda: reg.verify(good, payload))[0] == "signature_invalid"
    # 32 bytes that are no curve point are accepted, and never verify.
    reg.insert(5, bytes([0xFF]) * 32)
    assert kind_of(lambda: reg.verify({"operator_id": 5, "signature": bytes(64)}, payload))[0] == "signature_invalid"


def test_bundles():
    a, b = OperatorIdentity.from_seed(SEED), OperatorIdentity.from_seed(bytes([9]) * 32)
    stranger = OperatorIdentity.from_seed(bytes([3]) * 32)
    reg = OperatorRegistry()
    reg.register(a)
    reg.register(b)
    p = b"ice"
    sa, sb = a.sign_payload(p), b.sign_payload(p)
    assert reg.verify_bundle([sa, sb], p, 2) is None
    assert kind_of(lambda: reg.verify_bundle([sa, sa], p, 2)) == (
        "insufficient_signatures", "insufficient signatures: got 1, required 2")
    assert kind_of(lambda: reg.verify_bundle([sa, stranger.sign_payload(p), sb], p, 2))[0] == "not_authorized"
    bad = {"operator_id": 12345, "signature": bytes(64)}  # never checked: the cap comes first
    assert kind_of(lambda: reg.verify_bundle([bad] * 65, p, 2)) == (
        "insufficient_signatures", "insufficient signatures: got 65, required 2")
    assert kind_of(lambda: reg.verify_bundle([sa] * 65, p, 65)) == (
        "insufficient_signatures", "insufficient signatures: got 1, required 65")
    assert reg.verify_bundle([sa] * 63 + [sb], p, 2) is None  # 64 = max(64, 2): inside the cap
    assert reg.verify_bundle([], p, 0) is None
    assert kind_of(lambda: reg.verify_bundle([], p, 1)) == (
        "insufficient_signatures", "insufficient signatures: got 0, required 1")
    with pytest.raises(TypeError):
        reg.verify_bundle("ab", p, 1)
    with pytest.raises(TypeError):
        reg.verify_bundle([1], p, 1)


def test_verifier_policy_values():
    reg = OperatorRegistry()
    reg.register(OperatorIdentity.from_seed(SEED))
    v = AdminVerifier(reg, 0)
    assert (v.threshold, v.freshness_window_ms, v.future_skew_ms, v.ice_cooldown_ms) == (1, 300000, 30000, 300000)
    f = AdminVerifier.with_freshness(reg, 2, 1500, 250)
    assert (f.freshness_window_ms, f.future_skew_ms, f.ice_cooldown_ms) == (1500, 250, 300000)
    assert repr(f) == "AdminVerifier(threshold=2, freshness_ms=1500, future_skew_ms=250, ice_cooldown_ms=300000)"
    full = AdminVerifier.with_full_policy(registry=reg, threshold=3, freshness_window_ms=0, future_skew_ms=0,
                                          ice_cooldown_ms=7)
    assert (full.threshold, full.ice_cooldown_ms) == (3, 7)
    with pytest.raises(TypeError):
        AdminVerifier(object(), 1)
    with pytest.raises(OverflowError):
        AdminVerifier(reg, -1)
