"""Transfer frames and transfer stream ids: the wire bytes, the decoder's faults, the argument errors,
and ids drawn from many threads."""

import threading

import pytest

from qel import _qel
from qel._qel import (
    TransferControl,
    TransferError,
    TransferHeader,
    is_transfer_stream_id,
    next_transfer_stream_id,
    transfer_stream_id,
)

HASH = bytes(range(32))


@pytest.mark.parametrize(
    "header, wire",
    [
        (TransferHeader.found(0), b"\x00\x00"),
        (TransferHeader.found(300), b"\x00\xac\x02"),
        (TransferHeader.found(16_777_216), b"\x00\x80\x80\x80\x08"),
        (TransferHeader.found(2**64 - 1), b"\x00" + b"\xff" * 9 + b"\x01"),
        (TransferHeader.not_found(), b"\x01"),
    ],
)
def test_header_wire_form_round_trips(header, wire):
    assert header.encode() == wire
    assert TransferHeader.decode(wire) == header
    assert TransferHeader.decode(wire + b"\x07\x07") == header  # trailing bytes ignored


def test_header_values_and_reprs():
    f = TransferHeader.found(300)
    assert (f.is_found, f.total_len, repr(f)) == (True, 300, "Found { total_len: 300 }")
    nf = TransferHeader.not_found()
    assert (nf.is_found, nf.total_len, repr(nf)) == (False, None, "NotFound")
    assert f != nf and f != TransferHeader.found(301) and f == TransferHeader.found(300)
    assert hash(f) == hash(TransferHeader.found(300))
    assert (f == 300) is False
    with pytest.raises(TypeError):
        f < TransferHeader.found(400)


def test_control_wire_form_and_value():
    req = TransferControl.request(HASH)
    assert req.encode() == b"\x00" + HASH
    assert req.hash == HASH
    assert TransferControl.decode(b"\x00" + HASH + b"\x01\x02\x03\x04\x05") == req
    # A longer-than-needed index form is accepted.
    assert TransferControl.decode(b"\x80\x00" + HASH) == req
    assert TransferControl.request(bytearray(32)) == TransferControl.request([0] * 32)
    assert repr(TransferControl.request(bytes(32))) == "Request { hash: [" + ", ".join(["0"] * 32) + "] }"
    assert req != TransferControl.request(bytes(32))
    assert (req == HASH) is False
    with pytest.raises(TypeError):
        req <= req


@pytest.mark.parametrize(
    "cls, data, fault",
    [
        (TransferHeader, b"", "end of input"),
        (TransferHeader, b"\x00", "end of input"),
        (TransferHeader, b"\x02", "invalid value"),
        (TransferHeader, b"\x80\x80\x80\x80\x80\x00", "bad varint"),  # index beyond 5 bytes
        (TransferHeader, b"\x80\x80\x80\x80\x10", "bad varint"),  # fifth byte above 0x0f
        (TransferHeader, b"\x00" + b"\xff" * 9 + b"\x02", "bad varint"),  # tenth byte of total_len
        (TransferControl, b"", "end of input"),
        (TransferControl, b"\x00" + bytes(31), "end of input"),
        (TransferControl, b"\x01" + bytes(32), "invalid value"),
    ],
)
def test_decode_faults(cls, data, fault):
    with pytest.raises(ValueError) as e:
        cls.decode(data)
    assert str(e.value).startswith("decode failed: ")
    assert fault in str(e.value)


def names(e, arg):
    return f"while processing '{arg}'" in getattr(e.value, "__notes__", [])


def test_argument_errors():
    for bad in (bytearray(b"\x01"), memoryview(b"\x01"), "01"):
        with pytest.raises(TypeError) as e:
            TransferHeader.decode(bad)
        assert names(e, "bytes")
        with pytest.raises(TypeError) as e:
            TransferControl.decode(bytes=bad)
        assert names(e, "bytes")
    with pytest.raises(ValueError, match="^hash must be exactly 32 bytes$"):
        TransferControl.request(bytes(31))
    with pytest.raises(TypeError) as e:
        TransferControl.request("x" * 32)
    assert names(e, "hash")
    with pytest.raises(TypeError):
        TransferControl.request(5)
    with pytest.raises(TypeError):
        TransferControl.request([0.0] * 32)
    with pytest.raises(OverflowError):
        TransferControl.request([256] + [0] * 31)
    for fn, name in ((TransferHeader.found, "total_len"), (transfer_stream_id, "nonce"),
                     (is_transfer_stream_id, "stream_id")):
        with pytest.raises(OverflowError) as e:
            fn(-1)
        assert names(e, name)
        with pytest.raises(OverflowError):
            fn(2**64)
        with pytest.raises(TypeError):
            fn("1")
        fn(**{name: 1})
    with pytest.raises(TypeError):
        TransferControl()
    with pytest.raises(TypeError):
        TransferHeader()


def test_stream_id_rule():
    assert transfer_stream_id(0) == 2305843009213693952
    assert transfer_stream_id(2**64 - 1) == 2306124484190404607
    assert is_transfer_stream_id(2305843009213693952)
    assert not is_transfer_stream_id(2306124484190404608)  # bit 48 set
    assert is_transfer_stream_id(16140901064495857671)  # bits 63, 62, 61
    assert not is_transfer_stream_id(0)


def test_drawn_ids_are_distinct_transfer_ids_from_many_threads():
    per_thread = 12_500
    results = [None] * 8

    def draw(i):
        results[i] = [next_transfer_stream_id() for _ in range(per_thread)]

    threads = [threading.Thread(target=draw, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    ids = [x for r in results for x in r]
    assert len(ids) == 100_000 and len(set(ids)) == 100_000
    allowed = (1 << 61) | ((1 << 48) - 1)
    assert all(is_transfer_stream_id(x) and x & ~allowed == 0 for x in ids)


def test_transfer_error_type():
    assert TransferError.__module__ == "_qel" and TransferError.__bases__ == (Exception,)
    names = _qel.__all__
    i = names.index("TransferControl")
    assert names[i:i + 6] == ["TransferControl", "TransferHeader", "TransferError", "transfer_stream_id",
                              "is_transfer_stream_id", "next_transfer_stream_id"]
