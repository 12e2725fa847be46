"""The Python and C faces read capability sets and filters with the same readers: every row, announced
and queried on one node through each face, gives the same answer, the one the rules give. An
announcement that cannot fit one message is refused by both, naming its size and the limit, and so is
serving a service whose tag would make the announcement outgrow that."""

import ctypes as C
import json
import re

import pytest

from qel import _qel as Z
from cabi_support import take_text
from test_cabi_caps_redex import LIB_PATH
from zere_support import eventually, node, pair

P = C.c_void_p

# (capability set, filter, whether the announcing node finds itself)
ROWS = [
    ({}, {"min_vram_gb": 0}, True),
    ({"tags": ["hardware.gpu.vendor=nvidia"]}, {"gpu_vendor": "nvidia"}, True),
    ({"tags": ["hardware.gpu.vram_gb=24"]}, {"min_vram_gb": 24}, True),
    ({"tags": ["hardware.gpu.vram_gb=24"]}, {"min_vram_gb": 25}, False),
    ({"tags": ["hardware.gpu.vendor=nvidia"]}, {"gpu_vendor": "nvidia", "require_gpu": True}, False),
    ({"hardware": {"gpu": {"vendor": "nvidia", "vram_gb": 24}}}, {"gpu_vendor": "nvidia", "min_vram_gb": 24}, True),
    ({"models": [{"model_id": "llama"}]}, {"require_modalities": ["text"]}, False),
    ({"models": [{"model_id": "llama"}]}, {"require_models": ["llama"]}, True),
    ({"models": [{"model_id": "m", "modalities": ["code", "text"]}]}, {"require_modalities": ["text"]}, True),
    ({"models": [{"model_id": "m", "modalities": ["code"]}]}, {"require_modalities": ["text"]}, False),
]

# About 12 KB of tags: over the largest message a peer can receive.
OVERSIZED = {"tags": [f"bulk.tag.{i:04d}=" + "x" * 100 for i in range(110)]}
REFUSAL = re.compile(r"announcement of (\d+) bytes exceeds the largest of 8104 bytes")


@pytest.fixture(scope="module")
def cface():
    lib = C.CDLL(str(LIB_PATH))
    lib.qel_zere_new.restype, lib.qel_zere_new.argtypes = C.c_int32, [C.c_char_p, C.POINTER(P)]
    lib.qel_zere_free.restype, lib.qel_zere_free.argtypes = None, [P]
    lib.qel_zere_node_id.restype, lib.qel_zere_node_id.argtypes = C.c_uint64, [P]
    lib.qel_zere_announce_capabilities.restype = C.c_int32
    lib.qel_zere_announce_capabilities.argtypes = [P, C.c_char_p]
    lib.qel_zere_find_nodes.restype = C.c_int32
    lib.qel_zere_find_nodes.argtypes = [P, C.c_char_p, C.POINTER(P), C.POINTER(C.c_size_t)]
    lib.qel_free_string.restype, lib.qel_free_string.argtypes = None, [P]
    lib.qel_last_error_detail.restype, lib.qel_last_error_detail.argtypes = P, []
    z = P()
    config = b'{"bind_addr":"127.0.0.1:0","psk_hex":"' + b"ab" * 32 + b'"}'
    assert lib.qel_zere_new(config, C.byref(z)) == 0
    yield lib, z
    lib.qel_zere_free(z)


@pytest.fixture(scope="module")
def pyface():
    n = node()
    yield n
    n.shutdown()


def c_finds_itself(lib, z, caps, flt):
    assert lib.qel_zere_announce_capabilities(z, json.dumps(caps).encode()) == 0
    return c_found(lib, z, flt)


def c_found(lib, z, flt):
    out, n = P(), C.c_size_t()
    assert lib.qel_zere_find_nodes(z, json.dumps(flt).encode(), C.byref(out), C.byref(n)) == 0
    return json.loads(take_text(lib, out)) == [lib.qel_zere_node_id(z)]


def test_rows_agree_across_faces(cface, pyface):
    lib, z = cface
    for caps, flt, expected in ROWS:
        pyface.announce_capabilities(caps)
        assert (pyface.find_nodes(flt) == [pyface.node_id]) == expected, (caps, flt)
        assert c_finds_itself(lib, z, caps, flt) == expected, (caps, flt)


def test_oversized_announcement_is_refused_by_both(cface, pyface):
    lib, z = cface
    pyface.announce_capabilities({"tags": ["before"]})
    with pytest.raises(RuntimeError) as e:
        pyface.announce_capabilities(OVERSIZED)
    found = REFUSAL.search(str(e.value))
    assert found and int(found.group(1)) > 8104, str(e.value)
    # Nothing of the refused set was taken: the node is still found by its earlier set only.
    assert pyface.find_nodes({"require_tags": ["before"]}) == [pyface.node_id]
    assert pyface.find_nodes({"require_tags": [OVERSIZED["tags"][0]]}) == []

    assert lib.qel_zere_announce_capabilities(z, b'{"tags":["before"]}') == 0
    assert lib.qel_zere_announce_capabilities(z, json.dumps(OVERSIZED).encode()) == -129  # QEL_ERR_ZERE_ANNOUNCE_SIZE
    # The C caller reads the same text: the size and the limit.
    detail = lib.qel_last_error_detail()
    assert detail
    text = C.string_at(detail).decode()
    lib.qel_free_string(detail)
    found = REFUSAL.search(text)
    assert found and int(found.group(1)) > 8104, text
    assert c_found(lib, z, {"require_tags": ["before"]})
    assert not c_found(lib, z, {"require_tags": [OVERSIZED["tags"][0]]})


def test_a_set_at_the_limit_stays_announced_and_serving_past_it_is_refused():
    a, b = pair()
    try:
        # The edge: a tag as much shorter than a refused one as that one was over the limit.
        probe = 9000
        with pytest.raises(RuntimeError) as e:
            a.announce_capabilities({"tags": ["edge=" + "x" * probe]})
        over = int(REFUSAL.search(str(e.value)).group(1)) - 8104
        edge = {"tags": ["edge=" + "x" * (probe - over)]}
        for _ in range(3):
            a.announce_capabilities(edge)
        assert eventually(lambda: b.find_nodes({"require_tags": edge["tags"]}) == [a.node_id])

        # Its "qrpc:ssss" tag would not fit: serve refuses, naming the announcement and both sizes,
        # and nothing of the service is taken, here or at the peer.
        rpc = Z.ZereRpc(a)
        with pytest.raises(Z.RpcError) as e:
            rpc.serve("ssss", lambda request: request)
        assert re.search(r"^serve failed: serving `ssss` would make this node's capability announcement (\d+) "
                         r"bytes, over the largest of 8104 bytes", str(e.value)), str(e.value)
        assert a.find_nodes({"require_tags": ["qrpc:ssss"]}) == []
        a.announce_capabilities(edge)
        assert b.find_nodes({"require_tags": edge["tags"]}) == [a.node_id]
        assert b.find_nodes({"require_tags": ["qrpc:ssss"]}) == []
    finally:
        b.shutdown()
        a.shutdown()


def test_both_faces_give_the_same_redial_counts(cface, pyface):
    """The re-dial counts (the node's re-dials of evicted peers, and those that went on with a restarted
    peer's new key) by the same names on both faces; a fresh node has run none."""
    lib, z = cface
    lib.qel_zere_redial_stats.restype = C.c_int32
    lib.qel_zere_redial_stats.argtypes = [P, C.POINTER(P), C.POINTER(C.c_uint64)]
    out, n = P(), C.c_uint64()
    assert lib.qel_zere_redial_stats(z, C.byref(out), C.byref(n)) == 0
    from_c = json.loads(take_text(lib, out))
    from_py = pyface.redial_stats()
    names = ["active", "started", "attempts", "reconnected", "superseded", "given_up", "no_key", "over_cap",
             "new_key", "rationed"]
    assert list(from_c) == names and list(from_py) == names
    assert set(from_c.values()) == {0} and set(from_py.values()) == {0}
    assert lib.qel_zere_redial_stats(None, C.byref(out), C.byref(n)) != 0
