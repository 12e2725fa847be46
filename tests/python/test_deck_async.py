"""The Deck's awaitable twins: AsyncDeckClient.from_seed and its close, the async snapshot and summary
streams (from_sync, close and aclose beside a pull in flight, the end after the loop stops), the async
ICE husks (consumed once, signatures parsed before the husk is used up), and the meshos_config key
operator_policy, under which the loop itself verifies every command."""

import asyncio
import json
import threading
import time

import pytest

from qel._qel import (AdminVerifier, AsyncDeckClient, AsyncIceProposal, AsyncSimulatedIceProposal,
                      AsyncSnapshotStream, AsyncStatusSummaryStream, DeckClient, DeckSdkError, OperatorIdentity,
                      OperatorRegistry)
from wait_support import eventually

SEED = bytes(range(32))
FAST = {"tick_interval_ms": 10}


def kind_of(call, exc=DeckSdkError):
    with pytest.raises(exc) as e:
        call()
    return e.value.kind, e.value.message


async def akind_of(awaitable):
    with pytest.raises(DeckSdkError) as e:
        await awaitable
    return e.value.kind, e.value.message


def audit(client, n, timeout=5.0):
    """The audit records, once there are at least `n`."""
    def records():
        got = json.loads(client.status())["admin_audit"]
        return got if len(got) >= n else None

    return eventually(records, timeout=timeout)


def test_from_seed_and_close():
    assert kind_of(lambda: AsyncDeckClient.from_seed(bytes(16))) == (
        "invalid_argument", "operator_seed must be exactly 32 bytes; got 16")
    assert kind_of(lambda: AsyncDeckClient.from_seed(SEED, None, {"snapshot_poll_interval_ms": "x"}))[0] == "invalid_config"
    with pytest.raises(TypeError):
        AsyncDeckClient.from_seed("x" * 32)
    ac = AsyncDeckClient.from_seed(SEED, FAST)
    assert repr(ac) == repr(DeckClient(SEED, FAST)).replace("Deck", "AsyncDeck", 1)
    assert isinstance(ac.status(), str) and isinstance(ac.status_summary(), dict)
    with pytest.raises(RuntimeError):
        ac.close()  # no running loop: the supervisor stays in the client

    async def close_it():
        assert (await ac.admin.cordon(1))["commit_id"] == 1
        assert await ac.close() is None
        assert (await akind_of(ac.admin.cordon(2)))[0] == "loop_closed"

    asyncio.run(close_it())

    async def main():
        owned = AsyncDeckClient.from_seed(SEED, FAST)
        assert (await owned.admin.cordon(1))["commit_id"] == 1
        first, second = owned.close(), owned.close()  # one of them stops the supervisor
        assert await first is None and await second is None
        assert (await akind_of(owned.admin.cordon(1)))[0] == "loop_closed"
        # Over a DeckClient: close resolves at once and leaves that client's supervisor running.
        c = DeckClient(SEED, FAST)
        assert await AsyncDeckClient(c).close() is None
        assert c.admin.cordon(2)["commit_id"] == 1
        c.close()

    asyncio.run(main())


def test_dropped_from_seed_client_stops_its_supervisor():
    async def main():
        ac = AsyncDeckClient.from_seed(SEED, FAST)
        admin = ac.admin
        assert (await admin.cordon(1))["commit_id"] == 1
        del ac  # no close: the supervisor stops with the object, in order
        assert (await akind_of(admin.cordon(1)))[0] == "loop_closed"

    asyncio.run(main())


def test_async_streams():
    c = DeckClient(SEED, FAST, {"snapshot_poll_interval_ms": 20})
    ac = AsyncDeckClient(c)
    sync_snaps = c.snapshots()
    with pytest.raises(TypeError):
        AsyncSnapshotStream.from_sync(c.status_summary_stream())
    moved = AsyncSnapshotStream.from_sync(sync_snaps)
    for again in (lambda: next(sync_snaps), lambda: AsyncSnapshotStream.from_sync(sync_snaps)):
        assert kind_of(again) == ("stream_closed", "snapshot stream was closed")
    sums = c.status_summary_stream()
    next(sums)
    moved_sums = AsyncStatusSummaryStream.from_sync(sums)
    assert kind_of(lambda: next(sums)) == ("stream_closed", "status summary stream was closed")

    async def main():
        assert json.loads(await moved.__anext__())["runtime_epoch_id"] >= 0
        snaps = ac.snapshots()
        assert snaps.__aiter__() is snaps
        t0 = time.monotonic()
        first = json.loads(await snaps.__anext__())
        assert time.monotonic() - t0 < 0.5 and "admin_audit" in first
        # close() beside a pull in flight leaves it to deliver; aclose() waits for it, then empties.
        pending = snaps.__anext__()
        snaps.close()
        assert isinstance(await pending, str)
        pending = snaps.__anext__()
        closing = snaps.aclose()
        assert isinstance(await pending, str) and await closing is None
        with pytest.raises(StopAsyncIteration):
            await snaps.__anext__()
        # Pulls made before an aclose() all deliver first, however the runtime orders their tasks.
        queued = ac.snapshots()
        pulls = [queued.__anext__() for _ in range(6)]
        closing = queued.aclose()
        assert all(isinstance(s, str) for s in await asyncio.gather(*pulls)) and await closing is None
        # The summary stream: the first at once, the next only once something changed.
        summary = ac.status_summary_stream()
        s0 = await summary.__anext__()
        waiting = asyncio.ensure_future(summary.__anext__())
        await asyncio.sleep(0.1)
        assert not waiting.done()
        await ac.admin.cordon(1)
        s1 = await asyncio.wait_for(waiting, 5)
        assert s1 != s0 and s1["admin_audit_ring_depth"] == 1
        # A cancelled pull lets the lock go; aclose() waits for that.
        cancelled = asyncio.ensure_future(summary.__anext__())
        await asyncio.sleep(0.05)
        cancelled.cancel()
        with pytest.raises(asyncio.CancelledError):
            await cancelled
        assert await asyncio.wait_for(summary.aclose(), 5) is None  # its turn comes once the pull let go
        with pytest.raises(StopAsyncIteration):
            await summary.__anext__()
        # Once the loop stops, the streams end after one last look, however far behind their ticks are.
        live = [ac.snapshots(), moved_sums]
        await live[0].__anext__()
        await asyncio.get_running_loop().run_in_executor(None, c.close)
        for s in live:
            with pytest.raises(StopAsyncIteration):
                for _ in range(3):
                    await asyncio.wait_for(s.__anext__(), 5)

    asyncio.run(main())


def test_async_ice_husks():
    a, b = OperatorIdentity.from_seed(bytes([1] * 32)), OperatorIdentity.from_seed(bytes([2] * 32))
    reg = OperatorRegistry()
    reg.register(a)
    reg.register(b)
    c = DeckClient(SEED, FAST, {"ice_signature_threshold": 2, "operator_registry": reg})
    ac = AsyncDeckClient(c)
    orphan = ac.ice.freeze_cluster(1000)
    assert isinstance(orphan, AsyncIceProposal)
    with pytest.raises(RuntimeError):
        orphan.simulate()  # no running loop, and the husk is used up all the same
    assert kind_of(orphan.simulate) == ("already_simulated", "AsyncIceProposal was already consumed by simulate()")
    with pytest.raises(TypeError):
        ac.ice.force_restart_daemon(1, 2)
    with pytest.raises(OverflowError):
        ac.ice.freeze_cluster(-1)

    async def main():
        p = ac.ice.thaw_cluster()
        assert repr(p) == f"AsyncIceProposal(consumed=false, issued_at_ms={p.issued_at_ms})"
        simulating = p.simulate()
        assert repr(p).startswith("AsyncIceProposal(consumed=true")
        assert kind_of(p.simulate) == ("already_simulated", "AsyncIceProposal was already consumed by simulate()")
        sim = await simulating
        assert isinstance(sim, AsyncSimulatedIceProposal) and sim.issued_at_ms == p.issued_at_ms
        payload = sim.signing_payload()
        assert len(payload) == 59 and len(sim.blast_hash()) == 32 and isinstance(json.loads(sim.blast_radius()), dict)
        assert len((await ac.ice.kill_migration(5).simulate()).signing_payload()) == 60
        with pytest.raises(TypeError):
            a.sign_proposal(sim)  # the blocking husk only; the payload is signed with sign_payload
        # Bad signature arguments leave the husk uncommitted: a TypeError, and an unparsable dict.
        with pytest.raises(TypeError):
            sim.commit("ab")
        assert kind_of(lambda: sim.commit([{}]))[0] == "invalid_signature"
        assert repr(sim).startswith("AsyncSimulatedIceProposal(committed=false")
        committing = sim.commit([a.sign_payload(payload), b.sign_payload(payload)])
        for call in (lambda: sim.commit([]), sim.signing_payload):
            assert kind_of(call) == ("already_committed", "AsyncSimulatedIceProposal was already consumed by commit()")
        d = await committing
        assert (d["commit_id"], d["event_kind"]) == (1, "thaw_cluster")
        assert repr(sim).startswith("AsyncSimulatedIceProposal(committed=true")
        assert len(sim.blast_hash()) == 32
        # A Deck refusal comes from the awaitable and consumes the husk.
        one = await ac.ice.freeze_cluster(10).simulate()
        assert (await akind_of(one.commit([a.sign_payload(one.signing_payload())])))[0] == "insufficient_signatures"
        assert kind_of(lambda: one.commit([]))[0] == "already_committed"
        # Threads racing for one husk: exactly one takes it (and then finds no loop of its own).
        racer = ac.ice.thaw_cluster()
        outcomes = []

        def race():
            try:
                racer.simulate()
            except RuntimeError:
                outcomes.append("took")
            except DeckSdkError as e:
                outcomes.append(e.kind)

        threads = [threading.Thread(target=race) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert sorted(outcomes) == ["already_simulated"] * 7 + ["took"]
        assert (await ac.admin.cordon(1))["commit_id"] == 2  # one sequence with the admin commands
        for cls in (AsyncIceProposal, AsyncSimulatedIceProposal):
            with pytest.raises(TypeError):
                cls()

    asyncio.run(main())
    c.close()


def test_operator_policy_verifies_in_the_loop():
    a, b, stranger = (OperatorIdentity.from_seed(bytes([n] * 32)) for n in (1, 2, 3))
    reg = OperatorRegistry()
    reg.register(a)
    reg.register(b)
    k, m = kind_of(lambda: DeckClient(SEED, {"operator_policy": reg}))
    assert (k, m) == ("invalid_config", "operator_policy must be an AdminVerifier: "
                      "'OperatorRegistry' object is not an instance of 'AdminVerifier'")
    c = DeckClient(SEED, dict(FAST, operator_policy=AdminVerifier(reg, 2)), {"ice_signature_threshold": 2})
    # Queued, then refused by the loop (it carries no signature): the commit raises the refusal.
    assert kind_of(lambda: c.admin.cordon(1))[0] == "not_authorized"
    p = c.ice.force_cutover(1, 2).simulate()
    assert p.commit([a.sign_proposal(p), b.sign_proposal(p)])["commit_id"] == 2
    # The Deck holds no registry of its own but knows the loop's policy: the stranger's signature is
    # refused before anything is queued.
    p = c.ice.force_cutover(3, 4).simulate()
    assert kind_of(lambda: p.commit([a.sign_proposal(p), stranger.sign_proposal(p)]))[0] == "not_authorized"
    outcomes = [r["outcome"] for r in audit(c, 2)]
    assert outcomes[0]["Rejected"]["kind"] == "not_authorized"
    assert outcomes[1] == "Accepted"
    c.close()
    # Without the key, nothing is verified: the unsigned command applies as before.
    plain = DeckClient(SEED, FAST)
    plain.admin.cordon(1)
    assert "Rejected" not in json.dumps(audit(plain, 1)[0]["outcome"])
    plain.close()


def test_a_cancelled_ice_commit_can_be_read_back():
    me = OperatorIdentity.from_seed(SEED)
    c = DeckClient(SEED, FAST)
    ac = AsyncDeckClient(c)

    async def main():
        # Completed: the outcome is the commit's own dict.
        done = await ac.ice.thaw_cluster().simulate()
        assert done.commit_outcome() is None
        d = await done.commit([me.sign_payload(done.signing_payload())])
        assert done.commit_outcome() == d
        # Refused: the refusal is raised again.
        refused = await ac.ice.thaw_cluster().simulate()
        assert (await akind_of(refused.commit([])))[0] == "insufficient_signatures"
        assert kind_of(refused.commit_outcome)[0] == "insufficient_signatures"
        # Cancelled at once, many times over: the outcome settles to committed, refused by the loop (a
        # proposal stamped in the same millisecond as one before it carries the same signed bytes: a
        # replay) or not committed, and says which the loop saw.
        queued = replayed = 0
        for _ in range(20):
            p = await ac.ice.force_cutover(1, 2).simulate()
            f = asyncio.ensure_future(p.commit([me.sign_payload(p.signing_payload())]))
            await asyncio.sleep(0)
            f.cancel()
            end = time.monotonic() + 5
            # One look a turn: the outcome can settle between two looks, and a refusal raises.
            while _settled(p) is None:
                assert time.monotonic() < end
                await asyncio.sleep(0.005)
            if _raises(p):
                outcome = kind_of(p.commit_outcome)
                if outcome[0] == "replayed":
                    replayed += 1
                else:
                    assert outcome == ("not_committed", "the commit ended before it was queued; nothing was committed")
            else:
                queued += 1
                assert p.commit_outcome()["event_kind"] == "force_cutover"
        return queued, replayed

    queued, replayed = asyncio.run(main())
    events = [json.dumps(r["event"]) for r in audit(c, 1 + queued + replayed)]
    assert len(events) == 1 + queued + replayed
    assert len([e for e in events if "force_cutover" in e.lower() or "ForceCutover" in e]) == queued + replayed, events
    c.close()


def _raises(p):
    try:
        p.commit_outcome()
        return False
    except DeckSdkError:
        return True


def _settled(p):
    """None while the commit's outcome is unknown; else "raised" or "outcome", from one look."""
    try:
        return None if p.commit_outcome() is None else "outcome"
    except DeckSdkError:
        return "raised"
