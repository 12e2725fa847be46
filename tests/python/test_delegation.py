"""DelegationChain (root -> machine -> gateway -> subagent chains on the gateway channel) and
RevocationRegistry with its revocation store file."""

import json
import pathlib
import time

import pytest
import xxhash

from qel import _qel as Z

L = 169


def token_error(kind):
    return pytest.raises(Z.TokenError, match=f"^token: {kind}$")


@pytest.fixture
def ids():
    return {k: Z.Identity.generate() for k in ("root", "machine", "gateway", "sub", "other")}


def test_gateway_chain_shape_and_verification(ids):
    root, machine, gateway = ids["root"], ids["machine"], ids["gateway"]
    chain = Z.DelegationChain.derive_gateway(root, machine, gateway, 600)
    assert len(chain) == 2 and chain.subjects() == [machine.entity_id, gateway.entity_id]
    assert chain.root == root.entity_id and chain.leaf == gateway.entity_id
    assert repr(chain) == f"DelegationChain(links=2, leaf=0x{gateway.entity_id.hex()})"
    data = chain.to_bytes()
    assert len(data) == 1 + 2 * L and data[0] == 2
    first, second = Z.parse_token(data[1:1 + L]), Z.parse_token(data[1 + L:])
    gateway_hash = xxhash.xxh3_64_intdigest(Z.GATEWAY_DELEGATION_CHANNEL.encode())
    assert Z.GATEWAY_DELEGATION_CHANNEL == "qel.mcp.capability-invoke"
    for link in (first, second):
        assert link["scope"] == ["subscribe", "delegate"] and link["channel_hash"] == gateway_hash
    assert (first["delegation_depth"], second["delegation_depth"]) == (4, 3)
    assert first["not_after"] - first["not_before"] == 600 and second["not_after"] == first["not_after"]

    reg = Z.RevocationRegistry()
    assert chain.verify(gateway.entity_id, root.entity_id, reg)
    for presenter, anchor in ((machine, root), (root, root), (gateway, gateway)):
        assert not chain.verify(presenter.entity_id, anchor.entity_id, reg)
    with pytest.raises(Z.IdentityError, match="^identity: entity_id must be 32 bytes, got 3$"):
        chain.verify(b"abc", root.entity_id, reg)
    with pytest.raises(TypeError):
        chain.verify(gateway.entity_id, root.entity_id, reg, None)
    with pytest.raises(TypeError):
        chain.verify(gateway.entity_id, root.entity_id, object())
    with pytest.raises(TypeError):
        Z.DelegationChain()


def test_revocation_reaches_the_chain(ids):
    root, machine, gateway = ids["root"], ids["machine"], ids["gateway"]
    chain = Z.DelegationChain.derive_gateway(root, machine, gateway, 600)
    for revoked, holds in ((root, False), (machine, False), (ids["other"], True)):
        reg = Z.RevocationRegistry()
        reg.revoke(revoked.entity_id)
        assert chain.verify(gateway.entity_id, root.entity_id, reg) is holds
    # An issuer rotated to the floor's generation verifies again.
    reg = Z.RevocationRegistry()
    reg.revoke_below(root.entity_id, 3)
    rotated = Z.DelegationChain.derive_gateway(root.at_generation(3), machine, gateway, 600)
    assert rotated.verify(gateway.entity_id, root.entity_id, reg)
    assert not chain.verify(gateway.entity_id, root.entity_id, reg)


def test_subagent_extension(ids):
    root, machine, gateway, sub = ids["root"], ids["machine"], ids["gateway"], ids["sub"]
    chain = Z.DelegationChain.derive_gateway(root, machine, gateway, 600)
    longer = chain.extend_to_subagent(gateway, sub.entity_id)
    assert len(longer) == 3 and longer.leaf == sub.entity_id and len(chain) == 2
    leaf_link = Z.parse_token(longer.to_bytes()[1 + 2 * L:])
    assert leaf_link["scope"] == ["subscribe"] and leaf_link["delegation_depth"] == 2
    reg = Z.RevocationRegistry()
    assert longer.verify(sub.entity_id, root.entity_id, reg)
    assert chain.verify(gateway.entity_id, root.entity_id, reg)
    with token_error("not_authorized"):
        chain.extend_to_subagent(machine, sub.entity_id)
    with token_error("delegation_not_allowed"):
        longer.extend_to_subagent(sub, ids["other"].entity_id)
    with pytest.raises(Z.IdentityError, match="^identity: entity_id must be 32 bytes, got 31$"):
        chain.extend_to_subagent(gateway, bytes(31))

    shallow = Z.DelegationChain.derive_gateway(root, machine, gateway, 600, 1)
    with token_error("delegation_exhausted"):
        shallow.extend_to_subagent(gateway, sub.entity_id)


@pytest.mark.parametrize("ttl,depth,kind", [(600, 0, "delegation_exhausted"), (0, None, "zero_ttl"),
                                            (31536001, None, "ttl_too_long")])
def test_derive_gateway_refusals(ids, ttl, depth, kind):
    with token_error(kind):
        Z.DelegationChain.derive_gateway(ids["root"], ids["machine"], ids["gateway"], ttl, depth)


def test_expiry_and_skew(ids):
    root, machine, gateway = ids["root"], ids["machine"], ids["gateway"]
    chain = Z.DelegationChain.derive_gateway(root, machine, gateway, 1)
    reg = Z.RevocationRegistry()
    not_after = Z.parse_token(chain.to_bytes()[1:1 + L])["not_after"]
    deadline = time.monotonic() + 5
    while time.time() < not_after:
        assert time.monotonic() < deadline
        time.sleep(0.05)  # poll step: the token's wall-clock expiry (bounded above)
    assert not chain.verify(gateway.entity_id, root.entity_id, reg)
    assert chain.verify(gateway.entity_id, root.entity_id, reg, skew_seconds=30)


def test_byte_form_round_trip_and_refusals(ids):
    chain = Z.DelegationChain.derive_gateway(ids["root"], ids["machine"], ids["gateway"], 600)
    chain = chain.extend_to_subagent(ids["gateway"], ids["sub"].entity_id)
    data = chain.to_bytes()
    again = Z.DelegationChain.from_bytes(data)
    assert again.to_bytes() == data and again.subjects() == chain.subjects() and repr(again) == repr(chain)
    for bad in (b"", data[:-1], data + b"\0", b"\0", bytes([9]) + bytes(9 * L), bytes([1]) + bytes(L - 1)):
        with token_error("invalid_format"):
            Z.DelegationChain.from_bytes(bad)
    # Eight links of any content decode; nothing is verified until verify.
    eight = Z.DelegationChain.from_bytes(bytes([8]) + data[1:1 + L] * 8)
    assert len(eight) == 8
    assert not eight.verify(ids["machine"].entity_id, ids["root"].entity_id, Z.RevocationRegistry())
    with token_error("invalid_format"):
        eight.extend_to_subagent(ids["machine"], ids["sub"].entity_id)  # a ninth link could not be written


def test_eight_links_verify_end_to_end(ids):
    # Subagent links drop the delegate bit, so a long chain comes from tokens delegated by hand; the
    # byte form then carries all eight and verifies end to end.
    people = [Z.Identity.generate() for _ in range(8)]
    root = ids["root"]
    links = [root.issue_token(people[0].entity_id, ["subscribe", "delegate"], Z.GATEWAY_DELEGATION_CHANNEL, 600, 9)]
    for a, b in zip(people, people[1:]):
        links.append(Z.delegate_token(a, links[-1], b.entity_id, ["subscribe", "delegate"]))
    chain = Z.DelegationChain.from_bytes(bytes([8]) + b"".join(links))
    assert chain.verify(people[-1].entity_id, root.entity_id, Z.RevocationRegistry())


# ---- RevocationRegistry --------------------------------------------------------------------------------

def test_registry_floors_only_rise():
    reg = Z.RevocationRegistry()
    issuer = bytes(range(32))
    assert reg.floor(issuer) == 0
    reg.revoke(issuer)
    assert reg.floor(issuer) == 1
    reg.revoke_below(issuer, 5)
    reg.revoke_below(issuer, 3)
    reg.revoke(issuer)
    assert reg.floor(issuer) == 5
    fresh = bytes(32)
    reg.revoke_below(fresh, 0)
    assert reg.floor(fresh) == 0
    assert Z.RevocationRegistry().floor(issuer) == 0  # registries share nothing
    with pytest.raises(Z.IdentityError, match="^identity: entity_id must be 32 bytes, got 31$"):
        reg.floor(bytes(31))
    with pytest.raises(TypeError):
        reg.floor(bytearray(32))
    with pytest.raises(OverflowError):
        reg.revoke_below(bytes(31), -1)  # the generation is converted before the length is checked
    with pytest.raises(OverflowError):
        reg.revoke_below(issuer, 2**32)


def issuer_hex(i):
    return bytes([i]) * 32


def write_store(path, floors, raw=None):
    path.write_text(raw if raw is not None else json.dumps({"floors": floors}))
    return path


def test_load_from_store(tmp_path):
    reg = Z.RevocationRegistry()
    a, b, c = issuer_hex(1), issuer_hex(2), issuer_hex(0xAB)
    assert reg.load_from_store(tmp_path / "missing" / "store.json") is None
    store = write_store(tmp_path / "s.json", [
        {"issuer": a.hex(), "generation": 2}, {"issuer": a.hex(), "generation": 7},
        {"issuer": "0x" + c.hex().upper(), "generation": 3, "note": "ignored"}, [b.hex(), 4]])
    reg.revoke_below(b, 9)
    reg.load_from_store(str(store))
    assert (reg.floor(a), reg.floor(b), reg.floor(c)) == (7, 9, 3)
    reg.load_from_store(pathlib.Path(store))  # idempotent
    assert reg.floor(a) == 7
    for text in ("{}", "[]", '{"other": 1}', "  [[]]  "):
        Z.RevocationRegistry().load_from_store(write_store(tmp_path / "e.json", None, text))
    with pytest.raises(TypeError):
        reg.load_from_store(5)


STORE_ERRORS = [
    ("", "is corrupt: "),
    ('{"floors": []} x', "is corrupt: "),
    ('{"floors": [], "floors": []}', "is corrupt: duplicate field `floors`"),
    ('{"floors": [{"issuer": "%s"}]}' % ("11" * 32), "is corrupt: missing field `generation`"),
    ('{"floors": [{"issuer": "%s", "generation": -1}]}' % ("11" * 32), "is corrupt: "),
    ('{"floors": [{"issuer": "%s", "generation": 1.5}]}' % ("11" * 32), "is corrupt: "),
    ('{"floors": [{"issuer": "%s", "generation": 4294967296}]}' % ("11" * 32), "is corrupt: "),
    ('{"floors": [{"issuer": "%s", "generation": 1}, {"issuer": "%s", "generation": 2}]}' % ("11" * 32, "2" * 63),
     "is corrupt: issuer must be 64 hex chars, got 63"),
    ('{"floors": [{"issuer": "0X%s", "generation": 1}]}' % ("11" * 32), "is corrupt: issuer must be 64 hex chars, got 66"),
    ('{"floors": [{"issuer": "%s", "generation": 1}]}' % ("1" * 10 + "g" + "1" * 53),
     "is corrupt: issuer has non-hex char at 10"),
]


@pytest.mark.parametrize("text,detail", STORE_ERRORS)
def test_corrupt_store_changes_nothing(tmp_path, text, detail):
    store = write_store(tmp_path / "bad.json", None, text)
    reg = Z.RevocationRegistry()
    with pytest.raises(RuntimeError) as e:
        reg.load_from_store(str(store))
    assert str(e.value).startswith(f"revocation store: revocation store at {store} {detail}"), str(e.value)
    assert reg.floor(bytes([0x11]) * 32) == 0  # the first entry was not applied either


def test_unreadable_store_is_an_io_error_and_ill_formed_text_corruption(tmp_path):
    with pytest.raises(RuntimeError, match="^revocation store: revocation store I/O at "):
        Z.RevocationRegistry().load_from_store(tmp_path)  # a directory
    bad = tmp_path / "latin1.json"
    bad.write_bytes(b'{"floors": [], "x": "\xe9"}')
    with pytest.raises(RuntimeError, match="^revocation store: revocation store at .*latin1.json is corrupt: "
                                           "not valid UTF-8 at byte 21$"):
        Z.RevocationRegistry().load_from_store(bad)


REVOKER = """
import os, sys
from qel import _qel as Z
op = Z.OperatorEnrollment(Z.Identity.from_seed(bytes([5]) * 32), sys.argv[1], sys.argv[2])
print("ready", flush=True)
while True:
    device = os.urandom(32)
    op.revoke(device)
    print(device.hex(), flush=True)
"""


def test_revokers_killed_mid_save_leave_no_temporaries_and_lose_nothing(tmp_path):
    """Processes revoking in a loop are SIGKILLed at random points of their saves; the next change of
    the store (here, by this process) removes what the killed saves left, and every revocation a
    process reported done is in the store."""
    import os
    import random
    import signal

    from child_support import start_child

    reg, rev = str(tmp_path / "devices.json"), str(tmp_path / "delegation-revocations.json")
    acknowledged = []
    for round_ in range(8):
        child = start_child(REVOKER, reg, rev)
        assert child.stdout.readline() == "ready\n"
        for _ in range(random.randint(1, 12)):
            acknowledged.append(bytes.fromhex(child.stdout.readline().strip()))
        os.kill(child.pid, signal.SIGKILL)
        child.communicate(timeout=30)
        assert child.returncode == -signal.SIGKILL
    # A crash residue for certain, beside whatever the kills left.
    (tmp_path / ".delegation-revocations.json.00000000deadbeef.tmp").write_text("{\"floors\":[")
    (tmp_path / ".devices.json.00000000deadbeef.tmp").write_text("[")
    op = Z.OperatorEnrollment(Z.Identity.from_seed(bytes([5]) * 32), reg, rev)
    last = bytes([7]) * 32
    op.revoke(last)
    leftovers = sorted(p.name for p in tmp_path.iterdir() if p.name.endswith(".tmp"))
    assert leftovers == [], leftovers
    registry = Z.RevocationRegistry()
    registry.load_from_store(rev)
    missing = [d.hex() for d in acknowledged + [last] if registry.floor(d) < 1]
    assert missing == []
