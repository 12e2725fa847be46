"""QelZere as an object: construction and its error tables (including the six subnet keywords), the
text form and attributes, the lifecycle (start, shutdown, the with block), connect and accept with
their argument checks, the borrow rules while a call waits, routes and the two counters, and the
interpreter lock being released while accept waits."""

import re
import socket
import sys
import threading

import pytest

from qel import IdentityError, QelZere, SubnetProvisionError
from zere_support import PSK, Counter, connect_pair, eventually, in_thread, join, node

SHUT = "ZereNode has been shut down"
KEY64 = "ab" * 32
ACCEPT_AFTER_START = (
    "accept: fatal error: Zere::accept called after start() \u2014 the dispatch loop is already consuming "
    "inbound packets and would race the responder handshake. Call accept() for every peer BEFORE invoking "
    "start()."
)


def notes(excinfo):
    return getattr(excinfo.value, "__notes__", [])


# ---- construction --------------------------------------------------------------------------------


def test_fresh_node_attributes_and_text_form():
    n = node()
    try:
        host, port = n.local_addr.rsplit(":", 1)
        assert host == "127.0.0.1" and int(port) > 0
        assert repr(n) == f"QelZere(addr={n.local_addr}, peers=0, nodes=0)"
        assert re.fullmatch(r"[0-9a-f]{64}", n.public_key)
        assert isinstance(n.node_id, int) and 0 <= n.node_id < 2**64
        assert isinstance(n.entity_id, bytes) and len(n.entity_id) == 32
        assert n.num_shards() == 4
        assert n.peer_count() == 0 and n.discovered_nodes() == 0
    finally:
        n.shutdown()
    assert repr(n) == "QelZere(shutdown)"


def test_identity_seed_fixes_the_entity_id():
    seed = bytes(range(32))
    a, b, c = node(identity_seed=seed), node(identity_seed=seed), node()
    try:
        assert a.entity_id == b.entity_id != c.entity_id
        assert a.public_key != b.public_key  # the session key is the node's own, not the seed's
        try:
            from qel import Identity  # noqa: PLC0415 - present once identities are built
        except ImportError:
            return
        assert Identity.from_seed(seed).entity_id == a.entity_id
    finally:
        for n in (a, b, c):
            n.shutdown()


def test_accepted_keyword_values_build_a_node():
    n = QelZere(
        "127.0.0.1:0", PSK.upper(),
        heartbeat_interval_ms=250, session_timeout_ms=4000, num_shards=2, capability_gc_interval_ms=1500,
        require_signed_capabilities=False, subnet=[1, 2], subnet_policy={"rules": [
            {"tag_prefix": "region:", "level": 0, "values": {"eu": 1, "us": 2}},
            {"tag_prefix": "zone:", "level": 1, "values": None},
        ]},
        reflex_override="203.0.113.7:4000", try_port_mapping=True, auto_direct_upgrade=False,
        permissive_channels=True,
        subnet_authorities=[{"authority_hex": "11" * 32, "root_hexes": ["22" * 32, "33" * 32],
                             "maximum_grant_lifetime_secs": 60}],
        subnet_attachment=[], subnet_control_channel="subnet/control",
        subnet_exports=[export("b"), export("a", access="sameOrg")],
    )
    try:
        assert n.num_shards() == 2
        assert n.shard_for_stream(7) == 1
    finally:
        n.shutdown()


def export(name, access="granted", levels=(1, 2), authority="aa" * 32, epoch=3):
    return {"name": name, "access": access,
            "binding": {"subnet": {"authority_hex": authority, "path": {"levels": list(levels)}},
                        "topology_epoch": epoch}}


def authority(auth="11" * 32, roots=("22" * 32,), lifetime=60):
    return {"authority_hex": auth, "root_hexes": list(roots), "maximum_grant_lifetime_secs": lifetime}


def rule(**kw):
    base = {"tag_prefix": "region:", "level": 0}
    base.update(kw)
    return base


CONSTRUCTOR_ERRORS = [
    # address and key, the first checks after argument types
    (dict(bind_addr="localhost:9000"), ValueError, "invalid address: "),
    (dict(psk="a" * 62), ValueError, "=PSK must be 32 bytes (64 hex chars)"),
    (dict(psk="a" * 63), ValueError, "=invalid PSK hex: Odd number of digits"),
    (dict(psk="zz" + "a" * 62), ValueError, "=invalid PSK hex: Invalid character 'z' at position 0"),
    (dict(psk="a" * 62, subnet=[]), ValueError, "=PSK must be 32 bytes (64 hex chars)"),  # key before subnet
    (dict(identity_seed=b"x" * 31), ValueError, "=identity_seed must be 32 bytes, got 31"),
    (dict(identity_seed=b"x" * 31, subnet_exports=[export("a", access="public")]), SubnetProvisionError,
     "=subnet:invalid_access"),  # the seed length is checked after the subnet keywords
    (dict(reflex_override="nowhere"), ValueError, "invalid reflex_override: "),
    # the settings above zero, refused as the JSON reader and the C face refuse them, before the subnet keywords
    (dict(heartbeat_interval_ms=0), ValueError, "=heartbeat_interval_ms must be above 0"),
    (dict(session_timeout_ms=0), ValueError, "=session_timeout_ms must be above 0"),
    (dict(call_deadline_ms=0), ValueError, "=call_deadline_ms must be above 0"),
    (dict(session_timeout_ms=0, subnet=[]), ValueError, "=session_timeout_ms must be above 0"),
    # subnet levels
    (dict(subnet=[]), IdentityError, "=identity: subnet: levels must have at least one entry"),
    (dict(subnet=[1, 2, 3, 4, 5]), IdentityError, "=identity: subnet: levels must have at most 4 entries, got 5"),
    (dict(subnet=[1, 256]), IdentityError, "=identity: subnet: level 1 value 256 exceeds u8 range"),
    # subnet policy
    (dict(subnet_policy={"rules": {}}), TypeError, "=subnet: 'rules' must be a list"),
    (dict(subnet_policy={"rules": [1]}), TypeError, "=subnet: each rule must be a dict"),
    (dict(subnet_policy={"rules": [{"level": 0}]}), IdentityError, "=identity: subnet: rule missing 'tag_prefix'"),
    (dict(subnet_policy={"rules": [{"tag_prefix": "r:"}]}), IdentityError, "=identity: subnet: rule missing 'level'"),
    (dict(subnet_policy={"rules": [rule(level=300)]}), IdentityError,
     "=identity: subnet: rule level value 300 exceeds u8 range"),
    (dict(subnet_policy={"rules": [rule(level=4)]}), IdentityError,
     "=identity: subnet: rule level must be 0..=3, got 4"),
    (dict(subnet_policy={"rules": [rule(values=[1])]}), TypeError, "=subnet: rule 'values' must be a dict"),
    (dict(subnet_policy={"rules": [rule(values={"a": 0})]}), IdentityError,
     '=identity: subnet: rule value for "a" must be in 1..=255 (0 is reserved)'),
    (dict(subnet_policy={"rules": [rule(values={"eu": 1, "a": 256})]}), IdentityError,
     "=identity: subnet: rule value for a value 256 exceeds u8 range"),
    # authorities
    (dict(subnet_authorities=[authority(), authority(roots=("33" * 32,))]), SubnetProvisionError,
     "=subnet:duplicate_authority"),
    (dict(subnet_authorities=[authority(roots=())]), SubnetProvisionError, "=subnet:empty_authority_roots"),
    (dict(subnet_authorities=[authority(roots=("22" * 32, "22" * 32))]), SubnetProvisionError,
     "=subnet:duplicate_authority_root"),
    (dict(subnet_authorities=[authority(lifetime=0)]), SubnetProvisionError, "=subnet:zero_grant_lifetime"),
    (dict(subnet_authorities=[authority(auth="11" * 31)]), SubnetProvisionError, "=subnet:invalid_id_hex"),
    (dict(subnet_authorities=[authority(roots=("zz" * 32,))]), SubnetProvisionError, "=subnet:invalid_id_hex"),
    (dict(subnet_authorities=[{}]), KeyError, "=missing 'authority_hex'"),
    (dict(subnet_authorities=[{"authority_hex": "11" * 32}]), KeyError, "=missing 'root_hexes'"),
    (dict(subnet_authorities=[{"authority_hex": "11" * 32, "root_hexes": []}]), KeyError,
     "=missing 'maximum_grant_lifetime_secs'"),
    (dict(subnet_authorities=["x"]), TypeError, "='str' object is not an instance of 'dict'"),
    # attachment: the level range before the depth
    (dict(subnet_attachment=[1, 2, 3, 4, 5]), SubnetProvisionError, "=subnet:path_too_deep"),
    (dict(subnet_attachment=[300, 1, 2, 3, 4]), SubnetProvisionError, "=subnet:invalid_path_level"),
    (dict(subnet_attachment="1234"), TypeError, ""),
    # control channel
    (dict(subnet_control_channel="Bad"), ValueError, "invalid subnet_control_channel: "),
    # exports
    (dict(subnet_exports=[export("a", access="public")]), SubnetProvisionError, "=subnet:invalid_access"),
    (dict(subnet_exports=[export("a"), export("a")]), SubnetProvisionError, "=subnet:duplicate_export_name"),
    (dict(subnet_exports=[export("")]), SubnetProvisionError, "=subnet:empty_export_name"),
    (dict(subnet_exports=[export("a", levels=(1, 2, 3, 4, 5))]), SubnetProvisionError, "=subnet:path_too_deep"),
    (dict(subnet_exports=[export("a", levels=(1, 2, 3, 4, 300), access="public")]), SubnetProvisionError,
     "=subnet:invalid_path_level"),
    (dict(subnet_exports=[export("a", authority="aa")]), SubnetProvisionError, "=subnet:invalid_id_hex"),
    (dict(subnet_exports=[{"access": "granted"}]), KeyError, "=export missing 'name'"),
    (dict(subnet_exports=[{"name": "a"}]), KeyError, "=export missing 'access'"),
    (dict(subnet_exports=[{"name": "a", "access": "granted"}]), KeyError, "=export missing 'binding'"),
    (dict(subnet_exports=[{"name": "a", "access": "granted", "binding": {}}]), KeyError,
     "=binding missing 'subnet'"),
    (dict(subnet_exports=[{"name": "a", "access": "granted", "binding": {"subnet": {}}}]), KeyError,
     "=binding missing 'topology_epoch'"),
    (dict(subnet_exports=[{"name": "a", "access": "granted", "binding": {"subnet": {}, "topology_epoch": 1}}]),
     KeyError, "=subnet ref missing 'authority_hex'"),
    (dict(subnet_exports=[{"name": "a", "access": "granted",
                           "binding": {"subnet": {"authority_hex": "aa" * 32}, "topology_epoch": 1}}]),
     KeyError, "=subnet ref missing 'path'"),
    (dict(subnet_exports=[{"name": "a", "access": "granted",
                           "binding": {"subnet": {"authority_hex": "aa" * 32, "path": {}}, "topology_epoch": 1}}]),
     KeyError, "=subnet path missing 'levels'"),
    # argument types and ranges
    (dict(try_port_mapping=1), TypeError, ""),
    (dict(num_shards=65536), OverflowError, ""),
    (dict(heartbeat_interval_ms=-1), OverflowError, ""),
    (dict(subnet="abc"), TypeError, ""),
    (dict(subnet_policy=[]), TypeError, ""),
    (dict(identity_seed=bytearray(32)), TypeError, ""),
]


@pytest.mark.parametrize("kwargs, exc, text", CONSTRUCTOR_ERRORS)
def test_constructor_errors(kwargs, exc, text):
    kw = {"bind_addr": "127.0.0.1:0", "psk": PSK}
    kw.update(kwargs)
    with pytest.raises(exc) as info:
        QelZere(**kw)
    message = info.value.args[0] if info.value.args else ""
    if text.startswith("="):
        assert message == text[1:]
    else:
        assert message.startswith(text)
    if exc is SubnetProvisionError:
        assert info.value.kind == text[len("=subnet:"):]


def test_conversion_errors_name_the_argument():
    with pytest.raises(TypeError) as info:
        QelZere("127.0.0.1:0", PSK, num_shards="4")
    if sys.version_info >= (3, 11):
        assert notes(info) == ["while processing 'num_shards'"]
    with pytest.raises(TypeError) as info:
        QelZere("127.0.0.1:0", PSK, try_port_mapping=1)
    assert str(info.value) == "'int' object is not an instance of 'bool'"


def test_port_in_use_is_a_node_error():
    taken = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    taken.bind(("127.0.0.1", 0))
    try:
        with pytest.raises(RuntimeError) as info:
            QelZere(f"127.0.0.1:{taken.getsockname()[1]}", PSK)
        assert str(info.value).startswith("ZereNode: ")
    finally:
        taken.close()


# ---- lifecycle -----------------------------------------------------------------------------------


def every_member_call(n):
    """One call of every member that needs the node (the shut-down error for each)."""
    return {
        "node_id": lambda: n.node_id,
        "entity_id": lambda: n.entity_id,
        "local_addr": lambda: n.local_addr,
        "public_key": lambda: n.public_key,
        "start": n.start,
        "connect": lambda: n.connect("127.0.0.1:9", KEY64, 1),
        "accept": lambda: n.accept(1),
        "connect_direct": lambda: n.connect_direct(1, KEY64, 2),
        "connect_direct_auto": lambda: n.connect_direct_auto(1, KEY64),
        "add_route": lambda: n.add_route(1, "127.0.0.1:9"),
        "peer_count": n.peer_count,
        "discovered_nodes": n.discovered_nodes,
        "open_stream": lambda: n.open_stream(1, 1, "no such mode"),
        "close_stream": lambda: n.close_stream(1, 1),
        "stream_stats": lambda: n.stream_stats(1, 1),
        "num_shards": n.num_shards,
        "shard_for_stream": lambda: n.shard_for_stream(1),
        "poll_shard": lambda: n.poll_shard(0, 1),
        "poll": lambda: n.poll(1),
        "push_to": lambda: n.push_to("not an address", "{}"),
        "publish": lambda: n.publish("Bad Name", b"x", reliability="nope"),
        "subscribe_channel": lambda: n.subscribe_channel(1, "Bad Name", b"short"),
        "unsubscribe_channel": lambda: n.unsubscribe_channel(1, "a"),
    }


def test_shutdown_is_final_and_idempotent():
    n = node()
    n.start()
    n.start()  # a second start starts nothing more
    assert n.shutdown() is None
    assert n.shutdown() is None
    assert n.shutdown() is None
    assert n.__exit__(None, None, None) is False
    assert repr(n) == "QelZere(shutdown)"
    with n as entered:  # entering a shut-down node still works
        assert entered is n
    for name, call in every_member_call(n).items():
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == SHUT, name
    # register_channel only touches the registry the object keeps
    assert n.register_channel("after/shutdown", priority=3) is None


def test_with_block_shuts_down_and_passes_the_exception_on():
    with pytest.raises(KeyError, match="inside"):
        with node() as n:
            assert n.peer_count() == 0
            raise KeyError("inside")
    assert repr(n) == "QelZere(shutdown)"
    with pytest.raises(TypeError):
        n.__exit__(None, None)


def test_argument_errors_come_before_the_shut_down_error():
    n = node()
    n.shutdown()
    cases = [
        (lambda: n.connect("127.0.0.1:9", "a" * 63, 1), ValueError, "invalid hex: Odd number of digits"),
        (lambda: n.connect("localhost:9", KEY64, 1), ValueError, "invalid address: invalid socket address syntax"),
        (lambda: n.connect_direct(1, "a" * 62, 2), ValueError, "public key must be 32 bytes"),
        (lambda: n.open_stream(1, 1, window_bytes=None), TypeError, None),
        (lambda: n.send_on_stream(None, []), TypeError, "'None' is not an instance of 'QelStream'"),
        (lambda: n.accept(-1), OverflowError, None),
        # add_route checks liveness before the address
        (lambda: n.add_route(7, "nonsense"), RuntimeError, SHUT),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc) as info:
            call()
        if text is not None:
            assert str(info.value) == text


# ---- connect and accept --------------------------------------------------------------------------


def test_accept_and_connect_before_start():
    a, b = node(), node()
    try:
        seen = connect_pair(a, b)
        assert seen == a.local_addr
        assert a.peer_count() == 1 and b.peer_count() == 1
        assert repr(a) == f"QelZere(addr={a.local_addr}, peers=1, nodes={a.discovered_nodes()})"
        a.start()
        b.start()
        with pytest.raises(RuntimeError) as info:
            b.accept(12345)  # refused at once once started
        assert str(info.value) == ACCEPT_AFTER_START
        # connect still works after start, through the running receive loops
        c = node()
        try:
            t, box = in_thread(c.accept, a.node_id)
            a.connect(c.local_addr, c.public_key, c.node_id)
            assert join(t, box) == a.local_addr
            assert a.peer_count() == 2
        finally:
            c.shutdown()
    finally:
        a.shutdown()
        b.shutdown()


CONNECT_ERRORS = [
    (("localhost:9001", KEY64, 1), ValueError, "invalid address: invalid socket address syntax"),
    (("127.0.0.1:9001", "a" * 62, 1), ValueError, "public key must be 32 bytes"),
    (("127.0.0.1:9001", "a" * 63, 1), ValueError, "invalid hex: Odd number of digits"),
    (("127.0.0.1:9001", "zz" + "a" * 62, 1), ValueError, "invalid hex: Invalid character 'z' at position 0"),
    (("127.0.0.1:9001", KEY64[:-1] + "g", 1), ValueError, "invalid hex: Invalid character 'g' at position 63"),
    (("localhost:9001", "zz", -1), OverflowError, None),  # argument extraction first
    ((b"127.0.0.1:9001", KEY64, 1), TypeError, "'bytes' object is not an instance of 'str'"),
    (("127.0.0.1:9001", bytes(32), 1), TypeError, "'bytes' object is not an instance of 'str'"),
]


@pytest.mark.parametrize("args, exc, text", CONNECT_ERRORS)
def test_connect_argument_errors(args, exc, text):
    n = node()
    try:
        with pytest.raises(exc) as info:
            n.connect(*args)
        if text is not None:
            assert str(info.value) == text
        assert n.peer_count() == 0
    finally:
        n.shutdown()


def test_direct_connection_argument_errors():
    n = node()
    try:
        for call, text in [
            (lambda: n.connect_direct(1, "a" * 62, 2), "public key must be 32 bytes"),
            (lambda: n.connect_direct(1, "a" * 63, 2), "invalid hex: Odd number of digits"),
            (lambda: n.connect_direct_auto(1, "zz" + "a" * 62), "invalid hex: Invalid character 'z' at position 0"),
        ]:
            with pytest.raises(ValueError) as info:
                call()
            assert str(info.value) == text
        # no peer known to both sides, no relay: the traversal layer has nothing to work with
        with pytest.raises(RuntimeError) as info:
            n.connect_direct(99, KEY64, 98)
        assert str(info.value).startswith("traversal: ")
    finally:
        n.shutdown()


def test_routes():
    n = node()
    try:
        assert n.add_route(7, "10.0.0.2:9000") is None
        assert n.add_route(dest_node_id=8, next_hop_addr="[::1]:9000") is None
        with pytest.raises(ValueError) as info:
            n.add_route(7, "localhost:9000")
        assert str(info.value) == "invalid address: invalid socket address syntax"
        with pytest.raises(OverflowError):
            n.add_route(2**64, "10.0.0.2:9000")
    finally:
        n.shutdown()


# ---- borrows and the interpreter lock while accept waits ----------------------------------------


def waiting_accept(b, peer_id):
    """Starts b.accept(peer_id) on a thread and returns once the call holds its borrow and waits."""
    entered = threading.Event()

    def run():
        entered.set()
        return b.accept(peer_id)

    old = sys.getswitchinterval()
    # The thread keeps the interpreter lock from entered.set() until accept releases it to wait, so
    # when this thread runs again the call holds its borrow.
    sys.setswitchinterval(1.0)
    try:
        t, box = in_thread(run)
        assert entered.wait(20)
    finally:
        sys.setswitchinterval(old)
    return t, box


def test_shutdown_while_accept_waits_is_already_borrowed():
    a, b = node(), node()
    try:
        t, box = waiting_accept(b, a.node_id)
        with pytest.raises(RuntimeError) as info:
            b.shutdown()
        assert str(info.value) == "Already borrowed"
        with pytest.raises(RuntimeError) as info:
            b.__exit__(None, None, None)
        assert str(info.value) == "Already borrowed"
        # shared members still run meanwhile, and the node was left alone
        assert b.peer_count() == 0
        b.start()  # declined while the accept waits: it does not start the node
        a.connect(b.local_addr, b.public_key, b.node_id)
        assert join(t, box) == a.local_addr
        a.start()
        b.start()  # now it starts
        with pytest.raises(RuntimeError) as info:
            b.accept(5)
        assert str(info.value) == ACCEPT_AFTER_START
    finally:
        a.shutdown()
        b.shutdown()


def test_accept_releases_the_interpreter_lock():
    a, b = node(), node()
    try:
        t, box = waiting_accept(b, a.node_id)
        with Counter() as counter:
            n0 = counter.n
            # a counting thread advances while accept waits for a peer that has not dialled yet
            eventually(lambda: counter.n > n0 + 1000)
            assert t.is_alive()
            a.connect(b.local_addr, b.public_key, b.node_id)
            join(t, box)
    finally:
        a.shutdown()
        b.shutdown()


def test_accessors_after_shutdown_raise_the_documented_error():
    from qel import QelZere

    n = QelZere("127.0.0.1:0", "42" * 32)
    n.shutdown()
    for name in ("node_id", "public_key", "local_addr"):
        with pytest.raises(RuntimeError, match="^ZereNode has been shut down$"):
            getattr(n, name)
    n.shutdown()  # a second shutdown returns
