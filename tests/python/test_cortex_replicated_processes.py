"""A Cortex tasks model on a replicated channel, across three member processes on 127.0.0.1: each opens
"cortex/tasks" with replication and then the model over it (which takes the channel as that first
open made it). The members' models fold what the leader appends, and a leader cut off from the others
that wrote alone holds the majority's log again afterwards, its model with it."""

import json
import os
import signal

import pytest

from child_support import start_child, stop_process
from wait_support import eventually

HERE = os.path.dirname(os.path.abspath(__file__))

# One member: prints its node as JSON, then takes setup commands until "start": "accept <id>" (an
# accept of that node begun), "connect <addr> <key> <id>", "accepted" (the accept begun ended), each
# answered "ok" or "err <text>"; "start" starts the node, opens the channel and the model, and answers
# "ready". Then one line per command: "create <id> <title>" -> "ok <seq>" | "err <text>"; "ids" ->
# "ok <JSON list of task ids>"; "len" -> "ok <entries in the channel file>"; "quit" ends it ("done").
MEMBER = """
import json, sys
sys.path.insert(0, sys.argv[1])
import qel._qel as Z
from zere_support import in_thread, join, node

index, heartbeat_ms = int(sys.argv[2]), int(sys.argv[3])
n = node()
print(json.dumps([n.local_addr, n.public_key, n.node_id]), flush=True)
accepting = None
for line in sys.stdin:
    cmd = line.split()
    if cmd[0] == "start":
        break
    try:
        if cmd[0] == "accept":
            accepting = in_thread(n.accept, int(cmd[1]))
        elif cmd[0] == "connect":
            n.connect(cmd[1], cmd[2], int(cmd[3]))
        elif cmd[0] == "accepted":
            join(*accepting, timeout=60)
        print("ok", flush=True)
    except Exception as e:
        print("err", str(e).replace("\\n", " "), flush=True)
n.start()
r = Z.Redex()
r.enable_replication(n)
from wait_support import eventually


def opened():
    # A node that only answered its sessions counts those peers once their signed announcements
    # (pushed at the start) bind them: until then placement finds too few proven members.
    try:
        return [r.open_file("cortex/tasks", replication=True, replication_factor=3,
                            replication_heartbeat_ms=heartbeat_ms)]
    except Z.RedexError as e:
        if "is not proven" in str(e):
            return None
        raise


log = eventually(opened)[0]
tasks = Z.TasksAdapter.open(r, 1000 + index)
print("ready", flush=True)
for line in sys.stdin:
    cmd = line.split()
    try:
        if cmd[0] == "quit":
            break
        if cmd[0] == "create":
            out = tasks.create(int(cmd[1]), cmd[2], 1)
        elif cmd[0] == "ids":
            out = json.dumps(sorted(t.id for t in tasks.list_tasks()))
        elif cmd[0] == "len":
            out = len(log)
        print("ok", out, flush=True)
    except Exception as e:
        print("err", str(e).replace("\\n", " "), flush=True)
tasks.close()
n.shutdown()
print("done", flush=True)
"""


class Members:
    def __init__(self, heartbeat_ms):
        self.children = []
        try:
            self.children = [start_child(MEMBER, HERE, str(i), str(heartbeat_ms)) for i in range(3)]
            nodes = [json.loads(self._line(c)) for c in self.children]
            # One pair at a time: a node accepts one dial at a time, under the id it was told.
            for i in range(3):
                for j in range(i + 1, 3):
                    assert self.ask(j, f"accept {nodes[i][2]}") == "ok"
                    addr, key, node_id = nodes[j]
                    # A dial that came before the accept was ready is tried again while it waits.
                    answers = []
                    for _ in range(3):
                        answers.append(self.ask(i, f"connect {addr} {key} {node_id}"))
                        if answers[-1] == "ok":
                            break
                    assert answers[-1] == "ok", answers
                    assert self.ask(j, "accepted") == "ok"
            for c in self.children:
                self._send(c, "start")
            for c in self.children:
                assert self._line(c) == "ready"
        except BaseException:
            self.kill()
            raise

    @staticmethod
    def _send(child, line):
        child.stdin.write(line + "\n")
        child.stdin.flush()

    @staticmethod
    def _line(child):
        line = child.stdout.readline()
        assert line, child.stderr.read()
        return line.strip()

    def ask(self, i, line):
        self._send(self.children[i], line)
        return self._line(self.children[i])

    def ids(self, i):
        return json.loads(self.ask(i, "ids")[3:])

    def pause(self, i):
        # Paused means every thread stopped: a member went on for tens of milliseconds after the
        # signal on a loaded machine, taking the entries it was stopped to miss.
        stop_process(self.children[i].pid)

    def resume(self, i):
        self.children[i].send_signal(signal.SIGCONT)

    def leader(self, among, task_id, timeout=30):
        """The member among `among` that takes a create of `task_id` (only the elected leader does)."""
        found = []

        def taken():
            for i in among:
                if self.ask(i, f"create {task_id} first").startswith("ok"):
                    found.append(i)
                    return True
            return False

        assert eventually(taken, timeout=timeout), "no member took a write"
        return found[0]

    def agree(self, timeout=30):
        """Every member's model and file the same; the ids then."""
        seen = []

        def same():
            ids = [self.ids(i) for i in range(3)]
            lens = {self.ask(i, "len") for i in range(3)}
            seen[:] = [ids, lens]
            return ids[0] == ids[1] == ids[2] and len(lens) == 1

        try:
            eventually(same, timeout=timeout)
        except AssertionError:
            raise AssertionError(f"the members' models and files differ after {timeout} s: {seen}") from None
        return seen[0][0]

    def kill(self):
        for c in self.children:
            if c.poll() is None:
                c.send_signal(signal.SIGCONT)
                c.kill()
            c.communicate(timeout=30)

    def close(self):
        for c in self.children:
            self.resume(self.children.index(c))
            self._send(c, "quit")
        for c in self.children:
            out, err = c.communicate(timeout=60)
            assert c.returncode == 0 and "done" in out, (c.returncode, out, err)


@pytest.fixture
def members():
    m = Members(heartbeat_ms=300)
    try:
        yield m
        m.close()
    except BaseException:
        m.kill()
        raise


def test_every_member_folds_what_the_leader_appends(members):
    leader = members.leader(range(3), 1)
    for task_id in range(2, 6):
        assert members.ask(leader, f"create {task_id} next").startswith("ok")
    assert members.agree() == [1, 2, 3, 4, 5]


def test_a_leader_cut_off_that_wrote_alone_folds_the_majority_log_again(members):
    """The leader's followers are stopped while it writes tasks of its own, then it is stopped and they
    elect one of themselves, which writes another. Back, the old leader's log is repaired to the
    majority's (its own entries cut off): its model drops its own tasks and holds the others'."""
    lead = members.leader(range(3), 1)
    assert members.agree() == [1]
    task_id, rounds = 100, []
    # The old leader takes writes until its lease ends (three heartbeats without its followers), and
    # what it sent before it was stopped reaches them when they go on (their sockets kept it): a round
    # in which it wrote nothing, or in which all its entries reached the others after all, cut nothing
    # off, and the next round tries again.
    for _ in range(6):
        others = [i for i in range(3) if i != lead]
        for i in others:
            members.pause(i)
        alone = []
        for _ in range(2):
            task_id += 1
            if members.ask(lead, f"create {task_id} alone").startswith("ok"):
                alone.append(task_id)
        members.pause(lead)
        for i in others:
            members.resume(i)
        task_id += 1
        new_lead = members.leader(others, task_id)
        members.resume(lead)
        held = members.agree()  # every member's model holds what every log holds
        assert task_id in held
        rounds.append((alone, held))
        if set(alone) - set(held):
            break
        lead = new_lead
    else:
        pytest.fail(f"no round cut off entries the old leader wrote alone: {rounds}")
