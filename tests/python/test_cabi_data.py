"""libqel.so as a ctypes caller sees it: the cortex (tasks, memories, watches, tails, the combined
database), workflow, trigger, blob registry and blob fetch exports declared by hand, checked against
qel.h, and driven through short scenarios (with a ctypes callback adapter)."""

import ctypes as C
import json
import re

import pytest
from cabi_support import ROOT, find_lib, load, take_text

LIB_PATH = find_lib()
pytestmark = pytest.mark.skipif(LIB_PATH is None, reason="libqel.so is not built")

P = C.c_void_p
PP = C.POINTER(P)
I32, U32, U64, SZ = C.c_int32, C.c_uint32, C.c_uint64, C.c_size_t
U64P, SZP, I32P, U32P = C.POINTER(U64), C.POINTER(SZ), C.POINTER(I32), C.POINTER(U32)

STORE_FN = C.CFUNCTYPE(I32, P, C.c_char_p, P, U64, P, SZ)
FETCH_FN = C.CFUNCTYPE(I32, P, C.c_char_p, P, U64, PP, SZP)
FETCH_RANGE_FN = C.CFUNCTYPE(I32, P, C.c_char_p, P, U64, U64, U64, PP, SZP)
EXISTS_FN = C.CFUNCTYPE(I32, P, C.c_char_p, P, U64, I32P)
FREE_FN = C.CFUNCTYPE(None, P, P, SZ)


class BlobCallbacks(C.Structure):
    _fields_ = [("store", STORE_FN), ("fetch", FETCH_FN), ("fetch_range", FETCH_RANGE_FN),
                ("exists", EXISTS_FN), ("free_buffer", FREE_FN)]


class StatusCounts(C.Structure):
    _fields_ = [(name, U64) for name in ("submitted", "running", "waiting", "blocked", "done", "failed")]


# name: (result, [arguments])
EXPORTS = {
    "qel_free_string": (None, [P]),
    "qel_redex_new": (P, [C.c_char_p]),
    "qel_redex_free": (None, [P]),
    "qel_redex_open_file": (I32, [P, C.c_char_p, C.c_char_p, PP]),
    "qel_redex_file_append": (I32, [P, C.c_char_p, SZ, U64P]),
    "qel_redex_file_close": (I32, [P]),
    "qel_redex_file_free": (None, [P]),
    "qel_tasks_adapter_open": (I32, [P, U64, C.c_int, PP]),
    "qel_memories_adapter_open": (I32, [P, U64, C.c_int, PP]),
    "qel_tasks_adapter_close": (I32, [P]),
    "qel_memories_adapter_close": (I32, [P]),
    "qel_tasks_adapter_free": (None, [P]),
    "qel_memories_adapter_free": (None, [P]),
    "qel_tasks_wait_for_seq": (I32, [P, U64, U32]),
    "qel_memories_wait_for_seq": (I32, [P, U64, U32]),
    "qel_tasks_wait_for_token": (I32, [P, U64, U64, U32]),
    "qel_memories_wait_for_token": (I32, [P, U64, U64, U32]),
    "qel_memories_store": (I32, [P, C.c_char_p, U64P]),
    "qel_memories_retag": (I32, [P, C.c_char_p, U64P]),
    "qel_memories_pin": (I32, [P, U64, U64, U64P]),
    "qel_memories_unpin": (I32, [P, U64, U64, U64P]),
    "qel_memories_delete": (I32, [P, U64, U64P]),
    "qel_memories_list": (I32, [P, C.c_char_p, PP, SZP]),
    "qel_tasks_create": (I32, [P, U64, C.c_char_p, U64, U64P]),
    "qel_tasks_rename": (I32, [P, U64, C.c_char_p, U64, U64P]),
    "qel_tasks_complete": (I32, [P, U64, U64, U64P]),
    "qel_tasks_delete": (I32, [P, U64, U64P]),
    "qel_tasks_list": (I32, [P, C.c_char_p, PP, SZP]),
    "qel_tasks_snapshot_and_watch": (I32, [P, C.c_char_p, PP, SZP, PP]),
    "qel_memories_snapshot_and_watch": (I32, [P, C.c_char_p, PP, SZP, PP]),
    "qel_tasks_watch_next": (I32, [P, U32, PP, SZP]),
    "qel_memories_watch_next": (I32, [P, U32, PP, SZP]),
    "qel_redex_file_tail": (I32, [P, U64, PP]),
    "qel_redex_tail_next": (I32, [P, U32, PP, SZP]),
    "qel_tasks_watch_free": (None, [P]),
    "qel_memories_watch_free": (None, [P]),
    "qel_redex_tail_free": (None, [P]),
    "qel_qeldb_open": (I32, [P, C.c_char_p, PP]),
    "qel_qeldb_tasks": (I32, [P, PP]),
    "qel_qeldb_memories": (I32, [P, PP]),
    "qel_qeldb_close": (I32, [P]),
    "qel_qeldb_free": (None, [P]),
    "qel_qeldb_snapshot": (I32, [P, PP, SZP]),
    "qel_qeldb_free_bundle": (None, [P, SZ]),
    "qel_qeldb_open_from_snapshot": (I32, [P, C.c_char_p, C.c_char_p, SZ, PP]),
    "qel_workflow_adapter_open": (I32, [P, U64, I32, PP]),
    "qel_workflow_open_from_snapshot": (I32, [P, U64, I32, C.c_char_p, SZ, U64, I32, PP]),
    "qel_workflow_snapshot": (I32, [P, C.c_char_p, SZ, SZP, U64P, I32P]),
    "qel_workflow_adapter_free": (None, [P]),
    "qel_workflow_submit": (I32, [P, U64, U64P]),
    "qel_workflow_start": (I32, [P, U64, U64P]),
    "qel_workflow_wait": (I32, [P, U64, U64P]),
    "qel_workflow_block": (I32, [P, U64, U64P]),
    "qel_workflow_complete": (I32, [P, U64, U64P]),
    "qel_workflow_fail": (I32, [P, U64, U64P]),
    "qel_workflow_advance": (I32, [P, U64, U64P]),
    "qel_workflow_retry": (I32, [P, U64, U64P]),
    "qel_workflow_delete": (I32, [P, U64, U64P]),
    "qel_workflow_request_cancel": (I32, [P, U64, U64P]),
    "qel_workflow_link": (I32, [P, U64, U64, U64P]),
    "qel_workflow_fan_out": (I32, [P, P, U64P]),
    "qel_workflow_get": (I32, [P, U64, I32P, U32P, I32P, U32P]),
    "qel_workflow_is_cancel_requested": (I32, [P, U64, I32P]),
    "qel_workflow_status_counts": (I32, [P, C.POINTER(StatusCounts)]),
    "qel_workflow_subtree": (I32, [P, U64, U64P, SZ, SZP]),
    "qel_workflow_try_join": (I32, [P, P, I32P, U64P, U64P, SZ, SZP]),
    "qel_workflow_wait_for_seq": (I32, [P, U64, U32]),
    "qel_shard_group_new": (I32, [U64P, SZ, U64, PP]),
    "qel_shard_group_free": (None, [P]),
    "qel_trigger_engine_new": (I32, [P, PP]),
    "qel_trigger_engine_free": (None, [P]),
    "qel_trigger_arm_after_task": (I32, [P, U64, I32, U64]),
    "qel_trigger_arm_after_terminal": (I32, [P, U64, I32, U64]),
    "qel_trigger_arm_at_tick": (I32, [P, U64, I32, U64]),
    "qel_trigger_arm_if_result": (I32, [P, U64, C.c_char_p, C.c_char_p, I32, U64]),
    "qel_trigger_armed_count": (I32, [P, U64P]),
    "qel_trigger_record_result": (I32, [P, U64, C.c_char_p, C.c_char_p]),
    "qel_trigger_on_task_change": (I32, [P, U64, U64, I32P, U64P, SZ, SZP]),
    "qel_trigger_on_tick": (I32, [P, U64, I32P, U64P, SZ, SZP]),
    "qel_blob_register_fs_adapter": (I32, [C.c_char_p, C.c_char_p]),
    "qel_blob_unregister_adapter": (I32, [C.c_char_p]),
    "qel_blob_adapter_registered": (I32, [C.c_char_p]),
    "qel_blob_register_callback_adapter": (I32, [C.c_char_p, C.POINTER(BlobCallbacks), P]),
    "qel_fetch_blob": (I32, [P, U64, C.c_char_p, PP, SZP]),
    "qel_fetch_blob_discovered": (I32, [P, C.c_char_p, PP, SZP]),
    "qel_blob_free_buffer": (None, [P, C.c_int64]),
    "qel_blob_publish": (I32, [C.c_char_p, C.c_char_p, C.c_char_p, SZ, PP, SZP]),
    "qel_blob_resolve": (I32, [C.c_char_p, C.c_char_p, SZ, PP, SZP]),
    "qel_zere_blob_adapter_new": (P, [P, C.c_char_p, I32, C.c_char_p]),
    "qel_zere_blob_adapter_store": (I32, [P, C.c_char_p, SZ, C.c_char_p, SZ]),
    "qel_zere_blob_adapter_fetch": (I32, [P, C.c_char_p, SZ, PP, SZP]),
    "qel_zere_blob_adapter_exists": (I32, [P, C.c_char_p, SZ, I32P]),
    "qel_zere_blob_adapter_free": (None, [P]),
    "qel_zere_blob_adapter_overflow_enabled": (I32, [P]),
    "qel_zere_blob_adapter_set_overflow_enabled": (I32, [P, I32]),
    "qel_zere_blob_adapter_overflow_active": (I32, [P]),
    "qel_zere_blob_adapter_overflow_config": (P, [P]),
    "qel_zere_blob_adapter_set_overflow_config": (I32, [P, C.c_char_p]),
    "qel_zere_blob_adapter_prometheus_text": (P, [P]),
    "qel_serve_blob_transfer": (I32, [P, P]),
    "qel_dir_manifest_read": (I32, [P, U64, C.c_char_p, SZ, PP, SZP]),
    "qel_fetch_dir": (I32, [P, U64, C.c_char_p, SZ, C.c_char_p, U64P, U64P]),
    "qel_store_dir": (I32, [P, C.c_char_p, PP, SZP]),
    "qel_transport_free_buffer": (None, [P, C.c_int64]),
}

OURS = [name for name in EXPORTS if re.match(
    r"qel_(tasks|memories|qeldb|workflow|trigger|blob|fetch|redex_file_tail|redex_tail|zere_blob_adapter|serve_blob|"
    r"dir_manifest|store_dir)", name)]


@pytest.fixture(scope="module")
def lib():
    return load(LIB_PATH, EXPORTS)


def test_declarations_match_the_header():
    header = (ROOT / "include" / "qel.h").read_text()
    protos = {m.group(1): m.group(2) for m in re.finditer(r"QEL_EXPORT[^;(]*?\b(qel_\w+)\s*\(([^)]*)\)", header)}
    for name in OURS:
        assert name in protos, name
        params = [p for p in protos[name].split(",") if p.strip() and p.strip() != "void"]
        assert len(params) == len(EXPORTS[name][1]), name


def _list(lib, fn, handle, filt):
    out, n = P(), SZ()
    assert fn(handle, filt, C.byref(out), C.byref(n)) == 0
    return json.loads(take_text(lib, out))


def test_models_watches_and_tails(lib):
    redex = lib.qel_redex_new(None)
    tasks, mems = P(), P()
    assert lib.qel_tasks_adapter_open(redex, 5, 0, C.byref(tasks)) == 0
    assert lib.qel_memories_adapter_open(redex, 5, 0, C.byref(mems)) == 0
    seq = U64()
    assert lib.qel_tasks_create(tasks, 1, "Ship it".encode(), 10, C.byref(seq)) == 0
    assert lib.qel_tasks_wait_for_token(tasks, 5, seq.value, 2000) == 0
    assert lib.qel_tasks_wait_for_token(tasks, 6, seq.value, 0) == -104
    assert _list(lib, lib.qel_tasks_list, tasks, b'{"title_contains":"SHIP"}') == [
        {"id": 1, "title": "Ship it", "status": "pending", "created_ns": 10, "updated_ns": 10}]
    body = json.dumps({"id": 2, "content": "Grüße", "tags": ["x"], "source": "py", "now_ns": 3}).encode()
    assert lib.qel_memories_store(mems, body, C.byref(seq)) == 0
    assert lib.qel_memories_wait_for_seq(mems, seq.value, 0) == 0
    rows = _list(lib, lib.qel_memories_list, mems, "{\"content_contains\":\"GRÜ\"}".encode())
    assert [r["id"] for r in rows] == [2]

    out, n, watch = P(), SZ(), P()
    assert lib.qel_memories_snapshot_and_watch(mems, None, C.byref(out), C.byref(n), C.byref(watch)) == 0
    assert json.loads(take_text(lib, out))[0]["id"] == 2
    assert lib.qel_memories_watch_next(watch, 30, C.byref(out), C.byref(n)) == 1 and not out.value
    assert lib.qel_memories_pin(mems, 2, 4, C.byref(seq)) == 0
    assert lib.qel_memories_watch_next(watch, 5000, C.byref(out), C.byref(n)) == 0
    assert json.loads(take_text(lib, out))[0]["pinned"] is True
    lib.qel_memories_watch_free(watch)
    assert lib.qel_memories_watch_next(watch, 10, C.byref(out), C.byref(n)) == -8
    # A tasks handle is not a stream handle, nor a memories handle.
    assert lib.qel_memories_watch_next(tasks, 10, C.byref(out), C.byref(n)) == -1
    assert lib.qel_memories_store(tasks, body, C.byref(seq)) == -1

    f, tail = P(), P()
    assert lib.qel_redex_open_file(redex, b"py/tail", None, C.byref(f)) == 0
    assert lib.qel_redex_file_append(f, b"\x01\x02", 2, C.byref(seq)) == 0
    assert lib.qel_redex_file_tail(f, 0, C.byref(tail)) == 0
    assert lib.qel_redex_tail_next(tail, 1000, C.byref(out), C.byref(n)) == 0
    assert json.loads(take_text(lib, out))["payload_hex"] == "0102"
    assert lib.qel_redex_file_close(f) == 0
    assert lib.qel_redex_tail_next(tail, 1000, C.byref(out), C.byref(n)) == 2
    lib.qel_redex_tail_free(tail)
    lib.qel_redex_file_free(f)
    for h in (tasks, mems):
        assert lib.qel_tasks_adapter_close(h) == 0
        lib.qel_memories_adapter_free(h)
    lib.qel_redex_free(redex)


def test_database_bundle_round_trip(lib):
    redex = lib.qel_redex_new(None)
    db = P()
    config = b'{"origin_hash":9,"with_tasks":true}'
    assert lib.qel_qeldb_open(redex, config, C.byref(db)) == 0
    tasks = P()
    assert lib.qel_qeldb_tasks(db, C.byref(tasks)) == 0
    mems = P()
    assert lib.qel_qeldb_memories(db, C.byref(mems)) == -102 and not mems.value
    seq = U64()
    assert lib.qel_tasks_create(tasks, 3, b"kept", 1, C.byref(seq)) == 0
    assert lib.qel_tasks_wait_for_seq(tasks, seq.value, 0) == 0
    bundle, n = P(), SZ()
    assert lib.qel_qeldb_snapshot(db, C.byref(bundle), C.byref(n)) == 0
    raw = C.string_at(bundle, n.value)
    assert raw[0] == 1 and raw[-1] == 0
    restored = P()
    assert lib.qel_qeldb_open_from_snapshot(redex, config, raw, len(raw), C.byref(restored)) == 0
    lib.qel_qeldb_free_bundle(bundle, n)
    again = P()
    assert lib.qel_qeldb_tasks(restored, C.byref(again)) == 0
    assert [r["id"] for r in _list(lib, lib.qel_tasks_list, again, None)] == [3]
    assert lib.qel_qeldb_open_from_snapshot(redex, config, b"\x01", 1, C.byref(restored)) == -102
    for h in (tasks, again):
        lib.qel_tasks_adapter_free(h)
    lib.qel_qeldb_free(db)
    assert lib.qel_qeldb_close(db) == -8
    lib.qel_redex_free(redex)


def test_workflow_and_triggers(lib):
    redex = lib.qel_redex_new(None)
    wf = P()
    assert lib.qel_workflow_adapter_open(redex, 1, 0, C.byref(wf)) == 0
    seq = U64()
    for fn in (lib.qel_workflow_submit, lib.qel_workflow_start):
        assert fn(wf, 10, C.byref(seq)) == 0
    engine = P()
    assert lib.qel_trigger_engine_new(wf, C.byref(engine)) == 0
    assert lib.qel_trigger_arm_after_task(engine, 10, 0, 11) == 0
    assert lib.qel_trigger_arm_after_task(engine, 10, 2, 11) == -101
    assert lib.qel_workflow_complete(wf, 10, C.byref(seq)) == 0
    assert lib.qel_workflow_wait_for_seq(wf, seq.value, 5000) == 0
    kinds, ids, count = (I32 * 4)(), (U64 * 4)(), SZ()
    assert lib.qel_trigger_on_task_change(engine, 10, 0, kinds, ids, 4, C.byref(count)) == 0
    assert count.value == 1 and kinds[0] == 0 and ids[0] == 11
    counts = StatusCounts()
    assert lib.qel_workflow_status_counts(wf, C.byref(counts)) == 0
    assert counts.done == 1
    shards = (U64 * 1)(10)
    group = P()
    assert lib.qel_shard_group_new(shards, 1, 20, C.byref(group)) == 0
    kind, failed_count = I32(), SZ()
    assert lib.qel_workflow_try_join(wf, group, C.byref(kind), C.byref(seq), None, 0, C.byref(failed_count)) == 0
    assert kind.value == 0 and seq.value > 0
    length, last, has = SZ(), U64(), I32()
    assert lib.qel_workflow_snapshot(wf, None, 0, C.byref(length), C.byref(last), C.byref(has)) == 0
    blob = C.create_string_buffer(length.value)
    assert lib.qel_workflow_snapshot(wf, blob, length, C.byref(length), C.byref(last), C.byref(has)) == 0
    lib.qel_shard_group_free(group)
    lib.qel_trigger_engine_free(engine)
    assert lib.qel_trigger_armed_count(engine, C.byref(seq)) == -8
    lib.qel_workflow_adapter_free(wf)
    lib.qel_redex_free(redex)


def test_blob_registry_with_a_ctypes_callback_adapter(lib):
    calls = []
    table = BlobCallbacks(STORE_FN(lambda *a: calls.append("store") or 0),
                          FETCH_FN(lambda *a: -113), FETCH_RANGE_FN(lambda *a: -113),
                          EXISTS_FN(lambda *a: 0), FREE_FN(lambda *a: None))
    assert lib.qel_blob_register_callback_adapter(b"py-cb", C.byref(table), None) == 0
    assert lib.qel_blob_register_callback_adapter(b"py-cb", C.byref(table), None) == -111
    assert lib.qel_blob_register_callback_adapter(b"py-cb2", None, None) == -1
    assert lib.qel_blob_adapter_registered(b"py-cb") == 1
    assert lib.qel_blob_register_fs_adapter(b"py-fs", b"/nonexistent") == 0
    assert lib.qel_blob_register_fs_adapter(None, b"/tmp") == -2
    assert lib.qel_blob_unregister_adapter(b"py-cb") == 1
    assert lib.qel_blob_unregister_adapter(b"py-fs") == 1
    assert lib.qel_blob_adapter_registered(b"py-cb") == 0
    assert calls == []
    out, n = P(), SZ()
    assert lib.qel_fetch_blob(None, 1, b"\x00" * 32, C.byref(out), C.byref(n)) == -204


def test_publish_resolve_through_a_ctypes_callback_adapter(lib):
    stored, lent = {}, {}

    def store(_u, uri, hash_ptr, size, data, n):
        stored[C.string_at(hash_ptr, 32)] = C.string_at(data, n) if n else b""
        return 0

    def fetch(_u, uri, hash_ptr, size, out, out_len):
        content = stored.get(C.string_at(hash_ptr, 32))
        if content is None:
            return -113
        buf = C.create_string_buffer(content, len(content) or 1)
        lent[C.addressof(buf)] = buf
        out[0] = C.addressof(buf)
        out_len[0] = len(content)
        return 0

    table = BlobCallbacks(STORE_FN(store), FETCH_FN(fetch), FETCH_RANGE_FN(lambda *a: -113),
                          EXISTS_FN(lambda *a: 0), FREE_FN(lambda _u, ptr, n: lent.pop(ptr)))
    assert lib.qel_blob_register_callback_adapter(b"py-store", C.byref(table), None) == 0
    try:
        ref, ref_len = P(), SZ()
        payload = b"through ctypes" * 100
        assert lib.qel_blob_publish(b"py-store", b"mem:x", payload, len(payload), C.byref(ref), C.byref(ref_len)) == 0
        ref_bytes = C.string_at(ref, ref_len.value)
        lib.qel_blob_free_buffer(ref, ref_len.value)
        assert ref_bytes[:5] == b"\xb0\xb1\xb2\xb3\x01" and ref_bytes[45:] == b"mem:x"
        out, n = P(), SZ()
        assert lib.qel_blob_resolve(b"py-store", ref_bytes, len(ref_bytes), C.byref(out), C.byref(n)) == 0
        assert C.string_at(out, n.value) == payload
        lib.qel_blob_free_buffer(out, n.value)
        assert lent == {}
        stored.clear()
        assert lib.qel_blob_resolve(b"py-store", ref_bytes, len(ref_bytes), C.byref(out), C.byref(n)) == -113
        assert (out.value, n.value) == (None, 0)
    finally:
        assert lib.qel_blob_unregister_adapter(b"py-store") == 1


def test_store_dir_through_ctypes(lib, tmp_path):
    (tmp_path / "t" / "d").mkdir(parents=True)
    (tmp_path / "t" / "d" / "f").write_bytes(b"x" * 1000)
    redex = lib.qel_redex_new(None)
    blobs = lib.qel_zere_blob_adapter_new(redex, b"py-dirs", 0, None)
    try:
        tok, n = P(), SZ()
        assert lib.qel_store_dir(blobs, str(tmp_path / "t").encode(), C.byref(tok), C.byref(n)) == 0
        token = C.string_at(tok, n.value)
        lib.qel_transport_free_buffer(tok, n.value)
        assert token[:4] == b"\xb0\xb1\xb2\xb3" and n.value >= 5
        assert lib.qel_store_dir(blobs, b"/tmp/\xff", C.byref(tok), C.byref(n)) == -209
        assert (tok.value, n.value) == (None, 0)
        assert lib.qel_store_dir(blobs, None, C.byref(tok), C.byref(n)) == -204
        text, files = P(), U64()
        assert lib.qel_dir_manifest_read(None, 1, token, len(token), C.byref(text), C.byref(n)) == -204
        assert lib.qel_fetch_dir(None, 1, token, len(token), b"/tmp/x", C.byref(files), None) == -204
    finally:
        lib.qel_zere_blob_adapter_free(blobs)
        lib.qel_redex_free(redex)
    assert lib.qel_store_dir(blobs, str(tmp_path / "t").encode(), C.byref(tok), C.byref(n)) == -205
