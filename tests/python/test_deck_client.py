"""The Deck client from Python: standalone and attached construction, configuration errors, reads of
the published snapshot, the nine admin commands (ids from 1, the audit ring holding what was
committed), argument errors that commit nothing, and close / SDK shutdown ending the commands."""

import json
import time

import pytest

from qel._qel import (AdminCommands, DeckClient, DeckSdkError, Identity, OperatorIdentity, ZereOsDaemonSdk,
                      ZereOsSdkError)
from wait_support import eventually

SEED = bytes(range(32))
FAST = {"tick_interval_ms": 10}


def kind_of(call, exc=DeckSdkError):
    with pytest.raises(exc) as e:
        call()
    return e.value.kind, e.value.message


@pytest.fixture
def client():
    c = DeckClient(SEED, FAST)
    yield c
    c.close()


def audit_records(client, n, timeout=5.0):
    """The audit records, once there are at least `n`."""
    def records():
        got = json.loads(client.status())["admin_audit"]
        return got if len(got) >= n else None

    return eventually(records, timeout=timeout)


@pytest.mark.parametrize("args, exc, kind, message", [
    ((bytes(31),), DeckSdkError, "invalid_argument", "operator_seed must be exactly 32 bytes; got 31"),
    ((bytes(33),), DeckSdkError, "invalid_argument", "operator_seed must be exactly 32 bytes; got 33"),
    ((SEED, None, {"snapshot_poll_interval_ms": -1}), DeckSdkError, "invalid_config",
     "snapshot_poll_interval_ms must be int: "),
    ((SEED, None, {"ice_signature_threshold": None}), DeckSdkError, "invalid_config",
     "ice_signature_threshold must be int: "),
    ((SEED, {"tick_interval_ms": "x"}), ZereOsSdkError, "invalid_config", "tick_interval_ms must be int: "),
    ((SEED, {"event_queue_capacity": 0}), ZereOsSdkError, "invalid_config", ""),
])
def test_constructor_refusals(args, exc, kind, message):
    k, m = kind_of(lambda: DeckClient(*args), exc)
    assert k == kind and m.startswith(message)


def test_constructor_argument_types():
    for args in ((bytearray(32),), ("x" * 32,), (SEED, []), (SEED, None, [])):
        with pytest.raises(TypeError):
            DeckClient(*args)
    with pytest.raises(TypeError):
        DeckClient()
    with pytest.raises(TypeError):
        AdminCommands()


def test_identity_repr_and_reads(client):
    other = DeckClient(operator_seed=SEED, deck_config={"snapshot_poll_interval_ms": 0, "unknown": "x"})
    op = OperatorIdentity.from_seed(SEED).operator_id
    assert repr(client) == repr(other) == f"DeckClient(operator_id={op:#x})"
    assert client.identity().operator_id == op
    assert client.identity().public_key() == OperatorIdentity.from_seed(SEED).public_key()
    other.close()
    snap = json.loads(client.status())
    assert isinstance(snap, dict) and "admin_audit" in snap
    s = client.status_summary()
    assert list(s) == ["peers", "daemons", "replica_chains", "avoid_list_entries", "recently_emitted_count",
                       "recent_failure_count", "admin_audit_ring_depth", "freeze_remaining_ms",
                       "local_maintenance_active"]
    assert list(s["peers"]) == ["healthy", "degraded", "unreachable", "unknown"]
    assert list(s["daemons"]) == ["running", "starting", "stopping", "stopped", "backing_off", "crash_looping"]
    assert s["freeze_remaining_ms"] is None and s["local_maintenance_active"] is False


def test_nine_commands_ids_and_audit(client):
    admin = client.admin
    assert client.admin is not admin  # a new surface per read, one sequence
    before = int(time.time() * 1000)
    calls = [
        ("drain", lambda: admin.drain(1, 1500)),
        ("enter_maintenance", lambda: admin.enter_maintenance(2)),
        ("exit_maintenance", lambda: admin.exit_maintenance(node=3)),
        ("cordon", lambda: client.admin.cordon(2**64 - 1)),
        ("uncordon", lambda: admin.uncordon(5)),
        ("drop_replicas", lambda: admin.drop_replicas(6, (3, 1, 3))),
        ("invalidate_placement", lambda: admin.invalidate_placement(7)),
        ("restart_all_daemons", lambda: admin.restart_all_daemons(8)),
        ("clear_avoid_list", lambda: admin.clear_avoid_list(9)),
    ]
    op = client.identity().operator_id
    for i, (kind, call) in enumerate(calls, start=1):
        d = call()
        assert list(d) == ["commit_id", "operator_id", "event_kind", "committed_at_ms"]
        assert (d["commit_id"], d["operator_id"], d["event_kind"]) == (i, op, kind)
        assert before <= d["committed_at_ms"] <= int(time.time() * 1000)
    records = audit_records(client, 9)
    assert len(records) == 9
    # Unsigned: ZereOS keeps them unverified, with no signing operators.
    assert all(r["outcome"] == "Unverified" and r["operator_ids"] == [] for r in records)
    assert [r["seq"] for r in records] == list(range(1, 10))
    events = [r["event"] for r in records]
    assert events[0] == {"Drain": {"node": 1, "drain_for": {"secs": 1, "nanos": 500000000}}}
    assert events[3] == {"Cordon": {"node": 2**64 - 1}}
    assert events[5] == {"DropReplicas": {"node": 6, "chains": [3, 1, 3]}}
    assert [next(iter(e)) for e in events] == ["Drain", "EnterMaintenance", "ExitMaintenance", "Cordon", "Uncordon",
                                               "DropReplicas", "InvalidatePlacement", "RestartAllDaemons",
                                               "ClearAvoidList"]
    assert client.status_summary()["admin_audit_ring_depth"] == 9


def test_argument_errors_commit_nothing(client):
    admin = client.admin
    for call, exc in [
        (lambda: admin.cordon(-1), OverflowError),
        (lambda: admin.cordon(2**64), OverflowError),
        (lambda: admin.drain(1, None), TypeError),
        (lambda: admin.drain(1), TypeError),
        (lambda: admin.drop_replicas(1, "abc"), TypeError),
        (lambda: admin.drop_replicas(1, 5), TypeError),
        (lambda: admin.drop_replicas(1, [1, -1]), OverflowError),
        (lambda: admin.uncordon(node=1, extra=2), TypeError),
        (lambda: admin.enter_maintenance("1"), TypeError),
    ]:
        with pytest.raises(exc):
            call()
    # Each refusal names the command it came from.
    for name in ("drain", "enter_maintenance", "cordon", "clear_avoid_list", "drop_replicas"):
        with pytest.raises(TypeError, match=rf"^AdminCommands\.{name}\(\) missing [12] required positional"):
            getattr(admin, name)()
    assert admin.enter_maintenance(1, None)["commit_id"] == 1
    assert admin.enter_maintenance(1, drain_for_ms=0)["commit_id"] == 2
    assert admin.drop_replicas(1, [])["commit_id"] == 3
    records = audit_records(client, 3)
    assert len(records) == 3
    # No deadline and a zero deadline are different events.
    assert records[0]["event"] != records[1]["event"]
    assert records[2]["event"] == {"DropReplicas": {"node": 1, "chains": []}}


def test_close_ends_commands():
    c = DeckClient(SEED, FAST)
    admin = c.admin
    assert admin.cordon(1)["commit_id"] == 1
    assert c.close() is None
    assert c.close() is None
    for call in (lambda: admin.cordon(1), lambda: c.admin.drain(1, 5)):
        assert kind_of(call) == ("loop_closed", "ZereOS loop has exited")
    assert isinstance(c.status(), str)
    # The command surface outlives its client.
    del c
    assert kind_of(lambda: admin.uncordon(1))[0] == "loop_closed"


def test_dropped_open_client_stops_its_supervisor():
    c = DeckClient(SEED, FAST)
    admin = c.admin
    assert admin.cordon(1)["commit_id"] == 1
    del c  # no close: the supervisor stops with the object
    assert kind_of(lambda: admin.cordon(1))[0] == "loop_closed"


def test_from_meshos_shares_the_sdk():
    sdk = ZereOsDaemonSdk.start(FAST)
    ident = OperatorIdentity.from_seed(SEED)
    with pytest.raises(TypeError):
        DeckClient.from_meshos(sdk, Identity.from_seed(SEED))
    with pytest.raises(TypeError):
        DeckClient.from_meshos(object(), ident)
    with pytest.raises(TypeError):
        DeckClient.from_meshos(sdk, ident, [])
    assert kind_of(lambda: DeckClient.from_meshos(sdk, ident, {"ice_signature_threshold": "2"}))[0] == "invalid_config"
    a = DeckClient.from_meshos(sdk, ident)
    b = DeckClient.from_meshos(sdk=sdk, identity=ident, config={"snapshot_poll_interval_ms": 5})
    assert repr(a) == f"DeckClient(operator_id={ident.operator_id:#x})"
    assert a.admin.cordon(1)["commit_id"] == 1
    assert b.admin.cordon(2)["commit_id"] == 1  # each client counts its own
    assert a.close() is None
    assert a.admin.uncordon(1)["commit_id"] == 2  # close left the SDK's supervisor running
    assert len(audit_records(b, 3)) == 3
    sdk.shutdown()
    assert kind_of(lambda: a.admin.cordon(1)) == ("loop_closed", "ZereOS loop has exited")
    assert kind_of(lambda: DeckClient.from_meshos(sdk, ident)) == (
        "already_shutdown", "ZereOsDaemonSdk was already consumed by shutdown")
    assert isinstance(b.status(), str)


def test_snapshot_and_summary_streams():
    c = DeckClient(SEED, FAST, {"snapshot_poll_interval_ms": 20})
    snaps, sums = c.snapshots(), c.status_summary_stream()
    t0 = time.monotonic()
    first = json.loads(next(snaps))
    assert "admin_audit" in first and iter(snaps) is snaps
    s0 = next(sums)
    assert time.monotonic() - t0 < 1.0  # the first items come at once
    assert s0["admin_audit_ring_depth"] == 0
    c.admin.cordon(1)
    # The summary stream yields only on a change: the next summary is the one with the command in.
    s1 = next(sums)
    assert s1 != s0 and s1["admin_audit_ring_depth"] == 1
    depths = set()
    for _ in range(20):
        depths.add(len(json.loads(next(snaps))["admin_audit"]))
        if 1 in depths:
            break
    assert 1 in depths
    c.close()
    # Once the loop has stopped the streams end (after at most what the last snapshot holds).
    for stream in (snaps, sums):
        with pytest.raises(StopIteration):
            for _ in range(3):
                next(stream)
        with pytest.raises(StopIteration):
            next(stream)


def test_stream_close_from_another_thread():
    import threading

    c = DeckClient(SEED, FAST, {"snapshot_poll_interval_ms": 60000})
    sums = c.status_summary_stream()
    next(sums)  # then nothing changes: the next step waits
    out, counter = [], [0]

    def pull():
        try:
            next(sums)
            out.append("item")
        except StopIteration:
            out.append("stop")

    def count():
        while not out:
            counter[0] += 1
            time.sleep(0.001)  # the counting thread's pace

    t, k = threading.Thread(target=pull), threading.Thread(target=count)
    t.start()
    k.start()
    time.sleep(0.2)  # a window in which the pull must still wait and the counter run
    assert t.is_alive() and counter[0] > 10  # the wait let the interpreter go
    sums.close()
    t.join(2)
    k.join(2)
    assert out == ["stop"]
    assert kind_of(lambda: next(sums)) == ("stream_closed", "status summary stream was closed")
    sums.close()
    snaps = c.snapshots()
    snaps.close()
    assert kind_of(lambda: next(snaps))[0] == "stream_closed"
    c.close()


class Quiet:
    name = "quiet"

    def process(self, event):
        return None


def test_log_stream_filters_and_cursor():
    sdk = ZereOsDaemonSdk.start(FAST)
    c = DeckClient.from_meshos(sdk, OperatorIdentity.from_seed(SEED), {"snapshot_poll_interval_ms": 5})
    h = sdk.register_daemon(Quiet(), Identity.generate())
    levels = ["info", "error", "warn", "error", "debug", "error", "info", "warn", "error", "info", "info", "error"]
    for i, level in enumerate(levels, start=1):
        h.publish_log(level, f"line {i}")
    everything = c.subscribe_logs()
    got = [next(everything) for _ in levels]
    assert [r["message"] for r in got] == [f"line {i}" for i in range(1, 13)]
    assert list(got[0]) == ["seq", "ts_ms", "level", "daemon_id", "node_id", "message"]
    assert [r["level"] for r in got] == levels and all(r["daemon_id"] == h.daemon_id for r in got)
    seqs = [r["seq"] for r in got]
    assert seqs == sorted(seqs)
    # since_seq excludes itself; "WARNING" is warn; warn lines between errors are skipped under "error".
    since = c.subscribe_logs({"since_seq": seqs[9], "min_level": "WARNING"})
    assert next(since)["seq"] == seqs[11]
    errors = c.subscribe_logs({"min_level": "error", "daemon_id": h.daemon_id})
    assert [next(errors)["message"] for _ in range(5)] == ["line 2", "line 4", "line 6", "line 9", "line 12"]
    h.publish_log("warn", "skipped")
    h.publish_log("error", "after")
    assert next(errors)["message"] == "after"  # the cursor moved past the filtered warn line
    other = c.subscribe_logs({"daemon_id": h.daemon_id + 1, "since_seq": seqs[-1]})
    sdk.shutdown()
    # Once the loop has stopped, what is left is handed out, then the streams end.
    with pytest.raises(StopIteration):
        next(other)
    rest = [r["message"] for r in everything]
    assert rest == ["skipped", "after"]


@pytest.mark.parametrize("flt, kind, message", [
    ({"min_level": "Warning"}, "invalid_log_level",
     'log level must be one of trace|debug|info|warn|error; got "Warning"'),
    ({"min_level": 3}, "invalid_filter", "min_level must be a string: "),
    ({"daemon_id": None}, "invalid_filter", "daemon_id must be int: "),
    ({"node_id": "1"}, "invalid_filter", "node_id must be int: TypeError: "),
    ({"since_seq": -1}, "invalid_filter", "since_seq must be int: OverflowError: "),
    ({"min_level": "nope", "daemon_id": "x"}, "invalid_log_level", "log level must be one of"),
])
def test_log_filter_refusals(client, flt, kind, message):
    k, m = kind_of(lambda: client.subscribe_logs(flt))
    assert k == kind and m.startswith(message)


def test_failure_stream_arguments_and_close(client):
    for bad, exc in ((-1, OverflowError), (None, TypeError), ("1", TypeError)):
        with pytest.raises(exc):
            client.subscribe_failures(bad)
    with pytest.raises(TypeError):
        client.subscribe_logs([])
    assert client.subscribe_logs({}) is not None and client.subscribe_logs(filter=None) is not None
    f = client.subscribe_failures(since_seq=2**64 - 1)
    f.close()
    assert kind_of(lambda: next(f)) == ("stream_closed", "failure stream was closed")
    logs = client.subscribe_logs()
    logs.close()
    assert kind_of(lambda: next(logs)) == ("stream_closed", "log stream was closed")
    g = client.subscribe_failures()
    client.close()
    with pytest.raises(StopIteration):
        next(g)


def test_audit_query_builder_and_stream(client):
    admin = client.admin
    for node in range(1, 6):
        admin.cordon(node)
    records = audit_records(client, 5)
    seqs = [r["seq"] for r in records]
    q = client.audit()
    assert q.recent(100) is q  # the builder changes in place
    everything = [json.loads(t) for t in client.audit().collect()]
    assert [r["seq"] for r in everything] == seqs[::-1]  # newest first
    assert [json.loads(t)["seq"] for t in client.audit().recent(3).collect()] == seqs[:-4:-1]
    assert client.audit().recent(0).collect() == []
    assert [json.loads(t)["seq"] for t in client.audit().since(seqs[1]).collect()] == seqs[:1:-1]
    t = records[2]["committed_at_ms"]
    window = [json.loads(x)["seq"] for x in client.audit().between(t, t).collect()]
    assert seqs[2] in window and all(r["committed_at_ms"] == t for r in map(json.loads, client.audit().between(t, t).collect()))
    assert client.audit().between(t + 1, t).collect() == []
    assert client.audit().force_only().collect() == []  # admin events only
    assert client.audit().by_operator(1).collect() == []  # unsigned: no operator recorded
    b = client.audit().recent(1)
    with pytest.raises(OverflowError):
        b.since(-1)
    with pytest.raises(TypeError):
        b.since("5")
    assert len(b.collect()) == 1  # unchanged by the failed calls
    stream = client.audit().recent(1).since(seqs[0]).stream()
    assert [json.loads(next(stream))["seq"] for _ in range(4)] == seqs[1:]  # oldest first, recent ignored
    admin.uncordon(9)
    assert json.loads(next(stream))["event"] == {"Uncordon": {"node": 9}}
    forced = client.audit().stream()
    b.force_only()  # a builder changed later leaves its streams as they were
    assert json.loads(next(forced))["seq"] == seqs[0]
    stream.close()
    assert kind_of(lambda: next(stream)) == ("stream_closed", "audit stream was closed")
    client.close()
    assert len([x for x in forced]) == 5  # the rest, then the end


def test_ice_proposals_at_threshold_two():
    from qel._qel import IceCommands, IceProposal, OperatorRegistry, SimulatedIceProposal

    a, b = OperatorIdentity.from_seed(bytes(32)), OperatorIdentity.from_seed(bytes([1] * 32))
    reg = OperatorRegistry()
    reg.register(a)
    reg.register(b)
    c = DeckClient(SEED, FAST, {"ice_signature_threshold": 2, "operator_registry": reg})
    thaw = c.ice.thaw_cluster()
    assert repr(thaw) == f"IceProposal(consumed=false, issued_at_ms={thaw.issued_at_ms})"
    sim = thaw.simulate()
    assert repr(thaw).startswith("IceProposal(consumed=true")
    assert kind_of(thaw.simulate) == ("already_simulated", "IceProposal was already consumed by simulate()")
    assert len(sim.signing_payload()) == 59 and len(sim.blast_hash()) == 32
    assert sim.issued_at_ms == thaw.issued_at_ms and isinstance(json.loads(sim.blast_radius()), dict)
    assert len(c.ice.kill_migration(5).simulate().signing_payload()) == 60
    sa = a.sign_proposal(sim)
    assert sa == a.sign_payload(sim.signing_payload())
    # One signature under a threshold of 2 is refused before anything is queued, and consumes the husk.
    one = c.ice.freeze_cluster(1000).simulate()
    assert kind_of(lambda: one.commit([a.sign_proposal(one)]))[0] == "insufficient_signatures"
    assert kind_of(lambda: one.commit([]))[0] == "already_committed"
    d = sim.commit((sa, b.sign_proposal(sim)))
    assert (d["commit_id"], d["event_kind"]) == (1, "thaw_cluster")
    assert repr(sim).startswith("SimulatedIceProposal(committed=true")
    for call in (sim.signing_payload, lambda: sim.commit([sa]), lambda: a.sign_proposal(sim)):
        assert kind_of(call) == ("already_committed", "SimulatedIceProposal was already consumed by commit()")
    assert c.admin.cordon(1)["commit_id"] == 2  # one sequence for admin and ICE commits
    for call, exc in [(lambda: sim.commit("x"), TypeError), (lambda: sim.commit(5), TypeError),
                      (lambda: sim.commit([sa, 5]), TypeError), (lambda: a.sign_proposal(thaw), TypeError),
                      (lambda: c.ice.force_restart_daemon(1, 2), TypeError), (lambda: c.ice.freeze_cluster(-1), OverflowError)]:
        with pytest.raises(exc):
            call()
    for cls in (IceCommands, IceProposal, SimulatedIceProposal):
        with pytest.raises(TypeError):
            cls()
    c.close()


@pytest.mark.parametrize("scope, message", [
    ({"kind": "GLOBAL"}, "scope.kind must be 'global' | 'local' | 'on_peer'; got \"GLOBAL\""),
    ({"kind": "local"}, "scope 'local' requires 'node' int"),
    ({"kind": "on_peer"}, "scope 'on_peer' requires 'peer' int"),
    ({}, "scope dict missing required key 'kind'"),
    ({"kind": 1}, "scope.kind must be string: "),
    ({"kind": "local", "node": "1"}, "node must be int: TypeError"),
])
def test_avoid_scope_refusals(client, scope, message):
    k, m = kind_of(lambda: client.ice.flush_avoid_lists(scope))
    assert k == "invalid_avoid_scope" and m.startswith(message)


def test_avoid_scopes_accepted(client):
    for scope in ({"kind": "global", "node": 1}, {"kind": "Local", "node": 3}, {"kind": "OnPeer", "peer": 4}):
        assert client.ice.flush_avoid_lists(scope).simulate().issued_at_ms > 0
    with pytest.raises(TypeError):
        client.ice.flush_avoid_lists([])


def test_ice_signatures_checked_under_an_operator_registry():
    from qel._qel import OperatorRegistry

    a, b, stranger = (OperatorIdentity.from_seed(bytes([n] * 32)) for n in (1, 2, 3))
    reg = OperatorRegistry()
    reg.register(a)
    reg.register(b)
    c = DeckClient(SEED, FAST, {"ice_signature_threshold": 2, "operator_registry": reg})
    assert kind_of(lambda: DeckClient(SEED, FAST, {"operator_registry": {}}))[0] == "invalid_config"

    def fresh():
        return c.ice.force_cutover(1, 2).simulate()

    def flipped(sig):
        s = bytearray(sig["signature"])
        s[0] ^= 1
        return {"operator_id": sig["operator_id"], "signature": bytes(s)}

    cases = [
        (lambda p: [a.sign_proposal(p), stranger.sign_proposal(p)], "not_authorized"),
        (lambda p: [a.sign_proposal(p), a.sign_proposal(p)], "insufficient_signatures"),
        (lambda p: [a.sign_proposal(p), flipped(b.sign_proposal(p))], "signature_invalid"),
        (lambda p: [a.sign_proposal(p), dict(b.sign_proposal(p), signature=bytes(63))], "signature_invalid"),
        (lambda p: [a.sign_proposal(p)] * 64 + [b.sign_proposal(p)], "insufficient_signatures"),  # 65: over the cap
    ]
    for sigs, kind in cases:
        p = fresh()
        k, _ = kind_of(lambda: p.commit(sigs(p)))
        assert k == kind, (k, kind)
    p = fresh()
    assert p.commit([a.sign_proposal(p), b.sign_proposal(p)])["commit_id"] == 1  # refusals took no id
    c.close()


def test_forged_ice_signatures_commit_nothing():
    from qel._qel import AdminVerifier, OperatorRegistry

    a, b, stranger = (OperatorIdentity.from_seed(bytes([n] * 32)) for n in (1, 2, 3))
    reg = OperatorRegistry()
    reg.register(a)
    reg.register(b)
    me = OperatorIdentity.from_seed(SEED)

    def zeros(ident):
        return {"operator_id": ident.operator_id, "signature": bytes(64)}

    configs = [
        ("default", FAST, None),
        ("threshold 2", FAST, {"ice_signature_threshold": 2}),
        ("deck registry", FAST, {"operator_registry": reg}),
        ("loop policy", dict(FAST, operator_policy=AdminVerifier(reg, 1)), None),
    ]
    for name, meshos, deck in configs:
        c = DeckClient(SEED, meshos, deck)
        forged = [[zeros(a), zeros(b)], [zeros(stranger), zeros(OperatorIdentity.from_seed(bytes([4] * 32)))],
                  [zeros(me), zeros(a)]]
        for sigs in forged:
            p = c.ice.freeze_cluster(600_000).simulate()
            k, _ = kind_of(lambda: p.commit(sigs))
            assert k in ("not_authorized", "signature_invalid"), (name, k)
        # A real signature by an operator the client has no key for is refused too, unless a policy names it.
        p = c.ice.freeze_cluster(600_000).simulate()
        if deck is None and "operator_policy" not in meshos:
            assert kind_of(lambda: p.commit([a.sign_proposal(p)])) == (
                "not_authorized", "ICE needs an operator registry to verify signatures"), name
        time.sleep(0.05)  # a window: no freeze may take hold
        assert c.status_summary()["freeze_remaining_ms"] is None, name
        assert json.loads(c.status())["admin_audit"] == [], name
        c.close()
    # The client's own key is one it knows: its real signature commits without a registry.
    c = DeckClient(SEED, FAST)
    p = c.ice.freeze_cluster(600_000).simulate()
    assert p.commit([me.sign_proposal(p)])["commit_id"] == 1
    assert audit_records(c, 1)[0]["event"]  # the loop took it in (unverified: it has no policy)
    eventually(lambda: c.status_summary()["freeze_remaining_ms"] is not None, timeout=5)
    c.close()


def test_async_client_shares_the_commit_sequence():
    import asyncio

    from qel._qel import AsyncAdminCommands, AsyncDeckClient

    c = DeckClient(SEED, FAST)
    ac = AsyncDeckClient(c)
    assert repr(ac) == "Async" + repr(c) and ac.identity().operator_id == c.identity().operator_id
    assert isinstance(ac.status(), str) and ac.status_summary()["admin_audit_ring_depth"] == 0
    assert c.admin.cordon(1)["commit_id"] == 1
    with pytest.raises(TypeError):
        AsyncDeckClient(object())
    with pytest.raises(TypeError):
        AsyncAdminCommands()
    with pytest.raises(RuntimeError):
        ac.admin.cordon(1)  # no running event loop: nothing committed

    async def main():
        admin = ac.admin
        d = await admin.drain(2, 1500)
        assert (d["commit_id"], d["event_kind"]) == (2, "drain")
        got = await asyncio.gather(admin.uncordon(1), admin.drop_replicas(1, [3, 1]), admin.enter_maintenance(4))
        assert sorted(x["commit_id"] for x in got) == [3, 4, 5]
        with pytest.raises(OverflowError):
            admin.cordon(-1)
        for name in ("drain", "enter_maintenance", "restart_all_daemons", "drop_replicas"):
            with pytest.raises(TypeError, match=rf"^AsyncAdminCommands\.{name}\(\) missing [12] required positional"):
                getattr(admin, name)()
        assert admin._admin_helper() is None
        assert await ac.close() is None
        c.close()
        with pytest.raises(DeckSdkError) as e:
            await admin.cordon(1)
        assert e.value.kind == "loop_closed"

    asyncio.run(main())


def test_ctrl_c_ends_a_blocked_log_stream_and_it_stays_usable():
    import os
    import signal
    import threading

    sdk = ZereOsDaemonSdk.start(FAST)
    c = DeckClient.from_meshos(sdk, OperatorIdentity.from_seed(SEED))
    h = sdk.register_daemon(Quiet(), Identity.generate())
    logs = c.subscribe_logs()
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    counter = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counter[0] += 1
            time.sleep(0.001)  # the counting thread's pace

    k = threading.Thread(target=count)
    k.start()
    try:
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        t0 = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            next(logs)  # nothing logged: it waits until Ctrl-C
        assert time.monotonic() - t0 < 1.3 and counter[0] > 10  # the wait let the other thread run
    finally:
        signal.signal(signal.SIGINT, previous)
        stop.set()
        k.join()
    h.publish_log("info", "after")
    assert next(logs)["message"] == "after"  # the stream goes on from where it was
    sdk.shutdown()
