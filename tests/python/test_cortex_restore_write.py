"""A QelDb reopened from a snapshot in a fresh process (in memory: its channels start empty) takes new
writes into the restored state: a write after the restore is waited for and then listed."""

import os
import tempfile

from child_support import run_child


def test_write_after_restore_in_a_fresh_process():
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "bundle")
        status, out, err = run_child(
            f"""
            from qel import QelDb
            db = QelDb.open(origin_hash=77, with_tasks=True)
            seq = 0
            for i in (1, 2, 3, 4, 5):
                seq = db.tasks.create(i, "t%d" % i, i)
            seq = db.tasks.delete(4)
            db.tasks.wait_for_seq(seq)
            open({path!r}, "wb").write(db.snapshot())
            """,
            timeout=60,
        )
        assert status == 0, out + err
        status, out, err = run_child(
            f"""
            from qel import QelDb
            bundle = open({path!r}, "rb").read()
            for round in range(2):
                db = QelDb.open_from_snapshot(bundle, origin_hash=77, with_tasks=True)
                ids = [t.id for t in db.tasks.list_tasks(order_by="id_asc")]
                assert ids == ([1, 2, 3, 5] if round == 0 else [1, 2, 3, 5, 6]), ids
                seq = db.tasks.create(6, "zeta", 6)
                db.tasks.wait_for_seq(seq)
                ids = [t.id for t in db.tasks.list_tasks(order_by="id_asc")]
                assert ids == [1, 2, 3, 5, 6], ids
                assert [t.title for t in db.tasks.list_tasks(order_by="id_asc")][-1] == "zeta"
                # the next round restores what this one wrote, and writes again
                bundle = db.snapshot()
                db.close()
            """,
            timeout=60,
        )
        assert status == 0, out + err
