"""Blob value classes: BlobRef construction, wire form, decoding faults, equality and hashing;
Encoding, ChunkingStrategy and BandwidthClass factories, reprs and comparisons."""

import struct

import pytest

from qel._qel import BandwidthClass, BlobError, BlobRef, ChunkingStrategy, Encoding

MAGIC = b"\xb0\xb1\xb2\xb3"
H = bytes(range(32))


def test_small_reference_and_its_wire_form():
    r = BlobRef("", bytes(32), 0)
    assert (r.version, r.is_chunked, r.is_tree, r.tree_depth, r.hash, r.size, r.uri) == (
        1, False, False, 0, bytes(32), 0, "")
    assert r.tree_root_hash == bytes(32)
    wire = r.encode()
    assert len(wire) == 45 and wire[:5] == MAGIC + b"\x01"
    assert BlobRef.from_encoded(wire) == r
    r2 = BlobRef("zere://x", H, 300)
    wire = r2.encode()
    assert wire == MAGIC + b"\x01" + H + struct.pack("<Q", 300) + b"zere://x"
    assert BlobRef.from_encoded(wire) == r2
    # A list of ints is a hash; the length is checked after conversion.
    assert BlobRef("u", list(H), 1) == BlobRef("u", H, 1)


@pytest.mark.parametrize(
    "args, exc, text",
    [
        (("mesh://x", b"abc", 1), ValueError, "BlobRef hash must be 32 bytes, got 3"),
        (("u", "x" * 32, 1), TypeError, None),
        (("u", list(range(31)) + [256], 1), OverflowError, None),
        (("u", H, -1), OverflowError, None),
        ((1, H, 1), TypeError, None),
        (("u", None, 1), TypeError, None),
    ],
)
def test_constructor_refusals(args, exc, text):
    with pytest.raises(exc) as e:
        BlobRef(*args)
    if text:
        assert str(e.value) == text


def test_equality_and_hash():
    a, b = BlobRef("u", H, 5), BlobRef("u", H, 5)
    assert a == b and hash(a) == hash(b) and len({a, b}) == 1
    assert a != BlobRef("u", bytes([1]) + H[1:], 5) and a != BlobRef("v", H, 5)
    assert a != a.encode() and not (a == "u")
    with pytest.raises(TypeError):
        a < b  # noqa: B015
    # The hash is SipHash-1-3 over a fixed feed, so it is the same in every process.
    t = BlobRef.tree_from_parts("u", H, 1, 4)
    assert hash(t) == hash(BlobRef.tree_from_parts("u", H, 1, 4)) and hash(t) != hash(a)


def test_from_encoded_answers():
    for payload in (b"", b"abc", b"plain text payload", b"\xb0\xb1\xb2\xb4" + bytes(60)):
        assert BlobRef.from_encoded(payload) is None
    with pytest.raises(BlobError, match="^blob ref decode failed: "):
        BlobRef.from_encoded(MAGIC)
    with pytest.raises(BlobError) as e:
        BlobRef.from_encoded(MAGIC + b"\x07" + bytes(50))
    assert str(e.value) == "blob ref version 7 not supported" and e.value.args == (str(e.value),)
    for wrong in (bytearray(MAGIC), memoryview(MAGIC), "text"):
        with pytest.raises(TypeError):
            BlobRef.from_encoded(wrong)


def test_tree_from_parts():
    t = BlobRef.tree_from_parts("u", H, 1, 4)
    assert (t.version, t.is_tree, t.is_chunked, t.tree_depth, t.hash, t.tree_root_hash, t.size) == (
        3, True, True, 4, bytes(32), H, 1)
    assert BlobRef.tree_from_parts("u", H, 2**57, 1).size == 2**57
    cases = [
        (0, 1, "tree total_size must be > 0; use BlobRef::Small for empty payloads"),
        (2**57 + 1, 1, f"tree total_size {2**57 + 1} exceeds cap {2**57}"),
        (5, 0, "tree depth 0 out of range 1..=4"),
        (5, 5, "tree depth 5 out of range 1..=4"),
    ]
    for total, depth, detail in cases:
        with pytest.raises(BlobError) as e:
            BlobRef.tree_from_parts("u", H, total, depth)
        assert str(e.value) == "blob ref decode failed: " + detail
    with pytest.raises(OverflowError):
        BlobRef.tree_from_parts("u", H, 5, 256)
    with pytest.raises(ValueError, match="^tree_from_parts root_hash must be 32 bytes, got 2$"):
        BlobRef.tree_from_parts("u", b"ab", 5, 1)
    # Built but refused by the decoder: depth 4 needs 128**3 bytes.
    with pytest.raises(BlobError):
        BlobRef.from_encoded(t.encode())
    big = BlobRef("u", H, 2**34 + 1)
    with pytest.raises(BlobError):
        BlobRef.from_encoded(big.encode())


def test_reprs():
    r = BlobRef('a"b\n', bytes(32), 5)
    assert repr(r) == 'BlobRef(Small, uri="a\\"b\\n", size=5, hash=' + "0" * 64 + ")"
    t = BlobRef.tree_from_parts("t", H, 1, 4)
    assert repr(t) == f'BlobRef(Tree, uri="t", size=1, depth=4, root_hash={H.hex()})'
    assert repr(Encoding.replicated()) == "Encoding.replicated()"
    assert repr(Encoding.reed_solomon(6, 3)) == "Encoding.reed_solomon(k=6, m=3)"
    assert repr(ChunkingStrategy.fixed(4194304)) == "ChunkingStrategy.fixed(size=4194304)"
    assert repr(ChunkingStrategy.cdc(1, 2, 3)) == "ChunkingStrategy.cdc(min=1, avg=2, max=3)"
    assert repr(BandwidthClass.foreground()) == "BandwidthClass.foreground()"


def test_small_value_classes():
    assert Encoding.default_reed_solomon() == Encoding.reed_solomon(10, 4)
    assert Encoding.replicated() != Encoding.default_reed_solomon()
    assert Encoding.replicated() != "replicated"
    e = Encoding.reed_solomon(0, 0)
    assert (e.kind, e.k, e.m) == ("reed_solomon", 0, 0)
    r = Encoding.replicated()
    assert (r.kind, r.k, r.m) == ("replicated", None, None)
    assert ChunkingStrategy.production_cdc() == ChunkingStrategy.cdc(1048576, 4194304, 16777216)
    f = ChunkingStrategy.fixed(4194304)
    assert (f.kind, f.size, f.min, f.avg, f.max) == ("fixed", 4194304, None, None, None)
    assert ChunkingStrategy.cdc(9, 5, 1).min == 9
    for kind in ("foreground", "background", "realtime"):
        assert getattr(BandwidthClass, kind)().kind == kind
    assert BandwidthClass.realtime() != BandwidthClass.background()
    for bad in (lambda: Encoding.reed_solomon(256, 1), lambda: Encoding.reed_solomon(-1, 1),
                lambda: ChunkingStrategy.fixed(2**32)):
        with pytest.raises(OverflowError):
            bad()
    for cls in (Encoding, ChunkingStrategy, BandwidthClass):
        with pytest.raises(TypeError):
            cls()
    for v in (Encoding.replicated(), ChunkingStrategy.fixed(1), BandwidthClass.realtime()):
        with pytest.raises(TypeError):
            hash(v)
        with pytest.raises(TypeError):
            v < v  # noqa: B015
    with pytest.raises(AttributeError):
        Encoding.replicated().kind = "x"
