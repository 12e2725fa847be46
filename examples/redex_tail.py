"""RedEX: an append-only event log in a folder, read back by a live tail and again after a reopen.

A tail started on a second thread sees the entries already in the file first, then each new append as
it happens. Closing the file ends the tail; a new manager over the same folder replays what was written.

Run with PYTHONPATH=<build>/python: python3 examples/redex_tail.py [folder]
"""

import sys
import tempfile
import threading

from qel import Redex

folder = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="qel-redex-")
log = Redex(persistent_dir=folder).open_file("demo/orders", persistent=True, fsync_every_n=1)
log.append(b"order 1: two apples")  # in the file before the tail starts

seen = []
tail = log.tail(0)  # from sequence 0: the backfill, then live appends
reader = threading.Thread(target=lambda: seen.extend(ev.payload for ev in tail))
reader.start()
for text in (b"order 2: a pear", b"order 3: five plums"):
    print(f"appended seq {log.append(text)}: {text.decode()}")
log.close()  # ends the tail once it has delivered what it holds
reader.join(timeout=10)
print("the tail saw:", [p.decode() for p in seen])

again = Redex(persistent_dir=folder).open_file("demo/orders", persistent=True)
print(f"reopened {folder}: {len(again)} entries,", [e.payload.decode() for e in again.read_range(0, 10)])
again.close()
