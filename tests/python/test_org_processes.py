"""Organisation discovery across processes: a child provider of organisation O serves "echo" to its own
organisation; a member of O in this process finds it within a second of installing its authority,
whether it installs that before or after the provider served and greeted it."""

import json
import os
import sys

import pytest

from child_support import start_child
from org_support import Key, authority_dir, dispatcher_grant, owner_cert
from qel import _qel as Z
from zere_support import eventually, node

O, A, B = Key(0x41), Key(0x91), Key(0x94)
AUDIENCE_ID, AUDIENCE_SECRET = bytes([0x5A]) * 32, bytes([0x5B]) * 32

PROVIDER = """
import json, sys
sys.path.insert(0, sys.argv[1])
from org_support import Key, authority_dir
from zere_support import node
from qel import _qel as Z

a = node(identity_seed=Key(0x91).seed)
Z.install_org_authority(a, authority_dir(sys.argv[2], Key(0x41), Key(0x91).public, bytes([0x5A]) * 32,
                                         bytes([0x5B]) * 32))
handle = Z.serve_org(a, "echo", "same_org", lambda caller, request: b"from a: " + request)
# Stored before any peer: the greeting of the session below carries it and its sealed frame.
a.announce_capabilities({"tags": ["provider-up"]})
print(json.dumps([a.local_addr, a.public_key, a.node_id]), flush=True)
a.accept(int(sys.stdin.readline()))
a.start()
print("started", flush=True)
sys.stdin.readline()
handle.close()
a.shutdown()
print("done", flush=True)
"""


@pytest.mark.parametrize("member_first", [False, True], ids=["provider_first", "member_first"])
def test_member_finds_the_provider_within_a_second_of_its_authority(tmp_path, member_first):
    here = os.path.dirname(os.path.abspath(__file__))
    b = node(identity_seed=B.seed)
    dir_b = authority_dir(tmp_path / "b", O, B.public, AUDIENCE_ID, AUDIENCE_SECRET)
    if member_first:
        Z.install_org_authority(b, dir_b)
    child = start_child(PROVIDER, here, str(tmp_path / "a"))
    try:
        addr, key, provider_id = json.loads(child.stdout.readline())
        child.stdin.write(f"{b.node_id}\n")
        child.stdin.flush()
        b.connect(addr, key, provider_id)
        assert child.stdout.readline().strip() == "started"
        b.start()
        b.announce_capabilities({"tags": []})
        # The provider's greeting (its announcement, then its sealed organisation frame) has come.
        assert eventually(lambda: b.find_nodes({"require_tags": ["provider-up"]}) == [provider_id], timeout=10)
        if not member_first:
            Z.install_org_authority(b, dir_b)
        creds = Z.OrgCredentials(owner_cert(O, B.public), dispatcher_grant(O, B.public), [], [])
        with Z.OrgClient.bind(b, creds) as client:
            def answer():
                try:
                    return client.call("echo", b"hi")
                except Z.OrgDiscoveryError:
                    return None

            assert eventually(answer, timeout=1.0) == b"from a: hi"
    finally:
        if child.poll() is None:
            child.stdin.write("quit\n")
            child.stdin.flush()
        out, err = child.communicate(timeout=30)
        b.shutdown()
    assert child.returncode == 0 and "done" in out, (child.returncode, out, err)
