"""Organisation calls between three nodes on 127.0.0.1. A and B belong to organisation O, C to Q.
A serves "echo" to its own organisation and "infer" to holders of O's grant to Q; B binds and calls
"echo", C (holding the grant) calls "infer". Also the credential checks, the handler bridge's
failures and waits, counted grant-audience leases, and the error vocabulary."""

import os
import threading
import time

import pytest

from qel import _qel
from org_support import (Key, audience_secret_file, authority_dir, capability_id, dispatcher_grant, owner_cert,
                         provider_grant)
from zere_support import connect_pair, eventually, node

Z = _qel

O, Q = Key(0x41), Key(0x42)
A, B, C = Key(0x91), Key(0x94), Key(0x93)
GRANT_ID, AUDIENCE_ID, SECRET = bytes([0x33]) * 32, bytes([0x22]) * 32, bytes([0x11]) * 32


def echo(caller, request):
    return repr((caller["is_same_org"], request)).encode()


def who(caller, request):
    return bytes([caller["is_same_org"]]) + caller["entity"] + caller["acting_org"] + caller["capability"]


class Slow:
    """A handler that answers only once the test lets it go, well after its 50 ms time-out."""

    def __init__(self):
        self.finished = threading.Event()
        self.release = threading.Event()

    def __call__(self, caller, request):
        self.release.wait(10)
        self.finished.set()
        return b"late"


SLOW = Slow()


def raising(caller, request):
    raise ValueError("boom")


def returns_none(caller, request):
    return None


@pytest.fixture(scope="module")
def org(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("org")
    grant = provider_grant(O, Q.public, "infer", GRANT_ID, AUDIENCE_ID, SECRET)
    paths = {
        "dir_a": authority_dir(tmp / "a", O, A.public, bytes([0x5A]) * 32, bytes([0x5B]) * 32),
        "dir_b": authority_dir(tmp / "b", O, B.public, bytes([0x5A]) * 32, bytes([0x5B]) * 32),
        "dir_c": authority_dir(tmp / "c", Q, C.public, bytes([0x6A]) * 32, bytes([0x6B]) * 32),
        "secret_a": audience_secret_file(tmp / "secret-a.key", GRANT_ID, AUDIENCE_ID, SECRET),
        "secret_c": audience_secret_file(tmp / "secret-c.key", GRANT_ID, AUDIENCE_ID, SECRET),
    }
    a, b, c = (node(identity_seed=k.seed) for k in (A, B, C))
    connect_pair(b, a)
    connect_pair(c, a)
    for n in (a, b, c):
        n.start()
    for n, d in ((a, "dir_a"), (b, "dir_b"), (c, "dir_c")):
        Z.install_org_authority(n, paths[d])
    Z.install_provider_grant_audience(a, grant, paths["secret_a"])
    # C holds the grant audience before A announces, so A's first sealed frames already open on C.
    c_client = Z.OrgClient.bind(c, creds_c(paths["secret_c"], grant))
    handles = [Z.serve_org(a, "echo", "same_org", echo), Z.serve_org(a, "infer", "Granted", who),
               Z.serve_org(a, "raise", "same_org", raising), Z.serve_org(a, "none", "same_org", returns_none),
               Z.serve_org(a, "slow", "same_org", SLOW, handler_timeout_ms=50)]
    for n in (a, b, c):
        n.announce_capabilities({"tags": []})
    assert eventually(lambda: {b.node_id, c.node_id} <= set(a.find_nodes({})) and a.node_id in b.find_nodes({})
                      and a.node_id in c.find_nodes({}))
    yield {"a": a, "b": b, "c": c, "grant": grant, "c_client": c_client, **paths}
    c_client.close()
    for h in handles:
        h.close()
    for n in (c, b, a):
        n.shutdown()


def creds_b():
    return Z.OrgCredentials(owner_cert(O, B.public), dispatcher_grant(O, B.public), [], [])


def creds_c(secret_path, grant):
    return Z.OrgCredentials(owner_cert(Q, C.public), dispatcher_grant(Q, C.public), [grant], [secret_path])


def call_when_found(client, service, request=b"hi", exported=False):
    """The call, repeated only while discovery has not yet seen the provider (nothing is sent then)."""
    fn = client.call_exported if exported else client.call

    def answer():
        try:
            return (fn(service, request),)
        except Z.OrgDiscoveryError:
            return None

    return eventually(answer, timeout=10)[0]


def test_members_and_grant_holders_are_served(org):
    with Z.OrgClient.bind(org["b"], creds_b()) as client:
        assert client.caller == B.public and client.acting_org == O.public
        assert call_when_found(client, "echo", b"from b") == repr((True, b"from b")).encode()
        assert client.call("echo", b"") == repr((True, b"")).encode()
    assert client.is_closed

    # C, of Q, holds O's grant for "infer" (bound by the fixture).
    client = org["c_client"]
    answer = call_when_found(client, "infer")
    assert answer[0] == 0 and answer[1:33] == C.public and answer[33:65] == Q.public
    assert answer[65:] == capability_id("infer")
    # "echo" is announced only to O: nothing is sent for it.
    with pytest.raises(Z.OrgDiscoveryError) as e:
        client.call("echo", b"x")
    assert str(e.value) == ("org:discovery:no_authorized_provider: org discovery: no authorized provider for "
                            f"capability {capability_id('echo').hex()} (0 private candidate(s) considered)")
    assert isinstance(e.value, Z.OrgError) and not isinstance(e.value, Z.OrgAdmissionDeniedError)


def test_handler_failures_and_the_wait(org):
    with Z.OrgClient.bind(org["b"], creds_b()) as client:
        with pytest.raises(Z.OrgError) as e:
            call_when_found(client, "raise")
        assert type(e.value) is Z.OrgError
        assert str(e.value) == ("org:rpc:server_error: rpc: server returned status 0x8001: "
                                "org handler raised: ValueError: boom")
        with pytest.raises(Z.OrgError) as e:
            call_when_found(client, "none")
        assert "org handler must return bytes: " in str(e.value)
        SLOW.finished.clear()
        SLOW.release.clear()
        started = time.monotonic()
        with pytest.raises(Z.OrgError) as e:
            call_when_found(client, "slow")
        assert str(e.value).endswith("org handler did not respond within 50 ms")
        assert time.monotonic() - started < 1.0
        assert not SLOW.finished.is_set()  # answered while the handler still runs
        SLOW.release.set()
        assert SLOW.finished.wait(5), "the handler runs to its end"


def test_credentials_are_checked_in_order(org, tmp_path):
    cert, disp = owner_cert(O, B.public), dispatcher_grant(O, B.public)
    cases = [
        ((cert[:155], disp, [], []), "signature_invalid", "membership signature is invalid: invalid wire format"),
        ((cert + b"\0", disp, [], []), "signature_invalid", "membership signature is invalid: invalid wire format"),
        ((cert, disp[:184], [], []), "signature_invalid", "dispatcher grant signature is invalid: invalid wire format"),
        ((cert, disp[:64] + b"\3" + disp[65:], [], []), "signature_invalid",
         "dispatcher grant signature is invalid: invalid wire format"),
        ((cert, disp, [org["grant"], org["grant"], org["grant"][:317]], []), "signature_invalid",
         "capability grant #2 signature is invalid: invalid wire format"),
        ((cert, dispatcher_grant(O, C.public), [], []), "dispatcher_binding_mismatch",
         f"dispatcher grant empowers EntityId({C.public[:8].hex()}...) but the membership names "
         f"EntityId({B.public[:8].hex()}...)"),
        ((cert, disp, [org["grant"]], []), "grant_not_for_acting_org",
         f"capability grant {GRANT_ID.hex()} is issued to OrgId({Q.public[:8].hex()}...), not the acting org"),
        ((cert, disp, [], [str(tmp_path / "missing.key")]), "audience_secret_file",
         f"audience secret file {tmp_path / 'missing.key'} was refused: "),
    ]
    for args, kind, text in cases:
        with pytest.raises(Z.OrgCredentialsError) as e:
            Z.OrgCredentials(*args)
        assert str(e.value).startswith(f"org:credentials:{kind}: org credentials: {text}"), str(e.value)
    stray = audience_secret_file(tmp_path / "stray.key", bytes([0x77]) * 32, AUDIENCE_ID, SECRET)
    with pytest.raises(Z.OrgCredentialsError, match="audience_secret_mismatch: .* for grant 7777"):
        Z.OrgCredentials(owner_cert(Q, C.public), dispatcher_grant(Q, C.public), [org["grant"]], [stray])
    for bad in (bytearray(cert), "text"):
        with pytest.raises(TypeError):
            Z.OrgCredentials(bad, disp, [], [])
    with pytest.raises(TypeError):
        Z.OrgCredentials(cert, disp, [], "path")


def test_bind_consumes_and_checks_the_node(org):
    creds = creds_b()
    assert repr(creds) == "OrgCredentials(unbound)"
    # C's node belongs to Q: refused, and the set is consumed all the same.
    with pytest.raises(Z.OrgCredentialsError) as e:
        Z.OrgClient.bind(org["c"], creds)
    assert str(e.value).startswith("org:credentials:node_authority_org_mismatch: org credentials: node authority "
                                   f"owner org OrgId({Q.public[:8].hex()}...) does not match")
    assert repr(creds) == "OrgCredentials(consumed)"
    with pytest.raises(Z.OrgCredentialsError) as e:
        Z.OrgClient.bind(org["b"], creds)
    assert str(e.value) == ("org:credentials:already_consumed: these OrgCredentials were already bound; "
                            "construct a new set to bind again")
    # A membership naming another entity of the right organisation.
    other = Z.OrgCredentials(owner_cert(O, A.public), dispatcher_grant(O, A.public), [], [])
    with pytest.raises(Z.OrgCredentialsError, match="^org:credentials:member_binding_mismatch: "):
        Z.OrgClient.bind(org["b"], other)
    # Without an explicit identity, and without an installed authority.
    plain = node()
    try:
        with pytest.raises(Z.OrgCredentialsError, match="^org:credentials:persistent_identity_required: "):
            Z.OrgClient.bind(plain, creds_b())
    finally:
        plain.shutdown()
    bare = node(identity_seed=B.seed)
    try:
        with pytest.raises(Z.OrgCredentialsError, match="^org:credentials:node_authority_required: "):
            Z.OrgClient.bind(bare, creds_b())
        with pytest.raises(RuntimeError, match="^org serve registration failed: protected service `echo` "
                                               "requires an installed node authority; adopt one before serving$"):
            Z.serve_org(bare, "echo", "same_org", echo)
    finally:
        bare.shutdown()
    with pytest.raises(TypeError):
        Z.OrgClient.bind(org["b"], object())


def test_closed_client_and_argument_types(org):
    client = Z.OrgClient.bind(org["b"], creds_b())
    with pytest.raises(TypeError):
        client.call("echo", bytearray(b"x"))
    with pytest.raises(TypeError):
        Z.OrgClient()
    assert not client.is_closed
    assert client.close() is None and client.close() is None
    assert client.is_closed
    for op in (lambda: client.call("echo", b""), lambda: client.call_exported("echo", b""), lambda: client.caller,
               lambda: client.acting_org):
        with pytest.raises(Z.OrgCredentialsError) as e:
            op()
        assert str(e.value) == "org:credentials:closed: this OrgClient has been closed"


def test_two_clients_share_one_grant_audience(org, tmp_path):
    first = org["c_client"]
    second = Z.OrgClient.bind(org["c"], creds_c(org["secret_c"], org["grant"]))
    first.close()
    # The audience stays while the second holds it: "infer" is still found and served.
    assert call_when_found(second, "infer")[0] == 0
    second.close()
    # A bind whose second grant is refused takes nothing: its first grant's audience is not kept.
    stale_id, stale_audience, stale_secret = bytes([0x35]) * 32, bytes([0x24]) * 32, bytes([0x13]) * 32
    now = int(time.time())
    stale = provider_grant(O, Q.public, "infer", stale_id, stale_audience, stale_secret, not_before=now - 7200,
                           not_after=now - 3600)
    stale_path = audience_secret_file(tmp_path / "stale.key", stale_id, stale_audience, stale_secret)
    creds = Z.OrgCredentials(owner_cert(Q, C.public), dispatcher_grant(Q, C.public), [org["grant"], stale],
                             [org["secret_c"], stale_path])
    with pytest.raises(Z.OrgCredentialsError) as e:
        Z.OrgClient.bind(org["c"], creds)
    assert str(e.value) == (f"org:credentials:audience_install_refused: org credentials: capability grant "
                            f"{stale_id.hex()} is not installable: grant expired or not yet valid")
    # With no lease left, C cannot open the grant audience any more: nothing to discover.
    holder = Z.OrgClient.bind(org["c"], Z.OrgCredentials(owner_cert(Q, C.public), dispatcher_grant(Q, C.public),
                                                         [org["grant"]], []))
    with pytest.raises(Z.OrgDiscoveryError):
        holder.call("infer", b"")
    holder.close()


def test_serve_org_arguments(org):
    a = org["a"]
    with pytest.raises(TypeError, match="^serve_org handler must be callable: handler\\(caller: dict, request: "
                                        "bytes\\) -> bytes$"):
        Z.serve_org(a, "x", "same_org", 42)
    with pytest.raises(ValueError, match="^access must be 'same_org' or 'granted', got sameorg$"):
        Z.serve_org(a, "x", "sameorg", echo)
    with pytest.raises(RuntimeError, match="^org serve registration failed: already serving service `echo` on this"):
        Z.serve_org(a, "echo", "same_org", echo)
    with Z.serve_org(a, "spare", "same_org", echo, handler_timeout_ms=0) as handle:
        assert not handle.is_closed
    assert handle.is_closed
    assert handle.close() is None
    with pytest.raises(TypeError):
        Z.OrgServeHandle()


def test_install_functions_report_their_failures(org, tmp_path):
    with pytest.raises(RuntimeError, match="^install_org_authority: owner certificate names "):
        Z.install_org_authority(org["b"], org["dir_a"])
    empty = tmp_path / "empty"
    os.makedirs(empty, mode=0o700)
    with pytest.raises(RuntimeError, match="^install_org_authority: authority file missing: "):
        Z.install_org_authority(org["b"], str(empty))
    # The same grant again changes nothing; another grant under its id is refused.
    Z.install_provider_grant_audience(org["a"], org["grant"], org["secret_a"])
    other = provider_grant(O, Q.public, "echo", GRANT_ID, AUDIENCE_ID, SECRET)
    with pytest.raises(RuntimeError, match="^provider audience install: a different grant is already installed "
                                           "under this grant id$"):
        Z.install_provider_grant_audience(org["a"], other, org["secret_a"])
    with pytest.raises(RuntimeError, match="^provider grant did not decode: invalid wire format$"):
        Z.install_provider_grant_audience(org["a"], org["grant"][:300], org["secret_a"])
    with pytest.raises(TypeError):
        Z.install_provider_grant_audience(org["a"], bytearray(org["grant"]), org["secret_a"])


def test_exception_family():
    for name in ("OrgCredentialsError", "OrgDiscoveryError", "OrgAdmissionDeniedError", "OrgUnclassifiedError"):
        assert issubclass(getattr(Z, name), Z.OrgError)
    assert Z.OrgError.__mro__[1] is Exception
    names = list(Z.__all__)
    start = names.index("OrgCredentials")
    assert names[start:start + 16] == [
        "OrgCredentials", "OrgClient", "OrgServeHandle", "serve_org", "install_org_authority",
        "install_provider_grant_audience", "OrgError", "OrgCredentialsError", "OrgDiscoveryError",
        "OrgAdmissionDeniedError", "OrgUnclassifiedError", "serve_subnet_exported",
        "install_subnet_gateway_credentials", "declare_subnet_boundaries", "apply_subnet_control_fact",
        "SubnetProvisionError"]
