"""Calls begun at any moment around a peer's SIGKILL end at its death: a process starts one call every
200 ms, each on its own thread (or as its own asyncio task), from 1 s before the server is killed to a
while after, over the faces that wait on one peer (a `ZereRpc.call`, an A2A task status, a gateway
invoke; on threads also a channel subscription, an enrollment join and a blocking send on a reliable
stream, there and under asyncio), on node defaults. Every call ends within 3 s of the kill or of its
start, whichever is later: a call begun before the kill is answered or fails with the peer's failure,
one begun after fails with it. A stream send is accepted while the stream's window has room, so one may
succeed after the kill; one begun once the failure is known fails with the failure as data (the peer's
streams are closed at its failure: NotConnectedError naming the peer and the cause). Calls begun while the peer is being probed (the moments between the kill and the failure) are
the ones that used to wait out the whole 30 s call deadline.

The suite runs one short window per face; the full measure (150 calls of each kind, 30 s after the
kill, five runs of each face) is this file run as a script:
    PYTHONPATH=build/python python3 tests/python/test_waits_end_at_the_death.py --runs 5 --after 30
"""

import argparse
import asyncio
import itertools
import json
import os
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from child_support import start_child  # noqa: E402
from qel import _qel as Z  # noqa: E402
from zere_support import eventually, node, run_on_own_loop  # noqa: E402

PERIOD_S = 0.2
BEFORE_S = 1.0
BOUND_S = 3.0
STREAM_EVENT = b"e" * 1024

SERVER = """
import asyncio, json, sys
sys.path.insert(0, sys.argv[1])
from zere_support import serving_child
from qel import _qel as Z

folder, invites = sys.argv[2], int(sys.argv[3])
server = serving_child(permissive_channels=True)
rpc = Z.ZereRpc(server)
op = Z.OperatorEnrollment(Z.Identity.generate(), folder + "/devices.json", folder + "/revocations.json")
enrolling = server.serve_enrollment_auto(op, 3600)


async def task(task_id, prompt, context_refs, tags):
    return "done " + prompt


async def tools(name, args_json):
    return "done " + name


handles = [rpc.serve("echo", lambda r: r), server.serve_a2a(task),
           server.publish_tools([("quick", "Answers", "{}")], tools, allow_any_caller=True)]
print(json.dumps([op.invite(server.rendezvous_string(), 600).encode() for _ in range(invites)]), flush=True)
print("ready", flush=True)
sys.stdin.readline()
"""


class Peer:
    """The server process, connected to `client`, with one answered call of each kind behind it."""

    def __init__(self, client, folder, rounds_due):
        pins_path = os.path.join(folder, "pins.json")
        self.client = client
        self.child = start_child(SERVER, os.path.dirname(os.path.abspath(__file__)), folder, str(rounds_due + 1))
        addr, key, self.id = json.loads(self.child.stdout.readline())
        self.child.stdin.write(f"{client.node_id}\n")
        self.child.stdin.flush()
        client.connect(addr, key, self.id)
        self.invites = json.loads(self.child.stdout.readline())
        assert self.child.stdout.readline().strip() == "ready"
        self.rpc = Z.ZereRpc(client)
        assert eventually(lambda: self.rpc.find_service_nodes("echo") == [self.id], timeout=20)
        assert eventually(lambda: self.id in client.find_nodes({"require_tags": ["mcp-bridge"]}), timeout=20)
        Z.PinStore(pins_path).approve(f"{self.id}/quick")
        self.gateway = Z.CapabilityGateway(client, pins_path)
        self.async_rpc = Z.AsyncZereRpc(client)
        self.async_gateway = Z.AsyncCapabilityGateway(client, pins_path)
        self.task_id = client.submit_task(self.id, "first")
        assert self.rpc.call(self.id, "echo", b"hi") == b"hi"
        assert eventually(lambda: '"completed"' in (client.task_status(self.id, self.task_id) or ""), timeout=20)
        assert json.loads(self.gateway.invoke(f"{self.id}/quick", "{}"))["text"] == "done quick"
        self.rounds = itertools.count()
        self.join(next(self.rounds))
        client.subscribe_channel(self.id, "death/feed")
        # A window of four events: after the kill a few sends still find room, the next wait for credit.
        self.stream = client.open_stream(self.id, 0x5EED, "reliable", 4 * len(STREAM_EVENT))
        client.send_blocking(self.stream, [STREAM_EVENT])
        # The same stream, through the asyncio face.
        self.async_mesh = Z.AsyncQelZere(client)
        self.async_stream = self.async_mesh.open_stream(self.id, 0x5EED, "reliable", 4 * len(STREAM_EVENT))

    def join(self, n):
        self.client.join(Z.Identity.generate(), self.invites[n], f"device-{n}", [])

    def kill(self):
        os.kill(self.child.pid, signal.SIGKILL)
        self.killed_at = time.monotonic()
        self.child.communicate(timeout=30)

    def stop(self):
        if self.child.poll() is None:
            self.child.kill()
        self.child.communicate(timeout=30)


def blocking_calls(client, peer):
    return {
        "rpc": lambda: peer.rpc.call(peer.id, "echo", b"hi"),
        "a2a": lambda: client.task_status(peer.id, peer.task_id),
        "gateway": lambda: _gateway_outcome(peer.gateway.invoke(f"{peer.id}/quick", "{}")),
        # Each round its own channel and its own invite: nothing is answered from an earlier round.
        "subscribe": lambda: client.subscribe_channel(peer.id, f"death/feed-{next(peer.rounds)}"),
        "join": lambda: peer.join(next(peer.rounds)),
        "stream": lambda: client.send_blocking(peer.stream, [STREAM_EVENT]),
    }


def _gateway_outcome(text):
    """An invoke answers with a JSON result; one that did not reach the tool is an error here."""
    result = json.loads(text)
    if result.get("status") != "ok":
        raise RuntimeError(text)
    return result


def _record(outcomes, kind, started, fn):
    try:
        fn()
        err = None
    except Exception as e:  # each call's own outcome, judged after the run
        err = e
    outcomes.append((kind, started, time.monotonic(), err))


def rounds(peer, after_s):
    """The instants a round of calls is due, one per PERIOD_S from BEFORE_S before the kill to after_s
    after it; the peer is killed when the first round at or past that moment comes up."""
    first = time.monotonic()
    for i in range(int((BEFORE_S + after_s) / PERIOD_S)):
        due = first + i * PERIOD_S
        if i == int(BEFORE_S / PERIOD_S):
            peer.kill()
        yield due


def run_threads(client, peer, after_s):
    """Starts the calls on threads of their own; returns (kill instant, outcomes)."""
    calls = blocking_calls(client, peer)
    outcomes, threads = [], []
    for due in rounds(peer, after_s):
        left = due - time.monotonic()
        if left > 0:
            time.sleep(left)  # the schedule: one round of calls every 200 ms
        for kind, fn in calls.items():
            t = threading.Thread(target=_record, args=(outcomes, kind, time.monotonic(), fn), daemon=True)
            t.start()
            threads.append(t)
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads), "a call did not return within 60 s"
    return peer.killed_at, outcomes


def run_asyncio(client, peer, after_s):
    """Starts the calls as asyncio tasks of one loop (the A2A status, which has no awaitable form, on
    the loop's default executor); returns (kill instant, outcomes)."""

    async def one(outcomes, kind, make):
        started = time.monotonic()
        try:
            await make()
            err = None
        except Exception as e:  # each call's own outcome, judged after the run
            err = e
        outcomes.append((kind, started, time.monotonic(), err))

    async def invoke():
        _gateway_outcome(await peer.async_gateway.invoke(f"{peer.id}/quick", "{}"))

    makers = {
        "rpc": lambda: peer.async_rpc.call(peer.id, "echo", b"hi"),
        "a2a": lambda: asyncio.to_thread(client.task_status, peer.id, peer.task_id),
        "gateway": invoke,
        "stream": lambda: peer.async_stream.send_blocking([STREAM_EVENT]),
    }

    async def main():
        outcomes, tasks = [], []
        for due in rounds(peer, after_s):
            await asyncio.sleep(max(0.0, due - time.monotonic()))
            for kind, make in makers.items():
                tasks.append(asyncio.ensure_future(one(outcomes, kind, make)))
        await asyncio.wait_for(asyncio.gather(*tasks), 60)
        return peer.killed_at, outcomes

    return run_on_own_loop(main())


def late_or_wrong(kill_at, outcomes, peer_id):
    """The calls that ended later than 3 s after the kill or their start (whichever is later), or that
    ended at or after the kill otherwise than with the peer's failure (an RPC call's and an A2A status's:
    RpcPeerFailedError naming the peer and the cause; a stream send's: NotConnectedError naming them)."""
    failure = f"peer {peer_id:#x} failed"
    # When this node knew of the failure: the first call that ended with it.
    known_at = min((e for _, _, e, err in outcomes if err is not None and failure in str(err)), default=float("inf"))
    bad = []
    for kind, started, ended, err in outcomes:
        late = ended - max(kill_at, started) > BOUND_S
        answered_before = err is None and ended <= kill_at + 0.1
        wrong = not answered_before and (err is None or failure not in str(err))
        if kind == "stream":
            # Taken into the window before the failure was known, or refused with the failure once the
            # peer's streams were closed at it.
            accepted = err is None and started < known_at
            typed = isinstance(err, Z.NotConnectedError) and err.peer == peer_id and bool(err.cause)
            wrong = not (accepted or typed)
        if kind in ("rpc", "a2a") and err is not None:
            typed = isinstance(err, Z.RpcPeerFailedError) and err.peer == peer_id
            wrong = wrong or not typed or not str(err).endswith(f"{failure}: {err.cause}")
        if late or wrong:
            bad.append((kind, round(started - kill_at, 2), round(ended - max(kill_at, started), 2), repr(err)))
    return bad


def one_run(face, after_s, folder):
    client = node()
    client.start()
    peer = Peer(client, folder, 2 * int((BEFORE_S + after_s) / PERIOD_S))
    try:
        run = run_threads if face == "threads" else run_asyncio
        kill_at, outcomes = run(client, peer, after_s)
        return kill_at, outcomes, peer.id
    finally:
        peer.stop()
        client.shutdown()


def test_calls_begun_around_a_kill_end_at_the_death(tmp_path):
    # 8 s after the kill covers both windows that used to wait (+0.4 to +2 s, +4 to +6 s).
    for face, kinds in (("threads", 6), ("asyncio", 4)):
        folder = tmp_path / face
        folder.mkdir()
        kill_at, outcomes, peer_id = one_run(face, 8.0, str(folder))
        assert len(outcomes) == kinds * int((BEFORE_S + 8.0) / PERIOD_S)
        assert late_or_wrong(kill_at, outcomes, peer_id) == [], face


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--after", type=float, default=30.0)
    ap.add_argument("--face", choices=["threads", "asyncio", "both"], default="both")
    args = ap.parse_args()
    import tempfile

    faces = ["threads", "asyncio"] if args.face == "both" else [args.face]
    failed = 0
    with tempfile.TemporaryDirectory() as tmp:
        for run in range(args.runs):
            for face in faces:
                folder = os.path.join(tmp, f"{run}-{face}")
                os.mkdir(folder)
                kill_at, outcomes, peer_id = one_run(face, args.after, folder)
                bad = late_or_wrong(kill_at, outcomes, peer_id)
                # Per kind: calls, and the slowest end after the kill or the call's start (later of the two).
                slowest = {}
                for kind, s, e, _ in outcomes:
                    n, worst = slowest.get(kind, (0, 0.0))
                    slowest[kind] = (n + 1, max(worst, e - max(kill_at, s)))
                shown = ", ".join(f"{k} {n} calls {w:.2f} s" for k, (n, w) in slowest.items())
                print(f"run {run + 1} {face}: late or wrong {len(bad)}; slowest: {shown}", flush=True)
                for b in bad:
                    print("   ", b)
                failed += bool(bad)
    print(f"{args.runs * len(faces) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
