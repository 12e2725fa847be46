"""The subnet functions of a gateway node: serving a named export, control facts, the boundary
declaration and gateway credential installation (decoded and verified whole before one swap; a refused
batch keeps the installed sets). Three nodes on 127.0.0.1: G (gateway of organisation O) exports
"echo" to its own organisation, B (O) calls it on the public plane, C (Q, holding an O grant for it)
is refused by G's admission."""

import time

import pytest

from qel import _qel
from org_support import (Key, authority_dir, delegated_artifact, direct_artifact, dispatcher_grant, floor_fact,
                         gateway_grant, issuer_grant, owner_cert, provider_grant)
from zere_support import connect_pair, eventually, node

Z = _qel

O, Q = Key(0x41), Key(0x42)
G, B, C = Key(0x95), Key(0x94), Key(0x93)
ROOT, ISSUER, STRANGER = Key(0x71), Key(0x72), Key(0x73)
AUTH = bytes([0xA7]) * 32
EPOCH = 3
SUBNET = [10, 20]
DECLARATION = {"authority_hex": AUTH.hex(), "topology_epoch": EPOCH, "boundaries": [[10, 20], [10, 20], [10]]}


def echo(caller, request):
    return bytes([caller["is_same_org"]]) + request


def grant(**kw):
    args = dict(issuer=ROOT, authority=AUTH, subnet=SUBNET, epoch=EPOCH, subject=G.public)
    args.update(kw)
    return direct_artifact(gateway_grant(**args))


@pytest.fixture(scope="module")
def mesh(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("subnet")
    exports = [{"name": "echo-export", "access": "sameOrg",
                "binding": {"subnet": {"authority_hex": AUTH.hex(), "path": {"levels": SUBNET}},
                            "topology_epoch": EPOCH}}]
    authorities = [{"authority_hex": AUTH.hex(), "root_hexes": [ROOT.public.hex()],
                    "maximum_grant_lifetime_secs": 3_000_000}]
    g = node(identity_seed=G.seed, subnet_authorities=authorities, subnet_attachment=SUBNET, subnet_exports=exports)
    b, c = node(identity_seed=B.seed), node(identity_seed=C.seed)
    connect_pair(b, g)
    connect_pair(c, g)
    for n in (g, b, c):
        n.start()
    for n, org, key, fill in ((g, O, G, 0x5A), (b, O, B, 0x5A), (c, Q, C, 0x6A)):
        Z.install_org_authority(n, authority_dir(tmp / key.public.hex()[:8], org, key.public, bytes([fill]) * 32,
                                                 bytes([fill + 1]) * 32))
    yield {"g": g, "b": b, "c": c}
    for n in (c, b, g):
        n.shutdown()


def exported(g, service="svc"):
    """Whether the export authorises serving now (the handle is closed again at once)."""
    try:
        Z.serve_subnet_exported(g, service, "echo-export", echo).close()
        return True
    except Z.SubnetProvisionError as e:
        assert str(e) == f"subnet-exported serve registration failed: subnet export not authorized: {service}: " \
                         "ProviderAuthorityUnavailable"
        assert not hasattr(e, "kind")
        return False


def test_serving_an_export_needs_a_known_name_and_authorisation(mesh):
    g = mesh["g"]
    with pytest.raises(Z.SubnetProvisionError) as e:
        Z.serve_subnet_exported(g, "svc", "billing", echo)
    assert str(e.value) == ("subnet-exported serve registration failed: invalid protected registration: "
                            "subnet:unknown_export_name: no configured subnet export named billing")
    assert e.value.kind == "unknown_export_name"
    with pytest.raises(TypeError, match="^serve_subnet_exported handler must be callable: "):
        Z.serve_subnet_exported(g, "svc", "echo-export", None)
    Z.install_subnet_gateway_credentials(g, [])
    assert not exported(g)
    # A refusal that is not the subnet layer's has no kind, whatever its text names.
    assert not exported(g, "subnet:billing")
    plain = node()
    try:
        with pytest.raises(Z.SubnetProvisionError) as e:
            Z.serve_subnet_exported(plain, "svc", "nothing", echo)
        assert e.value.kind == "unknown_export_name"
    finally:
        plain.shutdown()


def test_boundary_declaration(mesh):
    g = mesh["g"]
    for bad, kind in (([[1, 2, 3, 4, 5]], "path_too_deep"), ([[1, 256]], "invalid_path_level")):
        with pytest.raises(Z.SubnetProvisionError) as e:
            Z.declare_subnet_boundaries(g, dict(DECLARATION, boundaries=bad))
        assert str(e.value) == f"subnet:{kind}" and e.value.kind == kind
    with pytest.raises(Z.SubnetProvisionError, match="^subnet:invalid_id_hex$"):
        Z.declare_subnet_boundaries(g, dict(DECLARATION, authority_hex="ab" * 31))
    for key in ("authority_hex", "topology_epoch", "boundaries"):
        partial = {k: v for k, v in DECLARATION.items() if k != key}
        with pytest.raises(KeyError, match=f"missing '{key}'"):
            Z.declare_subnet_boundaries(g, partial)
    with pytest.raises(TypeError):
        Z.declare_subnet_boundaries(g, [("authority_hex", AUTH.hex())])
    # Credentials for [10, 20] authorise the export only while [10, 20] is declared.
    Z.declare_subnet_boundaries(g, DECLARATION)
    Z.install_subnet_gateway_credentials(g, [grant()])
    assert exported(g)
    Z.declare_subnet_boundaries(g, dict(DECLARATION, boundaries=[[10]]))
    assert not exported(g)
    Z.declare_subnet_boundaries(g, DECLARATION)
    assert exported(g)


def test_gateway_credentials_are_checked_whole(mesh):
    g = mesh["g"]
    Z.declare_subnet_boundaries(g, DECLARATION)
    good = grant()
    Z.install_subnet_gateway_credentials(g, [good])
    assert exported(g)
    valid_issuer = issuer_grant(ROOT, AUTH, [10], EPOCH, ISSUER, rights=5)
    # Each batch is made right before it is offered, so the windows are relative to that moment.
    cases = [
        (lambda now: [good, good[:198]], "invalid_format"),
        (lambda now: [good + b"\0"], "invalid_format"),
        (lambda now: [b""], "invalid_format"),
        (lambda now: [bytes([3]) + good[1:]], "invalid_format"),
        (lambda now: [grant(rights=0)], "invalid_rights"),
        (lambda now: [grant(rights=8)], "invalid_rights"),
        (lambda now: [grant(not_before=now, not_after=now)], "invalid_validity_window"),
        (lambda now: [grant(not_before=now + 65, not_after=now + 3600)], "not_yet_valid"),
        (lambda now: [grant(not_before=now - 7200, not_after=now - 61)], "expired"),
        (lambda now: [grant(not_before=now - 60, not_after=now - 60 + 2_592_001)], "lifetime_too_wide"),
        (lambda now: [grant(subject=B.public)], "wrong_subject"),
        (lambda now: [grant(authority=bytes([0xA8]) * 32)], "unknown_authority"),
        (lambda now: [grant(epoch=EPOCH + 1)], "wrong_topology_epoch"),
        (lambda now: [grant(issuer=STRANGER)], "issuer_not_authorized"),
        (lambda now: [good[:-1] + bytes([good[-1] ^ 1])], "invalid_signature"),
        (lambda now: [grant(subnet=[11])], "scope_not_ancestor"),
        (lambda now: [delegated_artifact(valid_issuer, gateway_grant(ISSUER, AUTH, SUBNET, EPOCH, G.public,
                                                                     rights=7))], "issuer_attenuation_broadened"),
        (lambda now: [delegated_artifact(issuer_grant(STRANGER, AUTH, [10], EPOCH, ISSUER),
                                         gateway_grant(ISSUER, AUTH, SUBNET, EPOCH, G.public))],
         "issuer_not_authorized"),
        (lambda now: [delegated_artifact(issuer_grant(ROOT, AUTH, [11], EPOCH, ISSUER),
                                         gateway_grant(ISSUER, AUTH, SUBNET, EPOCH, G.public))],
         "scope_not_ancestor"),
    ]
    for make, kind in cases:
        with pytest.raises(Z.SubnetProvisionError) as e:
            Z.install_subnet_gateway_credentials(g, make(int(time.time())))
        assert (str(e.value), e.value.kind) == (f"subnet:{kind}", kind)
        # Nothing changed: the sets installed before still authorise the export.
        assert exported(g), kind
    # Accepted: 60 s of tolerance; a delegated set within its issuer's scope, rights and window;
    # bytes-like items of every accepted form.
    now = int(time.time())
    Z.install_subnet_gateway_credentials(g, [grant(not_before=now + 30, not_after=now + 3600)])
    assert exported(g)
    delegated = delegated_artifact(valid_issuer, gateway_grant(ISSUER, AUTH, SUBNET, EPOCH, G.public, rights=5))
    Z.install_subnet_gateway_credentials(g, [bytearray(delegated), list(good)])
    assert exported(g)
    # A set without the export right does not authorise it; an empty list removes every set.
    Z.install_subnet_gateway_credentials(g, [grant(rights=3)])
    assert not exported(g)
    Z.install_subnet_gateway_credentials(g, [good])
    Z.install_subnet_gateway_credentials(g, [])
    assert not exported(g)
    # A refusal that is not the subnet layer's has no kind, whatever its text names.
    assert not exported(g, "subnet:billing")
    with pytest.raises(TypeError):
        Z.install_subnet_gateway_credentials(g, "not a list")


def test_control_facts_and_floors(mesh):
    g = mesh["g"]
    Z.declare_subnet_boundaries(g, DECLARATION)
    fact = floor_fact(ROOT, AUTH, SUBNET, EPOCH, 5, 1)
    with pytest.raises(TypeError):
        Z.apply_subnet_control_fact(g, bytearray(fact))
    assert Z.apply_subnet_control_fact(g, fact) == {"kind": "revocation_floor", "applied": True}
    assert Z.apply_subnet_control_fact(g, fact) == {"kind": "revocation_floor", "applied": False}
    with pytest.raises(Z.SubnetProvisionError) as e:
        Z.apply_subnet_control_fact(g, fact[:-1] + bytes([fact[-1] ^ 1]))
    assert e.value.kind == "invalid_signature"
    with pytest.raises(Z.SubnetProvisionError, match="^subnet:invalid_format$"):
        Z.apply_subnet_control_fact(g, b"")
    # Grants below the raised floor are revoked; at the floor they pass.
    with pytest.raises(Z.SubnetProvisionError, match="^subnet:revoked$"):
        Z.install_subnet_gateway_credentials(g, [grant(generation=4)])
    Z.install_subnet_gateway_credentials(g, [grant(generation=5)])
    assert exported(g)


def test_exported_call_on_the_public_plane(mesh):
    g, b, c = mesh["g"], mesh["b"], mesh["c"]
    Z.declare_subnet_boundaries(g, DECLARATION)
    Z.install_subnet_gateway_credentials(g, [grant(generation=9)])
    handle = Z.serve_subnet_exported(g, "echo", "echo-export", echo)
    for n in (g, b, c):
        n.announce_capabilities({"tags": []})
    try:
        member = Z.OrgClient.bind(b, Z.OrgCredentials(owner_cert(O, B.public), dispatcher_grant(O, B.public), [], []))
        def answer():
            try:
                return member.call_exported("echo", b"hello")
            except (Z.OrgDiscoveryError, Z.OrgAdmissionDeniedError):
                return None  # until G's announcement with its owner certificate reached B, and G pinned B

        assert eventually(answer, timeout=10, step=0.05) == b"\x01hello"
        member.close()

        # C acts for Q with an O grant for "echo": found on the public plane, refused by G's admission.
        invoke_only = provider_grant(O, Q.public, "echo", bytes([0x44]) * 32, bytes(32), bytes(32), rights=2)
        outsider = Z.OrgClient.bind(c, Z.OrgCredentials(owner_cert(Q, C.public), dispatcher_grant(Q, C.public),
                                                        [invoke_only], []))
        def refused():
            try:
                outsider.call_exported("echo", b"x")
                raise AssertionError("the call was admitted")
            except Z.OrgDiscoveryError:
                return None  # until the announcement reached B
            except Z.OrgAdmissionDeniedError as e:
                return str(e)

        assert eventually(refused, timeout=10, step=0.05) == "org:admission_denied:denied"
        outsider.close()
    finally:
        handle.close()
