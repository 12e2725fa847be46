"""An organisation with two members: alice serves "echo" to her own organisation, bob calls it.

examples/org_provision.py writes what the organisation's tooling hands each member: its node seed,
its authority directory (for install_org_authority), its membership certificate and its dispatcher
grant (for OrgCredentials). The library checks these; it does not mint them.

Run with PYTHONPATH=<build>/python: python3 examples/org_pair.py [folder]
(needs python3-cryptography and b3sum, as org_provision.py does)
"""

import os
import sys
import tempfile
import threading
import time

from qel import OrgClient, OrgCredentials, OrgDiscoveryError, QelZere, install_org_authority, serve_org

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from org_provision import provision  # noqa: E402

PSK = os.environ.get("QEL_MESH_PSK", "5a" * 32)
folder = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="qel-org-")
provision(folder, ["alice", "bob"])


def member(name):
    with open(os.path.join(folder, name, "identity.seed"), "rb") as f:
        return QelZere("127.0.0.1:0", PSK, identity_seed=f.read())


def read(name, what):
    with open(os.path.join(folder, name, what), "rb") as f:
        return f.read()


with member("alice") as alice, member("bob") as bob:
    waiter = threading.Thread(target=alice.accept, args=(bob.node_id,))
    waiter.start()
    bob.connect(alice.local_addr, alice.public_key, alice.node_id)
    waiter.join()
    alice.start()
    bob.start()
    for node, name in ((alice, "alice"), (bob, "bob")):
        install_org_authority(node, os.path.join(folder, name, "authority"))

    def echo(caller, request):
        return b"alice heard: " + request + (b" (same organisation)" if caller["is_same_org"] else b"")

    served = serve_org(alice, "echo", "same_org", echo)
    for node in (alice, bob):
        node.announce_capabilities({"tags": []})  # announced only inside the organisation's audience
    credentials = OrgCredentials(read("bob", "membership.cert"), read("bob", "dispatcher.grant"), [], [])
    with OrgClient.bind(bob, credentials) as client:
        deadline = time.monotonic() + 10
        while True:
            try:
                answer = client.call("echo", b"hello from bob")
                break
            except OrgDiscoveryError:  # alice's private announcement has not reached bob yet
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        print(answer.decode())
    served.close()
print(f"organisation written under {folder}; both members shut down")
