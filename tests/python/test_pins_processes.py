"""The pin store shared between processes: concurrent approvals lose nothing, a lock holder killed
with SIGKILL blocks nobody, and another process's approval reaches an AsyncPinWatcher at once."""

import asyncio
import os
import signal
import subprocess
import sys
import time

from child_support import start_child
from qel import _qel as Z

APPROVER = """
import sys
from qel import _qel as Z
store = Z.PinStore(sys.argv[1])
print("ready", flush=True)
sys.stdin.readline()
for i in range(200):
    assert store.approve(f"{sys.argv[2]}/tool-{i}") is True
print("done", flush=True)
"""


def test_two_processes_approve_200_each_and_keep_all(tmp_path):
    path = str(tmp_path / "mcp-pins.json")
    children = [start_child(APPROVER, path, name) for name in ("0x1", "node-b")]
    for c in children:
        assert c.stdout.readline() == "ready\n"
    for c in children:
        c.stdin.write("go\n")
        c.stdin.flush()
    for c in children:
        out, err = c.communicate(timeout=120)
        assert c.returncode == 0 and out == "done\n", err
    approved = Z.PinStore(path).approved()
    assert len(approved) == 400
    assert set(approved) == {f"{p}/tool-{i}" for p in ("1", "node-b") for i in range(200)}


HOLDER = """
import fcntl, os, sys
fd = os.open(sys.argv[1] + ".lock", os.O_RDWR | os.O_CREAT, 0o600)
fcntl.flock(fd, fcntl.LOCK_EX)
print("holding", flush=True)
sys.stdin.readline()
"""


def test_killed_lock_holder_blocks_nobody(tmp_path):
    path = str(tmp_path / "mcp-pins.json")
    holder = start_child(HOLDER, path)
    assert holder.stdout.readline() == "holding\n"
    store = Z.PinStore(path)

    async def main():
        pending = asyncio.ensure_future(Z.AsyncPinStore(path).approve("a/x"))
        await asyncio.sleep(0.2)
        assert not pending.done()  # waits for the holder
        assert store.state("a/x") is None  # reads take no lock
        holder.send_signal(signal.SIGKILL)
        assert await asyncio.wait_for(pending, 10) is True
    asyncio.run(main())
    holder.wait(timeout=30)
    for f in (holder.stdin, holder.stdout, holder.stderr):
        f.close()
    assert store.approve("b/y") is True and store.approved() == ["a/x", "b/y"]


ONE_APPROVE = """
import sys
from qel import _qel as Z
Z.PinStore(sys.argv[1]).{verb}(sys.argv[2])
"""


def run_verb(path, verb, cap):
    subprocess.run([sys.executable, "-c", ONE_APPROVE.format(verb=verb), path, cap], check=True, timeout=60,
                   env=os.environ.copy())


def test_another_process_approval_reaches_the_watcher(tmp_path):
    path = str(tmp_path / "pins" / "mcp-pins.json")
    run_verb(path, "approve", "a/x")

    async def main():
        snapshot, watcher = await Z.AsyncPinStore(path).snapshot_and_watch()
        assert snapshot == ["a/x"]
        # A pending request from another process changes nothing approved: no change is reported.
        run_verb(path, "request", "n/p")
        quiet = asyncio.ensure_future(watcher.__anext__())
        await asyncio.sleep(0.4)
        assert not quiet.done()
        run_verb(path, "approve", "b/y")
        start = time.monotonic()  # the approval is on disk: from here it must arrive within a second
        change = await asyncio.wait_for(quiet, 5)
        assert time.monotonic() - start < 1.0
        assert (change.added, change.removed) == (["b/y"], [])
        run_verb(path, "reject", "a/x")
        change = await asyncio.wait_for(watcher.__anext__(), 5)
        assert (change.added, change.removed) == ([], ["a/x"])
        await watcher.aclose()
    asyncio.run(main())
