#!/usr/bin/env python3
"""A fleet under churn, across processes: members killed and restarted with their identity while every
node keeps reading its index; counts the times a live member was missing from a node's index for longer
than the bound.

The introducer runs in this process; every member runs in a process of its own (so that killing it kills
nothing else), joins the way the README's fleet recipe does (announces, then connects to the introducer,
a failed connect tried again after a pause that doubles) and announces the tags "worker" and "gen-<g>",
g being the round its life began in (0 for the first lives). Every `--period` seconds `--fraction` of
the live members are killed (SIGKILL) and started again at once with the same identity seed, on a new
port (`--same-port` keeps the old one): a new process, a new static key, a new generation tag.

Every `--read-s` seconds each member (and the introducer) reads its index, one `find_nodes` per
generation tag, and reports which (node, generation) pairs it finds. A member's life counts from the
moment its connect to the introducer returned ("joined"); a pair of lives, observer and subject, from
the later of the two joins. An episode is a stretch, within that, in which the observer's reads did
not find the subject's current life for longer than `--bound-heartbeats` heartbeat intervals; finding
the subject's earlier life does not count as finding it. The summary gives the episodes, the longest
gaps and which observers and subjects they involved; the exit status is 0 when there were none.

Long: the suite runs a short round of it (tests/python/test_fleet_churn.py). The long form:

    PYTHONPATH=build/python /usr/bin/python3 scripts/fleet_churn.py --members 50 --duration 300

With `--episodes-out FILE` the run writes every life (member, generation, node id, process id, joined,
ended) and every episode (observer, subject, since, gap) as JSON, to read an episode against what the
nodes' processes logged on their standard error (which they share with this script).

Children speak one line per event on their standard output: "started <i> <t> <addr> <node id> <pid>",
"joined <i> <t> <attempts>", "failed <i> <error>", "seen <i> <t> <gen>:<id>,<id>;<gen>:<id>...".
"""

import argparse
import json
import os
import random
import signal
import subprocess
import sys
import threading
import time

from fleet_join import add_introducer_arguments, connect_with_retries  # beside this script

PSK = "5a" * 32
HUB_SEED = 250
HUB = -1  # the introducer's place among the observers


def seed_bytes(n: int) -> bytes:
    return bytes([n % 256]) * 32


def read_index(node, gens: int) -> str:
    """What the node's index holds of the workers, by generation: "<gen>:<id>,<id>;..."."""
    parts = []
    for g in range(gens):
        ids = node.find_nodes({"require_tags": [f"gen-{g}"]})
        if ids:
            parts.append(f"{g}:" + ",".join(str(i) for i in ids))
    return ";".join(parts)


def member(args: argparse.Namespace) -> int:
    from qel import QelZere, ZereRpc

    m = QelZere(f"127.0.0.1:{args.port}", PSK, heartbeat_interval_ms=args.heartbeat_ms,
                identity_seed=seed_bytes(args.index + 1))
    m.start()
    print(f"started {args.index} {time.monotonic():.6f} {m.local_addr} {m.node_id} {os.getpid()}", flush=True)
    m.announce_capabilities({"tags": ["worker", f"gen-{args.gen}"]})
    error, attempt = connect_with_retries(
        lambda: m.connect(args.introducer_addr, args.introducer_key, args.introducer_id), args.join_attempts, 8)
    if error is not None:
        print(f"failed {args.index} {error!r}", flush=True)
        m.shutdown()
        return 1
    print(f"joined {args.index} {time.monotonic():.6f} {attempt}", flush=True)

    stop = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    if args.call_s:
        # Calls to members found in the index open sessions with them, so that a kill is seen on a
        # session of its own by the members that called the victim, not only by the introducer.
        rpc = ZereRpc(m)
        served = rpc.serve("echo", lambda body: body)

        def calls() -> None:
            chooser = random.Random(args.index)
            while not stop.wait(args.call_s):
                found = m.find_nodes({"require_tags": ["worker"]})
                if found:
                    try:
                        rpc.call(chooser.choice(found), "echo", b"hi", {"deadline_ms": 2000})
                    except Exception:  # a victim's dead life, or its new one not reached yet
                        pass

        threading.Thread(target=calls, daemon=True).start()
    while not stop.wait(args.read_s):
        print(f"seen {args.index} {time.monotonic():.6f} {read_index(m, args.gens)}", flush=True)
    m.shutdown()
    return 0


class Tally:
    """The observers' reads against the lives the run knows of; under `lock`."""

    def __init__(self, bound_s: float):
        self.bound_s = bound_s
        self.lock = threading.Lock()
        self.lives: dict[int, dict] = {}  # member -> {"id", "gen", "joined", "ended", "pid"}
        self.history: list[dict] = []  # every life, also the ended ones
        self.last_found: dict[tuple, float] = {}  # (observer life, subject life) -> last read that found it
        self.open: dict[tuple, float] = {}  # episodes still running: pair -> since
        self.episodes: list[tuple] = []  # (gap s, observer, subject, since)
        self.reads = 0
        self.stale = 0  # episodes that began with an earlier life of the subject in the index
        self.lost = 0  # episodes of a life the observer had found before (taken out of its index)

    def life_of(self, i: int):
        if i == HUB:
            return {"id": None, "gen": 0, "joined": 0.0, "ended": None}
        return self.lives.get(i)

    def observe(self, o: int, t: float, found: set) -> None:
        with self.lock:
            self.reads += 1
            ol = self.life_of(o)
            if ol is None or ol["joined"] is None:
                return
            for s, sl in self.lives.items():
                if s == o or sl["joined"] is None:
                    continue
                if sl["ended"] is not None and t >= sl["ended"]:
                    continue
                t0 = max(sl["joined"], ol["joined"])
                if t < t0:
                    continue
                pair = ((o, ol["gen"]), (s, sl["gen"]))
                since = max(self.last_found.get(pair, t0), t0)
                if (sl["gen"], sl["id"]) in found:
                    if pair in self.open:
                        began = self.open.pop(pair)
                        self.episodes.append((t - began, o, s, began))
                    self.last_found[pair] = t
                elif t - since > self.bound_s and pair not in self.open:
                    self.open[pair] = since
                    # Whether the observer still held an earlier life of the subject, or nothing of it.
                    if any(node_id == sl["id"] for _, node_id in found):
                        self.stale += 1
                    if pair in self.last_found:
                        self.lost += 1

    def end_life(self, s: int, t: float) -> None:
        with self.lock:
            sl = self.lives[s]
            sl["ended"] = t
            for pair in [p for p in self.open if p[1] == (s, sl["gen"]) or p[0] == (s, sl["gen"])]:
                since = self.open.pop(pair)
                self.episodes.append((t - since, pair[0][0], pair[1][0], since))

    def close(self, t: float) -> None:
        with self.lock:
            for pair, since in list(self.open.items()):
                self.episodes.append((t - since, pair[0][0], pair[1][0], since))
            self.open.clear()


def parse_seen(rest: str) -> set:
    found = set()
    for part in rest.split(";") if rest else []:
        g, _, ids = part.partition(":")
        for node_id in ids.split(","):
            found.add((int(g), int(node_id)))
    return found


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--members", type=int, default=50)
    p.add_argument("--duration", type=float, default=300.0, help="seconds of churn")
    p.add_argument("--period", type=float, default=30.0, help="seconds between two rounds of kills")
    p.add_argument("--fraction", type=float, default=0.1, help="share of the live members killed each round")
    p.add_argument("--heartbeat-ms", type=int, default=1000)
    p.add_argument("--bound-heartbeats", type=float, default=3.0)
    p.add_argument("--read-s", type=float, default=0.5)
    p.add_argument("--settle-s", type=float, default=10.0, help="seconds watched after the last round")
    p.add_argument("--join-attempts", type=int, default=4)
    p.add_argument("--call-s", type=float, default=0.0,
                   help="each member calls a member it finds every this many seconds (0: no calls)")
    p.add_argument("--same-port", action="store_true", help="a restarted member binds its old port")
    p.add_argument("--seed", type=int, default=1, help="seed of the choice of who is killed")
    p.add_argument("--episodes-out", default="", help="write the lives and the episodes to this JSON file")
    p.add_argument("--role", default="parent", help=argparse.SUPPRESS)
    p.add_argument("--index", type=int, default=0, help=argparse.SUPPRESS)
    p.add_argument("--gen", type=int, default=0, help=argparse.SUPPRESS)
    p.add_argument("--gens", type=int, default=1, help=argparse.SUPPRESS)
    p.add_argument("--port", type=int, default=0, help=argparse.SUPPRESS)
    add_introducer_arguments(p)
    args = p.parse_args()
    if args.role == "member":
        return member(args)

    from qel import QelZere

    rounds = int(args.duration // args.period)
    gens = rounds + 1
    bound_s = args.bound_heartbeats * args.heartbeat_ms / 1000
    hub = QelZere("127.0.0.1:0", PSK, heartbeat_interval_ms=args.heartbeat_ms, identity_seed=seed_bytes(HUB_SEED))
    hub.start()
    hub_id = hub.node_id
    tally = Tally(bound_s)
    procs: dict[int, subprocess.Popen] = {}
    ports: dict[int, int] = {}
    failed: list[str] = []
    joined_lives = 0

    def read(i: int, proc: subprocess.Popen) -> None:
        nonlocal joined_lives
        for line in proc.stdout:
            kind, _, rest = line.strip().partition(" ")
            fields = rest.split(" ", 2)
            if kind == "started":
                _, _, addr, node_id, pid = rest.split()
                with tally.lock:
                    tally.lives[i]["id"] = int(node_id)
                    tally.lives[i]["pid"] = int(pid)
                    ports[i] = int(addr.rsplit(":", 1)[1])
            elif kind == "joined":
                with tally.lock:
                    tally.lives[i]["joined"] = float(fields[1])
                    joined_lives += 1
            elif kind == "failed":
                with tally.lock:
                    failed.append(rest)
            elif kind == "seen":
                tally.observe(i, float(fields[1]), parse_seen(fields[2] if len(fields) > 2 else ""))

    def spawn(i: int, gen: int) -> None:
        port = ports.get(i, 0) if args.same_port else 0
        cmd = [sys.executable, __file__, "--role", "member", f"--index={i}", f"--gen={gen}", f"--gens={gens}",
               f"--port={port}", f"--heartbeat-ms={args.heartbeat_ms}", f"--read-s={args.read_s}",
               f"--join-attempts={args.join_attempts}", f"--call-s={args.call_s}", f"--introducer-addr={hub.local_addr}",
               f"--introducer-key={hub.public_key}", f"--introducer-id={hub.node_id}"]
        with tally.lock:
            tally.lives[i] = {"member": i, "id": None, "gen": gen, "joined": None, "ended": None, "pid": None}
            tally.history.append(tally.lives[i])
        proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        procs[i] = proc
        threading.Thread(target=read, args=(i, proc), daemon=True).start()

    hub_stop = threading.Event()

    def hub_reads() -> None:
        while not hub_stop.wait(args.read_s):
            tally.observe(HUB, time.monotonic(), parse_seen(read_index(hub, gens)))

    t_start = time.monotonic()
    for i in range(args.members):
        spawn(i, 0)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        with tally.lock:
            done = sum(1 for life in tally.lives.values() if life["joined"] is not None) + len(failed)
        if done >= args.members:
            break
        time.sleep(0.2)
    threading.Thread(target=hub_reads, daemon=True).start()
    print(f"{joined_lives} of {args.members} members joined in {time.monotonic() - t_start:.1f} s; "
          f"{rounds} rounds of {args.fraction:.0%} killed every {args.period:.0f} s, heartbeat "
          f"{args.heartbeat_ms} ms, bound {bound_s:.1f} s", flush=True)

    chooser = random.Random(args.seed)
    kills = 0
    for r in range(1, rounds + 1):
        time.sleep(args.period)
        victims = chooser.sample(sorted(procs), max(1, round(args.fraction * len(procs))))
        for i in victims:
            os.kill(procs[i].pid, signal.SIGKILL)
            procs[i].wait()
            tally.end_life(i, time.monotonic())
            kills += 1
        for i in victims:
            spawn(i, r)
        with tally.lock:
            so_far = len(tally.episodes) + len(tally.open)
        print(f"{time.monotonic() - t_start:6.0f} s: round {r}: killed and restarted {sorted(victims)}; "
              f"episodes so far {so_far}", flush=True)
    time.sleep(args.settle_s)
    hub_stop.set()
    tally.close(time.monotonic())
    for proc in procs.values():
        try:
            proc.stdin.close()
        except OSError:
            pass
    for proc in procs.values():
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    hub.shutdown()

    episodes = sorted(tally.episodes, reverse=True)
    by_observer = sorted({("hub" if o == HUB else o) for _, o, _, _ in episodes}, key=str)
    by_subject = sorted({s for _, _, s, _ in episodes})
    print(f"{kills} kills, {joined_lives} lives joined, {len(failed)} joins failed, {tally.reads} index reads; "
          f"{len(episodes)} episodes of a live member missing from an index for over {bound_s:.1f} s")
    if episodes:
        print(f"longest gaps (s, observer, subject): "
              f"{[(round(g, 1), 'hub' if o == HUB else o, s) for g, o, s, _ in episodes[:10]]}")
        print(f"observers involved {by_observer}; subjects involved {by_subject}; {tally.stale} began with "
              f"an earlier life of the subject in the observer's index, {len(episodes) - tally.stale} with none; "
              f"{tally.lost} lost a life the observer had found, {len(episodes) - tally.lost} never found it")
    for f in failed[:5]:
        print(f"failed join: {f}")
    if args.episodes_out:
        # For reading an episode against what the nodes log: every life (its process, node id, join and
        # end) and every episode (observer and subject by member and generation, since when, how long).
        with open(args.episodes_out, "w") as out:
            json.dump({"hub": {"pid": os.getpid(), "id": hub_id}, "lives": tally.history,
                       "episodes": [{"gap": g, "observer": o, "subject": s, "since": t} for g, o, s, t in episodes]},
                      out, indent=1)
    ok = not episodes and not failed
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
