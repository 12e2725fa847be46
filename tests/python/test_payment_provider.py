"""build_pricing_terms, PaymentProvider (construction, backends, the served payment services,
pricing_terms) and read_billing over billing logs written line by line."""

import base64
import json
import threading

import pytest

from qel import Identity, PaymentProvider, build_pricing_terms
from payment_support import MOCK_ENTRY, EVM_ENTRY, ScriptedServer, b64, billing_event, canonical
from zere_support import node, releases_lock

PROVIDER = bytes(range(32))
MOCK_WARNING = (
    "WARNING: PaymentProvider is using the MOCK facilitator. Quotes are signed, billing events are emitted, and "
    "tools are served \u2014 but NO VALUE MOVES. Development and conformance only.\n"
)


def reqs(*entries):
    return json.dumps(list(entries))


def test_pricing_terms_are_canonical_and_repeatable():
    terms = build_pricing_terms(PROVIDER, "cap/echo", reqs(MOCK_ENTRY, EVM_ENTRY))
    assert terms == build_pricing_terms(list(PROVIDER), "cap/echo", reqs(MOCK_ENTRY, EVM_ENTRY))
    doc = json.loads(terms)
    assert terms == canonical(doc) and terms.startswith('{"accepts":[')
    assert list(doc) == ["accepts", "asset_registry", "capability", "object", "provider"]
    assert (doc["object"], doc["provider"], doc["capability"]) == ("qel.pricing.terms@1", PROVIDER.hex(), "cap/echo")
    assert list(doc["asset_registry"]) == ["hash", "version"] and doc["asset_registry"]["version"] == "qel-default-1"
    decoded = [base64.b64decode(a).decode() for a in doc["accepts"]]
    assert [json.loads(d)["scheme"] for d in decoded] == ["mock", "exact"]
    assert list(json.loads(decoded[1])) == ["scheme", "network", "amount", "asset", "payTo", "maxTimeoutSeconds", "extra"]
    assert decoded[0] == json.dumps(MOCK_ENTRY, separators=(",", ":"))

    # Member order, white space, an unknown member and the old amount name do not change the terms.
    shuffled = '  [ {"maxTimeoutSeconds": 60, "payTo": "provider-1", "note": 1, "asset": "musd",\n' \
               '     "maxAmountRequired": "5", "network": "mock:qel", "scheme": "mock"} ]  '
    assert build_pricing_terms(PROVIDER, "c", shuffled) == build_pricing_terms(PROVIDER, "c", reqs(MOCK_ENTRY))
    other = json.loads(build_pricing_terms(bytes(32), "c", reqs(MOCK_ENTRY)))
    mine = json.loads(build_pricing_terms(PROVIDER, "c", reqs(MOCK_ENTRY)))
    assert other["provider"] != mine["provider"] and other["asset_registry"]["hash"] != mine["asset_registry"]["hash"]
    assert json.loads(build_pricing_terms(PROVIDER, "", reqs(MOCK_ENTRY)))["capability"] == ""
    production = json.loads(build_pricing_terms(PROVIDER, "c", reqs(dict(EVM_ENTRY, network="eip155:8453",
        asset="0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913", extra={"name": "USD Coin", "version": "2"})), production_registry=True))
    assert production["asset_registry"]["version"] == "qel-production-1"


@pytest.mark.parametrize(
    "args,exc,text",
    [
        ((PROVIDER[:31], "c", reqs(MOCK_ENTRY)), ValueError, "provider_entity_id must be 32 bytes (got 31)"),
        ((PROVIDER.hex(), "c", reqs(MOCK_ENTRY)), TypeError, None),
        ((PROVIDER, "c", reqs(MOCK_ENTRY), 1), TypeError, None),
        ((PROVIDER, "c", "[]"), ValueError,
         "at least one payment requirement is required \u2014 an empty accepts[] prices nothing"),
        ((PROVIDER, "c", "{}"), ValueError, "requirements_json must be a JSON array of x402 PaymentRequirements objects: "),
        ((PROVIDER, "c", "[1]"), ValueError, "requirements_json must be a JSON array of x402 PaymentRequirements objects: "),
        ((PROVIDER, "c", reqs(MOCK_ENTRY) + "x"), ValueError,
         "requirements_json must be a JSON array of x402 PaymentRequirements objects: "),
        ((PROVIDER, "c", reqs(dict(MOCK_ENTRY, maxTimeoutSeconds=0))), ValueError, "author payment requirement: "),
        ((PROVIDER, "c", reqs(MOCK_ENTRY), True), ValueError, "payment requirement is not in the selected registry: "),
    ],
)
def test_pricing_terms_refusals(args, exc, text):
    with pytest.raises(exc) as e:
        build_pricing_terms(*args)
    if text:
        assert str(e.value).startswith(text), str(e.value)


@pytest.fixture
def mesh():
    z = node()
    z.start()
    yield z
    z.shutdown()


def test_provider_backends(mesh, tmp_path, capfd):
    state = str(tmp_path / "state.json")
    for kwargs in ({}, {"facilitator_auth_token": "secret"}):
        with pytest.raises(ValueError, match="^PaymentProvider: no settlement backend configured"):
            PaymentProvider(mesh, state, **kwargs)
    with pytest.raises(ValueError, match="^PaymentProvider: pass either facilitator_url or unsafe_dev_mock"):
        PaymentProvider(mesh, state, facilitator_url="https://f.example", unsafe_dev_mock_facilitator=True)
    with pytest.raises(ValueError) as e:
        PaymentProvider(mesh, state, facilitator_url="http://10.0.0.5/x")
    assert str(e.value).startswith("PaymentProvider facilitator: facilitator Protocol (retryable=false): facilitator ")
    assert capfd.readouterr().err == ""
    with pytest.raises(TypeError):
        PaymentProvider("mesh", state, unsafe_dev_mock_facilitator=True)
    with pytest.raises(TypeError):
        PaymentProvider(mesh, state, unsafe_dev_mock_facilitator=1)

    mock = PaymentProvider(mesh, state, unsafe_dev_mock_facilitator=True)
    assert capfd.readouterr().err == MOCK_WARNING
    assert mock.registry_version == "qel-default-1"
    assert mock.provider_entity_id == mesh.entity_id and mock.provider_entity_id is not mock.provider_entity_id
    # One provider per node: the payment services are taken until it goes.
    with pytest.raises(RuntimeError, match="^serve payments: "):
        PaymentProvider(mesh, state, unsafe_dev_mock_facilitator=True)
    del mock
    real = PaymentProvider(mesh, state, facilitator_url="http://127.0.0.1:8080/")
    assert real.registry_version == "qel-production-1"
    del real
    # Where a lost settle answer is looked up: one URL, or one per network.
    # Plain http to any host: only a public eth_call goes there, no credential.
    for chain in ("http://127.0.0.1:8545", "http://10.1.2.3:8545/",
                  {"eip155:8453": "http://127.0.0.1:8545", "eip155:84532": "https://x.example"}):
        real = PaymentProvider(mesh, state, facilitator_url="http://127.0.0.1:8080/", chain_rpc_url=chain)
        del real
    for chain, text in (
        ({"solana:mainnet": "http://127.0.0.1:8545"}, "^PaymentProvider chain_rpc_url: `solana:mainnet` is not an eip155"),
        ("ftp://127.0.0.1/", "^PaymentProvider chain_rpc_url "),
    ):
        with pytest.raises(ValueError, match=text):
            PaymentProvider(mesh, state, facilitator_url="http://127.0.0.1:8080/", chain_rpc_url=chain)
    with pytest.raises(TypeError, match="chain_rpc_url must be a URL \\(str\\) or a dict .*, not int"):
        PaymentProvider(mesh, state, facilitator_url="http://127.0.0.1:8080/", chain_rpc_url=8545)
    # A testnet sale behind a real facilitator quotes under the registry with the test networks.
    testnet = PaymentProvider(mesh, state, facilitator_url="http://127.0.0.1:8080/", test_networks=True)
    assert testnet.registry_version == "qel-default-1"
    del testnet

    gone = node()
    gone.shutdown()
    capfd.readouterr()
    with pytest.raises(RuntimeError, match="^ZereNode has been shut down$"):
        PaymentProvider(gone, state, unsafe_dev_mock_facilitator=True)
    assert capfd.readouterr().err == ""


def test_provider_pricing_terms(mesh, tmp_path):
    mock = PaymentProvider(mesh, str(tmp_path / "s.json"), unsafe_dev_mock_facilitator=True)
    assert mock.pricing_terms("echo", reqs(MOCK_ENTRY)) == build_pricing_terms(
        mock.provider_entity_id, "echo", reqs(MOCK_ENTRY), production_registry=False
    )
    with pytest.raises(ValueError, match="^at least one payment requirement"):
        mock.pricing_terms("echo", "[]")
    del mock

    base = dict(EVM_ENTRY, network="eip155:8453", asset="0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913",
                extra={"name": "USD Coin", "version": "2"})
    supported = json.dumps({"kinds": [{"x402Version": 2, "scheme": "exact", "network": "eip155:1"}]}).encode()
    slow = threading.Event()

    def answer(h):
        slow.wait(0.002)
        return (200, {"content-type": "application/json"}, supported) if h.path == "/supported" else (404, {}, b"")

    server = ScriptedServer(answer)
    try:
        real = PaymentProvider(mesh, str(tmp_path / "s.json"), facilitator_url=server.url + "/")
        with pytest.raises(ValueError) as e:
            real.pricing_terms("echo", reqs(base))
        assert str(e.value).startswith(
            "engine state inconsistent: the settlement backend does not settle (exact, eip155:8453)"
        ), str(e.value)
        assert str(e.value).endswith("It offers: [(exact, eip155:1)]")
        assert [p for p, _ in server.requests] == ["/supported"]
        # The facilitator is asked without the interpreter lock held.
        def ask():
            with pytest.raises(ValueError):
                real.pricing_terms("echo", reqs(base))

        assert releases_lock(ask, times=10, patience=5.0)
    finally:
        server.close()


def test_read_billing(mesh, tmp_path):
    log = tmp_path / "billing.jsonl"
    provider = PaymentProvider(mesh, str(tmp_path / "s.json"), billing_log_path=str(log), unsafe_dev_mock_facilitator=True)
    assert provider.read_billing() == []

    payee, payer = Identity.generate(), Identity.generate().entity_id
    full = billing_event(payee, payer, "7/echo", "q1", amount=2**100, occurred_at_ns=2**63,
                         invocation_id="inv", transaction="0xabc", verification_ref="v1", zeta={"b": 1, "a": [None]},
                         alpha="x\"\u00e9")
    small = billing_event(payee, payer, "7/echo", "q2")
    again = dict(full, extra_note="a later copy")
    again["signature"] = payee.sign(canonical({k: v for k, v in again.items() if k != "signature"}).encode()).hex()

    def write(*lines, end="\n"):
        log.write_text("\n".join(lines) + end, encoding="utf-8")

    write(canonical(full), "", canonical(small), canonical(again))
    first, second = provider.read_billing()
    order = ["object", "billing_event_id", "idempotency_key", "capability", "invocation_id", "quote_id",
             "transaction", "verification_ref", "payer", "payee", "network", "asset", "amount", "occurred_at_ns",
             "signature", "alpha", "zeta"]
    assert list(json.loads(first)) == order and json.loads(first)["amount"] == str(2**100)
    assert ('"occurred_at_ns":%d,' % 2**63) in first and '"alpha":"x\\"\u00e9"' in first
    assert list(json.loads(second)) == [k for k in order if k not in
                                        ("invocation_id", "transaction", "verification_ref", "alpha", "zeta")]
    assert '"occurred_at_ns":1,' in second and '"amount":"1000"' in second
    assert json.loads(first) == full and " " not in second
    assert releases_lock(provider.read_billing, times=50, patience=5.0)

    # An append still being written (no line feed yet) is not read; a broken line is, with its number.
    write(canonical(small), canonical(full)[:40], end="")
    assert [json.loads(t)["quote_id"] for t in provider.read_billing()] == ["q2"]
    write("", "", "{\"object\":1}", canonical(small))
    with pytest.raises(RuntimeError) as e:
        provider.read_billing()
    assert str(e.value).startswith("read billing log: billing log at %s holds an invalid record (line 3): " % log)
    forged = dict(small, amount="2")
    write(canonical(forged))
    with pytest.raises(RuntimeError, match=r"\(line 1\)"):
        provider.read_billing()
    write("")
    assert provider.read_billing() == []

    del provider
    without = PaymentProvider(mesh, str(tmp_path / "s.json"), unsafe_dev_mock_facilitator=True)
    for _ in range(2):
        with pytest.raises(ValueError, match="^no billing log configured"):
            without.read_billing()


def test_frozen_quotes_are_listed_for_the_operator(mesh, tmp_path):
    state = tmp_path / "s.json"
    provider = PaymentProvider(mesh, str(state), unsafe_dev_mock_facilitator=True)
    assert provider.frozen_quotes() == []
    with pytest.raises(TypeError):
        provider.frozen_quotes(1)
    del provider
    # A state holding one frozen quote (a settle asked, its answer lost, no chain to ask) and one served.
    auth = {"from": "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf", "to": EVM_ENTRY["payTo"], "value": "5",
            "validAfter": "0", "validBefore": "1767225720", "nonce": "0x" + "e" * 64}
    payload = {"x402Version": 2, "accepted": EVM_ENTRY, "payload": {"signature": "0x01", "authorization": auth}}

    def record(frozen, settle_started_ns=None):
        r = {"idempotency_key": "k", "payload_hash": "h", "capability": "7/echo", "caller_hex": "ab" * 32,
             "requirements_b64": b64(json.dumps(EVM_ENTRY).encode()), "payload_b64": b64(json.dumps(payload).encode()),
             "expires_at_ns": 1, "in_flight": False, "in_flight_since_ns": None, "frozen": frozen, "served": False,
             "redeemed": False, "chain": [], "billing": None, "billing_published": False}
        if settle_started_ns:
            r["settle_started_ns"] = settle_started_ns
        return r

    reason = "settlement interrupted and not confirmed: invalid_exact_evm_payload_authorization_valid_before"
    state.write_text(json.dumps({"consumed": {}, "consumed_transactions": {},
                                 "quotes": {"q1": record(reason, 5), "q2": record(None)}}))
    provider = PaymentProvider(mesh, str(state), unsafe_dev_mock_facilitator=True)
    [text] = provider.frozen_quotes()
    listed = json.loads(text)
    assert listed.pop("what_to_do").startswith("nothing serves against this quote any more.")
    assert listed == {"quote_id": "q1", "capability": "7/echo", "payer": "ab" * 32, "frozen": reason,
                      "settle_asked": True, "network": EVM_ENTRY["network"], "asset": EVM_ENTRY["asset"],
                      "amount": "5", "authorization": {"from": auth["from"], "nonce": auth["nonce"],
                                                       "token": EVM_ENTRY["asset"], "valid_before": 1767225720}}


async def priced_tool(name, args_json):
    CALLED.append(name)
    return "served " + name


CALLED = []


def test_publish_paid_tools_refusals(mesh, tmp_path):
    provider = PaymentProvider(mesh, str(tmp_path / "s.json"), unsafe_dev_mock_facilitator=True)
    terms = provider.pricing_terms("a", reqs(MOCK_ENTRY))
    tools = [("a", None, "{}"), ("b", "the b tool", "{}"), ("c", None, "{}")]
    cases = [
        (dict(tools=[], pricing={}), ValueError, "publish_paid_tools requires a non-empty pricing map (tool name -> "
         "qel.pricing.terms@1 JSON from build_pricing_terms); use QelZere.publish_tools for free tools"),
        (dict(tools=tools, pricing={"a": terms, "c": terms}), ValueError,
         'publish_paid_tools: ["b"] have no pricing entry (would publish free) \u2014 every tool needs a '
         "qel.pricing.terms@1 entry keyed by its name, or use QelZere.publish_tools for free tools"),
        (dict(tools=tools + [("b", None, "{}"), ('q"', None, "{}")], pricing={"a": terms}), ValueError,
         'publish_paid_tools: ["b", "c", "b", "q\\""] have no pricing entry'),
        (dict(tools="abc", pricing={"a": terms}), TypeError, "Can't extract `str` to `Vec`"),
        (dict(tools=tools, pricing=[("a", terms)]), TypeError, None),
        (dict(tools=tools, pricing={"a": 1}), TypeError, None),
        (dict(tools=[("a", None, "{}")], pricing={"a": terms}, owner_origin=-1), OverflowError, None),
        (dict(tools=[("a", None, "{x")], pricing={"a": terms}), ValueError, "tool `a`: input_schema is not valid JSON: "),
        (dict(tools=[("a", None, "{}")], pricing={"a": terms, "zz": terms}), RuntimeError,
         "publish_tools failed: pricing keys matched no discovered tool: "),
    ]
    for kwargs, exc, text in cases:
        with pytest.raises(exc) as e:
            provider.publish_paid_tools(callback=priced_tool, **kwargs)
        if text:
            assert str(e.value).startswith(text), (kwargs, str(e.value))
    assert json.loads(mesh.list_tools()) == []

    class Terms(dict):
        pass

    h = provider.publish_paid_tools([("a", None, "{}")], priced_tool, Terms(a=terms))
    rows = json.loads(mesh.list_tools())
    assert [(r["tool_id"], r["version"], r["pricing_terms"]) for r in rows] == [("a", "0", terms)]
    h.withdraw()
    assert releases_lock(lambda: provider.publish_paid_tools([("a", None, "{}")], priced_tool, {"a": terms}).stop(),
                         times=5, patience=5.0)


def test_a_priced_tool_runs_only_behind_the_gate(tmp_path):
    from qel import ZereRpc, RpcServerError
    from zere_support import pair

    a, b = pair()
    try:
        provider = PaymentProvider(a, str(tmp_path / "s.json"), unsafe_dev_mock_facilitator=True)
        terms = provider.pricing_terms("echo", reqs(MOCK_ENTRY))
        h = provider.publish_paid_tools([("echo", None, "{}")], priced_tool, {"echo": terms}, allow_any_caller=True)
        CALLED.clear()
        with pytest.raises(RpcServerError) as e:
            ZereRpc(b).call(a.node_id, "echo", b"{}")
        assert str(e.value).endswith("message=paid tool invoked without a payment quote header"), str(e.value)
        assert CALLED == []
        h.stop()
    finally:
        b.shutdown()
        a.shutdown()


def test_a_payment_over_the_mesh_is_billed_once(tmp_path):
    from qel import RpcServerError, ZereRpc
    from payment_support import pay_over_mesh
    from zere_support import connect_pair

    # The payer is b's own identity: the quote service quotes a caller only to the peer that is it.
    seed = bytes(range(7, 39))
    a, b = node(), node(identity_seed=seed)
    connect_pair(a, b)
    a.start()
    b.start()
    try:
        log = tmp_path / "billing.jsonl"
        provider = PaymentProvider(a, str(tmp_path / "s.json"), billing_log_path=str(log),
                                   unsafe_dev_mock_facilitator=True)
        terms = provider.pricing_terms("echo", reqs(MOCK_ENTRY))
        h = provider.publish_paid_tools([("echo", None, "{}")], priced_tool, {"echo": terms}, allow_any_caller=True)
        capability = "%d/echo" % a.node_id
        with pytest.raises(RpcServerError, match="quote request names a caller other than the peer that sent it"):
            pay_over_mesh(ZereRpc(b), a.node_id, provider.provider_entity_id, Identity.generate(), capability)
        payer = Identity.from_seed(seed)
        answer = pay_over_mesh(ZereRpc(b), a.node_id, provider.provider_entity_id, payer, capability)
        assert answer["status"] == "served", answer
        events = provider.read_billing()
        assert len(events) == 1
        event = json.loads(events[0])
        assert event == json.loads(answer["billing_event"])
        assert (event["payer"], event["payee"]) == (payer.entity_id.hex(), a.entity_id.hex())
        assert (event["capability"], event["network"], event["amount"]) == ("%d/echo" % a.node_id, "mock:qel", "5")
        # Withdrawn, the tool's terms go with it: it is quoted no more and nothing more is billed.
        h.stop()
        with pytest.raises(RpcServerError, match="no pricing terms for"):
            pay_over_mesh(ZereRpc(b), a.node_id, provider.provider_entity_id, payer, capability)
        assert len(provider.read_billing()) == 1
    finally:
        b.shutdown()
        a.shutdown()
