"""Blob references for the blob tests, made through the module's own calls: a Small reference by
publishing through a sink adapter (the store computes its hash), a Manifest reference (replicated)
over chunk contents in the store's wire form. Each function takes the module it works through:
`qel._qel` in the module's tests, the built-in `_qel` of the embedded-interpreter program, which
cannot import the package's copy beside its own."""

MAGIC = b"\xb0\xb1\xb2\xb3"


class _Sink:
    def store(self, blob_ref, data):
        pass


def small_ref(module, data, uri="zere://c"):
    """The Small reference of `data`."""
    module.register_blob_adapter("refs-sink", _Sink())
    try:
        return module.BlobRef.from_encoded(module.blob_publish("refs-sink", uri, data))
    finally:
        module.unregister_blob_adapter("refs-sink")


def leb(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def manifest_ref(module, chunks, uri=b"zere://m"):
    """A Manifest reference (replicated) over the given chunk contents."""
    body = b"\x01" + leb(len(uri)) + uri + leb(0) + leb(len(chunks))
    for c in chunks:
        body += small_ref(module, c).hash + leb(len(c))
    body += leb(sum(len(c) for c in chunks))
    return module.BlobRef.from_encoded(MAGIC + b"\x02" + body)
