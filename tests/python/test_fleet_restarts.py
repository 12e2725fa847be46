"""Two restarts in a row, across processes, with short session settings (heartbeat 500 ms, time-out
2.5 s): B dials A; A is killed and restarted with its identity on its port and dials B; B is killed
and restarted with its identity (on its port, or a new one) and dials A once A has failed B's first
life, or once A has evicted it and re-dials it (at the key of that life, which the new one cannot
answer). B's id is the larger, so the crossing rule would keep A's attempt and drop B's dial: A's
re-dial must give way to it. They must meet within 10 s of B's new life."""

import json
import sys
import time

import pytest

from child_support import start_child
from qel import QelZere
from wait_support import eventually

PSK = "42" * 32

LIFE = """
import json, sys, time
from qel import QelZere, ZereRpc
seed, port = sys.argv[1], int(sys.argv[2])
n = QelZere(f"127.0.0.1:{port}", "%s", heartbeat_interval_ms=500, session_timeout_ms=2500,
            identity_seed=bytes.fromhex(seed))
n.start()
rpc = ZereRpc(n)
handle = rpc.serve("ping", lambda r: b"pong:" + r)
n.announce_capabilities({"tags": ["restarts"]})
print(json.dumps([n.local_addr, n.public_key, n.node_id]), flush=True)
for line in sys.stdin:
    cmd = line.split()
    if cmd[0] == "connect":  # the peer's address, key and id; tried until it works or 30 s pass
        deadline, err = time.monotonic() + 30, None
        while time.monotonic() < deadline:
            try:
                n.connect(cmd[1], cmd[2], int(cmd[3]))
                err = None
                break
            except Exception as e:
                err = e
        print("connected" if err is None else f"failed {err!r}", flush=True)
    elif cmd[0] == "peers":
        print(n.peer_count(), flush=True)
    elif cmd[0] == "redials":
        print(json.dumps(dict(n.redial_stats())), flush=True)
    elif cmd[0] == "call":
        try:
            print(rpc.call(int(cmd[1]), "ping", b"x", {"deadline_ms": 1000}).decode(), flush=True)
        except Exception as e:
            print(f"error {type(e).__name__} {e}", flush=True)
    elif cmd[0] == "quit":
        break
handle.close()
n.shutdown()
""" % PSK


class Life:
    def __init__(self, seed: bytes, port: int = 0):
        self.proc = start_child(LIFE, seed.hex(), str(port))
        line = self.proc.stdout.readline()
        assert line, "the node did not start"
        self.addr, self.key, self.node_id = json.loads(line)
        self.port = int(self.addr.rsplit(":", 1)[1])

    def ask(self, *words) -> str:
        self.proc.stdin.write(" ".join(str(w) for w in words) + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def connect(self, other: "Life") -> None:
        answer = self.ask("connect", other.addr, other.key, other.node_id)
        assert answer == "connected", answer

    def answers(self, other: "Life") -> bool:
        return self.ask("call", other.node_id) == "pong:x"

    def kill(self) -> None:
        self.proc.kill()
        self.proc.communicate(timeout=30)

    def quit(self) -> None:
        if self.proc.poll() is None:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
        self.proc.communicate(timeout=30)


def node_id_of(seed: bytes) -> int:
    n = QelZere("127.0.0.1:0", PSK, identity_seed=seed)
    try:
        return n.node_id
    finally:
        n.shutdown()


@pytest.mark.parametrize(
    "new_port,redialled",
    [(False, False), (True, False), (False, True)],
    ids=["same-port", "new-port", "into-a-redial"],
)
def test_two_restarts_in_a_row_meet(new_port, redialled):
    seeds = [bytes([0x31]) * 32, bytes([0x32]) * 32]
    # A: the smaller id (low 32 bits, as the crossing rule compares them), so A's dial is the attempt
    # that rule would keep and B's the one it would drop.
    seeds.sort(key=lambda s: node_id_of(s) & 0xFFFFFFFF)
    seed_a, seed_b = seeds
    lives = []
    try:
        a = Life(seed_a)
        b = Life(seed_b)
        lives += [a, b]
        b.connect(a)
        assert eventually(lambda: a.answers(b))
        a.kill()
        a = Life(seed_a, a.port)
        lives.append(a)
        a.connect(b)
        assert eventually(lambda: b.ask("peers") == "1" and a.answers(b) and b.answers(a))
        b.kill()
        # A has failed B's first life (its time-out): a call says so at once.
        assert eventually(lambda: "PeerFailed" in a.ask("call", b.node_id))
        if redialled:  # evicted after a minute of silence, then dialled again
            assert eventually(lambda: json.loads(a.ask("redials"))["active"] == 1, timeout=90)
        started = time.monotonic()
        b = Life(seed_b, 0 if new_port else b.port)
        lives.append(b)
        b.connect(a)
        assert eventually(lambda: a.ask("peers") == "1" and b.answers(a) and a.answers(b), timeout=10), (
            a.ask("redials"), b.ask("redials"))
        met = time.monotonic() - started
        assert met < 10
        print(f"met {met:.2f} s after the second restart began")
    finally:
        for life in lives:
            if life.proc.poll() is None:
                life.quit()
