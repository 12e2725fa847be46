import subprocess
import sys

import pytest

import qel
from qel import _qel


def test_import_and_registration_order():
    from qel import Qel  # noqa: F401

    assert _qel.__doc__ == "Qel Python module."
    assert _qel.__all__[:13] == [
        "Qel", "IngestResult", "StoredEvent", "PollResponse", "Stats", "QelKeypair",
        "RedisStreamDedup", "QelZere", "QelStream", "QelStreamStats", "AsyncQelZere", "AsyncQelStream",
        "generate_qel_keypair",
    ]
    assert _qel.__all__[-1] == "DeckSdkError"
    assert len(_qel.__all__) == len(set(_qel.__all__))
    for name in _qel.__all__:
        assert hasattr(_qel, name)
    assert not hasattr(_qel, "EventIterator")
    assert not hasattr(_qel, "_drain_blob_adapters")
    assert _qel.GATEWAY_DELEGATION_CHANNEL == "qel.mcp.capability-invoke"
    assert _qel.DATAFORTS_BLOB_CDC_SUPPORTED == "dataforts:blob-cdc-supported"


EXCEPTIONS = {
    "BackpressureError": Exception, "NotConnectedError": Exception, "ChannelError": Exception,
    "ChannelAuthError": "ChannelError", "PinsError": Exception, "IdentityError": Exception,
    "TokenError": Exception, "OrgError": Exception, "OrgCredentialsError": "OrgError",
    "OrgDiscoveryError": "OrgError", "OrgAdmissionDeniedError": "OrgError",
    "OrgUnclassifiedError": "OrgError", "SubnetProvisionError": Exception, "CortexError": Exception,
    "QelDbError": Exception, "RedexError": Exception, "RpcError": Exception,
    "RpcNoRouteError": "RpcError", "RpcTimeoutError": "RpcError", "RpcServerError": "RpcError",
    "RpcTransportError": "RpcError", "RpcCodecError": "RpcError", "RpcAppError": "RpcError",
    "RpcCancelledError": "RpcError", "RpcCapabilityDeniedError": "RpcError", "BlobError": Exception,
    "TransferError": Exception, "DaemonError": Exception, "MigrationError": "DaemonError",
    "GroupError": "DaemonError", "ZereDbError": Exception, "ZereOsSdkError": Exception,
    "RegistryClientError": Exception, "UnknownTemplate": "RegistryClientError",
    "DuplicateGroupName": "RegistryClientError", "SpawnRejected": "RegistryClientError",
    "SpawnNotSupported": "RegistryClientError", "FoldQueryClientError": Exception,
    "UnknownFoldKind": "FoldQueryClientError", "DeckSdkError": Exception,
}


def test_exception_hierarchy():
    assert len(EXCEPTIONS) == 40
    for name, base in EXCEPTIONS.items():
        t = getattr(_qel, name)
        expected = base if isinstance(base, type) else getattr(_qel, base)
        assert t.__bases__ == (expected,), name
        assert t.__module__ == "_qel" and t.__name__ == name
        assert t.__doc__
    assert _qel.UnknownFoldKind.__mro__ == (
        _qel.UnknownFoldKind, _qel.FoldQueryClientError, Exception, BaseException, object)
    e = _qel.TokenError("token: expired")
    assert e.args == ("token: expired",)
    with pytest.raises(_qel.RpcError):
        raise _qel.RpcTimeoutError("late")


def test_keypair():
    a, b = qel.generate_qel_keypair(), qel.generate_qel_keypair()
    assert a.public_key != b.public_key and a.secret_key != b.secret_key
    for k in (a.public_key, a.secret_key):
        assert len(k) == 64 and set(k) <= set("0123456789abcdef")
    r = repr(a)
    assert r == f"QelKeypair(public_key='{a.public_key[:8]}...', secret_key='[REDACTED]')"
    assert len(r) == 61 and a.secret_key not in r
    with pytest.raises(TypeError):
        _qel.QelKeypair()
    with pytest.raises(AttributeError):
        a.public_key = "x"
    try:
        from cryptography.hazmat.primitives import serialization
        from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
    except ImportError:
        return
    priv = X25519PrivateKey.from_private_bytes(bytes.fromhex(a.secret_key))
    raw = priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    assert raw.hex() == a.public_key


@pytest.mark.parametrize("cls", ["Qel", "RedisStreamDedup", "StoredEvent"])
def test_classes_are_final(cls):
    with pytest.raises(TypeError):
        type("Sub", (getattr(_qel, cls),), {})


def test_value_classes_have_no_constructor():
    for cls in (_qel.StoredEvent, _qel.PollResponse, _qel.Stats, _qel.IngestResult):
        with pytest.raises(TypeError):
            cls()


def test_bridge_threads_are_named():
    out = subprocess.run(
        [sys.executable, "-c",
         "import os, qel; names = [open(f'/proc/self/task/{t}/comm').read().strip() "
         "for t in os.listdir('/proc/self/task')]; "
         "print(sum(n == 'qel-py-async' for n in names), os.cpu_count())"],
        capture_output=True, text=True, timeout=60, check=True)
    count, cpus = map(int, out.stdout.split())
    assert count >= cpus
