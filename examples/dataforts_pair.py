"""DataForts between two processes: a child process (the holder) stores one file and one directory tree
as blobs; this one fetches the file by its reference and rebuilds the directory under a folder of its
own, every byte checked against its BLAKE3 hash on the way.

Each node keeps a mesh blob adapter (`ZereBlobAdapter` over a `Redex` manager) and serves it to its
peers (`serve_blob_transfer`, also on the fetching node: it installs the transfer engine that fetches).
A file's reference (`BlobRef`: the hash of the bytes, their size, a URI) comes from `blob_publish`
through a registered adapter, here a file-system one; its encoded form (`BlobRef.encode()`, bytes
starting B0 B1 B2 B3) is what travels to the other node, in an event or, here, on a pipe. A directory is
stored with `store_dir`, whose manifest reference is the token that `fetch_dir` takes.

Run with PYTHONPATH=<build>/python: python3 examples/dataforts_pair.py
"""

import json
import os
import queue
import subprocess
import sys
import tempfile
import threading

from qel import (BlobRef, QelZere, Redex, ZereBlobAdapter, blob_publish, fetch_blob, fetch_dir,
                 register_filesystem_blob_adapter, serve_blob_transfer, store_dir)

PSK = os.environ.get("QEL_MESH_PSK", "5a" * 32)


def holder():
    with QelZere("127.0.0.1:0", PSK) as node, tempfile.TemporaryDirectory() as folder:
        print(json.dumps([node.local_addr, node.public_key, node.node_id]), flush=True)
        node.accept(int(sys.stdin.readline()))  # the fetcher's node id, then its handshake
        node.start()
        adapter = ZereBlobAdapter(Redex(), "mesh")
        serve_blob_transfer(node, adapter)

        # One file: published through a file-system adapter (which writes it under its root and makes
        # the reference), then kept in the mesh adapter under that reference.
        register_filesystem_blob_adapter("files", os.path.join(folder, "files"))
        data = b"meet at the station at 9\n"
        ref = BlobRef.from_encoded(blob_publish("files", "file:notes.txt", data))
        adapter.store(ref, data)

        # One directory tree.
        tree = os.path.join(folder, "tree")
        os.makedirs(os.path.join(tree, "docs"))
        with open(os.path.join(tree, "README.txt"), "w") as f:
            f.write("read the guide\n")
        with open(os.path.join(tree, "docs", "guide.txt"), "w") as f:
            f.write("step 1: fetch\nstep 2: rebuild\n")
        manifest = store_dir(node, adapter, tree)
        print(json.dumps([ref.encode().hex(), manifest.encode().hex()]), flush=True)
        sys.stdin.readline()  # until the fetcher is done


def lines_of(pipe):
    """The child's output lines on a queue, so that each read can have a deadline."""
    lines = queue.Queue()
    lines.reader = threading.Thread(target=lambda: [lines.put(line) for line in pipe], daemon=True)
    lines.reader.start()
    return lines


def next_line(lines, seconds=20):
    try:
        return lines.get(timeout=seconds)
    except queue.Empty:
        raise SystemExit(f"the holder said nothing for {seconds} s") from None


def fetcher():
    child = subprocess.Popen([sys.executable, __file__, "--holder"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    lines = lines_of(child.stdout)
    try:
        addr, key, holder_id = json.loads(next_line(lines))
        with QelZere("127.0.0.1:0", PSK) as node, tempfile.TemporaryDirectory() as dest:
            child.stdin.write(f"{node.node_id}\n")
            child.stdin.flush()
            node.connect(addr, key, holder_id)
            node.start()
            serve_blob_transfer(node, ZereBlobAdapter(Redex(), "mesh"))
            file_hex, manifest_hex = json.loads(next_line(lines))

            ref = BlobRef.from_encoded(bytes.fromhex(file_hex))
            print(f"the file's reference: {ref.uri}, {ref.size} bytes, BLAKE3 {ref.hash.hex()[:16]}...")
            data = fetch_blob(node, holder_id, ref)
            print(f"fetched {len(data)} bytes from the holder: {data.decode().strip()!r}")

            manifest = BlobRef.from_encoded(bytes.fromhex(manifest_hex))
            files, size = fetch_dir(node, holder_id, manifest, dest)
            print(f"rebuilt the directory: {files} files, {size} bytes")
            for here, _, names in sorted(os.walk(dest)):
                for name in sorted(names):
                    path = os.path.join(here, name)
                    with open(path) as f:
                        print(f"  {os.path.relpath(path, dest)}: {f.readline().strip()!r}")
            child.stdin.write("done\n")
            child.stdin.flush()
    finally:
        child.stdin.close()
        status = child.wait(timeout=30)
        lines.reader.join(timeout=5)  # it ends at the child's end of output
        child.stdout.close()
    if status != 0:
        raise SystemExit(f"the holder exited with status {status}")
    print("the holder and the fetcher shut down")


if __name__ == "__main__":
    holder() if sys.argv[1:] == ["--holder"] else fetcher()
