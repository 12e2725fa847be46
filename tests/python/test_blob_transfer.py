"""The blob and directory transfer functions between two nodes on loopback: whole Small and Manifest
fetches from a holder and by discovery, a Manifest whose middle chunk the holder lacks, a Tree
reference refused without traffic, an attached adapter that outlives its mesh object, the
engine-not-installed and shut-down refusals, and a directory of 100 nested files stored on one node
and rebuilt on the other (store_dir also after the mesh's shutdown)."""

import os
import subprocess
import sys

import blob_refs
import pytest
from zere_support import pair, releases_lock

from qel import _qel
from qel._qel import (
    BlobRef,
    Redex,
    TransferError,
    ZereBlobAdapter,
    fetch_blob,
    fetch_blob_discovered,
    fetch_dir,
    serve_blob_transfer,
    store_dir,
)

MIB4 = 4 * 1024 * 1024


def small_ref(data):
    return blob_refs.small_ref(_qel, data)


def manifest_ref(chunks):
    return blob_refs.manifest_ref(_qel, chunks)


@pytest.fixture
def nodes():
    a, b = pair()
    ad_a, ad_b = ZereBlobAdapter(Redex(), "a"), ZereBlobAdapter(Redex(), "b")
    serve_blob_transfer(a, ad_a)
    serve_blob_transfer(b, ad_b)
    yield a, b, ad_a, ad_b
    a.shutdown()
    b.shutdown()


def test_whole_blob_fetches(nodes):
    a, b, _ad_a, ad_b = nodes
    data = os.urandom(100_000)
    ref = small_ref(data)
    ad_b.store(ref, data)
    assert fetch_blob(a, b.node_id, ref) == data
    assert fetch_blob_discovered(a, ref) == data
    assert releases_lock(lambda: fetch_blob(a, b.node_id, ref), times=3, patience=2.0)

    chunks = [os.urandom(MIB4), os.urandom(MIB4), os.urandom(1000)]
    m = manifest_ref(chunks)
    assert m.is_chunked and not m.is_tree and m.size == 2 * MIB4 + 1000
    for c in (chunks[0], chunks[2]):
        ad_b.store(small_ref(c), c)
    with pytest.raises(TransferError) as e:
        fetch_blob(a, b.node_id, m)
    assert str(e.value) == "blob not found: transfer: holder NotFound"
    ad_b.store(small_ref(chunks[1]), chunks[1])
    assert fetch_blob(a, b.node_id, m) == b"".join(chunks)
    assert fetch_blob_discovered(a, m) == b"".join(chunks)


def test_one_blob_over_the_fetch_cap_names_the_cap_and_the_way_around(nodes):
    a, b, _ad_a, ad_b = nodes
    data = os.urandom(16 * 1024 * 1024 + 1)
    ad_b.store(small_ref(data), data)
    with pytest.raises(TransferError) as e:
        fetch_blob(a, b.node_id, small_ref(data))
    text = str(e.value)
    assert f"total_len {len(data)} exceeds cap of 16777216 bytes (16 MiB)" in text, text
    assert "store_dir" in text and "fetch_dir" in text, text


def test_references_answered_without_traffic(nodes):
    a, b, _ad_a, _ad_b = nodes
    tree = BlobRef.tree_from_parts("u", bytes(32), 1, 1)
    with pytest.raises(TransferError) as e:
        fetch_blob(a, b.node_id, tree)
    # The refusal points to what does read a tree, and to the way for large files.
    assert str(e.value).startswith("blob backend error: transfer: BlobRef::Tree not supported by the transport")
    assert "fetch_range" in str(e.value) and "store_dir and fetch_dir" in str(e.value)
    with pytest.raises(OverflowError):
        fetch_blob(a, -1, tree)
    with pytest.raises(TypeError):
        fetch_blob(a, b.node_id, tree.encode())


def test_engine_not_installed_and_shutdown():
    a, b = pair()
    try:
        ref = small_ref(b"x")
        with pytest.raises(TransferError, match=r"engine not installed \(serve_blob_transfer\?\)"):
            fetch_blob(a, b.node_id, ref)
    finally:
        a.shutdown()
        b.shutdown()
    ad = ZereBlobAdapter(Redex(), "after")
    for call in (lambda: fetch_blob(a, b.node_id, ref), lambda: fetch_blob_discovered(a, ref),
                 lambda: serve_blob_transfer(a, ad), lambda: fetch_dir(a, b.node_id, ref, "/tmp/x")):
        with pytest.raises(RuntimeError, match="^ZereNode has been shut down$"):
            call()


def test_attached_adapter_outlives_its_mesh_object():
    # The adapter holds the node's sockets once attached; dropping the mesh object first (no shutdown),
    # in a running program or at interpreter exit, must not free them under a stopped runtime.
    code = (
        "import gc, sys\n"
        "sys.path.insert(0, %r)\n"
        "from zere_support import pair\n"
        "from qel._qel import Redex, ZereBlobAdapter, serve_blob_transfer\n"
        "a, b = pair()\n"
        "ad = ZereBlobAdapter(Redex(), 'x'); serve_blob_transfer(a, ad)\n"
        "kept = ZereBlobAdapter(Redex(), 'y'); serve_blob_transfer(b, kept)\n"
        "del a; gc.collect(); del ad; gc.collect()\n"
        "print('dropped', flush=True)\n"
    ) % os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0 and out.stdout == "dropped\n", (out.returncode, out.stderr[-2000:])


def test_directory_of_nested_files(nodes, tmp_path):
    a, b, ad_a, _ad_b = nodes
    src = tmp_path / "src"
    expected = {}
    for i in range(100):
        d = src / f"d{i % 7}" / f"e{i % 3}"
        d.mkdir(parents=True, exist_ok=True)
        content = os.urandom(i * 97 + (5 * 1024 * 1024 if i == 42 else 0))
        (d / f"f{i}.bin").write_bytes(content)
        expected[f"d{i % 7}/e{i % 3}/f{i}.bin"] = content
    manifest = store_dir(a, ad_a, src)
    assert isinstance(manifest, BlobRef)
    dest = tmp_path / "dest"
    files, total = fetch_dir(b, a.node_id, manifest, str(dest))
    assert files == 100 and total == sum(len(c) for c in expected.values())
    got = {str(p.relative_to(dest)): p.read_bytes() for p in dest.rglob("*") if p.is_file()}
    assert got == expected
    assert releases_lock(lambda: store_dir(a, ad_a, src), times=1, patience=2.0)
    with pytest.raises(TransferError, match="^dir transfer io: "):
        store_dir(a, ad_a, tmp_path / "missing")
    a.shutdown()
    assert store_dir(a, ad_a, src) == manifest
