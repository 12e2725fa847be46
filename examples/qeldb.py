"""QelDb: the tasks and memories models of one origin opened together, in a folder, with a snapshot.

The database is written, snapshotted (one opaque bundle of both models), closed and opened again from
the same folder in this process: a closed database holds no lock on its folder. The bundle restores
the models into a fresh in-memory database too.

Run with PYTHONPATH=<build>/python: python3 examples/qeldb.py [folder]
"""

import sys
import tempfile

from qel import QelDb

folder = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="qel-db-")
opts = dict(origin_hash=0x42, persistent_dir=folder, persistent=True, with_tasks=True, with_memories=True)

db = QelDb.open(**opts)
tasks, memories = db.tasks, db.memories
tasks.create(1, "water the plants", 1)
tasks.wait_for_seq(tasks.create(2, "call the plumber", 2))
memories.wait_for_seq(memories.store(1, "the plumber is called Ada", ["home"], "notes", 3))
bundle = db.snapshot()
db.close()  # `tasks` and `memories` are closed adapters now; the folder is free
print(f"wrote 2 tasks and 1 memory under {folder}; snapshot of {len(bundle)} bytes")

again = QelDb.open(**opts)  # the same folder, the same process: replayed from disk
print("reopened:", sorted(t.title for t in again.tasks.list_tasks()),
      [m.content for m in again.memories.list_memories()])
again.close()

restored = QelDb.open_from_snapshot(bundle, origin_hash=0x42, with_tasks=True, with_memories=True)
print("from the snapshot:", sorted(t.title for t in restored.tasks.list_tasks()))
restored.close()
