"""qel: an in-process sharded event bus with pluggable storage adapters.

Everything comes from the native module qel._qel; see `help(qel.Qel)`. The blocking methods of Qel
(poll, flush, shutdown and the constructor) release the interpreter lock while they wait, so under
asyncio run them in a worker thread: `await asyncio.to_thread(bus.poll, 100)`.
"""

from . import _qel
from ._qel import *  # noqa: F401,F403

# The version of the native library, as qel_version() of libqel.so reports it.
__version__ = "0.36.0"

__all__ = list(_qel.__all__)
