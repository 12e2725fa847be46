"""Replicated log: one RedEX file kept on two mesh nodes in two processes, with the default placement.

This program starts a second copy of itself as a child process. The two nodes connect over an
encrypted session on 127.0.0.1 and start; each enables replication on its RedEX manager and opens
"app/log" with replication=True and replication_factor=2. Under the default placement ("standard")
the members are the two smallest node ids among a node and its connected peers: here both nodes,
so connect first and open after. (The default factor, 3, would need a third node: the open says so.)

Both nodes then append at once, before any leader exists. Each append waits for the election; the
node elected takes its entry, the other is told it does not lead (a channel has one writer). The
leader appends four more, and the other node soon holds all five.

Run with PYTHONPATH=<build>/python: python3 examples/replicated_log.py
"""

import json
import os
import subprocess
import sys
import threading
import time

from qel import QelZere, Redex, RedexError

# Both sides must know the same pre-shared key (64 hexadecimal digits). QEL_MESH_PSK sets it; the
# default is a demonstration value only. The child inherits the setting.
PSK = os.environ.get("QEL_MESH_PSK", "5a" * 32)
NAME = "app/log"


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


def replicate(node, send, receive):
    """Both processes run this once connected: open, race for the first append, then write or read.
    Returns what this node did, for the parent to print."""
    redex = Redex()
    redex.enable_replication(node)
    log = redex.open_file(NAME, replication=True, replication_factor=2)
    send("opened")
    if receive() != "opened":
        raise RuntimeError("the other node did not open the log")

    try:
        log.append(b"entry 0")  # waits for the first election
        leads, refusal = True, None
    except RedexError as e:
        leads, refusal = False, str(e)
    send(leads)
    if receive() == leads:
        raise RuntimeError("both nodes or neither took the first append")

    if leads:
        for k in range(1, 5):
            log.append(f"entry {k}".encode())
        send("written")
        receive()  # the other node holds them
        return {"leads": True, "appended": len(log)}
    if receive() != "written":
        raise RuntimeError("the leader did not write")
    deadline = time.monotonic() + 10
    while len(log) < 5 and time.monotonic() < deadline:
        time.sleep(0.02)
    holds = [e.payload.decode() for e in log.read_range(0, 10)]
    send("held")
    return {"leads": False, "refusal": refusal, "holds": holds}


def child():
    # The child talks to the parent through stdin/stdout, one JSON value a line.
    with QelZere("127.0.0.1:0", PSK) as node:
        send_line(sys.stdout, card(node))
        parent = read_line(sys.stdin)
        node.connect(parent["addr"], parent["key"], parent["id"])
        node.start()
        done = replicate(node, lambda v: send_line(sys.stdout, v), lambda: read_line(sys.stdin))
        send_line(sys.stdout, done)


def report(who, done):
    if done["leads"]:
        print(f"{who}: elected leader of {NAME}, appended {done['appended']} entries")
    else:
        print(f"{who}: not the leader; its own append was refused: {done['refusal']}")
        print(f"{who}: holds {done['holds']}")


def parent():
    with QelZere("127.0.0.1:0", PSK) as node:
        proc = subprocess.Popen([sys.executable, __file__, "--child"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        try:
            peer = read_line(proc.stdout)
            # Accept first (on a thread, it waits for the handshake), then tell the child where to dial.
            waiter = threading.Thread(target=lambda: node.accept(peer["id"]))
            waiter.start()
            send_line(proc.stdin, card(node))
            waiter.join()
            node.start()
            print(f"parent: node {node.node_id:#x}, child: node {peer['id']:#x}, connected")

            mine = replicate(node, lambda v: send_line(proc.stdin, v), lambda: read_line(proc.stdout))
            theirs = read_line(proc.stdout)
            for who, done in sorted([("parent", mine), ("child", theirs)], key=lambda p: not p[1]["leads"]):
                report(who, done)
        finally:
            proc.stdin.close()
            status = proc.wait(timeout=30)
            proc.stdout.close()
        if status != 0:
            raise RuntimeError(f"the child exited with status {status}")
    print("both nodes shut down")


if __name__ == "__main__":
    child() if sys.argv[1:] == ["--child"] else parent()
