"""Capability ids and the consent policy, and the pin store in one process: PinStore, AsyncPinStore
and the watcher of approved pins."""

import asyncio
import fcntl
import json
import os
import threading

import pytest

from qel import _qel as Z
from zere_support import releases_lock

U64 = 2**64 - 1


@pytest.mark.parametrize("provider, canonical", [
    (" 0x1F ", "31"), ("0X1f", "31"), ("007", "7"), ("+5", "5"), ("0", "0"),
    (str(U64), str(U64)), ("0x" + "F" * 16, str(U64)), (str(U64 + 1), str(U64 + 1)), ("0x1" + "0" * 16, "0x1" + "0" * 16),
    ("-5", "-5"), ("0x", "0x"), ("0x+", "0x+"), ("0x-1", "0x-1"), ("0xZZ", "0xZZ"), ("\u3000Node-A\u2029", "Node-A"),
    ("0x+1f", "31"), ("", ""),
])
def test_capability_id_canonical_provider(provider, canonical):
    cid = Z.CapabilityId(provider, "t")
    assert cid.provider == canonical and cid.capability == "t"


def test_capability_id_parse_equality_and_hash():
    a, b = Z.CapabilityId("0x1F", "t"), Z.CapabilityId("0X1f", "t")
    assert a == b and hash(a) == hash(b) and a != Z.CapabilityId("31", "u")
    assert Z.CapabilityId("Node-A", "t") != Z.CapabilityId("node-a", "t")
    assert a != "31/t" and not (a == "31/t")
    with pytest.raises(TypeError):
        a < b
    assert repr(Z.CapabilityId("0x10", "t")) == "CapabilityId(provider='16', capability='t')"
    assert str(a) == a.display() == "31/t"
    # SipHash-1-3, zero key, over provider, 0xFF, capability, 0xFF; -1 lifted to -2 as Python requires.
    assert hash(Z.CapabilityId("", "")) == hash(Z.CapabilityId("", ""))
    assert isinstance(hash(a), int) and hash(a) != -1

    p = Z.CapabilityId.parse
    assert (p("a/b/c").provider, p("a/b/c").capability) == ("a", "b/c")
    assert (p(" 42 /t").provider, p(" 42 /t").capability) == ("42", "t")
    assert p("a/ ").capability == " "
    with pytest.raises(ValueError, match="^consent: capability id `abc` must be `provider/capability` "
                                         r"\(missing `/`\)$"):
        p("abc")
    for bad in ("/x", "  /x", "a/"):
        with pytest.raises(ValueError, match=f"^consent: capability id `{bad}` has an empty provider or capability$"):
            p(bad)
    empty = Z.CapabilityId("", "")
    assert empty.display() == "/"
    with pytest.raises(ValueError):
        p(empty.display())
    odd = Z.CapabilityId("a/b", "c")
    assert odd.display() == "a/b/c" and p(odd.display()) != odd
    with pytest.raises(TypeError):
        Z.CapabilityId(1, "t")
    with pytest.raises(TypeError):
        p(b"a/b")


def test_consent_policy():
    pol = Z.ConsentPolicy()
    assert repr(pol) == "ConsentPolicy(pinned=0)"
    for status in ("none", "credentialed", "external_api", "unknown", "anything"):
        assert pol.decide("n/t", status) == "requires_approval" and pol.requires_approval("n/t", status)
        assert Z.credential_requires_consent(status)
    assert Z.credential_requires_consent("")
    pol.allow("n/t")
    assert pol.decide("n/t", "none") == "allowed" and not pol.requires_approval("n/t", "none")
    assert not pol.is_pinned("n/t") and pol.pinned() == []
    pol.unpin("n/t")
    assert pol.decide("n/t", "none") == "allowed"
    pol.pin(Z.CapabilityId("0x2a", "t"))
    assert pol.is_pinned("42/t") and pol.pinned() == ["42/t"] and pol.decide("42/t", "x") == "allowed"
    pol.pin("B/x")
    pol.pin("a/x")
    assert pol.pinned() == ["42/t", "B/x", "a/x"] and repr(pol) == "ConsentPolicy(pinned=3)"
    pol.unpin("42/t")
    assert not pol.is_pinned("42/t")
    for call, args, text in [
        (pol.decide, ("n/t", None), None), (pol.decide, (1, 1), None),
        (pol.decide, (1, "none"), "^consent: cap_id must be a str or a CapabilityId$"),
        (pol.pin, (b"n/t",), "^consent: cap_id must be a str or a CapabilityId$"),
        (Z.credential_requires_consent, (None,), None),
    ]:
        with pytest.raises(TypeError, match=text):
            call(*args)
    with pytest.raises(ValueError, match="^consent: "):
        pol.allow("abc")
    assert pol.pinned() == ["B/x", "a/x"]


def test_pin_store_verbs_and_listing(tmp_path):
    path = tmp_path / "deep" / "pins" / "mcp-pins.json"
    store = Z.PinStore(path)
    assert store.path == str(path) and repr(store) == f"PinStore(path='{path}')"
    assert store.state("a/x") is None and store.is_approved("a/x") is False
    assert store.approved() == store.pending() == store.list() == []
    assert not path.parent.exists()
    assert store.request("a/x") == "pending" and store.request("a/x") == "pending"
    assert sorted(os.listdir(path.parent)) == ["mcp-pins.json", "mcp-pins.json.lock"]
    assert store.approve("31/tool") is True and store.approve("31/tool") is False
    for spelled in ("0x1F/tool", " 31 /tool", Z.CapabilityId("0x1f", "tool")):
        assert store.state(spelled) == "approved"
    assert store.request("31/tool") == "approved"
    assert store.approve("a/x") is True
    store.request("B/x")
    store.approve("a/x/y")
    assert store.approved() == ["31/tool", "a/x", "a/x/y"] and store.pending() == ["B/x"]
    assert store.list() == [("31/tool", "approved"), ("B/x", "pending"), ("a/x", "approved"), ("a/x/y", "approved")]
    assert store.reject("a/x") is True and store.reject("a/x") is False and store.state("a/x") is None
    assert store.reject("never/seen") is False
    assert json.loads(path.read_text())["pins"][0] == {"cap_id": "31/tool", "state": "approved"}
    # A key written by hand in another spelling, or without a slash, is listed canonically or skipped.
    doc = json.loads(path.read_text())
    doc["pins"] += [{"cap_id": "0x2A/t", "state": "approved"}, {"cap_id": "noslash", "state": "pending"}]
    path.write_text(json.dumps(doc))
    assert "42/t" in store.approved() and store.state("42/t") is None
    assert all(cid != "noslash" for cid, _ in store.list())
    with pytest.raises(ValueError):
        store.state("noslash")
    with pytest.raises(TypeError):
        Z.PinStore(b"/tmp/x")
    assert releases_lock(lambda: store.approve("b/y"), times=5, patience=5.0)


@pytest.mark.parametrize("text", ["", "{", '{"pins": [{"cap_id": "a/x", "state": "maybe"}]}', "[1]"])
def test_corrupt_store_fails_every_call_and_stays(tmp_path, text):
    path = tmp_path / "mcp-pins.json"
    path.write_text(text)
    store, astore = Z.PinStore(str(path)), Z.AsyncPinStore(str(path))
    prefix = f"^pins: pin store at {path} is corrupt: "
    for call in (lambda: store.state("a/x"), store.approved, store.list, lambda: store.request("a/x"),
                 lambda: store.approve("a/x"), lambda: store.reject("a/x")):
        with pytest.raises(Z.PinsError, match=prefix):
            call()

    async def main():
        for op in (astore.approve("a/x"), astore.list()):
            with pytest.raises(Z.PinsError, match=prefix):
                await op
        with pytest.raises(Z.PinsError, match=prefix):
            await astore.snapshot_and_watch()
    asyncio.run(main())
    assert path.read_text() == text
    with pytest.raises(TypeError, match="^consent: cap_id must be a str or a CapabilityId$"):
        store.state(42)  # the argument is refused before the file is read


def test_async_pin_store(tmp_path):
    path = tmp_path / "p" / "mcp-pins.json"
    astore = Z.AsyncPinStore(str(path))
    assert repr(astore) == f"AsyncPinStore(path='{path}')"
    with pytest.raises(RuntimeError):
        astore.state("a/x")  # no running loop

    async def main():
        with pytest.raises(TypeError, match="^consent: cap_id must be a str or a CapabilityId$"):
            astore.state(42)
        with pytest.raises(ValueError, match="^consent: "):
            astore.request("abc")
        assert await astore.state("a/y") is None and await astore.list() == []
        assert not path.parent.exists()
        assert await astore.request("a/y") == "pending"
        assert await astore.approve("b/x") is True and await astore.approve("b/x") is False
        assert await astore.list() == [("a/y", "pending"), ("b/x", "approved")]
        assert await astore.approved() == ["b/x"] and await astore.pending() == ["a/y"]
        assert await astore.is_approved(Z.CapabilityId("b", "x")) is True
        assert await astore.reject("a/y") is True and await astore.state("a/y") is None

        # While another holder keeps the lock, an approve waits without blocking the loop.
        fd = os.open(str(path) + ".lock", os.O_RDWR)
        fcntl.flock(fd, fcntl.LOCK_EX)
        pending = asyncio.ensure_future(astore.approve("c/z"))
        ticks = 0
        for _ in range(20):
            await asyncio.sleep(0.01)
            ticks += 1
        assert not pending.done() and ticks == 20
        assert await astore.state("b/x") == "approved"  # reads take no lock
        fcntl.flock(fd, fcntl.LOCK_UN)
        os.close(fd)
        assert await asyncio.wait_for(pending, 10) is True
    asyncio.run(main())


def test_cancelled_approve_keeps_the_lock_until_its_save(tmp_path):
    # A store big enough that one transaction takes a while; the approve's future is cancelled while
    # its transaction runs. The transaction cannot be stopped, so the lock must stay held until its
    # save is on disk: whoever takes the lock next must see the change, never the file before it.
    path = tmp_path / "mcp-pins.json"
    path.write_text(json.dumps({"pins": [{"cap_id": f"p/{i:06d}", "state": "pending"} for i in range(150_000)]}))
    astore = Z.AsyncPinStore(str(path))
    lock = str(path) + ".lock"

    def held_by_other():
        fd = os.open(lock, os.O_RDWR | os.O_CREAT)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            fcntl.flock(fd, fcntl.LOCK_UN)
            return False
        except BlockingIOError:
            return True
        finally:
            os.close(fd)

    async def main():
        fut = astore.approve("a/x")
        while not held_by_other():
            await asyncio.sleep(0.001)
        fut.cancel()
        await asyncio.sleep(0.05)

    asyncio.run(main())
    fd = os.open(lock, os.O_RDWR)
    fcntl.flock(fd, fcntl.LOCK_EX)
    try:
        assert '"cap_id": "a/x"' in path.read_text()
    finally:
        os.close(fd)


def test_watcher_reports_changes(tmp_path):
    path = tmp_path / "w" / "mcp-pins.json"
    astore, other = Z.AsyncPinStore(str(path)), Z.PinStore(str(path))

    async def main():
        snapshot, watcher = await astore.snapshot_and_watch()
        assert snapshot == [] and path.parent.is_dir() and not path.exists()
        await astore.approve("a/x")
        change = await asyncio.wait_for(watcher.__anext__(), 5)
        assert change.added == ["a/x"] and change.removed == []
        assert repr(change) == 'PinChange(added=["a/x"], removed=[])'
        change.added.append("zz")
        assert change.added == ["a/x"]

        # Two approvals before the next pull arrive as one change; a request or another file, nothing.
        await astore.approve("b/y")
        await astore.approve("a/z")
        change = await asyncio.wait_for(watcher.__anext__(), 5)
        assert change.added == ["a/z", "b/y"]
        await astore.request("n/p")
        (path.parent / "other.json").write_text("{}")
        (path.parent / "MCP-PINS.JSON").write_text("{}")
        nothing = asyncio.ensure_future(watcher.__anext__())
        await asyncio.sleep(0.4)
        assert not nothing.done()
        # A corrupt write is skipped and the baseline kept; the next good write is compared with it.
        path.write_text("{")
        await asyncio.sleep(0.3)
        assert not nothing.done()
        with pytest.raises(Z.PinsError):
            await asyncio.to_thread(other.reject, "b/y")
        path.write_text(json.dumps({"pins": [{"cap_id": c, "state": "approved"} for c in ("a/x", "a/z", "q/q")]}))
        change = await asyncio.wait_for(nothing, 5)
        assert (change.added, change.removed) == (["q/q"], ["b/y"])
    asyncio.run(main())


def test_watcher_delete_cancel_and_close(tmp_path):
    path = tmp_path / "mcp-pins.json"
    store, astore = Z.PinStore(str(path)), Z.AsyncPinStore(str(path))
    store.approve("a/x")
    store.approve("b/y")

    async def main():
        snapshot, watcher = await astore.snapshot_and_watch()
        assert snapshot == ["a/x", "b/y"]
        assert aiter(watcher) is watcher
        # A pull cancelled by a time-out leaves the subscription running.
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(watcher.__anext__(), 0.2)
        # approve and reject of one id inside the settling window: no change at all.
        nothing = asyncio.ensure_future(watcher.__anext__())
        await astore.approve("c/z")
        await astore.reject("c/z")
        await asyncio.sleep(0.4)
        assert not nothing.done()
        path.unlink()
        change = await asyncio.wait_for(nothing, 5)
        assert change.added == [] and change.removed == ["a/x", "b/y"]
        await astore.approve("d/d")
        assert (await asyncio.wait_for(watcher.__anext__(), 5)).added == ["d/d"]

        plain = await astore.watch()
        waiting = asyncio.ensure_future(plain.__anext__())
        await asyncio.sleep(0.05)
        assert await plain.aclose() is None
        with pytest.raises(StopAsyncIteration):
            await asyncio.wait_for(waiting, 5)
        watcher.close()
        async for _ in watcher:
            raise AssertionError("a closed watcher yields nothing")
    asyncio.run(main())
    for cls in (Z.AsyncPinWatcher, Z.PinChange):
        with pytest.raises(TypeError):
            cls()
