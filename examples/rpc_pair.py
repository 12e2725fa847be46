"""Mesh RPC between two processes: a child process serves "upper" (a plain Python handler), this one
calls it by node id and by service name, streams a reply, and shows the error for a service nobody
serves.

The server announces its capabilities after serve(), so the caller's capability index learns that
the node offers "qrpc:upper"; call_service and find_service_nodes read that index. Handlers take and
return bytes; a request or response body may be up to 4 MiB (it travels in pieces).

Run with PYTHONPATH=<build>/python: python3 examples/rpc_pair.py
"""

import json
import os
import subprocess
import sys
import time

from qel import QelZere, RpcError, ZereRpc

PSK = os.environ.get("QEL_MESH_PSK", "5a" * 32)


def server():
    with QelZere("127.0.0.1:0", PSK) as node:
        print(json.dumps([node.local_addr, node.public_key, node.node_id]), flush=True)
        node.accept(int(sys.stdin.readline()))  # the caller's node id, then its handshake
        node.start()
        rpc = ZereRpc(node)
        handles = [rpc.serve("upper", lambda request: request.upper()),
                   rpc.serve_streaming("count", lambda request, sink: [sink.send(b"%d" % i)
                                                                       for i in range(int(request))])]
        node.announce_capabilities({"tags": []})  # signed, and indexed by the caller
        print("ready", flush=True)
        sys.stdin.readline()  # until the caller is done
        for h in handles:
            h.close()


def caller():
    child = subprocess.Popen([sys.executable, __file__, "--server"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    try:
        addr, key, server_id = json.loads(child.stdout.readline())
        with QelZere("127.0.0.1:0", PSK) as node:
            child.stdin.write(f"{node.node_id}\n")
            child.stdin.flush()
            node.connect(addr, key, server_id)
            node.start()
            assert child.stdout.readline().strip() == "ready"
            rpc = ZereRpc(node)
            deadline = time.monotonic() + 10
            while rpc.find_service_nodes("upper") != [server_id] and time.monotonic() < deadline:
                time.sleep(0.02)  # the announcement is on its way
            print(f"\"upper\" is served by node {server_id:#x}")
            print("call by node id:", rpc.call(server_id, "upper", b"hello over the mesh"))
            print("call by service name:", rpc.call_service("upper", b"found through the index"))
            print("a 1 MiB body comes back whole:", len(rpc.call(server_id, "upper", b"x" * (1 << 20))))
            print("streamed:", list(rpc.call_streaming(server_id, "count", b"5")))
            try:
                rpc.call(server_id, "no-such-service", b"", {"deadline_ms": 3000})
            except RpcError as e:  # nobody serves it: see the README, "Mesh RPC"
                print(f"no-such-service: {type(e).__name__}: {e}")
            child.stdin.write("done\n")
            child.stdin.flush()
    finally:
        child.stdin.close()
        status = child.wait(timeout=30)
        child.stdout.close()
    if status != 0:
        raise SystemExit(f"the server exited with status {status}")
    print("both nodes shut down")


if __name__ == "__main__":
    server() if sys.argv[1:] == ["--server"] else caller()
