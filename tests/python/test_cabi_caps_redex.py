"""libqel.so as a ctypes caller sees it: the RedEX, identity, token, duplicate-filter, utility and
mesh capability, island and NAT exports declared by hand and driven through short scenarios, and
every exported symbol declared in qel.h."""

import ctypes as C
import re
import subprocess
import time

import pytest
from cabi_support import ROOT, find_lib, load, take_text

LIB_PATH = find_lib()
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
    "qel_redex_enable_greedy_dataforts": (C.c_int32, [P, P, C.c_char_p]),
    "qel_redex_disable_greedy_dataforts": (C.c_int32, [P]),
    "qel_redex_enable_gravity_for_greedy": (C.c_int32, [P, P, C.c_char_p]),
    "qel_redex_disable_gravity_for_greedy": (C.c_int32, [P]),
    "qel_redex_greedy_cached_channel_count": (C.c_uint64, [P]),
    "qel_redex_greedy_prometheus_text": (P, [P]),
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
    "qel_zere_new": (C.c_int32, [C.c_char_p, C.POINTER(P)]),
    "qel_zere_free": (None, [P]),
    "qel_zere_arc_clone": (P, [P]),
    "qel_zere_node_id": (C.c_uint64, [P]),
    "qel_zere_announce_capabilities": (C.c_int32, [P, C.c_char_p]),
    "qel_zere_find_nodes": (C.c_int32, [P, C.c_char_p, C.POINTER(P), C.POINTER(C.c_size_t)]),
    "qel_zere_find_nodes_scoped": (C.c_int32, [P, C.c_char_p, C.c_char_p, C.POINTER(P), C.POINTER(C.c_size_t)]),
    "qel_zere_find_best_node": (C.c_int32, [P, C.c_char_p, C.POINTER(C.c_uint64), C.POINTER(C.c_int32)]),
    "qel_zere_find_best_node_scoped": (C.c_int32, [P, C.c_char_p, C.c_char_p, C.POINTER(C.c_uint64),
                                                   C.POINTER(C.c_int32)]),
    "qel_zere_match_islands": (C.c_int32, [P, C.c_char_p, C.POINTER(C.c_uint64), C.c_size_t,
                                           C.POINTER(C.c_uint64)]),
    "qel_zere_claim_island": (C.c_int32, [P, C.c_char_p, C.c_uint64, C.POINTER(C.c_int32), C.POINTER(C.c_uint64)]),
    "qel_zere_reserve_island": (C.c_int32, [P, C.c_uint64, C.c_uint64, C.POINTER(C.c_int32)]),
    "qel_zere_release_island": (C.c_int32, [P, C.c_uint64, C.POINTER(C.c_int32)]),
    "qel_zere_publish_island_topology": (C.c_int32, [P, C.c_char_p, C.POINTER(C.c_uint64)]),
    "qel_zere_nat_type": (C.c_int32, [P, C.POINTER(P), C.POINTER(C.c_size_t)]),
    "qel_zere_peer_nat_type": (C.c_int32, [P, C.c_uint64, C.POINTER(P), C.POINTER(C.c_size_t)]),
    "qel_zere_reflex_addr": (C.c_int32, [P, C.POINTER(P), C.POINTER(C.c_size_t)]),
    "qel_zere_set_reflex_override": (C.c_int32, [P, C.c_char_p]),
    "qel_zere_clear_reflex_override": (C.c_int32, [P]),
    "qel_zere_probe_reflex": (C.c_int32, [P, C.c_uint64, C.POINTER(P), C.POINTER(C.c_size_t)]),
    "qel_zere_reclassify_nat": (C.c_int32, [P]),
    "qel_zere_traversal_stats": (C.c_int32, [P, C.POINTER(C.c_uint64), C.POINTER(C.c_uint64),
                                             C.POINTER(C.c_uint64)]),
    "qel_zere_traversal_stats_v2": (C.c_int32, [P, P]),
}


@pytest.fixture(scope="module")
def lib():
    return load(LIB_PATH, EXPORTS)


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
    text = take_text(lib, out)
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
    assert take_text(lib, out) == "nvidia"


def test_mesh_capabilities_islands_and_nat(lib):
    z = P()
    config = b'{"bind_addr":"127.0.0.1:0","psk_hex":"' + b"ab" * 32 + b'"}'
    assert lib.qel_zere_new(config, C.byref(z)) == 0
    me = lib.qel_zere_node_id(z)
    assert lib.qel_zere_announce_capabilities(z, b'{"tags":["rack:a"],"models":[{"model_id":"m"}]}') == 0
    out, n = P(), C.c_size_t()
    assert lib.qel_zere_find_nodes(z, b'{"require_models":["m"]}', C.byref(out), C.byref(n)) == 0
    assert take_text(lib, out) == f"[{me}]"
    assert lib.qel_zere_find_nodes_scoped(z, b"{}", b'{"kind":"Any"}', C.byref(out), C.byref(n)) == -12
    node_id, found = C.c_uint64(7), C.c_int32(9)
    assert lib.qel_zere_find_best_node(z, b"{}", C.byref(node_id), C.byref(found)) == 0
    assert (found.value, node_id.value) == (1, me)
    peers = C.c_uint64(9)
    assert lib.qel_zere_publish_island_topology(z, b'{"id":5,"units":[2,1,2]}', C.byref(peers)) == 0
    assert peers.value == 0
    ids, count = (C.c_uint64 * 2)(), C.c_uint64()
    assert lib.qel_zere_match_islands(z, b'{"min_units":2}', ids, 2, C.byref(count)) == 0
    assert (count.value, ids[0]) == (1, 5)
    assert lib.qel_zere_match_islands(z, b'{"selection":"Pack"}', ids, 2, C.byref(count)) == -140
    claimed, island = C.c_int32(5), C.c_uint64(5)
    until = int(time.time() * 1_000_000) + 60_000_000
    assert lib.qel_zere_claim_island(z, b"{}", until, C.byref(claimed), C.byref(island)) == 0
    assert (claimed.value, island.value) == (1, 5)
    outcome = C.c_int32(5)
    assert lib.qel_zere_release_island(z, 5, C.byref(outcome)) == 0 and outcome.value == 0
    assert lib.qel_zere_set_reflex_override(z, b"[2001:db8::7]:4000") == 0
    assert lib.qel_zere_reflex_addr(z, C.byref(out), C.byref(n)) == 0
    assert take_text(lib, out) == "[2001:db8::7]:4000"
    assert lib.qel_zere_nat_type(z, C.byref(out), C.byref(n)) == 0 and take_text(lib, out) == "open"
    assert lib.qel_zere_set_reflex_override(z, b"localhost:4000") == -110
    assert lib.qel_zere_probe_reflex(z, 12345, C.byref(out), C.byref(n)) == -131
    record = (C.c_uint8 * 160)(*([0xEE] * 160))
    assert lib.qel_zere_traversal_stats_v2(z, record) == 0
    assert bytes(record[:153]) == bytes(153) and bytes(record[153:]) == b"\xee" * 7
    # A block of another kind is refused as NULL is; a freed mesh handle is closed.
    redex = lib.qel_redex_new(None)
    assert lib.qel_zere_reclassify_nat(redex) == -1
    lib.qel_redex_free(redex)
    lib.qel_zere_free(z)
    assert lib.qel_zere_traversal_stats(z, None, None, None) == -8
    assert lib.qel_zere_announce_capabilities(z, b"{}") == -8


def test_greedy_caching_and_gravity(lib):
    z = P()
    config = b'{"bind_addr":"127.0.0.1:0","psk_hex":"' + b"ab" * 32 + b'"}'
    assert lib.qel_zere_new(config, C.byref(z)) == 0
    redex = lib.qel_redex_new(None)
    try:
        assert lib.qel_redex_greedy_cached_channel_count(redex) == 0
        assert take_text(lib, lib.qel_redex_greedy_prometheus_text(redex)) == ""
        assert lib.qel_redex_enable_gravity_for_greedy(redex, lib.qel_zere_arc_clone(z), None) == -103
        assert lib.qel_redex_enable_greedy_dataforts(redex, lib.qel_zere_arc_clone(z), b"null") == -3
        assert lib.qel_redex_enable_greedy_dataforts(redex, lib.qel_zere_arc_clone(z), b'{"intent_match":"Strict"}') == -103
        assert lib.qel_redex_enable_greedy_dataforts(redex, lib.qel_zere_arc_clone(z), b"[" + b"null," * 8 + b"null]") == 0
        text = take_text(lib, lib.qel_redex_greedy_prometheus_text(redex))
        assert text.count("# HELP ") == 11 and text.endswith('dataforts_greedy_blob_prefetches_total{outcome="err"} 0\n')
        assert lib.qel_redex_enable_gravity_for_greedy(redex, lib.qel_zere_arc_clone(z), b'{"emit_threshold_ratio":1.0}') == -103
        assert lib.qel_redex_enable_gravity_for_greedy(redex, lib.qel_zere_arc_clone(z), b"") == 0
        assert lib.qel_redex_disable_gravity_for_greedy(redex) == 0
        assert lib.qel_redex_disable_greedy_dataforts(redex) == 0
        assert take_text(lib, lib.qel_redex_greedy_prometheus_text(redex)) == ""
        assert lib.qel_redex_enable_greedy_dataforts(None, lib.qel_zere_arc_clone(z), None) == -1
    finally:
        lib.qel_redex_free(redex)
        lib.qel_zere_free(z)
    assert lib.qel_redex_disable_greedy_dataforts(redex) == -8
    assert lib.qel_redex_greedy_prometheus_text(redex) is None
