"""libqel.so as a ctypes caller sees it: the RedEX, identity, token, duplicate-filter and utility
exports declared by hand and driven through one scenario, and every exported symbol declared in
qel.h."""

import ctypes as C
import os
import pathlib
import re
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _find_lib():
    for entry in os.environ.get("PYTHONPATH", "").split(os.pathsep):
        if entry:
            cand = pathlib.Path(entry).parent / "libqel.so"
            if cand.exists():
                return cand
    for cand in sorted(ROOT.glob("build*/libqel.so")):
        return cand
    return None


LIB_PATH = _find_lib()
pytestmark = pytest.mark.skipif(LIB_PATH is None, reason="libqel.so is not built")

P = C.c_void_p
U8P = C.POINTER(C.c_uint8)

# name: (result, [arguments])
EXPORTS = {
    "qel_free_string": (None, [P]),
    "qel_free_bytes": (None, [P, C.c_int64]),
    "qel_redex_new": (P, [C.c_char_p]),
    "qel_redex_free": (None, [P]),
    "qel_redex_open_file": (C.c_int32, [P, C.c_char_p, C.c_char_p, C.POINTER(P)]),
    "qel_redex_file_append": (C.c_int32, [P, C.c_char_p, C.c_size_t, C.POINTER(C.c_uint64)]),
    "qel_redex_file_close": (C.c_int32, [P]),
    "qel_redex_file_sync": (C.c_int32, [P]),
    "qel_redex_file_len": (C.c_uint64, [P]),
    "qel_redex_file_free": (None, [P]),
    "qel_redex_file_read_range": (C.c_int32, [P, C.c_uint64, C.c_uint64, C.POINTER(P), C.POINTER(C.c_size_t)]),
    "qel_redex_enable_replication": (C.c_int32, [P, P]),
    "qel_redex_replication_runtime_count": (C.c_uint64, [P]),
    "qel_redex_replication_prometheus_text": (P, [P]),
    "qel_identity_generate": (C.c_int32, [C.POINTER(P)]),
    "qel_identity_from_seed": (C.c_int32, [C.c_char_p, C.c_size_t, C.POINTER(P)]),
    "qel_identity_from_state": (C.c_int32, [C.c_char_p, C.c_size_t, C.POINTER(P)]),
    "qel_identity_state_size": (C.c_size_t, []),
    "qel_identity_to_state": (C.c_int32, [P, C.c_char_p]),
    "qel_identity_to_seed": (C.c_int32, [P, C.c_char_p]),
    "qel_identity_entity_id": (C.c_int32, [P, C.c_char_p]),
    "qel_identity_node_id": (C.c_uint64, [P]),
    "qel_identity_origin_hash": (C.c_uint64, [P]),
    "qel_identity_generation": (C.c_uint32, [P]),
    "qel_identity_token_cache_len": (C.c_size_t, [P]),
    "qel_identity_at_generation": (C.c_int32, [P, C.c_uint32, C.POINTER(P)]),
    "qel_identity_sign": (C.c_int32, [P, C.c_char_p, C.c_size_t, C.c_char_p]),
    "qel_identity_install_token": (C.c_int32, [P, C.c_char_p, C.c_size_t]),
    "qel_identity_lookup_token": (C.c_int32, [P, C.c_char_p, C.c_size_t, C.c_char_p, C.POINTER(P),
                                              C.POINTER(C.c_size_t)]),
    "qel_identity_free": (None, [P]),
    "qel_identity_issue_token": (C.c_int32, [P, C.c_char_p, C.c_size_t, C.c_char_p, C.c_char_p, C.c_uint32,
                                             C.c_uint8, C.POINTER(P), C.POINTER(C.c_size_t)]),
    "qel_generate_keypair": (P, []),
    "qel_delegate_token": (C.c_int32, [P, C.c_char_p, C.c_size_t, C.c_char_p, C.c_size_t, C.c_char_p,
                                       C.POINTER(P), C.POINTER(C.c_size_t)]),
    "qel_parse_token": (C.c_int32, [C.c_char_p, C.c_size_t, C.POINTER(P), C.POINTER(C.c_size_t)]),
    "qel_verify_token": (C.c_int32, [C.c_char_p, C.c_size_t, C.POINTER(C.c_int)]),
    "qel_token_is_expired": (C.c_int32, [C.c_char_p, C.c_size_t, C.POINTER(C.c_int)]),
    "qel_channel_hash": (C.c_int32, [C.c_char_p, C.POINTER(C.c_uint64)]),
    "qel_verify_signature": (C.c_int32, [C.c_char_p, C.c_size_t, C.c_char_p, C.c_size_t, C.c_char_p,
                                         C.c_size_t, C.POINTER(C.c_int)]),
    "qel_redis_dedup_new": (P, [C.c_size_t]),
    "qel_redis_dedup_is_duplicate": (C.c_int32, [P, C.c_char_p]),
    "qel_redis_dedup_len": (C.c_size_t, [P]),
    "qel_redis_dedup_capacity": (C.c_size_t, [P]),
    "qel_redis_dedup_is_empty": (C.c_int32, [P]),
    "qel_redis_dedup_clear": (None, [P]),
    "qel_redis_dedup_free": (None, [P]),
    "qel_shard_group_new": (C.c_int32, [C.POINTER(C.c_uint64), C.c_size_t, C.c_uint64, C.POINTER(P)]),
    "qel_shard_group_free": (None, [P]),
    "qel_normalize_gpu_vendor": (C.c_int32, [C.c_char_p, C.POINTER(P), C.POINTER(C.c_size_t)]),
}


@pytest.fixture(scope="module")
def lib():
    lib = C.CDLL(str(LIB_PATH))
    for name, (res, args) in EXPORTS.items():
        fn = getattr(lib, name)
        fn.restype = res
        fn.argtypes = args
    return lib


def _take_text(lib, ptr):
    text = C.string_at(ptr).decode()
    lib.qel_free_string(ptr)
    return text


def test_every_export_is_declared_in_the_header():
    out = subprocess.run(["nm", "-D", "--defined-only", str(LIB_PATH)], check=True, capture_output=True,
                         text=True).stdout
    exported = {line.split()[-1] for line in out.splitlines() if line.split()[-1].startswith("qel_")}
    header = (ROOT / "include" / "qel.h").read_text()
    declared = set(re.findall(r"QEL_EXPORT[^;(]*?\b(qel_\w+)\s*\(", header))
    assert exported - declared == set()
    assert set(EXPORTS) <= declared


def test_redex_rows_and_handles(lib):
    redex = lib.qel_redex_new(None)
    f = P()
    assert lib.qel_redex_open_file(redex, b"py/rows", b'{"retention_max_events":100}', C.byref(f)) == 0
    seq = C.c_uint64()
    assert lib.qel_redex_file_append(f, b"\x00\xab\x10", 3, C.byref(seq)) == 0
    out, n = P(), C.c_size_t()
    assert lib.qel_redex_file_read_range(f, 0, 10, C.byref(out), C.byref(n)) == 0
    text = _take_text(lib, out)
    assert text.startswith('[{"seq":0,"payload_hex":"00ab10","checksum":') and len(text) == n.value
    # A manager handle is not a file handle, and a freed one is closed.
    assert lib.qel_redex_file_len(redex) == 0
    assert lib.qel_redex_file_append(redex, b"x", 1, C.byref(seq)) == -1
    lib.qel_redex_file_free(f)
    assert lib.qel_redex_file_append(f, b"x", 1, C.byref(seq)) == -8
    lib.qel_redex_free(redex)
    assert lib.qel_redex_open_file(redex, b"py/rows", None, C.byref(f)) == -8


def test_identity_tokens_and_dedup(lib):
    ident = P()
    assert lib.qel_identity_from_seed(bytes(range(32)), 32, C.byref(ident)) == 0
    eid = C.create_string_buffer(32)
    assert lib.qel_identity_entity_id(ident, eid) == 0
    sig = C.create_string_buffer(64)
    assert lib.qel_identity_sign(ident, b"hello", 5, sig) == 0
    valid = C.c_int(-1)
    assert lib.qel_verify_signature(eid.raw, 32, b"hello", 5, sig.raw, 64, C.byref(valid)) == 0
    assert valid.value == 1
    tok, n = P(), C.c_size_t()
    assert lib.qel_identity_issue_token(ident, eid.raw, 32, b'["publish"]', b"py/chan", 60, 0, C.byref(tok),
                                        C.byref(n)) == 0
    raw = C.string_at(tok, n.value)
    lib.qel_free_bytes(tok, n.value)
    assert lib.qel_verify_token(raw, len(raw), C.byref(valid)) == 0 and valid.value == 1
    lib.qel_identity_free(ident)
    assert lib.qel_identity_sign(ident, b"x", 1, sig) == -8

    d = lib.qel_redis_dedup_new(2)
    assert [lib.qel_redis_dedup_is_duplicate(d, x) for x in (b"a", b"b", b"a", b"c", b"a")] == [0, 0, 1, 0, 0]
    lib.qel_redis_dedup_free(d)
    assert lib.qel_redis_dedup_is_duplicate(d, b"a") == -1
    out, n = P(), C.c_size_t()
    assert lib.qel_normalize_gpu_vendor(b"NVIDIA", C.byref(out), C.byref(n)) == 0
    assert _take_text(lib, out) == "nvidia"
