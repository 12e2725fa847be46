"""The waits of the Python face on one peer, as one table: a server process serves what each wait
needs (RPC services of every call shape, a blob and a directory, A2A tasks, tools behind the
capability gateway, enrollment, channel subscriptions, a migration target); this process sets up
each wait up to its last step, the server is stopped so that every request of the table goes
unanswered, each wait is started on a thread of its own, and the server is SIGKILLed with all of
them in flight. With the default settings each must end within 3 s of the kill with the
peer-failure text ("peer 0x... failed"); the faces with a typed failure raise it with the peer's id
and the cause."""

import json
import os
import signal
import threading
import time

from child_support import start_child, stop_process
from compute_support import Counter
from qel import _qel as Z
from zere_support import eventually, node, run_on_own_loop

SERVER = """
import asyncio, json, os, sys, time
sys.path.insert(0, sys.argv[1])
import blob_refs
from compute_support import Counter
from zere_support import node
from qel import _qel as Z

folder = sys.argv[2]
server = node(permissive_channels=True)
print(json.dumps([server.local_addr, server.public_key, server.node_id]), flush=True)
client_id = int(sys.stdin.readline())
server.accept(client_id)
server.start()
rpc = Z.ZereRpc(server)


def feed(req, sink):
    sink.send(b"first")
    time.sleep(60)  # a slow handler: the stream's next chunk is waited for


def sink_all(stream):
    return b"".join(stream)


def hold_upload(stream):
    time.sleep(60)  # a slow handler that never reads: the caller's upload window is not topped up
    return b""


def duplex(stream, sink):
    for chunk in stream:
        sink.send(chunk)


async def task(task_id, prompt, context_refs, tags):
    await asyncio.sleep(0)
    return "ref:" + prompt


async def tools(name, args_json):
    if name == "slow":
        await asyncio.sleep(60)
    return "done " + name


handles = [
    rpc.serve("echo", lambda r: r),
    rpc.serve("echo-first", lambda r: r),
    rpc.serve_streaming("feed", feed),
    rpc.serve_client_stream("sink", sink_all),
    rpc.serve_client_stream("hold-upload", hold_upload),
    rpc.serve_duplex("duplex", duplex),
    server.serve_a2a(task),
    server.publish_tools([("slow", "Takes a minute", "{}"), ("quick", "Answers", "{}")], tools,
                         allow_any_caller=True),
]
adapter = Z.ZereBlobAdapter(Z.Redex(), "held")
Z.serve_blob_transfer(server, adapter)
data = bytes(range(256)) * 400
ref = blob_refs.small_ref(Z, data)
adapter.store(ref, data)
tree = os.path.join(folder, "tree")
os.makedirs(os.path.join(tree, "sub"))
with open(os.path.join(tree, "a.txt"), "wb") as f:
    f.write(b"a" * 1000)
with open(os.path.join(tree, "sub", "b.bin"), "wb") as f:
    f.write(bytes(range(256)) * 64)
manifest = Z.store_dir(server, adapter, tree)
op = Z.OperatorEnrollment(Z.Identity.generate(), folder + "/devices.json", folder + "/revocations.json")
enrolling = server.serve_enrollment_auto(op, 3600)
runtime = Z.DaemonRuntime(server)
runtime.register_factory("counter", Counter)
runtime.start()
server.announce_capabilities({"tags": []})
print(json.dumps({"blob": ref.encode().hex(), "dir": manifest.encode().hex(),
                  "invites": [op.invite(server.rendezvous_string(), 600).encode() for _ in range(2)]}),
      flush=True)
runtime.expect_migration("counter", int(sys.stdin.readline()))
print("ready", flush=True)
while sys.stdin.readline():
    server.announce_capabilities({"tags": []})  # a greeting repeated on request, until the client sees it
    print("announced", flush=True)
"""

BOUND_S = 3.0  # the default settings: the probe of a waited-on peer, not the 30 s session time-out

# Rows whose wait does not end at the peer's failure yet, with what they end with instead. They must
# still end with an error (never a success), within their own bounds; drop a row from here once its
# wait ends with the failure.
KNOWN_FAULTS = {}


class Setup:
    """What the rows share: this process's node and its faces, and what the server holds."""

    def __init__(self, client, server_id, held, folder):
        self.client = client
        self.server = server_id
        self.rpc = Z.ZereRpc(client)
        self.arpc = Z.AsyncZereRpc(client)
        self.blob = Z.BlobRef.from_encoded(bytes.fromhex(held["blob"]))
        self.dir = Z.BlobRef.from_encoded(bytes.fromhex(held["dir"]))
        self.invites = held["invites"]
        self.folder = folder
        pins = os.path.join(folder, "pins.json")
        for tool in ("slow", "quick"):
            Z.PinStore(pins).approve(f"{server_id}/{tool}")
        self.gateway = Z.CapabilityGateway(client, pins)
        self.daemons = Z.DaemonRuntime(client)
        self.daemons.register_factory("counter", Counter)
        self.daemons.start()
        self.origin = self.daemons.spawn("counter", Z.Identity.from_seed(bytes([41]) * 32)).origin_hash
        self.task_id = None


# Each row: (name, start_wait). start_wait runs before the server stops and takes the wait up to its
# last step (the first call of its kind, which subscribes the reply channel, among them); it returns
# the wait itself, which runs on a thread of its own once the server no longer answers.


def unary_call(s):
    assert s.rpc.call(s.server, "echo", b"warm") == b"warm"
    return lambda: s.rpc.call(s.server, "echo", b"x")


def first_call_of_a_service(s):
    # Never called before: the wait is the reply channel's subscription at the peer.
    return lambda: s.rpc.call(s.server, "echo-first", b"x")


def service_call(s):
    assert s.rpc.call_service("echo", b"warm") == b"warm"
    return lambda: s.rpc.call_service("echo", b"x")


def async_unary_call(s):
    async def call():
        return await s.arpc.call(s.server, "echo", b"x")

    return lambda: run_on_own_loop(call())


def server_stream(s):
    stream = s.rpc.call_streaming(s.server, "feed", b"")
    assert next(stream) == b"first"
    return lambda: next(stream)


def async_server_stream(s):
    async def next_chunk():
        stream = await s.arpc.call_streaming(s.server, "feed", b"")
        assert await stream.__anext__() == b"first"
        return await stream.__anext__()

    return lambda: run_on_own_loop(next_chunk())


def upload_finish(s):
    up = s.rpc.call_client_stream(s.server, "sink")
    up.send(b"1")
    return up.finish


def upload_send_without_credit(s):
    up = s.rpc.call_client_stream(s.server, "hold-upload", {"request_window_initial": 1})
    up.send(b"1")  # the window of one, spent: the next send waits for a grant
    return lambda: up.send(b"2")


def duplex_next(s):
    call = s.rpc.call_duplex(s.server, "duplex")
    call.send(b"1")
    assert next(call) == b"1"
    call.send(b"2")
    assert next(call) == b"2"
    return lambda: next(call)


def blob_fetch(s):
    assert Z.fetch_blob(s.client, s.server, s.blob)
    return lambda: Z.fetch_blob(s.client, s.server, s.blob)


def directory_fetch(s):
    assert Z.fetch_dir(s.client, s.server, s.dir, os.path.join(s.folder, "warm"))[0] == 2
    return lambda: Z.fetch_dir(s.client, s.server, s.dir, os.path.join(s.folder, "got"))


def a2a_submit(s):
    s.task_id = s.client.submit_task(s.server, "first")
    assert eventually(lambda: '"completed"' in (s.client.task_status(s.server, s.task_id) or ""), timeout=10)
    return lambda: s.client.submit_task(s.server, "second")


def a2a_status(s):
    return lambda: s.client.task_status(s.server, s.task_id)


def a2a_cancel(s):
    assert s.client.cancel_task(s.server, s.task_id) is False  # ended already
    return lambda: s.client.cancel_task(s.server, s.task_id)


def gateway_invoke(s):
    assert json.loads(s.gateway.invoke(f"{s.server}/quick", "{}"))["text"] == "done quick"
    return lambda: s.gateway.invoke(f"{s.server}/slow", "{}")


def gateway_describe(s):
    assert json.loads(s.gateway.describe(f"{s.server}/quick"))["status"] == "ok"
    # A tool not described yet: the gateway keeps a described record while the provider's
    # announcement stands, so describing `quick` again would be answered here.
    return lambda: s.gateway.describe(f"{s.server}/slow")


def channel_subscription(s):
    s.client.subscribe_channel(s.server, "table/feed-first")
    # Never acknowledged: the server is stopped when the request goes.
    return lambda: s.client.subscribe_channel(s.server, "table/feed-second")


def enrollment_join(s):
    s.client.join(Z.Identity.generate(), s.invites[0], "first", [])
    return lambda: s.client.join(Z.Identity.generate(), s.invites[1], "second", [])


def migration(s):
    # A phase deadline of 5 s rather than the default 30 s: the peer's failure ends the wait before
    # either.
    return lambda: s.daemons.start_migration_with(s.origin, s.client.node_id, s.server,
                                                  {"phase_deadline_ms": 5000}).wait()


ROWS = [
    ("rpc unary call", unary_call),
    ("rpc first call of a service (reply subscription)", first_call_of_a_service),
    ("rpc call by service", service_call),
    ("async rpc unary call", async_unary_call),
    ("rpc server stream, next chunk", server_stream),
    ("async rpc server stream, next chunk", async_server_stream),
    ("rpc upload, finish", upload_finish),
    ("rpc upload, send waiting for credit", upload_send_without_credit),
    ("rpc duplex, next chunk", duplex_next),
    ("blob fetch", blob_fetch),
    ("directory fetch", directory_fetch),
    ("a2a submit_task", a2a_submit),
    ("a2a task_status", a2a_status),
    ("a2a cancel_task", a2a_cancel),
    ("gateway invoke", gateway_invoke),
    ("gateway describe", gateway_describe),
    ("channel subscription", channel_subscription),
    ("enrollment join", enrollment_join),
    ("migration wait", migration),
]


# Rows whose face raises a typed failure that names the peer and its cause, by the error's class.
TYPED = {
    "rpc unary call": "RpcPeerFailedError",
    "blob fetch": "TransferError",
    "channel subscription": "ChannelError",
}


def start_wait(wait):
    """Runs `wait` on a thread of its own; the box gets its error or value and the instant it ended."""
    box = {}

    def run():
        try:
            box["value"] = wait()
        except BaseException as e:  # handed to the test thread
            box["error"] = e
        box["ended"] = time.monotonic()

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, box


def outcome_text(box):
    """What a wait ended with, as text: the error it raised, or the value it returned (a face that
    answers a failure in its value, as the gateway's JSON does, carries the text there)."""
    if "error" in box:
        return f"{type(box['error']).__name__}: {box['error']}"
    return f"returned {box.get('value')!r}"


def test_every_wait_on_a_killed_peer_ends_with_its_failure(tmp_path):
    client = node(permissive_channels=True)
    client.start()
    Z.serve_blob_transfer(client, Z.ZereBlobAdapter(Z.Redex(), "fetcher"))
    child = start_child(SERVER, os.path.dirname(os.path.abspath(__file__)), str(tmp_path))
    setup = None
    try:
        addr, key, server_id = json.loads(child.stdout.readline())
        child.stdin.write(f"{client.node_id}\n")
        child.stdin.flush()
        client.connect(addr, key, server_id)
        held = json.loads(child.stdout.readline())
        setup = Setup(client, server_id, held, str(tmp_path))
        child.stdin.write(f"{setup.origin}\n")
        child.stdin.flush()
        assert child.stdout.readline().strip() == "ready"
        client.announce_capabilities({"tags": []})

        def meets(pred):
            child.stdin.write("\n")
            child.stdin.flush()
            assert child.stdout.readline().strip() == "announced"
            client.announce_capabilities({"tags": []})
            return pred()

        assert eventually(lambda: meets(lambda: server_id in client.find_nodes({"require_tags": ["mcp-bridge"]})
                                        and setup.rpc.find_service_nodes("echo") == [server_id]), timeout=20)
        waits = [(name, start(setup)) for name, start in ROWS]

        stop_process(child.pid)  # from here no request of the table is answered
        threads = [(name, *start_wait(wait)) for name, wait in waits]
        time.sleep(0.3)  # kill point: every wait has sent its request and waits for the answer
        early = [(name, outcome_text(box)) for name, t, box in threads if not t.is_alive()]
        assert early == [], early
        os.kill(child.pid, signal.SIGKILL)
        killed_at = time.monotonic()

        ended = []
        for name, t, box in threads:
            t.join(max(0.0, killed_at + 40 - time.monotonic()))
            done = not t.is_alive()
            ended.append((name, round(box["ended"] - killed_at, 2) if done else None,
                          outcome_text(box) if done else "still waiting"))
        failed = f"peer {server_id:#x} failed"
        table = "\n".join(map(repr, ended))
        print(table)
        faults = [(name, took, text) for name, took, text in ended
                  if name not in KNOWN_FAULTS and (took is None or took > BOUND_S or failed not in text)]
        assert faults == [], table
        untyped = [(name, outcome_text(box)) for name, t, box in threads if name in TYPED and not (
            isinstance(box.get("error"), getattr(Z, TYPED[name])) and getattr(box["error"], "peer", None) == server_id
            and getattr(box["error"], "cause", None) and box["error"].cause in str(box["error"]))]
        assert untyped == [], untyped
        known = [(name, took, text) for name, took, text in ended
                 if name in KNOWN_FAULTS and (took is None or KNOWN_FAULTS[name] not in text)]
        assert known == [], table
    finally:
        if child.poll() is None:
            child.kill()
        child.communicate(timeout=30)
        if setup is not None:
            setup.daemons.shutdown()
        client.shutdown()
