"""qel: an in-process sharded event bus with pluggable storage adapters, and an encrypted mesh.

Everything comes from the native module qel._qel; see `help(qel.Qel)` and `help(qel.QelZere)`. The
blocking methods of Qel (poll, flush, shutdown and the constructor) release the interpreter lock while
they wait, so under asyncio run them in a worker thread: `await asyncio.to_thread(bus.poll, 100)`;
the mesh node has awaitable twins (AsyncQelZere, AsyncQelStream).
"""

from ._qel import (
    AsyncQelStream,
    AsyncQelZere,
    AsyncToolWatchIter,
    BackpressureError,
    ChannelAuthError,
    ChannelError,
    IdentityError,
    IngestResult,
    NotConnectedError,
    PollResponse,
    Qel,
    QelKeypair,
    QelStream,
    QelStreamStats,
    QelZere,
    RedisStreamDedup,
    Stats,
    StoredEvent,
    SubnetProvisionError,
    TokenError,
    generate_qel_keypair,
)

# The version of the native library, as qel_version() of libqel.so reports it.
__version__ = "0.36.0"

# The names of qel._qel, in its registration order (a test checks that the two lists agree).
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
    "IdentityError",
    "TokenError",
    "SubnetProvisionError",
    "AsyncToolWatchIter",
]
