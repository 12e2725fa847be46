#!/usr/bin/env python3
"""A fleet joining through one introducer, across processes, as the README's fleet recipe does it.

The introducer runs in this process; the members run `--per-process` to a child process. Each child
starts its members one after another, each announcing the tag "worker" and connecting to the introducer
(timed). A connect that fails is tried again after a pause that doubles (1 s, 2 s, 4 s, ...; `--join-attempts`
in all); a member whose every attempt failed is shut down and counted out. Each child reports on its
standard output, one line each: "joined <i> <seconds> <attempts>" or "failed <i> <error>", then "ready"
once all its members are joined or counted out. When every child is ready this process writes each
of them "expect <n>", n being the members joined in the whole fleet, and the child watches until every
one of its members finds the n - 1 others, reporting "converged <seconds>" or "stuck <found at least>
<found at most>" at its deadline, and keeps its members up until this process has heard every child's
report. This process prints the progress every 10 s (members joined, slowest connect, the
introducer's sessions, and the introducer's CPU: the share of a core its threads ran and the share they
were runnable but waited for a core) and a summary at the end, which names the members counted out;
it exits 0 when every child converged on the members that joined (those counted out are listed, not
waited for), 1 otherwise or when none joined.

`--join introducer` joins the other way round: each member announces and waits, before its start, for
the introducer's dial (`accept`), and this process dials the members as they listen (`--dialers` at
once per introducer, each dial tried again as above; a member whose every dial failed is counted out
and shut down). `--introducers 3` runs three introducers here, the second and third joining the first
as members do; the members' processes are spread over them in turn.

Each process stands for a host of its own: the members' processes and this one each run in a session
of their own. Linux shares a crowded machine's cores among sessions before threads (autogrouping), so
a fleet whose introducer and members share one session gets one session's share in all; there the
introducer's receive thread was seen waiting for a core four times as long as it ran, its socket
overflowing and its answers to newcomers coming too late. Beside other busy sessions a session of its
own is not enough either: `--introducer-nice -10` (root) raises its session's weight, as a host of its
own would give it a core.

Long: not part of the suite. On loopback, 800 members at 20 a process take several minutes to join and
converge (the introducer forwards every member's pingwave to every other member). Run it from the
repository with the build's module on the path:

    PYTHONPATH=build/python python3 scripts/fleet_join.py --members 800 --per-process 20

The announcement datagrams a run sends can be counted by their subprotocol id (0x0C00, bytes 8-9 of the
header, little-endian) in a network namespace of the run's own (root: `unshare -n`, then `ip link set lo
up`), with an nftables rule on the output hook of lo that counts UDP datagrams whose payload bytes 8-9
are 00 0c (`@th,128,16 0x000c counter`), by source port if the introducer's share is wanted.
"""

import argparse
import os
import queue
import subprocess
import sys
import threading
import time

PSK = "5a" * 32


def add_introducer_arguments(p: argparse.ArgumentParser) -> None:
    """The introducer's address, static key and node id, as a parent hands them to its member processes."""
    p.add_argument("--introducer-addr", default="", help=argparse.SUPPRESS)
    p.add_argument("--introducer-key", default="", help=argparse.SUPPRESS)
    p.add_argument("--introducer-id", type=int, default=0, help=argparse.SUPPRESS)


def connect_with_retries(connect, attempts: int, longest_pause_s: float) -> tuple[Exception | None, int]:
    """Calls `connect()` up to `attempts` times, pausing 1, 2, 4, ... s (at most `longest_pause_s`) between
    tries: None and the attempt that joined, or the last attempt's error and the number of attempts."""
    error = None
    for attempt in range(1, attempts + 1):
        try:
            connect()
            return None, attempt
        except Exception as e:  # retried; the last attempt's error is the report
            error = e
            if attempt < attempts:
                time.sleep(min(2 ** (attempt - 1), longest_pause_s))
    return error, attempts


def child_dialled(args: argparse.Namespace) -> int:
    """`--join introducer`: the members wait for the introducer's dial (accept before start) instead of
    dialling it."""
    from qel import QelZere

    members: dict[int, object] = {}
    for i in range(args.first, args.first + args.count):
        m = QelZere("127.0.0.1:0", PSK, heartbeat_interval_ms=args.heartbeat_ms)
        m.announce_capabilities({"tags": ["worker"]})

        def accept_then_start(m=m) -> None:
            try:
                m.accept(args.introducer_id)
                m.start()
            except Exception as e:  # the introducer counts this member out: its dial failed too
                print(f"accept failed {e!r}", file=sys.stderr, flush=True)

        threading.Thread(target=accept_then_start, daemon=True).start()
        members[i] = m
        print(f"listening {i} {m.local_addr} {m.public_key} {m.node_id}", flush=True)
    print("ready", flush=True)
    # "drop <i>" for each member whose every dial failed, then "expect <n>" once every dial ended.
    line = sys.stdin.readline().split()
    while len(line) == 2 and line[0] == "drop":
        threading.Thread(target=members.pop(int(line[1])).shutdown, daemon=True).start()
        line = sys.stdin.readline().split()
    expected = int(line[1]) if len(line) == 2 and line[0] == "expect" else args.members
    watch_convergence(args, list(members.values()), expected)
    for m in members.values():
        m.shutdown()
    sys.stdout.flush()
    os._exit(0)  # a dropped member's accept may still wait; the process ends with it


def watch_convergence(args: argparse.Namespace, members: list, expected: int) -> None:
    """Watches until every member finds the expected - 1 others (or the deadline), reports, and keeps
    the members up until the parent has heard every process."""
    start = time.monotonic()
    deadline = start + args.converge_s
    found = [0] * len(members)
    while time.monotonic() < deadline:
        found = [len(m.find_nodes({"require_tags": ["worker"]})) for m in members]
        # A member finds every worker but itself.
        if min(found, default=expected) >= expected - 1:
            print(f"converged {time.monotonic() - start:.2f}", flush=True)
            break
        time.sleep(0.25)
    else:
        print(f"stuck {min(found, default=0)} {max(found, default=0)}", flush=True)
    # The members stay until every process has reported: a member that left would be missing from
    # what the others are still waiting to find.
    sys.stdin.readline()


def child(args: argparse.Namespace) -> int:
    from qel import QelZere

    if args.join == "introducer":
        return child_dialled(args)
    first, count = args.first, args.count
    members = []
    for i in range(first, first + count):
        m = QelZere("127.0.0.1:0", PSK, heartbeat_interval_ms=args.heartbeat_ms)
        m.start()
        # Announced before the connect, as the README's recipe does: the greeting carries the tag, so
        # the introducer relays one announcement of the member rather than its bare set and then this.
        m.announce_capabilities({"tags": ["worker"]})
        t0 = time.monotonic()
        error, attempt = connect_with_retries(
            lambda: m.connect(args.introducer_addr, args.introducer_key, args.introducer_id), args.join_attempts, 30)
        if error is not None:
            print(f"failed {i} {error!r}", flush=True)
            m.shutdown()
            continue
        print(f"joined {i} {time.monotonic() - t0:.3f} {attempt}", flush=True)
        members.append(m)
    print("ready", flush=True)
    # How many joined in the whole fleet: the members counted out elsewhere are not waited for.
    line = sys.stdin.readline().split()
    expected = int(line[1]) if len(line) == 2 and line[0] == "expect" else args.members
    watch_convergence(args, members, expected)
    for m in members:
        m.shutdown()
    return 0


def cpu_of_threads() -> tuple[float, float]:
    """Seconds this process's threads ran and waited runnable for a core (Linux schedstat; 0s elsewhere)."""
    ran = waited = 0
    try:
        for tid in os.listdir("/proc/self/task"):
            with open(f"/proc/self/task/{tid}/schedstat") as f:
                run_ns, wait_ns, _ = f.read().split()
            ran += int(run_ns)
            waited += int(wait_ns)
    except OSError:
        pass
    return ran / 1e9, waited / 1e9


def stop_members(procs: list[subprocess.Popen]) -> None:
    """Tells each child that every process has reported, so that it shuts its members down."""
    for proc in procs:
        if proc.stdin and not proc.stdin.closed:
            try:
                proc.stdin.write("stop\n")
                proc.stdin.close()
            except OSError:  # the child is gone already
                pass


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--members", type=int, default=800)
    p.add_argument("--per-process", type=int, default=20)
    p.add_argument("--heartbeat-ms", type=int, default=5000)
    p.add_argument("--converge-s", type=float, default=600)
    p.add_argument("--join-attempts", type=int, default=4,
                   help="connects a member tries (pauses of 1 s, 2 s, 4 s, ... between) before it is counted out")
    p.add_argument("--introducer-nice", type=int, default=0,
                   help="the nice value of the introducer's session (Linux autogroup; below 0 needs root)")
    p.add_argument("--join", choices=["member", "introducer"], default="member",
                   help="who dials: each member the introducer (the README's recipe), or the introducer each "
                   "member, which accepts before its start")
    p.add_argument("--introducers", type=int, default=1, help="introducers, all in this process")
    p.add_argument("--dialers", type=int, default=8, help="`--join introducer`: the introducer's dials at once")
    p.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--first", type=int, default=0, help=argparse.SUPPRESS)
    p.add_argument("--count", type=int, default=0, help=argparse.SUPPRESS)
    add_introducer_arguments(p)
    args = p.parse_args()
    if args.child:
        return child(args)

    from qel import QelZere

    try:
        os.setsid()  # a session of its own (see the top); refused when this process leads one already
    except OSError:
        pass
    if args.introducer_nice:
        with open("/proc/self/autogroup", "w") as f:
            f.write(str(args.introducer_nice))
    # Introducer 0 first; each further one joins it as a member would. Member process p is behind
    # introducer p modulo their number.
    introducers = []
    for k in range(args.introducers):
        intro = QelZere("127.0.0.1:0", PSK, heartbeat_interval_ms=args.heartbeat_ms)
        intro.start()
        if introducers:
            intro.connect(introducers[0].local_addr, introducers[0].public_key, introducers[0].node_id)
        introducers.append(intro)
    lock = threading.Lock()
    joined: list[float] = []
    failed: list[str] = []
    retried: list[int] = []
    converged: list[float] = []
    stuck: list[str] = []
    ready: list[subprocess.Popen] = []
    dials: queue.Queue = queue.Queue()  # `--join introducer`: (member, process, introducer, addr, key, id)
    dialling = [0]  # dials queued or running
    dropped: dict[subprocess.Popen, list[int]] = {}
    told = [False]

    n_procs = -(-args.members // args.per_process)

    def tell(proc: subprocess.Popen, line: str) -> None:
        try:
            proc.stdin.write(line)
            proc.stdin.flush()
        except (OSError, ValueError):  # the child is gone already
            pass

    def maybe_expect() -> None:
        """Under `lock`: once every child is ready (or gone) and every dial ended, each waits for the
        members that joined."""
        if told[0] or len(ready) < n_procs or dialling[0]:
            return
        told[0] = True
        for each in procs:
            for i in dropped.get(each, []):
                tell(each, f"drop {i}\n")
            tell(each, f"expect {len(joined)}\n")

    def mark_ready(proc: subprocess.Popen) -> None:
        if proc not in ready:
            ready.append(proc)
        maybe_expect()

    def dial() -> None:
        """The introducer dials members as they listen, each tried again after a pause that doubles."""
        while True:
            i, proc, introducer, addr, key, node_id = dials.get()
            t = time.monotonic()
            error, attempt = connect_with_retries(lambda: introducer.connect(addr, key, node_id), args.join_attempts, 30)
            with lock:
                if error is None:
                    joined.append(time.monotonic() - t)
                    if attempt > 1:
                        retried.append(attempt)
                else:
                    failed.append(f"{i} {error!r}")
                    if len(failed) <= 5:
                        print(f"{time.monotonic() - t0:6.0f} s: dial of member {failed[-1]}", flush=True)
                    dropped.setdefault(proc, []).append(i)
                dialling[0] -= 1
                maybe_expect()

    if args.join == "introducer":
        for _ in range(args.dialers * args.introducers):
            threading.Thread(target=dial, daemon=True).start()

    def read(proc: subprocess.Popen) -> None:
        for line in proc.stdout:
            kind, _, rest = line.strip().partition(" ")
            with lock:
                if kind == "listening":
                    i, addr, key, node_id = rest.split()
                    dialling[0] += 1
                    dials.put((int(i), proc, behind[proc], addr, key, int(node_id)))
                elif kind == "joined":
                    _, seconds, attempts = rest.split()
                    joined.append(float(seconds))
                    if int(attempts) > 1:
                        retried.append(int(attempts))
                elif kind == "ready":
                    mark_ready(proc)
                elif kind == "failed":
                    failed.append(rest)
                    if len(failed) <= 5:
                        print(f"{time.monotonic() - t0:6.0f} s: member {rest}", flush=True)
                elif kind == "converged":
                    converged.append(float(rest))
                elif kind == "stuck":
                    stuck.append(rest)
        with lock:  # a child that died before it was ready holds no one back
            mark_ready(proc)

    t0 = time.monotonic()
    procs = []
    behind: dict[subprocess.Popen, object] = {}
    for first in range(0, args.members, args.per_process):
        count = min(args.per_process, args.members - first)
        introducer = introducers[(first // args.per_process) % len(introducers)]
        cmd = [sys.executable, __file__, "--child", f"--first={first}", f"--count={count}",
               f"--members={args.members}", f"--heartbeat-ms={args.heartbeat_ms}", f"--converge-s={args.converge_s}",
               f"--join-attempts={args.join_attempts}", f"--join={args.join}",
               f"--introducer-addr={introducer.local_addr}", f"--introducer-key={introducer.public_key}",
               f"--introducer-id={introducer.node_id}"]
        proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                env=os.environ.copy(), start_new_session=True)
        with lock:
            procs.append(proc)
            behind[proc] = introducer
        threading.Thread(target=read, args=(proc,), daemon=True).start()
    last, ran0, waited0 = time.monotonic(), *cpu_of_threads()
    while any(proc.poll() is None for proc in procs):
        time.sleep(10)
        now, ran, waited = time.monotonic(), *cpu_of_threads()
        span = max(now - last, 1e-9)
        with lock:
            print(f"{now - t0:6.0f} s: {len(joined)} joined (slowest connect "
                  f"{max(joined, default=0):.2f} s), {len(failed)} failed, {len(converged)}/{len(procs)} processes "
                  f"converged, introducer sessions {sum(n.peer_count() for n in introducers)}, introducers ran "
                  f"{100 * max(ran - ran0, 0) / span:.0f} % of a core, waited {100 * max(waited - waited0, 0) / span:.0f} %",
                  flush=True)
        last, ran0, waited0 = now, ran, waited
        if len(converged) + len(stuck) == len(procs):
            stop_members(procs)
    stop_members(procs)
    for intro in introducers:
        intro.shutdown()
    ok = bool(joined) and len(converged) == len(procs)
    counted_out = sorted(int(f.split()[0]) for f in failed)
    print(f"{'converged' if ok else 'NOT converged'}: {len(joined)}/{args.members} joined "
          f"({len(retried)} after a retry), {len(converged)}/{len(procs)} processes converged on them (slowest "
          f"{max(converged, default=0):.1f} s after its last join), {time.monotonic() - t0:.0f} s in all; "
          f"counted out (never joined) {len(counted_out)}: {counted_out[:20]}; failures {failed[:3]}; stuck {stuck[:3]}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
