"""Enrollment between two processes on 127.0.0.1: a child operator serves enrollment automatically and
mints invites on request; this process's device joins from nothing but the invite text, saves its
enrollment, renews it, and finds it invalid once the operator revokes it. A device node that has
announced nothing and met nobody joins, and another renews, from the invite text and the saved file
alone. Also: a child killed while it saves its enrollment over and over leaves a file that loads."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

from child_support import start_child
from qel import _qel as Z
from zere_support import Counter, eventually, in_thread, node

OPERATOR = """
import json, sys, time
sys.path.insert(0, sys.argv[1])
from zere_support import node
from qel import _qel as Z
from test_enrollment_processes import meet

folder = sys.argv[2]
op = Z.OperatorEnrollment(Z.Identity.generate(), folder + "/devices.json", folder + "/revocations.json")
n = node(permissive_channels=True)
print(json.dumps([n.local_addr, n.public_key, n.node_id]), flush=True)
device_node = int(sys.stdin.readline())
n.accept(device_node)
n.start()
served = n.serve_enrollment_auto(op, 3600)
print("started", flush=True)
meet(n, device_node)
print(json.dumps({"root": op.root_id.hex(), "rendezvous": n.rendezvous_string(), "serving": repr(served)}),
      flush=True)
for line in sys.stdin:
    cmd, *rest = line.split()
    if cmd == "invite":
        print(op.invite(n.rendezvous_string(), 600).encode(), flush=True)
    elif cmd == "revoke":
        op.revoke(bytes.fromhex(rest[0]))
        print(json.dumps([[d.name, d.is_revoked] for d in op.devices()]), flush=True)
    elif cmd == "stop":
        served.stop()
        print(repr(served), flush=True)
n.shutdown()
"""


def meet(n, peer_id, timeout=20):
    """Announces this node until the peer's announcement is indexed here: an announcement that reaches
    a node before it runs is not kept, so each side repeats its own for a while."""
    def seen():
        n.announce_capabilities({"tags": []})
        return peer_id in n.find_nodes({})

    eventually(seen, timeout=timeout, step=0.05)
    for _ in range(3):  # the peer may still be waiting for one of ours
        time.sleep(0.05)  # the announcement's pace: the peer may wait for one of ours
        n.announce_capabilities({"tags": []})


@pytest.fixture
def operator(tmp_path):
    """The operator child and a started device node that has met it: the two nodes hold a session and
    know each other's entity from their announcements, which the mesh's reply channels need."""
    child = start_child(OPERATOR, os.path.dirname(__file__), str(tmp_path))
    dev_node = None
    try:
        addr, key, op_id = json.loads(child.stdout.readline())
        dev_node = node(permissive_channels=True)
        child.stdin.write(f"{dev_node.node_id}\n")
        child.stdin.flush()
        dev_node.connect(addr, key, op_id)
        dev_node.start()
        assert child.stdout.readline().strip() == "started"
        meet(dev_node, op_id)
        hello = json.loads(child.stdout.readline())
        ask = lambda line: (child.stdin.write(line + "\n"), child.stdin.flush(), child.stdout.readline().strip())[2]
        yield hello, ask, dev_node
    finally:
        if dev_node is not None:
            dev_node.shutdown()
        out, err = child.communicate(timeout=60)
        assert child.returncode == 0, err


def test_join_renew_revoke_between_processes(operator, tmp_path):
    hello, ask, dev_node = operator
    assert hello["serving"] == "EnrollmentServeHandle(serving=true)"
    root = bytes.fromhex(hello["root"])
    device = Z.Identity.generate()
    invite = ask("invite")
    assert Z.InviteToken.decode(invite).rendezvous == hello["rendezvous"]

    with Counter() as c:
        n0 = c.n
        chain = dev_node.join(device, invite, "laptop", ["lab"])
        assert c.n != n0  # the counting thread ran while join waited
    assert chain.root == root and chain.leaf == device.entity_id
    assert chain.verify(device.entity_id, root, Z.RevocationRegistry(), 0)
    with pytest.raises(RuntimeError, match=r"^enrollment rejected \(code 2\): no outstanding invite matches this "
                                           r"request$"):
        dev_node.join(Z.Identity.generate(), invite, "again", [])

    path = tmp_path / "device" / "enrollment.json"
    Z.DeviceEnrollment(device, chain, hello["rendezvous"], int(time.time())).save(str(path))
    assert path.stat().st_mode & 0o777 == 0o600
    saved = Z.DeviceEnrollment.load(str(path))
    assert saved.is_valid(Z.RevocationRegistry(), 0)
    renewed = dev_node.renew(saved)
    assert renewed.leaf == device.entity_id and renewed.root == root
    assert renewed.to_bytes() != chain.to_bytes()

    # The device hands its grant on to a gateway; revoking the device kills that delegation.
    gateway = Z.Identity.generate()
    handed = Z.DeviceEnrollment(gateway, saved.chain.extend_to_subagent(saved.device, gateway.entity_id),
                                saved.rendezvous, saved.enrolled_at)
    assert handed.is_valid(Z.RevocationRegistry(), 0)
    assert json.loads(ask("revoke " + device.entity_id.hex())) == [["laptop", True]]
    registry = Z.RevocationRegistry()
    registry.load_from_store(str(tmp_path / "revocations.json"))
    assert registry.floor(device.entity_id) == 1
    assert not handed.is_valid(registry, 0)
    with pytest.raises(RuntimeError, match=r"^enrollment rejected \(code 8\): the presented grant is not renewable"):
        dev_node.renew(saved)

    assert ask("stop") == "EnrollmentServeHandle(serving=false)"


def test_join_and_renew_argument_and_transport_failures(tmp_path):
    n = node(permissive_channels=True)
    n.start()
    dev = Z.Identity.generate()
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        n.join(dev, "qel-invite:", "n", "tags")
    for text, detail in (("qel-invite:", "truncated"), ("invite", "missing qel-invite: prefix")):
        with pytest.raises(RuntimeError, match=f"^invalid invite string: malformed invite token: {detail}$"):
            n.join(dev, text, "n", [])
    op = Z.OperatorEnrollment(dev, str(tmp_path / "d.json"), str(tmp_path / "r.json"))
    with pytest.raises(RuntimeError, match="^enrollment transport failed: malformed rendezvous locator$"):
        n.join(dev, op.invite("nowhere", 60).encode(), "n", [])
    with pytest.raises(TypeError, match="DeviceEnrollment"):
        n.renew(op)
    with pytest.raises(TypeError):
        n.serve_enrollment_auto("op", 60)
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        n.serve_enrollment_auto(op, 60, 256)
    n.shutdown()
    # An argument error wins over the shut-down node.
    with pytest.raises(TypeError):
        n.join(dev, "x", "n", "tags")
    with pytest.raises(RuntimeError, match="^ZereNode has been shut down$"):
        n.join(dev, "x", "n", [])


LONE_OPERATOR = """
import sys
sys.path.insert(0, sys.argv[1])
from zere_support import node
from qel import _qel as Z

folder = sys.argv[2]
op = Z.OperatorEnrollment(Z.Identity.generate(), folder + "/devices.json", folder + "/revocations.json")
n = node(permissive_channels=True)
n.start()
served = n.serve_enrollment_auto(op, 3600)
print(op.invite(n.rendezvous_string(), 600).encode(), flush=True)
sys.stdin.readline()
served.stop()
n.shutdown()
"""


def bounded(fn, *args, timeout=20):
    t, box = in_thread(fn, *args)
    t.join(timeout)
    assert not t.is_alive(), "the call did not return"
    if "error" in box:
        raise box["error"]
    return box["value"]


def test_a_node_that_announced_nothing_joins_and_renews_from_the_invite_alone(tmp_path):
    child = start_child(LONE_OPERATOR, os.path.dirname(__file__), str(tmp_path))
    nodes = []
    try:
        invite = child.stdout.readline().strip()
        device = Z.Identity.generate()
        joining = node(permissive_channels=True)
        nodes.append(joining)
        joining.start()
        chain = bounded(joining.join, device, invite, "tablet", ["field"])
        root = Z.InviteToken.decode(invite).root
        assert chain.root == root and chain.leaf == device.entity_id

        path = tmp_path / "tablet" / "enrollment.json"
        Z.DeviceEnrollment(device, chain, Z.InviteToken.decode(invite).rendezvous, int(time.time())).save(str(path))
        renewing = node(permissive_channels=True)
        nodes.append(renewing)
        renewing.start()
        renewed = bounded(renewing.renew, Z.DeviceEnrollment.load(str(path)))
        assert renewed.leaf == device.entity_id and renewed.root == root
        for n in nodes:
            n.shutdown()
        nodes.clear()
    finally:
        # A call that did not return still holds its node: leave it to the process rather than wait.
        if not nodes:
            child.stdin.write("stop\n")
            child.stdin.flush()
            child.communicate(timeout=60)
            assert child.returncode == 0
        else:
            child.kill()
            child.communicate(timeout=60)


SAVER = """
import sys
from qel import _qel as Z
dev, root = Z.Identity.generate(), Z.Identity.generate()
chain = Z.DelegationChain.derive_gateway(root, dev, dev, 3600)
i = 0
while True:
    Z.DeviceEnrollment(dev, chain, "r" * (i % 5000), i).save(sys.argv[1])
    if i == 0:
        print("saving", flush=True)
    i += 1
"""


def test_killed_while_saving_leaves_a_loadable_file(tmp_path):
    path = tmp_path / "enrollment.json"
    for delay in (0.05, 0.2, 0.4):
        child = subprocess.Popen([sys.executable, "-c", SAVER, str(path)], stdout=subprocess.PIPE, text=True,
                                 env=os.environ.copy())
        assert child.stdout.readline() == "saving\n"
        time.sleep(delay)  # the kill point: SIGKILL at this delay into the save
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=30)
        child.stdout.close()
        loaded = Z.DeviceEnrollment.load(str(path))
        assert loaded is not None and loaded.rendezvous == "r" * (loaded.enrolled_at % 5000)
