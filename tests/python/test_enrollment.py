"""The enrollment classes in one process: the invite's text and byte forms, join requests and
outcomes, OperatorEnrollment over its two files, and DeviceEnrollment with its owner-only file."""

import base64
import json
import os
import stat
import time

import pytest

from qel import _qel as Z
from zere_support import releases_lock
from wait_support import eventually

PREFIX = "qel-invite:"


def operator(tmp_path, root=None):
    root = root or Z.Identity.generate()
    return Z.OperatorEnrollment(root, str(tmp_path / "ops" / "devices.json"),
                                str(tmp_path / "ops" / "delegation-revocations.json"))


def rejected(text):
    return pytest.raises(RuntimeError, match="^" + text.replace("(", r"\(").replace(")", r"\)") + "$")


def test_invite_forms_and_parse_failures(tmp_path):
    op = operator(tmp_path)
    inv = op.invite("127.0.0.1:9|" + "ab" * 32 + "|7", 600)
    text = inv.encode()
    assert text.startswith(PREFIX) and "=" not in text
    for back in (Z.InviteToken.decode("\n  " + text + " \t"), Z.InviteToken.from_bytes(inv.to_bytes())):
        assert (back.root, back.rendezvous, back.expires_at) == (op.root_id, inv.rendezvous, inv.expires_at)
        assert back.to_bytes() == inv.to_bytes()
    fp = inv.root_fingerprint()
    assert fp == op.root_fingerprint() == Z.fingerprint(op.root_id)
    assert len(fp) == 19 and [i for i, c in enumerate(fp) if c == "-"] == [4, 9, 14]
    assert fp.replace("-", "") == fp.replace("-", "").upper()
    assert repr(inv) == f'InviteToken(root_fingerprint={fp}, rendezvous="{inv.rendezvous}", expires_at={inv.expires_at})'
    assert not inv.is_expired(inv.expires_at - 1) and inv.is_expired(inv.expires_at)
    with pytest.raises(OverflowError):
        inv.is_expired(-1)

    raw = inv.to_bytes()
    b64 = lambda b: PREFIX + base64.urlsafe_b64encode(b).decode().rstrip("=")
    cases = [
        (text + "==", "invalid base64"),
        (PREFIX, "truncated"),
        ("QEL-INVITE:" + text[len(PREFIX):], "missing qel-invite: prefix"),
        (b64(raw[:62]), "bad rendezvous"),
        (b64(raw + b"x"), "trailing bytes"),
        (b64(b"QMI2" + raw[4:]), "bad magic or version"),
    ]
    for given, reason in cases:
        with rejected("malformed invite token: " + reason):
            Z.InviteToken.decode(given)
    with rejected("malformed invite token: truncated root"):
        Z.InviteToken.from_bytes(raw[:20])
    with pytest.raises(TypeError):
        Z.InviteToken()


def test_join_requests_and_outcomes(tmp_path):
    op, device = operator(tmp_path), Z.Identity.generate()
    inv = op.invite("r", 600)
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        Z.JoinRequest.create(device, "laptop", "lab", inv)
    req = Z.JoinRequest.create(device, "laptop", ["lab"], inv)
    assert req.verify_self_signature() and req.device == device.entity_id and req.tags == ["lab"]
    assert repr(req) == f'JoinRequest(device=0x{device.entity_id.hex()}, name="laptop")'
    back = Z.JoinRequest.from_bytes(req.to_bytes())
    assert (back.name, back.tags, back.device) == ("laptop", ["lab"], device.entity_id)
    tampered = req.to_bytes().replace(b"laptop", b"laptoq")
    assert Z.JoinRequest.from_bytes(tampered).verify_self_signature() is False
    many = Z.JoinRequest.create(device, "n", [str(i) for i in range(65)], inv)
    with rejected("malformed join request: too many tags"):
        Z.JoinRequest.from_bytes(many.to_bytes())

    outcome = Z.JoinOutcome.from_bytes(op.handle_join_request(req.to_bytes(), 3600))
    assert outcome.is_admitted and outcome.reject_code is None and outcome.reject_message is None
    assert repr(outcome) == "JoinOutcome(admitted)"
    with pytest.raises(Z.IdentityError, match="^identity: entity_id must be 32 bytes, got 31$"):
        outcome.into_chain(device.entity_id[:31], op.root_id)
    with rejected("the admitted delegation does not anchor at the invited mesh root / this device"):
        outcome.into_chain(device.entity_id, Z.Identity.generate().entity_id)
    chain = outcome.into_chain(device.entity_id, op.root_id)
    assert chain.leaf == device.entity_id and chain.root == op.root_id
    assert Z.JoinOutcome.from_bytes(outcome.to_bytes()).to_bytes() == outcome.to_bytes()

    # The invite was retired: the same request again is a coded refusal, never an exception.
    again = Z.JoinOutcome.from_bytes(op.handle_join_request(req.to_bytes(), 3600))
    assert (again.is_admitted, again.reject_code) == (False, 2)
    assert repr(again) == 'JoinOutcome(rejected, code=2, message="no outstanding invite matches this request")'
    with pytest.raises(Z.IdentityError, match="got 31"):
        again.into_chain(device.entity_id[:31], op.root_id)
    with rejected("enrollment rejected (code 2): no outstanding invite matches this request"):
        again.into_chain(device.entity_id, op.root_id)
    empty = Z.JoinOutcome.from_bytes(op.handle_join_request(b"", 3600))
    assert empty.reject_code == 1 and empty.reject_message.startswith("malformed join request: ")
    with rejected("malformed join outcome: truncated"):
        Z.JoinOutcome.from_bytes(b"")


def test_operator_approval_rules(tmp_path):
    op, other = operator(tmp_path), operator(tmp_path / "other")
    dev = Z.Identity.generate()
    cases = [
        (other.invite("r", 600), "no outstanding invite matches this request"),  # another operator's invite
        (op.invite("r", 0), "no outstanding invite matches this request"),  # expired as it was minted
    ]
    for inv, text in cases:
        with rejected(text):
            op.approve(Z.JoinRequest.create(dev, "n", [], inv), 3600)
    inv = op.invite("r", 600)
    assert inv.root_fingerprint() in [p.root_fingerprint() for p in op.pending_invites(inv.expires_at - 1)]
    req = Z.JoinRequest.create(dev, "laptop", ["a", "b"], inv)
    chain = op.approve(req, 3600, None)
    assert len(chain) == 1 and chain.verify(dev.entity_id, op.root_id, Z.RevocationRegistry(), 0)
    assert Z.parse_token(chain.to_bytes()[1:])["delegation_depth"] == 4
    with rejected("no outstanding invite matches this request"):
        op.approve(req, 3600)
    deep = op.approve(Z.JoinRequest.create(Z.Identity.generate(), "d", [], op.invite("r", 600)), 3600, 9)
    assert Z.parse_token(deep.to_bytes()[1:])["delegation_depth"] == 9
    with pytest.raises(OverflowError):
        op.approve(req, 3600, 256)
    with pytest.raises(TypeError):
        op.approve(req.to_bytes(), 3600)

    # pending_invites prunes for good.
    late = op.invite("r", 60)
    assert len(op.pending_invites(late.expires_at - 1)) == 1
    assert op.pending_invites(late.expires_at) == []
    with rejected("no outstanding invite matches this request"):
        op.approve(Z.JoinRequest.create(dev, "n", [], late), 3600)


def test_inventory_revoke_and_forget(tmp_path):
    op = operator(tmp_path)
    assert op.devices() == []
    devs = [Z.Identity.generate() for _ in range(3)]
    for i, d in enumerate(devs):
        op.approve(Z.JoinRequest.create(d, f"d{i}", ["t"], op.invite("r", 600)), 3600)
    listed = op.devices()
    assert [r.device for r in listed] == sorted(d.entity_id for d in devs)
    assert all(not r.is_revoked and r.revoked_at is None and r.tags == ["t"] for r in listed)

    store = tmp_path / "ops" / "delegation-revocations.json"
    stranger = Z.Identity.generate().entity_id
    op.revoke(stranger)
    op.revoke(stranger)
    floors = json.loads(store.read_text())["floors"]
    assert floors == [{"issuer": stranger.hex(), "generation": 1}]
    assert len(op.devices()) == 3

    before = int(time.time())
    op.revoke(devs[0].entity_id)
    rec = next(r for r in op.devices() if r.device == devs[0].entity_id)
    assert rec.is_revoked and rec.revoked_at >= before
    assert repr(rec) == f'DeviceRecord(name="d0", device=0x{rec.device.hex()}, revoked=true)'
    reg = Z.RevocationRegistry()
    reg.load_from_store(str(store))
    assert reg.floor(devs[0].entity_id) == 1

    assert op.forget(devs[0].entity_id) is True and op.forget(devs[0].entity_id) is False
    assert len(op.devices()) == 2 and reg.floor(devs[0].entity_id) == 1
    for call in (op.revoke, op.forget):
        with pytest.raises(Z.IdentityError, match="^identity: entity_id must be 32 bytes, got 31$"):
            call(b"x" * 31)
        with pytest.raises(TypeError):
            call("x" * 32)
    assert releases_lock(op.devices, times=20, patience=5.0)


def enrollment(tmp_path):
    op, dev = operator(tmp_path), Z.Identity.generate()
    chain = op.approve(Z.JoinRequest.create(dev, "n", [], op.invite("r", 600)), 3600)
    return Z.DeviceEnrollment(dev, chain, "127.0.0.1:1|" + "cd" * 32 + "|3", 1700000000), dev, op


def test_device_enrollment_file(tmp_path):
    e, dev, op = enrollment(tmp_path)
    assert e.root == op.root_id and e.device.entity_id == dev.entity_id
    assert repr(e) == f"DeviceEnrollment(device=0x{dev.entity_id.hex()}, expires_at={e.expires_at})"
    path = tmp_path / "state" / "deep" / "enrollment.json"
    assert Z.DeviceEnrollment.load(str(path)) is None
    e.save(str(path))
    e.save(str(path))  # overwrites
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert os.listdir(path.parent) == ["enrollment.json"]
    expected = ('{\n  "device_seed": "%s",\n  "chain": "%s",\n  "rendezvous": "%s",\n  "enrolled_at": 1700000000\n}'
                % (dev.to_bytes().hex(), e.chain.to_bytes().hex(), e.rendezvous))
    assert path.read_text() == expected
    back = Z.DeviceEnrollment.load(str(path))
    assert (back.root, back.rendezvous, back.enrolled_at, back.expires_at) == (e.root, e.rendezvous, e.enrolled_at,
                                                                               e.expires_at)
    assert back.device.entity_id == dev.entity_id and back.chain.to_bytes() == e.chain.to_bytes()
    assert back.device.to_state_bytes()[33:] == bytes(4)  # generation 0

    seed, chain = dev.to_bytes().hex(), e.chain.to_bytes().hex()
    rows = [
        ("", "EOF while parsing a value at line 1 column 0"),
        ('{"device_seed": "%s", "chain": "%s", "chain": "%s", "enrolled_at": 1}' % (seed, chain, chain),
         "duplicate field `chain` at line 1 column"),
        ('{"device_seed": "%s", "enrolled_at": 1}' % seed, "missing field `chain` at line 1 column"),
        ('["%s", "%s"]' % (seed, chain),
         "invalid length 2, expected struct DeviceEnrollmentFile with 4 elements at line 1 column"),
        ('{"device_seed": "%s", "chain": "%s00", "enrolled_at": 1}' % (seed, chain), "chain: invalid token format"),
        ('{"device_seed": "%s", "chain": "%s", "enrolled_at": 1}' % (seed[:62], chain),
         "device_seed is not a 32-byte ed25519 seed"),
        ('{"device_seed": "%s", "chain": "%s", "enrolled_at": 1}' % (seed[:63], chain), "device_seed is not valid hex"),
        ('{"device_seed": "%s", "chain": "zz", "enrolled_at": 1}' % seed, "chain is not valid hex"),
    ]
    bad = tmp_path / "bad.json"
    for text, reason in rows:
        bad.write_text(text)
        with pytest.raises(RuntimeError) as err:
            Z.DeviceEnrollment.load(str(bad))
        assert str(err.value).startswith(f"device enrollment at {bad} is corrupt: {reason}"), (text, str(err.value))
    lenient = '{"x": [1], "enrolled_at": 5, "chain": "0x%s", "device_seed": "0x%s"}' % (chain.upper(), seed.upper())
    bad.write_text(lenient)
    loaded = Z.DeviceEnrollment.load(str(bad))
    assert loaded.rendezvous == "" and loaded.enrolled_at == 5 and loaded.device.entity_id == dev.entity_id

    # Secret material is read from a regular file only: never through a link, never a directory.
    link = tmp_path / "link.json"
    link.symlink_to(path)
    for target in (link, tmp_path / "state"):
        with pytest.raises(RuntimeError, match="is not a regular file; refusing to read secret material from it "
                                               r"\(kind: not_regular_file\)$"):
            Z.DeviceEnrollment.load(str(target))
    # A save never writes through a planted link: the link is replaced, its target left alone.
    victim = tmp_path / "victim"
    victim.write_text("keep")
    os.unlink(link)
    link.symlink_to(victim)
    e.save(str(link))
    assert victim.read_text() == "keep" and not link.is_symlink() and Z.DeviceEnrollment.load(str(link))
    with pytest.raises(RuntimeError, match="^device enrollment I/O at "):
        e.save(str(victim / "under-a-file.json"))


def test_device_enrollment_validity_and_renewal_window(tmp_path):
    e, dev, op = enrollment(tmp_path)
    reg = Z.RevocationRegistry()
    assert e.is_valid(reg, 0)
    exp = e.expires_at
    for now, window, due in [(exp - 100, 100, True), (exp - 100, 99, False), (exp, 0, True), (1, 2**64 - 1, True)]:
        assert e.needs_renewal(now, window) is due, (now, window)
    with pytest.raises(OverflowError):
        e.needs_renewal(-1, 0)
    # A link past its end plus the skew, and a floor above the root's generation, both invalidate.
    past = Z.DeviceEnrollment(dev, Z.DelegationChain.derive_gateway(Z.Identity.generate(), dev, dev, 1), "", 0)
    # The link lasts one second of wall time: it is waited out (bounded), never slept through.
    eventually(lambda: not past.is_valid(reg, 0), timeout=10)
    assert not past.is_valid(reg, 0) and past.is_valid(reg, 60)
    reg.revoke(op.root_id)
    assert not e.is_valid(reg, 0)
    with pytest.raises(TypeError):
        Z.DeviceEnrollment(dev, e.chain.to_bytes(), "", 0)


def test_file_and_signing_calls_let_other_threads_run(tmp_path):
    e, dev, op = enrollment(tmp_path)
    path = str(tmp_path / "e.json")
    e.save(path)
    fresh = lambda: Z.JoinRequest.create(Z.Identity.generate(), "n", [], op.invite("r", 600))
    calls = {
        "approve": lambda: op.approve(fresh(), 60),
        "handle_join_request": lambda: op.handle_join_request(fresh().to_bytes(), 60),
        "revoke": lambda: op.revoke(dev.entity_id),
        "forget": lambda: op.forget(b"\1" * 32),
        "save": lambda: e.save(path),
        "load": lambda: Z.DeviceEnrollment.load(path),
    }
    for name, call in calls.items():
        assert releases_lock(call, times=3, patience=5.0), name
