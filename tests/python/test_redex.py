"""The RedEX manager and file classes: open_file's checks in order with their texts, appends and
batches, range reads, close, persistence across managers, and the event values."""

import os

import pytest
import xxhash

from qel import _qel as Z


def redex_error(text):
    return pytest.raises(Z.RedexError, match="^" + text.replace("(", "\\(").replace(")", "\\)")
                         .replace(".", "\\.").replace("*", "\\*").replace("[", "\\[") + "$")


OPEN_ERRORS = [
    ({"fsync_every_n": 0}, "fsync_every_n must be > 0"),
    ({"fsync_every_n": 0, "fsync_interval_ms": 5}, "fsync_every_n and fsync_interval_ms are mutually exclusive"),
    ({"fsync_interval_ms": 0}, "fsync_interval_ms must be > 0"),
    ({"replication_heartbeat_ms": 500, "replication_factor": 3},
     "replication: replication_factor specified without replication=True; set replication=True to opt the "
     "channel in, or remove the kwarg"),
    ({"replication_budget_fraction": 0.5},
     "replication: replication_budget_fraction specified without replication=True; set replication=True to opt "
     "the channel in, or remove the kwarg"),
    ({"replication": True, "replication_factor": 300}, "replication_factor must fit in u8 (got 300)"),
    ({"replication": True, "replication_factor": 255},
     "replication config invalid: replication factor 255 above maximum 16"),
    ({"replication": True, "replication_factor": 0}, "replication config invalid: replication factor 0 below minimum 1"),
    ({"replication": True, "replication_placement": "pinned"},
     "replication_pinned_nodes required when replication_placement = 'pinned'"),
    ({"replication": True, "replication_placement": "pinned", "replication_pinned_nodes": []},
     "replication_pinned_nodes must be non-empty when replication_placement = 'pinned'"),
    ({"replication": True, "replication_placement": "pinned", "replication_pinned_nodes": list(range(1, 18))},
     "replication config invalid: PlacementStrategy::Pinned has 17 nodes; ceiling is 16"),
    ({"replication": True, "replication_placement": "pinned", "replication_pinned_nodes": [5, 5]},
     "replication config invalid: PlacementStrategy::Pinned contains duplicate NodeId 0x5"),
    ({"replication": True, "replication_placement": "pinned", "replication_pinned_nodes": [1],
      "replication_leader_pinned": 2}, "replication_leader_pinned 2 is not in replication_pinned_nodes"),
    ({"replication": True, "replication_placement": "Pinned"},
     "unknown replication_placement \"Pinned\"; expected 'standard', 'pinned', or 'colocation_strict'"),
    ({"replication": True, "replication_on_under_capacity": "drop"},
     "unknown replication_on_under_capacity \"drop\"; expected 'withdraw' or 'evict_oldest'"),
    ({"persistent": True}, "open_file: channel error: config.persistent=true needs a manager with a persistent directory"),
    ({"replication": True}, "open_file: channel error: RedexFileConfig::replication requires "
                            "Redex::enable_replication(mesh)"),
]


@pytest.mark.parametrize("kwargs,text", OPEN_ERRORS)
def test_open_file_refusals(kwargs, text):
    with redex_error(text):
        Z.Redex().open_file("a/b", **kwargs)


def test_open_file_arguments_and_reopen():
    r = Z.Redex()
    with pytest.raises(Z.RedexError, match="^invalid channel name"):
        r.open_file("Bad Name")
    with pytest.raises(OverflowError):
        Z.Redex().open_file("a/b", replication=True, replication_factor=2**32)
    with pytest.raises(TypeError):
        r.open_file("a/b", True)  # everything after the name is keyword-only
    # None is the same as leaving a keyword out.
    f = r.open_file(name="a/b", replication_factor=None, fsync_every_n=None, retention_max_age_ms=2**64 - 1)
    f.append(b"one")
    again = r.open_file("a/b", retention_max_events=1)  # the first open's settings stay
    again.append(b"two")
    assert len(f) == len(again) == 2
    with redex_error("open_file: channel error: reopen of 'a/b' specified a replication config; the original "
                     "opened without replication"):
        mesh_redex = r
        from zere_support import node
        n = node()
        try:
            mesh_redex.enable_replication(n)
            mesh_redex.open_file("a/b", replication=True)
        finally:
            n.shutdown()
    assert repr(r) == "Redex(local)"
    assert repr(Z.Redex("C:\\data\\\"q\"")) == 'Redex(persistent_dir="C:\\\\data\\\\\\"q\\"")'


def test_appends_batches_and_reads():
    f = Z.Redex().open_file("log/one")
    assert (f.append(b"a"), f.append(b"bb")) == (0, 1)
    with pytest.raises(TypeError):
        f.append(bytearray(b"x"))
    assert f.append_batch([b"c", bytearray(b"dd"), [1, 2, 3]]) == 2
    assert f.append_batch([]) is None and len(f) == 5
    with pytest.raises(TypeError):
        f.append_batch("abc")
    with pytest.raises(OverflowError):
        f.append_batch([[256]])
    events = f.read_range(2, 5)
    assert [e.seq for e in events] == [2, 3, 4] and [e.payload for e in events] == [b"c", b"dd", b"\x01\x02\x03"]
    assert f.read_range(5, 5) == [] and f.read_range(9, 3) == []
    assert len(f.read_range(0, 2**64 - 1)) == 5
    with pytest.raises(OverflowError):
        f.read_range(-1, 3)
    e = events[0]
    assert events[2].payload is not events[2].payload  # a new bytes object on every read
    assert e.checksum == xxhash.xxh3_64_intdigest(b"c") & 0x0FFFFFFF
    assert repr(e) == f"RedexEvent(seq=2, payload=<1 bytes>, checksum=0x{e.checksum:08x}, is_inline={str(e.is_inline).lower()})"
    assert f.sync() is None  # heap only: nothing to flush


def test_close():
    f = Z.Redex().open_file("log/closed")
    f.append(b"kept")
    assert f.close() is None and f.close() is None
    with redex_error("append: file closed"):
        f.append(b"x")
    with redex_error("append_batch: file closed"):
        f.append_batch([])  # closed is checked before empty
    assert len(f) == 1 and f.read_range(0, 10)[0].payload == b"kept"


def test_persistent_file_replays_in_a_new_manager(tmp_path):
    r = Z.Redex(str(tmp_path))
    f = r.open_file("store/events", persistent=True, fsync_every_n=1)
    payloads = [os.urandom(n) for n in (0, 3, 100, 5000)]
    for p in payloads:
        f.append(p)
    f.sync()
    f.close()
    again = Z.Redex(str(tmp_path)).open_file("store/events", persistent=True)
    assert [e.payload for e in again.read_range(0, 100)] == payloads
    assert again.append(b"next") == len(payloads)
    again.close()


def test_replication_metrics_on_a_fresh_manager():
    r = Z.Redex()
    assert r.replication_runtime_count() == 0 and r.replication_prometheus_text() == ""
    with pytest.raises(TypeError):
        r.enable_replication(5)
