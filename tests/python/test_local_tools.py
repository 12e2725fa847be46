"""Publishing a node's own tools from Python: a child process publishes tools backed by coroutine
callbacks and this process invokes them over mesh RPC (the tool's invocation service), sees them in its
tool list, and watches withdraw re-announce while stop and drop do not. Argument and schema checks,
the handle's life and the interpreter lock run on one local node."""

import json

import pytest

from qel import _qel as Z
from zere_support import MeshChild, eventually, node, releases_lock

PUBLISHER = """
import asyncio, gc, json, sys
sys.path.insert(0, sys.argv[1])
from zere_support import node

n = node()
print(json.dumps([[n.local_addr, n.public_key, n.node_id]]), flush=True)
client_id, client_origin = map(int, sys.stdin.readline().split())
n.accept(client_id)
n.start()
n.announce_capabilities({"tags": []})

FORMS = {"true": ("done", True), "one": ("done", 1), "zero": ("done", 0), "plain": "done", "five": 5,
         "short": ("done",), "none": None}


async def tools(name, args_json):
    await asyncio.sleep(0)
    args = json.loads(args_json)
    if name == "echo":
        return args_json
    if name == "form":
        return FORMS[args["form"]]
    if name == "boom":
        raise ValueError("boom " + args.get("why", ""))
    return "called as " + name


schema = json.dumps({"type": "object"})
handles = {
    "open": n.publish_tools([("echo", "Echo the arguments", schema), ("form", None, schema),
                             ("boom", None, schema), ("Upper Case!", None, "[]"), ("  ", None, "1")],
                            tools, allow_any_caller=True),
    "plain": n.publish_tools([("plain", None, "{}")], lambda name, args: "x", version="2",
                             allow_any_caller=True),
    "mine": n.publish_tools([("mine", None, "{}")], tools),
    "owned": n.publish_tools([("owned", None, "{}")], tools, "1", client_origin),
    "anyone": n.publish_tools([("anyone", None, "{}")], tools, owner_origin=12345, allow_any_caller=True),
    "dropped": n.publish_tools([("dropped", None, "{}")], tools, allow_any_caller=True),
}
print("ready", flush=True)
print(json.dumps({k: [h.tools, h.skipped_tools, repr(h)] for k, h in handles.items()}), flush=True)
for line in sys.stdin:
    cmd, *rest = line.split()
    if cmd == "quit":
        break
    if cmd == "withdraw":
        handles[rest[0]].withdraw()
    elif cmd == "stop":
        handles[rest[0]].stop()
    elif cmd == "drop":
        del handles[rest[0]]
        gc.collect()
    elif cmd == "announce":
        n.announce_capabilities({"tags": [rest[0]]})
    state = {k: [h.serving, repr(h)] for k, h in handles.items()}
    state["own list"] = sorted(row["tool_id"] for row in json.loads(n.list_tools()))
    print(json.dumps(state), flush=True)
handles.clear()
n.shutdown()
print("done", flush=True)
"""


def text_of(result):
    assert [set(item) for item in result["content"]] == [{"type", "text"}]
    assert result["content"][0]["type"] == "text" and "structuredContent" not in result
    return result["content"][0]["text"], result["isError"]


class Publisher(MeshChild):
    def __init__(self):
        seed = bytes(range(32))
        origin = Z.Identity.from_seed(seed).origin_hash
        super().__init__(PUBLISHER, lambda client: f"{client.node_id} {origin}", identity_seed=seed)
        self.node_id = self.ids[0]
        self.published = json.loads(self.child.stdout.readline())
        self.rpc = Z.ZereRpc(self.client)

    def command(self, line):
        return json.loads(super().command(line))

    def invoke(self, tool_id, args, body=None):
        """The tool's (text, isError): a result flagged as an error comes back as status 0x8004 carrying
        the result's JSON."""
        body = json.dumps(args).encode() if body is None else body
        try:
            return text_of(json.loads(self.rpc.call(self.node_id, tool_id, body, opts={"deadline_ms": 20000})))
        except Z.RpcServerError as e:
            prefix = "qrpc:server_error: status=0x8004 message="
            if not str(e).startswith(prefix):
                raise
            return text_of(json.loads(str(e)[len(prefix):]))

    def listed(self):
        return {row["tool_id"] for row in json.loads(self.client.list_tools())}

@pytest.fixture(scope="module")
def remote():
    p = Publisher()
    try:
        yield p
    finally:
        p.close()


def test_published_handles(remote):
    open_tools, skipped, rep = remote.published["open"]
    upper = [t for t in open_tools if t not in ("boom", "echo", "form")]
    assert len(upper) == 1 and upper[0] != "Upper Case!"  # a channel-safe id, not the name
    assert open_tools == sorted(open_tools) and skipped == ["  "]
    assert rep == "LocalPublicationHandle(serving=true, tools=4)"
    assert remote.published["plain"][:2] == [["plain"], []]


def test_invocations_from_another_process(remote):
    assert (remote.invoke("echo", {"b": 1, "a": [2]})) == ('{"a":[2],"b":1}', False)
    # The callback gets the name as published, not its tool id.
    upper = [t for t in remote.published["open"][0] if t not in ("boom", "echo", "form")][0]
    assert (remote.invoke(upper, {})) == ("called as Upper Case!", False)
    for form, expected in [("true", ("done", True)), ("one", ("done", True)), ("zero", ("done", False)),
                           ("plain", ("done", False))]:
        assert (remote.invoke("form", {"form": form})) == expected, form
    # An empty body is {}.
    assert remote.invoke("echo", None, body=b"") == ("{}", False)


def test_owner_scope(remote):
    # Only this node itself may call "mine" (below); "owned" names this process's node as its owner,
    # and "anyone" admits every caller whatever owner it names.
    assert remote.invoke("owned", {}) == ("called as owned", False)
    assert remote.invoke("anyone", {}) == ("called as anyone", False)


@pytest.mark.parametrize("tool, args, message", [
    ("form", {"form": "five"}, "local tool handler must return a str or a (str, bool) tuple"),
    ("form", {"form": "short"}, "local tool handler must return a str or a (str, bool) tuple"),
    ("form", {"form": "none"}, "local tool handler must return a str or a (str, bool) tuple"),
    ("boom", {"why": "now"}, "local tool `boom`: handler raised: ValueError: boom now"),
    ("plain", {}, "local tool `plain`: invoking the handler failed: TypeError: A coroutine object is required"),
    ("mine", {}, "caller root identity does not match owner scope"),
])
def test_failed_invocations(remote, tool, args, message):
    with pytest.raises(Z.RpcServerError) as e:
        remote.invoke(tool, args)
    assert str(e.value).endswith("message=" + message), str(e.value)
    # The publication stays live.
    assert (remote.invoke("echo", {})) == ("{}", False)


def test_concurrent_invocations_get_their_own_answers(remote):
    # Invocations from many threads at once: each coroutine runs on the publisher's one loop and each
    # answer goes back to its own caller.
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(16) as pool:
        answers = list(pool.map(lambda i: remote.invoke("echo", {"i": i}), range(64)))
    assert answers == [('{"i":%d}' % i, False) for i in range(64)]


def test_withdraw_announces_stop_and_drop_do_not(remote):
    everything = {"echo", "form", "boom", "plain", "mine", "dropped", "owned", "anyone"}
    assert eventually(lambda: everything <= remote.listed(), timeout=10)
    state = remote.command("stop plain")
    assert state["plain"] == [False, "LocalPublicationHandle(serving=false, tools=0)"]
    remote.command("drop dropped")
    for tool in ("plain", "dropped"):  # no longer served: the request finds no handler
        with pytest.raises(Z.RpcError):
            remote.rpc.call(remote.node_id, tool, b"{}", opts={"deadline_ms": 500})
    # An announcement made after stop and drop still carries their tools: nothing rebuilt the node's
    # tool set (the node indexes its own announcement at once; a peer gets it paced).
    assert everything <= set(remote.command("announce after-stop")["own list"])
    assert everything <= remote.listed()
    # Withdraw rebuilds the announcement from what is still published.
    state = remote.command("withdraw mine")
    assert state["mine"] == [False, "LocalPublicationHandle(serving=false, tools=0)"]
    assert not set(state["own list"]) & {"mine", "plain", "dropped"}
    assert eventually(lambda: not remote.listed() & {"mine", "plain", "dropped"}, timeout=10)
    assert {"echo", "form", "boom"} <= remote.listed()
    # The remaining publication keeps the describe service; a second withdraw does nothing.
    assert json.loads(remote.rpc.call(remote.node_id, "mcp.bridge.describe", b"{}"))
    remote.command("withdraw mine")
    for name in ("open", "owned", "anyone"):
        remote.command("withdraw " + name)
    assert eventually(lambda: not remote.listed(), timeout=10)
    with pytest.raises(Z.RpcError):
        remote.rpc.call(remote.node_id, "mcp.bridge.describe", b"{}", opts={"deadline_ms": 500})


# ---- one local node ----------------------------------------------------------------------------------

async def echo(name, args):
    return args


@pytest.fixture(scope="module")
def local():
    n = node()
    n.start()
    yield n
    n.shutdown()


@pytest.mark.parametrize("kwargs, error, message", [
    ({"tools": "abc"}, TypeError, "Can't extract `str` to `Vec`"),
    ({"tools": ("a", None, "{}")}, TypeError, "'str' object is not an instance of 'PyTuple'"),
    ({"tools": [("a", None)]}, ValueError, "expected tuple of length 3, but got tuple of length 2"),
    ({"tools": [(1, None, "{}")]}, TypeError, "'int' object is not an instance of 'str'"),
    ({"tools": [("a", 1, "{}")]}, TypeError, "'int' object is not an instance of 'str'"),
    ({"tools": [("a", None, b"{}")]}, TypeError, "'bytes' object is not an instance of 'str'"),
    ({"version": None}, TypeError, "'None' is not an instance of 'str'"),
    ({"owner_origin": -1}, OverflowError, ""),
    ({"owner_origin": "1"}, TypeError, ""),
    ({"allow_any_caller": 1}, TypeError, "'int' object is not an instance of 'bool'"),
    ({"tools": [("ok", None, "{}"), ("bad", None, "{} x")]}, ValueError,
     "tool `bad`: input_schema is not valid JSON: "),
])
def test_argument_errors(local, kwargs, error, message):
    args = {"tools": [("t", None, "{}")], "callback": echo, **kwargs}
    with pytest.raises(error) as e:
        local.publish_tools(**args)
    assert message in str(e.value)
    assert json.loads(local.list_tools()) == []  # nothing was published


def test_schema_error_names_line_and_column(local):
    with pytest.raises(ValueError, match=r"^tool `t`: input_schema is not valid JSON: .* at line 2 column \d+$"):
        local.publish_tools([("t", None, '{\n "a": }')], echo)


@pytest.mark.parametrize("tools, message", [
    ([("ok", None, "{}"), ("bad\ud800", None, "{}")], r"^tool 1 \(`bad\\ud800`\): name is not valid UTF-8"),
    ([("named", "desc \udfff", "{}")], r"^tool 0 \(`named`\): description is not valid UTF-8"),
    ([("named", None, '{"a": "\ud800"}')], r"^tool 0 \(`named`\): input_schema is not valid UTF-8"),
])
def test_unencodable_text_names_the_tool(local, tools, message):
    with pytest.raises(ValueError, match=message) as e:
        local.publish_tools(tools, echo)
    assert isinstance(e.value.__cause__, UnicodeEncodeError)
    assert json.loads(local.list_tools()) == []


def test_too_deep_schema_is_worded_as_lower_mcp_tool_words_it(local):
    deep = "[" * 2000 + "]" * 2000
    with pytest.raises(ValueError) as lowered:
        Z.lower_mcp_tool('{"name": "t", "inputSchema": ' + deep + "}", "1", "none")
    with pytest.raises(ValueError) as published:
        local.publish_tools([("t", None, deep)], echo)
    assert "recursion limit exceeded at line 1 column" in str(lowered.value)
    assert str(published.value) == "tool `t`: input_schema is not valid JSON: recursion limit exceeded at line 1 column 128"
    # The limit itself is unchanged: 127 levels read, other faults keep their own words.
    local.publish_tools([("ok", None, "[" * 127 + "]" * 127)], echo).withdraw()
    with pytest.raises(ValueError, match="input_schema is not valid JSON: syntax error"):
        local.publish_tools([("t", None, "[" * 10 + "}")], echo)


def test_handle_life(local):
    empty = local.publish_tools([], echo)
    assert (empty.serving, empty.tools, empty.skipped_tools) == (True, [], [])
    h = local.publish_tools([("", None, "{}"), ("one", None, "[]"), ("two", None, "1"), (" \t", None, "{}")],
                            echo, "")
    assert (h.tools, h.skipped_tools) == (["one", "two"], ["", " \t"])
    assert repr(h) == "LocalPublicationHandle(serving=true, tools=2)"
    # An empty version is published as "0"; this node finds its own tools.
    rows = json.loads(local.list_tools())
    assert {(r["tool_id"], r["version"]) for r in rows} == {("one", "0"), ("two", "0")}
    h.stop()
    assert (h.serving, h.tools, h.skipped_tools) == (False, [], [])
    assert repr(h) == "LocalPublicationHandle(serving=false, tools=0)"
    assert h.withdraw() is None and h.stop() is None
    empty.withdraw()
    assert json.loads(local.list_tools()) == []
    with pytest.raises(TypeError):
        Z.LocalPublicationHandle()


def test_waits_release_the_interpreter_lock(local):
    def publish_and_withdraw():
        local.publish_tools([("lock", None, "{}")], echo).withdraw()

    assert releases_lock(publish_and_withdraw, times=5, patience=5.0)


def test_shut_down_node():
    n = node()
    n.start()
    n.shutdown()
    with pytest.raises(RuntimeError, match="^ZereNode has been shut down$"):
        n.publish_tools([], echo)

