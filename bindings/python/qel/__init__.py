"""qel: an in-process sharded event bus with pluggable storage adapters."""

from . import _qel
from ._qel import *  # noqa: F401,F403

__all__ = list(_qel.__all__)
