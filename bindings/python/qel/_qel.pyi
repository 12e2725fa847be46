"""Types of the native module qel._qel (re-exported by the package qel)."""

# The docstrings are the module's own help() texts, written in by bindings/python/stub_docs.py (run it
# after changing a text in the module; the Python suite checks that the two agree).
#
# After os.fork(): an object made before the fork raises RuntimeError("<what> belongs to the parent
# process: it was created before fork() and its threads do not exist in this child; create a new one
# here") at once in the child, from every call that would use those threads (blocking calls, awaitable
# calls and awaitable stream methods, iterator pulls, serve); objects made in the child work, since the
# process-wide runtimes start afresh there. Before a fork the module lets the workers of its runtimes
# settle (briefly, bounded), so that the child inherits no lock one of them held.

import builtins
from asyncio import Future
from collections.abc import AsyncIterator, Awaitable, Callable, Iterator, Sequence
from types import TracebackType
from os import PathLike
from typing import Any, ClassVar, Final, Literal, Never, TypedDict, final

__all__ = [
    "Qel",
    "IngestResult",
    "StoredEvent",
    "PollResponse",
    "Stats",
    "QelKeypair",
    "RedisStreamDedup",
    "QelZere",
    "QelStream",
    "QelStreamStats",
    "AsyncQelZere",
    "AsyncQelStream",
    "generate_qel_keypair",
    "BackpressureError",
    "NotConnectedError",
    "ChannelError",
    "ChannelAuthError",
    "Identity",
    "parse_token",
    "verify_token",
    "verify_signature",
    "token_is_expired",
    "delegate_token",
    "channel_hash",
    "IdentityError",
    "TokenError",
    "DelegationChain",
    "RevocationRegistry",
    "derive_child_identity",
    "default_revocation_store_path",
    "GATEWAY_DELEGATION_CHANNEL",
    "fingerprint",
    "OrgCredentials",
    "OrgClient",
    "OrgServeHandle",
    "serve_org",
    "install_org_authority",
    "install_provider_grant_audience",
    "OrgError",
    "OrgCredentialsError",
    "OrgDiscoveryError",
    "OrgAdmissionDeniedError",
    "OrgUnclassifiedError",
    "serve_subnet_exported",
    "install_subnet_gateway_credentials",
    "declare_subnet_boundaries",
    "apply_subnet_control_fact",
    "SubnetProvisionError",
    "Redex",
    "RedexFile",
    "RedexTailIter",
    "AsyncRedexFile",
    "AsyncRedexTailIter",
    "RedexEvent",
    "WriteToken",
    "Task",
    "TasksAdapter",
    "TaskWatchIter",
    "AsyncTasksAdapter",
    "AsyncTaskWatchIter",
    "WorkflowAdapter",
    "WorkflowTaskState",
    "WorkflowStatusCounts",
    "ShardGroup",
    "JoinResult",
    "TriggerEngine",
    "TriggerAction",
    "Memory",
    "MemoriesAdapter",
    "MemoryWatchIter",
    "AsyncMemoriesAdapter",
    "AsyncMemoryWatchIter",
    "AsyncToolWatchIter",
    "QelDb",
    "CortexError",
    "QelDbError",
    "RedexError",
    "ZereRpc",
    "AsyncZereRpc",
    "AsyncRpcStream",
    "AsyncClientStreamCall",
    "AsyncDuplexCall",
    "AsyncDuplexSink",
    "AsyncDuplexStream",
    "ServeHandle",
    "RpcStream",
    "Cancellable",
    "RpcCallEvent",
    "ServiceMetrics",
    "RpcMetricsSnapshot",
    "RpcError",
    "RpcNoRouteError",
    "RpcTimeoutError",
    "RpcServerError",
    "RpcTransportError",
    "RpcPeerFailedError",
    "RpcCodecError",
    "RpcAppError",
    "RpcCancelledError",
    "RpcCapabilityDeniedError",
]

_BackpressureMode = Literal["drop_newest", "drop_oldest", "fail_producer"]
_Ordering = Literal["none", "insertion_ts"]
_Role = Literal["initiator", "responder"]
_Reliability = Literal["none", "light", "full"]

# The metaclass and base of every class the module defines (pybind11_builtins.pybind11_type and
# pybind11_object at run time).
class _pybind11_type(type): ...

class _pybind11_object(metaclass=_pybind11_type):
    # Classes without a constructor of their own are made by the module only: calling one raises
    # TypeError, which the first parameter (of a type no value has) lets a type checker see.
    def __init__(self, __no_constructor: Never, *args: Never, **kwargs: Never) -> None: ...

@final
class Qel(_pybind11_object):
    """High-performance event bus for Python.

    Example usage:
    ```python
    from qel import Qel

    # Create a bus with four shards
    bus = Qel(num_shards=4)
    # Ingest one raw JSON text
    bus.ingest_raw('{"token": "hello"}')
    # Ingest one dict
    bus.ingest({"token": "world"})
    # Poll up to 100 events
    response = bus.poll(limit=100)
    # Print the raw text of each
    for event in response:
        print(event.raw)
    # Shut the bus down
    bus.shutdown()
    ```
    """

    def __init__(
        self,
        num_shards: int | None = None,
        ring_buffer_capacity: int | None = None,
        backpressure_mode: _BackpressureMode | None = None,
        redis_url: str | None = None,
        redis_prefix: str | None = None,
        redis_pipeline_size: int | None = None,
        redis_pool_size: int | None = None,
        redis_connect_timeout_ms: int | None = None,
        redis_command_timeout_ms: int | None = None,
        redis_max_stream_len: int | None = None,
        jetstream_url: str | None = None,
        jetstream_prefix: str | None = None,
        jetstream_connect_timeout_ms: int | None = None,
        jetstream_request_timeout_ms: int | None = None,
        jetstream_max_messages: int | None = None,
        jetstream_max_bytes: int | None = None,
        jetstream_max_age_ms: int | None = None,
        jetstream_replicas: int | None = None,
        qel_bind_addr: str | None = None,
        qel_peer_addr: str | None = None,
        qel_psk: str | None = None,
        qel_role: _Role | None = None,
        qel_peer_public_key: str | None = None,
        qel_secret_key: str | None = None,
        qel_public_key: str | None = None,
        qel_reliability: _Reliability | None = None,
        qel_heartbeat_interval_ms: int | None = None,
        qel_session_timeout_ms: int | None = None,
        qel_batched_io: bool | None = None,
        qel_packet_pool_size: int | None = None,
    ) -> None:
        """Build the bus and start its adapter; blocks, with the interpreter lock released, while it starts."""
    def ingest(self, event: dict[str, Any]) -> IngestResult:
        """Ingest a dict, serialised with the json module's defaults."""
    def ingest_raw(self, json: str) -> IngestResult:
        """Ingest one string, stored unchanged."""
    def ingest_raw_batch(self, events: Sequence[str]) -> int:
        """Ingest a list of strings; returns how many the bus accepted."""
    def poll(
        self, limit: int, cursor: str | None = None, filter: str | None = None, ordering: _Ordering | None = None
    ) -> PollResponse:
        """Poll every shard from `cursor`; `filter` is a JSON filter, `ordering` 'none' or 'insertion_ts'."""
    def flush(self) -> None:
        """Wait until everything ingested so far has reached the adapter."""
    def shutdown(self) -> None:
        """Stop the bus for good; a second call does nothing."""
    def stats(self) -> Stats:
        """The bus's global counters."""
    def num_shards(self) -> int:
        """The number of shards."""
    def __enter__(self) -> Qel:
        """Return the bus itself."""
    # Shuts the bus down and never suppresses the exception.
    def __exit__(
        self,
        _exc_type: type[BaseException] | None = None,
        _exc_val: BaseException | None = None,
        _exc_tb: TracebackType | None = None,
    ) -> None:
        """Shut the bus down. Returns False: an exception raised in the with block is never suppressed."""

@final
class IngestResult(_pybind11_object):
    """Result of an ingestion operation."""

    @property
    def shard_id(self) -> int:
        """int: the shard the event was placed in"""
    @property
    def timestamp(self) -> int:
        """int: the event's insertion timestamp, strictly increasing within its shard"""

@final
class StoredEvent(_pybind11_object):
    """A stored event returned from polling."""

    @property
    def id(self) -> str:
        """str: the event's id as the adapter reported it"""
    @property
    def raw(self) -> str:
        """str: the stored event text ('' when the stored bytes are not UTF-8)"""
    @property
    def insertion_ts(self) -> int:
        """int: the event's insertion timestamp in its shard"""
    @property
    def shard_id(self) -> int:
        """int: the shard the event came from"""
    def parse(self) -> Any:
        """The event read with json.loads."""

@final
class PollResponse(_pybind11_object):
    """Poll response containing events and cursor."""

    @property
    def events(self) -> list[StoredEvent]:
        """list[StoredEvent]: the page's events, in page order"""
    @property
    def next_id(self) -> str | None:
        """str | None: the cursor to pass to the next poll"""
    @property
    def has_more(self) -> bool:
        """bool: whether more events may be waiting after this page"""
    def __len__(self) -> int:
        """The number of events in the page."""
    def __iter__(self) -> Iterator[StoredEvent]:
        """Iterate over the page's events."""

@final
class Stats(_pybind11_object):
    """Ingestion statistics."""

    @property
    def events_ingested(self) -> int:
        """int: events accepted by the shards"""
    @property
    def events_dropped(self) -> int:
        """int: events dropped (back-pressure, or still queued when the bus was released)"""
    @property
    def batches_dispatched(self) -> int:
        """int: batches handed to the adapter"""

@final
class QelKeypair(_pybind11_object):
    """Qel keypair for encrypted UDP transport."""

    @property
    def public_key(self) -> str:
        """str: the hex-encoded 32-byte public key"""
    @property
    def secret_key(self) -> str:
        """str: the hex-encoded 32-byte secret key"""

@final
class RedisStreamDedup(_pybind11_object):
    """Consumer-side dedup helper for the Redis Streams adapter.

    The Redis adapter's producer writes a `dedup_id` field into every stream entry
    (see the Redis adapter's documentation); ask is_duplicate for each entry's id
    and skip the entry when it returns True.
    """

    def __init__(self, capacity: int | None = None) -> None: ...
    def is_duplicate(self, dedup_id: str) -> bool:
        """True if the id is tracked; otherwise records it and returns False."""
    def clear(self) -> None:
        """Forget every tracked id."""
    @property
    def len(self) -> int:
        """int: the number of ids tracked"""
    @property
    def is_empty(self) -> bool:
        """bool: whether no id is tracked"""
    @property
    def capacity(self) -> int:
        """int: the most distinct ids remembered; the oldest are forgotten beyond it"""

_StreamReliability = Literal["fire_and_forget", "reliable"]
_Visibility = Literal["subnet-local", "parent-visible", "exported", "global"]
_OnFailure = Literal["best_effort", "fail_fast", "collect"]
_BytesLike = bytes | bytearray | Sequence[int]

class _PublishError(TypedDict):
    node_id: int
    message: str

class _PublishReport(TypedDict):
    attempted: int
    delivered: int
    errors: list[_PublishError]

_IslandSelection = Literal["least_loaded", "pack", "load_band", "lowest_id"]
_ReservationOutcome = Literal["won", "lost"]
_NatType = Literal["open", "cone", "symmetric", "unknown"]

class _RedialStats(TypedDict):
    active: int
    started: int
    attempts: int
    reconnected: int
    superseded: int
    given_up: int
    no_key: int
    over_cap: int
    new_key: int
    rationed: int

class _TraversalStats(TypedDict):
    punches_attempted: int
    punches_succeeded: int
    punches_failed: int
    relay_fallbacks: int
    punch_timeouts: int
    punch_rejections: int
    rendezvous_no_relay: int
    upgrades_attempted: int
    upgrades_succeeded: int
    upgrades_deferred_busy: int
    port_mapping_active: bool
    port_mapping_external: str | None
    port_mapping_renewals: int

@final
class QelZere(_pybind11_object):
    """A multi-peer mesh node for Python.

    Manages encrypted sessions to many peers over a single UDP socket: heartbeats keep them alive,
    a peer silent past session_timeout_ms is dropped, and traffic can go through other nodes
    (add_route, connect_direct).

    AsyncQelZere is its awaitable twin: the same ZereNode, with awaitable I/O methods.

    After shutdown() the node is gone: its accessors and I/O methods raise
    RuntimeError("ZereNode has been shut down"); a second shutdown() returns.

    Example usage:
    ```python
    import threading
    from qel import QelZere

    with QelZere("127.0.0.1:0", "42" * 32) as a, QelZere("127.0.0.1:0", "42" * 32) as b:
        waiter = threading.Thread(target=b.accept, args=(a.node_id,))  # b answers a's handshake
        waiter.start()
        a.connect(b.local_addr, b.public_key, b.node_id)
        waiter.join()
        a.start()
        b.start()
        a.push_to(b.local_addr, '{"token": "hello"}')
        events = b.poll(100)  # may still be empty: poll again until the event has arrived
    ```
    """

    # Construction, lifecycle, connections, streams, polling and channels.
    def __init__(
        self,
        bind_addr: str,
        psk: str,
        heartbeat_interval_ms: int | None = None,
        session_timeout_ms: int | None = None,
        num_shards: int | None = None,
        identity_seed: bytes | None = None,
        capability_gc_interval_ms: int | None = None,
        require_signed_capabilities: bool | None = None,
        subnet: Sequence[int] | None = None,
        subnet_policy: dict[str, Any] | None = None,
        reflex_override: str | None = None,
        try_port_mapping: bool | None = None,
        auto_direct_upgrade: bool | None = None,
        permissive_channels: bool | None = None,
        subnet_authorities: list[dict[str, Any]] | None = None,
        subnet_attachment: Sequence[int] | None = None,
        subnet_control_channel: str | None = None,
        subnet_exports: list[dict[str, Any]] | None = None,
        call_deadline_ms: int | None = None,
    ) -> None:
        """Build the node: check every setting, bind its socket and build its tables. Nothing runs until start().
        heartbeat_interval_ms (default 5000, above 0) is how often the node sends each peer a heartbeat and
        looks at every peer's liveness: a silent peer is found failed at most one interval after its
        session time-out. session_timeout_ms (default 30000, above 0) is how long a peer may stay silent
        (no authenticated packet from it) before its session times out and the peer is marked failed: the
        waits on it (calls, streams, fetches, migrations) then end with an error naming the peer and the
        cause ("peer 0x... failed: nothing heard for N ms (session time-out)"), routes through it are
        dropped, and a new call to it fails at once until it is heard again. A peer this node waits on
        that falls silent is probed with heartbeats and failed sooner, about 2 s after its last packet
        whatever these settings ("peer 0x... failed: no authenticated answer to N liveness probes ...");
        a live peer, even one busy in a long handler, answers the probes.
        identity_seed (32 bytes; default None, a fresh random key) is the seed of the node's entity keypair
        (Ed25519): the same seed gives the same entity_id (Identity.from_seed(seed).entity_id) and the same
        node_id (derived from the entity) in every process, so channel tokens issued to that entity and
        peers that know the node id keep working across restarts. It does not fix the Noise static key:
        public_key is made anew each time the node is built, so hand peers the new public_key after a
        restart. Any other length raises ValueError ("identity_seed must be 32 bytes, got N").
        call_deadline_ms (default 30000, above 0) is the default deadline of every call of this node that
        waits on another node and gives no deadline of its own: ZereRpc and AsyncZereRpc unary calls, join
        and renew, submit_task, task_status and cancel_task, a CapabilityGateway invoke (all its attempts
        and failovers). Such a call then raises its time-out naming the
        service, the peer and the likely cause ("the peer does not serve `qel.zere.enroll`", "no
        announcement from this node reached the peer").
        permissive_channels (default False) decides who may subscribe to this node's channels. By default a
        peer may subscribe only to a channel registered here (register_channel, and the request and reply
        channels that serving RPC, A2A, enrollment or tools registers), under that channel's rules:
        visibility, tokens, capability filters; any other name is refused as an unknown channel.
        permissive_channels=True keeps no such rules: every peer may subscribe to any channel name, and
        token_roots, require_token, visibility and the capability filters of registered channels are not
        checked. Use it only on a closed mesh whose nodes all share the psk and trust each other, when
        peers subscribe to channels this node publishes on without registering them; no service of this
        package needs it.
        """
    @property
    def node_id(self) -> int:
        """int: the node's 64-bit node id"""
    @property
    def entity_id(self) -> bytes:
        """bytes: the node's 32-byte ed25519 entity id"""
    @property
    def local_addr(self) -> str:
        """str: the bound local UDP address, with the port the system chose for port 0"""
    @property
    def public_key(self) -> str:
        """str: the node's Noise static public key, 64 lower-case hexadecimal digits"""
    def __enter__(self) -> QelZere:
        """Return the node itself."""
    # Shuts the node down and never suppresses the exception.
    def __exit__(
        self,
        _exc_type: type[BaseException] | None,
        _exc_val: BaseException | None,
        _exc_tb: TracebackType | None,
    ) -> Literal[False]:
        """Shut the node down. Returns False: an exception raised in the with block is never suppressed."""
    def start(self) -> None:
        """Start the receive loop and heartbeats, and the node's lifecycle loops: the periodic capability
        re-announce (with the reflex-diff re-classify trigger) and, when auto_direct_upgrade is on, the
        background direct-path upgrade. While an accept() waits on another thread the node does not
        start; call start() again after it returned.
        """
    def shutdown(self) -> None:
        """Shutdown the mesh node. Idempotent — a second call is a no-op."""
    def connect(self, peer_addr: str, peer_public_key: str, peer_node_id: int) -> None:
        """Connect to a peer (initiator side).

        peer_addr is "ip:port", peer_public_key the peer's Noise static key in hexadecimal and
        peer_node_id the id its session is recorded under. Works before and after start().
        """
    def accept(self, peer_node_id: int) -> str:
        """Accept an incoming connection (responder side).

        Waits for one peer to dial in, records its session under peer_node_id and returns the address
        its handshake came from. Call accept() for every peer before start().
        """
    def connect_direct(self, peer_node_id: int, peer_public_key: str, coordinator: int) -> None:
        """Open a session to a peer over the NAT-traversal path.

        The pair-type matrix decides between a direct handshake and a relay-coordinated punch through
        `coordinator`; the resulting session is as good as one made by connect(). The call resolves even
        when the punch fails (the session is then made by the routed-handshake fallback);
        traversal_stats() tells a successful punch from a relay fallback afterwards.
        """
    def connect_direct_auto(self, peer_node_id: int, peer_public_key: str) -> None:
        """connect_direct() with the coordinator picked by the node: the relay currently forwarding to the
        peer, then a peer tagged "relay-capable" that both sides know, then any peer both sides know.
        Pairs that need a punch but have no candidate fail with "traversal: rendezvous-no-relay"; the
        routed path stays available.
        """
    def add_route(self, dest_node_id: int, next_hop_addr: str) -> None:
        """Add a route."""
    def peer_count(self) -> int:
        """Number of connected peers."""
    def discovered_nodes(self) -> int:
        """Number of nodes discovered via pingwave."""
    def redial_stats(self) -> _RedialStats:
        """The node's re-dials of evicted peers, as counts by name: active (running now), started, attempts,
        reconnected, superseded (the peer came back another way), given_up, no_key (evicted peers it cannot
        dial), over_cap, new_key (re-dials of a key the peer no longer has, gone on with the new key its
        signed announcement names; the node also writes one line on stderr), rationed (announced new keys
        not acted on: at most one a heartbeat interval for each peer).
        """
    def open_stream(
        self,
        peer_node_id: int,
        stream_id: int,
        reliability: _StreamReliability | None = None,
        window_bytes: int = ...,
        fairness_weight: int = 1,
    ) -> QelStream:
        """Open (or look up) a logical stream to a connected peer.

        reliability is "fire_and_forget" (default) or "reliable"; window_bytes the initial send-credit
        window (default 65536, 0 = unbounded); fairness_weight the scheduler quantum multiplier (0 counts
        as 1). A stream that is already open keeps the reliability and window of its first open.
        """
    def close_stream(self, peer_node_id: int, stream_id: int) -> None:
        """Close a stream. Idempotent."""
    def stream_stats(self, peer_node_id: int, stream_id: int) -> QelStreamStats | None:
        """Snapshot of per-stream stats; None when the peer or the stream is unknown."""
    def send_on_stream(self, stream: QelStream, events: Sequence[_BytesLike]) -> None:
        """Send a batch of events on an explicit stream.

        events is a sequence of bytes-like payloads, each one event on the wire. One attempt: raises
        BackpressureError at once when the stream's send window is full (nothing was sent),
        NotConnectedError when the session or the stream is gone.
        """
    def send_with_retry(self, stream: QelStream, events: Sequence[_BytesLike], max_retries: int = 8) -> None:
        """Send like send_on_stream, retrying on back-pressure: after each refused attempt wait 5 ms,
        doubling up to 200 ms, for at most max_retries retries; then raise BackpressureError. Other
        failures are raised at once.
        """
    def send_blocking(self, stream: QelStream, events: Sequence[_BytesLike]) -> None:
        """send_with_retry until the node's call deadline (call_deadline_ms, 30 s unless configured) has passed
        since the call began; then raises BackpressureError (nothing of the batch was sent) or RuntimeError
        (a batch of several packets was partly sent).
        """
    def num_shards(self) -> int:
        """Number of shards inbound stream traffic is spread across."""
    def shard_for_stream(self, stream_id: int) -> int:
        """The inbound shard a given stream's events land on."""
    def poll_shard(self, shard_id: int, limit: int) -> list[StoredEvent]:
        """Poll a specific inbound shard: up to `limit` events in arrival order, each taken once. A shard
        without a queue gives an empty list.
        """
    def poll(self, limit: int) -> list[StoredEvent]:
        """Poll for received events across **every** shard.

        Returns up to `limit` events, shard after shard, starting one shard further on each call.
        """
    def push_to(self, peer_addr: str, json: str) -> Literal[True]:
        """Send raw JSON to a direct peer.

        The text goes unchanged as one event to the connected peer at peer_addr and lands in its
        inbound shard 0. Returns True; a node shut down through another object sharing it raises
        RuntimeError ("send: connection error: node is shut down") at once.
        """
    def register_channel(
        self,
        name: str,
        *,
        visibility: _Visibility | None = None,
        reliable: bool | None = None,
        require_token: bool | None = None,
        token_roots: Sequence[_BytesLike] | None = None,
        priority: int | None = None,
        max_rate_pps: int | None = None,
        publish_caps: dict[str, Any] | None = None,
        subscribe_caps: dict[str, Any] | None = None,
    ) -> None:
        """Register a channel on this node.

        Subscribers must pass the publisher-side access check built from this configuration before they
        join the roster. Options (omitted or None keeps the default):
          visibility      "subnet-local", "parent-visible", "exported" or "global" (default)
          reliable        the channel's default reliability (default False)
          require_token   publishing and subscribing need a valid permission token (default False)
          token_roots     32-byte entity ids whose tokens admit a subscriber; giving it (even empty)
                          turns token checks on. A subscriber presents one token (subscribe_channel's
                          `token`), which one of these roots must have issued to it directly: a token
                          delegated on from another token is refused
          priority        0 (lowest, default) to 255
          max_rate_pps    a rate cap in packets per second
          publish_caps    capability filter dict the publishing node must satisfy
          subscribe_caps  capability filter dict a subscriber must satisfy
        Raises ChannelError for an invalid name, visibility or root length. Registering a name again
        replaces its whole configuration.
        """
    def publish(
        self,
        channel: str,
        payload: bytes,
        *,
        reliability: _StreamReliability | None = None,
        on_failure: _OnFailure | None = None,
        max_inflight: int | None = None,
    ) -> _PublishReport:
        """Publish one payload to every subscriber of `channel`.

        Returns {"attempted": int, "delivered": int, "errors": [{"node_id": int, "message": str}]}.
        reliability: "fire_and_forget" (default) or "reliable". on_failure: "best_effort" (default;
        raises ChannelError when every send failed), "fail_fast" (stops at the first failure) or
        "collect" (always reports). max_inflight: concurrent per-peer sends (default 32).
        """
    def subscribe_channel(self, publisher_node_id: int, channel: str, token: bytes | None = None) -> None:
        """Ask `publisher_node_id` to add this node to the subscriber set of `channel`.

        Blocks until the publisher's acknowledgement arrives or the membership-ack time-out (5 s)
        elapses; the node's failure of the publisher ends the wait with ChannelError ("peer 0x...
        failed: ..."), at once for a publisher already failed; a node shut down through another
        object sharing it raises ChannelError at once.
        `token` is the serialized 169-byte PermissionToken to attach when the publisher set
        require_token on the channel or when this node's capabilities do not satisfy subscribe_caps.
        It travels alone, as a chain of one link: the publisher admits it when one of the channel's
        token_roots issued it to the entity that runs this node (the identity_seed's entity). A token
        delegated on from another token (delegate_token) is not supported here and is refused as
        unauthorised; have a root issue the token instead. The publisher learns which entity runs this
        node from its signed capability announcement, which every node sends a peer when they meet, so
        a root's token works from the first subscription.
        Raises ChannelAuthError when the publisher refuses the caller as unauthorised, and ChannelError
        for other refusals and transport failures.
        """
    def unsubscribe_channel(self, publisher_node_id: int, channel: str) -> None:
        """Mirror of `subscribe_channel`.

        Idempotent on the publisher side: unsubscribing a non-member returns None.
        """
    # Capabilities, tools, islands and NAT traversal.
    def announce_capabilities(self, caps: dict[str, Any]) -> None:
        """Sign this node's capability set and send it to every directly connected peer; it is also indexed
        locally, so this node finds itself. Waits with the interpreter lock released.
        """
    def find_nodes(self, filter: dict[str, Any]) -> list[int]:
        """The ids of the nodes (this one included) whose latest announcement matches `filter`, ascending."""
    def find_nodes_scoped(self, filter: dict[str, Any], scope: dict[str, Any]) -> list[int]:
        """As find_nodes, keeping only the nodes inside `scope`."""
    def find_best_node(self, requirement: dict[str, Any]) -> int | None:
        """The matching node with the highest score (ties to the lowest id), or None. 0 is a node id."""
    def find_best_node_scoped(self, requirement: dict[str, Any], scope: dict[str, Any]) -> int | None:
        """As find_best_node among the nodes inside `scope`."""
    def capability_aggregate(self, matcher_json: str | None, group_by_json: str,
                             aggregation_json: str) -> list[_AggregateRow]:
        """Bucket the local capability fold's entries (those `matcher_json` selects; None: all) by
        `group_by_json` and reduce each bucket by `aggregation_json`: a list of {"bucket", "value"}
        sorted by bucket. Reads this node's fold only.
        """
    def capability_capacity_ranking(self, query_json: str,
                                    rtt_map: dict[int, int] | None = None) -> list[_CapacityRow]:
        """Count each bucket's entries of the local capability fold by availability (idle, busy, reserved;
        faulty entries never count) and rank the buckets by how many are available, most first.
        `rtt_map` maps node ids to round-trip milliseconds for the query's max_rtt_ms.
        """
    def register_placement_filter(self, id: str, predicate: Callable[[dict[str, Any]], bool]) -> bool:
        """Register `predicate(candidate: dict) -> bool` under `id` in the process-wide placement-filter
        registry; it vetoes the candidate nodes it rejects. False when `id` is already registered (the
        existing filter stays).
        """
    def unregister_placement_filter(self, id: str) -> bool:
        """Remove the filter registered under `id`; True when there was one."""
    def has_placement_filter(self, id: str) -> bool:
        """True when a filter is registered under `id` (in this process)."""
    def rendezvous_string(self) -> str:
        """The locator an operator writes into an invite and a joining device dials:
        "<address>|<Noise static public key, 64 hex digits>|<node id>".
        """
    def join(self, device: Identity, invite: str, name: str, tags: Sequence[str],
             deadline_ms: int | None = None) -> DelegationChain:
        """Redeem an invite: enroll the key of the Identity `device` into the mesh the invite text names, as
        `name` with `tags`, and return the verified root -> device DelegationChain the operator admitted.
        The node must be started. A node that has announced nothing announces its capability set (empty
        when never given) first: the operator reads requests only from nodes whose announcement it holds.
        RuntimeError with the enrollment's text on failure. The enrollment call waits at most deadline_ms
        (default: the node's call_deadline_ms, 30000); its time-out names "qel.zere.enroll" and the
        likely cause, such as "the peer does not serve `qel.zere.enroll`".
        """
    def renew(self, enrollment: DeviceEnrollment, deadline_ms: int | None = None) -> DelegationChain:
        """Refresh the grant of a DeviceEnrollment at its operator and return the verified fresh root -> device
        DelegationChain; keeping it (a new DeviceEnrollment, saved again) is the caller's business. Same
        preconditions as join, and the same default deadline ("qel.zere.renew").
        """
    def serve_enrollment_auto(self, operator: OperatorEnrollment, grant_ttl_seconds: int,
                              max_depth: int | None = None) -> EnrollmentServeHandle:
        """Serve enrollment over the mesh with an OperatorEnrollment: every join request that matches one of
        its outstanding invites is approved (the invite is the authorisation; no human step), and enrolled
        devices may renew. Grants last grant_ttl_seconds with depth max_depth (4 when None). Keep the
        returned EnrollmentServeHandle: dropping it, or its stop(), unregisters the services. The node must
        be started.
        """
    def list_tools(self) -> str:
        """The mesh's tools as one JSON array text, one row per (tool_id, version) with its node_count;
        one in-memory pass, no network traffic. Rows are ordered by `tool_id`, then `version`, and have
        the keys `tool_id`, `name`, `version` ("1.0.0" when the publisher gave none), `description`,
        `input_schema` and `output_schema` (JSON texts; each null when absent), `requires`,
        `estimated_time_ms`, `stateless`, `streaming`, `tags`, `pricing_terms` (only for a priced tool) and
        `node_count` (the number of distinct nodes that publish it).
        """
    def watch_tools(self, interval_ms: int | None = None) -> AsyncToolWatchIter:
        """Watch the mesh's tool list: an async iterator yielding one JSON text per added or removed tool
        version or change of publisher count, as soon as the index changes. `interval_ms` (None or 0:
        purely event-driven) bounds the time between re-diffs; it is not a polling cadence. Each text is
        an object with the keys `type` ("added", "removed" or "node_count_changed"), `descriptor` (the
        row as `list_tools` gives it; for a removal the row as last listed) and, for a count change only,
        `prev_node_count`.
        """
    # Local tools and A2A tasks.
    def publish_tools(self, tools: Sequence[tuple[str, str | None, str]],
                      callback: Callable[[str, str], Awaitable[str | tuple[str, bool] | tuple[str, int]]],
                      version: str = ..., owner_origin: int | None = None,
                      allow_any_caller: bool = False) -> LocalPublicationHandle:
        """Publish this node's own tools as mesh capabilities that other nodes discover and invoke through
        the capability gateway.

        `tools` is a list of (name, description or None, input JSON Schema text) tuples; `callback` is
        async (tool_name: str, args_json: str) -> str | (str, bool), called once per invocation with
        the tool's name and its arguments as JSON text; a (text, True) answer flags a tool error. An
        empty `version` is published as "0". Only this node itself may invoke the tools unless
        `owner_origin` names another caller's origin hash, or `allow_any_caller` admits every caller.
        The node must be started. Hold the returned LocalPublicationHandle: dropping it (or its stop)
        unregisters the tools.

        Each tool is served as an RPC service under its tool id: its name, when the name is a valid id
        (lower-case letters, digits, '-', '.', '/' and '_'). A name that is not, or that names a service
        this node runs itself, takes the hashed id instead: the name lowered, other characters as '_',
        then '_' and six hex digits ("lookup" becomes "lookup_282dcb"). Those names are every
        "qel." name, "mcp.bridge.describe", "fold.query", "aggregator.registry", "__overflow__",
        and any service the node already serves when the tools are published (an RPC service of your
        own keeps its name and handler). list_tools and the gateway show the id the tool got.
        """
    def serve_a2a(self, callback: Callable[[str, str, list[str], list[str]], Awaitable[str]]) -> A2aServeHandle:
        """Accept A2A tasks from other nodes: register "qel.a2a.task", "qel.a2a.status" and
        "qel.a2a.cancel", each accepted task run by `callback`, async (task_id, prompt, context_refs,
        tags) -> str, whose value is the reference of the task's result artifact. A cancelled task's
        coroutine is cancelled. The node must be started. Hold the returned A2aServeHandle: dropping it
        (or its stop) unregisters the services. Each submitting node may have 1024 tasks in flight; the
        records of ended tasks are kept an hour, at most 1024 per submitter and 16384 tasks in all (the
        oldest ended record goes first; with every one in flight a new task is refused). The briefs held
        (task id, prompt, context_refs and tags) may take 64 MiB per submitter and 512 MiB in all; a task
        that would pass either is refused with the bytes held and the limit.
        """
    def submit_task(self, target_node_id: int, prompt: str, context_refs: Sequence[str] = ...,
                    tags: Sequence[str] = ..., deadline_ms: int | None = None) -> str:
        """Hand a task to the executor on `target_node_id` (already connected, serving A2A): a sibling
        agent does not share this node's memory, so pass references to stored data in `context_refs`.
        Returns the accepted task id (32 lower-case hex digits); RuntimeError "executor rejected the
        task: <reason>" when the executor refuses it. Waits at most deadline_ms (default: the node's
        call_deadline_ms, 30000) for the executor's answer, then raises RuntimeError naming the time-out.
        The brief travels in one request of at most 4 MiB, in which each of its bytes takes 2 to 4 bytes:
        a prompt of plain text fits up to about 1 MiB (1,048,000 ASCII letters pass, 1,048,576 do not).
        A larger one raises RuntimeError "submit_task: a2a task too large: ..." with both sizes before
        anything is sent; pass large inputs as references in context_refs.
        """
    def task_status(self, target_node_id: int, task_id: str, deadline_ms: int | None = None) -> str | None:
        """The task's record on its executor as compact JSON, or None when the executor does not know it.
        The record's keys, in this order: `brief` (the task as submitted: {"task_id", "prompt",
        "context_refs", "tags"}), `state` (an object whose own `state` key names the state:
        {"state": "requested"}, {"state": "accepted"}, {"state": "running"},
        {"state": "completed", "result_ref": ...}, {"state": "failed", "error": ...} or
        {"state": "cancelled"}) and `updated_at` (when the state last changed, in seconds since the
        Unix epoch). So json.loads(text)["state"]["state"] is the state's name. Waits at most
        deadline_ms (default: the node's call_deadline_ms, 30000). A call that ends because this node
        holds the executor for failed raises RpcPeerFailedError (`peer`, `cause`), at once while it is
        held so; other failures raise RuntimeError.
        """
    def cancel_task(self, target_node_id: int, task_id: str, deadline_ms: int | None = None) -> bool:
        """Cancel the task on its executor: True when it was still in flight (it ends as cancelled),
        False when the executor did not know it or it had already ended. Waits at most deadline_ms
        (default: the node's call_deadline_ms, 30000).
        """
    def publish_island_topology(
        self, id: int, units: Sequence[int], capabilities: Sequence[str], load: float, p50_latency_us: int
    ) -> int:
        """Publish this node's island-topology record (host forced to this node), index it locally so this
        node's own scheduler sees it at once, then broadcast it; returns the number of peers reached.
        `capabilities` are resident tags such as "model:<hex>".
        """
    def match_islands(
        self,
        tags_all: Sequence[str],
        tags_any: Sequence[str] = ...,
        tag_groups_all: Sequence[Sequence[str]] = ...,
        region: str | None = None,
        min_units: int | None = None,
        max_load: float | None = None,
        max_p50_latency_us: int | None = None,
        require_all: Sequence[str] = ...,
        require_any: Sequence[str] = ...,
        selection: _IslandSelection | None = None,
        load_band_target: float | None = None,
        prefer_capability: str | None = None,
    ) -> list[int]:
        """Match islands against the criteria over this node's tables, read-only and without a claim,
        best island first. The tags_* arguments filter the hosts' capabilities, the require_*
        arguments the island's resident capabilities.
        """
    def reserve_island(self, island: int, until_unix_us: int) -> _ReservationOutcome:
        """Reserve `island` until `until_unix_us` (wall-clock microseconds); returns "won" or "lost"."""
    def release_island(self, island: int) -> _ReservationOutcome:
        """Release an island this node holds; returns "won" or "lost" ("lost" when this node was not the holder)."""
    def claim_island(
        self,
        tags_all: Sequence[str],
        until_unix_us: int,
        tags_any: Sequence[str] = ...,
        tag_groups_all: Sequence[Sequence[str]] = ...,
        region: str | None = None,
        min_units: int | None = None,
        max_load: float | None = None,
        max_p50_latency_us: int | None = None,
        require_all: Sequence[str] = ...,
        require_any: Sequence[str] = ...,
        selection: _IslandSelection | None = None,
        load_band_target: float | None = None,
        prefer_capability: str | None = None,
    ) -> int | None:
        """Match and reserve the first available island in one call; returns its id, or None when
        nothing matched or every match was contended.
        """
    def nat_type(self) -> _NatType:
        """This node's NAT classification: "open", "cone", "symmetric" or "unknown" (not classified yet)."""
    def reflex_addr(self) -> str | None:
        """The public address and port at which a peer saw this node ("ip:port"), or None."""
    def probe_reflex(self, peer_node_id: int) -> str:
        """Ask a connected peer from where it sees this node; returns that address ("ip:port")."""
    def peer_nat_type(self, peer_node_id: int) -> _NatType:
        """The NAT class a peer announced ("unknown" when it announced none)."""
    def reclassify_nat(self) -> None:
        """Run one NAT classification sweep now (nothing with fewer than two connected peers)."""
    def traversal_stats(self) -> _TraversalStats:
        """The node's cumulative NAT-traversal counters. A connect_direct that punched through raises
        punches_succeeded; one that fell back to the relay raises relay_fallbacks.
        """
    def set_reflex_override(self, external: str) -> None:
        """Pin this node's reflexive address: nat_type() reads "open" and reflex_addr() this address at once,
        and classification sweeps are skipped until the override is cleared.
        """
    def clear_reflex_override(self) -> None:
        """Remove the pinned reflexive address: reflex_addr() is None at once and the classifier resumes."""

# Made by QelZere.open_stream; subclasses are accepted by the send members.
class QelStream(_pybind11_object):
    """Handle to an open stream, as QelZere.open_stream returns it."""

    @property
    def peer_node_id(self) -> int:
        """int: the peer's node id"""
    @property
    def stream_id(self) -> int:
        """int: the stream id"""

@final
class QelStreamStats(_pybind11_object):
    """Snapshot of per-stream statistics."""

    @property
    def tx_seq(self) -> int:
        """int: the stream's send sequence counter"""
    @property
    def rx_seq(self) -> int:
        """int: the stream's receive sequence counter"""
    @property
    def inbound_pending(self) -> int:
        """int: events waiting in the stream's inbound queue"""
    @property
    def last_activity_ns(self) -> int:
        """int: time of the stream's last activity, ns since the Unix epoch"""
    @property
    def backpressure_events(self) -> int:
        """int: sends refused for lack of credit"""
    @property
    def credit_grants_received(self) -> int:
        """int: credit grants received from the peer"""
    @property
    def credit_grants_sent(self) -> int:
        """int: credit grants sent to the peer"""
    @property
    def tx_credit_remaining(self) -> int:
        """int: bytes of send credit left"""
    @property
    def tx_window(self) -> int:
        """int: the credit window in bytes (0: unbounded)"""
    @property
    def active(self) -> bool:
        """bool: the stream's active flag"""

@final
class AsyncQelZere(_pybind11_object):
    """Async sibling of QelZere.

    Shares the same node as the source QelZere: handshakes, channels, capabilities and streams are
    interoperable across both shapes. Network methods (connect, accept, push_to, poll, publish,
    subscribe_channel, unsubscribe_channel, announce_capabilities, shutdown) return awaitables, to be
    awaited on a running asyncio loop; synchronous calls (the getters, peer_count, find_nodes and the
    like, the stream registry) stay synchronous.

    ```python
    mesh = QelZere("127.0.0.1:0", psk)
    node = AsyncQelZere(mesh)
    await node.connect(peer_addr, peer_public_key, peer_node_id)
    node.start()
    stream = node.open_stream(peer_node_id, 1)
    await stream.send([b"hello"])
    await node.shutdown()
    ```
    """

    def __init__(self, mesh: QelZere) -> None:
        """Share the node of `mesh`, a QelZere that has not been shut down. Nothing starts."""
    @property
    def node_id(self) -> int:
        """int: the node's 64-bit node id"""
    @property
    def entity_id(self) -> bytes:
        """bytes: the node's 32-byte ed25519 entity id"""
    @property
    def public_key(self) -> str:
        """str: the node's Noise static public key, 64 lower-case hexadecimal digits"""
    def peer_count(self) -> int:
        """Number of connected peers."""
    def discovered_nodes(self) -> int:
        """Number of nodes discovered via pingwave."""
    def start(self) -> None:
        """Start the node's receive loop, heartbeats and periodic tasks; no network round trip. A node that
        is already started (through any of its objects) or shutting down is left as it is.
        """
    def shutdown(self) -> Future[tuple[()]]:
        """Awaitable: shut the node down; resolves to (). Idempotent. The object keeps its node: later
        calls reach the shut-down node.
        """
    def connect(self, peer_addr: str, peer_public_key: str, peer_node_id: int) -> Future[int]:
        """Awaitable: connect to a peer (initiator side); resolves to peer_node_id.

        The address and the key are checked at the call (ValueError); a failed handshake raises
        RuntimeError "connect: ..." at the await.
        """
    def accept(self, peer_node_id: int) -> Future[str]:
        """Awaitable: accept one incoming handshake (responder side); resolves to the peer's address.

        Accept every expected peer before start(); after it the await raises RuntimeError. Cancelling
        the await gives up the wait and leaves the node startable.
        """
    def push_to(self, peer_addr: str, json: str) -> Future[Literal[True]]:
        """Awaitable: send the text unchanged as one event to the connected peer at peer_addr (it lands
        in the peer's inbound shard 0); resolves to True. A node that is shut down raises RuntimeError
        ("send: connection error: node is shut down") at once.
        """
    def poll(self, limit: int) -> Future[list[StoredEvent]]:
        """Awaitable: up to `limit` received events across every shard, shard after shard, starting one
        shard further on each call; each event is handed out once.
        """
    def publish(
        self,
        channel: str,
        payload: bytes,
        *,
        reliability: _StreamReliability | None = None,
        on_failure: _OnFailure | None = None,
        max_inflight: int | None = None,
    ) -> Future[_PublishReport]:
        """Awaitable: publish one payload to every subscriber of `channel`; resolves to
        {"attempted": int, "delivered": int, "errors": [{"node_id": int, "message": str}]}.

        reliability: "fire_and_forget" (default) or "reliable"; on_failure: "best_effort"
        (default), "fail_fast" or "collect"; max_inflight: concurrent per-peer sends (default 32).
        """
    def subscribe_channel(
        self, publisher_node_id: int, channel: str, token: bytes | None = None
    ) -> Future[tuple[()]]:
        """Awaitable: ask the publisher to add this node to `channel`; resolves to () once it agreed.

        `token` is a serialized 169-byte PermissionToken, presented alone as with
        QelZere.subscribe_channel: one of the channel's token_roots must have issued it to this node's
        entity (a token delegated on from another token is refused).
        A refusal raises ChannelAuthError (unauthorised) or ChannelError; no answer within 5 s raises
        ChannelError, and so does a node that is shut down, at once ("node is shut down").
        """
    def unsubscribe_channel(self, publisher_node_id: int, channel: str) -> Future[tuple[()]]:
        """Awaitable mirror of subscribe_channel; resolves to ()."""
    def open_stream(
        self,
        peer_node_id: int,
        stream_id: int,
        reliability: _StreamReliability | None = None,
        window_bytes: int = ...,
        fairness_weight: int = 1,
    ) -> AsyncQelStream:
        """Open (or look up) a logical stream to a connected peer; returns an AsyncQelStream.

        reliability is "fire_and_forget" (default) or "reliable"; window_bytes the initial send-credit
        window (default 65536, 0 = unbounded); fairness_weight the scheduler quantum multiplier (0 counts
        as 1). A stream that is already open keeps the configuration of its first open.
        """
    def close_stream(self, peer_node_id: int, stream_id: int) -> None:
        """Close a stream. Idempotent."""
    def stream_stats(self, peer_node_id: int, stream_id: int) -> QelStreamStats | None:
        """Snapshot of per-stream stats; None when the peer or the stream is unknown."""
    def announce_capabilities(self, caps: dict[str, Any]) -> Future[tuple[()]]:
        """Awaitable: sign this node's capability set, send it to every directly connected peer and index it
        locally; resolves to (). The dict is read at the call.
        """
    def find_nodes(self, filter: dict[str, Any]) -> list[int]:
        """The ids of the nodes (this one included) whose latest announcement matches `filter`."""
    def find_nodes_scoped(self, filter: dict[str, Any], scope: dict[str, Any]) -> list[int]:
        """As find_nodes, keeping only the nodes inside `scope`."""
    def find_best_node(self, requirement: dict[str, Any]) -> int | None:
        """The best-scoring matching node id (ties to the lowest id), or None. 0 is a node id."""
    def find_best_node_scoped(self, requirement: dict[str, Any], scope: dict[str, Any]) -> int | None:
        """As find_best_node among the nodes inside `scope`."""

# Made by AsyncQelZere.open_stream.
@final
class AsyncQelStream(_pybind11_object):
    """Async sibling of QelStream: the same opaque handle to a logical stream, with awaitable send,
    send_with_retry and send_blocking on the handle itself. Made by AsyncQelZere.open_stream; the
    blocking equivalent is QelStream.
    """

    @property
    def peer_node_id(self) -> int:
        """int: the peer's node id"""
    @property
    def stream_id(self) -> int:
        """int: the stream id"""
    def send(self, events: Sequence[_BytesLike]) -> Future[None]:
        """Awaitable: send a batch of events (a sequence of bytes-like payloads) in one attempt; resolves
        to None. Raises BackpressureError when the stream's send window is full (nothing was sent),
        NotConnectedError when the peer session is gone, RuntimeError on a transport failure.
        """
    def send_with_retry(self, events: Sequence[_BytesLike], max_retries: int = 8) -> Future[None]:
        """Awaitable send that retries on BackpressureError only, waiting 5 ms after the first refusal and
        doubling up to 200 ms; other failures are raised at once. Resolves to None. Cancelling the await
        stops the retries.
        """
    def send_blocking(self, events: Sequence[_BytesLike]) -> Future[None]:
        """send_with_retry until the node's call deadline (call_deadline_ms, 30 s unless configured) has passed
        since the call began; then raises BackpressureError (nothing of the batch was sent) or RuntimeError
        (a batch of several packets was partly sent). Cancelling the await stops the retries.
        """

# Made by QelZere.watch_tools; each step yields one JSON-encoded tool-list change.
@final
class Redex(_pybind11_object):
    """The local RedEX manager: one handle shared by all adapters on the node. Without a directory its
    files live in memory only; with one, persistent files are written under
    <persistent_dir>/<channel path>/ and replayed when opened again.
    """

    def __init__(self, persistent_dir: str | None = None) -> None:
        """A manager whose persistent files live under persistent_dir (nothing is created until a file is
        opened); without one, a memory-only manager.
        """
    def open_file(self, name: str, *, persistent: bool = False, fsync_every_n: int | None = None,
                  fsync_interval_ms: int | None = None, retention_max_events: int | None = None,
                  retention_max_bytes: int | None = None, retention_max_age_ms: int | None = None,
                  replication: bool = False, replication_factor: int | None = None,
                  replication_heartbeat_ms: int | None = None, replication_placement: str | None = None,
                  replication_pinned_nodes: Sequence[int] | None = None, replication_leader_pinned: int | None = None,
                  replication_on_under_capacity: str | None = None,
                  replication_budget_fraction: float | None = None) -> RedexFile:
        """The RedEX file of channel `name`. Repeated calls with one name give the same file; its settings
        are those of the first open. persistent=True needs a manager built with a directory. The fsync
        keywords exclude each other; with neither, appends never fsync (close() and sync() still do).
        replication=True needs enable_replication first. Under the default placement ('standard') the
        members are the replication_factor smallest node ids among this node and its connected peers,
        chosen at the open (which raises naming what is missing when they cannot be met) and acted on
        once every member holds the same list: appends raise naming the lists when members disagree,
        and a node outside the list opens as an outside reader: it appends nothing and its file takes
        in the members' committed entries. Only the elected leader
        appends, and an append made before an election waits up to ten heartbeats for one. The
        retention limits (retention_max_events,
        retention_max_bytes, retention_max_age_ms) are stored with the file but applied only by a
        replicated file's evict-oldest reaction (replication_on_under_capacity='evict_oldest'); a
        file without replication keeps every entry whatever they say.
        """
    def enable_replication(self, mesh: QelZere) -> None:
        """Wire the manager to the mesh's node once: files opened with replication=True then replicate."""
    def replication_runtime_count(self) -> int:
        """The per-channel replication runtimes (0 without replication)."""
    def replication_prometheus_text(self) -> str:
        """The replication metrics as Prometheus text (empty without replication)."""
    def enable_greedy_dataforts(
        self,
        mesh: QelZere,
        *,
        scopes: Sequence[str] | None = None,
        proximity_max_rtt_ms: int | None = None,
        per_channel_cap_bytes: int | None = None,
        total_cap_bytes: int | None = None,
        bandwidth_budget_fraction: float | None = None,
        nic_peak_bytes_per_s: int | None = None,
        observer_inflight_cap: int | None = None,
        intent_match: Literal["disabled", "any_of_local_capabilities", "strict"] | None = None,
        colocation_policy: Literal["ignore", "soft_preference", "strict_required"] | None = None,
    ) -> None:
        """Install greedy DataForts caching on the mesh's node: chains other nodes announce are cached in
        per-channel files of this manager (at most per_channel_cap_bytes each, at least 1 MiB;
        total_cap_bytes in all), within bandwidth_budget_fraction of the network peak. intent_match is
        "disabled", "any_of_local_capabilities" or "strict"; colocation_policy "ignore",
        "soft_preference" or "strict_required". Once installed, later calls change nothing (disable
        first to reconfigure). RedexError "greedy config invalid: ..." for a refused setting.
        """
    def disable_greedy_dataforts(self) -> None:
        """Remove greedy caching (and its gravity layer); nothing when it is not installed."""
    def greedy_cached_channel_count(self) -> int:
        """The channels in the greedy cache (0 without greedy)."""
    def greedy_prometheus_text(self) -> str:
        """The greedy metrics as Prometheus text (empty without greedy)."""
    def enable_gravity_for_greedy(
        self,
        mesh: QelZere,
        *,
        tick_interval_ms: int = 500,
        enabled: bool = True,
        emit_threshold_ratio: float | None = None,
        decay_half_life_secs: int | None = None,
        normalization_reference_rate: float | None = None,
    ) -> None:
        """Add data gravity to the installed greedy caching: heat counters of the cached chains, published
        through the node's heat tags once per tick. RedexError "gravity invalid: ..." for a refused
        setting (emit_threshold_ratio in [1.01, 10]) or without greedy.
        """
    def disable_gravity_for_greedy(self) -> None:
        """Stop the gravity tick; greedy caching keeps running."""

@final
class RedexFile(_pybind11_object):
    """A raw RedEX file handle (the append-only log of one channel); cheap to share, every holder of
    one channel sees the same file.
    """

    def append(self, payload: bytes) -> int:
        """Append one payload (bytes); returns its sequence number.

        Retrying on a replicated file: an append that raised wrote nothing (refused as not leader, no
        leader elected in time, file closed), so it may be retried here or on the member that leads.
        One that returned is in this leader's log but not yet known to be on a majority; do not append
        it again. Where the outcome is unknown (the call was cut off), give each write a unique id in
        its payload and, before retrying, read the leader's log from the last sequence you saw
        (read_range) for that id. The C++ API appends under a write id instead (ReplicationRuntime::
        append_once): a write retried with its id on any member is committed once.
        """
    def append_batch(self, payloads: Sequence[bytes | bytearray | Sequence[int]]) -> int | None:
        """Append the payloads atomically with consecutive sequence numbers; returns the
        first one, or None for an empty list (nothing written). Retries: as for append(); the
        batch is written whole or not at all.
        """
    def read_range(self, start: int, end: int) -> list[RedexEvent]:
        """The retained events with start <= seq < end, in order (evicted ones are skipped).
        Raises RedexError on a replicated channel read outside its member list once this node's copy
        is known to differ from the members' log.
        """
    def sync(self) -> None:
        """Fsync the file now, whatever its fsync policy (nothing on a file held in memory)."""
    def close(self) -> None:
        """Close the file for every holder (the first call syncs a persistent file);
        outstanding tails end with StopIteration once they have delivered what they hold.
        """
    def __len__(self) -> int: ...
    def tail(self, from_seq: int = 0) -> RedexTailIter:
        """A live tail: yields the events with seq >= from_seq, the retained ones first (in one
        atomic backfill), then every live append. Stop early with the iterator's close(); it
        ends with StopIteration when the file closes. A backfill larger than the tail buffer
        (1024 events), or a start the file no longer retains, raises RedexError at the first step.
        """

@final
class RedexTailIter(_pybind11_object):
    """Sync Python iterator over a live `RedexFile.tail()`.

    Async equivalent: :class:`AsyncRedexTailIter` — PEP 525 async
    iterator with the same yield shape.
    """

    def __iter__(self) -> RedexTailIter: ...
    def __next__(self) -> RedexEvent: ...
    def close(self) -> None:
        """Terminate the iterator. Subsequent `__next__` raises
        `StopIteration`. Idempotent.
        """

@final
class AsyncRedexFile(_pybind11_object):
    """Async sibling of `RedexFile`. Wraps the same core file as the
    sync sibling, so appends are visible across both. Pass-through writes
    and reads stay synchronous; `tail` returns an awaitable yielding an
    `AsyncRedexTailIter`.

    Sync equivalent: :class:`RedexFile`.
    """

    def __init__(self, file: RedexFile) -> None: ...
    def append(self, payload: bytes) -> int:
        """Append one payload (bytes); returns its sequence number. Sync, as on `RedexFile`."""
    def append_batch(self, payloads: Sequence[bytes | bytearray | Sequence[int]]) -> int | None:
        """Append the payloads atomically with consecutive sequence numbers; returns the
        first one, or None for an empty list (nothing written). Sync, as on `RedexFile`.
        """
    def read_range(self, start: int, end: int) -> list[RedexEvent]:
        """The retained events with start <= seq < end, in order (evicted ones are skipped).
        Raises RedexError on a replicated channel read outside its member list once this node's copy
        is known to differ from the members' log. Sync, as on `RedexFile`.
        """
    def sync(self) -> None:
        """Fsync the file now, whatever its fsync policy (nothing on a file held in memory). Sync, as on `RedexFile`."""
    def close(self) -> None:
        """Close the file for every holder, the sync sibling's too (the first call syncs a persistent
        file); outstanding tails end once they have delivered what they hold. Sync, as on `RedexFile`.
        """
    def __len__(self) -> int: ...
    def tail(self, from_seq: int = 0) -> Future[AsyncRedexTailIter]:
        """Open a live tail. Returns an awaitable resolving to an
        `AsyncRedexTailIter` yielding events with `seq >= from_seq` (default 0):
        the retained range is backfilled, then live appends stream. Stop with the
        iterator's `close()` or by awaiting its `aclose()`.
        """

@final
class AsyncRedexTailIter(_pybind11_object):
    """Async sibling of `RedexTailIter`. PEP 525 async iterator —
    ``async for ev in file.tail(seq):``. End-of-stream raises
    `StopAsyncIteration`; transport errors raise `RedexError`.

    Sync equivalent: :class:`RedexTailIter`.
    """

    def __aiter__(self) -> AsyncRedexTailIter: ...
    def __anext__(self) -> Future[RedexEvent]: ...
    def close(self) -> None:
        """Stop the iterator. Idempotent. Subsequent `__anext__` calls
        raise `StopAsyncIteration`.
        """
    def aclose(self) -> Future[None]:
        """Async alias for :meth:`close`: an awaitable resolving to ``None``."""

@final
class RedexEvent(_pybind11_object):
    """A materialized RedEX event."""

    @property
    def seq(self) -> int:
        """int: the sequence number"""
    @property
    def payload(self) -> bytes:
        """bytes: the payload (a new bytes object on every read)"""
    @property
    def checksum(self) -> int:
        """Low-28-bit xxh3 truncation of the payload at append time."""
    @property
    def is_inline(self) -> bool:
        """True if the payload was stored inline in the 20-byte entry."""

# ---- write tokens ------------------------------------------------------------------------------

@final
class WriteToken(_pybind11_object):
    """The address of a single write on a specific origin's chain. Hand it to a typed adapter's
    `wait_for_token(token, deadline_ms=...)` so that the adapter's fold has caught up to the write
    before state is read.
    """

    def __init__(self, origin_hash: int, seq: int) -> None: ...
    @property
    def origin_hash(self) -> int:
        """The writer's origin hash."""
    @property
    def seq(self) -> int:
        """The RedEX sequence the write returned."""
    @staticmethod
    def from_string(s: str) -> WriteToken:
        """Parse a token from its `<16-hex-origin>:<seq>` string form."""
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

# ---- workflow ----------------------------------------------------------------------------------

_WorkflowStatus = Literal["submitted", "running", "waiting", "blocked", "done", "failed"]

@final
class WorkflowAdapter(_pybind11_object):
    """Typed task-lifecycle adapter over the RedEX channel "cortex/workflow": a single-writer RedEX
    chain folded into per-task `{ step, status, attempts }`. Every lifecycle call appends one record
    and returns its sequence; queries see a write once the fold has applied it (`wait_for_seq`).
    """

    @staticmethod
    def open(redex: Redex, origin_hash: int, persistent: bool = False) -> WorkflowAdapter:
        """Open the workflow adapter against a Redex manager."""
    @staticmethod
    def open_from_snapshot(redex: Redex, origin_hash: int, state_bytes: bytes, last_seq: int | None = None,
                           persistent: bool = False) -> WorkflowAdapter:
        """Open from a snapshot, skipping replay up through `last_seq`."""
    def submit(self, id: int) -> int:
        """Submit a new task — enters at step 0, `submitted`."""
    def transition(self, id: int, status: _WorkflowStatus | str) -> int:
        """Set a task's status. A terminal task is never moved."""
    def start(self, id: int) -> int:
        """Mark the task `running`."""
    def wait(self, id: int) -> int:
        """Park the task `waiting`."""
    def block(self, id: int) -> int:
        """Park the task `blocked`."""
    def complete(self, id: int) -> int:
        """Mark the task `done` (terminal success)."""
    def fail(self, id: int) -> int:
        """Mark the task `failed` (terminal failure)."""
    def advance(self, id: int) -> int:
        """Advance the step cursor (bumps step, resets attempts)."""
    def retry(self, id: int) -> int:
        """Retry the current step. Never resurrects a `done` task."""
    def delete(self, id: int) -> int:
        """Delete a task, reclaiming its whole linked subtree."""
    def request_cancel(self, id: int) -> int:
        """Request cancellation — a worker-observed signal."""
    def link(self, parent: int, child: int) -> int:
        """Record a parent->child lineage edge (idempotent)."""
    def get(self, id: int) -> WorkflowTaskState | None:
        """Current state for `id`, or `None` if unknown."""
    def is_cancel_requested(self, id: int) -> bool:
        """Has cancellation been requested for `id`?"""
    def subtree(self, id: int) -> list[int]:
        """`id` plus all transitive descendants — the delete subtree."""
    def status_counts(self) -> WorkflowStatusCounts:
        """Roll-up of task counts per status."""
    def snapshot(self) -> tuple[bytes, int | None]:
        """Capture a state snapshot. Returns `(state_bytes, last_seq)`."""
    def wait_for_seq(self, seq: int) -> None:
        """Block until every event up through `seq` has folded. Releases
        the GIL for the wait.
        """
    def fan_out(self, group: ShardGroup) -> int:
        """Fan out: submit every shard task. Returns the last append seq."""
    def try_join(self, group: ShardGroup) -> JoinResult:
        """Try to join: submit the reduce once every shard is done, surface
        failed shards, or report pending. Idempotent.
        """

@final
class WorkflowTaskState(_pybind11_object):
    """Materialized lifecycle state of one workflow task."""

    @property
    def status(self) -> _WorkflowStatus:
        """`submitted` / `running` / `waiting` / `blocked` / `done` / `failed`."""
    @property
    def step(self) -> int:
        """The step cursor: 0 at submit, one more per `advance`."""
    @property
    def attempts(self) -> int:
        """Retries of the current step: one more per `retry`, back to 0 on `advance`."""

@final
class WorkflowStatusCounts(_pybind11_object):
    """Roll-up of workflow task counts per status."""

    @property
    def submitted(self) -> int:
        """The number of tasks whose status is `submitted`."""
    @property
    def running(self) -> int:
        """The number of tasks whose status is `running`."""
    @property
    def waiting(self) -> int:
        """The number of tasks whose status is `waiting`."""
    @property
    def blocked(self) -> int:
        """The number of tasks whose status is `blocked`."""
    @property
    def done(self) -> int:
        """The number of tasks whose status is `done`."""
    @property
    def failed(self) -> int:
        """The number of tasks whose status is `failed`."""

@final
class ShardGroup(_pybind11_object):
    """A map-reduce shard group: the shard task ids + the reduce task id."""

    def __init__(self, shards: Sequence[int], reduce: int) -> None: ...

@final
class JoinResult(_pybind11_object):
    """Result of a `try_join`: `kind` is `submitted` (reduce appended at
    `seq`), `already_submitted`, `pending`, or `failed` (with `failed`
    shard ids).
    """

    @property
    def kind(self) -> Literal["submitted", "already_submitted", "pending", "failed"]:
        """`submitted`, `already_submitted`, `pending` or `failed`."""
    @property
    def seq(self) -> int | None:
        """The append seq of the reduce's submit when `kind` is `submitted`, else None."""
    @property
    def failed(self) -> list[int] | None:
        """The ids of the failed shards when `kind` is `failed`, else None."""

# ---- triggers ----------------------------------------------------------------------------------

_TriggerActionKind = Literal["submit", "start"]

@final
class TriggerEngine(_pybind11_object):
    """Pure trigger engine, bound to a `WorkflowAdapter` whose state it reads itself. Arm a dependency
    with an `arm_*` method, then drive the engine with `on_task_change` (and `on_tick`), which return
    the fired actions for the caller to apply; the engine starts no tasks.
    """

    def __init__(self, wf: WorkflowAdapter) -> None: ...
    def arm_after_task(self, task: int, action_kind: _TriggerActionKind | str, action_id: int) -> None:
        """Arm `AfterTask(task)` -> action (fires when `task` is done)."""
    def arm_if_result(self, task: int, key: str, value: str, action_kind: _TriggerActionKind | str,
                      action_id: int) -> None:
        """Arm `IfResult(task, key, value)` -> action (fires when `task` is done and its result for `key`
        equals `value`, recorded first with `record_result`).
        """
    def arm_after_terminal(self, task: int, action_kind: _TriggerActionKind | str, action_id: int) -> None:
        """Arm `AfterTerminal(task)` -> action (fires on done OR failed)."""
    def arm_at_tick(self, tick: int, action_kind: _TriggerActionKind | str, action_id: int) -> None:
        """Arm `AtTick(tick)` -> action (fires once the clock reaches `tick`)."""
    def record_result(self, task: int, key: str, value: str) -> None:
        """Record `task`'s result `key = value` for `IfResult` evaluation."""
    def on_task_change(self, task: int, tick: int = 0) -> list[TriggerAction]:
        """Evaluate the triggers waiting on `task` against the bound adapter's current state; returns the
        fired actions.
        """
    def on_tick(self, now: int) -> list[TriggerAction]:
        """The clock advanced to `now`: fire and disarm every `AtTick` trigger whose deadline has passed;
        returns the fired actions.
        """
    def armed_count(self) -> int:
        """Total armed (not-yet-fired) triggers."""

@final
class TriggerAction(_pybind11_object):
    """A fired trigger's action: `kind` is `submit` or `start`, `id` the task."""

    @property
    def kind(self) -> _TriggerActionKind:
        """`submit` or `start`: what to do with the task."""
    @property
    def id(self) -> int:
        """The id of the task the action is for."""

class RedexError(Exception):
    """Raised when a raw RedEX file operation fails: append / tail / read / sync / close, invalid channel names, mutually-exclusive config options, or `persistent=True` without a `persistent_dir` on the owning `Redex`."""

# ---- the tasks and memories models ----------------------------------------------------------------

@final
class Task(_pybind11_object):
    """A materialized task record."""

    @property
    def id(self) -> int:
        """The task's id."""
    @property
    def title(self) -> str:
        """The task's current title."""
    @property
    def status(self) -> str:
        """`"pending"` until `complete`, then `"completed"`."""
    @property
    def created_ns(self) -> int:
        """The `now_ns` of the create that made it."""
    @property
    def updated_ns(self) -> int:
        """The `now_ns` of its latest create, rename or complete."""

@final
class TasksAdapter(_pybind11_object):
    """Typed tasks adapter handle.

    Async equivalent: :class:`AsyncTasksAdapter`, which shares the same inner
    adapter and has awaitable `wait_for_seq`, `wait_for_token`, `watch_tasks`
    and `snapshot_and_watch_tasks`.
    """

    @staticmethod
    def open(redex: Redex, origin_hash: int, persistent: bool = False) -> TasksAdapter:
        """Open the tasks adapter against a Redex manager.

        `persistent=True` writes the channel to disk under the manager's
        `persistent_dir` and replays it from disk on reopen; it needs a manager
        built with `persistent_dir`.
        """
    @staticmethod
    def open_from_snapshot(redex: Redex, origin_hash: int, state_bytes: bytes, last_seq: int | None = None,
                           persistent: bool = False) -> TasksAdapter:
        """Open from a snapshot captured via `snapshot()`.
        Replay of the events `[0, last_seq]` of the underlying file is skipped.
        """
    def snapshot(self) -> tuple[bytes, int | None]:
        """Capture a state snapshot. Returns `(state_bytes, last_seq)`.
        Persist both together; restore via `open_from_snapshot`.
        """
    def close(self) -> None:
        """Close the adapter. Idempotent."""
    def is_running(self) -> bool:
        """True if the fold task is currently running."""
    def count(self) -> int:
        """Total task count (ignores filters)."""
    def create(self, id: int, title: str, now_ns: int) -> int:
        """Create task `id` (pending) titled `title` at `now_ns`; a task of the same id is replaced whole.

        Appends one event to the model's RedEX channel and returns its RedEX sequence (a `WriteToken`'s `seq`
        with the adapter's origin hash; pass it to `wait_for_seq` to read the write back). CortexError
        when the adapter is closed or the append fails.
        """
    def rename(self, id: int, new_title: str, now_ns: int) -> int:
        """Retitle task `id` at `now_ns` (an unknown id changes nothing when folded).

        Appends one event to the model's RedEX channel and returns its RedEX sequence (a `WriteToken`'s `seq`
        with the adapter's origin hash; pass it to `wait_for_seq` to read the write back). CortexError
        when the adapter is closed or the append fails.
        """
    def complete(self, id: int, now_ns: int) -> int:
        """Mark task `id` completed at `now_ns` (an unknown id changes nothing when folded).

        Appends one event to the model's RedEX channel and returns its RedEX sequence (a `WriteToken`'s `seq`
        with the adapter's origin hash; pass it to `wait_for_seq` to read the write back). CortexError
        when the adapter is closed or the append fails.
        """
    def delete(self, id: int) -> int:
        """Remove task `id` (an absent id changes nothing when folded).

        Appends one event to the model's RedEX channel and returns its RedEX sequence (a `WriteToken`'s `seq`
        with the adapter's origin hash; pass it to `wait_for_seq` to read the write back). CortexError
        when the adapter is closed or the append fails.
        """
    def wait_for_seq(self, seq: int) -> None:
        """Block until the fold has consumed every entry up to `seq`."""
    # A token whose write the fold stepped over (refused, or missing from the channel) raises
    # CortexError "wait_for_token: write was not applied: ...". The adapter remembers at most 1024
    # stepped-over ranges; past that it fails closed: a token at or below the newest forgotten range
    # raises "... cannot tell: ..." even when its write was applied, never returns for a write it
    # cannot vouch for.
    def wait_for_token(self, token: WriteToken, deadline_ms: int = 1000) -> None:
        """Read-your-writes wait: block until the write `token` names is applied,
        at most `deadline_ms`. `deadline_ms == 0` only looks once.
        """
    def list_tasks(self, *, status: str | None = None, title_contains: str | None = None,
                   created_after_ns: int | None = None, created_before_ns: int | None = None,
                   updated_after_ns: int | None = None, updated_before_ns: int | None = None,
                   order_by: str | None = None, limit: int | None = None) -> list[Task]:
        """Snapshot query. All filter args are keyword-only."""
    def watch_tasks(self, *, status: str | None = None, title_contains: str | None = None,
                   created_after_ns: int | None = None, created_before_ns: int | None = None,
                   updated_after_ns: int | None = None, updated_before_ns: int | None = None,
                   order_by: str | None = None, limit: int | None = None) -> TaskWatchIter:
        """Open a reactive watcher. Returns a Python iterator yielding the
        filtered list (ordered by id unless `order_by` says otherwise) now
        and again each time it changes.
        """
    def snapshot_and_watch_tasks(self, *, status: str | None = None, title_contains: str | None = None,
                   created_after_ns: int | None = None, created_before_ns: int | None = None,
                   updated_after_ns: int | None = None, updated_before_ns: int | None = None,
                   order_by: str | None = None, limit: int | None = None) -> tuple[list[Task], TaskWatchIter]:
        """The atomic "paint what's here now, then react to changes" primitive:
        returns `(snapshot, iterator)`, the iterator yielding only results that
        differ from the snapshot. Prefer it to a separate `list_tasks` and
        `watch_tasks`, which race each other.
        """

@final
class TaskWatchIter(_pybind11_object):
    """Sync Python iterator over a live task filter. `__next__` blocks
    on the underlying stream and raises `StopIteration` when the
    iterator is closed or the stream ends.

    Async equivalent: :class:`AsyncTaskWatchIter` — PEP 525 async
    iterator with the same yield shape.
    """

    def __iter__(self) -> TaskWatchIter: ...
    def __next__(self) -> list[Task]: ...
    def close(self) -> None:
        """Terminate the iterator. Subsequent `__next__` raises
        `StopIteration`. Idempotent.
        """

@final
class AsyncTasksAdapter(_pybind11_object):
    """Async sibling of `TasksAdapter`. Construct from a sync
    `TasksAdapter`; the underlying `TasksAdapter` is shared.

    Sync equivalent: :class:`TasksAdapter`.
    """

    def __init__(self, tasks: TasksAdapter) -> None: ...
    def create(self, id: int, title: str, now_ns: int) -> int:
        """Create task `id` (pending) titled `title` at `now_ns`; a task of the same id is replaced whole.

        Appends one event to the model's RedEX channel and returns its RedEX sequence (a `WriteToken`'s `seq`
        with the adapter's origin hash; pass it to `wait_for_seq` to read the write back). CortexError
        when the adapter is closed or the append fails. Sync: the append does not wait for the fold.
        """
    def rename(self, id: int, new_title: str, now_ns: int) -> int:
        """Retitle task `id` at `now_ns` (an unknown id changes nothing when folded).

        Appends one event to the model's RedEX channel and returns its RedEX sequence (a `WriteToken`'s `seq`
        with the adapter's origin hash; pass it to `wait_for_seq` to read the write back). CortexError
        when the adapter is closed or the append fails. Sync: the append does not wait for the fold.
        """
    def complete(self, id: int, now_ns: int) -> int:
        """Mark task `id` completed at `now_ns` (an unknown id changes nothing when folded).

        Appends one event to the model's RedEX channel and returns its RedEX sequence (a `WriteToken`'s `seq`
        with the adapter's origin hash; pass it to `wait_for_seq` to read the write back). CortexError
        when the adapter is closed or the append fails. Sync: the append does not wait for the fold.
        """
    def delete(self, id: int) -> int:
        """Remove task `id` (an absent id changes nothing when folded).

        Appends one event to the model's RedEX channel and returns its RedEX sequence (a `WriteToken`'s `seq`
        with the adapter's origin hash; pass it to `wait_for_seq` to read the write back). CortexError
        when the adapter is closed or the append fails. Sync: the append does not wait for the fold.
        """
    def count(self) -> int:
        """The number of records in the fold's current state (ignores filters)."""
    def close(self) -> None:
        """Close the adapter (shared with its twin): later writes raise CortexError. Idempotent."""
    def is_running(self) -> bool:
        """True while the fold task is running."""
    def snapshot(self) -> tuple[bytes, int | None]:
        """Capture a state snapshot. Sync."""
    def list_tasks(self, *, status: str | None = None, title_contains: str | None = None,
                   created_after_ns: int | None = None, created_before_ns: int | None = None,
                   updated_after_ns: int | None = None, updated_before_ns: int | None = None,
                   order_by: str | None = None, limit: int | None = None) -> list[Task]:
        """In-memory query over the fold's current state. Sync."""
    def wait_for_seq(self, seq: int) -> Future[None]:
        """Await the fold task to consume up to `seq`. Returns an
        awaitable resolving to ``None`` on success.
        """
    # A token whose write the fold stepped over (refused, or missing from the channel) raises
    # CortexError "wait_for_token: write was not applied: ...". The adapter remembers at most 1024
    # stepped-over ranges; past that it fails closed: a token at or below the newest forgotten range
    # raises "... cannot tell: ..." even when its write was applied, never returns for a write it
    # cannot vouch for.
    def wait_for_token(self, token: WriteToken, deadline_ms: int = 1000) -> Future[None]:
        """Read-your-writes wait. `deadline_ms == 0` is non-blocking."""
    def watch_tasks(self, *, status: str | None = None, title_contains: str | None = None,
                   created_after_ns: int | None = None, created_before_ns: int | None = None,
                   updated_after_ns: int | None = None, updated_before_ns: int | None = None,
                   order_by: str | None = None, limit: int | None = None) -> Future[AsyncTaskWatchIter]:
        """Returns an awaitable resolving to an `AsyncTaskWatchIter`."""
    def snapshot_and_watch_tasks(self, *, status: str | None = None, title_contains: str | None = None,
                   created_after_ns: int | None = None, created_before_ns: int | None = None,
                   updated_after_ns: int | None = None, updated_before_ns: int | None = None,
                   order_by: str | None = None, limit: int | None = None) -> Future[tuple[list[Task], AsyncTaskWatchIter]]:
        """Atomic snapshot + watch. Returns an awaitable resolving to
        ``(snapshot_list, AsyncTaskWatchIter)``.
        """

@final
class AsyncTaskWatchIter(_pybind11_object):
    """Async sibling of `TaskWatchIter`. PEP 525 async iterator
    (``async for batch in iter:``).

    Sync equivalent: :class:`TaskWatchIter`.
    """

    def __aiter__(self) -> AsyncTaskWatchIter: ...
    def __anext__(self) -> Future[list[Task]]: ...
    def close(self) -> None:
        """Stop the iterator. Idempotent. Subsequent `__anext__` calls
        raise `StopAsyncIteration`.
        """
    def aclose(self) -> Future[None]:
        """Async alias for :meth:`close`: an awaitable resolving to ``None``."""

@final
class Memory(_pybind11_object):
    """A materialized memory record."""

    @property
    def id(self) -> int:
        """The memory's id."""
    @property
    def content(self) -> str:
        """Its content as last stored."""
    @property
    def tags(self) -> list[str]:
        """Its tags, as the latest store or retag set them (a new list each time)."""
    @property
    def source(self) -> str:
        """The source its latest store named."""
    @property
    def created_ns(self) -> int:
        """The `now_ns` of its first store."""
    @property
    def updated_ns(self) -> int:
        """The `now_ns` of its latest store, retag, pin or unpin."""
    @property
    def pinned(self) -> bool:
        """True after `pin`, False after `unpin` (a store keeps it)."""

@final
class MemoriesAdapter(_pybind11_object):
    """Typed memories adapter handle.

    Async equivalent: :class:`AsyncMemoriesAdapter`, which shares the same inner
    adapter and has awaitable `wait_for_seq`, `wait_for_token`,
    `watch_memories` and `snapshot_and_watch_memories`.
    """

    @staticmethod
    def open(redex: Redex, origin_hash: int, persistent: bool = False) -> MemoriesAdapter:
        """Open the memories adapter against a Redex manager.
        See `TasksAdapter.open` for the meaning of `persistent`.
        """
    @staticmethod
    def open_from_snapshot(redex: Redex, origin_hash: int, state_bytes: bytes, last_seq: int | None = None,
                           persistent: bool = False) -> MemoriesAdapter:
        """Open from a snapshot captured via `snapshot()`."""
    def snapshot(self) -> tuple[bytes, int | None]:
        """Capture a state snapshot for restore via `open_from_snapshot`."""
    def count(self) -> int:
        """The number of records in the fold's current state (ignores filters)."""
    def close(self) -> None:
        """Close the adapter (shared with its twin): later writes raise CortexError. Idempotent."""
    def is_running(self) -> bool:
        """True while the fold task is running."""
    def store(self, id: int, content: str, tags: Sequence[str], source: str, now_ns: int) -> int:
        """Store memory `id`: `content`, `tags` and `source` at `now_ns`; a known id keeps its `created_ns` and `pinned` and has the rest replaced.

        Appends one event to the model's RedEX channel and returns its RedEX sequence (a `WriteToken`'s `seq`
        with the adapter's origin hash; pass it to `wait_for_seq` to read the write back). CortexError
        when the adapter is closed or the append fails.
        """
    def retag(self, id: int, tags: Sequence[str], now_ns: int) -> int:
        """Replace the tags of memory `id` at `now_ns` (an unknown id changes nothing when folded).

        Appends one event to the model's RedEX channel and returns its RedEX sequence (a `WriteToken`'s `seq`
        with the adapter's origin hash; pass it to `wait_for_seq` to read the write back). CortexError
        when the adapter is closed or the append fails.
        """
    def pin(self, id: int, now_ns: int) -> int:
        """Pin memory `id` at `now_ns` (an unknown id changes nothing when folded).

        Appends one event to the model's RedEX channel and returns its RedEX sequence (a `WriteToken`'s `seq`
        with the adapter's origin hash; pass it to `wait_for_seq` to read the write back). CortexError
        when the adapter is closed or the append fails.
        """
    def unpin(self, id: int, now_ns: int) -> int:
        """Unpin memory `id` at `now_ns` (an unknown id changes nothing when folded).

        Appends one event to the model's RedEX channel and returns its RedEX sequence (a `WriteToken`'s `seq`
        with the adapter's origin hash; pass it to `wait_for_seq` to read the write back). CortexError
        when the adapter is closed or the append fails.
        """
    def delete(self, id: int) -> int:
        """Remove memory `id` (an absent id changes nothing when folded).

        Appends one event to the model's RedEX channel and returns its RedEX sequence (a `WriteToken`'s `seq`
        with the adapter's origin hash; pass it to `wait_for_seq` to read the write back). CortexError
        when the adapter is closed or the append fails.
        """
    def wait_for_seq(self, seq: int) -> None:
        """Block until the fold has consumed every entry up to `seq`."""
    # A token whose write the fold stepped over (refused, or missing from the channel) raises
    # CortexError "wait_for_token: write was not applied: ...". The adapter remembers at most 1024
    # stepped-over ranges; past that it fails closed: a token at or below the newest forgotten range
    # raises "... cannot tell: ..." even when its write was applied, never returns for a write it
    # cannot vouch for.
    def wait_for_token(self, token: WriteToken, deadline_ms: int = 1000) -> None:
        """Read-your-writes wait: block until the write `token` names is applied,
        at most `deadline_ms`. `deadline_ms == 0` only looks once.
        """
    def list_memories(self, *, source: str | None = None, content_contains: str | None = None, tag: str | None = None,
                   any_tag: Sequence[str] | None = None, all_tags: Sequence[str] | None = None,
                   pinned: bool | None = None, created_after_ns: int | None = None,
                   created_before_ns: int | None = None, updated_after_ns: int | None = None,
                   updated_before_ns: int | None = None, order_by: str | None = None, limit: int | None = None) -> list[Memory]:
        """Snapshot query. All filter args are keyword-only."""
    def watch_memories(self, *, source: str | None = None, content_contains: str | None = None, tag: str | None = None,
                   any_tag: Sequence[str] | None = None, all_tags: Sequence[str] | None = None,
                   pinned: bool | None = None, created_after_ns: int | None = None,
                   created_before_ns: int | None = None, updated_after_ns: int | None = None,
                   updated_before_ns: int | None = None, order_by: str | None = None, limit: int | None = None) -> MemoryWatchIter:
        """Open a reactive watcher. Returns a Python iterator yielding the
        filtered list (ordered by id unless `order_by` says otherwise) now
        and again each time it changes.
        """
    def snapshot_and_watch_memories(self, *, source: str | None = None, content_contains: str | None = None, tag: str | None = None,
                   any_tag: Sequence[str] | None = None, all_tags: Sequence[str] | None = None,
                   pinned: bool | None = None, created_after_ns: int | None = None,
                   created_before_ns: int | None = None, updated_after_ns: int | None = None,
                   updated_before_ns: int | None = None, order_by: str | None = None, limit: int | None = None) -> tuple[list[Memory], MemoryWatchIter]:
        """Atomic snapshot + watch. See `TasksAdapter.snapshot_and_watch_tasks`."""

@final
class MemoryWatchIter(_pybind11_object):
    """Sync Python iterator over a live memory filter.

    Async equivalent: :class:`AsyncMemoryWatchIter` — PEP 525 async
    iterator with the same yield shape.
    """

    def __iter__(self) -> MemoryWatchIter: ...
    def __next__(self) -> list[Memory]: ...
    def close(self) -> None:
        """Terminate the iterator. Subsequent `__next__` raises
        `StopIteration`. Idempotent.
        """

@final
class AsyncMemoriesAdapter(_pybind11_object):
    """Async sibling of `MemoriesAdapter`. Construct from a sync
    `MemoriesAdapter`; the underlying `MemoriesAdapter` is
    shared.

    Sync equivalent: :class:`MemoriesAdapter`.
    """

    def __init__(self, memories: MemoriesAdapter) -> None: ...
    def store(self, id: int, content: str, tags: Sequence[str], source: str, now_ns: int) -> int:
        """Store memory `id`: `content`, `tags` and `source` at `now_ns`; a known id keeps its `created_ns` and `pinned` and has the rest replaced.

        Appends one event to the model's RedEX channel and returns its RedEX sequence (a `WriteToken`'s `seq`
        with the adapter's origin hash; pass it to `wait_for_seq` to read the write back). CortexError
        when the adapter is closed or the append fails. Sync: the append does not wait for the fold.
        """
    def retag(self, id: int, tags: Sequence[str], now_ns: int) -> int:
        """Replace the tags of memory `id` at `now_ns` (an unknown id changes nothing when folded).

        Appends one event to the model's RedEX channel and returns its RedEX sequence (a `WriteToken`'s `seq`
        with the adapter's origin hash; pass it to `wait_for_seq` to read the write back). CortexError
        when the adapter is closed or the append fails. Sync: the append does not wait for the fold.
        """
    def pin(self, id: int, now_ns: int) -> int:
        """Pin memory `id` at `now_ns` (an unknown id changes nothing when folded).

        Appends one event to the model's RedEX channel and returns its RedEX sequence (a `WriteToken`'s `seq`
        with the adapter's origin hash; pass it to `wait_for_seq` to read the write back). CortexError
        when the adapter is closed or the append fails. Sync: the append does not wait for the fold.
        """
    def unpin(self, id: int, now_ns: int) -> int:
        """Unpin memory `id` at `now_ns` (an unknown id changes nothing when folded).

        Appends one event to the model's RedEX channel and returns its RedEX sequence (a `WriteToken`'s `seq`
        with the adapter's origin hash; pass it to `wait_for_seq` to read the write back). CortexError
        when the adapter is closed or the append fails. Sync: the append does not wait for the fold.
        """
    def delete(self, id: int) -> int:
        """Remove memory `id` (an absent id changes nothing when folded).

        Appends one event to the model's RedEX channel and returns its RedEX sequence (a `WriteToken`'s `seq`
        with the adapter's origin hash; pass it to `wait_for_seq` to read the write back). CortexError
        when the adapter is closed or the append fails. Sync: the append does not wait for the fold.
        """
    def count(self) -> int:
        """The number of records in the fold's current state (ignores filters)."""
    def close(self) -> None:
        """Close the adapter (shared with its twin): later writes raise CortexError. Idempotent."""
    def is_running(self) -> bool:
        """True while the fold task is running."""
    def snapshot(self) -> tuple[bytes, int | None]:
        """Capture a state snapshot for restore via
        `MemoriesAdapter.open_from_snapshot`. Sync: taken from the in-memory state.
        """
    def list_memories(self, *, source: str | None = None, content_contains: str | None = None, tag: str | None = None,
                   any_tag: Sequence[str] | None = None, all_tags: Sequence[str] | None = None,
                   pinned: bool | None = None, created_after_ns: int | None = None,
                   created_before_ns: int | None = None, updated_after_ns: int | None = None,
                   updated_before_ns: int | None = None, order_by: str | None = None, limit: int | None = None) -> list[Memory]:
        """In-memory query over the fold's current state. Sync."""
    def wait_for_seq(self, seq: int) -> Future[None]:
        """Await the fold task to consume up to `seq`. Returns an
        awaitable resolving to ``None`` on success.
        """
    # A token whose write the fold stepped over (refused, or missing from the channel) raises
    # CortexError "wait_for_token: write was not applied: ...". The adapter remembers at most 1024
    # stepped-over ranges; past that it fails closed: a token at or below the newest forgotten range
    # raises "... cannot tell: ..." even when its write was applied, never returns for a write it
    # cannot vouch for.
    def wait_for_token(self, token: WriteToken, deadline_ms: int = 1000) -> Future[None]:
        """Read-your-writes wait. `deadline_ms == 0` is a non-blocking
        poll (raises immediately if the token isn't ready).
        """
    def watch_memories(self, *, source: str | None = None, content_contains: str | None = None, tag: str | None = None,
                   any_tag: Sequence[str] | None = None, all_tags: Sequence[str] | None = None,
                   pinned: bool | None = None, created_after_ns: int | None = None,
                   created_before_ns: int | None = None, updated_after_ns: int | None = None,
                   updated_before_ns: int | None = None, order_by: str | None = None, limit: int | None = None) -> Future[AsyncMemoryWatchIter]:
        """Returns an awaitable resolving to an `AsyncMemoryWatchIter`
        over the live fold stream. Use ``async for`` on the
        returned iterator.
        """
    def snapshot_and_watch_memories(self, *, source: str | None = None, content_contains: str | None = None, tag: str | None = None,
                   any_tag: Sequence[str] | None = None, all_tags: Sequence[str] | None = None,
                   pinned: bool | None = None, created_after_ns: int | None = None,
                   created_before_ns: int | None = None, updated_after_ns: int | None = None,
                   updated_before_ns: int | None = None, order_by: str | None = None, limit: int | None = None) -> Future[tuple[list[Memory], AsyncMemoryWatchIter]]:
        """Atomic snapshot + watch. Returns an awaitable resolving to
        ``(snapshot_list, AsyncMemoryWatchIter)``.
        """

@final
class AsyncMemoryWatchIter(_pybind11_object):
    """Async sibling of `MemoryWatchIter`. PEP 525 async iterator
    (``async for batch in iter:``). Each yield is a batch of
    `Memory` objects matching the watch's filters.

    Sync equivalent: :class:`MemoryWatchIter`.
    """

    def __aiter__(self) -> AsyncMemoryWatchIter: ...
    def __anext__(self) -> Future[list[Memory]]: ...
    def close(self) -> None:
        """Stop the iterator. Idempotent. Subsequent `__anext__` calls
        raise `StopAsyncIteration`.
        """
    def aclose(self) -> Future[None]:
        """Async alias for :meth:`close` so users can write
        ``await iter.aclose()``.
        """

class CortexError(Exception):
    """Raised when a Cortex adapter operation fails: adapter closed, fold stopped, or an underlying RedEX
    storage error.
    """

@final
class QelDb(_pybind11_object):
    """Unified QelDB handle bundling `TasksAdapter` + `MemoriesAdapter`.

    Built through `open` or `open_from_snapshot`; the per-model work (writing,
    listing, watching) goes through the adapters of the `tasks` and
    `memories` properties, and raw event access through those adapters or
    RedEX directly.
    """

    @staticmethod
    def open(*, origin_hash: int, persistent_dir: str | None = None, persistent: bool = False,
             with_tasks: bool = False, with_memories: bool = False) -> QelDb:
        """Open a QelDB with the requested models; each enabled model runs its own
        fold task.
        """
    @staticmethod
    def open_from_snapshot(bundle: bytes, *, origin_hash: int, persistent_dir: str | None = None,
                           persistent: bool = False, with_tasks: bool = False,
                           with_memories: bool = False) -> QelDb:
        """Open a QelDB and restore each enabled model's state from `bundle`; a
        model whose entry is `None` opens from scratch, as `open` would.
        """
    def snapshot(self) -> bytes:
        """Every enabled model in one opaque blob: persist it and hand it to
        `open_from_snapshot` later.
        """
    def close(self) -> None:
        """Close every enabled adapter. Idempotent."""
    @property
    def tasks(self) -> TasksAdapter | None:
        """The tasks adapter, or None when the model was not enabled."""
    @property
    def memories(self) -> MemoriesAdapter | None:
        """The memories adapter, or None when the model was not enabled."""

class QelDbError(Exception):
    """Raised when a QelDb snapshot bundle cannot be encoded or decoded."""

@final
class AsyncToolWatchIter(_pybind11_object):
    """Async iterator (`async for change in iter:`) over the live
    `watch_tools` stream. Each yield is a JSON-encoded `ToolListChange`.
    """

    def __aiter__(self) -> AsyncToolWatchIter: ...
    def __anext__(self) -> Future[str]: ...
    def close(self) -> None:
        """Stop the iterator. Idempotent. Subsequent `__anext__` calls
        raise `StopAsyncIteration`.
        """
    def aclose(self) -> Future[tuple[()]]:
        """Async alias for :meth:`close` so users can write
        ``await iter.aclose()``.
        """

def generate_qel_keypair() -> QelKeypair:
    """Generate a new Qel keypair for encrypted UDP transport.

    Returns a QelKeypair with hex-encoded public and secret keys.
    Use this to generate keys for a responder, then share the public key
    with the initiator.

    Returns:
        QelKeypair with public_key and secret_key attributes
    """

class BackpressureError(Exception):
    """A stream's per-stream in-flight window is full. The events were not sent; the caller decides
    whether to drop, retry or buffer. `send_with_retry` and `send_blocking` are the built-in policies.
    """
class NotConnectedError(Exception):
    """The stream's peer session is gone: never connected, disconnected, or the stream was closed.
    When the send ended because this node holds the peer for failed, `peer` is its node id (int) and
    `cause` the cause of its failure (str); both are None otherwise.
    """

    peer: int | None
    cause: str | None
class ChannelError(Exception):
    """A channel operation failed for a reason other than authorisation: invalid name or visibility,
    unknown channel, rate limit, transport failure. Authorisation rejections raise ChannelAuthError.
    When a membership request ended because this node holds the publisher for failed, `peer` is its
    node id (int) and `cause` the cause of its failure (str); both are None otherwise.
    """

    peer: int | None
    cause: str | None
class ChannelAuthError(ChannelError):
    """A Subscribe or Unsubscribe was rejected because the publisher's access list denied the subscriber."""

# ---- consent and pins ------------------------------------------------------------------------------

_CapId = CapabilityId | str

@final
class CapabilityId(_pybind11_object):
    """A capability's canonical identity, `provider/capability`. Construction and parsing canonicalise the
    provider (surrounding white space, node ids written in `0x` hex or decimal), so a pin or consent
    record keyed through it never misses its twin spelled differently.
    """

    def __init__(self, provider: str, capability: str) -> None: ...
    @staticmethod
    def parse(s: str) -> CapabilityId:
        """Parse the `provider/capability` display form, splitting on the first `/` (the capability half may
        itself contain `/`); ValueError on a missing or empty half.
        """
    def display(self) -> str:
        """The `provider/capability` display / wire form."""
    @property
    def provider(self) -> str:
        """The provider node qualifier (canonical spelling)."""
    @property
    def capability(self) -> str:
        """The capability / tool name."""
    def __eq__(self, *args: object) -> bool: ...
    def __ne__(self, *args: object) -> bool: ...
    def __hash__(self) -> int: ...

@final
class ConsentPolicy(_pybind11_object):
    """The consumer-side consent gate: a configuration allow-list plus a set of pinned capabilities,
    deciding per capability and wire credential status. It only carries state; the decision rule is
    the SDK layer's.
    """

    def __init__(self) -> None: ...
    def allow(self, cap_id: _CapId) -> None:
        """Allowlist a capability (operator config) — a standing pre-approval."""
    def pin(self, cap_id: _CapId) -> None:
        """Record an approved pin."""
    def unpin(self, cap_id: _CapId) -> None:
        """Remove a pin."""
    def is_pinned(self, cap_id: _CapId) -> bool:
        """Is the capability pinned?"""
    def pinned(self) -> list[str]:
        """The pinned capabilities' display ids, sorted."""
    def decide(self, cap_id: _CapId, credential_status: str) -> Literal["allowed", "requires_approval"]:
        """Whether the capability, with the given wire credential status, may be invoked: "allowed" or
        "requires_approval". The text is the stable form of the SDK's decision; do not derive it again.
        """
    def requires_approval(self, cap_id: _CapId, credential_status: str) -> bool:
        """Convenience: whether invoking the capability requires an approval the operator has not
        granted (decide(...) == "requires_approval").
        """

_PinState = Literal["pending", "approved"]

@final
class PinStore(_pybind11_object):
    """A path-scoped handle on the persistent, machine-shared pin store. Reads load a fresh snapshot;
    every mutation is a load, apply, save transaction under the store's cross-process lock, so no
    other process or thread is overwritten by a stale snapshot. The interpreter lock is released for
    every store operation. `request` is the model-callable verb (it only ever writes a pending
    record); `approve` and `reject` are operator verbs that do not belong in any model loop.
    """

    def __init__(self, path: str | PathLike[str]) -> None:
        """A handle on the pin-store file at `path` (a missing file is an empty store; nothing is read or
        written until a method runs). default_pin_store_path() gives the machine-shared one.
        """
    @property
    def path(self) -> str:
        """The store's file path."""
    def request(self, cap_id: _CapId) -> _PinState:
        """Record a pin request (the model-callable verb): writes a "pending" record if none exists; an
        existing record, pending or approved, is left untouched (a request never upgrades a pin). Returns
        the resulting state.
        """
    def approve(self, cap_id: _CapId) -> bool:
        """Approve a pin (operator verb; creates the record if absent). Returns whether this changed the
        stored state.
        """
    def reject(self, cap_id: _CapId) -> bool:
        """Reject, that is remove, a pin entirely (operator verb). Returns whether a record was removed."""
    def is_approved(self, cap_id: _CapId) -> bool:
        """Is the capability approved (fresh snapshot)?"""
    def state(self, cap_id: _CapId) -> _PinState | None:
        """The capability's state — `"pending"`, `"approved"`, or `None`."""
    def approved(self) -> builtins.list[str]:
        """Every approved capability's display id, sorted."""
    def pending(self) -> builtins.list[str]:
        """Every pending capability's display id, sorted."""
    def list(self) -> builtins.list[tuple[str, _PinState]]:
        """All records as `(cap_id, state)` tuples, sorted by cap_id."""

@final
class AsyncPinStore(_pybind11_object):
    """Async dual of :class:`PinStore` — the same path-scoped, lock-protected
    operations as awaitables on the shared bridge runtime. Construct with
    the store path; use from `asyncio` code that must not block the loop on
    the cross-process lock.
    """

    def __init__(self, path: str | PathLike[str]) -> None: ...
    @property
    def path(self) -> str:
        """The store's file path."""
    def request(self, cap_id: _CapId) -> Future[_PinState]:
        """Awaitable :meth:`PinStore.request`."""
    def approve(self, cap_id: _CapId) -> Future[bool]:
        """Awaitable :meth:`PinStore.approve`."""
    def reject(self, cap_id: _CapId) -> Future[bool]:
        """Awaitable :meth:`PinStore.reject`."""
    def is_approved(self, cap_id: _CapId) -> Future[bool]:
        """Awaitable :meth:`PinStore.is_approved`."""
    def state(self, cap_id: _CapId) -> Future[_PinState | None]:
        """Awaitable :meth:`PinStore.state`."""
    def approved(self) -> Future[builtins.list[str]]:
        """Awaitable :meth:`PinStore.approved`."""
    def pending(self) -> Future[builtins.list[str]]:
        """Awaitable :meth:`PinStore.pending`."""
    def list(self) -> Future[builtins.list[tuple[str, _PinState]]]:
        """Awaitable :meth:`PinStore.list`."""
    def watch(self) -> Future[AsyncPinWatcher]:
        """Subscribe to approved-pin changes, discarding the initial snapshot.
        Returns an :class:`AsyncPinWatcher`.
        """
    def snapshot_and_watch(self) -> Future[tuple[builtins.list[str], AsyncPinWatcher]]:
        """Snapshot the currently-approved capabilities AND subscribe to changes,
        atomically. Returns ``(approved: list[str], AsyncPinWatcher)`` — promote
        the snapshot, then ``async for change in watcher:`` to consume deltas.
        The subscription is an OS file watcher, so an approval or revocation made
        by another process (``PinStore(path).approve(cap_id)`` there) arrives as an
        event, not a poll.
        """

# Made by AsyncPinStore.watch and snapshot_and_watch.
@final
class AsyncPinWatcher(_pybind11_object):
    """An async iterator over approved-pin changes in the machine-shared store,
    backed by an OS file watcher (not polling). Consume it with
    ``async for change in watcher:``; each ``change`` is a :class:`PinChange`.
    """

    def __aiter__(self) -> AsyncPinWatcher: ...
    def __anext__(self) -> Future[PinChange]: ...
    def close(self) -> None:
        """Stop the subscription now: the file watcher ends and a pending or later __anext__ raises
        StopAsyncIteration. Closing again does nothing.
        """
    def aclose(self) -> Future[None]:
        """Awaitable close(): stops the subscription at once, resolves to None."""

@final
class PinChange(_pybind11_object):
    """A single approved-pin change: which capabilities became approved, and which
    are no longer approved, since the previous event. Yielded by
    :class:`AsyncPinWatcher`.
    """

    @property
    def added(self) -> list[str]:
        """Capabilities newly `approved` (display ids)."""
    @property
    def removed(self) -> list[str]:
        """Capabilities no longer `approved` (display ids)."""

def credential_requires_consent(status: str) -> bool:
    """Whether a capability announcing this wire credential status needs consent: always True. A wire
    "none" is not trusted and gates like "unknown", and so do unrecognised values and the absence
    of one; a discovered capability can only over-gate, never bypass consent.
    """
def default_pin_store_path() -> str | None:
    """The per-user default pin store, "<local data>/qel-mesh/mcp-pins.json" (the user data folder,
    falling back to the home directory), or None if neither resolves. It is the file the command-line
    tool and a running serving process use: passing it to PinStore, AsyncPinStore or a
    CapabilityGateway makes a Python client share consent decisions with the rest of the machine (an
    approval made anywhere is honoured everywhere) without hard-coding the path.
    """

class PinsError(Exception):
    """Raised when the pin store fails: an I/O error reading/writing the store file, or a store file that exists but does not parse (corrupt stores error rather than silently dropping consent decisions)."""
class _AggregateRow(TypedDict):
    bucket: str
    value: int

class _CapacityRow(TypedDict):
    bucket: str
    idle: int
    busy: int
    reserved: int
    available: int
    summed_capacity: int | None

@final
class Identity(_pybind11_object):
    """A mesh entity: its Ed25519 keypair plus a local cache of permission tokens received from other
    issuers, and its issuer generation. Cheap to copy (the keypair and the cache are shared).

    The seed (to_bytes) and the state bytes (to_state_bytes) are secrets: keep them encrypted at
    rest and write them atomically; a torn write of the state leaves an issuer that cannot come back.
    """

    @staticmethod
    def generate() -> Identity:
        """A fresh identity from the operating system's random generator (generation 0, empty token cache)."""
    @staticmethod
    def from_seed(seed: bytes) -> Identity:
        """The identity of a 32-byte Ed25519 seed (generation 0, empty token cache)."""
    @staticmethod
    def from_bytes(bytes: bytes) -> Identity:
        """The same as from_seed: the persisted form of an identity is its seed."""
    def to_bytes(self) -> bytes:
        """The 32-byte seed (secret material). It restores the key only: the generation comes back as 0."""
    def to_state_bytes(self) -> bytes:
        """The 37-byte issuer state: version 1, the seed, the generation (u32 little-endian). Secret material."""
    @staticmethod
    def from_state_bytes(bytes: bytes) -> Identity:
        """The identity of 37 state bytes: key and generation restored, empty token cache."""
    def at_generation(self, next: int) -> Identity:
        """The same key and token cache at issuer generation `next` (not below the current one).

        Rotation order: build the generation-N identity, persist its state bytes atomically and
        durably, distribute the verifiers' revocation floor N, then start issuing.
        """
    def sign(self, message: bytes) -> bytes:
        """The 64-byte Ed25519 signature of `message` (verify_signature checks it)."""
    @property
    def entity_id(self) -> bytes:
        """bytes: the 32-byte entity id (the Ed25519 public key)"""
    @property
    def node_id(self) -> int:
        """int: the u64 node id derived from the entity id"""
    @property
    def origin_hash(self) -> int:
        """int: the u64 origin hash derived from the entity id"""
    @property
    def issuer_generation(self) -> int:
        """int: the issuer's credential generation"""
    @property
    def token_cache_len(self) -> int:
        """int: the number of tokens in the token cache (a testing aid)"""
    def issue_token(self, subject: bytes, scope: Sequence[str], channel: str, ttl_seconds: int,
                    delegation_depth: int = 0) -> bytes:
        """A new 169-byte token from this identity to `subject` (32-byte entity id) for `channel`, valid from
        now for `ttl_seconds` (1 to 31536000). `scope` lists names of publish, subscribe, admin, delegate
        and wildcard. A delegation_depth of 0 forbids further delegation. The token is not cached here.
        """
    def lookup_token(self, subject: bytes, channel: str) -> bytes | None:
        """A cached token for `subject` on `channel` (169 bytes; one valid now when there is one), or None.
        Wildcard tokens are not found by a channel name.
        """
    def install_token(self, token: bytes) -> None:
        """Verify the token's signature and put it into the token cache (shared with the
        identities made by at_generation). Its time window is not checked here.
        """

class _ParsedToken(TypedDict):
    issuer: bytes
    subject: bytes
    scope: list[Literal["publish", "subscribe", "admin", "delegate", "wildcard"]]
    channel_hash: int
    not_before: int
    not_after: int
    delegation_depth: int
    issuer_generation: int
    nonce: int
    signature: bytes

def parse_token(token: bytes) -> _ParsedToken:
    """The fields of a 169-byte token as a dict (issuer, subject, scope, channel_hash,
    not_before, not_after, delegation_depth, issuer_generation, nonce, signature). Nothing is verified.
    """
def verify_token(token: bytes) -> bool:
    """True when the token's issuer key is valid and its signature verifies (strict Ed25519).
    Time validity is not checked: token_is_expired does that.
    """
def verify_signature(entity_id: bytes, message: bytes, signature: bytes) -> bool:
    """True when `signature` is a valid strict Ed25519 signature of `message` by `entity_id`; False
    otherwise. Raises only for malformed arguments.
    """
def token_is_expired(token: bytes) -> bool:
    """True when the system clock is at or past the token's not_after. Nothing else is checked."""
def delegate_token(signer: Identity, parent: bytes, new_subject: bytes, restricted_scope: Sequence[str]) -> bytes:
    """A token delegated from `parent` (held by `signer`) to `new_subject`: its scope is
    `restricted_scope` narrowed to the parent's, it ends when the parent ends, with one delegation
    step less.
    """
def channel_hash(channel: str) -> int:
    """The u64 hash of a valid channel name (XXH3-64, seed 0): the channel's identifier in tokens."""
class IdentityError(Exception):
    """Malformed input at the identity layer: wrong seed length, invalid entity id, unknown scope.
    Token-validity failures raise TokenError instead.
    """
class TokenError(Exception):
    """A token failed validation. Kinds: invalid_signature, not_yet_valid, expired, delegation_exhausted,
    delegation_not_allowed, not_authorized, invalid_format, read_only.
    """
@final
class DelegationChain(_pybind11_object):
    """A root -> ... -> leaf chain of permission tokens on GATEWAY_DELEGATION_CHANNEL that attributes a
    capability invocation to the agent identity at its end (usually root -> machine -> gateway, and
    one more link per subagent). Immutable; carried as bytes with to_bytes / from_bytes.
    """

    @staticmethod
    def derive_gateway(root: Identity, machine: Identity, gateway: Identity, ttl_seconds: int,
                       max_depth: int | None = None) -> DelegationChain:
        """The two-link chain root -> machine -> gateway: subscribe and delegate on the gateway channel,
        depths max_depth (4 when None) and max_depth - 1, valid for ttl_seconds from now.
        """
    def extend_to_subagent(self, leaf_signer: Identity, subagent: bytes) -> DelegationChain:
        """A new chain one link longer: the leaf (signing with leaf_signer) grants `subagent` subscribe only,
        so the subagent's calls verify but it cannot delegate again. This chain is unchanged.
        """
    def verify(self, presenter: bytes, root: bytes, registry: RevocationRegistry, skew_seconds: int = 0) -> bool:
        """True when the chain authorises an invocation by `presenter` anchored at `root`, honouring the
        registry's revocation floors and `skew_seconds` of clock difference; False otherwise (never
        raises once the arguments are valid).
        """
    def to_bytes(self) -> bytes:
        """The byte form: a link count, then each link's 169 bytes, root first."""
    @staticmethod
    def from_bytes(data: bytes) -> DelegationChain:
        """The chain of a byte form of 1 to 8 links (nothing is verified until verify)."""
    def subjects(self) -> list[bytes]:
        """Each link's subject, root to leaf."""
    @property
    def leaf(self) -> bytes:
        """bytes: the last link's subject, the agent the chain attributes to"""
    @property
    def root(self) -> bytes:
        """bytes: the first link's issuer, where the chain anchors"""
    def __len__(self) -> int: ...

@final
class RevocationRegistry(_pybind11_object):
    """Per-issuer revocation floors for delegation chains: a link whose issuer generation is below its
    issuer's floor is revoked. Floors only rise. Handles passed on share one set of floors, so a
    revocation through any of them is seen by every verification.
    """

    def __init__(self) -> None: ...
    def floor(self, issuer: bytes) -> int:
        """The issuer's floor; 0 when it was never revoked."""
    def revoke(self, issuer: bytes) -> None:
        """Raise the issuer's floor to at least 1: every generation-0 delegation from it is revoked."""
    def revoke_below(self, issuer: bytes, generation: int) -> None:
        """Raise the issuer's floor to at least `generation` (never lowers it)."""
    def load_from_store(self, path: str | PathLike[str]) -> None:
        """Merge the floors of the revocation store file at `path` (default_revocation_store_path(), or
        $QEL_ZERE_REVOCATION_STORE when honoured). A missing file changes nothing; an unreadable or corrupt
        one raises RuntimeError and changes nothing.
        """

def derive_child_identity(parent: Identity, label: str) -> Identity:
    """The identity derived from `parent`'s seed and `label` (BLAKE3 key derivation): the same parent and
    label give the same child in every process. Generation 0, its own empty token cache.
    """
def default_revocation_store_path() -> str | None:
    """The per-user revocation store file (<local data folder>/qel-mesh/delegation-revocations.json),
    or None when no per-user folder resolves. Pass it (or $QEL_ZERE_REVOCATION_STORE, when honoured)
    to RevocationRegistry.load_from_store so a caller-side check sees an operator's revocations.
    """
GATEWAY_DELEGATION_CHANNEL: Final = "qel.mcp.capability-invoke"

# ---- enrollment ------------------------------------------------------------------------------------

@final
class InviteToken(_pybind11_object):
    """A single-use pre-authorisation for one device to ask to join a mesh (not a key).
    Carried as text ("qel-invite:...", for copy-paste or a QR code) or as bytes.
    """

    @staticmethod
    def decode(s: str) -> InviteToken:
        """The invite of its text form; white space around it is ignored."""
    def encode(self) -> str:
        """The text form: "qel-invite:" and the byte form in unpadded URL-safe base64."""
    @property
    def root(self) -> bytes:
        """bytes: the entity id of the mesh root this invite admits into"""
    @property
    def rendezvous(self) -> str:
        """str: the rendezvous locator the device dials"""
    @property
    def expires_at(self) -> int:
        """int: the expiry, Unix seconds"""
    def root_fingerprint(self) -> str:
        """The mesh root's fingerprint to show the joining user (XXXX-XXXX-XXXX-XXXX)."""
    def is_expired(self, now: int) -> bool:
        """True when `now` (Unix seconds) is at or after the expiry."""
    def to_bytes(self) -> bytes:
        """The canonical byte form ("QMI1")."""
    @staticmethod
    def from_bytes(data: bytes) -> InviteToken:
        """The invite of its byte form."""

@final
class JoinRequest(_pybind11_object):
    """A device's request to join a mesh with an invite, signed by the device's own key."""

    @staticmethod
    def create(device: Identity, name: str, tags: Sequence[str], invite: InviteToken) -> JoinRequest:
        """A request for `invite`, signed by the device key of the Identity `device` (its seed never leaves it)."""
    def verify_self_signature(self) -> bool:
        """True when the signature verifies under `device`."""
    @property
    def device(self) -> bytes:
        """bytes: the entity id of the device key being enrolled"""
    @property
    def name(self) -> str:
        """str: the device-chosen name"""
    @property
    def tags(self) -> list[str]:
        """list[str]: the device-chosen tags (a new list each time)"""
    def to_bytes(self) -> bytes:
        """The canonical byte form ("QMJ1")."""
    @staticmethod
    def from_bytes(data: bytes) -> JoinRequest:
        """The request of its byte form; the signature is not checked."""

@final
class JoinOutcome(_pybind11_object):
    """The operator's answer to a join request: admitted with the root -> device
    delegation chain, or rejected with a code and a reason.
    """

    @staticmethod
    def from_bytes(data: bytes) -> JoinOutcome:
        """The outcome of its byte form ("QMO1")."""
    def to_bytes(self) -> bytes:
        """The canonical byte form."""
    @property
    def is_admitted(self) -> bool:
        """bool: whether the device was admitted"""
    @property
    def reject_code(self) -> int | None:
        """int | None: the reject code (1 to 7; 8 from a renewal), None when admitted"""
    @property
    def reject_message(self) -> str | None:
        """str | None: the operator's reason, None when admitted"""
    def into_chain(self, device: bytes, invite_root: bytes) -> DelegationChain:
        """The admitted chain, verified to run from `invite_root` to `device` (60 s of clock skew allowed);
        RuntimeError for a rejection or a chain that does not verify.
        """

@final
class DeviceRecord(_pybind11_object):
    """One enrolled device in the operator's inventory."""

    @property
    def device(self) -> bytes:
        """bytes: the device's entity id"""
    @property
    def name(self) -> str:
        """str: the name the device chose"""
    @property
    def tags(self) -> list[str]:
        """list[str]: the tags the device chose"""
    @property
    def enrolled_at(self) -> int:
        """int: enrollment time, Unix seconds"""
    @property
    def revoked_at(self) -> int | None:
        """int | None: when the device was revoked, Unix seconds; None while active"""
    @property
    def is_revoked(self) -> bool:
        """bool: whether the device was revoked"""

@final
class OperatorEnrollment(_pybind11_object):
    """The operator side of device enrollment for one mesh root: mints invites, approves join requests
    into root -> device delegations and manages the device inventory (the device registry and the
    delegation revocation store, files shared by every process that names the same paths).
    """

    def __init__(self, root: Identity, registry_path: str, revocation_path: str) -> None: ...
    @staticmethod
    def with_default_paths(root: Identity) -> OperatorEnrollment:
        """An operator over the per-user default stores ("devices.json" and "delegation-revocations.json" in
        the "qel-mesh" data folder), the files the command-line tool and a serving provider use; raises
        RuntimeError when no folder resolves.
        """
    @property
    def root_id(self) -> bytes:
        """bytes: the root's entity id"""
    def root_fingerprint(self) -> str:
        """The root's fingerprint, as invites show it to joining users."""
    def invite(self, rendezvous: str, ttl_seconds: int) -> InviteToken:
        """Mint an invite for this mesh, valid for ttl_seconds and tracked so that a later approve can match a
        request to it; `rendezvous` is the locator devices dial (QelZere.rendezvous_string()).
        """
    def approve(self, request: JoinRequest, grant_ttl_seconds: int, max_depth: int | None = None) -> DelegationChain:
        """Approve an arriving JoinRequest, the invite being the authorisation: the fail-closed checks, the
        device recorded, the single-use invite retired, and the root -> device chain returned (depth
        max_depth, 4 when None). RuntimeError on any rejection.
        """
    def handle_join_request(self, request_bytes: bytes, grant_ttl_seconds: int, max_depth: int | None = None) -> bytes:
        """Serialized JoinRequest in, serialized JoinOutcome out: what the enrollment service moves. Never
        raises for a malformed or rejected request; that becomes a coded outcome.
        """
    def revoke(self, device: bytes) -> None:
        """Raise the device's revocation floor (killing all its current delegations), then stamp its record
        in the inventory as revoked.
        """
    def devices(self) -> list[DeviceRecord]:
        """The enrolled devices, by entity id."""
    def forget(self, device: bytes) -> bool:
        """Prune a device from the inventory entirely (its revocation floor stays); whether a record existed."""
    def pending_invites(self, now: int) -> list[InviteToken]:
        """The outstanding invites (minted, unredeemed, unexpired at `now`); expired ones are dropped for good."""

# Made by QelZere.serve_enrollment_auto.
@final
class EnrollmentServeHandle(_pybind11_object):
    """Keeps the served enrollment services alive; dropping it, or stop(), unregisters them."""

    def stop(self) -> None:
        """Stop serving enrollment (unregister the services); a second call does nothing."""
    @property
    def serving(self) -> bool:
        """bool: whether the services are still registered"""

@final
class DeviceEnrollment(_pybind11_object):
    """A device's persisted enrollment: its own key plus the root -> device grant it received, so it
    survives restarts without pairing again; `device` hands back an opaque Identity.
    """

    def __init__(self, device: Identity, chain: DelegationChain, rendezvous: str, enrolled_at: int) -> None: ...
    @staticmethod
    def load(path: str) -> DeviceEnrollment | None:
        """The enrollment saved at `path`, or None when none is saved yet; RuntimeError for a corrupt file,
        or for a link or directory at the path (secret material is read from a regular file only).
        """
    def save(self, path: str) -> None:
        """Persist to `path` owner-only (0600, atomic: written beside it and renamed over it), replacing what
        is there, for instance after a renewal.
        """
    @property
    def device(self) -> Identity:
        """Identity: the device's key, usable to extend the grant to a gateway"""
    @property
    def chain(self) -> DelegationChain:
        """DelegationChain: the root -> device grant"""
    @property
    def rendezvous(self) -> str:
        """str: the operator's rendezvous locator, where the device dials to renew"""
    @property
    def root(self) -> bytes:
        """bytes: the mesh root the grant anchors at"""
    @property
    def enrolled_at(self) -> int:
        """int: when the device enrolled, Unix seconds"""
    @property
    def expires_at(self) -> int:
        """int: the Unix second at which the grant expires (its earliest link's)"""
    def is_valid(self, revocation: RevocationRegistry, skew_seconds: int) -> bool:
        """Whether the grant still verifies and is unexpired (an empty RevocationRegistry is fine on the
        device: the provider enforces revocation when the grant is used).
        """
    def needs_renewal(self, now: int, window_seconds: int) -> bool:
        """Whether the grant is within window_seconds of expiry at `now`: the trigger for silent renewal."""

__all__ += [
    "CapabilityId",
    "ConsentPolicy",
    "PinStore",
    "AsyncPinStore",
    "AsyncPinWatcher",
    "PinChange",
    "credential_requires_consent",
    "default_pin_store_path",
    "PinsError",
    "InviteToken",
    "JoinRequest",
    "JoinOutcome",
    "DeviceRecord",
    "OperatorEnrollment",
    "EnrollmentServeHandle",
    "DeviceEnrollment",
]

def fingerprint(entity: bytes) -> str:
    """A short text of an entity id for people to compare, shaped A1B2-C3D4-E5F6-0789."""

# ---- organisations and subnets ----------------------------------------------------------------------

class _OrgCaller(TypedDict):
    entity: bytes
    acting_org: bytes
    provider_org: bytes
    provider: bytes
    capability: bytes
    is_same_org: bool

_OrgHandler = Callable[[_OrgCaller, bytes], bytes | bytearray | Sequence[int]]

@final
class OrgCredentials(_pybind11_object):
    """A validated organisation credential set: the 156-byte membership certificate, the 185-byte
    dispatcher grant, the 318-byte capability grants held and the paths of their audience secret
    files (the raw keys never enter Python). Consumed by OrgClient.bind, which takes ownership: a
    second bind of the same instance fails; construct a new set to bind again.
    """

    def __init__(self, membership: bytes, dispatcher: bytes, grants: Sequence[bytes | bytearray | Sequence[int]],
                 audience_secret_paths: Sequence[str]) -> None: ...

@final
class OrgClient(_pybind11_object):
    """A credential set bound to a live mesh: the caller half of the organisation facade. Close it
    when done (before the mesh's shutdown), or use it as a context manager.
    """

    def __init__(self, __no_constructor: Never, *args: Never, **kwargs: Never) -> None:
        """Initialize self.  See help(type(self)) for accurate signature."""
    @staticmethod
    def bind(mesh: QelZere, credentials: OrgCredentials) -> OrgClient:
        """Bind credentials to a mesh. Consumes `credentials`.

        Refuses unless the complete private-discovery identity relation holds: the mesh's identity was
        configured explicitly (identity_seed; a generated ephemeral keypair is refused), a node authority
        is installed, its owner organisation is the membership's and the membership vouches for this
        node's entity. Takes one counted lease per held grant audience on the node.
        """
    def call(self, service: str, request: bytes) -> bytes:
        """Call a protected service — bytes in, bytes out.

        Discovers providers privately, selects one authorized provider with a direct session and issues
        one exact-target call; it never retries, because a signed proof is bound to one call id. The
        interpreter lock is released for the duration of the call.

        Discovery waits for nothing: it reads the node's organisation index, which holds a provider once
        the provider's sealed announcement of the service has reached this node and the node holds its
        audience (the installed authority for a same_org service, an installed grant audience for a
        granted one). Announcements that came before the authority or the audience was installed are
        kept and opened when it is, so a provider that greeted this node earlier is found at once. A
        provider not yet heard of raises OrgDiscoveryError (no_authorized_provider): a caller that has
        just connected retries until the provider's greeting has come.
        """
    def call_exported(self, service: str, request: bytes) -> bytes:
        """Call a subnet-exported service — bytes in, bytes out.

        Discovers on the public plane through the verified ownership projection, derives the same-org or
        granted relation from the verified owner, mints the same proof as `call` and sends exactly once.
        The caller never joins the provider's subnet. The interpreter lock is released for the call.
        """
    def close(self) -> None:
        """Release the client: drops its audience leases and its node reference once calls in flight
        end. Idempotent; call it before the mesh's shutdown.
        """
    def __enter__(self) -> OrgClient: ...
    def __exit__(self, _exc_type: object = None, _exc_val: object = None, _exc_tb: object = None) -> bool: ...
    @property
    def caller(self) -> bytes:
        """The entity this client calls as, as 32 raw bytes."""
    @property
    def acting_org(self) -> bytes:
        """The organization this client acts for, as 32 raw bytes."""
    @property
    def is_closed(self) -> bool:
        """Whether `close` has been called."""

@final
class OrgServeHandle(_pybind11_object):
    """Handle for a served organization service. `close()` unregisters."""

    def __init__(self, __no_constructor: Never, *args: Never, **kwargs: Never) -> None:
        """Initialize self.  See help(type(self)) for accurate signature."""
    def close(self) -> None:
        """Unregister the service (its channel handler and announcement go). Idempotent; handlers
        already running finish.
        """
    def __enter__(self) -> OrgServeHandle: ...
    def __exit__(self, _exc_type: object = None, _exc_val: object = None, _exc_tb: object = None) -> bool: ...
    @property
    def is_closed(self) -> bool:
        """Whether the service has been unregistered."""

def serve_org(mesh: QelZere, service: str, access: Literal["same_org", "SameOrg", "granted", "Granted"],
              handler: _OrgHandler, handler_timeout_ms: int | None = None) -> OrgServeHandle:
    """Serve an organization-protected unary service: `access` 'same_org' (callers of this node's own
    organization) or 'granted' (holders of a capability grant of it), announced only inside the
    matching encrypted audience. Every request's admission proof is checked before
    handler(caller: dict, request: bytes) -> bytes runs, on the blocking pool; `caller` holds
    entity, acting_org, provider_org, provider, capability (32 bytes each) and is_same_org.
    handler_timeout_ms: None waits 60 s, 0 without bound. Returns an OrgServeHandle.
    """
def install_org_authority(mesh: QelZere, authority_dir: str) -> None:
    """Install an adopted node authority from `authority_dir`: the owner-only directory holding
    owner-membership.json, owner-audience.key and revocation-state.json that the organisation
    wrote for this node (the README's "Organisations" section lays them out, and
    examples/org_provision.py writes them).

    Required before OrgClient.bind can succeed or a 'granted' service can serve. This is node
    start-up (loading already-adopted files), not adoption: the library mints no certificate or
    grant. The node's identity must be the one the membership names, so the mesh must have been
    created with the matching `identity_seed`.
    """
def install_provider_grant_audience(mesh: QelZere, grant: bytes, audience_secret_path: str) -> None:
    """Install a provider grant audience so a 'granted' service can seal its announcements: the grant
    this node's organisation issued (wire bytes) and the path of its out-of-band secret (the raw key
    never enters Python). A 'same_org' provider does not need this.
    """
class OrgError(Exception):
    """Base for organization capability errors. The `domain` attribute says WHERE the refusal happened; `is_local` is True iff nothing was sent. Subclasses: OrgCredentialsError, OrgDiscoveryError, OrgAdmissionDeniedError."""
class OrgCredentialsError(OrgError):
    """Local: the credential set could not authorize this call. Nothing was sent."""
class OrgDiscoveryError(OrgError):
    """Local: no provider this credential set may call was found. Nothing was sent."""
class OrgAdmissionDeniedError(OrgError):
    """Remote: the provider's admission engine refused the call. The reason is one of three coarse buckets by design — a precise remote reason would be a credential oracle."""
class OrgUnclassifiedError(OrgError):
    """The `org:` vocabulary could not be parsed — this build and the SDK disagree about the contract. An internal compatibility failure, NOT an admission result: it deliberately does not impersonate one of the four domains. A live in-version call never raises this; it is produced by `qel.org.classify_org_error(..)` when classifying a foreign or version-skewed `org:` string."""

class _SubnetFactOutcome(TypedDict):
    kind: Literal["descriptor", "gateway_advertisement", "export_policy", "revocation_floor"]
    applied: bool

class _BoundaryDeclaration(TypedDict):
    authority_hex: str
    topology_epoch: int
    boundaries: Sequence[Sequence[int]]

def serve_subnet_exported(mesh: QelZere, service: str, export_name: str, handler: _OrgHandler,
                          handler_timeout_ms: int | None = None) -> OrgServeHandle:
    """Serve an organization-protected unary service under one of the named exports configured at
    mesh construction (subnet_exports). It is announced publicly; callers prove organization
    authority and never join this node's subnet. The node's boundary declaration and gateway
    credentials must authorise the export now. handler(caller: dict, request: bytes) -> bytes runs
    as for serve_org. Returns an OrgServeHandle.
    """
def install_subnet_gateway_credentials(mesh: QelZere,
                                       credential_sets: Sequence[bytes | bytearray | Sequence[int]]) -> None:
    """Replace this node's gateway credential sets. Pass every currently held set, not a delta: every
    artifact (199 or 357 bytes) decodes and verifies before anything installs, so one bad artifact
    changes no node state; an empty list removes them all. The interpreter lock is released.
    """
def declare_subnet_boundaries(mesh: QelZere, declaration: _BoundaryDeclaration) -> None:
    """Replace this node's declared boundary inventory with `declaration`: {'authority_hex': str,
    'topology_epoch': int, 'boundaries': [[level, ...], ...]}. The subnet ids are sorted and
    deduplicated and swapped in whole; an empty list declares no boundary.
    """
def apply_subnet_control_fact(mesh: QelZere, fact: bytes) -> _SubnetFactOutcome:
    """Authenticate and apply one signed subnet control fact (descriptor, gateway advertisement, export
    policy or revocation floor). Returns {'kind': str, 'applied': bool}; 'applied' is False for an
    authenticated fact that was stale or already applied. The interpreter lock is released.
    """
class SubnetProvisionError(Exception):
    """A subnet provisioning or configuration failure (the stable "subnet:<kind>" envelope); always
    local. `kind` holds a core reason code or a local configuration kind.
    """

# ---- mesh RPC ---------------------------------------------------------------------------------------

class _CallOpts(TypedDict, total=False):
    cancel: Cancellable | None
    cancel_token: int | None
    deadline_ms: int
    stream_window_initial: int
    stream_window: int
    request_window_initial: int
    request_window: int
    request_headers: Sequence[tuple[str, _BytesLike | Sequence[int]]]

_Opts = _CallOpts | dict[str, Any] | None

@final
class Cancellable(_pybind11_object):
    """Caller-side cancel token for mesh RPC calls.

    Pass it to a call as ``opts={'cancel': c}``; ``c.cancel()`` from another thread aborts the call
    mid-flight: CANCEL goes out on the wire, a unary call raises RpcCancelledError and a stream ends.
    It delegates to the node's cancel by token. A cancel before any call latches: every later call
    that uses the handle is cancelled at once. One handle may guard several calls at the same time;
    a cancel reaches all of them.
    """

    def __init__(self) -> None: ...
    def cancel(self) -> None:
        """Cancel the calls bound to this handle; idempotent. A cancel before any call short-circuits the next call that uses the handle."""
    def is_cancelled(self) -> bool:
        """True once cancel() has been called."""

# Handed to server-streaming and duplex handlers; not a module attribute.
@final
class _ResponseSinkSend(_pybind11_object):
    def send(self, body: bytes) -> bool: ...

# Handed to client-streaming and duplex handlers; not a module attribute.
@final
class _RequestStreamRecv(_pybind11_object):
    def __iter__(self) -> Iterator[bytes]: ...
    def __next__(self) -> bytes: ...
    def __aiter__(self) -> AsyncIterator[bytes]: ...
    def __anext__(self) -> Future[bytes]: ...
    @property
    def caller_origin(self) -> int: ...
    @property
    def call_id(self) -> int: ...
    @property
    def deadline_ns(self) -> int: ...
    @property
    def headers(self) -> list[tuple[str, bytes]]: ...

_Handler = Callable[..., Any]

# Returned by ZereRpc.call_client_stream; not a module attribute.
@final
class _ClientStreamCall(_pybind11_object):
    def send(self, body: bytes) -> None: ...
    def finish(self) -> bytes: ...
    def close(self) -> None: ...
    def call_id(self) -> int: ...
    def flow_controlled(self) -> bool: ...
    def __enter__(self) -> _ClientStreamCall: ...
    def __exit__(self, _exc_type: type[BaseException] | None, _exc_value: BaseException | None,
                 _traceback: TracebackType | None) -> Literal[False]: ...

# Returned by ZereRpc.call_duplex; not a module attribute.
@final
class _DuplexCall(_pybind11_object):
    def send(self, body: bytes) -> None: ...
    def finish_sending(self) -> None: ...
    def into_split(self) -> tuple[_DuplexSink, _DuplexStream]: ...
    def close(self) -> None: ...
    def call_id(self) -> int: ...
    def flow_controlled(self) -> bool: ...
    def __enter__(self) -> _DuplexCall: ...
    def __exit__(self, _exc_type: type[BaseException] | None, _exc_value: BaseException | None,
                 _traceback: TracebackType | None) -> Literal[False]: ...
    def __iter__(self) -> Iterator[bytes]: ...
    def __next__(self) -> bytes: ...

# The halves of DuplexCall.into_split; not module attributes.
@final
class _DuplexSink(_pybind11_object):
    def send(self, body: bytes) -> None: ...
    def finish(self) -> None: ...
    def close(self) -> None: ...
    def call_id(self) -> int: ...
    def flow_controlled(self) -> bool: ...
    def __enter__(self) -> _DuplexSink: ...
    def __exit__(self, _exc_type: type[BaseException] | None, _exc_value: BaseException | None,
                 _traceback: TracebackType | None) -> Literal[False]: ...

@final
class _DuplexStream(_pybind11_object):
    def call_id(self) -> int: ...
    def close(self) -> None: ...
    def __iter__(self) -> Iterator[bytes]: ...
    def __next__(self) -> bytes: ...

@final
class ServeHandle(_pybind11_object):
    """A served RPC name, as ZereRpc.serve and its siblings return it: hold it to keep serving, close()
    (or leave its with-block) to unregister the name.
    """

    def close(self) -> None:
        """Unregister the service.

        Repeated calls are no-ops. Handlers in flight run to completion; no new request is dispatched.
        """
    def is_closed(self) -> bool:
        """`True` once `close()` has been called."""
    def __enter__(self) -> ServeHandle:
        """Context-manager protocol — returns self for `as h:`."""
    def __exit__(self, _exc_type: type[BaseException] | None, _exc_value: BaseException | None,
                 _traceback: TracebackType | None) -> Literal[False]:
        """Unregister the service whether or not the block raised; returns False so an exception in flight
        propagates. Repeated calls are no-ops.
        """

@final
class RpcStream(_pybind11_object):
    """The response of a server-streaming call: iterate it for the chunks (bytes) until the server ends
    the stream; grant() adds flow-control credits, close() cancels the call.
    """

    def grant(self, n: int) -> None:
        """Grant `n` additional flow-control credits to the server's
        pump. No-op if the call didn't set `stream_window_initial`.
        """
    def flow_controlled(self) -> bool:
        """`True` if the call set `stream_window_initial`."""
    def close(self) -> None:
        """Close the stream; emits CANCEL to the server (best-effort).
        Idempotent.
        """
    def __iter__(self) -> Iterator[bytes]: ...
    def __next__(self) -> bytes: ...

@final
class AsyncRpcStream(_pybind11_object):
    """The response of an awaitable server-streaming call: `async for` over the chunks (bytes); grant()
    adds flow-control credits, close() cancels the call.
    """

    def grant(self, n: int) -> None:
        """Grant `n` additional flow-control credits to the server's
        pump. No-op if the call didn't set `stream_window_initial`.
        Sync — uses `try_lock` so it never blocks waiting on an
        in-flight pull; if the lock is held it skips (the next pull
        will observe whatever the substrate-side state already is).
        """
    def flow_controlled(self) -> bool:
        """`True` if the call set `stream_window_initial`. Sync via
        `try_lock`; conservatively returns `false` if the lock is
        held by an in-flight pull.
        """
    def close(self) -> None:
        """Close the stream; emits CANCEL to the server (best-effort).
        Idempotent. Sync — sets the `closed` flag and best-effort
        drops the inner stream. An in-flight pull observes the
        flag on its next check.
        """
    def aclose(self) -> Future[tuple[()]]:
        """Async alias for :meth:`close` so users can write
        ``await stream.aclose()`` for consistency with other
        async iterator types.
        """
    def __aiter__(self) -> AsyncRpcStream: ...
    def __anext__(self) -> Future[bytes]: ...

@final
class AsyncClientStreamCall(_pybind11_object):
    """An awaitable client-streaming call: await send() for each request chunk, then await
    finish() for the response body.
    """

    def send(self, body: bytes) -> Future[tuple[()]]:
        """Async push of one body chunk. Awaits the initial REQUEST
        publish (first call) or one upload credit (subsequent
        calls under flow control). Asyncio task-cancel mid-await
        fires the substrate cancel-token, terminating the call.
        """
    def finish(self) -> Future[bytes]:
        """Async REQUEST_END + terminal-response drain. Consumes the
        call — subsequent send/finish raise ``RpcError``.
        """
    def call_id(self) -> int:
        """Server-assigned `call_id` for diagnostics / trace correlation."""
    def flow_controlled(self) -> bool:
        """``True`` if the call was opened with a non-``None``
        ``request_window_initial``.
        """
    def close(self) -> None:
        """Close without finishing. Fires CANCEL via the SDK's Drop
        if the initial REQUEST has already flown. Idempotent.
        """
    def aclose(self) -> Future[tuple[()]]:
        """Async alias for :meth:`close`."""

@final
class AsyncDuplexCall(_pybind11_object):
    """An awaitable duplex call: await send() for request chunks and finish_sending() at the
    end, `async for` over the response chunks; into_split() parts the two directions.
    """

    def send(self, body: bytes) -> Future[tuple[()]]:
        """Async push of one body chunk to the server."""
    def finish_sending(self) -> Future[tuple[()]]:
        """Async upload-direction REQUEST_END. The response side stays
        open for subsequent `__anext__` pulls.
        """
    def into_split(self) -> tuple[AsyncDuplexSink, AsyncDuplexStream]:
        """Split into independent send + receive halves.

        Returns (sink, stream); this call is consumed: its send and finish_sending
        raise RpcError and its iteration ends.
        """
    def call_id(self) -> int:
        """Server-assigned `call_id`."""
    def flow_controlled(self) -> bool:
        """``True`` if the call was opened with a non-``None``
        ``request_window_initial``.
        """
    def close(self) -> None:
        """Close the call. Fires CANCEL via the SDK's Drop. Idempotent."""
    def aclose(self) -> Future[tuple[()]]:
        """Async alias for :meth:`close`."""
    def __aiter__(self) -> AsyncDuplexCall: ...
    def __anext__(self) -> Future[bytes]: ...

@final
class AsyncDuplexSink(_pybind11_object):
    """The sending half of a split AsyncDuplexCall: await send() for request chunks, then
    await finish().
    """

    def send(self, body: bytes) -> Future[tuple[()]]:
        """Async push of one request chunk (bytes) to the server; under flow control it
        waits for upload credit. RpcError "duplex sink already closed" after `finish` or `close`.
        """
    def finish(self) -> Future[tuple[()]]:
        """Close the upload direction (emit REQUEST_END). Consumes
        the sink — subsequent ``send`` raises ``RpcError``.
        """
    def call_id(self) -> int:
        """Server-assigned `call_id`."""
    def flow_controlled(self) -> bool:
        """``True`` if the call was opened with a non-``None``
        ``request_window_initial``.
        """
    def close(self) -> None:
        """Drop the sending half without `finish`; later `send` raises RpcError. Idempotent."""
    def aclose(self) -> Future[tuple[()]]:
        """Async alias for :meth:`close`."""

@final
class AsyncDuplexStream(_pybind11_object):
    """The receiving half of a split AsyncDuplexCall: `async for` over the response chunks."""

    def call_id(self) -> int:
        """Server-assigned `call_id`."""
    def close(self) -> None:
        """Drop the receiving half: iteration ends with `StopAsyncIteration` (a pull waiting for a
        chunk is woken). Idempotent.
        """
    def aclose(self) -> Future[tuple[()]]:
        """Async alias for :meth:`close`."""
    def __aiter__(self) -> AsyncDuplexStream: ...
    def __anext__(self) -> Future[bytes]: ...

@final
class RpcCallEvent(_pybind11_object):
    """One completed outbound RPC call, as the observer sees it."""

    @property
    def caller(self) -> int:
        """The calling node's id (this node)."""
    @property
    def callee(self) -> int:
        """The id of the node the call targeted."""
    @property
    def method(self) -> str:
        """The service name called."""
    @property
    def latency_ms(self) -> int:
        """The call's duration in ms, from its start to its outcome."""
    @property
    def status_kind(self) -> Literal["ok", "error", "timeout", "canceled"]:
        """`ok`, `error`, `timeout` or `canceled`."""
    @property
    def status_message(self) -> str | None:
        """The call's error text when `status_kind` is `error`, else None."""
    @property
    def request_bytes(self) -> int:
        """The size of the request body in bytes."""
    @property
    def response_bytes(self) -> int:
        """The size of the response body in bytes (0 without one)."""
    @property
    def direction(self) -> str:
        """Always `outbound`: only the calling side reports calls."""
    @property
    def ts_unix_ms(self) -> int:
        """When the call finished, in ms since the Unix epoch (the node's wall clock)."""

@final
class ServiceMetrics(_pybind11_object):
    """Per-service caller- and server-side counters at a point in time; element of
    RpcMetricsSnapshot.services. Histograms are cumulative over the bounds 0.005, 0.01, 0.025, 0.05,
    0.1, 0.25, 0.5, 1, 2.5, 5, 10 s (inclusive) and +inf.
    """

    @property
    def service(self) -> str:
        """The service name (`__overflow__` for the names past the registry's 4096)."""
    @property
    def calls_total(self) -> int:
        """Caller side: calls to the service that finished, whatever their outcome."""
    @property
    def errors_no_route(self) -> int:
        """Caller side: calls that found no route to a serving node."""
    @property
    def errors_timeout(self) -> int:
        """Caller side: calls that ran past their deadline."""
    @property
    def errors_server(self) -> int:
        """Caller side: calls the serving node answered with an error."""
    @property
    def errors_transport(self) -> int:
        """Caller side: calls that ended without an answer: the send failed, the call was cancelled or its stream gave up."""
    @property
    def in_flight(self) -> int:
        """Caller side: calls to the service running now."""
    @property
    def latency_sum_ns(self) -> int:
        """Caller side: the summed duration of the finished calls, in ns."""
    @property
    def latency_count(self) -> int:
        """Caller side: the number of durations in `latency_sum_ns`."""
    @property
    def latency_buckets(self) -> list[int]:
        """Caller side: 12 cumulative counts of call durations over the class's bounds (the last is the total)."""
    @property
    def handler_invocations_total(self) -> int:
        """Server side: handler runs started."""
    @property
    def handler_panics_total(self) -> int:
        """Server side: handler runs that ended in a fault the server caught instead of an answer."""
    @property
    def handler_in_flight(self) -> int:
        """Server side: handler runs in progress now."""
    @property
    def handler_duration_sum_ns(self) -> int:
        """Server side: the summed duration of the finished handler runs, in ns."""
    @property
    def handler_duration_count(self) -> int:
        """Server side: the number of durations in `handler_duration_sum_ns`."""
    @property
    def handler_duration_buckets(self) -> list[int]:
        """Server side: 12 cumulative counts of handler durations over the class's bounds (the last is the total)."""
    @property
    def streaming_chunks_emitted_total(self) -> int:
        """Server side: response chunks sent by streaming handlers."""
    @property
    def streaming_chunks_dropped_total(self) -> int:
        """Server side: response chunks dropped (sent after the call's response side ended)."""
    @property
    def capability_denied_total(self) -> int:
        """Server side: requests refused by the capability or admission gate."""

@final
class RpcMetricsSnapshot(_pybind11_object):
    """Snapshot of the node's per-service RPC metrics registry, as ZereRpc.metrics_snapshot returns it."""

    @property
    def services(self) -> list[ServiceMetrics]:
        """One `ServiceMetrics` per service name the node has counted, ordered by name (a new list each read)."""
    @property
    def observer_dropped_total(self) -> int:
        """Call events the observers of this process dropped because their queue of 1024 was full (never reset)."""

@final
class ZereRpc(_pybind11_object):
    """Mesh RPC over a started QelZere node (blocking; the calls release the interpreter lock while
    they wait). A node serves a name with serve (or the streaming, client-streaming and duplex
    forms), keeps the returned ServeHandle, and announces its capabilities so that callers find it.
    A caller calls one node by id (call, call_streaming, call_client_stream, call_duplex) or any node
    that announced the name (call_service, call_service_streaming; find_service_nodes lists them).
    Bodies are bytes of up to 4 MiB. Failures raise RpcError subclasses (RpcNoRouteError when the
    target serves no such name, RpcTimeoutError, RpcServerError, ...). AsyncZereRpc is the awaitable
    twin over the same node.
    """

    def __init__(self, mesh: QelZere) -> None: ...
    def call(self, target_node_id: int, service: str, request: bytes, opts: _Opts = None) -> bytes:
        """Direct-addressed unary call (the capability index is not consulted). Returns the response body as
        bytes or raises an RpcError subclass. ``opts={'cancel': c}`` with a Cancellable lets another thread
        abort the call mid-flight. Without ``opts['deadline_ms']`` it waits at most the node's
        call_deadline_ms (30000), then raises RpcTimeoutError "qrpc:timeout: elapsed_ms=<n> no answer to
        `<service>` from <peer> within the node's default call deadline; likely cause: ..." (the cause
        where this node can tell: "the peer does not serve `<service>`", "no announcement from <peer>
        reached this node", "no announcement from this node reached the peer"). That default bounds
        this node's wait only; the REQUEST carries no deadline for it.
        """
    def call_service(self, service: str, request: bytes, opts: _Opts = None) -> bytes:
        """Unary call to one of the nodes advertising ``qrpc:<service>`` in the local capability index,
        picked round robin. Returns the response body as bytes or raises an RpcError subclass. The same
        default deadline as call.
        """
    def find_service_nodes(self, service: str) -> list[int]:
        """The node ids currently advertising ``qrpc:<service>`` in the local capability index, ascending.
        The interpreter lock is released across the lookup.
        """
    def call_streaming(self, target_node_id: int, service: str, request: bytes, opts: _Opts = None) -> RpcStream:
        """Server-streaming call: returns an RpcStream once the REQUEST is out; iterate it for the response
        chunks (bytes). ``opts['stream_window_initial']`` opts into flow control.
        """
    def call_client_stream(self, target_node_id: int, service: str, opts: _Opts = None) -> _ClientStreamCall:
        """Client-streaming call: returns a ClientStreamCall; send() chunks, then finish() for the response
        body. ``opts['request_window_initial']`` opts into upload flow control.
        """
    def call_duplex(self, target_node_id: int, service: str, opts: _Opts = None) -> _DuplexCall:
        """Duplex call: returns a DuplexCall; send() request chunks, finish_sending(), and iterate it for the
        response chunks.
        """
    def call_service_streaming(self, service: str, request: bytes, opts: _Opts = None) -> RpcStream:
        """Server-streaming call to a node advertising ``qrpc:<service>``; returns an RpcStream."""
    def serve(self, service: str, handler: _Handler, handler_timeout_ms: int | None = None) -> ServeHandle:
        """Register a synchronous Python handler on `service`.

        The handler is called as ``handler(req: bytes) -> bytes`` on a worker of the mesh's blocking pool.
        ``handler_timeout_ms`` caps the wait for one request (default 60000 ms); a wedged handler is
        answered as an internal error "Python handler did not respond within <ms> ms". 0 disables the
        cap, which is not advised: a stuck handler then holds a worker for good. Returns a ServeHandle.
        """
    def serve_streaming(self, service: str, handler: _Handler, handler_timeout_ms: int | None = None) -> ServeHandle:
        """Register a Python server-streaming handler on ``service``.

        ``handler(req: bytes, sink: ResponseSinkSend) -> None`` emits chunks with ``sink.send(bytes)``;
        the terminal frame is sent when it returns.
        """
    def serve_client_stream(self, service: str, handler: _Handler,
                            handler_timeout_ms: int | None = None) -> ServeHandle:
        """Register a Python client-streaming handler on ``service``.

        ``handler(stream: RequestStreamRecv) -> bytes`` drains the stream and returns the terminal response.
        """
    def serve_duplex(self, service: str, handler: _Handler, handler_timeout_ms: int | None = None) -> ServeHandle:
        """Register a Python duplex handler on ``service``.

        ``handler(stream: RequestStreamRecv, sink: ResponseSinkSend) -> None`` drains the stream and emits
        response chunks through the sink.
        """
    def set_observer(self, observer: Callable[[RpcCallEvent], object] | None = None) -> None:
        """Install ``observer(event: RpcCallEvent)``, called once per completed outbound call on a mesh
        thread (queue of 1024 events; overflow is counted in observer_dropped_total). None clears it.
        The observer's exceptions are discarded.
        """
    def metrics_snapshot(self) -> RpcMetricsSnapshot:
        """A snapshot of the node's per-service RPC counters (RpcMetricsSnapshot)."""

@final
class AsyncZereRpc(_pybind11_object):
    """The awaitable twin of ZereRpc over a started QelZere node: the calls return asyncio awaitables
    (cancelling one cancels the call on the wire), and the serve methods also take `async def`
    handlers, run on the module's dispatcher loop.
    """

    def __init__(self, mesh: QelZere) -> None: ...
    def call(self, target_node_id: int, service: str, request: bytes, opts: _Opts = None) -> Future[bytes]:
        """Awaitable twin of ZereRpc.call: resolves to the response body as bytes. Cancelling the awaitable
        cancels the call on the wire.
        """
    def call_service(self, service: str, request: bytes, opts: _Opts = None) -> Future[bytes]:
        """Awaitable twin of ZereRpc.call_service: resolves to the response body as bytes."""
    def find_service_nodes(self, service: str) -> list[int]:
        """The node ids advertising ``qrpc:<service>``, ascending; a plain local read, not awaitable."""
    def call_streaming(self, target_node_id: int, service: str, request: bytes,
                       opts: _Opts = None) -> Future[AsyncRpcStream]:
        """Awaitable twin of ZereRpc.call_streaming: resolves to an AsyncRpcStream."""
    def call_service_streaming(self, service: str, request: bytes, opts: _Opts = None) -> Future[AsyncRpcStream]:
        """Awaitable twin of ZereRpc.call_service_streaming: resolves to an AsyncRpcStream."""
    def call_client_stream(self, target_node_id: int, service: str,
                           opts: _Opts = None) -> Future[AsyncClientStreamCall]:
        """Awaitable twin of ZereRpc.call_client_stream: resolves to an AsyncClientStreamCall once the call is
        set up (nothing is published before the first send or the finish).
        """
    def call_duplex(self, target_node_id: int, service: str, opts: _Opts = None) -> Future[AsyncDuplexCall]:
        """Awaitable twin of ZereRpc.call_duplex: resolves to an AsyncDuplexCall once the call is set up."""
    def serve(self, service: str, handler: _Handler, handler_timeout_ms: int | None = None) -> ServeHandle:
        """Register a Python handler on `service`.

        ``handler(req: bytes) -> bytes``.

        The handler may be a plain function or an ``async def`` function of the same signature, told
        apart with inspect.iscoroutinefunction at registration; coroutines run on the dispatcher thread's
        event loop. ``handler_timeout_ms`` works as on ZereRpc.
        """
    def serve_streaming(self, service: str, handler: _Handler, handler_timeout_ms: int | None = None) -> ServeHandle:
        """Register a Python server-streaming handler.

        ``handler(req: bytes, sink: ResponseSinkSend) -> None``; the terminal frame is sent when it
        returns or its coroutine resolves.

        The handler may be a plain function or an ``async def`` function of the same signature, told
        apart with inspect.iscoroutinefunction at registration; coroutines run on the dispatcher thread's
        event loop. ``handler_timeout_ms`` works as on ZereRpc.
        """
    def serve_client_stream(self, service: str, handler: _Handler,
                            handler_timeout_ms: int | None = None) -> ServeHandle:
        """Register a Python client-streaming handler.

        ``handler(stream: RequestStreamRecv) -> bytes``; a coroutine reads the stream with
        ``async for``, a plain function with ``for``.

        The handler may be a plain function or an ``async def`` function of the same signature, told
        apart with inspect.iscoroutinefunction at registration; coroutines run on the dispatcher thread's
        event loop. ``handler_timeout_ms`` works as on ZereRpc.
        """
    def serve_duplex(self, service: str, handler: _Handler, handler_timeout_ms: int | None = None) -> ServeHandle:
        """Register a Python duplex handler.

        ``handler(stream: RequestStreamRecv, sink: ResponseSinkSend) -> None``.

        The handler may be a plain function or an ``async def`` function of the same signature, told
        apart with inspect.iscoroutinefunction at registration; coroutines run on the dispatcher thread's
        event loop. ``handler_timeout_ms`` works as on ZereRpc.
        """

class RpcError(Exception):
    """Base class of every qRPC failure: `except RpcError:` catches them all."""
class RpcNoRouteError(RpcError):
    """The caller cannot reach the target: unknown node id, reply-channel registry at its cap, or no
    node advertising the service.
    """
class RpcTimeoutError(RpcError):
    """The caller's deadline passed before the server responded; a CANCEL has been published."""
class RpcServerError(RpcError):
    """The server returned a non-Ok status; the status code and the message are part of the text."""
class RpcTransportError(RpcError):
    """An underlying transport or publish failure, usually transient; distinct from no-route."""
class RpcPeerFailedError(RpcTransportError):
    """The call ended because this node holds its peer for failed (the peer died while the call waited,
    or before it began): `peer` is the peer's node id (int) and `cause` the cause of its failure (str),
    the text after "peer 0x... failed: " in the message. A call to the peer fails so at once until the
    peer is heard again.
    """

    peer: int
    cause: str

class RpcCodecError(RpcError):
    """A local serialization failure: the request cannot be encoded or the response decoded."""
class RpcAppError(RpcError):
    """Raised by a Python serve handler to answer with an application status: RpcAppError(code, body)
    answers status `code` with `body` (bytes or str) as the response body.
    """
class RpcCancelledError(RpcError):
    """The call was cancelled mid-flight through Cancellable.cancel(); CANCEL has been published."""
class RpcCapabilityDeniedError(RpcError):
    """The capability-authorisation gate denied the call: the target's signed announcement does not
    list `qrpc:<service>` for this caller.
    """

# ---- local tools and A2A tasks -----------------------------------------------------------------------

__all__ += [
    "LocalPublicationHandle",
    "A2aServeHandle",
]

@final
class LocalPublicationHandle(_pybind11_object):
    """A live publication of this node's own tools.

    Hold it to keep the tools announced and served. ``withdraw()`` reverses the publication and
    re-announces the node's remaining tools at once; dropping the handle (or ``stop()``)
    unregisters the services without announcing.
    """

    def withdraw(self) -> None:
        """Withdraw the tools: re-announce the node's capabilities without them, then stop serving them.
        A second call does nothing.
        """
    def stop(self) -> None:
        """Stop serving the tools without announcing; peers go on advertising them until this node's
        announcement is next rebuilt. A second call does nothing.
        """
    @property
    def tools(self) -> list[str]:
        """The served tool ids (channel-safe forms of the names), in ascending byte order."""
    @property
    def skipped_tools(self) -> list[str]:
        """The names left out for being empty or white space only, in entry order."""
    @property
    def serving(self) -> bool:
        """Whether the handle still holds the publication."""

@final
class A2aServeHandle(_pybind11_object):
    """Keeps this node's A2A services (task, status, cancel) served.

    Dropping the handle, or calling ``stop()``, unregisters them.
    """

    def stop(self) -> None:
        """Stop accepting A2A tasks (unregister the services)."""
    @property
    def serving(self) -> bool:
        """True until stop()."""

# ---- the blob store: values, adapters, registry, publish and resolve ------------------------------

__all__ += [
    "BlobRef",
    "BandwidthClass",
    "ChunkingStrategy",
    "Encoding",
    "ZereBlobAdapter",
    "AsyncZereBlobAdapter",
    "register_filesystem_blob_adapter",
    "register_blob_adapter",
    "unregister_blob_adapter",
    "blob_adapter_registered",
    "blob_adapter_ids",
    "blob_publish",
    "blob_resolve",
    "async_blob_publish",
    "async_blob_resolve",
    "BlobError",
]

class BlobRef(_pybind11_object):
    """A typed handle to a single content-addressed blob. Its `encode()` form is a
    discriminator-prefixed byte string (B0 B1 B2 B3, then a version byte) for use as an event
    payload; `BlobRef.from_encoded` reads it back. The constructor makes a Small reference (version
    1); `tree_from_parts` makes a Tree reference; Manifest references come from the store.
    """

    def __init__(self, uri: str, hash: _BytesLike, size: int) -> None: ...
    @staticmethod
    def tree_from_parts(uri: str, root_hash: _BytesLike, total_size: int, depth: int) -> BlobRef:
        """A Tree reference (version 3, replicated encoding) from its parts. BlobError "blob ref decode
        failed: ..." for a total size of 0 or above 2**57, or a depth outside 1..4.
        """
    @staticmethod
    def from_encoded(bytes: bytes) -> BlobRef | None:
        """The reference encoded in `bytes`, or None when they do not start with the reference magic (an
        inline payload). BlobError when they start with it but do not decode.
        """
    def encode(self) -> bytes:
        """The wire form: B0 B1 B2 B3, the version byte, then the variant's body."""
    @property
    def uri(self) -> str:
        """str: the reference's URI"""
    @property
    def hash(self) -> bytes:
        """bytes: the content hash of a Small reference; 32 zero bytes for the chunked kinds (test
        `is_chunked` first)
        """
    @property
    def size(self) -> int:
        """int: the content size (the total size of a chunked reference)"""
    @property
    def version(self) -> int:
        """int: 1 Small, 2 Manifest, 3 Tree"""
    @property
    def is_chunked(self) -> bool:
        """bool: True for Manifest and Tree references"""
    @property
    def is_tree(self) -> bool:
        """bool: True for a Tree reference"""
    @property
    def tree_depth(self) -> int:
        """int: the depth of a Tree reference; 0 otherwise (test `is_tree` first)"""
    @property
    def tree_root_hash(self) -> bytes:
        """bytes: the root node hash of a Tree reference; 32 zero bytes otherwise (test `is_tree` first)"""
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

class BandwidthClass(_pybind11_object):
    """A per-stream bandwidth class hint: foreground, background or realtime.
    Made by the three static factories; the class itself cannot be called.
    """

    @staticmethod
    def foreground() -> BandwidthClass:
        """The foreground class."""
    @staticmethod
    def background() -> BandwidthClass:
        """The background class."""
    @staticmethod
    def realtime() -> BandwidthClass:
        """The realtime class."""
    @property
    def kind(self) -> Literal["foreground", "background", "realtime"]:
        """str: "foreground", "background" or "realtime\""""
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

class ChunkingStrategy(_pybind11_object):
    """How content is cut into chunks: fixed-size, or content-defined (FastCDC) with minimum, average
    and maximum sizes. For blobs to deduplicate across a cluster, fixed sizes must equal 4 MiB
    (BLOB_CHUNK_SIZE_BYTES) and CDC stores must use the `production_cdc` triple; nothing here
    enforces it. Made by the static factories; the class itself cannot be called.
    """

    @staticmethod
    def fixed(size: int) -> ChunkingStrategy:
        """Fixed-size chunks of `size` bytes (4 MiB for deduplication with the store)."""
    @staticmethod
    def cdc(min: int, avg: int, max: int) -> ChunkingStrategy:
        """Content-defined chunks between `min` and `max` bytes, `avg` on average."""
    @staticmethod
    def production_cdc() -> ChunkingStrategy:
        """The cluster-wide CDC triple: 1 MiB, 4 MiB, 16 MiB."""
    @property
    def kind(self) -> Literal["fixed", "cdc"]:
        """str: "fixed" or "cdc\""""
    @property
    def size(self) -> int | None:
        """int | None: the fixed chunk size"""
    @property
    def min(self) -> int | None:
        """int | None: the CDC minimum"""
    @property
    def avg(self) -> int | None:
        """int | None: the CDC target average"""
    @property
    def max(self) -> int | None:
        """int | None: the CDC maximum"""
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

class Encoding(_pybind11_object):
    """The redundancy of a tree store: `replicated` stores each chunk verbatim and leaves redundancy to
    cross-node replication; `reed_solomon(k, m)` gives each stripe of k data chunks m parity chunks,
    so a stripe survives any m chunk losses. Made by the static factories; the class itself cannot
    be called.
    """

    @staticmethod
    def replicated() -> Encoding:
        """Each chunk stored verbatim."""
    @staticmethod
    def reed_solomon(k: int, m: int) -> Encoding:
        """Stripes of `k` data and `m` parity chunks (checked when a store uses it)."""
    @staticmethod
    def default_reed_solomon() -> Encoding:
        """The production default: k=10, m=4."""
    @property
    def kind(self) -> Literal["replicated", "reed_solomon"]:
        """str: "replicated" or "reed_solomon\""""
    @property
    def k(self) -> int | None:
        """int | None: data chunks per stripe"""
    @property
    def m(self) -> int | None:
        """int | None: parity chunks per stripe"""
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

class _OverflowConfig(TypedDict):
    enabled: bool
    high_water_ratio: float
    low_water_ratio: float
    max_pushes_per_tick: int
    scope: Literal["node", "zone", "region", "zere"]
    tick_interval_ms: int

class _OverflowSettings(TypedDict, total=False):
    enabled: bool
    high_water_ratio: float
    low_water_ratio: float
    max_pushes_per_tick: int
    scope: str
    tick_interval_ms: int

class _RepairReport(TypedDict):
    stripes_walked: int
    stripes_already_healthy: int
    stripes_repaired: int
    chunks_restored: int
    stripes_unrecoverable: int
    replicated_stripes_skipped: int
    replicated_leaves_skipped: int

class ZereBlobAdapter(_pybind11_object):
    """A content-addressed blob store on a node's RedEX manager: every chunk is a RedEX file named
    "dataforts/blob/<hex32>". `persistent` keeps the chunk files on disk (the Redex needs a
    persistent_dir). `overflow` is True/False or a dict of the overflow settings (keys: enabled,
    high_water_ratio, low_water_ratio, max_pushes_per_tick, scope, tick_interval_ms; `enabled`
    required). `tree_node_cache_bytes` installs a byte-budgeted cache of tree nodes.
    """

    def __init__(
        self,
        redex: Redex,
        adapter_id: str,
        *,
        persistent: bool = False,
        overflow: bool | _OverflowSettings | None = None,
        tree_node_cache_bytes: int | None = None,
    ) -> None:
        """A blob store named adapter_id over the Redex manager `redex` (see the class's help for the
        options). Hand it to serve_blob_transfer to serve and fetch its chunks over a mesh node.
        """
    @property
    def adapter_id(self) -> str:
        """str: the adapter's id"""
    @property
    def overflow_enabled(self) -> bool:
        """bool: the overflow master switch; while on, the node advertises "dataforts.blob.overflow\""""
    @property
    def overflow_active(self) -> bool:
        """bool: True while the last overflow tick saw disk usage at or above the high-water ratio (until
        it falls to the low-water ratio)
        """
    @property
    def overflow_config(self) -> _OverflowConfig:
        """dict: the six overflow settings (a copy)"""
    def set_overflow_enabled(self, enabled: bool) -> None:
        """Sets the master switch alone; peers see the capability change with the next announcement."""
    def set_overflow_config(self, config: bool | _OverflowSettings) -> None:
        """Replaces all six settings at once (True/False, or a dict with `enabled`); keys left out take
        their defaults. A refused config changes nothing.
        """
    def prometheus_text(self) -> str:
        """The adapter's counters in the Prometheus text format."""
    def tree_node_cache_stats(self) -> tuple[int, int, int, int] | None:
        """(hits, misses, bytes, entries) of the tree-node cache, or None without one."""
    def store(self, blob_ref: BlobRef, data: bytes) -> None:
        """Stores `data` under `blob_ref`. The BLAKE3 digest of `data` must match the reference's hash
        (BlobError otherwise) before anything is kept; storing the same bytes again changes nothing.
        The interpreter lock is released meanwhile.
        """
    def fetch(self, blob_ref: BlobRef) -> bytes:
        """The whole content, verified against the reference (BlobError on a mismatch or missing content).
        A Tree reference is refused (BlobError): read a tree with fetch_range.
        """
    def fetch_range(self, blob_ref: BlobRef, start: int, end: int) -> bytes:
        """Content bytes [start, end), as a slice of the content; not verified against the whole hash.
        At most 1,073,741,824 bytes per call. Reads Tree references too, chunk by chunk; a chunk that is
        not on this node is fetched from a connected peer once serve_blob_transfer installed this
        adapter on the node.
        """
    def exists(self, blob_ref: BlobRef) -> bool:
        """True when every chunk of the reference is on the local node; never asks the network."""
    def store_stream_tree_from_bytes(self, data: bytes, *, encoding: Encoding | None = None) -> BlobRef:
        """Stores `data` as a tree blob cut in 4 MiB chunks and returns its Tree reference. `encoding`
        defaults to replicated; Encoding.reed_solomon(k, m) selects erasure coding. A Tree reference is
        read with fetch_range, here or on a peer whose adapter serves blob transfer; fetch, fetch_blob
        and fetch_blob_discovered refuse it. To hand a large file to another node as a whole, use
        store_dir and fetch_dir (any size, chunked on the way).
        """
    def repair_blob(self, blob_ref: BlobRef) -> _RepairReport:
        """Repairs a Reed-Solomon tree blob in place: every stripe is walked and missing data chunks are
        rebuilt from parity under the hashes they had. Returns a dict of the seven repair counts.
        """

class AsyncZereBlobAdapter(_pybind11_object):
    """The awaitable twin of a ZereBlobAdapter: the same core adapter (blobs stored through either are
    seen by both), its content operations run on the awaitable runtime.
    """

    def __init__(self, adapter: ZereBlobAdapter) -> None: ...
    def store(self, blob_ref: BlobRef, data: bytes) -> Future[None]:
        """Awaitable variant of :meth:`ZereBlobAdapter.store`; resolves to None."""
    def fetch(self, blob_ref: BlobRef) -> Future[bytes]:
        """Awaitable variant of :meth:`ZereBlobAdapter.fetch`."""
    def fetch_range(self, blob_ref: BlobRef, start: int, end: int) -> Future[bytes]:
        """Awaitable variant of :meth:`ZereBlobAdapter.fetch_range`."""
    def exists(self, blob_ref: BlobRef) -> Future[bool]:
        """Awaitable variant of :meth:`ZereBlobAdapter.exists`."""
    def repair_blob(self, blob_ref: BlobRef) -> Future[tuple[int, int, int, int, int, int, int]]:
        """Awaitable variant of :meth:`ZereBlobAdapter.repair_blob`; resolves to the seven counts as a tuple
        (stripes_walked, stripes_already_healthy, stripes_repaired, chunks_restored,
        stripes_unrecoverable, replicated_stripes_skipped, replicated_leaves_skipped), which needs no
        dict built without the interpreter lock.
        """
    def prometheus_text(self) -> str:
        """As :meth:`ZereBlobAdapter.prometheus_text`; stays synchronous."""
    def tree_node_cache_stats(self) -> tuple[int, int, int, int] | None:
        """As :meth:`ZereBlobAdapter.tree_node_cache_stats`; stays synchronous."""

class BlobError(Exception):
    """Raised on dataforts blob operations: hash mismatch, missing content, unsupported URI scheme, adapter / network failures, and BlobRef decode errors. Catch with `except BlobError:`."""

def blob_publish(adapter_id: str, uri: str, data: bytes) -> bytes:
    """Stores `data` through the adapter registered under `adapter_id` as a Small blob under `uri` and
    returns the encoded BlobRef, an event payload that blob_resolve turns back into `data`.
    KeyError for an unregistered id; BlobError when the store fails.
    """
def blob_resolve(adapter_id: str, payload: bytes) -> bytes:
    """The content an event payload stands for: an encoded BlobRef is fetched through the adapter and
    verified against its hash; any other payload is inline and comes back as it is.
    """
def async_blob_publish(adapter_id: str, uri: str, data: bytes) -> Future[bytes]:
    """Awaitable variant of blob_publish; the lookup happens at the call."""
def async_blob_resolve(adapter_id: str, payload: bytes) -> Future[bytes]:
    """Awaitable variant of blob_resolve; the lookup happens at the call."""
def register_blob_adapter(adapter_id: str, instance: Any) -> None:
    """Registers a Python object as the blob store `adapter_id`. It must have store(blob_ref, data) ->
    None, fetch(blob_ref) -> bytes, fetch_range(blob_ref, start, end) -> bytes and exists(blob_ref) ->
    bool. Each call is handed to a blocking thread, so the store's runtime is never blocked while
    Python runs. Methods may be `async def`: their coroutines run on one background event loop that
    the module owns for the life of the process and that all adapters share (so connections or pools
    can be reused across calls); code that must reach the application's own loop submits work to it
    itself (asyncio.run_coroutine_threadsafe). BlobError when the id is taken.
    """
def register_filesystem_blob_adapter(adapter_id: str, root: str) -> None:
    """Registers a file-system blob store over the directory `root` (touched first by a store or
    fetch); it serves "file:" URIs. BlobError when the id is taken.
    """
def unregister_blob_adapter(adapter_id: str) -> bool:
    """Removes the registration; True when there was one. Operations in flight finish."""
def blob_adapter_registered(adapter_id: str) -> bool:
    """Whether an adapter is registered under `adapter_id`."""
def blob_adapter_ids() -> list[str]:
    """The registered ids (those registered from C too), in no particular order."""

# ---- transfer frames and the aggregator clients --------------------------------------------------

__all__ += [
    "TransferControl",
    "TransferHeader",
    "TransferError",
    "transfer_stream_id",
    "is_transfer_stream_id",
    "next_transfer_stream_id",
    "serve_blob_transfer",
    "fetch_blob",
    "fetch_blob_discovered",
    "store_dir",
    "fetch_dir",
    "RegistryClient",
    "FoldQueryClient",
    "AsyncRegistryClient",
    "AsyncFoldQueryClient",
    "RegistryClientError",
    "UnknownTemplate",
    "DuplicateGroupName",
    "SpawnRejected",
    "SpawnNotSupported",
    "FoldQueryClientError",
    "UnknownFoldKind",
]

@final
class TransferControl(_pybind11_object):
    """A transfer control frame: the requester's Request for the chunk whose BLAKE3 hash it names.
    Made by TransferControl.request or TransferControl.decode.
    """

    @staticmethod
    def request(hash: _BytesLike) -> TransferControl:
        """The Request for the chunk whose content hashes to `hash` (32 bytes: bytes,
        bytearray or a sequence of ints).
        """
    @staticmethod
    def decode(bytes: bytes) -> TransferControl:
        """The frame encoded in `bytes`; bytes after it are ignored. ValueError
        "decode failed: ..." when it is not a well-formed frame.
        """
    def encode(self) -> bytes:
        """The 33-byte wire form."""
    @property
    def hash(self) -> bytes:
        """bytes: the 32 hash bytes"""
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

@final
class TransferHeader(_pybind11_object):
    """The first frame of a holder's answer: Found with the chunk's total length, or NotFound.
    Made by TransferHeader.found, TransferHeader.not_found or TransferHeader.decode.
    """

    @staticmethod
    def found(total_len: int) -> TransferHeader:
        """Found: exactly `total_len` bytes of chunk data follow."""
    @staticmethod
    def not_found() -> TransferHeader:
        """NotFound: the holder does not have the chunk."""
    @staticmethod
    def decode(bytes: bytes) -> TransferHeader:
        """The frame encoded in `bytes`; bytes after it are ignored. ValueError
        "decode failed: ..." when it is not a well-formed frame.
        """
    def encode(self) -> bytes:
        """The wire form (1 to 11 bytes)."""
    @property
    def is_found(self) -> bool:
        """bool: True for Found, False for NotFound"""
    @property
    def total_len(self) -> int | None:
        """int | None: the length for Found, None for NotFound"""
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

class TransferError(Exception):
    """A transfer operation failed: content not found, holder discovery failure, hash mismatch, transfer
    engine not installed, manifest decode, unsafe path, transport failure.
    When a blob fetch ended because this node holds its holder for failed, `peer` is the holder's node
    id (int) and `cause` the cause of its failure (str); both are None otherwise.
    """

    peer: int | None
    cause: str | None

def transfer_stream_id(nonce: int) -> int:
    """The transfer stream id made from `nonce`: bit 61 set, the nonce's low 48 bits,
    nothing else.
    """
def is_transfer_stream_id(stream_id: int) -> bool:
    """Whether `stream_id` is a transfer stream id: bit 61 set and bit 48 clear."""
def next_transfer_stream_id() -> int:
    """A fresh transfer stream id, drawn from the allocator every blob fetch of
    this process uses: 48 random bits, so the ids do not tell a holder how many
    fetches the process made.
    """
def serve_blob_transfer(mesh: QelZere, adapter: ZereBlobAdapter) -> None:
    """Installs the node's blob-transfer engine over `adapter` (replacing any before it): the node then
    serves the adapter's chunks to peers and can fetch. Must run before fetch_blob; may run again.
    """
def fetch_blob(mesh: QelZere, holder_id: int, blob_ref: BlobRef) -> bytes:
    """The reassembled, BLAKE3-verified bytes of a whole blob (Small, or a Manifest's chunks in order)
    from the node `holder_id`. Each chunk, and so a Small blob, is at most 16 MiB (16,777,216 bytes):
    a larger one fails with TransferError naming the cap. A Tree reference (store_stream_tree_from_bytes)
    is refused with TransferError; read it with ZereBlobAdapter.fetch_range. For larger files use
    store_dir and fetch_dir. TransferError when a chunk cannot be fetched.
    """
def fetch_blob_discovered(mesh: QelZere, blob_ref: BlobRef) -> bytes:
    """As fetch_blob, each chunk from whichever connected peer has it."""
def store_dir(mesh: QelZere, adapter: ZereBlobAdapter, root: str | PathLike[str]) -> BlobRef:
    """Stores the directory tree under `root` as blobs plus a directory manifest and returns the
    manifest's BlobRef, the token a receiver passes to fetch_dir. Works after the mesh's shutdown.
    """
def fetch_dir(mesh: QelZere, source_id: int, manifest_ref: BlobRef, dest: str | PathLike[str]) -> tuple[int, int]:
    """Rebuilds under `dest` the directory tree that node `source_id` stored with store_dir; returns
    (files_written, bytes_written).
    """

class _ReplicaSummary(TypedDict):
    generation: int
    healthy: bool
    diagnostic: str | None
    placement_node_id: int | None

class _GroupSummary(TypedDict):
    name: str
    group_seed_fingerprint_hex: str
    replicas: list[_ReplicaSummary]

class _FoldBucket(TypedDict):
    name: str
    count: int

class _FoldSummary(TypedDict):
    fold_kind: int
    source_subnet: str
    generation: int
    buckets: list[_FoldBucket]

@final
class RegistryClient(_pybind11_object):
    """Client for the `aggregator.registry` RPC service. Construct
    against a live `QelZere`; every operation issues a synchronous
    RPC against the named target node.

    Async equivalent: :class:`AsyncRegistryClient` — awaitable
    `list` / `spawn` / `unregister`.
    """

    def __init__(self, mesh: QelZere) -> None: ...
    def with_deadline(self, millis: int) -> RegistryClient:
        """Override the per-call deadline in milliseconds. Mutates
        `self` in place and returns it for chaining.
        """
    def list(self, target_node_id: int) -> list[_GroupSummary]:
        """Enumerate groups on `target_node_id`."""
    def spawn(self, target_node_id: int, template_name: str, group_name: str, replica_count: int) -> _GroupSummary:
        """Spawn a new group by referencing a daemon-side template."""
    def unregister(self, target_node_id: int, group_name: str) -> bool:
        """Tear down a registered group by name. Returns `True` when
        the group was found and removed; `False` when no group
        matched.
        """

@final
class FoldQueryClient(_pybind11_object):
    """Client for the `fold.query` RPC service. Caches recent
    `QueryLatest` responses by `(target, kind)` with a configurable
    TTL; `SummarizeNow` always goes to the wire.

    Async equivalent: :class:`AsyncFoldQueryClient` — awaitable
    `query_latest` / `query_summarize_now`.
    """

    def __init__(self, mesh: QelZere) -> None: ...
    def with_ttl(self, millis: int) -> FoldQueryClient:
        """Override the cache TTL in milliseconds. `0` disables the
        cache entirely. Warmed cache survives the adjustment. Mutates `self` in place and returns it.
        """
    def with_deadline(self, millis: int) -> FoldQueryClient:
        """Override the per-call deadline in milliseconds. Mutates `self` in place
        and returns it.
        """
    def invalidate_cache(self) -> None:
        """Drop every cached entry. Use after a topology change so the
        next query re-resolves.
        """
    def invalidate_target(self, target_node_id: int) -> None:
        """Drop only entries matching `target_node_id`."""
    def query_latest(self, target_node_id: int, kind: int) -> list[_FoldSummary]:
        """Query the aggregator's latest cached summaries. Cache hit
        returns immediately; miss issues a wire RPC, caches the
        response, and returns.
        """
    def query_summarize_now(self, target_node_id: int, kind: int) -> list[_FoldSummary]:
        """Force a fresh `SummarizeNow` query — never cached."""

@final
class AsyncRegistryClient(_pybind11_object):
    """The async sibling of :class:`RegistryClient`, sharing its state.

    Sync equivalent: :class:`RegistryClient`.
    """

    def __init__(self, client: RegistryClient) -> None: ...
    @staticmethod
    def from_zere(mesh: QelZere) -> AsyncRegistryClient:
        """Build directly from a `QelZere`. Convenience constructor
        for callers that never need the sync sibling.
        """
    def with_deadline(self, millis: int) -> AsyncRegistryClient:
        """Override the per-call deadline in milliseconds. Mutates
        `self` in place and returns it for chaining.
        """
    def list(self, target_node_id: int) -> Future[list[_GroupSummary]]:
        """Awaitable — enumerate groups on `target_node_id`. Resolves
        to ``list[dict]``.
        """
    def spawn(
        self, target_node_id: int, template_name: str, group_name: str, replica_count: int
    ) -> Future[_GroupSummary]:
        """Awaitable — spawn a new group. Resolves to ``dict``."""
    def unregister(self, target_node_id: int, group_name: str) -> Future[bool]:
        """Awaitable — tear down a registered group."""

@final
class AsyncFoldQueryClient(_pybind11_object):
    """The async sibling of :class:`FoldQueryClient`, sharing its state and cache.

    Sync equivalent: :class:`FoldQueryClient`.
    """

    def __init__(self, client: FoldQueryClient) -> None: ...
    @staticmethod
    def from_zere(mesh: QelZere) -> AsyncFoldQueryClient:
        """Build directly from a `QelZere`."""
    def with_ttl(self, millis: int) -> AsyncFoldQueryClient:
        """Override the cache TTL in milliseconds. `0` disables the
        cache entirely. Warmed cache survives the adjustment. Mutates `self` in place and returns it.
        """
    def with_deadline(self, millis: int) -> AsyncFoldQueryClient:
        """Override the per-call deadline in milliseconds. Mutates `self` in place
        and returns it.
        """
    def invalidate_cache(self) -> None:
        """Drop every cached entry. Use after a topology change so the
        next query re-resolves.
        """
    def invalidate_target(self, target_node_id: int) -> None:
        """Drop only entries matching `target_node_id`."""
    def query_latest(self, target_node_id: int, kind: int) -> Future[list[_FoldSummary]]:
        """Awaitable cached-summary query. Resolves to ``list[dict]``."""
    def query_summarize_now(self, target_node_id: int, kind: int) -> Future[list[_FoldSummary]]:
        """Awaitable force-fresh summary query."""

class RegistryClientError(Exception):
    """Aggregator registry RPC failure. `.kind` is one of `transport` | `codec` | `unknown-template` | `duplicate-group-name` | `spawn-rejected` | `spawn-not-supported`. `.server_detail` carries the long-form text."""

class UnknownTemplate(RegistryClientError):
    """Daemon refused spawn — no template registered under the given name."""
class DuplicateGroupName(RegistryClientError):
    """Daemon refused spawn — a group with the requested name is already registered."""
class SpawnRejected(RegistryClientError):
    """Daemon's spawn callback rejected the request (placement / quota / policy)."""
class SpawnNotSupported(RegistryClientError):
    """Target daemon is read-only — it did not install a spawn callback."""

class FoldQueryClientError(Exception):
    """Fold-query RPC failure. `.kind` is one of `transport` | `codec` | `unknown-kind`. `.server_detail` carries the long-form text."""

class UnknownFoldKind(FoldQueryClientError):
    """Daemon does not register a summarizer for the requested fold kind."""

# ---- ZereDB: predicates, queries, results, the chain reader and the runners ------------------------

__all__ += [
    "ZereQuery",
    "ResultRow",
    "ExecuteOptions",
    "CachePolicy",
    "InMemoryChainReader",
    "ZereQueryRunner",
    "AsyncZereQueryRunner",
    "AggregateResult",
    "GroupKey",
    "JoinedRow",
    "WindowBoundary",
    "LineageEntry",
    "Predicate",
    "QueryBuilder",
    "ZereDbError",
]

_GroupBy = Sequence[str] | None

class ZereQuery(_pybind11_object):
    """A ZereDB query: a one-to-one surface of the engine's operator plan, built through the static
    factories. It carries a fully planned operator tree, so a runner does not plan again.
    """

    @staticmethod
    def at(origin: int, seq: int) -> ZereQuery:
        """Read the event at `seq` of the chain `origin`."""
    @staticmethod
    def between(origin: int, start: int, end: int) -> ZereQuery:
        """Read the events of the half-open range [start, end)."""
    @staticmethod
    def latest(origin: int) -> ZereQuery:
        """Read the tip event of the chain `origin`."""
    @staticmethod
    def filter(inner: ZereQuery, predicate: Predicate) -> ZereQuery:
        """Pass the rows of `inner` for which `predicate` is true."""
    @staticmethod
    def window(inner: ZereQuery, size: int) -> ZereQuery:
        """One sentinel row per non-empty tumbling bucket of `size` sequence numbers; decode it with
        ResultRow.decode_window().
        """
    @staticmethod
    def count(inner: ZereQuery, group_by: _GroupBy = None) -> ZereQuery:
        """Count rows. `group_by` is None or [] for a single bucket, or ["origin"], ["seq"] or
        ["origin", "seq"] for per-group counts.
        """
    @staticmethod
    def sum(inner: ZereQuery, field: str, group_by: _GroupBy = None) -> ZereQuery:
        """Add a numeric field."""
    @staticmethod
    def avg(inner: ZereQuery, field: str, group_by: _GroupBy = None) -> ZereQuery:
        """The arithmetic mean of a numeric field over the rows where it resolves to a number."""
    @staticmethod
    def min(inner: ZereQuery, field: str, group_by: _GroupBy = None) -> ZereQuery:
        """The smallest value of a numeric field."""
    @staticmethod
    def max(inner: ZereQuery, field: str, group_by: _GroupBy = None) -> ZereQuery:
        """The largest value of a numeric field."""
    @staticmethod
    def percentile(inner: ZereQuery, field: str, p: float, group_by: _GroupBy = None) -> ZereQuery:
        """The nearest-rank exact percentile at `p` (0 to 1) of a numeric field."""
    @staticmethod
    def distinct_count(inner: ZereQuery, field: str, group_by: _GroupBy = None) -> ZereQuery:
        """The exact number of distinct values of a field."""
    @staticmethod
    def join(
        left: ZereQuery, right: ZereQuery, kind: str, key: str, strategy: str | None = None, watermark_secs: float = 5.0
    ) -> ZereQuery:
        """An inner or outer hash join over row-intrinsic or payload keys. `kind`: "inner", "left_outer",
        "right_outer" or "full_outer"; `strategy`: "hash_broadcast" (the default) or "sort_merge";
        `key`: "origin", "seq", "origin,seq" or a payload path. The watermark has no effect under
        snapshot semantics.
        """
    @staticmethod
    def lineage_emit(origin: int, entries: Sequence[LineageEntry], direction: Literal["back", "forward"]) -> ZereQuery:
        """One row per entry: origin = the entry's origin, seq = its tip_seq or 0, an empty payload.
        `direction` is "back" or "forward".
        """
    @staticmethod
    def builder() -> QueryBuilder:
        """A new, empty QueryBuilder: no source yet."""

class ResultRow(_pybind11_object):
    """One row of a query result: origin, seq and payload. Rows made by aggregates,
    windows and joins carry an encoded record; decode it with the decode_* methods.
    """

    @property
    def origin(self) -> int:
        """The origin hash of the chain the row comes from (0 for a row made by an aggregate, a window or a
        join).
        """
    @property
    def seq(self) -> int:
        """The row's sequence on its chain (a window row: its window's start; an aggregate or a join row: 0)."""
    @property
    def payload(self) -> bytes:
        """The row's opaque payload bytes."""
    def decode_aggregate(self) -> AggregateResult | None:
        """The AggregateResult the payload encodes, or None."""
    def decode_joined(self) -> JoinedRow | None:
        """The JoinedRow the payload encodes, or None."""
    def decode_window(self) -> WindowBoundary | None:
        """The WindowBoundary the payload encodes, or None."""

class ExecuteOptions(_pybind11_object):
    """How one execution uses the runner's result cache: bypass it, or store results under
    `cache_policy` (default CachePolicy.time_bound(5.0)).
    """

    def __init__(self, bypass_cache: bool = False, cache_policy: CachePolicy | None = None) -> None: ...
    @property
    def bypass_cache(self) -> bool:
        """True when the execution neither reads nor stores the runner's result cache."""

class CachePolicy(_pybind11_object):
    """How long a stored result answers: permanent (until evicted) or time_bound(seconds)."""

    @staticmethod
    def permanent() -> CachePolicy:
        """Stored results stay until the cache evicts them for room."""
    @staticmethod
    def time_bound(seconds: float = 5.0) -> CachePolicy:
        """Stored results answer for `seconds` (negative, NaN or infinite: 5)."""

class InMemoryChainReader(_pybind11_object):
    """The event store queries read: chains of payloads by origin and sequence number,
    in memory for the life of the object. Runners built over it see later appends.
    """

    def __init__(self) -> None: ...
    def append(self, origin: int, seq: int, payload: _BytesLike) -> None:
        """Store `payload` at `seq` of the chain `origin` (replacing an event there; any order, gaps allowed)."""
    def latest_seq(self, origin: int) -> int | None:
        """The highest sequence number held for `origin`, or None."""

class ZereQueryRunner(_pybind11_object):
    """Runs queries against an InMemoryChainReader and returns the rows; with enable_cache, results
    are kept (1024 entries, 256 MiB) under each execution's cache policy.
    """

    def __init__(self, reader: InMemoryChainReader, enable_cache: bool = False) -> None: ...
    def execute(self, query: ZereQuery, options: ExecuteOptions | None = None) -> list[ResultRow]:
        """The rows of `query` as a list of ResultRow; ZereDbError (with `kind`) when the execution fails.
        The interpreter lock is released meanwhile.
        """

class AsyncZereQueryRunner(_pybind11_object):
    """The awaitable twin of ZereQueryRunner; from_sync shares a runner's executor and cache."""

    def __init__(self, reader: InMemoryChainReader, enable_cache: bool = False) -> None: ...
    @staticmethod
    def from_sync(runner: ZereQueryRunner) -> AsyncZereQueryRunner:
        """An awaitable runner sharing `runner`'s executor (reader, cache)."""
    def execute(self, query: ZereQuery, options: ExecuteOptions | None = None) -> Future[list[ResultRow]]:
        """Awaitable variant of :meth:`ZereQueryRunner.execute`."""

class AggregateResult(_pybind11_object):
    """The decoded payload of an aggregate row."""

    @property
    def group(self) -> GroupKey | None:
        """The GroupKey of a grouped aggregate's row, None for an ungrouped one."""
    @property
    def kind(self) -> Literal["count", "sum", "avg", "min", "max", "distinct_count", "percentile"]:
        """The function: `count`, `sum`, `avg`, `min`, `max`, `distinct_count` or `percentile`."""
    @property
    def value(self) -> float | None:
        """The result as a float (a count as well); None for `avg`, `min`, `max` or `percentile` over no values."""
    @property
    def count(self) -> int | None:
        """The count as an int for `count` and `distinct_count`, else None."""

class GroupKey(_pybind11_object):
    """The group of a grouped aggregate."""

    @property
    def kind(self) -> Literal["origin", "seq", "origin_seq"]:
        """What the rows were grouped by: `origin`, `seq` or `origin_seq`."""
    @property
    def origin(self) -> int | None:
        """The group's origin, or None when grouped by `seq` alone."""
    @property
    def seq(self) -> int | None:
        """The group's seq, or None when grouped by `origin` alone."""

class JoinedRow(_pybind11_object):
    """The decoded payload of one join output row."""

    @property
    def left(self) -> ResultRow | None:
        """The left side's row, None where an outer join found none."""
    @property
    def right(self) -> ResultRow | None:
        """The right side's row, None where an outer join found none."""

class WindowBoundary(_pybind11_object):
    """The decoded payload of one tumbling-window bucket."""

    @property
    def start(self) -> int:
        """The first seq of the window (a multiple of the window size)."""
    @property
    def end(self) -> int:
        """The seq just past the window: `start` + size, saturating at 2**64 - 1."""
    @property
    def rows(self) -> list[ResultRow]:
        """The rows whose seq falls in the window, by seq then origin."""

class LineageEntry(_pybind11_object):
    """One chain reached during a caller-side lineage walk, for ZereQuery.lineage_emit."""

    def __init__(self, origin: int, depth: int, tip_seq: int | None = None) -> None: ...
    @property
    def origin(self) -> int:
        """Origin hash of the chain."""
    @property
    def depth(self) -> int:
        """Hops from the walk's start; 0 for the start origin."""
    @property
    def tip_seq(self) -> int | None:
        """Best-known tip seq of the chain; lineage_emit puts it in the row's seq (0 when None)."""

class Predicate(_pybind11_object):
    """A predicate constructor for ZereQuery.filter, wrapping the predicate language that also selects
    nodes by their tags. The factories mirror the variants useful for row filtering against the
    synthetic per-row tag view; field paths target its Dataforts axis: a row-intrinsic name
    ("origin", "seq") resolves to the key joins and aggregates use, a JSON path ("severity",
    "a.b.c") to the flattened JSON-object payload field. and_, or_ and not_ compose predicates
    already built (no operator overloading).
    """

    @staticmethod
    def exists(field: str) -> Predicate:
        """The field is present, with any value."""
    @staticmethod
    def equals(field: str, value: str) -> Predicate:
        """String equality."""
    @staticmethod
    def numeric_at_least(field: str, threshold: float) -> Predicate:
        """The field is at least `threshold`."""
    @staticmethod
    def numeric_at_most(field: str, threshold: float) -> Predicate:
        """The field is at most `threshold`."""
    @staticmethod
    def numeric_in_range(field: str, min: float, max: float) -> Predicate:
        """The field lies in [min, max], both bounds inclusive."""
    @staticmethod
    def semver_at_least(field: str, version: str) -> Predicate:
        """The field is a semantic version at least `version`."""
    @staticmethod
    def string_prefix(field: str, prefix: str) -> Predicate:
        """The field starts with `prefix`."""
    @staticmethod
    def string_matches(field: str, pattern: str) -> Predicate:
        """`pattern` occurs in the field as a substring (regular expressions are
        left to a later feature).
        """
    @staticmethod
    def and_(predicates: Sequence[Predicate]) -> Predicate:
        """All of `predicates` hold; an empty list is true."""
    @staticmethod
    def or_(predicates: Sequence[Predicate]) -> Predicate:
        """One of `predicates` holds; an empty list is false."""
    @staticmethod
    def not_(predicate: Predicate) -> Predicate:
        """`predicate` does not hold."""

class QueryBuilder(_pybind11_object):
    """A ZereDB query written as a chain: ZereQuery.builder().between(...).filter(...).count(). Every
    method returns a new builder and leaves this one unchanged; build() returns the ZereQuery.
    """

    def at(self, origin: int, seq: int) -> QueryBuilder:
        """Start a new pipeline at one event."""
    def between(self, origin: int, start: int, end: int) -> QueryBuilder:
        """Start a new pipeline over [start, end)."""
    def latest(self, origin: int) -> QueryBuilder:
        """Start a new pipeline at the tip event."""
    def filter(self, predicate: Predicate) -> QueryBuilder:
        """As ZereQuery.filter over the current pipeline."""
    def count(self, group_by: _GroupBy = None) -> QueryBuilder:
        """As ZereQuery.count over the current pipeline."""
    def sum(self, field: str, group_by: _GroupBy = None) -> QueryBuilder:
        """As ZereQuery.sum over the current pipeline."""
    def avg(self, field: str, group_by: _GroupBy = None) -> QueryBuilder:
        """As ZereQuery.avg over the current pipeline."""
    def min(self, field: str, group_by: _GroupBy = None) -> QueryBuilder:
        """As ZereQuery.min over the current pipeline."""
    def max(self, field: str, group_by: _GroupBy = None) -> QueryBuilder:
        """As ZereQuery.max over the current pipeline."""
    def percentile(self, field: str, p: float, group_by: _GroupBy = None) -> QueryBuilder:
        """As ZereQuery.percentile over the current pipeline."""
    def distinct_count(self, field: str, group_by: _GroupBy = None) -> QueryBuilder:
        """As ZereQuery.distinct_count over the current pipeline."""
    def window(self, size: int) -> QueryBuilder:
        """As ZereQuery.window over the current pipeline."""
    def join(
        self, right: ZereQuery, kind: str, key: str, strategy: str | None = None, watermark_secs: float = 5.0
    ) -> QueryBuilder:
        """ZereQuery.join with build() as the left query and the remaining arguments."""
    def build(self) -> ZereQuery:
        """The query built so far; the builder stays usable."""

class ZereDbError(Exception):
    """A ZereDB query failure: planner, executor or cache errors, and refused query arguments. A failed
    execution carries `kind` ("planner_error", "query_budget_exceeded", ...); argument errors do not.
    """

    kind: str

# ---- the ZereOS daemon SDK ----------------------------------------------------------------------

__all__ += [
    "ZereOsDaemonSdk",
    "ZereOsDaemonHandle",
    "AsyncZereOsDaemonSdk",
    "AsyncZereOsDaemonHandle",
    "ZereOsSdkError",
]

_ControlEvent = dict[str, Any]
_DaemonMetadata = dict[str, Any]

@final
class ZereOsDaemonSdk(_pybind11_object):
    """ZereOS daemon-author SDK. Construct with `ZereOsDaemonSdk.start(config=None)`,
    register daemons with `sdk.register_daemon(daemon, identity)` and tear down with
    `sdk.shutdown()`. Dispatched actions go to a LoggingDispatcher, which records them
    in memory.
    """

    def __init__(self, __no_constructor: Never, *args: Never, **kwargs: Never) -> None:
        """Initialize self.  See help(type(self)) for accurate signature."""
    @staticmethod
    def start(config: dict[str, Any] | None = None, control_capacity: int | None = None) -> ZereOsDaemonSdk:
        """Start a ZereOS runtime on a runtime of its own. `config` keys: this_node, tick_interval_ms (500),
        event_queue_capacity (1024), action_queue_capacity (1024), freshness_window_ms (300000) and
        future_skew_ms (30000): signed commands and ICE commits stamped outside these windows are refused,
        and one already applied is refused as "replayed". `control_capacity` (8) sizes each daemon's
        control channel; 0 means 1.
        """
    def register_daemon(self, daemon: object, identity: Identity) -> ZereOsDaemonHandle:
        """Register `daemon` (an object with `name` and `process`) under `identity`; returns its
        ZereOsDaemonHandle.
        """
    def dropped_control_events(self) -> int:
        """Control events dropped because a daemon's control channel was full."""
    def shutdown(self) -> None:
        """Stop the ZereOS core. Consumes the SDK."""
    def __enter__(self) -> ZereOsDaemonSdk: ...
    def __exit__(self, _exc_type: object = None, _exc_value: object = None,
                 _exc_traceback: object = None) -> bool: ...

@final
class ZereOsDaemonHandle(_pybind11_object):
    """Handle to a registered daemon: owns the daemon's control-event channel, the
    surface for publishing logs, and graceful shutdown.
    """

    def __init__(self, __no_constructor: Never, *args: Never, **kwargs: Never) -> None:
        """Initialize self.  See help(type(self)) for accurate signature."""
    @property
    def daemon_id(self) -> int:
        """The daemon id (origin hash of its identity); stable for the handle's whole lifetime, shutdown included."""
    @property
    def daemon_name(self) -> str:
        """The daemon's name; stable for the handle's whole lifetime, shutdown included."""
    def metadata(self) -> _DaemonMetadata:
        """The cached metadata view; `refresh_metadata()` for fresh peers and maintenance. A dict
        with the keys `node_id`, `daemon_id`, `daemon_name`, `maintenance_state` (a dict: `kind`, one of
        "Active", "EnteringMaintenance", "DrainFailed", ..., with `since_ms` beside any other kind,
        `deadline_remaining_ms` while entering maintenance and `reason` for a failed drain) and `peers`
        (peer node id -> a dict of `rtt_ms`, `health`, `maintenance`, `cpu_load_1m`, `mem_used_bytes`,
        `mem_total_bytes`, `disk_used_bytes`, `disk_total_bytes`, `saturation_trend`, `capability_set`,
        `software_version` and `forked_from`, None where unknown).
        """
    def refresh_metadata(self) -> _DaemonMetadata:
        """Read the runtime's latest snapshot into the view and return it (the dict of
        metadata(): `node_id`, `daemon_id`, `daemon_name`, `maintenance_state` and `peers`).
        """
    def next_control(self, timeout_ms: int | None = None) -> _ControlEvent | None:
        """Wait for the next control event; None on timeout or once the channel is closed. The event is a
        dict whose `kind` is "Shutdown" or "DrainStart" (with `grace_period_ms`), "DrainFinish",
        "BackpressureOn" (with `level`, a float) or "BackpressureOff".
        """
    def try_next_control(self) -> _ControlEvent | None:
        """The next queued control event, or None without waiting (a dict of `kind`,
        with `grace_period_ms` or `level` as next_control describes).
        """
    def publish_log(self, level: str, message: str) -> None:
        """Queue a log line (trace|debug|info|warn|error) tagged with the daemon id; never waits."""
    def publish_capabilities(self, caps: dict[str, Any] | None = None) -> None:
        """Check a capability dict (hardware, software, models, tools, tags, limits, metadata)."""
    def graceful_shutdown(self, grace_ms: int | None = None) -> None:
        """Send Shutdown, wait for the daemon to leave or the grace period (5 s) to end, then unregister."""
    def __enter__(self) -> ZereOsDaemonHandle: ...
    def __exit__(self, _exc_type: object = None, _exc_value: object = None,
                 _exc_traceback: object = None) -> bool: ...

@final
class AsyncZereOsDaemonSdk(_pybind11_object):
    """Async sibling of `ZereOsDaemonSdk`. Constructed via
    `from_sync(sdk)`; consumes the sync SDK's inner.

    Sync equivalent: :class:`ZereOsDaemonSdk`.
    """

    def __init__(self, __no_constructor: Never, *args: Never, **kwargs: Never) -> None:
        """Initialize self.  See help(type(self)) for accurate signature."""
    @staticmethod
    def from_sync(sdk: ZereOsDaemonSdk) -> AsyncZereOsDaemonSdk:
        """Consume a sync `ZereOsDaemonSdk`, transferring its
        underlying SDK. The sync SDK becomes `already_shutdown`
        afterward.
        """
    def register_daemon(self, daemon: object, identity: Identity) -> AsyncZereOsDaemonHandle:
        """Register a daemon. Synchronous: returns an `AsyncZereOsDaemonHandle` directly, so async callers
        stay in the async lane without conversion.
        """
    def dropped_control_events(self) -> int:
        """Control events dropped because a daemon's control channel was full. Sync."""
    def shutdown(self) -> Future[None]:
        """Awaitable runtime shutdown. Consumes the SDK."""

@final
class AsyncZereOsDaemonHandle(_pybind11_object):
    """Async sibling of `ZereOsDaemonHandle`. Constructed via
    `from_sync(handle)`; consumes the sync handle's inner.

    Sync equivalent: :class:`ZereOsDaemonHandle`.
    """

    def __init__(self, __no_constructor: Never, *args: Never, **kwargs: Never) -> None:
        """Initialize self.  See help(type(self)) for accurate signature."""
    @staticmethod
    def from_sync(handle: ZereOsDaemonHandle) -> AsyncZereOsDaemonHandle:
        """Consume a sync `ZereOsDaemonHandle`, transferring its
        underlying core handle. The sync handle becomes
        `already_shutdown` afterward (calling any of its methods
        raises that error).
        """
    @property
    def daemon_id(self) -> int:
        """The daemon id (origin hash of its identity); stable for the handle's whole lifetime, shutdown included."""
    @property
    def daemon_name(self) -> str:
        """The daemon's name; stable for the handle's whole lifetime, shutdown included."""
    def try_next_control(self) -> _ControlEvent | None:
        """Non-blocking control-event receive. Sync — no awaiting.
        Returns the next event as a dict or `None` if the channel
        is empty / closed / the handle was already shut down. The dict has
        `kind`, and `grace_period_ms` or `level` as ZereOsDaemonHandle.next_control
        describes.
        """
    def next_control(self, timeout_ms: int | None = None) -> Future[_ControlEvent | None]:
        """Awaitable control-event receive. Returns the event as a
        dict on success, or `None` on `timeout_ms` elapse / runtime
        shutdown. The dict has `kind`, and `grace_period_ms` or `level`
        as ZereOsDaemonHandle.next_control describes.
        """
    def publish_log(self, level: str, message: str) -> None:
        """Publish a log line. Sync — non-blocking enqueue on the
        substrate's log ring.
        """
    def publish_capabilities(self, caps: dict[str, Any] | None = None) -> None:
        """Publish capabilities. Sync."""
    def graceful_shutdown(self, grace_ms: int | None = None) -> Future[None]:
        """Awaitable graceful shutdown. Consumes the inner — subsequent
        calls raise `already_shutdown`.
        """

class ZereOsSdkError(Exception):
    """A ZereOS daemon-author SDK error. The message carries the substrate envelope verbatim
    ("<<meshos-sdk-kind:KIND>>MSG"); read `.kind` (and `.message`) rather than parsing it.
    """

    kind: str
    message: str

# ---- the compute runtime, migrations and groups ------------------------------------------------

__all__ += [
    "DaemonRuntime",
    "DaemonHandle",
    "CausalEvent",
    "MigrationHandle",
    "MigrationPhasesIter",
    "AsyncDaemonRuntime",
    "AsyncMigrationHandle",
    "DaemonError",
    "MigrationError",
    "ReplicaGroup",
    "ForkGroup",
    "StandbyGroup",
    "GroupError",
]

# ---- compute: daemon runtime, migrations, groups --------------------------------------------------

class _HostConfig(TypedDict, total=False):
    auto_snapshot_interval: int
    max_log_entries: int

class _MigrationOpts(TypedDict, total=False):
    transport_identity: bool
    retry_not_ready_ms: int

class _RequestContext(TypedDict, total=False):
    routing_key: str
    session_id: str
    request_id: str

_Phase = Literal["snapshot", "transfer", "restore", "replay", "cutover", "complete"]

@final
class DaemonRuntime(_pybind11_object):
    """The compute runtime of one mesh node: daemon factories by kind, spawned daemons,
    event delivery, snapshots and live migration between nodes.
    """

    def __init__(self, mesh: QelZere) -> None: ...
    def start(self) -> None:
        """Start the runtime and install the node's migration handler; a second start does nothing."""
    def shutdown(self) -> None:
        """Shut the runtime down for good: every daemon is removed, the migration handler
        uninstalled and the factories released. The mesh keeps running.
        """
    def is_ready(self) -> bool:
        """True once started and until shut down."""
    def daemon_count(self) -> int:
        """The number of daemons this runtime runs."""
    def daemon(self, origin_hash: int) -> DaemonHandle | None:
        """The handle of the daemon this runtime runs under `origin_hash`, or None: how a caller
        whose spawn was cancelled (or interrupted) finds out whether the daemon was made after all.
        """
    def register_factory(self, kind: str, factory: Callable[[], Any]) -> None:
        """Register `factory`, called with no arguments to make a `ZereDaemon`-shaped object
        (a `process(event)` method returning a list of bytes; optional `snapshot()`, `restore(state)`,
        `required_capabilities`, `optional_capabilities`), under `kind`.
        """
    def spawn(self, kind: str, identity: Identity, config: _HostConfig | dict[str, Any] | None = None) -> DaemonHandle:
        """Spawn a daemon of `kind` under `identity`; `config` keys: `auto_snapshot_interval` (int, 0),
        `max_log_entries` (int, 10000). Returns a DaemonHandle.
        """
    def spawn_from_snapshot(
        self, kind: str, identity: Identity, snapshot_bytes: bytes, config: _HostConfig | dict[str, Any] | None = None
    ) -> DaemonHandle:
        """Spawn a daemon restored from the bytes `snapshot` returned; the identity must be the snapshot's."""
    def stop(self, origin_hash: int) -> None:
        """Stop the daemon with this origin hash."""
    def deliver(self, origin_hash: int, event: CausalEvent) -> list[bytes]:
        """Deliver a CausalEvent to the daemon; returns its output payloads as a list of bytes."""
    def snapshot(self, origin_hash: int) -> bytes | None:
        """The daemon's state snapshot as bytes (for spawn_from_snapshot), or None for a
        stateless daemon.
        """
    def start_migration(self, origin_hash: int, source_node: int, target_node: int) -> MigrationHandle:
        """Start moving a daemon from `source_node` to `target_node`; returns a migration handle.
        The identity travels sealed in the snapshot; not-ready targets are retried for 30 s.
        """
    def start_migration_with(
        self, origin_hash: int, source_node: int, target_node: int, opts: _MigrationOpts | dict[str, Any]
    ) -> MigrationHandle:
        """`start_migration` with caller-supplied options. Keys:
        `transport_identity` (bool), `retry_not_ready_ms` (int), `phase_deadline_ms` (int above 0: how
        long each phase may wait for its peer's answer; default the node's call_deadline_ms, 30 s).
        """
    def expect_migration(self, kind: str, origin_hash: int, config: _HostConfig | dict[str, Any] | None = None) -> None:
        """On the target: accept a migrating daemon of `kind` whose identity arrives sealed in its snapshot."""
    def register_migration_target_identity(
        self, kind: str, identity: Identity, config: _HostConfig | dict[str, Any] | None = None,
        expected_node: int | None = None,
    ) -> None:
        """On the target: accept a migrating daemon of `kind` that travels without its identity,
        restoring it under `identity`. `expected_node` names the node whose snapshot is taken
        (from any node when None; a migration started on this node names its source itself).
        """
    def migration_phase(self, origin_hash: int) -> _Phase | None:
        """The current phase of the origin's migration ("snapshot" .. "complete"), or None."""

@final
class DaemonHandle(_pybind11_object):
    """A spawned daemon: its origin hash and entity id."""

    def __init__(self, __no_constructor: Never, *args: Never, **kwargs: Never) -> None:
        """Initialize self.  See help(type(self)) for accurate signature."""
    @property
    def origin_hash(self) -> int:
        """64-bit hash of the daemon's identity."""
    @property
    def entity_id(self) -> bytes:
        """The full 32-byte EntityId (ed25519 public key) as bytes, as Identity.entity_id returns it."""

class CausalEvent(_pybind11_object):
    """One event of a causal chain, as delivered to a daemon."""

    def __init__(self, origin_hash: int, sequence: int, payload: bytes) -> None: ...
    @property
    def origin_hash(self) -> int:
        """64-bit hash of the emitting entity."""
    @property
    def sequence(self) -> int:
        """Sequence number in the emitter's causal chain."""
    @property
    def payload(self) -> bytes:
        """Opaque payload bytes."""

@final
class MigrationHandle(_pybind11_object):
    """A started migration: wait for it, follow its phases or cancel it."""

    def __init__(self, __no_constructor: Never, *args: Never, **kwargs: Never) -> None:
        """Initialize self.  See help(type(self)) for accurate signature."""
    def wait(self) -> None:
        """Wait until the migration has ended: None on success, else MigrationError.

        Each phase waits on one peer's answer and has a deadline: `phase_deadline_ms` of
        start_migration_with, else the node's call_deadline_ms (default 30 s). A phase that does not
        move on within it raises MigrationError naming the phase, the peer, the answer it waited for
        and the likely cause. Before cutover the migration is then aborted and the daemon stays on the
        source; from cutover on it is left to finish (the source may have stopped its daemon), so
        phase() still names it and a late answer completes it. Success means the target acknowledged
        the activation: a migration that ended any other way raises MigrationError, among them a source
        or target found failed (the phase and the node are named; before cutover the daemon stays on
        the source) and a cancel. Every later wait of the handle gives the same outcome.
        """
    def wait_with_timeout(self, timeout_ms: int) -> None:
        """As wait (with its phase deadline); a migration still running after `timeout_ms` is aborted and
        MigrationError raised.
        """
    def cancel(self) -> None:
        """Abort the migration (no effect once it reached cutover); wait() then raises MigrationError
        "cancel requested".
        """
    def phase(self) -> _Phase | None:
        """The current phase name, or None once the migration has ended."""
    def phases(self) -> MigrationPhasesIter:
        """An iterator over the distinct phases as they happen; it stops when the migration ends.
        It reports the phase current at its first next() and the later ones it sees (it looks every
        50 ms): phases that passed before, or between two looks, are not reported, and a migration that
        has already ended yields nothing. wait() tells the outcome; phase() is the current phase.
        """
    @property
    def origin_hash(self) -> int:
        """Origin hash of the migrating daemon."""
    @property
    def source_node(self) -> int:
        """Node id that hosted the daemon."""
    @property
    def target_node(self) -> int:
        """Node id that hosts it after cutover."""

@final
class MigrationPhasesIter(_pybind11_object):
    """The distinct phases of one migration as they happen."""

    def __init__(self, __no_constructor: Never, *args: Never, **kwargs: Never) -> None:
        """Initialize self.  See help(type(self)) for accurate signature."""
    def __iter__(self) -> MigrationPhasesIter: ...
    def __next__(self) -> _Phase: ...

@final
class AsyncDaemonRuntime(_pybind11_object):
    """The awaitable twin of a DaemonRuntime: the same runtime and factories."""

    def __init__(self, rt: DaemonRuntime) -> None: ...
    def start(self) -> Future[None]:
        """Awaitable: start the runtime and install the node's migration handler.

        Every awaitable of this class runs its step on the awaitable runtime: once begun, a step
        ends on its own even when its awaitable is cancelled, and what it did stays done. How to find
        out is said per method; is_ready() tells for start and shutdown.
        """
    def shutdown(self) -> Future[None]:
        """Shut the runtime down for good: every daemon is removed, the migration handler
        uninstalled and the factories released. The mesh keeps running.
        """
    def is_ready(self) -> bool:
        """True once started and until shut down."""
    def daemon_count(self) -> int:
        """The number of daemons this runtime runs."""
    def daemon(self, origin_hash: int) -> DaemonHandle | None:
        """The handle of the daemon this runtime runs under `origin_hash`, or None: how a caller
        whose spawn was cancelled (or interrupted) finds out whether the daemon was made after all.
        """
    def register_factory(self, kind: str, factory: Callable[[], Any]) -> None:
        """Register `factory`, called with no arguments to make a `ZereDaemon`-shaped object
        (a `process(event)` method returning a list of bytes; optional `snapshot()`, `restore(state)`,
        `required_capabilities`, `optional_capabilities`), under `kind`.
        """
    def spawn(
        self, kind: str, identity: Identity, config: _HostConfig | dict[str, Any] | None = None
    ) -> Future[DaemonHandle]:
        """Spawn a daemon of `kind` under `identity`; `config` keys: `auto_snapshot_interval` (int, 0),
        `max_log_entries` (int, 10000). Returns a DaemonHandle. A cancelled spawn may still make the
        daemon: daemon(identity.origin_hash) tells (a second spawn raises "already registered").
        """
    def spawn_from_snapshot(
        self, kind: str, identity: Identity, snapshot_bytes: bytes, config: _HostConfig | dict[str, Any] | None = None
    ) -> Future[DaemonHandle]:
        """Spawn a daemon restored from the bytes `snapshot` returned; the identity must be the snapshot's.
        A cancelled call may still make the daemon: daemon(identity.origin_hash) tells.
        """
    def stop(self, origin_hash: int) -> Future[None]:
        """Stop the daemon with this origin hash. A cancelled stop may still stop it: daemon(origin_hash)
        is None once it has.
        """
    def deliver(self, origin_hash: int, event: CausalEvent) -> Future[list[bytes]]:
        """Deliver a CausalEvent to the daemon; returns its output payloads as a list of bytes. A
        cancelled delivery may still have been processed (its outputs are then lost to the caller): the
        daemon's snapshot, or its next output, shows it.
        """
    def snapshot(self, origin_hash: int) -> Future[bytes | None]:
        """The daemon's state snapshot as bytes (for spawn_from_snapshot), or None for a
        stateless daemon.
        """
    def start_migration(self, origin_hash: int, source_node: int, target_node: int) -> Future[AsyncMigrationHandle]:
        """Start moving a daemon from `source_node` to `target_node`; returns a migration handle.
        The identity travels sealed in the snapshot; not-ready targets are retried for 30 s. A cancelled
        start may still have started the migration: migration_phase(origin_hash) is not None while it
        runs, and a second start raises "already-migrating".
        """
    def start_migration_with(
        self, origin_hash: int, source_node: int, target_node: int, opts: _MigrationOpts | dict[str, Any]
    ) -> Future[AsyncMigrationHandle]:
        """`start_migration` with caller-supplied options. Keys:
        `transport_identity` (bool), `retry_not_ready_ms` (int), `phase_deadline_ms` (int above 0: how
        long each phase may wait for its peer's answer; default the node's call_deadline_ms, 30 s).
        """
    def expect_migration(self, kind: str, origin_hash: int, config: _HostConfig | dict[str, Any] | None = None) -> None:
        """On the target: accept a migrating daemon of `kind` whose identity arrives sealed in its snapshot."""
    def register_migration_target_identity(
        self, kind: str, identity: Identity, config: _HostConfig | dict[str, Any] | None = None,
        expected_node: int | None = None,
    ) -> None:
        """On the target: accept a migrating daemon of `kind` that travels without its identity,
        restoring it under `identity`. `expected_node` names the node whose snapshot is taken
        (from any node when None; a migration started on this node names its source itself).
        """
    def migration_phase(self, origin_hash: int) -> _Phase | None:
        """The current phase of the origin's migration ("snapshot" .. "complete"), or None."""

@final
class AsyncMigrationHandle(_pybind11_object):
    """A started migration, with awaitable wait and cancel."""

    def __init__(self, __no_constructor: Never, *args: Never, **kwargs: Never) -> None:
        """Initialize self.  See help(type(self)) for accurate signature."""
    def wait(self) -> Future[None]:
        """Wait until the migration has ended: None on success, else MigrationError.

        Each phase waits on one peer's answer and has a deadline: `phase_deadline_ms` of
        start_migration_with, else the node's call_deadline_ms (default 30 s). A phase that does not
        move on within it raises MigrationError naming the phase, the peer, the answer it waited for
        and the likely cause. Before cutover the migration is then aborted and the daemon stays on the
        source; from cutover on it is left to finish (the source may have stopped its daemon), so
        phase() still names it and a late answer completes it. Success means the target acknowledged
        the activation: a migration that ended any other way raises MigrationError, among them a source
        or target found failed (the phase and the node are named; before cutover the daemon stays on
        the source) and a cancel. Every later wait of the handle gives the same outcome.
        """
    def wait_with_timeout(self, timeout_ms: int) -> Future[None]:
        """As wait (with its phase deadline); a migration still running after `timeout_ms` is aborted and
        MigrationError raised.
        """
    def cancel(self) -> Future[None]:
        """Abort the migration (no effect once it reached cutover). wait() tells how it ended, also when
        this awaitable was itself cancelled: MigrationError "cancel requested" when the cancel took effect.
        """
    def phase(self) -> _Phase | None:
        """The current phase name, or None once the migration has ended."""
    def phases(self) -> MigrationPhasesIter:
        """An iterator over the distinct phases as they happen; it stops when the migration ends.
        It reports the phase current at its first next() and the later ones it sees (it looks every
        50 ms): phases that passed before, or between two looks, are not reported, and a migration that
        has already ended yields nothing. wait() tells the outcome; phase() is the current phase.
        """
    @property
    def origin_hash(self) -> int:
        """Origin hash of the migrating daemon."""
    @property
    def source_node(self) -> int:
        """Node id that hosted the daemon."""
    @property
    def target_node(self) -> int:
        """Node id that hosts it after cutover."""

class DaemonError(Exception):
    """A compute runtime failure. Message has the form `daemon: <detail>`; MigrationError and GroupError
    derive from it.
    """
class MigrationError(DaemonError):
    """A live migration failed or was refused. Message has the form `daemon: migration: <kind>[: <detail>]`."""

class _GroupMember(TypedDict):
    index: int
    origin_hash: int
    node_id: int
    entity_id: bytes
    healthy: bool

class _GroupHealth(TypedDict, total=False):
    status: Literal["healthy", "degraded", "dead"]
    healthy: int
    total: int

@final
class ReplicaGroup(_pybind11_object):
    """N interchangeable copies of a daemon with deterministic
    per-replica identity, load-balanced inbound routing, and
    auto-replacement on node failure.
    """

    def __init__(self, __no_constructor: Never, *args: Never, **kwargs: Never) -> None:
        """Initialize self.  See help(type(self)) for accurate signature."""
    @staticmethod
    def spawn(
        runtime: DaemonRuntime,
        kind: str,
        replica_count: int,
        group_seed: bytes,
        lb_strategy: Literal["round-robin", "consistent-hash", "least-load", "least-connections", "random"],
        host_config: _HostConfig | dict[str, Any] | None = None,
    ) -> ReplicaGroup:
        """Spawn a replica group bound to `runtime` (a started DaemonRuntime on which `kind` was
        registered with register_factory): `replica_count` replicas (at least 1), `group_seed` a
        32-byte seed for deterministic keypair derivation, `lb_strategy` one of "round-robin",
        "consistent-hash", "least-load", "least-connections", "random", `host_config` an optional dict
        with keys `auto_snapshot_interval` and `max_log_entries`. Raises GroupError with kind
        "not-ready", "factory-not-found", "placement-failed", "invalid-config" or "registry-failed".
        """
    def route_event(self, ctx: _RequestContext | dict[str, Any] | None = None) -> int:
        """The origin hash of the member the load balancer picks; hand it to DaemonRuntime.deliver.
        `ctx` keys: `routing_key`, `session_id`, `request_id` (str).
        """
    def scale_to(self, n: int) -> None:
        """Resize the group to `n` members (the kind is fixed at spawn); the interpreter lock is
        released while placement and registration run.
        """
    def on_node_failure(self, failed_node_id: int) -> bytes:
        """Re-create the members of a failed node elsewhere under their identities; returns the
        indices of the re-created members as bytes.
        """
    def on_node_recovery(self, recovered_node_id: int) -> None:
        """Members of the node whose daemons are still registered become healthy again."""
    @property
    def health(self) -> _GroupHealth:
        """{'status': 'healthy' | 'degraded' | 'dead'}, with 'healthy' and 'total' when degraded."""
    @property
    def healthy_count(self) -> int:
        """Number of healthy members."""
    @property
    def group_id(self) -> int:
        """Low 32 bits of the XXH3 hash of the seed."""
    @property
    def replicas(self) -> list[_GroupMember]:
        """The members as dicts: index, origin_hash, node_id, entity_id, healthy."""
    @property
    def replica_count(self) -> int:
        """Number of replicas."""

@final
class ForkGroup(_pybind11_object):
    """N daemons forked from one parent daemon at a fork sequence, each with its own
    identity and a lineage record tying it to the parent.
    """

    def __init__(self, __no_constructor: Never, *args: Never, **kwargs: Never) -> None:
        """Initialize self.  See help(type(self)) for accurate signature."""
    @staticmethod
    def fork(
        runtime: DaemonRuntime,
        kind: str,
        parent_origin: int,
        fork_seq: int,
        fork_count: int,
        lb_strategy: Literal["round-robin", "consistent-hash", "least-load", "least-connections", "random"],
        host_config: _HostConfig | dict[str, Any] | None = None,
    ) -> ForkGroup:
        """Fork N new daemons from `parent_origin` at `fork_seq`."""
    def route_event(self, ctx: _RequestContext | dict[str, Any] | None = None) -> int:
        """The origin hash of the member the load balancer picks; hand it to DaemonRuntime.deliver.
        `ctx` keys: `routing_key`, `session_id`, `request_id` (str).
        """
    def scale_to(self, n: int) -> None:
        """Resize the group to `n` members (the kind is fixed at spawn); the interpreter lock is
        released while placement and registration run.
        """
    def on_node_failure(self, failed_node_id: int) -> bytes:
        """Re-create the members of a failed node elsewhere under their identities; returns the
        indices of the re-created members as bytes.
        """
    def on_node_recovery(self, recovered_node_id: int) -> None:
        """Members of the node whose daemons are still registered become healthy again."""
    def verify_lineage(self) -> bool:
        """True when every fork record ties its fork to the parent."""
    @property
    def health(self) -> _GroupHealth:
        """{'status': 'healthy' | 'degraded' | 'dead'}, with 'healthy' and 'total' when degraded."""
    @property
    def healthy_count(self) -> int:
        """Number of healthy members."""
    @property
    def members(self) -> list[_GroupMember]:
        """The members as dicts: index, origin_hash, node_id, entity_id, healthy."""
    @property
    def parent_origin(self) -> int:
        """Origin hash of the parent."""
    @property
    def fork_seq(self) -> int:
        """Sequence at which the forks start."""
    @property
    def fork_count(self) -> int:
        """Number of forks."""
    @property
    def fork_records(self) -> list[dict[str, int | None]]:
        """The fork records, one dict per fork with the keys `index`, `original_origin`, `forked_origin`,
        `fork_seq`, `marker_origin`, `marker_lineage` and `from_snapshot_seq` (or None); the identity
        seeds are never shown.
        """

@final
class StandbyGroup(_pybind11_object):
    """One daemon kind as an active member and warm standbys: the active member's events are
    buffered, standbys synced from its snapshots, and a standby promoted when it fails.
    """

    def __init__(self, __no_constructor: Never, *args: Never, **kwargs: Never) -> None:
        """Initialize self.  See help(type(self)) for accurate signature."""
    @staticmethod
    def spawn(
        runtime: DaemonRuntime,
        kind: str,
        member_count: int,
        group_seed: bytes,
        host_config: _HostConfig | dict[str, Any] | None = None,
    ) -> StandbyGroup:
        """Spawn a standby group: member 0 starts as the active member, the others as standbys
        with no snapshot (synced_through 0).
        """
    def sync_standbys(self) -> int:
        """Snapshot the active member and restore it into every standby; returns the sequence synced
        through. Serialising the snapshot can take long: the interpreter lock is released meanwhile.
        """
    def promote(self) -> int:
        """Make the best-synced healthy standby the active member (replaying the buffered events it
        has not seen) and return its origin hash; the interpreter lock is released.
        """
    def on_node_failure(self, failed_node_id: int) -> int | None:
        """Handle the failure of a node: promote when the active member was on it (its new origin
        is returned, else None) and re-create the members it hosted.
        """
    def on_node_recovery(self, recovered_node_id: int) -> None:
        """Members of the node whose daemons are still registered become healthy again."""
    def member_role(self, index: int) -> Literal["active", "standby"] | None:
        """"active", "standby", or None for an index out of range."""
    def synced_through(self, index: int) -> int | None:
        """The sequence the member was last synced through, or None."""
    @property
    def health(self) -> _GroupHealth:
        """{'status': 'healthy' | 'degraded' | 'dead'}, with 'healthy' and 'total' when degraded."""
    @property
    def members(self) -> list[_GroupMember]:
        """The members as dicts: index, origin_hash, node_id, entity_id, healthy."""
    @property
    def group_id(self) -> int:
        """Low 32 bits of the XXH3 hash of the seed."""
    @property
    def active_index(self) -> int:
        """Index of the active member."""
    @property
    def member_count(self) -> int:
        """Number of members."""
    @property
    def standby_count(self) -> int:
        """Number of members other than the active one."""
    @property
    def active_origin(self) -> int:
        """Origin hash of the active member: deliver events there."""
    @property
    def active_healthy(self) -> bool:
        """Whether the active member is healthy."""
    @property
    def buffered_event_count(self) -> int:
        """Events delivered to the active member since the last full sync (kept across promotions); 4096 events or 64 MiB force a sync."""

class GroupError(DaemonError):
    """HA / scaling group failure. Message has the form `daemon: group: <kind>[: <detail>]`, where `<kind>` is one of `not-ready` | `factory-not-found` | `no-healthy-member` | `placement-failed` | `registry-failed` | `invalid-config` | `daemon`. The kind is the text between `daemon: group: ` and the next colon."""

# ---- the Deck's operator policy -------------------------------------------------------------------

class _OperatorSignature(TypedDict):
    operator_id: int
    signature: bytes

class OperatorIdentity(_pybind11_object):
    """One operator's ed25519 keypair: signs payloads into operator signature dicts
    {"operator_id": int, "signature": bytes}. The operator id is the key's origin hash. Made by
    generate, from_seed or from_identity; the class itself cannot be called.
    """

    @staticmethod
    def generate() -> OperatorIdentity:
        """A new identity with a fresh random key."""
    @staticmethod
    def from_seed(seed: bytes) -> OperatorIdentity:
        """The identity of a 32-byte seed (the seed is not kept)."""
    @staticmethod
    def from_identity(identity: Identity) -> OperatorIdentity:
        """An identity with a copy of an Identity's keypair."""
    def public_key(self) -> bytes:
        """The 32-byte ed25519 public key."""
    def sign_payload(self, payload: bytes) -> _OperatorSignature:
        """The operator signature dict over exactly `payload` (RFC 8032)."""
    def sign_proposal(self, proposal: SimulatedIceProposal) -> _OperatorSignature:
        """Sign a simulated proposal: {"operator_id": int, "signature": bytes}, usable in
        SimulatedIceProposal.commit([sig, ...]).
        """
    @property
    def operator_id(self) -> int:
        """int: the operator id (the key's origin hash)"""

class OperatorRegistry(_pybind11_object):
    """The operators allowed to sign Deck commands: operator id -> 32-byte public key. Verifies one
    operator signature dict or an M-of-N bundle of them.
    """

    def __init__(self) -> None: ...
    def insert(self, operator_id: int, public_key: bytes) -> None:
        """Register (or replace) the public key of `operator_id`."""
    def register(self, identity: OperatorIdentity) -> None:
        """Register an OperatorIdentity's public key under its operator id."""
    def contains(self, operator_id: int) -> bool:
        """Whether `operator_id` is registered."""
    def __contains__(self, operator_id: object) -> bool: ...
    def is_empty(self) -> bool:
        """True when no operator is registered."""
    def __len__(self) -> int: ...
    def verify(self, signature: _OperatorSignature | dict[str, Any], payload: bytes) -> None:
        """None when the operator signature dict is a registered operator's good signature over `payload`;
        DeckSdkError (not_authorized, signature_invalid, invalid_signature) otherwise.
        """
    def verify_bundle(
        self, signatures: Sequence[_OperatorSignature | dict[str, Any]], payload: bytes, threshold: int
    ) -> None:
        """None when every signature is good and at least `threshold` distinct operators signed; more than
        max(64, threshold) signatures are refused before any is checked.
        """

class AdminVerifier(_pybind11_object):
    """The cluster's operator policy: a snapshot of `registry`, the signature threshold (0 counts as 1)
    and the freshness (300000 ms), future-skew (30000 ms) and ICE cool-down (300000 ms) windows.
    """

    def __init__(self, registry: OperatorRegistry, threshold: int) -> None: ...
    @staticmethod
    def with_freshness(
        registry: OperatorRegistry, threshold: int, freshness_window_ms: int, future_skew_ms: int
    ) -> AdminVerifier:
        """A verifier with the given windows and the default ICE cool-down."""
    @staticmethod
    def with_full_policy(
        registry: OperatorRegistry, threshold: int, freshness_window_ms: int, future_skew_ms: int, ice_cooldown_ms: int
    ) -> AdminVerifier:
        """A verifier with every window given."""
    @property
    def threshold(self) -> int:
        """int: the signature threshold"""
    @property
    def freshness_window_ms(self) -> int:
        """int: the greatest accepted age of a signed envelope, in ms"""
    @property
    def future_skew_ms(self) -> int:
        """int: how far in the future an envelope may be issued, in ms"""
    @property
    def ice_cooldown_ms(self) -> int:
        """int: the ICE cool-down per target, in ms"""

class DeckSdkError(Exception):
    """A Deck SDK error. The message carries the substrate envelope verbatim
    ("<<deck-sdk-kind:KIND>>MSG"); read `.kind` (and `.message`) rather than parsing it.
    """

    kind: str
    message: str

# ---- the Deck client -----------------------------------------------------------------------------

__all__ += [
    "DeckClient",
    "AdminCommands",
    "SnapshotStream",
    "StatusSummaryStream",
    "AsyncSnapshotStream",
    "AsyncStatusSummaryStream",
    "AsyncDeckClient",
    "AsyncAdminCommands",
    "AsyncIceCommands",
    "AsyncIceProposal",
    "AsyncSimulatedIceProposal",
    "OperatorIdentity",
    "LogStream",
    "FailureStream",
    "AuditQuery",
    "AuditStream",
    "IceCommands",
    "IceProposal",
    "SimulatedIceProposal",
    "OperatorRegistry",
    "AdminVerifier",
    "DeckSdkError",
]

class _StatusSummaryPeers(TypedDict):
    healthy: int
    degraded: int
    unreachable: int
    unknown: int

class _StatusSummaryDaemons(TypedDict):
    running: int
    starting: int
    stopping: int
    stopped: int
    backing_off: int
    crash_looping: int

class _StatusSummary(TypedDict):
    peers: _StatusSummaryPeers
    daemons: _StatusSummaryDaemons
    replica_chains: int
    avoid_list_entries: int
    recently_emitted_count: int
    recent_failure_count: int
    admin_audit_ring_depth: int
    freeze_remaining_ms: int | None
    local_maintenance_active: bool

class _LogRecord(TypedDict):
    seq: int
    ts_ms: int
    level: str
    daemon_id: int | None
    node_id: int | None
    message: str

class _FailureRecord(TypedDict):
    seq: int
    source: str
    reason: str
    recorded_at_ms: int

class _ChainCommit(TypedDict):
    commit_id: int
    operator_id: int
    event_kind: str
    committed_at_ms: int

@final
class DeckClient(_pybind11_object):
    """The operator's handle to the admin, snapshot, log and audit surfaces of a ZereOS runtime in
    this process (there is no mesh face: another process cannot attach).
    `DeckClient(...)` is the standalone operator-only mode, in which the binding owns the
    supervisor; `from_meshos(sdk, identity)` works against an externally managed ZereOsDaemonSdk.

    meshos_config: this_node, tick_interval_ms, event_queue_capacity, action_queue_capacity,
    freshness_window_ms (300000) and future_skew_ms (30000), and operator_policy (an AdminVerifier:
    ZereOS then verifies every command's signatures and refuses unsigned ones). deck_config:
    operator_registry (an OperatorRegistry: admin commands are signed, ICE signatures checked
    against it), ice_signature_threshold (1), snapshot_poll_interval_ms (100) and
    commit_timeout_ms (10000, how long a commit waits for ZereOS's verdict). In every configuration a
    signed command stamped outside the freshness window, or one already applied, is refused.
    """

    def __init__(
        self, operator_seed: bytes, meshos_config: dict[str, Any] | None = None, deck_config: dict[str, Any] | None = None
    ) -> None:
        """A standalone client: the binding starts and owns a ZereOS supervisor in this process."""
    @staticmethod
    def from_meshos(sdk: ZereOsDaemonSdk, identity: OperatorIdentity, config: dict[str, Any] | None = None) -> DeckClient:
        """A client attached to a running ZereOsDaemonSdk: it shares the SDK's supervisor and owns
        nothing; `close` does nothing and the SDK's `shutdown` ends the supervisor.
        """
    def close(self) -> None:
        """Shut down the supervisor this client owns (nothing for an attached client); later admin
        commands fail with kind "loop_closed".
        """
    def status(self) -> str:
        """One read of the latest ZereOS snapshot, as a JSON string: an object with the keys
        `daemons`, `replicas`, `peers`, `avoid_list`, `local_maintenance`, `recently_emitted`,
        `recent_failures`, `freeze_remaining_ms`, `admin_audit` (the records AuditQuery.collect
        describes), `log_ring`, `in_flight_migrations` and `runtime_epoch_id`.
        """
    def status_summary(self) -> _StatusSummary:
        """One read of the rolled-up status summary, as a dict (peers, daemons, replica chains, ...)."""
    def snapshots(self) -> SnapshotStream:
        """The live snapshot stream: an iterator over JSON strings, one at once, then one per tick of the
        poll interval or change of the published snapshot; it ends once the ZereOS loop has stopped.
        """
    def status_summary_stream(self) -> StatusSummaryStream:
        """The live status-summary stream: an iterator over summary dicts, the first at once, later ones
        only when the summary changed; it ends once the ZereOS loop has stopped.
        """
    def subscribe_logs(self, filter: dict[str, Any] | None = None) -> LogStream:
        """Subscribe to per-daemon and per-node log lines; `filter` is an optional dict with the keys
        min_level (str), daemon_id (int), node_id (int) and since_seq (int); a missing key matches every
        record. The result iterates over log-record dicts.
        """
    def subscribe_failures(self, since_seq: int = 0) -> FailureStream:
        """Subscribe to executor failure records from since_seq + 1 on; the result iterates over
        failure-record dicts.
        """
    @property
    def ice(self) -> IceCommands:
        """IceCommands: the break-glass surface, whose factories produce IceProposals; each must be
        simulated before it can be committed.
        """
    def audit(self) -> AuditQuery:
        """An audit query builder over the in-memory admin-audit ring; chain .recent(n), .by_operator(op_id),
        .between(start_ms, end_ms), .force_only(), .since(seq), then .collect() for a list or .stream()
        for an iterator.
        """
    def identity(self) -> OperatorIdentity:
        """The client's OperatorIdentity (its keypair, shared)."""
    @property
    def admin(self) -> AdminCommands:
        """AdminCommands: the typed admin-event surface; each method commits one admin event and returns a
        chain-commit dict.
        """

@final
class AdminCommands(_pybind11_object):
    """The typed admin-event surface, one method per admin event; each returns a chain-commit dict
    {commit_id, operator_id, event_kind, committed_at_ms} for audit correlation, once ZereOS has
    applied the event; a refusal ("not_authorized", "freeze_in_effect", "replayed", ...) raises
    DeckSdkError with its kind. A client with an `operator_registry` signs its commands with its
    operator key; without one they go unsigned (audited as unverified, refused under an
    `operator_policy`).
    """

    def drain(self, node: int, drain_for_ms: int) -> _ChainCommit:
        """Drain a node for at most `drain_for_ms` milliseconds.

        Commits the Drain admin event (audit chain, commit dict) and no more: ZereOS does not act on it yet, and the
        node it names records the failure "Drain has no effect on this node" (listed under `recent_failures` in `status()`).
        To drain a node's daemons, use `enter_maintenance`.
        """
    def enter_maintenance(self, node: int, drain_for_ms: int | None = None) -> _ChainCommit:
        """Put a node into maintenance mode: its daemons receive a DrainStart control event and the node drains
        them; None uses ZereOS's default deadline, an int gives an explicit one in milliseconds.
        """
    def exit_maintenance(self, node: int) -> _ChainCommit:
        """Take a node out of maintenance: every runtime marks the node as leaving it, and the node itself, when
        in maintenance or after a failed drain, starts exiting it.
        """
    def cordon(self, node: int) -> _ChainCommit:
        """Cordon a node.

        Commits the Cordon admin event (audit chain, commit dict) and no more: ZereOS does not act on it yet, and the
        node it names records the failure "Cordon has no effect on this node" (listed under `recent_failures` in `status()`).
        """
    def uncordon(self, node: int) -> _ChainCommit:
        """Uncordon a node.

        Commits the Uncordon admin event (audit chain, commit dict) and no more: ZereOS does not act on it yet, and the
        node it names records the failure "Uncordon has no effect on this node" (listed under `recent_failures` in `status()`).
        """
    def invalidate_placement(self, node: int) -> _ChainCommit:
        """Invalidate a node's placement.

        Commits the InvalidatePlacement admin event (audit chain, commit dict) and no more: ZereOS does not act on it yet, and the
        node it names records the failure "InvalidatePlacement has no effect on this node" (listed under `recent_failures` in `status()`).
        """
    def restart_all_daemons(self, node: int) -> _ChainCommit:
        """Restart every daemon of a node.

        Commits the RestartAllDaemons admin event (audit chain, commit dict) and no more: ZereOS does not act on it yet, and the
        node it names records the failure "RestartAllDaemons has no effect on this node" (listed under `recent_failures` in `status()`).
        """
    def clear_avoid_list(self, node: int) -> _ChainCommit:
        """Empty the placement avoid list: every runtime that applies the event clears its whole list, whichever
        node is named.
        """
    def drop_replicas(self, node: int, chains: Sequence[int]) -> _ChainCommit:
        """Tell a node to stop holding its replicas of `chains` (chain ids): the named node marks
        each chain as not held, and its reconcile drops the replicas.
        """

@final
class SnapshotStream(_pybind11_object):
    """The live snapshot stream of a DeckClient: an iterator over JSON strings."""

    def __iter__(self) -> SnapshotStream: ...
    def __next__(self) -> str: ...
    def close(self) -> None:
        """Close the stream: a waiting `__next__` ends with StopIteration, later ones
        raise DeckSdkError "stream_closed". Idempotent.
        """

@final
class StatusSummaryStream(_pybind11_object):
    """The live status-summary stream of a DeckClient: an iterator over summary dicts."""

    def __iter__(self) -> StatusSummaryStream: ...
    def __next__(self) -> _StatusSummary: ...
    def close(self) -> None:
        """Close the stream: a waiting `__next__` ends with StopIteration, later ones
        raise DeckSdkError "stream_closed". Idempotent.
        """

@final
class LogStream(_pybind11_object):
    """The live log stream of a DeckClient: an iterator over log-record dicts."""

    def __iter__(self) -> LogStream: ...
    def __next__(self) -> _LogRecord: ...
    def close(self) -> None:
        """Close the stream: a waiting `__next__` ends with StopIteration, later ones
        raise DeckSdkError "stream_closed". Idempotent.
        """

@final
class FailureStream(_pybind11_object):
    """The live executor-failure stream of a DeckClient: an iterator over failure-record dicts."""

    def __iter__(self) -> FailureStream: ...
    def __next__(self) -> _FailureRecord: ...
    def close(self) -> None:
        """Close the stream: a waiting `__next__` ends with StopIteration, later ones
        raise DeckSdkError "stream_closed". Idempotent.
        """

@final
class AuditQuery(_pybind11_object):
    """A fluent admin-audit query: the filter methods change the builder in place and return it;
    collect() gives the matching records newest first (cut by recent), stream() follows them oldest
    first (recent does not apply).
    """

    def since(self, seq: int) -> AuditQuery:
        """Keep the records with a sequence number above `seq`."""
    def recent(self, limit: int) -> AuditQuery:
        """Keep at most the `limit` newest matching records in collect()."""
    def between(self, start_ms: int, end_ms: int) -> AuditQuery:
        """Keep the records committed from `start_ms` to `end_ms`, both included."""
    def by_operator(self, operator_id: int) -> AuditQuery:
        """Keep the records `operator_id` is recorded for."""
    def force_only(self) -> AuditQuery:
        """Keep the ICE actions only."""
    def collect(self) -> list[str]:
        """The matching records as JSON strings, newest first. Each is an object with the keys
        `seq`, `committed_at_ms`, `event` (the admin event, its kind as the one key: {"Cordon": {"node": 3}}),
        `operator_ids` (the operators whose signatures were verified), `outcome` ("Unverified" for an
        unsigned admin command, ...) and `chain_pending`.
        """
    def stream(self) -> AuditStream:
        """A live iterator over the matching records as JSON strings, oldest first (the records
        of collect(): `seq`, `committed_at_ms`, `event`, `operator_ids`, `outcome` and `chain_pending`).
        """

@final
class AuditStream(_pybind11_object):
    """The live admin-audit stream of an AuditQuery: an iterator over JSON strings."""

    def __iter__(self) -> AuditStream: ...
    def __next__(self) -> str: ...
    def close(self) -> None:
        """Close the stream: a waiting `__next__` ends with StopIteration, later ones
        raise DeckSdkError "stream_closed". Idempotent.
        """

@final
class IceCommands(_pybind11_object):
    """The factory of emergency (ICE) admin proposals."""

    def freeze_cluster(self, ttl_ms: int) -> IceProposal:
        """Propose freezing the cluster for `ttl_ms`."""
    def thaw_cluster(self) -> IceProposal:
        """Propose ending a freeze."""
    def flush_avoid_lists(self, scope: dict[str, Any]) -> IceProposal:
        """Propose flushing avoid lists; `scope` is {"kind": "global"}, {"kind": "local", "node": int}
        or {"kind": "on_peer", "peer": int}.
        """
    def force_evict_replica(self, chain: int, victim: int) -> IceProposal:
        """Propose evicting `victim`'s replica of `chain`."""
    def force_restart_daemon(self, id: int, name: str) -> IceProposal:
        """Propose restarting a daemon by force; `id` is the daemon's registry-local id and `name` its name."""
    def force_cutover(self, chain: int, target: int) -> IceProposal:
        """Propose cutting `chain` over to `target`."""
    def kill_migration(self, migration: int) -> IceProposal:
        """Propose killing a migration."""

@final
class IceProposal(_pybind11_object):
    """An ICE proposal before simulation."""

    def simulate(self) -> SimulatedIceProposal:
        """The pre-execution preview against the latest snapshot; it consumes the proposal, and later calls
        raise DeckSdkError with kind "already_simulated".
        """
    @property
    def issued_at_ms(self) -> int:
        """int: when the proposal was made, in ms since the Unix epoch"""

@final
class SimulatedIceProposal(_pybind11_object):
    """A simulated ICE proposal, ready to commit."""

    def blast_radius(self) -> str:
        """The pre-execution blast-radius preview as a JSON string: an object with
        the keys `affected_nodes`, `affected_replicas`, `affected_daemons` (lists), `estimated_drain_delay`
        ({"secs", "nanos"}), `placement_stability_delta` (a float) and `warnings` (names such as
        "ClusterFreezeBlocksOperatorActions").
        """
    def blast_hash(self) -> bytes:
        """The BLAKE3 digest of the blast radius, which signers cover."""
    def signing_payload(self) -> bytes:
        """The bytes operators sign (the ICE domain tag, issued_at_ms, the blast hash and the action), for
        signing elsewhere with OperatorIdentity.sign_payload.
        """
    def commit(self, signatures: Sequence[_OperatorSignature | dict[str, Any]]) -> _ChainCommit:
        """Commit the proposal with operator signatures, a list of {"operator_id": int, "signature": bytes};
        returns the chain-commit dict. It consumes the proposal, on success or failure. Every signature
        is checked before it counts: against the client's operator registry, or without one against the
        keys the client knows (its own, and the operator policy of the runtime it is attached to); one
        that does not verify is refused, and without a registry or a runtime's policy a signature by
        another operator is refused with "ICE needs an operator registry to verify signatures". A
        proposal older than the runtime's freshness window is refused ("envelope_expired"); otherwise the
        commit waits for ZereOS's verdict and raises its refusal, "replayed" for signed bytes already
        applied among them.
        """
    def commit_outcome(self) -> _ChainCommit | None:
        """What became of this proposal's commit, also after its call was interrupted: None before
        commit() and until the loop has decided it; the chain-commit dict once the loop applied it;
        otherwise the DeckSdkError it was refused with (by the Deck or the loop), or kind "not_committed"
        when it ended before it was queued.
        """
    @property
    def issued_at_ms(self) -> int:
        """int: when the proposal was made, in ms since the Unix epoch"""

@final
class AsyncDeckClient(_pybind11_object):
    """The awaitable sibling of a DeckClient: it shares that client's Deck core (one commit sequence);
    its .admin returns AsyncAdminCommands. The wrapped client keeps its own supervisor.
    """

    def __init__(self, client: DeckClient) -> None: ...
    @staticmethod
    def from_seed(operator_seed: bytes, meshos_config: dict[str, Any] | None = None,
                  deck_config: dict[str, Any] | None = None) -> AsyncDeckClient:
        """A standalone awaitable client, as DeckClient(operator_seed, meshos_config, deck_config): it owns
        its supervisor until the awaited close().
        """
    def status(self) -> str:
        """One read of the latest ZereOS snapshot, as a JSON string (synchronous, a local
        read; the keys as DeckClient.status: `daemons`, `replicas`, `peers`, `avoid_list`, `local_maintenance`,
        `recently_emitted`, `recent_failures`, `freeze_remaining_ms`, `admin_audit`, `log_ring`,
        `in_flight_migrations` and `runtime_epoch_id`).
        """
    def status_summary(self) -> _StatusSummary:
        """One read of the rolled-up status summary, as a dict (synchronous)."""
    def identity(self) -> OperatorIdentity:
        """The client's OperatorIdentity (its keypair, shared)."""
    @property
    def admin(self) -> AsyncAdminCommands:
        """AsyncAdminCommands: the awaitable admin-event surface over the same Deck core."""
    def close(self) -> Future[None]:
        """An awaitable resolving to None once the supervisor this client owns (from_seed) has stopped; at
        once for a client over a DeckClient, which keeps its own, and for a second close. A close that
        is cancelled still stops the supervisor: later commands fail with kind "loop_closed".
        """
    @property
    def ice(self) -> AsyncIceCommands:
        """AsyncIceCommands: the break-glass surface, whose factories produce AsyncIceProposals."""
    def snapshots(self) -> AsyncSnapshotStream:
        """The live snapshot stream as an async iterator over JSON strings (as DeckClient.snapshots)."""
    def status_summary_stream(self) -> AsyncStatusSummaryStream:
        """The live status-summary stream as an async iterator over summary dicts (as
        DeckClient.status_summary_stream).
        """

@final
class AsyncAdminCommands(_pybind11_object):
    """The awaitable admin-event surface: each method commits one admin event and returns an awaitable
    resolving to the same chain-commit dict as AdminCommands.

    An awaitable cancelled once its event was queued does not take it back: the loop still decides it
    (applies or refuses it). The caller finds out from the audit (DeckClient.audit(), status()["admin_audit"]) and from the next
    commit id, which skips the one the cancelled command took.
    """

    def drain(self, node: int, drain_for_ms: int) -> Future[_ChainCommit]:
        """Drain a node for at most `drain_for_ms` milliseconds.

        Commits the Drain admin event (audit chain, commit dict) and no more: ZereOS does not act on it yet, and the
        node it names records the failure "Drain has no effect on this node" (listed under `recent_failures` in `status()`).
        To drain a node's daemons, use `enter_maintenance`.
        """
    def enter_maintenance(self, node: int, drain_for_ms: int | None = None) -> Future[_ChainCommit]:
        """Put a node into maintenance mode: its daemons receive a DrainStart control event and the node drains
        them; None uses ZereOS's default deadline, an int gives an explicit one in milliseconds.
        """
    def exit_maintenance(self, node: int) -> Future[_ChainCommit]:
        """Take a node out of maintenance: every runtime marks the node as leaving it, and the node itself, when
        in maintenance or after a failed drain, starts exiting it.
        """
    def cordon(self, node: int) -> Future[_ChainCommit]:
        """Cordon a node.

        Commits the Cordon admin event (audit chain, commit dict) and no more: ZereOS does not act on it yet, and the
        node it names records the failure "Cordon has no effect on this node" (listed under `recent_failures` in `status()`).
        """
    def uncordon(self, node: int) -> Future[_ChainCommit]:
        """Uncordon a node.

        Commits the Uncordon admin event (audit chain, commit dict) and no more: ZereOS does not act on it yet, and the
        node it names records the failure "Uncordon has no effect on this node" (listed under `recent_failures` in `status()`).
        """
    def invalidate_placement(self, node: int) -> Future[_ChainCommit]:
        """Invalidate a node's placement.

        Commits the InvalidatePlacement admin event (audit chain, commit dict) and no more: ZereOS does not act on it yet, and the
        node it names records the failure "InvalidatePlacement has no effect on this node" (listed under `recent_failures` in `status()`).
        """
    def restart_all_daemons(self, node: int) -> Future[_ChainCommit]:
        """Restart every daemon of a node.

        Commits the RestartAllDaemons admin event (audit chain, commit dict) and no more: ZereOS does not act on it yet, and the
        node it names records the failure "RestartAllDaemons has no effect on this node" (listed under `recent_failures` in `status()`).
        """
    def clear_avoid_list(self, node: int) -> Future[_ChainCommit]:
        """Empty the placement avoid list: every runtime that applies the event clears its whole list, whichever
        node is named.
        """
    def drop_replicas(self, node: int, chains: Sequence[int]) -> Future[_ChainCommit]:
        """Tell a node to stop holding its replicas of `chains` (chain ids): the named node marks
        each chain as not held, and its reconcile drops the replicas.
        """
    def _admin_helper(self) -> None: ...

@final
class AsyncSnapshotStream(_pybind11_object):
    """The live snapshot stream as an async iterator over JSON strings; it ends once the ZereOS loop has
    stopped.
    """

    @staticmethod
    def from_sync(stream: SnapshotStream) -> AsyncSnapshotStream:
        """Take over the inner stream of a SnapshotStream, which is closed by it."""
    def __aiter__(self) -> AsyncSnapshotStream: ...
    def __anext__(self) -> Future[str]: ...
    def aclose(self) -> Future[None]:
        """An awaitable that waits for a pull in flight, then empties the stream; resolves to None."""
    def close(self) -> None:
        """Empty the stream now, unless a pull is in flight (which then still delivers its item). Never waits."""

@final
class AsyncStatusSummaryStream(_pybind11_object):
    """The live status-summary stream as an async iterator over summary dicts, a new one only on change;
    it ends once the ZereOS loop has stopped.
    """

    @staticmethod
    def from_sync(stream: StatusSummaryStream) -> AsyncStatusSummaryStream:
        """Take over the inner stream of a StatusSummaryStream, which is closed by it."""
    def __aiter__(self) -> AsyncStatusSummaryStream: ...
    def __anext__(self) -> Future[_StatusSummary]: ...
    def aclose(self) -> Future[None]:
        """An awaitable that waits for a pull in flight, then empties the stream; resolves to None."""
    def close(self) -> None:
        """Empty the stream now, unless a pull is in flight (which then still delivers its item). Never waits."""

@final
class AsyncIceCommands(_pybind11_object):
    """The factory of emergency (ICE) admin proposals for asyncio code: the
    factories return an AsyncIceProposal at once.
    """

    def freeze_cluster(self, ttl_ms: int) -> AsyncIceProposal:
        """Propose freezing the cluster for `ttl_ms`."""
    def thaw_cluster(self) -> AsyncIceProposal:
        """Propose ending a freeze."""
    def flush_avoid_lists(self, scope: dict[str, Any]) -> AsyncIceProposal:
        """Propose flushing avoid lists; `scope` is {"kind": "global"}, {"kind": "local", "node": int}
        or {"kind": "on_peer", "peer": int}.
        """
    def force_evict_replica(self, chain: int, victim: int) -> AsyncIceProposal:
        """Propose evicting `victim`'s replica of `chain`."""
    def force_restart_daemon(self, id: int, name: str) -> AsyncIceProposal:
        """Propose restarting a daemon by force; `id` is the daemon's registry-local id and `name` its name."""
    def force_cutover(self, chain: int, target: int) -> AsyncIceProposal:
        """Propose cutting `chain` over to `target`."""
    def kill_migration(self, migration: int) -> AsyncIceProposal:
        """Propose killing a migration."""

@final
class AsyncIceProposal(_pybind11_object):
    """An ICE proposal before simulation (awaitable twin)."""

    def simulate(self) -> Future[AsyncSimulatedIceProposal]:
        """An awaitable resolving to an AsyncSimulatedIceProposal; the call consumes the proposal, and later
        calls raise DeckSdkError with kind "already_simulated".
        """
    @property
    def issued_at_ms(self) -> int:
        """int: when the proposal was made, in ms since the Unix epoch"""

@final
class AsyncSimulatedIceProposal(_pybind11_object):
    """A simulated ICE proposal, ready to commit (awaitable twin)."""

    def blast_radius(self) -> str:
        """The pre-execution blast-radius preview as a JSON string: an object with
        the keys `affected_nodes`, `affected_replicas`, `affected_daemons` (lists), `estimated_drain_delay`
        ({"secs", "nanos"}), `placement_stability_delta` (a float) and `warnings` (names such as
        "ClusterFreezeBlocksOperatorActions").
        """
    def blast_hash(self) -> bytes:
        """The BLAKE3 digest of the blast radius, which signers cover."""
    def signing_payload(self) -> bytes:
        """The bytes operators sign, for OperatorIdentity.sign_payload (sign_proposal takes only the blocking
        SimulatedIceProposal).
        """
    def commit(self, signatures: Sequence[_OperatorSignature | dict[str, Any]]) -> Future[_ChainCommit]:
        """An awaitable resolving to the chain-commit dict; the call consumes the proposal once its
        signatures parse, on success or failure of the commit. Signatures are checked as for
        SimulatedIceProposal.commit.

        A commit cancelled once it was queued is still decided by the loop: commit_outcome() tells
        what became of it (the chain-commit dict, the loop's refusal, or DeckSdkError "not_committed").
        """
    def commit_outcome(self) -> _ChainCommit | None:
        """What became of this proposal's commit, also after its awaitable was cancelled: None before
        commit() and until the loop has decided it; the chain-commit dict once the loop applied it;
        otherwise the DeckSdkError it was refused with (by the Deck or the loop), or kind "not_committed"
        when it was cancelled before it was queued.
        """
    @property
    def issued_at_ms(self) -> int:
        """int: when the proposal was made, in ms since the Unix epoch"""

# ---- the capability gateway and the MCP helpers --------------------------------------------------

__all__ += [
    "CapabilityGateway",
    "AsyncCapabilityGateway",
    "normalize_gpu_vendor",
    "lower_mcp_tool",
    "classify_mcp_server",
]

@final
class CapabilityGateway(_pybind11_object):
    """A live, consent-gated capability gateway over an embedded `QelZere`
    node. `mesh` is a started `QelZere`. `pin_store_path` names the
    machine-shared pin store that decides which capabilities may be
    invoked; without it consent is in-memory and every capability always
    requires approval, since nothing can grant it. The operator approves a
    capability with the library, from any process: `PinStore(path).approve(cap_id)`
    (the store is shared under a file lock and read afresh at every call).
    The consent answer names `qel mcp pin approve <cap_id>`, an operator
    tool that is not part of this package; PinStore.approve records the
    same approval. The methods release the interpreter lock while the mesh call is
    in flight, so asyncio code can run them with `asyncio.to_thread`, or
    use `AsyncCapabilityGateway`.
    """

    def __init__(self, mesh: QelZere, pin_store_path: str | None = None, delegation_leaf: Identity | None = None,
                 delegation_chain: bytes | bytearray | Sequence[int] | None = None,
                 payment_policy_path: str | None = None, payment_profile: str | None = None,
                 payment_unsafe_mock_auto_allow: bool = False, payment_signer_address: str | None = None,
                 payment_signer: Callable[[str], str] | None = None, payment_signer_svm_address: str | None = None,
                 payment_signer_svm: Callable[[str], str] | None = None,
                 payment_signer_xrpl_address: str | None = None,
                 payment_signer_xrpl: Callable[[str], str] | None = None) -> None:
        """A gateway over the started QelZere `mesh`; see the class's help for the consent and payment keywords."""
    def search(self, query: str) -> str:
        """Search the mesh for capabilities matching `query` (a substring
        match over id, name and description). Returns a JSON text
        {"status": "ok", "capabilities": [...]}, one row per capability with
        the keys `cap_id` (the `provider/capability` id that describe and
        invoke take), `compat_tier`, `credential_status` ("none" when the tool
        needs no credential), `description` (null when none was given), `name`
        (the tool's name as published), `providers` (the node ids that offer
        it) and `requires_approval` (true until the capability is allowed or
        its pin approved). An empty index gives an empty list, never an error.
        A provider whose tool list could not be read (unreachable, refused,
        or an answer over the 4 MiB RPC body limit) has none of its tools in
        the list; the result then also has the key `skipped`: one record per
        such provider, with the keys `provider` (its node id) and `error`
        (why its describe failed). Without such a provider the key is absent.
        """
    def describe(self, cap_id: str) -> str:
        """Describe one capability by its `provider/capability` id. Returns
        the JSON text {"status": "ok", ...} with the keys `cap_id`,
        `compat_tier`, `credential_status`, `description` (or null),
        `input_schema` (the tool's JSON Schema), `name`, `output_schema` (or
        null), `pricing_terms` (a priced tool's terms as text, or null),
        `requires_approval`, `status`, `substitutability` and `version`; or a
        failure object {"status": ..., "error": ...}.
        """
    def invoke(self, cap_id: str, arguments_json: str = '{}') -> str:
        """Invoke a capability through the consent gate. `arguments_json` is
        the tool's own arguments as a JSON object text. The result's
        `status` is "ok" (the provider answered; inspect `is_error` for a
        tool-level failure), "requires_approval", "requires_payment_approval",
        "validation_error", "invalid_capability_id", "invalid_arguments",
        "quote_allowance_exhausted", "denied", "not_found",
        "transport_error", "no_daemon" or "error". It
        never raises for a gate outcome. Keys by status: "ok" has `content`
        (the tool's content items), `is_error`, `structured_content` (or
        null) and `text` (the text items joined); "requires_approval" has
        `cap_id`, `message` and `approve_command`, the command of an operator
        tool outside this package: approve with the library instead, by
        `PinStore(pin_store_path).approve(cap_id)` from any process, and
        invoke again; "requires_payment_approval" has `cap_id`, `quote_id`,
        `policy_reason` and `approve_hint` (approve with approve_payment);
        "quote_allowance_exhausted" (the provider refuses to quote this
        payer until its quote-request allowance lapses) has `cap_id`,
        `error` and `lapses_at_ns` (wall time in ns, null when unknown);
        every other status has `error` (a refused call may add `failure`).
        The provider's answer is waited for up to the mesh node's
        `call_deadline_ms` (default 30000), its retries and any failover to
        an equivalent provider included; past it the invoke ends with
        "transport_error" naming the time-out.
        A paid call that ends after its payment and before the provider's
        answer keeps that payment: `unredeemed_payments()` lists its quote id
        and receipt, and the next `invoke` of the same capability presents it
        again instead of paying (a provider that had already redeemed it
        answers "denied" with its `failure` schematic).
        """
    def approve_payment(self, quote_id: str) -> str:
        """Approve a held payment quote under operator policy, resolving a
        prior `requires_payment_approval` so that the next `invoke`
        redeems it: {"status": "ok", "quote_id": ..., "changed": bool}, or
        {"status": "no_payment_policy", "error": ...} without a `payment_policy_path`, {"status": "error",
        "error": ...} when the spend-policy store fails. This is
        the operator's surface: the model-reachable `invoke` only ever
        requests approval.
        """
    def reject_payment(self, quote_id: str) -> str:
        """Reject (remove) a payment approval record: {"status": "ok",
        "quote_id": ..., "changed": bool}, `changed` telling whether a
        record existed; otherwise {"status": "no_payment_policy", "error": ...} without a `payment_policy_path`, {"status": "error",
        "error": ...} when the spend-policy store fails.
        """
    def pending_payments(self) -> str:
        """The quote ids awaiting approval, for a consent interface to
        render: {"status": "ok", "pending": [...]}; otherwise
        {"status": "no_payment_policy", "error": ...} without a `payment_policy_path`, {"status": "error",
        "error": ...} when the spend-policy store fails.
        """
    def spent_today(self, network: str, asset: str) -> str:
        """Today's reserved spend total for a (network, x402 asset) pair as
        the canonical atomic-amount string: {"status": "ok", "network": ...,
        "asset": ..., "spent": ...}; otherwise
        {"status": "no_payment_policy", "error": ...} without a `payment_policy_path`, {"status": "error",
        "error": ...} when the spend-policy store fails.
        """
    def unredeemed_payments(self) -> str:
        """The payments this gateway made for invocations that never got
        the provider's answer (the `invoke` was cancelled or timed out after
        paying): {"status": "ok", "payments": [{"cap_id": ..., "quote_id": ...,
        "receipt": {...}}, ...]}, oldest first. The next `invoke` of the
        same capability presents such a payment again instead of paying. A `receipt` holds `billing_event`
        (the provider's signed billing event), `quote_id` and `transaction` (or null).
        """
    @property
    def pin_store_path(self) -> str | None:
        """The pin store file this gateway reads, or None."""

@final
class AsyncCapabilityGateway(_pybind11_object):
    """The awaitable dual of `CapabilityGateway`: each method awaits the
    gateway operation on the mesh's own runtime (spawned there so that
    socket I/O stays on the right reactor) and resolves to the same
    structured JSON string.
    """

    def __init__(self, mesh: QelZere, pin_store_path: str | None = None, delegation_leaf: Identity | None = None,
                 delegation_chain: bytes | bytearray | Sequence[int] | None = None,
                 payment_policy_path: str | None = None, payment_profile: str | None = None,
                 payment_unsafe_mock_auto_allow: bool = False, payment_signer_address: str | None = None,
                 payment_signer: Callable[[str], str] | None = None, payment_signer_svm_address: str | None = None,
                 payment_signer_svm: Callable[[str], str] | None = None,
                 payment_signer_xrpl_address: str | None = None,
                 payment_signer_xrpl: Callable[[str], str] | None = None) -> None: ...
    def search(self, query: str) -> Future[str]:
        """Awaitable :meth:`CapabilityGateway.search`."""
    def describe(self, cap_id: str) -> Future[str]:
        """Awaitable :meth:`CapabilityGateway.describe`."""
    def invoke(self, cap_id: str, arguments_json: str = '{}') -> Future[str]:
        """Awaitable :meth:`CapabilityGateway.invoke`. Cancelling the future (or
        a time-out around it) after the payment of a paid call was made
        leaves that payment to `unredeemed_payments()`, which names its
        quote id and receipt; the next `invoke` of the same capability
        presents it again instead of paying.
        """
    def approve_payment(self, quote_id: str) -> Future[str]:
        """Awaitable :meth:`CapabilityGateway.approve_payment`."""
    def reject_payment(self, quote_id: str) -> Future[str]:
        """Awaitable :meth:`CapabilityGateway.reject_payment`."""
    def pending_payments(self) -> Future[str]:
        """Awaitable :meth:`CapabilityGateway.pending_payments`."""
    def spent_today(self, network: str, asset: str) -> Future[str]:
        """Awaitable :meth:`CapabilityGateway.spent_today`."""
    def unredeemed_payments(self) -> Future[str]:
        """Awaitable :meth:`CapabilityGateway.unredeemed_payments`."""
    @property
    def pin_store_path(self) -> str | None:
        """The pin store file this gateway reads, or None."""

def normalize_gpu_vendor(vendor: str) -> str:
    """The canonical lower-case name of a GPU vendor text: "nvidia", "amd",
    "intel", "apple", "qualcomm", or "unknown".
    """
def lower_mcp_tool(tool_json: str, server_version: str, credential_status: str,
                   substitutability: str = 'provider_local') -> str:
    """Lower one MCP `tools/list` entry (the JSON text of its object) into
    the mesh discovery shape: a compact JSON text with `tool_id` (the
    channel-safe service id), `mcp_name` (the name `tools/call` must
    use), `descriptor` and `bridge_metadata`. `credential_status` is one
    of "credentialed", "external_api", "unknown", "none";
    `substitutability` "provider_local" or "provider_equivalent".

    `descriptor` is the catalogue row `QelZere.list_tools` gives, with all its keys: `tool_id`,
    `name` (the MCP `title`, else its name), `version` (`server_version`, "0" when empty),
    `description`, `input_schema` and `output_schema` (compact JSON texts, the latter null when
    absent), `requires` ([]), `estimated_time_ms` (0), `stateless` and `streaming` (false), `tags`
    ([]), `pricing_terms` (null) and `node_count` (0). `bridge_metadata` maps five keys, each `tool::<tool_id>::` and a
    suffix, to their texts: `...::compat_tier` ("mcp_bridge"), `...::credential_status`,
    `...::substitutability`, `...::visibility` ("owner_only") and `...::invocation_scope`
    ("same_root_identity").
    """
def classify_mcp_server(program: str, args: Sequence[str], envs: Sequence[tuple[str, str]],
                        credential_override: str | None = None, force: bool = False) -> str:
    """The credential exposure of an MCP server from how it is launched:
    "credentialed" when an environment variable's name marks a secret
    (values are never read), "external_api" for a known outside
    server package, else "unknown". Detection never yields "none":
    only `credential_override="no-credentials"` with `force=True` does.
    `credential_override` is "detect", "credentialed" or
    "no-credentials".
    """

# ---- payments: the paid HTTP client, the payment provider and pricing terms -------------------------

__all__ += [
    "PaymentHttpClient",
    "AsyncPaymentHttpClient",
    "PaymentProvider",
    "build_pricing_terms",
]

@final
class PaymentHttpClient(_pybind11_object):
    """GET a URL, paying if the server demands it (HTTP 402 with an x402 offer); `fetch_paid`
    returns the status JSON and the raw body bytes.

    Constructed with the same payment keywords as `CapabilityGateway`, except that
    `payment_policy_path` is required: the spend-policy file is the whole gate for what this
    client pays. `identity` is an optional payer `Identity`; omitting it gives an ephemeral one.
    `destination_policy` is `public_only` (the default; correct whenever a fetch URL can be
    influenced by a model), `public_or_loopback` (a local x402 server) or `allow_private` (a
    self-hosted server on an internal network). `request_timeout_ms` bounds each request, body
    included (30000 by default). `max_per_call` is the cap, in atomic units, of a payment whose
    spend policy sets no `max_per_call`: 100000 (0.10 of a six-decimal asset such as USDC) unless
    given; a larger demand comes back as `requires_payment_approval`; `None` removes the cap.

    The server must answer `402` with an x402 v2 `PAYMENT-REQUIRED` header: base64 of
    `{"x402Version": 2, "accepts": [<entry>, ...]}`, each entry `scheme`, `network`, `amount`
    (atomic units, a string), `asset`, `payTo`, `maxTimeoutSeconds` and `extra`. The mock
    registry's test network is `"mock:qel"` with asset `"musd"` (scheme `"mock"`, no signer);
    `"exact"` on `"eip155:84532"` (Base Sepolia USDC, extra `{"name": "USDC", "version": "2"}`)
    or `"eip155:8453"` (Base USDC, extra `{"name": "USD Coin", "version": "2"}`) needs the EVM
    signer (`payment_signer_address`, `payment_signer`: given the EIP-712 typed data as JSON,
    returns the signature as 0x-hex). `payTo` must be an address of its network.

    The spend-policy file (JSON; a missing file is an empty policy that denies every real
    network): `{"defaults": {"max_per_call": "100", "max_per_day": "1000", "allowed_networks":
    ["mock:qel"], "allowed_assets": []}, "per_capability": {"x402-http/<host>": {...}},
    "counters": {}, "approvals": {}, "reservations": {}}`; limits are strings of atomic units,
    a real network is paid only when listed, a mock one pays without approval only under the
    `"dev_test"` profile (the default profile, `"production"`, holds it for approval). The last
    three members are the client's own records. A `"paid"` outcome carries `http_status`,
    `settlement` (base64 of the `PAYMENT-RESPONSE` JSON, or null) and, when the body could not be
    read after the server settled, `body_error`: a retry of the same URL then presents the same
    payment again instead of paying twice. See `examples/payments_http.py`.
    """

    def __init__(
        self,
        payment_policy_path: str,
        payment_profile: str | None = None,
        payment_unsafe_mock_auto_allow: bool = False,
        payment_signer_address: str | None = None,
        payment_signer: Callable[[str], str] | None = None,
        identity: Identity | None = None,
        destination_policy: str | None = None,
        request_timeout_ms: int = 30000,
        max_per_call: int | None = 100000,
    ) -> None:
        """A client that pays what the spend-policy file at `payment_policy_path` allows."""
    def fetch_paid(self, url: str) -> tuple[str, bytes]:
        """GET `url`, paying if the server answers `402`. Returns `(status_json, body)`: `status_json` is
        a JSON object whose member `status` is one of "fetched", "paid",
        "requires_payment_approval", "denied", "provider_refused" and "transport_error", with
        further members; `body` is the raw response bytes (empty for the outcomes without a body).
        Never raises for a payment outcome; releases the interpreter lock while in flight.

        The members by status: "fetched" has `http_status` (no payment was asked for); "paid" has
        `http_status`, `settlement` (the base64 of the validated `payment-response` JSON, or null) and,
        when the body could not be read after the payment settled, `body_error`; "requires_payment_approval"
        has `quote_id`, `policy_reason` and `approve_hint`; "denied" has `policy_reason`;
        "provider_refused" has `http_status` and `error`; "transport_error" has `error` and `retryable`.
        Members come in name order.
        """
    def approve_payment(self, quote_id: str) -> str:
        """Approve a payment this client held (a `requires_payment_approval` outcome's `quote_id`), so that
        the next `fetch_paid` of that resource pays it: {"status": "ok", "quote_id": ..., "changed":
        bool} (`changed` false when no such pending quote is held), or {"status": "error", "error": ...}
        when the spend-policy store fails. This is the operator's surface.
        """
    def pending_payments(self) -> str:
        """The payments this client holds for approval: {"status": "ok", "pending": [quote_id, ...]}, or
        {"status": "error", "error": ...} when the spend-policy store fails. Held quotes expire with
        their quote; approve one with `approve_payment`.
        """

@final
class AsyncPaymentHttpClient(_pybind11_object):
    """The awaitable dual of :class:`PaymentHttpClient`: `fetch_paid` is a coroutine resolving to
    the same `(status_json, body)` tuple.
    """

    def __init__(
        self,
        payment_policy_path: str,
        payment_profile: str | None = None,
        payment_unsafe_mock_auto_allow: bool = False,
        payment_signer_address: str | None = None,
        payment_signer: Callable[[str], str] | None = None,
        identity: Identity | None = None,
        destination_policy: str | None = None,
        request_timeout_ms: int = 30000,
        max_per_call: int | None = 100000,
    ) -> None: ...
    def fetch_paid(self, url: str) -> Future[tuple[str, bytes]]:
        """Awaitable :meth:`PaymentHttpClient.fetch_paid`."""
    def approve_payment(self, quote_id: str) -> Future[str]:
        """Awaitable :meth:`PaymentHttpClient.approve_payment`."""
    def pending_payments(self) -> Future[str]:
        """Awaitable :meth:`PaymentHttpClient.pending_payments`."""

@final
class PaymentProvider(_pybind11_object):
    """The supply side of payments on a mesh node: one payment engine behind a settlement backend,
    serving `qel.payments.quote.v1` and `qel.payments.pay.v1` for as long as the object lives,
    gating the priced tools it publishes and writing its billing log.

    Pass `facilitator_url` (https, or plain http to a loopback host) to settle for real, with an
    optional bearer `facilitator_auth_token`; or `unsafe_dev_mock_facilitator=True` to settle
    against the in-process mock, which moves no value (a warning line goes to standard error on
    every such construction); the mock settles only network `"mock:qel"`, asset `"musd"`,
    scheme `"mock"`. `state_path` is the engine's state file; `billing_log_path` the
    optional billing log. With `require_invocation_binding` (the default) a paid invocation must
    carry its invocation binding. A tool's pricing terms stay registered for as long as its
    publication lives: once it is stopped or withdrawn, the tool is neither quoted nor paid.

    `chain_rpc_url` (one Ethereum JSON-RPC URL, or a dict of CAIP-2 network id such as
    `"eip155:8453"` to URL) is where a settle whose answer was lost is looked up: the token's
    `authorizationState(from, nonce)` tells whether the payment's authorization was used (then it
    is booked, billed and served once) or expired unused (the quote is released). Without one, such
    a payment is answered "settlement unknown" until its authorization's validBefore and frozen
    after it if the facilitator still cannot confirm it. Each question has a 10 s deadline.
    With `test_networks=True` a provider behind a real facilitator quotes under the registry that
    holds the test networks (`registry_version` "qel-default-1"; author its terms with
    `production_registry=False`), to sell on e.g. `"eip155:84532"`.
    See `examples/payments_mesh.py`.
    """

    def __init__(
        self,
        mesh: QelZere,
        state_path: str,
        billing_log_path: str | None = None,
        facilitator_url: str | None = None,
        facilitator_auth_token: str | None = None,
        unsafe_dev_mock_facilitator: bool = False,
        require_invocation_binding: bool = True,
        chain_rpc_url: str | dict[str, str] | None = None,
        test_networks: bool = False,
    ) -> None: ...
    @property
    def provider_entity_id(self) -> bytes:
        """The node's 32-byte mesh entity id, which issues this provider's quotes: pass it to
        `build_pricing_terms` as `provider_entity_id`.
        """
    @property
    def registry_version(self) -> str:
        """The asset registry revision the engine quotes under: "qel-production-1" behind a
        facilitator, "qel-default-1" behind the mock. Author terms with `build_pricing_terms` using
        `production_registry=True` exactly when this reads "qel-production-1".
        """
    def pricing_terms(self, capability: str, requirements_json: str) -> str:
        """The canonical `qel.pricing.terms@1` JSON that prices `capability`, authored with this
        provider's entity id and registry revision, after checking that the settlement backend
        settles every entry's (scheme, network). `requirements_json` is the JSON array of x402
        `PaymentRequirements` that `build_pricing_terms` takes. Behind a facilitator this asks its
        `/supported`: call it when publishing, not per request. Raises `ValueError`. The keys as
        `build_pricing_terms` gives them: `accepts`, `asset_registry`, `capability`, `object` and `provider`.
        """
    def read_billing(self) -> list[str]:
        """The billing events of this provider's billing log, oldest first, each as the JSON text of
        one `qel.billing.event@1` record (the first event of each `billing_event_id` kept). An
        absent log gives `[]`. Raises `ValueError` without a configured `billing_log_path` and
        `RuntimeError` when the log cannot be read or holds an invalid record.

        Each record has, in this order, `object` ("qel.billing.event@1"), `billing_event_id`,
        `idempotency_key` (both 64 hex digits), `capability`, `invocation_id` (only when present), `quote_id`,
        `transaction` and `verification_ref` (each only when present), `payer` and `payee` (entity
        ids in hex), `network`, `asset`, `amount` (atomic units as a decimal string), `occurred_at_ns` and
        `signature` (the payee's, in hex, when signed), then any further members the record was written with.
        """
    def frozen_quotes(self) -> list[str]:
        """The quotes this provider froze, for its operator: nothing serves against them, and when a settle
        was asked the payer's money may have moved with no service for it (without `chain_rpc_url`, a
        settle whose answer was lost is frozen once its authorization has expired). Each is the JSON text
        of one object: `quote_id`, `capability`, `payer` (entity id, hex), `frozen` (the reason),
        `settle_asked`, `network`, `asset` and `amount` (atomic units), `authorization` (`from`, `nonce`,
        `token`, `valid_before` of an exact-EVM payment) and `what_to_do`, which says how to find out
        whether the payer paid and what to do then. Raises `RuntimeError` when the state cannot be read.
        """
    def publish_paid_tools(
        self,
        tools: Sequence[tuple[str, str | None, str]],
        callback: Callable[[str, str], Awaitable[str | tuple[str, bool] | tuple[str, int]]],
        pricing: dict[str, str],
        version: str = "",
        owner_origin: int | None = None,
        allow_any_caller: bool = False,
    ) -> LocalPublicationHandle:
        """Publish this node's own tools like `QelZere.publish_tools`, every one priced and served only
        behind this provider's payment gate: a tool runs once a quote that this provider issued and
        settled is redeemed, at most once per quote.

        `pricing` maps each tool name to its `qel.pricing.terms@1` JSON (from `pricing_terms` or
        `build_pricing_terms`); an empty map, or a tool without an entry, is refused (use
        `QelZere.publish_tools` for free tools), and a key that names no tool fails the publication.
        `tools`, `callback`, `version`, `owner_origin` and `allow_any_caller` are those of
        `QelZere.publish_tools`. Returns the LocalPublicationHandle that keeps the tools published.
        """

def build_pricing_terms(
    provider_entity_id: bytes | bytearray | Sequence[int],
    capability: str,
    requirements_json: str,
    production_registry: bool = False,
) -> str:
    """Author the canonical `qel.pricing.terms@1` JSON string that prices a capability, to hand to
    the priced publish path or to announce at discovery.

    `provider_entity_id` is the node's 32-byte mesh entity id (`zere.entity_id`), the identity
    that will issue quotes for these terms; only the public id crosses, never keys.
    `requirements_json` is a JSON array of x402 `PaymentRequirements` objects (`scheme`,
    `network`, `amount`, `asset`, `payTo`, `maxTimeoutSeconds`, optional `extra`, in the x402
    camel-case wire names), one entry per acceptable (scheme, network, asset). Returns the
    canonical, byte-preserved terms string; raises `ValueError` on a bad entity id, malformed
    JSON or an empty list.

    `production_registry` must match the provider that will quote these terms: a
    `PaymentProvider` built with a real `facilitator_url` quotes under the production registry
    revision, which drops the mock asset and the test networks, so its announced terms must be
    authored with `True`. Announcing one revision while quoting under another leaves discovery
    metadata naming a registry the backend does not use, and a payer that picks an entry from it
    is refused with nothing to fall back to. Prefer `PaymentProvider.pricing_terms` whenever a
    provider exists: it takes both values from the engine. This function serves authoring
    without a provider (a discovery tool, a test fixture); its default `False` is wrong for
    anyone with a real facilitator who does not pass the flag.

    The terms object has the keys, in name order, `accepts` (per entry the base64 of its JSON text exactly as
    given), `asset_registry` ({"version", "hash"} of the registry revision), `capability`, `object`
    ("qel.pricing.terms@1") and `provider` (the entity id in lower-case hex).
    """
