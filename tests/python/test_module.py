import subprocess
import sys
import types

import pytest

import qel
from qel import _qel


def test_import_and_registration_order():
    from qel import Qel  # noqa: F401

    assert _qel.__doc__ == "Qel Python module."
    assert _qel.__all__ == [
        "Qel", "IngestResult", "StoredEvent", "PollResponse", "Stats", "QelKeypair", "RedisStreamDedup", "QelZere",
        "QelStream", "QelStreamStats", "AsyncQelZere", "AsyncQelStream", "generate_qel_keypair", "BackpressureError",
        "NotConnectedError", "ChannelError", "ChannelAuthError", "CapabilityId", "ConsentPolicy", "PinStore",
        "AsyncPinStore", "AsyncPinWatcher", "PinChange", "credential_requires_consent", "default_pin_store_path",
        "PinsError", "Identity", "parse_token", "verify_token",
        "verify_signature", "token_is_expired", "delegate_token", "channel_hash", "IdentityError", "TokenError",
        "DelegationChain", "RevocationRegistry", "derive_child_identity", "default_revocation_store_path",
        "GATEWAY_DELEGATION_CHANNEL", "InviteToken", "JoinRequest", "JoinOutcome", "DeviceRecord",
        "OperatorEnrollment", "EnrollmentServeHandle", "DeviceEnrollment", "fingerprint", "OrgCredentials", "OrgClient", "OrgServeHandle", "serve_org",
        "install_org_authority", "install_provider_grant_audience", "OrgError", "OrgCredentialsError",
        "OrgDiscoveryError", "OrgAdmissionDeniedError", "OrgUnclassifiedError", "serve_subnet_exported",
        "install_subnet_gateway_credentials", "declare_subnet_boundaries", "apply_subnet_control_fact",
        "SubnetProvisionError", "Redex", "RedexFile", "RedexTailIter", "AsyncRedexFile", "AsyncRedexTailIter",
        "RedexEvent", "WriteToken", "Task", "TasksAdapter", "TaskWatchIter", "AsyncTasksAdapter",
        "AsyncTaskWatchIter", "WorkflowAdapter", "WorkflowTaskState", "WorkflowStatusCounts", "ShardGroup",
        "JoinResult", "TriggerEngine", "TriggerAction", "Memory", "MemoriesAdapter", "MemoryWatchIter",
        "AsyncMemoriesAdapter", "AsyncMemoryWatchIter", "AsyncToolWatchIter", "QelDb", "CortexError", "QelDbError",
        "RedexError", "ZereRpc", "AsyncZereRpc", "AsyncRpcStream", "AsyncClientStreamCall", "AsyncDuplexCall",
        "AsyncDuplexSink", "AsyncDuplexStream", "ServeHandle", "RpcStream", "Cancellable", "RpcCallEvent",
        "ServiceMetrics", "RpcMetricsSnapshot", "RpcError", "RpcNoRouteError", "RpcTimeoutError", "RpcServerError",
        "RpcTransportError", "RpcPeerFailedError", "RpcCodecError", "RpcAppError", "RpcCancelledError",
        "RpcCapabilityDeniedError", "LocalPublicationHandle", "A2aServeHandle",
        "BlobRef", "BandwidthClass", "ChunkingStrategy", "Encoding", "ZereBlobAdapter", "AsyncZereBlobAdapter",
        "register_filesystem_blob_adapter", "register_blob_adapter", "unregister_blob_adapter",
        "blob_adapter_registered", "blob_adapter_ids", "blob_publish", "blob_resolve", "async_blob_publish",
        "async_blob_resolve", "BlobError", "TransferControl", "TransferHeader", "TransferError", "transfer_stream_id",
        "is_transfer_stream_id", "next_transfer_stream_id", "serve_blob_transfer", "fetch_blob",
        "fetch_blob_discovered", "store_dir", "fetch_dir", "DaemonRuntime", "DaemonHandle", "CausalEvent",
        "MigrationHandle", "MigrationPhasesIter", "AsyncDaemonRuntime", "AsyncMigrationHandle", "DaemonError",
        "MigrationError", "ReplicaGroup", "ForkGroup", "StandbyGroup", "GroupError", "ZereQuery", "ResultRow",
        "ExecuteOptions", "CachePolicy", "InMemoryChainReader", "ZereQueryRunner", "AsyncZereQueryRunner",
        "AggregateResult", "GroupKey", "JoinedRow", "WindowBoundary", "LineageEntry", "Predicate", "QueryBuilder",
        "ZereDbError", "ZereOsDaemonSdk", "ZereOsDaemonHandle", "AsyncZereOsDaemonSdk", "AsyncZereOsDaemonHandle",
        "ZereOsSdkError", "RegistryClient", "FoldQueryClient", "AsyncRegistryClient", "AsyncFoldQueryClient",
        "RegistryClientError", "UnknownTemplate", "DuplicateGroupName", "SpawnRejected", "SpawnNotSupported",
        "FoldQueryClientError", "UnknownFoldKind", "DeckClient", "AdminCommands", "SnapshotStream",
        "StatusSummaryStream", "AsyncSnapshotStream", "AsyncStatusSummaryStream", "AsyncDeckClient", "AsyncAdminCommands",
        "AsyncIceCommands", "AsyncIceProposal", "AsyncSimulatedIceProposal", "OperatorIdentity", "LogStream", "FailureStream",
        "AuditQuery", "AuditStream", "IceCommands", "IceProposal", "SimulatedIceProposal", "OperatorRegistry",
        "AdminVerifier", "DeckSdkError",
        "CapabilityGateway", "AsyncCapabilityGateway", "normalize_gpu_vendor", "lower_mcp_tool", "classify_mcp_server",
        "PaymentHttpClient", "AsyncPaymentHttpClient", "PaymentProvider", "build_pricing_terms",
    ]
    for name in _qel.__all__:
        assert hasattr(_qel, name)
    # Nothing public beyond __all__: no name of a family that is not built (no exception type that
    # nothing raises, no constant that nothing reads).
    assert {n for n in dir(_qel) if not n.startswith("_")} == set(_qel.__all__)
    assert not hasattr(_qel, "EventIterator")
    assert not hasattr(_qel, "_drain_blob_adapters")  # registered with atexit only
    for hidden in ("ResponseSinkSend", "RequestStreamRecv", "ClientStreamCall", "DuplexCall", "DuplexSink",
                   "DuplexStream"):
        assert not hasattr(_qel, hidden)
    assert not hasattr(_qel, "DATAFORTS_BLOB_CDC_SUPPORTED")


def test_package_exports_the_module_names():
    # The package's __all__ is written out (so that type checkers read it) and must be the module's.
    assert qel.__all__ == _qel.__all__
    for name in qel.__all__:
        assert getattr(qel, name) is getattr(_qel, name)
    # Beside the names, only the package's submodules once imported (qel.org).
    assert {n for n, v in vars(qel).items() if not n.startswith("_") and not isinstance(v, types.ModuleType)} == set(
        qel.__all__)
    namespace = {}
    exec("from qel import *", namespace)
    assert {n for n in namespace if n != "__builtins__"} == set(_qel.__all__)


EXCEPTIONS = {
    "BackpressureError": Exception, "NotConnectedError": Exception, "ChannelError": Exception,
    "ChannelAuthError": "ChannelError", "PinsError": Exception, "IdentityError": Exception, "TokenError": Exception,
    "OrgError": Exception, "OrgCredentialsError": "OrgError", "OrgDiscoveryError": "OrgError",
    "OrgAdmissionDeniedError": "OrgError", "OrgUnclassifiedError": "OrgError",
    "SubnetProvisionError": Exception, "RpcError": Exception, "RpcNoRouteError": "RpcError",
    "RpcTimeoutError": "RpcError", "RpcServerError": "RpcError", "RpcTransportError": "RpcError",
    "RpcPeerFailedError": "RpcTransportError",
    "RpcCodecError": "RpcError", "RpcAppError": "RpcError", "RpcCancelledError": "RpcError",
    "RpcCapabilityDeniedError": "RpcError", "CortexError": Exception, "QelDbError": Exception, "RedexError": Exception,
    "DaemonError": Exception, "MigrationError": "DaemonError", "GroupError": "DaemonError",
    "TransferError": Exception, "BlobError": Exception, "RegistryClientError": Exception, "UnknownTemplate": "RegistryClientError",
    "DuplicateGroupName": "RegistryClientError", "SpawnRejected": "RegistryClientError",
    "SpawnNotSupported": "RegistryClientError", "FoldQueryClientError": Exception,
    "UnknownFoldKind": "FoldQueryClientError", "ZereOsSdkError": Exception, "ZereDbError": Exception, "DeckSdkError": Exception,
}


def test_exception_hierarchy():
    for name, base in EXCEPTIONS.items():
        t = getattr(_qel, name)
        expected = base if isinstance(base, type) else getattr(_qel, base)
        assert t.__bases__ == (expected,), name
        assert t.__module__ == "_qel" and t.__name__ == name
        assert t.__doc__
    exception_names = {n for n in _qel.__all__
                       if isinstance(getattr(_qel, n), type) and issubclass(getattr(_qel, n), BaseException)}
    assert exception_names == set(EXCEPTIONS)
    e = _qel.TokenError("token: expired")
    assert e.args == ("token: expired",)
    with pytest.raises(_qel.ChannelError):
        raise _qel.ChannelAuthError("channel: unauthorized")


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
         "print(sum(n == 'qel-py-async' for n in names), len(os.sched_getaffinity(0)))"],
        capture_output=True, text=True, timeout=60, check=True)
    count, cpus = map(int, out.stdout.split())
    assert count >= cpus
