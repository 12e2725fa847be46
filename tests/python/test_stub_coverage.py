"""The stubs document what a user reaches: every public class, module function, method and property
has a docstring, every call that returns a dict says which keys it holds (a TypedDict names them
itself, a plain dict is one of the calls listed here), and the JSON records of the calls listed
here, read from real calls, hold no key that the call's docstring does not name."""

import ast
import json
import pathlib
import re

import pytest

from qel import _qel as Z
from payment_support import MOCK_ENTRY, billing_event, canonical
from zere_support import eventually, pair

STUB = pathlib.Path(__file__).resolve().parents[2] / "bindings" / "python" / "qel" / "_qel.pyi"
TREE = ast.parse(STUB.read_text())


def stub_callables():
    """(qualified name, node) of every public module function and public method of a public class."""
    for node in TREE.body:
        if isinstance(node, ast.FunctionDef) and not node.name.startswith("_"):
            yield node.name, node
        elif isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            for member in node.body:
                if isinstance(member, ast.FunctionDef) and not member.name.startswith("_"):
                    yield f"{node.name}.{member.name}", member


def doc_of(qualified):
    for name, node in stub_callables():
        if name == qualified:
            return ast.get_docstring(node) or ""
    raise AssertionError(f"{qualified} is not in the stub")


# The calls returning a plain dict (not a TypedDict), also through an alias, with the keys their
# docstrings must name.
METADATA = ["node_id", "daemon_id", "daemon_name", "maintenance_state", "peers"]
CONTROL = ["kind", "grace_period_ms", "level"]
PLAIN_DICT_KEYS = {
    "ForkGroup.fork_records": ["index", "original_origin", "forked_origin", "fork_seq", "marker_origin",
                               "marker_lineage", "from_snapshot_seq"],
    "ZereOsDaemonHandle.metadata": METADATA,
    "ZereOsDaemonHandle.refresh_metadata": METADATA,
    "ZereOsDaemonHandle.next_control": CONTROL,
    "ZereOsDaemonHandle.try_next_control": CONTROL,
    "AsyncZereOsDaemonHandle.next_control": CONTROL,
    "AsyncZereOsDaemonHandle.try_next_control": CONTROL,
}
# Type aliases of the stub (`_Opts = dict[str, Any] | None`), by name.
ALIASES = {n.targets[0].id: ast.unparse(n.value) for n in TREE.body
           if isinstance(n, ast.Assign) and len(n.targets) == 1 and isinstance(n.targets[0], ast.Name)}


def named(doc, key):
    return re.search(rf"[`\"]{re.escape(key)}[`\"]", doc) is not None


def test_every_public_class_and_function_has_a_docstring():
    missing = [n.name for n in TREE.body
               if isinstance(n, (ast.ClassDef, ast.FunctionDef)) and not n.name.startswith("_")
               and not ast.get_docstring(n)]
    assert missing == []
    # The stub's public names are the module's (a docstring on a name that does not exist helps no one).
    absent = [n.name for n in TREE.body if isinstance(n, (ast.ClassDef, ast.FunctionDef))
              and not n.name.startswith("_") and not hasattr(Z, n.name)]
    assert absent == []


def test_every_public_method_and_property_has_a_docstring():
    # The stub's texts come from the module's help() (stub_docs.py keeps the two equal), so a member
    # without one here has none in help() either.
    missing = [name for name, node in stub_callables() if "." in name and not ast.get_docstring(node)]
    assert missing == []


def test_dict_returns_name_their_keys():
    typed = {n.name: n for n in TREE.body if isinstance(n, ast.ClassDef)
             and any(ast.unparse(b) in ("TypedDict", "typing.TypedDict") for b in n.bases)}
    assert typed, "the stub's TypedDicts were not found"
    # A TypedDict names its keys: none may be empty.
    assert [name for name, n in typed.items() if not any(isinstance(s, ast.AnnAssign) for s in n.body)] == []
    plain = []
    for name, node in stub_callables():
        returns = ast.unparse(node.returns) if node.returns else ""
        for alias, value in ALIASES.items():
            returns = re.sub(rf"\b{re.escape(alias)}\b", value, returns)
        if re.search(r"\b(dict|Dict|Mapping)\[", returns):
            plain.append(name)
    assert sorted(plain) == sorted(PLAIN_DICT_KEYS), "a call returning a plain dict must be listed with its keys"
    for name, keys in PLAIN_DICT_KEYS.items():
        doc = doc_of(name)
        assert [k for k in keys if not named(doc, k)] == [], name


# Keys whose values are the tool's or the event's own (a schema, content, an admin event's body).
OPAQUE = ("input_schema", "output_schema", "content", "structured_content", "event", "estimated_drain_delay")


def keys_of(value):
    """Every key of a JSON record, nested ones too (not inside the values of OPAQUE keys)."""
    out = set()
    if isinstance(value, dict) and value and all(isinstance(k, int) for k in value):
        # A map keyed by ids (a daemon's peers by node id): its keys name nothing, its records do.
        for v in value.values():
            out |= keys_of(v)
    elif isinstance(value, dict):
        for k, v in value.items():
            out.add(k)
            if k not in OPAQUE:
                out |= keys_of(v)
    elif isinstance(value, list):
        for v in value:
            out |= keys_of(v)
    return out


@pytest.fixture(scope="module")
def records(tmp_path_factory):
    """The JSON records of real calls: a node publishes a tool and serves A2A, its peer searches,
    describes and invokes through a gateway (before and after the pin's approval) and runs a task; a
    ZereOS daemon's metadata and control event; the Deck's snapshot, audit records and blast radius."""
    a, b = pair()
    try:
        async def tools(name, args_json):
            return "echo " + args_json

        async def run(task_id, prompt, context_refs, tags):
            return "result:" + prompt

        published = a.publish_tools([("echo", "Echo", json.dumps({"type": "object", "required": ["text"]}))],
                                    tools, allow_any_caller=True)
        served = a.serve_a2a(run)
        a.announce_capabilities({"tags": []})
        b.announce_capabilities({"tags": []})
        assert eventually(lambda: a.node_id in Z.ZereRpc(b).find_service_nodes("qel.a2a.task"), timeout=10)
        assert eventually(lambda: a.node_id in b.find_nodes({"require_tags": ["mcp-bridge"]}), timeout=10)
        pins = str(tmp_path_factory.mktemp("pins") / "pins.json")
        gateway = Z.CapabilityGateway(b, pins)
        cap = f"{a.node_id}/echo"
        out = {
            "CapabilityGateway.search": [json.loads(gateway.search("echo"))],
            "CapabilityGateway.describe": [json.loads(gateway.describe(cap))],
            "CapabilityGateway.invoke": [json.loads(gateway.invoke(cap, '{"text": "x"}')),
                                         json.loads(gateway.invoke(cap, "{}"))],
        }
        Z.PinStore(pins).approve(cap)
        # The payment verbs without a spend policy, and with one (a fresh store holds nothing).
        policed = Z.CapabilityGateway(b, pins, payment_policy_path=str(tmp_path_factory.mktemp("spend") / "p.json"))
        for verb, args in (("approve_payment", ("q",)), ("reject_payment", ("q",)), ("pending_payments", ()),
                           ("spent_today", ("mock:qel", "musd"))):
            out[f"CapabilityGateway.{verb}"] = [json.loads(getattr(g, verb)(*args)) for g in (gateway, policed)]
        out["CapabilityGateway.unredeemed_payments"] = [json.loads(gateway.unredeemed_payments())]
        out["CapabilityGateway.invoke"].append(json.loads(gateway.invoke(cap, '{"text": "x"}')))
        task = b.submit_task(a.node_id, "p", ["ref:1"], tags=["t"])

        def ended():
            r = json.loads(b.task_status(a.node_id, task))
            return r if r["state"]["state"] == "completed" else None

        out["QelZere.task_status"] = [eventually(ended, timeout=10)]
        out["QelZere.list_tools"] = [json.loads(b.list_tools())]
        # The dicts whose keys a TypedDict of the stub names, by that TypedDict.
        typed = {"_TraversalStats": [b.traversal_stats()]}
        a.register_channel("stub/keys")
        assert b.subscribe_channel(a.node_id, "stub/keys") is None
        typed["_PublishReport"] = [a.publish("stub/keys", b"x")]

        # A lowered MCP entry; its bridge metadata's keys are the tool id's prefix and a named suffix.
        lowered = json.loads(Z.lower_mcp_tool(json.dumps({
            "name": "echo", "title": "Echo", "description": "d", "inputSchema": {"type": "object"},
            "outputSchema": {"type": "object"}}), "1.0", "none"))
        prefix = f"tool::{lowered['tool_id']}::"
        assert all(k.startswith(prefix) for k in lowered["bridge_metadata"])
        lowered["bridge_metadata"] = {"..." + k[len(prefix) - 2:]: v for k, v in lowered["bridge_metadata"].items()}
        out["lower_mcp_tool"] = [lowered]

        # Pricing terms and a provider's billing log (an event with every optional member).
        out["build_pricing_terms"] = [json.loads(Z.build_pricing_terms(bytes(32), "c", json.dumps([MOCK_ENTRY])))]
        log = tmp_path_factory.mktemp("billing") / "billing.jsonl"
        payee = Z.Identity.generate()
        log.write_text(canonical(billing_event(payee, Z.Identity.generate().entity_id, "7/echo", "q1",
                                               invocation_id="inv", transaction="0xabc",
                                               verification_ref="v1")) + "\n", encoding="utf-8")
        provider = Z.PaymentProvider(a, str(log.parent / "state.json"), billing_log_path=str(log),
                                     unsafe_dev_mock_facilitator=True)
        out["PaymentProvider.read_billing"] = [json.loads(t) for t in provider.read_billing()]
        assert out["PaymentProvider.read_billing"], "the billing log was not read"

        # A ZereOS daemon's metadata, and the control event that maintenance of its node sends it.
        sdk = Z.ZereOsDaemonSdk.start({"this_node": 7, "tick_interval_ms": 10})
        try:
            class Quiet:
                name = "quiet"

                def process(self, event):
                    return None

            daemon = sdk.register_daemon(Quiet(), Z.Identity.generate())
            deck = Z.DeckClient.from_meshos(sdk, Z.OperatorIdentity.generate())
            typed["_ChainCommit"] = [deck.admin.enter_maintenance(7, 5000)]
            event = daemon.next_control(timeout_ms=5000)
            assert event is not None and event["kind"] == "DrainStart"
            out["ZereOsDaemonHandle.next_control"] = [event]
            out["ZereOsDaemonHandle.metadata"] = [daemon.refresh_metadata()]
            # The Deck's audit records and an ICE proposal's blast radius.
            audit = eventually(lambda: deck.audit().collect(), timeout=10)
            out["AuditQuery.collect"] = [json.loads(t) for t in audit]
            out["SimulatedIceProposal.blast_radius"] = [json.loads(deck.ice.thaw_cluster().simulate().blast_radius())]
            # The snapshot's own keys (its members' records are left to their own calls).
            out["DeckClient.status"] = [dict.fromkeys(json.loads(deck.status()))]
            summary = deck.status_summary()
            typed["_StatusSummary"] = [summary]
            typed["_StatusSummaryPeers"] = [summary["peers"]]
            typed["_StatusSummaryDaemons"] = [summary["daemons"]]
        finally:
            sdk.shutdown()
        published.stop()
        served.stop()
        yield {"json": out, "typed": typed}
    finally:
        a.shutdown()
        b.shutdown()


def test_json_records_name_every_key(records):
    records = records["json"]
    statuses = [r["status"] for r in records["CapabilityGateway.invoke"]]
    assert statuses == ["requires_approval", "validation_error", "ok"]
    assert records["CapabilityGateway.search"][0]["capabilities"], "the search found nothing to check"
    for name, values in records.items():
        doc = doc_of(name)
        keys = set().union(*(keys_of(v) for v in values))
        assert sorted(k for k in keys if not named(doc, k)) == [], name
    # The approval the consent answer asks for is documented with the library's own call.
    assert "PinStore(pin_store_path).approve(cap_id)" in doc_of("CapabilityGateway.invoke")
    assert "PinStore(path).approve(cap_id)" in ast.get_docstring(
        next(n for n in TREE.body if isinstance(n, ast.ClassDef) and n.name == "CapabilityGateway"))


def test_typed_dicts_hold_the_keys_they_name(records):
    declared = {n.name: [s.target.id for s in n.body if isinstance(s, ast.AnnAssign)] for n in TREE.body
                if isinstance(n, ast.ClassDef) and any(ast.unparse(b).endswith("TypedDict") for b in n.bases)}
    for name, values in records["typed"].items():
        for v in values:
            assert sorted(v) == sorted(declared[name]), name
