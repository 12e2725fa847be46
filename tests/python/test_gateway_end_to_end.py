"""The capability gateway against real publications: a second process publishes tools with an async
callback (QelZere.publish_tools) and this process's gateways find, describe and invoke them, with the
approval written by a third process; and priced tools of a PaymentProvider paid through the
gateway's payer flow under the dev/test and the production profiles."""

import asyncio
import json
import os
import threading
import time

import pytest

from child_support import run_child, start_child
from payment_support import EVM_ENTRY, MOCK_ENTRY
from qel import _qel as Z
from zere_support import eventually, node, pair

HERE = os.path.dirname(os.path.abspath(__file__))

PUBLISHER = """
import asyncio, gc, json, sys
sys.path.insert(0, sys.argv[1])
from zere_support import serving_child

n = serving_child()


async def tools(name, args_json):
    await asyncio.sleep(0)
    args = json.loads(args_json)
    if name == "echo":
        return "echo " + args["text"]
    return ("refused " + name, True)


echo_schema = json.dumps({"type": "object", "required": ["text"], "properties": {"text": {"type": "string"}}})
handle = n.publish_tools([("echo", "Echo the TEXT back", echo_schema), ("fail", None, "{}")], tools,
                         version="1.2", allow_any_caller=True)
print("ready", flush=True)
for line in sys.stdin:
    if line.strip() == "withdraw":
        handle.withdraw()
        print(json.dumps(repr(handle)), flush=True)
    else:
        break
n.shutdown()
"""

# The third process: an operator approving the capability through its own pin store, which takes the
# store's cross-process lock and replaces the machine-shared file whole.
APPROVER = """
import sys
from qel import PinStore
path, cap = sys.argv[1], sys.argv[2]
PinStore(path).approve(cap)
print("approved")
"""


@pytest.fixture(scope="module")
def published():
    child = start_child(PUBLISHER, HERE)
    addr, key, peer = json.loads(child.stdout.readline())
    b = node()
    child.stdin.write(f"{b.node_id}\n")
    child.stdin.flush()
    b.connect(addr, key, peer)
    b.start()
    assert child.stdout.readline().strip() == "ready"
    eventually(lambda: peer in b.find_nodes({"require_tags": ["mcp-bridge"]}))
    try:
        yield b, peer, child
    finally:
        if child.poll() is None:
            child.stdin.write("quit\n")
            child.stdin.flush()
        child.communicate(timeout=30)
        b.shutdown()


def awaited(gateway, method, *args):
    async def go():
        return await getattr(gateway, method)(*args)

    return asyncio.run(go())


def test_find_approve_invoke_withdraw(published, tmp_path):
    b, peer, child = published
    pins = str(tmp_path / "mcp-pins.json")
    echo = f"{peer}/echo"
    leaf = Z.Identity.generate()
    chain = Z.DelegationChain.derive_gateway(Z.Identity.generate(), Z.Identity.generate(), leaf, 3600).to_bytes()
    g, ag = Z.CapabilityGateway(b, pins), Z.AsyncCapabilityGateway(b, pins)
    signed = Z.CapabilityGateway(b, pins, delegation_leaf=leaf, delegation_chain=chain)

    def same(method, *args):
        text = getattr(g, method)(*args)
        assert awaited(ag, method, *args) == text
        return json.loads(text)

    rows = same("search", "text")["capabilities"]
    assert rows == [{"cap_id": echo, "compat_tier": rows[0]["compat_tier"], "credential_status": "none",
                     "description": "Echo the TEXT back", "name": "echo", "providers": [peer],
                     "requires_approval": True}]
    d = same("describe", echo)
    assert d["input_schema"] == {"properties": {"text": {"type": "string"}}, "required": ["text"], "type": "object"}
    assert (d["version"], d["pricing_terms"], d["requires_approval"]) == ("1.2", None, True)
    assert same("invoke", echo, '{"text": "hi"}')["status"] == "requires_approval"
    assert same("invoke", echo, "{}") == {"error": "invalid argument `text`: missing required field `text`",
                                          "status": "validation_error"}

    status, out, err = run_child(APPROVER, pins, echo)
    assert (status, out.strip()) == (0, "approved"), err
    assert same("describe", echo)["requires_approval"] is False
    ok = same("invoke", echo, '{"text": "hi"}')
    assert ok == {"content": [{"text": "echo hi", "type": "text"}], "is_error": False, "status": "ok",
                  "structured_content": None, "text": "echo hi"}
    assert same("invoke", echo, '{"text": 5}')["error"] == (
        "invalid argument `text`: field `text` must be of type `string`, got number")
    # Signed with the delegation: every attempt carries the chain and the leaf's signature.
    assert json.loads(signed.invoke(echo, '{"text": "signed"}'))["text"] == "echo signed"
    # A tool-level failure is still "ok", flagged in is_error.
    run_child(APPROVER, pins, f"{peer}/fail")
    failed = same("invoke", f"{peer}/fail")
    assert (failed["status"], failed["is_error"], failed["text"]) == ("ok", True, "refused fail")

    child.stdin.write("withdraw\n")
    child.stdin.flush()
    assert json.loads(child.stdout.readline()) == "LocalPublicationHandle(serving=false, tools=0)"
    # The withdrawal reaches the gateway's node in steps (the provider stops serving, then its
    # announcement changes): the two faces, asked one after the other, may each meet a different step.
    for text in (g.invoke(echo, '{"text": "hi"}'), awaited(ag, "invoke", echo, '{"text": "hi"}')):
        gone = json.loads(text)
        assert gone["status"] in ("transport_error", "not_found"), gone
    eventually(lambda: json.loads(g.search(""))["capabilities"] == [], timeout=10)


# ---- paid tools ---------------------------------------------------------------------------------------

WALLET = "0x2222222222222222222222222222222222222222"


def allow_network(path, network, asset):
    # The default policy denies every real network: the operator lists it (the mock one beside it).
    with open(path, "w") as f:
        json.dump({"defaults": {"allowed_networks": ["mock:qel", network], "allowed_assets": []},
                   "per_capability": {},
                   "counters": {}, "approvals": {}, "reservations": {}}, f)


SLOW_RELEASE = threading.Event()


@pytest.fixture
def paid(tmp_path):
    a, b = pair()
    provider = Z.PaymentProvider(a, str(tmp_path / "state.json"), billing_log_path=str(tmp_path / "billing.jsonl"),
                                 unsafe_dev_mock_facilitator=True)
    served = []

    async def tools(name, args_json):
        served.append(name)
        for _ in range(2000):  # "slow" answers once released, within 20 s
            if name != "slow" or SLOW_RELEASE.is_set():
                break
            await asyncio.sleep(0.01)
        return "served " + args_json

    SLOW_RELEASE.clear()
    handles = [provider.publish_paid_tools([(name, None, "{}")], tools,
                                           {name: provider.pricing_terms(name, json.dumps([entry]))},
                                           allow_any_caller=True)
               for name, entry in (("mocked", MOCK_ENTRY), ("evm", EVM_ENTRY), ("slow", MOCK_ENTRY))]
    pins = str(tmp_path / "pins.json")
    for name in ("mocked", "evm", "slow"):
        run_child(APPROVER, pins, f"{a.node_id}/{name}")
    eventually(lambda: a.node_id in b.find_nodes({"require_tags": ["mcp-bridge"]}))
    try:
        yield a, b, provider, pins, served
    finally:
        SLOW_RELEASE.set()
        for h in handles:
            h.stop()
        a.shutdown()
        b.shutdown()


def test_paid_invocation_under_dev_test(paid, tmp_path):
    a, b, provider, pins, served = paid
    typed = []

    def wallet(typed_data_json):
        typed.append(json.loads(typed_data_json))
        return "0x" + "11" * 65

    policy = str(tmp_path / "spend.json")
    allow_network(policy, EVM_ENTRY["network"], EVM_ENTRY["asset"])
    g = Z.CapabilityGateway(b, pins, payment_policy_path=policy, payment_profile="dev_test",
                            payment_signer_address=WALLET, payment_signer=wallet)
    mocked = json.loads(g.invoke(f"{a.node_id}/mocked", '{"n": 1}'))
    assert mocked["status"] == "ok", mocked
    assert (mocked["status"], mocked["text"]) == ("ok", 'served {"n":1}')
    events = [json.loads(e) for e in provider.read_billing()]
    assert [(e["capability"], e["network"], e["amount"]) for e in events] == [(f"{a.node_id}/mocked", "mock:qel", "5")]
    # An EVM price: the Python wallet signs the typed data; the mock backend settles only its own
    # scheme, so the provider refuses the payment and the tool is not served.
    evm = json.loads(g.invoke(f"{a.node_id}/evm", "{}"))
    assert evm["status"] == "transport_error" and "mock facilitator speaks scheme `mock`" in evm["error"], evm
    assert len(typed) == 1 and typed[0]["primaryType"] == "TransferWithAuthorization"
    assert typed[0]["message"]["from"] == WALLET and typed[0]["domain"]["chainId"] == 84532
    assert served == ["mocked"] and len(provider.read_billing()) == 1
    assert json.loads(g.spent_today("mock:qel", "musd"))["spent"] == "5"


def test_paid_invocation_needs_approval_under_production(paid, tmp_path):
    a, b, provider, pins, served = paid
    policy = str(tmp_path / "spend.json")
    g = Z.CapabilityGateway(b, pins, payment_policy_path=policy)
    ag = Z.AsyncCapabilityGateway(b, pins, payment_policy_path=policy)
    cap = f"{a.node_id}/mocked"
    held = json.loads(g.invoke(cap))
    assert held["status"] == "requires_payment_approval" and held["cap_id"] == cap
    assert held["policy_reason"].startswith("mock-network auto-allow requires a dev/test profile")
    assert held["approve_hint"] == f"approve quote {held['quote_id']} via the payments consent API (operator surface)"
    assert served == []
    assert json.loads(awaited(ag, "pending_payments")) == {"pending": [held["quote_id"]], "status": "ok"}
    assert json.loads(g.approve_payment(held["quote_id"]))["changed"] is True
    with open(policy) as f:
        approved = json.load(f)["approvals"]
    done = json.loads(awaited(ag, "invoke", cap))
    assert done["status"] == "ok" and served == ["mocked"]
    # The redeemed quote's approval put back: the payer presents the quote again, and the provider that
    # served it answers with the answer it kept, the tool not run again and nothing paid again.
    with open(policy) as f:
        state = json.load(f)
    state["approvals"] = approved
    with open(policy, "w") as f:
        json.dump(state, f)
    replay = json.loads(g.invoke(cap))
    assert replay["status"] == "ok" and replay["text"] == done["text"], replay
    assert served == ["mocked"]
    assert json.loads(g.spent_today("mock:qel", "musd"))["spent"] == "5"
    assert len(provider.read_billing()) == 1
    # A wallet that fails: the payment is refused with the wallet's text and nothing is served.
    policy2 = str(tmp_path / "spend2.json")
    allow_network(policy2, EVM_ENTRY["network"], EVM_ENTRY["asset"])

    def broken(typed_data_json):
        raise ValueError("locked")

    bad = Z.CapabilityGateway(b, pins, payment_policy_path=policy2, payment_profile="dev_test",
                              payment_signer_address=WALLET, payment_signer=broken)
    refused = json.loads(bad.invoke(f"{a.node_id}/evm"))
    assert refused["status"] != "ok" and "payment signer raised: ValueError: locked" in refused["error"], refused
    assert served == ["mocked"]


def test_payer_past_its_day_limit_holds_one_quote_until_the_limit_is_raised(paid, tmp_path):
    # A payer calling on past its day limit is answered by its own policy, with the one quote held for
    # the capability, never by the provider; once the operator raises max_per_day the next call pays.
    a, b, provider, pins, served = paid
    policy = str(tmp_path / "spend.json")
    with open(policy, "w") as f:
        json.dump({"defaults": {"allowed_networks": ["mock:qel"], "allowed_assets": [], "max_per_day": "5"},
                   "per_capability": {}, "counters": {}, "approvals": {}, "reservations": {}}, f)
    g = Z.CapabilityGateway(b, pins, payment_policy_path=policy, payment_profile="dev_test")
    cap = f"{a.node_id}/mocked"
    assert json.loads(g.invoke(cap))["status"] == "ok"
    held = [json.loads(g.invoke(cap)) for _ in range(200)]
    assert {h["status"] for h in held} == {"requires_payment_approval"}, held[-1]
    assert "over max_per_day 5" in held[0]["policy_reason"], held[0]
    assert len({h["quote_id"] for h in held}) == 1
    assert json.loads(g.pending_payments())["pending"] == [held[0]["quote_id"]]
    with open(policy) as f:
        state = json.load(f)
    state["defaults"]["max_per_day"] = "10"
    with open(policy, "w") as f:
        json.dump(state, f)
    assert json.loads(g.invoke(cap))["status"] == "ok"
    assert served == ["mocked", "mocked"] and len(provider.read_billing()) == 2


def test_cancelled_paid_invoke_leaves_its_payment_to_find(paid, tmp_path):
    a, b, provider, pins, served = paid
    ag = Z.AsyncCapabilityGateway(b, pins, payment_policy_path=str(tmp_path / "spend.json"), payment_profile="dev_test")
    cap = f"{a.node_id}/slow"

    async def cancel_once_running():
        invoke = asyncio.ensure_future(ag.invoke(cap))
        for _ in range(1000):
            if "slow" in served:
                break
            await asyncio.sleep(0.01)
        invoke.cancel()
        with pytest.raises(asyncio.CancelledError):
            await invoke

    asyncio.run(cancel_once_running())
    assert served == ["slow"]
    # Paid once, no answer: once the dropped call has wound down on the mesh's runtime, the gateway
    # names the payment, with the receipt of the pay service.
    eventually(lambda: json.loads(awaited(ag, "unredeemed_payments"))["payments"])
    left = json.loads(awaited(ag, "unredeemed_payments"))
    assert left["status"] == "ok" and [p["cap_id"] for p in left["payments"]] == [cap], left
    quote = left["payments"][0]["quote_id"]
    assert left["payments"][0]["receipt"]["quote_id"] == quote
    billed = [json.loads(e) for e in provider.read_billing()]
    assert [e["quote_id"] for e in billed] == [quote]
    # The next invoke presents that payment instead of paying again. The dropped call's answer never
    # left the provider, so the payment is served once more (the tool runs again, nothing is paid again).
    SLOW_RELEASE.set()
    again = json.loads(awaited(ag, "invoke", cap))
    assert again["status"] == "ok", again
    assert served == ["slow", "slow"] and len(provider.read_billing()) == 1
    assert json.loads(awaited(ag, "unredeemed_payments")) == {"payments": [], "status": "ok"}
    fresh = json.loads(awaited(ag, "invoke", cap))
    assert fresh["status"] == "ok" and len(provider.read_billing()) == 2
