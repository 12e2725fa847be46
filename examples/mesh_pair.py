"""Mesh pair: two mesh nodes in two processes talk over an encrypted session on 127.0.0.1.

This program starts a second copy of itself as a child process. The two nodes swap their address,
public key and node id over the child's pipes; the parent accepts while the child connects (both
before `start`), then each sends stream messages to the other, the parent publishes once on a
channel the child subscribed to, and each prints what arrived before shutting down.

Run with PYTHONPATH=<build>/python (`make run` does): python3 examples/mesh_pair.py
"""

import json
import os
import subprocess
import sys
import threading
import time

from qel import QelZere

# Both sides must know the same pre-shared key (64 hexadecimal digits). QEL_MESH_PSK sets it; the
# default is a demonstration value only. The child inherits the setting.
PSK = os.environ.get("QEL_MESH_PSK", "5a" * 32)
CHANNEL = "demo/news"


def send_line(stream, value):
    stream.write(json.dumps(value) + "\n")
    stream.flush()


def read_line(stream):
    line = stream.readline()
    if not line:
        raise RuntimeError("the other process went away")
    return json.loads(line)


def card(node):
    return {"addr": node.local_addr, "key": node.public_key, "id": node.node_id}


def poll_until(node, count, seconds=10.0):
    """Polls every shard until `count` events arrived or the time is up; returns their texts."""
    got = []
    deadline = time.monotonic() + seconds
    while len(got) < count and time.monotonic() < deadline:
        got.extend(e.raw for e in node.poll(100))
        if len(got) < count:
            time.sleep(0.01)
    return got


def child():
    # The child talks to the parent through stdin/stdout, one JSON value a line.
    with QelZere("127.0.0.1:0", PSK) as node:
        send_line(sys.stdout, card(node))
        parent = read_line(sys.stdin)
        node.connect(parent["addr"], parent["key"], parent["id"])
        node.start()
        node.subscribe_channel(parent["id"], CHANNEL)
        send_line(sys.stdout, "subscribed")

        stream = node.open_stream(parent["id"], 2)
        node.send_on_stream(stream, [b"hello from the child"])
        # Two stream messages and one channel message come from the parent.
        send_line(sys.stdout, {"received": poll_until(node, 3)})


def parent():
    with QelZere("127.0.0.1:0", PSK) as node:
        # A node accepts only channels it has registered.
        node.register_channel(CHANNEL)
        proc = subprocess.Popen([sys.executable, __file__, "--child"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        try:
            peer = read_line(proc.stdout)
            print(f"parent: node {node.node_id:#x} at {node.local_addr}")
            print(f"child:  node {peer['id']:#x} at {peer['addr']}")

            # Accept first (on a thread, it waits for the handshake), then tell the child where to dial.
            accepted = {}
            waiter = threading.Thread(target=lambda: accepted.update(addr=node.accept(peer["id"])))
            waiter.start()
            send_line(proc.stdin, card(node))
            waiter.join()
            print(f"parent: accepted the child's session from {accepted['addr']}")
            node.start()

            if read_line(proc.stdout) != "subscribed":
                raise RuntimeError("the child did not subscribe")
            stream = node.open_stream(peer["id"], 1)
            node.send_on_stream(stream, [b"hello from the parent", b"a second message"])
            report = node.publish(CHANNEL, b"news for every subscriber")
            print(f"parent: published on {CHANNEL}: {report}")

            for text in poll_until(node, 1):
                print(f"parent: received {text!r}")
            for text in read_line(proc.stdout)["received"]:
                print(f"child:  received {text!r}")
        finally:
            proc.stdin.close()
            status = proc.wait(timeout=30)
            proc.stdout.close()
        if status != 0:
            raise RuntimeError(f"the child exited with status {status}")
    print("both nodes shut down")


if __name__ == "__main__":
    child() if sys.argv[1:] == ["--child"] else parent()
