"""CapabilityGateway and AsyncCapabilityGateway over a mesh pair: construction and its checks, search,
describe and invoke through the consent gate against a bridge provider served from Python (the
describe service and the tool services as plain mesh RPC services), the pin store read on every call,
the payment approval verbs over a spend-policy file, and the blocking rules (lock released, Ctrl-C)."""

import asyncio
import json
import os
import subprocess
import sys
import time

import pytest

from child_support import start_child
from qel import _qel as Z
from wait_support import nothing_within
from zere_support import eventually, in_thread, join, pair, releases_lock, run_on_own_loop

HERE = os.path.dirname(os.path.abspath(__file__))


def tool(tool_id, name=None, description=None, schema=None, credential="none", pricing=None):
    return {"tool_id": tool_id, "name": name or tool_id, "description": description,
            "input_schema": schema if schema is not None else {"type": "object"}, "output_schema": None,
            "version": "3", "compat_tier": "mcp_bridge", "credential_status": credential,
            "substitutability": "provider_local", "visibility": "owner_only", "invocation_scope": "any",
            "schema_hash": "", "pricing_terms": pricing}


def tool_result(*texts, structured=None):
    out = {"content": [{"type": "text", "text": t} for t in texts], "isError": False}
    if structured is not None:
        out["structuredContent"] = structured
    return json.dumps(out).encode()


class Bridge:
    """A bridge provider on `node`: its describe service lists `tools`, each handler serves its tool."""

    def __init__(self, node, tools, handlers):
        self.rpc = Z.ZereRpc(node)

        def describe(request):
            wanted = json.loads(request or b"{}").get("tool_id")
            return json.dumps({"tools": [t for t in tools if wanted in (None, t["tool_id"])]}).encode()

        # The tag goes into the base set first: serving then announces it at once with the services
        # (an announcement right after serving would wait out the minimum interval).
        node.announce_capabilities({"tags": ["mcp-bridge"]})
        self.handles = [self.rpc.serve("mcp.bridge.describe", describe)]
        self.handles += [self.rpc.serve(tid, fn) for tid, fn in handlers.items()]
        self.node = node

    def seen_by(self, peer):
        eventually(lambda: self.node.node_id in peer.find_nodes({"require_tags": ["mcp-bridge"]}))

    def close(self):
        for h in self.handles:
            h.close()


def write_pins(path, pins):
    with open(path, "w") as f:
        json.dump({"pins": [{"cap_id": c, "state": s} for c, s in pins.items()]}, f)


TOOLS = [
    tool("echo", description="Echo the TEXT back", schema={"type": "object", "required": ["text"],
                                                          "properties": {"text": {"type": "string"},
                                                                         "n": {"type": "integer"},
                                                                         "opt": {"type": ["string", "null"]}}}),
    tool("emoji", name="Émoji", description=None, credential="credentialed"),
    tool("paid", pricing='{"object":"qel.pricing.terms@1"}'),
    tool("tools/search", name="Search", schema={"type": "object", "properties": {}}),
]


@pytest.fixture(scope="module")
def mesh():
    a, b = pair()
    calls = []

    def echo(request):
        calls.append(json.loads(request))
        return tool_result(json.loads(request)["text"], "!", structured={"z": 1, "a": [2]})

    bridge = Bridge(b, TOOLS, {"echo": echo, "tools/search": lambda r: tool_result("found"),
                               "paid": lambda r: mesh_paid_calls.append(r) or tool_result("paid"),
                               "emoji": lambda r: tool_result("e")})
    bridge.seen_by(a)
    yield a, b, calls
    bridge.close()
    a.shutdown()
    b.shutdown()


mesh_paid_calls = []


def run_async(coro):
    return run_on_own_loop(coro)


def both(pin_store_path, a, method, *args):
    """The blocking text, checked equal to the awaitable one."""
    text = getattr(Z.CapabilityGateway(a, pin_store_path), method)(*args)

    async def go():
        return await getattr(Z.AsyncCapabilityGateway(a, pin_store_path), method)(*args)

    assert run_async(go()) == text
    return text


# ---- construction ------------------------------------------------------------------------------------


def test_construction_checks_in_order(tmp_path):
    a, b = pair(start=False)
    try:
        leaf = Z.Identity.generate()
        other = Z.Identity.generate()
        chain = Z.DelegationChain.derive_gateway(Z.Identity.generate(), Z.Identity.generate(), leaf, 3600).to_bytes()
        policy = str(tmp_path / "spend.json")
        cases = [
            (dict(delegation_chain=b"\x01" + bytes(169), payment_profile="x"), ValueError,
             "delegation_leaf and delegation_chain must be provided together"),
            (dict(delegation_leaf=leaf), ValueError, "must be provided together"),
            (dict(delegation_leaf=leaf, delegation_chain=b""), ValueError,
             "delegation_chain is not a valid chain: InvalidFormat"),
            (dict(delegation_leaf=leaf, delegation_chain=bytes([9]) + bytes(9 * 169)), ValueError,
             "not a valid chain: InvalidFormat"),
            (dict(delegation_leaf=leaf, delegation_chain=b"\x01" + bytes(168)), ValueError,
             "not a valid chain: InvalidFormat"),
            (dict(delegation_chain="abc", delegation_leaf=leaf), TypeError, ""),
            (dict(payment_signer_svm=7, payment_signer_svm_address="x"), ValueError,
             r"payment_signer must be callable: \(typed_data_json: str\) -> str \(the 0x-hex EIP-712 signature\)"),
            (dict(payment_signer_svm=str), ValueError,
             r"^payment_signer_svm and payment_signer_svm_address must be provided together \(the address names the "
             r"payer; the callable signs its typed intent\)$"),
            (dict(payment_signer_address="0xabc"), ValueError, "^payment_signer and payment_signer_address must"),
            (dict(payment_profile="dev_test"), ValueError,
             r"^payment_profile / payment_unsafe_mock_auto_allow / a payment signer require payment_policy_path "
             r"\(the shared spend-policy store\)$"),
            (dict(payment_unsafe_mock_auto_allow=True), ValueError, "require payment_policy_path"),
            (dict(payment_unsafe_mock_auto_allow=None), TypeError, ""),
            (dict(pin_store_path=3), TypeError, ""),
            (dict(payment_policy_path=policy, payment_profile="Production"), ValueError,
             r'^unknown payment profile "Production" \(expected "production" or "dev_test"\)$'),
        ]
        for kwargs, exc, message in cases:
            for cls in (Z.CapabilityGateway, Z.AsyncCapabilityGateway):
                with pytest.raises(exc, match=message):
                    cls(a, **kwargs)
        for cls in (Z.CapabilityGateway, Z.AsyncCapabilityGateway):
            with pytest.raises(TypeError):
                cls("not a mesh")
            with pytest.raises(TypeError):
                cls()
        # A leaf that the chain does not name.
        with pytest.raises(ValueError, match="^delegation_chain's leaf does not match delegation_leaf's entity id$"):
            Z.CapabilityGateway(a, delegation_leaf=other, delegation_chain=chain)
        Z.CapabilityGateway(a, delegation_leaf=leaf, delegation_chain=list(chain))
        Z.AsyncCapabilityGateway(a, None, leaf, bytearray(chain))
        # False without a path is no payment keyword; "dev-test" is kept as given; no file is touched.
        Z.CapabilityGateway(a, payment_unsafe_mock_auto_allow=False)
        Z.CapabilityGateway(a, payment_policy_path=policy, payment_profile="dev-test",
                            payment_signer=lambda t: "0x", payment_signer_address="0xabc")
        assert not os.path.exists(policy)
        # The node check comes before the profile's.
        a.shutdown()
        with pytest.raises(RuntimeError, match="^ZereNode has been shut down$"):
            Z.CapabilityGateway(a, payment_policy_path=policy, payment_profile="nope")
    finally:
        a.shutdown()
        b.shutdown()


def test_repr_and_pin_store_path(mesh):
    a = mesh[0]
    g = Z.CapabilityGateway(a)
    assert repr(g) == "CapabilityGateway(pin_store=None)" and g.pin_store_path is None
    g = Z.AsyncCapabilityGateway(mesh=a, pin_store_path='C:\\pins\\"x".json')
    assert repr(g) == 'AsyncCapabilityGateway(pin_store="C:\\\\pins\\\\\\"x\\".json")'
    assert g.pin_store_path == 'C:\\pins\\"x".json'
    assert Z.CapabilityGateway.__text_signature__.startswith("(mesh, pin_store_path=None, delegation_leaf=None")


# ---- search and describe ----------------------------------------------------------------------------


def test_search(mesh, tmp_path):
    a, b, _ = mesh
    pins = str(tmp_path / "pins.json")
    every = json.loads(both(pins, a, "search", ""))
    assert every["status"] == "ok"
    assert [r["cap_id"] for r in every["capabilities"]] == [f"{b.node_id}/{t}" for t in
                                                            ("echo", "emoji", "paid", "tools/search")]
    row = every["capabilities"][1]
    assert row == {"cap_id": f"{b.node_id}/emoji", "compat_tier": "mcp_bridge", "credential_status": "credentialed",
                   "description": None, "name": "Émoji", "providers": [b.node_id], "requires_approval": True}
    # Case-insensitive by Unicode lower-casing, over id, name and description.
    assert [r["name"] for r in json.loads(both(pins, a, "search", "TEXT"))["capabilities"]] == ["echo"]
    assert [r["name"] for r in json.loads(both(pins, a, "search", "ÉMO"))["capabilities"]] == ["Émoji"]
    assert [r["name"] for r in json.loads(both(pins, a, "search", "search"))["capabilities"]] == ["Search"]
    # The pin store grants; "pending", a missing file and a corrupt file do not.
    write_pins(pins, {f"{b.node_id}/echo": "approved", f"{b.node_id}/paid": "pending"})
    flags = {r["name"]: r["requires_approval"] for r in json.loads(both(pins, a, "search", ""))["capabilities"]}
    assert flags == {"echo": False, "paid": True, "Search": True, "Émoji": True}
    with open(pins, "w") as f:
        f.write("not json")
    assert all(r["requires_approval"] for r in json.loads(both(pins, a, "search", ""))["capabilities"])
    with open(pins) as f:
        assert f.read() == "not json"
    # The publisher's own gateway cannot describe its own node: it finds no rows, and says why.
    own = json.loads(Z.CapabilityGateway(b).search(""))
    assert (own["status"], own["capabilities"]) == ("ok", [])
    assert own["skipped"] == [{"provider": b.node_id, "error": f"node {b.node_id} does not serve the describe "
                                                               "service (not a bridge provider, or withdrawn)"}]


def test_describe(mesh, tmp_path):
    a, b, _ = mesh
    pins = str(tmp_path / "pins.json")
    write_pins(pins, {f"{b.node_id}/tools/search": "approved"})
    d = json.loads(both(pins, a, "describe", f" 0x{b.node_id:X} /tools/search"))
    assert list(d) == ["cap_id", "compat_tier", "credential_status", "description", "input_schema", "name",
                       "output_schema", "pricing_terms", "requires_approval", "status", "substitutability", "version"]
    assert d["cap_id"] == f"{b.node_id}/tools/search" and d["requires_approval"] is False
    assert d["input_schema"] == {"properties": {}, "type": "object"} and d["version"] == "3"
    text = both(pins, a, "describe", f"+{b.node_id}/echo")
    assert '"input_schema":{"properties":{"n":' in text and json.loads(text)["requires_approval"] is True

    def failure(cap):
        return json.loads(both(pins, a, "describe", cap))

    assert failure("nope") == {"error": "capability id `nope` must be `provider/capability` (missing `/`)",
                               "status": "invalid_capability_id"}
    assert failure("  /x") == {"error": "capability id `  /x` has an empty provider or capability",
                               "status": "invalid_capability_id"}
    assert failure("12/") == {"error": "capability id `12/` has an empty provider or capability",
                              "status": "invalid_capability_id"}
    assert failure("alpha/x") == {"error": "no capability found for `provider `alpha` is not a node id`",
                                  "status": "not_found"}
    assert failure(f"{b.node_id}/missing") == {"error": f"no capability found for `{b.node_id}/missing`",
                                               "status": "not_found"}
    with pytest.raises(TypeError):
        Z.CapabilityGateway(a).describe(3)


# ---- invoke -----------------------------------------------------------------------------------------


def test_invoke_through_the_gate(mesh, tmp_path):
    a, b, calls = mesh
    paid_calls = mesh_paid_calls
    pins = str(tmp_path / "pins.json")
    echo = f"{b.node_id}/echo"
    # Not approved: the operator command, even after a successful describe.
    held = json.loads(both(pins, a, "invoke", echo, '{"text": "hi"}'))
    assert held == {"approve_command": f"qel mcp pin approve {echo}", "cap_id": echo,
                    "message": f"Capability `{echo}` requires local approval before it can be invoked; a human "
                               f"approves it out of band via `qel mcp pin approve {echo}`.",
                    "status": "requires_approval"}
    write_pins(pins, {echo: "pending"})
    assert json.loads(both(pins, a, "invoke", f"0x{b.node_id:x}/echo", '{"text": "hi"}'))["cap_id"] == echo
    assert calls == []
    # Another process approves (the file is read afresh by every call).
    write_pins(pins, {echo: "approved", f"{b.node_id}/paid": "approved"})
    ok = both(pins, a, "invoke", echo, '{"text": "hi", "extra": [1]}')
    assert ok == ('{"content":[{"text":"hi","type":"text"},{"text":"!","type":"text"}],"is_error":false,'
                  '"status":"ok","structured_content":{"a":[2],"z":1},"text":"hi!"}')
    assert calls[-1] == {"extra": [1], "text": "hi"}
    # An approved, priced tool without a payment flow is refused before anything is paid or invoked.
    paid = f"{b.node_id}/paid"
    assert json.loads(both(pins, a, "invoke", paid)) == {
        "error": f"capability `{paid}` is paid but this caller has no payment flow configured (fail-closed: paid "
                 "capabilities never serve unpaid)", "status": "denied"}
    # With a payment flow the payer checks the announced terms first: these are no pricing terms.
    g = Z.CapabilityGateway(a, pins, payment_policy_path=str(tmp_path / "spend.json"), payment_profile="dev_test",
                            payment_signer=lambda typed: "0x00", payment_signer_address="0xabc")
    refused = json.loads(g.invoke(paid))
    assert refused["status"] == "denied" and refused["error"].startswith("announced pricing terms are invalid: ")
    assert paid_calls == []


@pytest.mark.parametrize("cap, arguments, status, error", [
    ("nope", "{", "invalid_capability_id", "capability id `nope` must be `provider/capability` (missing `/`)"),
    ("{b}/echo", "[]", "invalid_arguments", "arguments must be a JSON object"),
    ("{b}/echo", "5", "invalid_arguments", "arguments must be a JSON object"),
    ("{b}/echo", "{} x", "invalid_arguments", "arguments must be a JSON object: *"),
    ("{b}/echo", "null", "validation_error", "invalid argument `text`: missing required field `text`"),
    ("{b}/echo", "{}", "validation_error", "invalid argument `text`: missing required field `text`"),
    ("{b}/echo", '{"text": 1}', "validation_error",
     "invalid argument `text`: field `text` must be of type `string`, got number"),
    ("{b}/echo", '{"text": "a", "n": 1.5}', "validation_error",
     "invalid argument `n`: field `n` must be of type `integer`, got number"),
    ("{b}/echo", '{"text": "a", "opt": 7}', "validation_error",
     "invalid argument `opt`: field `opt` must be of type `string` or `null`, got number"),
    ("{b}/missing", "{}", "not_found", "no capability found for `{b}/missing`"),
])
def test_invoke_refusals(mesh, tmp_path, cap, arguments, status, error):
    a, b, calls = mesh
    before = len(calls)
    cap = cap.format(b=b.node_id)
    out = json.loads(both(None, a, "invoke", cap, arguments))
    assert list(out) == ["error", "status"] and out["status"] == status
    expected = error.format(b=b.node_id)
    if expected.endswith("*"):
        assert out["error"].startswith(expected[:-1]) and "line 1 column" in out["error"]
    else:
        assert out["error"] == expected
    assert len(calls) == before


def test_invoke_values_that_pass(mesh, tmp_path):
    a, b, _ = mesh
    pins = str(tmp_path / "pins.json")
    echo = f"{b.node_id}/echo"
    write_pins(pins, {echo: "approved"})
    g = Z.CapabilityGateway(a, pins)
    for arguments in ('{"text": "a", "n": 3}', '{"text": "a", "opt": null}', '{"text": "a", "opt": "s"}'):
        assert json.loads(g.invoke(echo, arguments))["status"] == "ok"
    assert json.loads(g.invoke(cap_id=echo, arguments_json='{"text": "k"}'))["text"] == "k!"


def test_awaitable_surface(mesh):
    a, b, _ = mesh
    g = Z.AsyncCapabilityGateway(a)

    async def go():
        fut = g.invoke("no-slash")
        assert isinstance(fut, asyncio.Future)
        assert json.loads(await fut)["status"] == "invalid_capability_id"
        assert json.loads(await g.invoke(f"{b.node_id}/echo", "[1]"))["status"] == "invalid_arguments"
        one, two = await asyncio.gather(g.invoke(f"{b.node_id}/tools/search"), g.describe(f"{b.node_id}/echo"))
        assert json.loads(one)["status"] == "requires_approval" and json.loads(two)["status"] == "ok"
        with pytest.raises(TypeError):
            g.describe(3)
        with pytest.raises(TypeError):
            g.pending_payments(1)

    run_async(go())
    with pytest.raises(RuntimeError):
        g.search("")


# ---- payment approvals and daily spend --------------------------------------------------------------


def policy_file(approvals=None, counters=None):
    return json.dumps({"defaults": {"allowed_networks": [], "allowed_assets": []}, "per_capability": {},
                       "counters": counters or {}, "reservations": {},
                       "approvals": {q: {"state": s, "capability": "1/x", "quote_b64": "AA=="}
                                     for q, s in (approvals or {}).items()}})


def test_approval_verbs(mesh, tmp_path):
    a = mesh[0]
    no_policy = ('{"error":"no spend policy configured — construct the gateway with payment_policy_path (the '
                 'machine-shared spend-policy store) to use the approval verbs","status":"no_payment_policy"}')
    for method, args in (("approve_payment", ("q",)), ("reject_payment", ("q",)), ("pending_payments", ()),
                         ("spent_today", ("n", "a"))):
        assert both(None, a, method, *args) == no_policy

    path = tmp_path / "spend.json"

    def verbs(method, *args):
        text = getattr(Z.CapabilityGateway(a, payment_policy_path=str(path)), method)(*args)

        async def go():
            return await getattr(Z.AsyncCapabilityGateway(a, payment_policy_path=str(path)), method)(*args)

        return json.loads(text), go

    # A missing file reads as empty; approving writes nothing, rejecting writes the empty file.
    assert verbs("pending_payments")[0] == {"pending": [], "status": "ok"}
    assert verbs("spent_today", "eip155:8453", "0xA")[0] == {"asset": "0xA", "network": "eip155:8453", "spent": "0",
                                                             "status": "ok"}
    assert verbs("approve_payment", "")[0] == {"changed": False, "quote_id": "", "status": "ok"}
    assert not path.exists()
    assert verbs("reject_payment", "q")[0] == {"changed": False, "quote_id": "q", "status": "ok"}
    assert path.exists()

    day = time.time_ns() // 86_400_000_000_000
    path.write_text(policy_file({"b": "pending", "B": "pending", "a": "pending", "z": "approved"},
                                {f"{day}|eip155:8453|0xA": "1500000", f"{day - 1}|eip155:8453|0xB": "7",
                                 f"{day}|eip155:8453|0xC": "0012"}))
    assert verbs("pending_payments")[0] == {"pending": ["B", "a", "b"], "status": "ok"}
    assert verbs("spent_today", "eip155:8453", "0xA")[0]["spent"] == "1500000"
    assert verbs("spent_today", "eip155:8453", "0xB")[0]["spent"] == "0"
    assert verbs("spent_today", "EIP155:8453", "0xA")[0]["spent"] == "0"
    bad = verbs("spent_today", "eip155:8453", "0xC")[0]
    assert bad["status"] == "error" and bad["error"].startswith("spend state malformed: ") and "0012" in bad["error"]
    assert "leading zero" in bad["error"]

    assert verbs("approve_payment", "b")[0] == {"changed": True, "quote_id": "b", "status": "ok"}
    stamp = path.stat().st_mtime_ns
    assert verbs("approve_payment", "b")[0]["changed"] is False
    assert path.stat().st_mtime_ns == stamp  # not rewritten
    assert verbs("pending_payments")[0]["pending"] == ["B", "a"]
    assert verbs("reject_payment", "z")[0]["changed"] is True
    assert verbs("reject_payment", "z")[0]["changed"] is False
    # The awaitable twin gives the same texts.
    text, go = verbs("pending_payments")
    assert json.loads(run_async(go())) == text

    path.write_text("{")
    broken = verbs("approve_payment", "b")[0]
    assert broken["status"] == "error" and broken["error"].startswith(f"payment store at {path} is corrupt: ")


LOCK_HOLDER = """
import fcntl, sys, time
f = open(sys.argv[1] + ".lock", "a")
fcntl.flock(f, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.readline()
"""


def test_approvals_wait_for_the_store_lock(mesh, tmp_path):
    a = mesh[0]
    path = tmp_path / "spend.json"
    path.write_text(policy_file({"q": "pending"}))
    holder = start_child(LOCK_HOLDER, str(path))
    try:
        assert holder.stdout.readline().strip() == "held"
        g = Z.CapabilityGateway(a, payment_policy_path=str(path))
        assert json.loads(g.pending_payments())["pending"] == ["q"]  # reads take no lock
        t, box = in_thread(g.approve_payment, "q")
        assert nothing_within(0.3, lambda: not t.is_alive())  # the approval waits for the held lock
        holder.stdin.write("\n")
        holder.stdin.flush()
        assert json.loads(join(t, box))["changed"] is True
    finally:
        holder.kill()
        holder.communicate()


# ---- blocking rules ---------------------------------------------------------------------------------


def test_blocking_calls_release_the_lock(mesh, tmp_path):
    a, b, _ = mesh
    pins = str(tmp_path / "pins.json")
    write_pins(pins, {f"{b.node_id}/echo": "approved"})
    g = Z.CapabilityGateway(a, pins, payment_policy_path=str(tmp_path / "spend.json"))
    calls = [lambda: g.search(""), lambda: g.describe(f"{b.node_id}/echo"),
             lambda: g.invoke(f"{b.node_id}/echo", '{"text": "x"}'), lambda: g.pending_payments(),
             lambda: g.approve_payment("q"), lambda: g.spent_today("n", "a")]
    for call in calls:
        assert releases_lock(call, times=5, patience=5.0)


SLOW_PROVIDER = """
import json, sys, time
sys.path.insert(0, sys.argv[1])
from zere_support import serving_child
from qel import _qel as Z
b = serving_child()
rpc = Z.ZereRpc(b)
tools = [{"tool_id": "slow", "name": "slow", "input_schema": {}, "version": "1", "compat_tier": "mcp_bridge",
          "credential_status": "none", "substitutability": "provider_local", "visibility": "owner_only",
          "invocation_scope": "any", "schema_hash": ""}]
b.announce_capabilities({"tags": ["mcp-bridge"]})
handles = [rpc.serve("mcp.bridge.describe", lambda r: json.dumps({"tools": tools}).encode()),
           rpc.serve("slow", lambda r: time.sleep(30) or b"{}")]  # a slow handler
print("ready", flush=True)
sys.stdin.readline()
"""

INTERRUPTED_CALLER = """
import json, os, signal, sys, threading, time
# A process started from a background job inherits SIGINT ignored: Ctrl-C must raise here.
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.path.insert(0, sys.argv[1])
from zere_support import node
from qel import _qel as Z
addr, key, peer = json.loads(sys.argv[2])
a = node()
print(a.node_id, flush=True)
a.connect(addr, key, peer)
a.start()
sys.stdin.readline()
# The provider's announcement must have arrived, or the invoke answers at once that it knows no such tool.
deadline = time.monotonic() + 30
while peer not in a.find_nodes({}) and time.monotonic() < deadline:
    time.sleep(0.02)  # poll step of the child's bounded wait (the child has no kit)
pins = sys.argv[3]
g = Z.CapabilityGateway(a, pins)
threading.Timer(1.0, lambda: os.kill(os.getpid(), 2)).start()
t0 = time.monotonic()
try:
    got = g.invoke("%d/slow" % peer)
    print("returned", got, flush=True)
except KeyboardInterrupt:
    print("interrupted %.3f" % (time.monotonic() - t0 - 1.0), flush=True)
os._exit(0)
"""


def test_ctrl_c_ends_a_blocked_invoke(tmp_path):
    provider = start_child(SLOW_PROVIDER, HERE)
    try:
        addr, key, peer = json.loads(provider.stdout.readline())
        pins = tmp_path / "pins.json"
        write_pins(pins, {f"{peer}/slow": "approved"})
        caller = subprocess.Popen([sys.executable, "-X", "dev", "-c", INTERRUPTED_CALLER, HERE,
                                   json.dumps([addr, key, peer]), str(pins)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True)
        caller_id = caller.stdout.readline().strip()
        provider.stdin.write(caller_id + "\n")
        provider.stdin.flush()
        assert provider.stdout.readline().strip() == "ready"
        out, err = caller.communicate("go\n", timeout=60)
        assert out.startswith("interrupted"), (out, err)
        assert float(out.split()[1]) < 1.0, out
    finally:
        provider.kill()
        provider.communicate()


def test_pending_future_outlives_its_gateway_and_mesh():
    # The waiting step holds the node's runtime: freeing the gateway and the QelZere while a future is
    # pending lets it resolve instead of failing it with a cancelled task.
    import gc

    a, b = pair()
    rpc = Z.ZereRpc(b)
    slow = rpc.serve("mcp.bridge.describe",
                     lambda r: time.sleep(0.5) or json.dumps({"tools": [tool("slow")]}).encode())  # slow
    try:
        async def go(mesh):
            g = Z.AsyncCapabilityGateway(mesh)
            fut = g.describe(f"{b.node_id}/slow")
            del g
            return fut

        holder = {"a": a}
        del a

        async def run():
            fut = await go(holder.pop("a"))
            gc.collect()
            return await fut

        assert json.loads(run_async(run()))["status"] == "ok"
    finally:
        slow.close()
        b.shutdown()


def test_cancelled_future_aborts_its_task():
    a, b = pair()
    served = []
    rpc = Z.ZereRpc(b)
    slow = rpc.serve("mcp.bridge.describe",
                     lambda r: served.append(1) or time.sleep(0.5) or json.dumps({"tools": [tool("x")]}).encode())  # slow
    try:
        g = Z.AsyncCapabilityGateway(a)

        async def go():
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(g.describe(f"{b.node_id}/x"), 0.2)
            # The caller sees its time-out, not a result; the next call is served as usual.
            return await g.describe(f"{b.node_id}/x")

        assert json.loads(run_async(go()))["status"] == "ok"
        assert served == [1, 1]
    finally:
        slow.close()
        a.shutdown()
        b.shutdown()


def test_invoke_ends_at_the_nodes_call_deadline(tmp_path):
    """A provider that never answers: invoke (blocking and awaitable) ends with "transport_error" at the
    node's call_deadline_ms, its retries included, instead of a fixed two minutes."""
    import threading

    a, b = pair(call_deadline_ms=1500)
    release = threading.Event()
    bridge = Bridge(b, [tool("stuck")], {"stuck": lambda r: release.wait(60) and tool_result("late")})
    try:
        bridge.seen_by(a)
        pins = str(tmp_path / "pins.json")
        write_pins(pins, {f"{b.node_id}/stuck": "approved"})

        async def awaited():
            return await Z.AsyncCapabilityGateway(a, pins).invoke(f"{b.node_id}/stuck")

        for call in (lambda: Z.CapabilityGateway(a, pins).invoke(f"{b.node_id}/stuck"),
                     lambda: run_async(awaited())):
            started = time.monotonic()
            t, box = in_thread(call)
            answer = json.loads(join(t, box, timeout=20))
            took = time.monotonic() - started
            assert answer["status"] == "transport_error", answer
            assert "1500" in answer["error"], answer
            assert took < 5, took  # the deadline is 1.5 s; four attempts of it would take 6.4 s
    finally:
        release.set()
        bridge.close()
        a.shutdown()
        b.shutdown()
