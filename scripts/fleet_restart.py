#!/usr/bin/env python3
"""A member of a fleet restarted with its identity, across processes: how soon the others find it and a
node that called it before can call it again.

The introducer runs in this process. The members run in child processes: `--per-process` callers and
bystanders to a process, and the member that restarts in a process of its own, so that killing it
kills nothing else. Every member connects to the introducer and announces the tag "worker"; the
restarting member serves "echo" and announces "life-1". One caller per callers' process connects to
the restarting member directly and calls it. After `--life` seconds the restarting member's process is
killed (SIGKILL) and started again with the same identity seed and the same port: a new process with a
new static key. The new life connects to the introducer and announces "life-2". From the new life's
start (its first line) this process reports:

  found:    when every other member finds the new life ("life-2" in its index), slowest and median;
  callable: when each caller's call of "echo" on the restarted member answers again.

It exits 0 when both are within `--bound` seconds. Long: not part of the suite. Run it from the
repository with the build's module on the path:

    PYTHONPATH=build/python /usr/bin/python3 scripts/fleet_restart.py --members 20 --life 300

Children speak one line per event on their standard output: "ready", "found <i> <s>", "called <i> <s>",
"stuck <i> <what>".
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import threading
import time

PSK = "5a" * 32
RESTART_SEED = 200  # the restarting member's identity seed


def seed_bytes(n: int) -> bytes:
    return bytes([n % 256]) * 32


def member_child(args: argparse.Namespace) -> int:
    """Callers and bystanders: members first..first+count-1 of the fleet."""
    from qel import QelZere, ZereRpc

    members = []
    for i in range(args.first, args.first + args.count):
        m = QelZere("127.0.0.1:0", PSK, heartbeat_interval_ms=args.heartbeat_ms, identity_seed=seed_bytes(i + 1))
        m.start()
        m.connect(args.introducer_addr, args.introducer_key, args.introducer_id)
        m.announce_capabilities({"tags": ["worker"]})
        members.append(m)
    caller = members[0]
    rpc = ZereRpc(caller)
    # The caller reaches the restarting member directly, as a node that calls another's service does.
    target = args.target_id
    caller.connect(args.target_addr, args.target_key, target)
    deadline = time.monotonic() + 60
    while True:
        try:
            if rpc.call(target, "echo", b"first", {"deadline_ms": 5000}) == b"first":
                break
        except Exception as e:  # the first call may come before the target's announcement
            if time.monotonic() > deadline:
                print(f"stuck {args.first} first call: {e!r}", flush=True)
                return 1
            time.sleep(0.5)
    print("ready", flush=True)

    # The new life's start instant (monotonic clock of this host) comes on standard input.
    line = sys.stdin.readline()
    if not line:
        return 1
    started = float(line.split()[1])
    end = started + args.bound * 3
    called = threading.Event()

    def call_again() -> None:
        # Calls overlap so that one waiting out its deadline on the dead session does not hide the
        # moment the new session answers.
        def one() -> None:
            try:
                if rpc.call(target, "echo", b"again", {"deadline_ms": 2000}) == b"again" and not called.is_set():
                    called.set()
                    print(f"called {args.first} {time.monotonic() - started:.3f}", flush=True)
            except Exception:
                pass

        while time.monotonic() < end and not called.is_set():
            threading.Thread(target=one, daemon=True).start()
            time.sleep(0.1)

    calling = threading.Thread(target=call_again)
    calling.start()
    pending_found = set(range(len(members)))
    while time.monotonic() < end and pending_found:
        for k in list(pending_found):
            if target in members[k].find_nodes({"require_tags": ["life-2"]}):
                print(f"found {args.first + k} {time.monotonic() - started:.3f}", flush=True)
                pending_found.discard(k)
        time.sleep(0.05)
    calling.join()
    for k in pending_found:
        print(f"stuck {args.first + k} found", flush=True)
    if not called.is_set():
        print(f"stuck {args.first} call", flush=True)
    time.sleep(2.5)  # calls still in flight end
    print("done", flush=True)
    sys.stdin.readline()  # held until the parent is done
    for m in members:
        m.shutdown()
    return 0


def target_child(args: argparse.Namespace) -> int:
    """The restarting member: serves "echo" and announces its life."""
    from qel import QelZere, ZereRpc

    m = QelZere(f"127.0.0.1:{args.port}", PSK, heartbeat_interval_ms=args.heartbeat_ms,
                identity_seed=seed_bytes(RESTART_SEED))
    m.start()
    print(f"started {time.monotonic():.6f} {m.local_addr} {m.public_key} {m.node_id}", flush=True)
    served = ZereRpc(m).serve("echo", lambda body: body)
    m.connect(args.introducer_addr, args.introducer_key, args.introducer_id)
    m.announce_capabilities({"tags": ["worker", f"life-{args.life_no}"]})
    print("announced", flush=True)
    sys.stdin.readline()  # runs until killed or told to end
    del served
    m.shutdown()
    return 0


def spawn(role: str, extra: list[str]) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, __file__, "--role", role, *extra], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, bufsize=1)


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--members", type=int, default=20, help="members in all, the restarting one included")
    p.add_argument("--per-process", type=int, default=10)
    p.add_argument("--life", type=float, default=300.0, help="seconds of the first life")
    p.add_argument("--heartbeat-ms", type=int, default=5000)
    p.add_argument("--bound", type=float, default=10.0, help="seconds from the new start that pass")
    p.add_argument("--role", default="parent")
    p.add_argument("--first", type=int, default=0)
    p.add_argument("--count", type=int, default=0)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--life-no", type=int, default=1)
    p.add_argument("--introducer-addr", default="")
    p.add_argument("--introducer-key", default="")
    p.add_argument("--introducer-id", type=int, default=0)
    p.add_argument("--target-addr", default="")
    p.add_argument("--target-key", default="")
    p.add_argument("--target-id", type=int, default=0)
    args = p.parse_args()
    if args.role == "member":
        return member_child(args)
    if args.role == "target":
        return target_child(args)

    from qel import QelZere

    hub = QelZere("127.0.0.1:0", PSK, heartbeat_interval_ms=args.heartbeat_ms, identity_seed=seed_bytes(250))
    hub.start()
    intro = ["--introducer-addr", hub.local_addr, "--introducer-key", hub.public_key,
             "--introducer-id", str(hub.node_id), "--heartbeat-ms", str(args.heartbeat_ms)]

    def start_target(port: int, life: int, told=lambda first: None) -> tuple[subprocess.Popen, list[str]]:
        t = spawn("target", intro + ["--port", str(port), "--life-no", str(life)])
        first = t.stdout.readline().split()
        if not first or first[0] != "started":
            sys.exit("the restarting member did not start")
        told(first)  # the others' clocks run from its start, not from its announcement
        if t.stdout.readline().strip() != "announced":
            sys.exit("the restarting member did not announce")
        return t, first

    target, info = start_target(0, 1)
    port = int(info[2].rsplit(":", 1)[1])
    target_args = ["--target-addr", info[2], "--target-key", info[3], "--target-id", info[4]]
    others = args.members - 1
    children = []
    for first in range(0, others, args.per_process):
        count = min(args.per_process, others - first)
        children.append(spawn("member", intro + target_args + ["--first", str(first), "--count", str(count),
                                                               "--bound", str(args.bound)]))
    for c in children:
        if c.stdout.readline().strip() != "ready":
            sys.exit("a members' process did not get ready")
    print(f"{args.members} members ready ({len(children)} processes + the restarting member); "
          f"first life {args.life:.0f} s, heartbeat {args.heartbeat_ms} ms", flush=True)
    time.sleep(args.life)

    os.kill(target.pid, signal.SIGKILL)
    target.wait()
    def tell(first: list[str]) -> None:
        for c in children:
            c.stdin.write(f"started {first[1]}\n")
            c.stdin.flush()

    target, info = start_target(port, 2, tell)
    print(f"restarted with its identity on port {port} (new static key {info[3][:16]}...)", flush=True)
    found, called, stuck = [], [], []
    lock = threading.Lock()

    def read(c: subprocess.Popen) -> None:
        for line in c.stdout:
            kind, *rest = line.split()
            if kind == "done":
                break
            with lock:
                if kind == "found":
                    found.append(float(rest[1]))
                elif kind == "called":
                    called.append(float(rest[1]))
                elif kind == "stuck":
                    stuck.append(" ".join(rest))

    readers = [threading.Thread(target=read, args=(c,)) for c in children]
    for r in readers:
        r.start()
    for r in readers:
        r.join(timeout=args.bound * 3 + 30)
    for c in children + [target]:
        try:
            c.stdin.write("end\n")
            c.stdin.flush()
        except BrokenPipeError:
            pass
    for c in children + [target]:
        try:
            c.wait(timeout=30)
        except subprocess.TimeoutExpired:
            c.kill()
    hub.shutdown()

    def figures(xs: list[float]) -> str:
        if not xs:
            return "none"
        return f"slowest {max(xs):.2f} s, median {statistics.median(xs):.2f} s"

    print(f"found by {len(found)} of {others} members: {figures(found)}")
    print(f"callable again by {len(called)} of {len(children)} callers: {figures(called)}")
    for s in stuck:
        print(f"stuck: {s}")
    ok = len(found) == others and len(called) == len(children) and max(found + called) <= args.bound
    print("PASS" if ok else "FAIL", f"(bound {args.bound:.0f} s from the new life's start)")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
