"""Identity and the permission-token functions, cross-checked against independent tools: the origin
hash by hashlib's keyed BLAKE2s, the fingerprint and the child seed by b3sum, signatures by the
cryptography package's Ed25519, channel hashes by xxhash's XXH3-64."""

import hashlib
import os
import pwd
import subprocess
import time

import pytest
import xxhash
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from qel import _qel as Z

SEED = bytes(range(32))
L = 2**252 + 27742317777372353535851937790883648493  # the Ed25519 group order


def b3sum(data, derive_key=None):
    argv = ["b3sum", "--no-names"] + (["--derive-key", derive_key] if derive_key else [])
    return bytes.fromhex(subprocess.run(argv, input=data, capture_output=True, check=True).stdout.decode().strip())


def identity_error(text):
    return pytest.raises(Z.IdentityError, match="^identity: " + text.replace("(", "\\(").replace(")", "\\)") + "$")


def token_error(kind):
    return pytest.raises(Z.TokenError, match=f"^token: {kind}$")


# ---- Identity -------------------------------------------------------------------------------------------

def test_keys_and_derived_values_match_independent_tools():
    ident = Z.Identity.from_seed(SEED)
    key = Ed25519PrivateKey.from_private_bytes(SEED)
    assert ident.entity_id == key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    assert ident.to_bytes() == SEED
    msg = b"sign me"
    assert ident.sign(msg) == key.sign(msg)  # Ed25519 signatures are deterministic
    digest = hashlib.blake2s(ident.entity_id, key=b"kbc-dspvqm-t7").digest()
    assert ident.origin_hash == int.from_bytes(digest[:8], "little")
    fp = b3sum(b"qel-mesh root-fingerprint v1" + ident.entity_id)[:8].hex().upper()
    assert Z.fingerprint(ident.entity_id) == "-".join(fp[i:i + 4] for i in range(0, 16, 4))
    assert repr(ident) == f"Identity(entity_id=0x{ident.entity_id.hex()}, node_id={hex(ident.node_id)})"


def test_repr_keeps_leading_zeros_of_the_entity_and_none_of_the_node_id():
    for _ in range(64):  # an entity id that begins with a zero byte turns up within a few tries
        ident = Z.Identity.generate()
        if ident.entity_id[0] == 0:
            break
    r = repr(ident)
    assert r.startswith("Identity(entity_id=0x") and len(r.split(",")[0]) == len("Identity(entity_id=0x") + 64
    assert r.endswith(f"node_id=0x{ident.node_id:x})")


def test_seed_and_state_bytes():
    for bad in (31, 33):
        for ctor in (Z.Identity.from_seed, Z.Identity.from_bytes):
            with identity_error(f"seed must be 32 bytes, got {bad}"):
                ctor(bytes(bad))
    with pytest.raises(TypeError):
        Z.Identity.from_seed(bytearray(32))
    with pytest.raises(TypeError):
        Z.Identity()

    a = Z.Identity.from_seed(SEED)
    b = Z.Identity.from_bytes(a.to_bytes())
    assert (b.entity_id, b.node_id, b.origin_hash, b.issuer_generation) == (a.entity_id, a.node_id, a.origin_hash, 0)

    seventh = a.at_generation(7)
    state = seventh.to_state_bytes()
    assert len(state) == 37 and state[0] == 1 and state[1:33] == SEED and state[33:] == bytes([7, 0, 0, 0])
    back = Z.Identity.from_state_bytes(state)
    assert back.issuer_generation == 7 and back.entity_id == a.entity_id and back.token_cache_len == 0
    for n in (36, 38):
        with identity_error(f"invalid_state_length: identity state must be 37 bytes, got {n}"):
            Z.Identity.from_state_bytes(bytes(n))
    for v in (0, 2):
        with identity_error(f"unsupported_state_version: identity state version {v} is newer than this library "
                            "understands (expected 1)"):
            Z.Identity.from_state_bytes(bytes([v]) + state[1:])


def test_at_generation_moves_forward_only_and_shares_the_cache():
    base = Z.Identity.from_seed(SEED).at_generation(5)
    assert base.at_generation(5).issuer_generation == 5
    with identity_error("generation_went_backwards: issuer generation may only move forward: at 5, asked for 4"):
        base.at_generation(4)
    for bad in (2**32, -1):
        with pytest.raises(OverflowError):
            base.at_generation(bad)
    assert base.at_generation(2**32 - 1).issuer_generation == 2**32 - 1

    issuer = Z.Identity.generate()
    token = issuer.issue_token(base.entity_id, ["subscribe"], "a/b", 60)
    later = base.at_generation(6)
    base.install_token(token)
    assert later.token_cache_len == 1 and base.token_cache_len == 1
    assert Z.Identity.from_bytes(base.to_bytes()).token_cache_len == 0


def test_derive_child_identity_is_blake3_key_derivation():
    parent = Z.Identity.from_seed(SEED)
    child = Z.derive_child_identity(parent, "machine:hostA")
    assert child.to_bytes() == b3sum(SEED + b"machine:hostA", derive_key="qel-mesh-sdk delegation child-seed v1")
    assert Z.derive_child_identity(parent=parent, label="machine:hostA").entity_id == child.entity_id
    others = {Z.derive_child_identity(parent, "machine:hostB").entity_id,
              Z.derive_child_identity(Z.Identity.generate(), "machine:hostA").entity_id,
              Z.derive_child_identity(parent, "").entity_id}
    assert child.entity_id not in others and len(others) == 3
    assert child.issuer_generation == 0 and child.token_cache_len == 0
    # Parent generation and cache play no part.
    assert Z.derive_child_identity(parent.at_generation(9), "machine:hostA").entity_id == child.entity_id
    label = "gateway:hostA:\u00e9"
    assert Z.derive_child_identity(parent, label).to_bytes() == b3sum(
        SEED + label.encode(), derive_key="qel-mesh-sdk delegation child-seed v1")
    with pytest.raises(TypeError):
        Z.derive_child_identity(SEED, "x")
    with pytest.raises(TypeError):
        Z.derive_child_identity(parent, b"x")


def test_fingerprint_shape_and_errors():
    for _ in range(8):
        fp = Z.fingerprint(os.urandom(32))
        assert len(fp) == 19 and [fp[i] for i in (4, 9, 14)] == ["-"] * 3
        assert set(fp.replace("-", "")) <= set("0123456789ABCDEF")
    with identity_error("entity_id must be 32 bytes, got 31"):
        Z.fingerprint(bytes(31))


# ---- tokens -----------------------------------------------------------------------------------------------

def test_issued_token_fields_and_signature():
    issuer = Z.Identity.from_seed(SEED).at_generation(3)
    subject = Z.Identity.generate()
    before = int(time.time())
    token = issuer.issue_token(subject.entity_id, ["subscribe", "delegate"], "sensors/temp", 120, 2)
    after = int(time.time())
    assert len(token) == 169
    p = Z.parse_token(token)
    assert list(p) == ["issuer", "subject", "scope", "channel_hash", "not_before", "not_after", "delegation_depth",
                       "issuer_generation", "nonce", "signature"]
    assert p["issuer"] == issuer.entity_id and p["subject"] == subject.entity_id
    assert p["scope"] == ["subscribe", "delegate"]
    assert p["channel_hash"] == Z.channel_hash("sensors/temp") == xxhash.xxh3_64_intdigest(b"sensors/temp")
    assert before <= p["not_before"] <= after and p["not_after"] - p["not_before"] == 120
    assert p["delegation_depth"] == 2 and p["issuer_generation"] == 3
    assert p["signature"] == token[105:]
    Ed25519PublicKey.from_public_bytes(issuer.entity_id).verify(token[105:], token[:105])  # raises if bad
    assert Z.verify_token(token) and not Z.token_is_expired(token)
    assert Z.parse_token(issuer.issue_token(subject.entity_id, [], "a", 1))["scope"] == []
    assert issuer.token_cache_len == 0  # issuing caches nothing


TTL_CASES = [(0, "zero_ttl"), (31536000, None), (31536001, "ttl_too_long")]


@pytest.mark.parametrize("ttl,kind", TTL_CASES)
def test_ttl_bounds(ttl, kind):
    issuer = Z.Identity.generate()
    if kind is None:
        assert len(issuer.issue_token(issuer.entity_id, ["publish"], "a", ttl)) == 169
    else:
        with token_error(kind):
            issuer.issue_token(issuer.entity_id, ["publish"], "a", ttl)


def test_issue_argument_errors_in_order():
    issuer = Z.Identity.generate()
    eid = issuer.entity_id
    with pytest.raises(OverflowError):
        issuer.issue_token(eid, ["publish"], "a", 2**32)
    with pytest.raises(OverflowError):
        issuer.issue_token(eid, ["publish"], "a", 60, 256)
    with pytest.raises(TypeError):
        issuer.issue_token(eid, "publish", "a", 60)
    with identity_error("entity_id must be 32 bytes, got 31"):
        issuer.issue_token(eid[:31], ["Publish"], "A", 60)  # the subject is checked first
    with identity_error('unknown scope "Publish"; expected publish | subscribe | admin | delegate | wildcard'):
        issuer.issue_token(eid, ["publish", "Publish"], "A", 60)
    with identity_error('unknown scope "a\\"b\\\\c\\n"; expected publish | subscribe | admin | delegate | wildcard'):
        issuer.issue_token(eid, ['a"b\\c\n'], "a", 60)
    with pytest.raises(Z.IdentityError, match="^identity: invalid channel name: "):
        issuer.issue_token(eid, ["publish"], "A", 60)
    assert Z.parse_token(issuer.issue_token(eid, ["publish", "publish", "wildcard"], "a", 60))["scope"] == [
        "publish", "wildcard"]


def test_tampered_and_misshaped_tokens():
    issuer = Z.Identity.generate()
    holder = Z.Identity.generate()
    token = issuer.issue_token(holder.entity_id, ["subscribe"], "a/b", 60)
    for i in (0, 40, 104, 105, 168):
        bad = bytearray(token)
        bad[i] ^= 0x01
        bad = bytes(bad)
        assert not Z.verify_token(bad)
        with token_error("invalid_signature"):
            holder.install_token(bad)
        assert len(Z.parse_token(bad)) == 10
    for n in (168, 170):
        for fn in (Z.parse_token, Z.verify_token, Z.token_is_expired, holder.install_token):
            with token_error("invalid_format"):
                fn(token[:n] if n < 169 else token + b"\0")
    with pytest.raises(TypeError):
        Z.verify_token(bytearray(token))


def test_install_and_lookup():
    issuer = Z.Identity.generate()
    holder = Z.Identity.generate()
    first = issuer.issue_token(holder.entity_id, ["subscribe"], "a/b", 60)
    assert holder.install_token(first) is None and holder.token_cache_len == 1
    holder.install_token(first)
    newer = issuer.issue_token(holder.entity_id, ["subscribe"], "a/b", 90)
    holder.install_token(newer)  # same subject, channel and scope bits: replaces
    assert holder.token_cache_len == 1
    assert holder.lookup_token(holder.entity_id, "a/b") == newer
    holder.install_token(issuer.issue_token(holder.entity_id, ["publish"], "a/b", 60))
    assert holder.token_cache_len == 2
    assert holder.lookup_token(holder.entity_id, "c/d") is None
    assert holder.lookup_token(issuer.entity_id, "a/b") is None
    with identity_error("entity_id must be 32 bytes, got 0"):
        holder.lookup_token(b"", "a/b")
    # A wildcard token sits under no channel name.
    holder.install_token(issuer.issue_token(holder.entity_id, ["wildcard", "publish"], "x/y", 60))
    assert holder.token_cache_len == 3
    for name in ("x/y", "a/c", "z"):
        if name != "a/b":
            assert holder.lookup_token(holder.entity_id, name) is None


def test_lookup_falls_back_to_the_entrys_first_token():
    issuer = Z.Identity.generate()
    holder = Z.Identity.generate()
    # Already over when looked up: not valid now, but still the entry's first token.
    stale = issuer.issue_token(holder.entity_id, ["subscribe"], "a/b", 1)
    holder.install_token(stale)
    deadline = time.monotonic() + 5
    while not Z.token_is_expired(stale):
        assert time.monotonic() < deadline
        time.sleep(0.05)  # poll step: the token's wall-clock expiry (bounded above)
    assert holder.lookup_token(holder.entity_id, "a/b") == stale


def test_delegation():
    root = Z.Identity.generate()
    machine = Z.Identity.generate()
    gateway = Z.Identity.generate().at_generation(4)
    parent = root.issue_token(machine.entity_id, ["subscribe", "delegate"], "a/b", 600, 2)
    child = Z.delegate_token(machine, parent, gateway.entity_id, ["subscribe", "publish", "delegate"])
    p, c = Z.parse_token(parent), Z.parse_token(child)
    assert c["issuer"] == machine.entity_id and c["subject"] == gateway.entity_id
    assert c["scope"] == ["subscribe", "delegate"]  # narrowed to the parent's
    assert c["channel_hash"] == p["channel_hash"] and c["not_after"] == p["not_after"]
    assert c["delegation_depth"] == 1 and c["issuer_generation"] == 0 and Z.verify_token(child)
    grand = Z.delegate_token(gateway, child, root.entity_id, ["subscribe"])
    assert Z.parse_token(grand)["delegation_depth"] == 0 and Z.parse_token(grand)["issuer_generation"] == 4

    cases = [
        (machine, root.issue_token(machine.entity_id, ["subscribe", "delegate"], "a/b", 60, 0), "delegation_exhausted"),
        (machine, root.issue_token(machine.entity_id, ["subscribe"], "a/b", 60, 3), "delegation_not_allowed"),
        (gateway, parent, "not_authorized"),
    ]
    for signer, tok, kind in cases:
        with token_error(kind):
            Z.delegate_token(signer, tok, gateway.entity_id, ["subscribe"])
    tampered = bytearray(parent)
    tampered[50] ^= 1
    with token_error("invalid_signature"):
        Z.delegate_token(machine, bytes(tampered), gateway.entity_id, ["subscribe"])
    with token_error("invalid_format"):
        Z.delegate_token(machine, parent[:168], b"short", ["bogus"])
    with identity_error("entity_id must be 32 bytes, got 5"):
        Z.delegate_token(machine, parent, b"short", ["bogus"])
    with pytest.raises(TypeError):
        Z.delegate_token(parent, parent, gateway.entity_id, [])


def test_channel_hash():
    for name in ("a", "sensors/temp", "x" * 255):
        assert Z.channel_hash(name) == Z.channel_hash(channel=name) == xxhash.xxh3_64_intdigest(name.encode())
    big = [n for n in ("a", "b", "c", "d", "e", "f", "g", "h") if Z.channel_hash(n) >= 2**63]
    assert big, "some small name hashes above 2**63 (the value is unsigned)"
    for bad in ("", "Upper", "x" * 256):
        with pytest.raises(Z.IdentityError, match="^identity: invalid channel name: "):
            Z.channel_hash(bad)


def test_verify_signature_is_strict():
    ident = Z.Identity.from_seed(SEED)
    msg = b"message"
    sig = ident.sign(msg)
    assert Z.verify_signature(ident.entity_id, msg, sig)
    assert not Z.verify_signature(ident.entity_id, msg + b"!", sig)
    # The same signature with S + L verifies under lax rules; strict verification refuses it.
    s = int.from_bytes(sig[32:], "little") + L
    assert s < 2**256
    assert not Z.verify_signature(ident.entity_id, msg, sig[:32] + s.to_bytes(32, "little"))
    not_a_point = bytes([2]) + bytes(31)
    assert not Z.verify_signature(not_a_point, msg, sig)
    with identity_error("entity_id must be 32 bytes, got 31"):
        Z.verify_signature(bytes(31), msg, sig[:63])
    with identity_error("signature must be exactly 64 bytes, got 63"):
        Z.verify_signature(ident.entity_id, msg, sig[:63])


def test_token_is_expired_reads_only_not_after():
    issuer = Z.Identity.generate()
    token = bytearray(issuer.issue_token(issuer.entity_id, ["publish"], "a", 60))
    token[88:96] = (1).to_bytes(8, "little")  # tampered: long past, and no longer verifying
    assert Z.token_is_expired(bytes(token)) and not Z.verify_token(bytes(token))


def test_default_revocation_store_path(monkeypatch):
    tail = "/qel-mesh/delegation-revocations.json"
    monkeypatch.setenv("XDG_DATA_HOME", "/data/x")
    assert Z.default_revocation_store_path() == "/data/x" + tail
    monkeypatch.setenv("XDG_DATA_HOME", "relative/dir")  # not absolute: ignored
    monkeypatch.setenv("HOME", "/home/someone")
    assert Z.default_revocation_store_path() == "/home/someone/.local/share" + tail
    monkeypatch.delenv("XDG_DATA_HOME")
    monkeypatch.delenv("HOME")
    assert Z.default_revocation_store_path() == pwd.getpwuid(os.getuid()).pw_dir + "/.local/share" + tail
