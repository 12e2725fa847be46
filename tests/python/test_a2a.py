"""A2A tasks between two processes: a child serves executors (a coroutine function, a plain function, and
a stand-in executor that answers submissions with chosen acks); this process submits, watches and
cancels tasks. The handle's life and the argument checks run on one local node."""

import json
import os
import re
import signal
import time

import pytest

from child_support import start_child
from qel import _qel as Z
from zere_support import MeshChild, eventually, node, releases_lock

EXECUTOR = """
import asyncio, json, sys
sys.path.insert(0, sys.argv[1])
from zere_support import node
from qel import _qel as Z

nodes = [node(), node(), node()]
print(json.dumps([[n.local_addr, n.public_key, n.node_id] for n in nodes]), flush=True)
client = int(sys.stdin.readline())
for n in nodes:
    n.accept(client)
for n in nodes:
    n.start()
    n.announce_capabilities({"tags": []})
# Tasks whose coroutine has begun, and those whose coroutine saw its cancellation.
started, seen = [], []


async def run(task_id, prompt, context_refs, tags):
    kind, _, arg = prompt.partition(":")
    if kind == "echo":
        await asyncio.sleep(0)
        return "ref:" + arg
    if kind == "args":
        return json.dumps([task_id, context_refs, tags])
    if kind == "slow":
        started.append(task_id)
        try:
            await asyncio.sleep(60)
        except asyncio.CancelledError:
            seen.append(task_id)
            raise
    if kind == "raise":
        raise ValueError("no luck")
    if kind == "int":
        return 5
    return None


def stand_in(request):
    # A submission answered with the ack the prompt names, as a non-conforming executor might.
    brief = json.loads(bytes(json.loads(request)))
    if brief["prompt"] == "garbage":
        return json.dumps(list(b"[1,")).encode()
    ack = {"task_id": "", "accepted": False}
    if brief["prompt"]:
        ack["reason"] = brief["prompt"]
    return json.dumps(list(json.dumps(ack).encode())).encode()


handles = [nodes[0].serve_a2a(run), nodes[1].serve_a2a(lambda *args: "not a coroutine"),
           Z.ZereRpc(nodes[2]).serve("qel.a2a.task", stand_in)]
print("ready", flush=True)
for line in sys.stdin:
    if line.strip() == "seen":
        print(json.dumps({"started": started, "cancelled": seen}), flush=True)
        continue
    break
for h in handles[:2]:
    h.stop()
handles[2].close()
for n in nodes:
    n.shutdown()
print("done", flush=True)
"""


@pytest.fixture(scope="module")
def remote():
    child = MeshChild(EXECUTOR)
    try:
        # The calls go out once the executors' announcements list their services.
        rpc = Z.ZereRpc(child.client)
        assert eventually(lambda: rpc.find_service_nodes("qel.a2a.task") == sorted(child.ids), timeout=10)
        yield child.client, child.ids, lambda: json.loads(child.command("seen"))
    finally:
        child.close()


def final_state(client, target, task_id):
    """The task's record once it has ended."""
    def ended():
        text = client.task_status(target, task_id)
        record = json.loads(text)
        return record if record["state"]["state"] not in ("requested", "accepted", "running") else None

    return eventually(ended, timeout=10)


def test_coroutine_executor_completes(remote):
    client, (executor, _, _), _ = remote
    task_id = client.submit_task(executor, "echo:hi")
    assert re.fullmatch("[0-9a-f]{32}", task_id)
    record = final_state(client, executor, task_id)
    assert list(record) == ["brief", "state", "updated_at"]
    assert record["brief"] == {"task_id": task_id, "prompt": "echo:hi", "context_refs": [], "tags": []}
    assert record["state"] == {"state": "completed", "result_ref": "ref:hi"}
    assert isinstance(record["updated_at"], int)
    # The compact form, keys in order.
    assert client.task_status(executor, task_id).startswith('{"brief":{"task_id":"%s","prompt":' % task_id)
    assert client.cancel_task(executor, task_id) is False  # ended: nothing to cancel
    # The brief's lists reach the callback; every submission draws a new id.
    other = client.submit_task(executor, "args", ["blob:1", "blob:2"], tags=["gpu"])
    assert other != task_id
    assert final_state(client, executor, other)["state"]["result_ref"] == json.dumps(
        [other, ["blob:1", "blob:2"], ["gpu"]])


def test_concurrent_tasks_complete_each_with_its_own_result(remote):
    from concurrent.futures import ThreadPoolExecutor

    client, (executor, _, _), _ = remote
    with ThreadPoolExecutor(8) as pool:
        ids = list(pool.map(lambda i: client.submit_task(executor, "echo:%d" % i), range(32)))
    assert len(set(ids)) == 32
    for i, task_id in enumerate(ids):
        assert final_state(client, executor, task_id)["state"] == {"state": "completed", "result_ref": "ref:%d" % i}


def test_slow_task_cancelled(remote):
    client, (executor, _, _), seen = remote
    task_id = client.submit_task(executor, "slow")
    eventually(lambda: json.loads(client.task_status(executor, task_id))["state"]["state"] == "running")
    # "running" is recorded when the task is handed to the executor's loop, which on a busy machine may not have
    # stepped the coroutine yet, and a task cancelled before its first step never enters its body: the
    # cancellation goes once the coroutine is inside.
    eventually(lambda: task_id in seen()["started"])
    assert client.cancel_task(executor, task_id) is True
    assert final_state(client, executor, task_id)["state"] == {"state": "cancelled"}
    # The coroutine itself was cancelled on the executor's loop.
    assert eventually(lambda: task_id in seen()["cancelled"])
    assert client.cancel_task(executor, task_id) is False


@pytest.mark.parametrize("which, prompt, error", [
    (0, "raise", "a2a task handler raised: ValueError: no luck"),
    (0, "int", "a2a task handler must return a str result ref: TypeError: 'int' object is not an instance of 'str'"),
    (0, "none", "a2a task handler must return a str result ref: TypeError: 'None' is not an instance of 'str'"),
    (1, "echo:x", "a2a executor: calling the task handler failed: TypeError: A coroutine object is required"),
])
def test_failed_tasks(remote, which, prompt, error):
    client, targets, _ = remote
    task_id = client.submit_task(targets[which], prompt)
    assert final_state(client, targets[which], task_id)["state"] == {"state": "failed", "error": error}


@pytest.mark.parametrize("prompt, message", [
    ("busy", "^executor rejected the task: busy$"),
    ("", "^executor rejected the task: no reason given$"),
    ("garbage", "^submit_task: a2a decode error: invalid type: integer `1`, expected a string at line 1 column 2$"),
])
def test_rejections(remote, prompt, message):
    client, (_, _, stand_in), _ = remote
    with pytest.raises(RuntimeError, match=message):
        client.submit_task(stand_in, prompt)


def test_a_prompt_past_the_request_limit_is_refused_before_sending(remote):
    client, (executor, _, _), _ = remote
    # About 1 MiB of plain text is the largest prompt one request carries (4 bytes each on the wire).
    assert len(client.submit_task(executor, "x" * 1_048_000)) == 32
    with pytest.raises(RuntimeError) as e:
        client.submit_task(executor, "x" * 1_048_576)
    text = str(e.value)
    assert text.startswith("submit_task: a2a task too large: "), text
    assert "prompt 1048576 bytes" in text and "limit of 4194304 bytes (4 MiB)" in text, text
    assert "context_refs" in text


def test_unknown_task(remote):
    client, (executor, _, _), _ = remote
    assert client.task_status(executor, "0" * 32) is None
    assert client.cancel_task(executor, "0" * 32) is False


def test_client_calls_release_the_interpreter_lock(remote):
    client, (executor, _, _), _ = remote
    assert releases_lock(lambda: client.task_status(executor, "unknown"), times=20, patience=5.0)
    assert releases_lock(lambda: client.cancel_task(executor, "unknown"), times=5, patience=5.0)
    assert releases_lock(lambda: client.submit_task(executor, "echo:lock"), times=5, patience=5.0)


# ---- one local node ----------------------------------------------------------------------------------

async def run(task_id, prompt, context_refs, tags):
    return prompt


def test_handle_life_and_one_registration_per_node():
    n = node()
    n.start()
    try:
        h = n.serve_a2a(run)
        assert (h.serving, repr(h)) == (True, "A2aServeHandle(serving=true)")
        with pytest.raises(RuntimeError, match="^serve_a2a failed: "):
            n.serve_a2a(run)
        h.stop()
        assert (h.serving, repr(h)) == (False, "A2aServeHandle(serving=false)")
        assert h.stop() is None
        # The names are free again; dropping the handle frees them too.
        again = n.serve_a2a(run)
        del again
        n.serve_a2a(run).stop()
        with pytest.raises(TypeError):
            Z.A2aServeHandle()
    finally:
        n.shutdown()
    with pytest.raises(RuntimeError, match="^ZereNode has been shut down$"):
        n.serve_a2a(run)
    with pytest.raises(RuntimeError, match="^ZereNode has been shut down$"):
        n.submit_task(1, "p")


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((1, "p"), {"context_refs": None}, TypeError, ""),
    ((1, "p", "abc"), {}, TypeError, "Can't extract `str` to `Vec`"),
    ((1, "p"), {"tags": [1]}, TypeError, "'int' object is not an instance of 'str'"),
    ((-1, "p"), {}, OverflowError, ""),
    ((2 ** 64, "p"), {}, OverflowError, ""),
    ((1, b"p"), {}, TypeError, "'bytes' object is not an instance of 'str'"),
])
def test_submit_argument_errors(args, kwargs, error, message):
    n = node()
    try:
        with pytest.raises(error) as e:
            n.submit_task(*args, **kwargs)
        assert message in str(e.value)
    finally:
        n.shutdown()


def test_ctrl_c_ends_a_submission_never_answered():
    # The A2A calls carry no deadline: against an executor that never answers, Ctrl-C ends the wait.
    code = """
        import asyncio, signal, sys, time
        # A process started from a background job inherits SIGINT ignored: Ctrl-C must raise here.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        sys.path.insert(0, sys.argv[1])
        from zere_support import pair
        from qel import _qel as Z
        a, b = pair()

        async def never(request):
            print("waiting", flush=True)  # the request has arrived: the caller is in its wait
            await asyncio.Event().wait()

        served = Z.AsyncZereRpc(b).serve("qel.a2a.task", never)
        print("calling", flush=True)
        t0 = time.monotonic()
        try:
            a.submit_task(b.node_id, "p")
        except KeyboardInterrupt:
            print("interrupted %.3f" % (time.monotonic() - t0), flush=True)
        served.close()
        a.shutdown()
        b.shutdown()
    """
    child = start_child(code, os.path.dirname(os.path.abspath(__file__)))
    try:
        assert child.stdout.readline().strip() == "calling"
        assert child.stdout.readline().strip() == "waiting"
        time.sleep(0.2)  # the call has been waiting a while when the signal comes
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline()
        assert line.startswith("interrupted"), line
        assert time.monotonic() - sent < 1.0
        assert float(line.split()[1]) >= 0.2  # it was waiting when the signal came
    finally:
        out, err = child.communicate(timeout=30)
    assert child.returncode == 0, err


def raw_a2a(client, target, service, inner: bytes):
    """One request as a peer of any make sends it: the inner document's bytes, as a JSON byte array."""
    reply = Z.ZereRpc(client).call(target, service, json.dumps(list(inner)).encode())
    return bytes(json.loads(reply))


def test_ill_formed_utf8_task_ids_and_briefs_are_refused(remote):
    client, ids, _ = remote
    target = ids[0]
    for brief in (b'{"task_id":"t\xff1","prompt":"echo:x","context_refs":[],"tags":[]}',
                  b'{"task_id":"t-bad-prompt","prompt":"echo:\xc3","context_refs":[],"tags":[]}',
                  b'{"task_id":"t-bad-tag","prompt":"echo:x","context_refs":[],"tags":["\xed\xa0\x80"]}'):
        ack = json.loads(raw_a2a(client, target, "qel.a2a.task", brief))
        assert ack["accepted"] is False and ack["task_id"] == "", ack
        assert ack["reason"].startswith("a2a decode error: "), ack
        assert "\ufffd" not in ack["reason"]
    # Nothing was admitted under a lossy id, and a status query by bad bytes finds nothing.
    assert client.task_status(target, "t\ufffd1") is None
    assert json.loads(raw_a2a(client, target, "qel.a2a.status", b'"t\xff1"')) is None
    assert client.task_status(target, "t-bad-prompt") is None
