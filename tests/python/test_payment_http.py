"""PaymentHttpClient and AsyncPaymentHttpClient against a stdlib HTTP server on 127.0.0.1: the six
outcomes, the destination policy, the EVM signer callback, the construction checks, and the
interpreter lock released while a fetch waits."""

import asyncio
import base64
import gc
import json
import threading

import pytest

from qel import AsyncPaymentHttpClient, Identity, PaymentHttpClient
from payment_support import EVM_ENTRY, MOCK_ENTRY, SETTLEMENT, ScriptedServer, demand_header, pay_then_serve
from wait_support import nothing_within
from zere_support import releases_lock


@pytest.fixture
def policy(tmp_path):
    return str(tmp_path / "spend.json")


@pytest.fixture
def server_of():
    servers = []

    def make(answer):
        s = ScriptedServer(answer)
        servers.append(s)
        return s

    yield make
    for s in servers:
        s.close()


def loopback(policy, **kw):
    return PaymentHttpClient(policy, payment_profile="dev_test", destination_policy="public_or_loopback", **kw)


def test_construction_refusals(policy):
    with pytest.raises(TypeError):
        PaymentHttpClient()
    with pytest.raises(TypeError):
        PaymentHttpClient(None)
    with pytest.raises(TypeError):
        PaymentHttpClient(policy, identity="not an identity")
    with pytest.raises(TypeError):
        PaymentHttpClient(policy, payment_unsafe_mock_auto_allow=None)
    cases = [
        (dict(destination_policy="public-only"), "unknown destination policy `public-only` \u2014 one of `public_only`"),
        (dict(payment_signer=5, payment_signer_address="0x1"), "payment_signer must be callable: (typed_data_json"),
        (dict(payment_signer=lambda t: "0x"), "payment_signer and payment_signer_address must be provided together"),
        (dict(payment_signer_address="0x1"), "payment_signer and payment_signer_address must be provided together"),
        (dict(payment_profile="Production"), 'unknown payment profile "Production" (expected "production" or "dev_test")'),
    ]
    for kwargs, text in cases:
        for cls in (PaymentHttpClient, AsyncPaymentHttpClient):
            with pytest.raises(ValueError) as e:
                cls(policy, **kwargs)
            assert str(e.value).startswith(text), (kwargs, str(e.value))
    for profile in ("production", "dev_test", "dev-test", "devtest"):
        assert repr(PaymentHttpClient(policy, payment_profile=profile, destination_policy=None)) == "PaymentHttpClient()"
    assert repr(AsyncPaymentHttpClient(policy, identity=Identity.generate())) == "AsyncPaymentHttpClient()"
    with pytest.raises(TypeError):
        PaymentHttpClient(policy).fetch_paid(b"http://127.0.0.1/")


def test_fetched_paid_and_the_destination_policy(policy, server_of):
    plain = server_of(lambda h: (200, {}, b"hello"))
    status, body = loopback(policy).fetch_paid(plain.url + "/x")
    assert (status, body) == ('{"http_status":200,"status":"fetched"}', b"hello")

    paid = server_of(pay_then_serve())
    status, body = loopback(policy).fetch_paid(paid.url + "/paid")
    assert json.loads(status) == {"http_status": 200, "settlement": base64.b64encode(SETTLEMENT).decode(), "status": "paid"}
    assert status.index('"http_status"') < status.index('"settlement"') < status.index('"status"')
    assert body == b"paid content"
    assert [bool(h.get("payment-signature")) for _, h in paid.requests] == [False, True]

    # The default policy reaches no loopback server at all.
    guarded = server_of(pay_then_serve())
    for client in (PaymentHttpClient(policy, payment_profile="dev_test"), PaymentHttpClient(policy, destination_policy=None)):
        status, body = client.fetch_paid(guarded.url + "/paid")
        out = json.loads(status)
        assert out["status"] == "denied" and body == b""
        assert "destination policy (public only) refuses" in out["policy_reason"], out
    assert guarded.requests == []

    # A paid answer without a settlement header.
    bare = server_of(pay_then_serve(settlement=None))
    status, _ = loopback(policy).fetch_paid(bare.url)
    assert status == '{"http_status":200,"settlement":null,"status":"paid"}'


async def _awaited(method, *args):
    return await method(*args)


def test_the_other_outcomes(policy, tmp_path, server_of):
    demand = server_of(pay_then_serve())
    # Production holds a mock-network payment for the operator's approval.
    status, body = PaymentHttpClient(str(tmp_path / "prod.json"), destination_policy="public_or_loopback").fetch_paid(
        demand.url
    )
    held = json.loads(status)
    assert held["status"] == "requires_payment_approval" and body == b""
    assert list(held) == ["approve_hint", "policy_reason", "quote_id", "status"] and held["quote_id"]
    qid = held["quote_id"]
    assert held["approve_hint"] == (
        f'approve quote {qid} with approve_payment("{qid}") on a PaymentHttpClient of this spend-policy file '
        "(pending_payments() lists the held quotes)"
    )
    # The operator approves the held payment through the client; the next fetch pays it.
    prod = PaymentHttpClient(str(tmp_path / "prod.json"), destination_policy="public_or_loopback")
    assert json.loads(prod.pending_payments()) == {"pending": [held["quote_id"]], "status": "ok"}
    waiting = AsyncPaymentHttpClient(str(tmp_path / "prod.json"))
    assert json.loads(asyncio.run(_awaited(waiting.pending_payments))) == {"pending": [held["quote_id"]], "status": "ok"}
    assert json.loads(asyncio.run(_awaited(waiting.approve_payment, "no such quote")))["changed"] is False
    assert json.loads(prod.approve_payment(held["quote_id"])) == {"changed": True, "quote_id": held["quote_id"], "status": "ok"}
    assert json.loads(prod.pending_payments()) == {"pending": [], "status": "ok"}
    assert json.loads(prod.approve_payment("no such quote"))["changed"] is False
    status, body = prod.fetch_paid(demand.url)
    assert json.loads(status)["status"] == "paid", status
    with pytest.raises(TypeError):
        prod.approve_payment(7)

    status, body = loopback(policy).fetch_paid("not a url")
    assert list(json.loads(status)) == ["policy_reason", "status"] and json.loads(status)["status"] == "denied"
    assert json.loads(status)["policy_reason"].startswith("refusing to fetch an unparseable URL `not a url`")

    refusing = server_of(lambda h: (500, {}, b"no") if h.headers.get("payment-signature") else pay_then_serve()(h))
    status, body = loopback(policy).fetch_paid(refusing.url)
    out = json.loads(status)
    assert (out["status"], out["http_status"], list(out)) == ("provider_refused", 500, ["error", "http_status", "status"])

    # Offers this payer has no signer for (EVM, Solana): an outcome, never an exception.
    solana = dict(MOCK_ENTRY, scheme="exact", network="solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp",
                  asset="EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v", extra={"feePayer": "F"})
    for entry in (EVM_ENTRY, solana):
        unpayable = server_of(lambda h, entry=entry: (402, {"payment-required": demand_header(entry)}, b""))
        status, body = loopback(policy).fetch_paid(unpayable.url)
        assert json.loads(status)["status"] in ("denied", "transport_error") and body == b"", status
        assert len(unpayable.requests) == 1

    closed = ScriptedServer(lambda h: (200, {}, b""))
    url = closed.url
    closed.close()
    status, body = loopback(policy).fetch_paid(url)
    assert json.loads(status)["status"] == "transport_error" and '"retryable":' in status and body == b""


def allow_evm(policy):
    """A spend policy that lets real payments on the EVM test network through (the default is deny)."""
    with open(policy, "w") as f:
        json.dump({"defaults": {"allowed_networks": ["eip155:84532"], "allowed_assets": []}, "per_capability": {},
                   "counters": {}, "approvals": {}, "reservations": {}}, f)


def evm_demand_then_serve(seen):
    def answer(h):
        sig = h.headers.get("payment-signature")
        if sig:
            seen.append(json.loads(base64.b64decode(sig)))
            return 200, {}, b"ok"
        return 402, {"payment-required": demand_header(EVM_ENTRY)}, b""

    return answer


def test_evm_signer_gets_the_typed_data_and_its_answer_is_sent(policy, server_of):
    asked, sent = [], []
    allow_evm(policy)
    server = server_of(evm_demand_then_serve(sent))

    def wallet(typed):
        with open("/proc/self/task/%d/comm" % threading.get_native_id()) as f:
            asked.append((typed, f.read().strip()))
        return "abc"

    client = loopback(policy, payment_signer=wallet, payment_signer_address="0xAbC0000000000000000000000000000000000001")
    status, body = client.fetch_paid(server.url)
    assert json.loads(status)["status"] == "paid" and body == b"ok"
    (typed, thread), = asked
    assert thread == "qel-pay-http"  # a thread of the client's own runtime (its blocking pool)
    doc = json.loads(typed)
    assert typed == json.dumps(doc, sort_keys=True, separators=(",", ":"))
    assert list(doc) == ["domain", "message", "primaryType", "types"]
    assert doc["domain"] == {
        "chainId": 84532,
        "name": "USDC",
        "verifyingContract": EVM_ENTRY["asset"],
        "version": "2",
    }
    msg = doc["message"]
    assert msg["from"] == "0xAbC0000000000000000000000000000000000001"
    assert msg["to"] == EVM_ENTRY["payTo"] and msg["value"] == "5"
    assert msg["validAfter"].isdigit() and msg["validBefore"].isdigit()
    assert msg["nonce"].startswith("0x") and len(msg["nonce"]) == 66
    assert doc["primaryType"] == "TransferWithAuthorization"
    assert [f["name"] for f in doc["types"]["TransferWithAuthorization"]] == [
        "from", "to", "value", "validAfter", "validBefore", "nonce"
    ]
    assert list(doc["types"]["EIP712Domain"][0]) == ["name", "type"]
    assert sent[0]["payload"]["signature"] == "abc"


@pytest.mark.parametrize(
    "wallet,prefix",
    [
        (lambda t: b"0xabc", "payment signer must return the 0x-hex signature string: TypeError: "),
        (lambda t: "\ud800", "payment signer must return the 0x-hex signature string: UnicodeEncodeError: "),
        (lambda t: (_ for _ in ()).throw(ValueError("no key")), "payment signer raised: ValueError: no key"),
    ],
)
def test_evm_signer_failures_are_outcomes(policy, server_of, wallet, prefix):
    sent = []
    allow_evm(policy)
    server = server_of(evm_demand_then_serve(sent))
    client = loopback(policy, payment_signer=wallet, payment_signer_address="0x1")
    status, body = client.fetch_paid(server.url)
    assert prefix in status and body == b"" and sent == []


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited")
def test_async_signer_fails_with_the_return_prefix(policy, server_of):
    async def wallet(t):
        return "0x"

    allow_evm(policy)
    server = server_of(evm_demand_then_serve([]))
    status, _ = loopback(policy, payment_signer=wallet, payment_signer_address="0x1").fetch_paid(server.url)
    assert "payment signer must return the 0x-hex signature string: TypeError: " in status


def test_blocking_fetch_lets_other_threads_run(policy, server_of):
    slow = threading.Event()

    def answer(h):
        slow.wait(0.002)
        return 200, {}, b"x"

    server = server_of(answer)
    client = loopback(policy)
    assert releases_lock(lambda: client.fetch_paid(server.url), times=20, patience=5.0)


def test_awaitable_fetch(policy, server_of):
    server = server_of(pay_then_serve())
    blocking = loopback(policy).fetch_paid(server.url)

    async def main():
        client = AsyncPaymentHttpClient(policy, payment_profile="dev_test", destination_policy="public_or_loopback")
        fut = client.fetch_paid(server.url)
        assert isinstance(fut, asyncio.Future)
        first = await fut
        # A client nothing else holds: freeing it while the fetch is pending does not fail the fetch.
        second = await AsyncPaymentHttpClient(
            policy, payment_profile="dev_test", destination_policy="public_or_loopback"
        ).fetch_paid(server.url)
        gc.collect()
        return first, second

    first, second = asyncio.run(main())
    assert json.loads(first[0])["status"] == json.loads(blocking[0])["status"] == "paid"
    assert first[1] == second[1] == blocking[1] == b"paid content"
    # Without a running loop the call raises and starts nothing: no request ever reaches a server of
    # its own (a fetch started before the refusal would still send its GET, and could pay).
    untouched = server_of(pay_then_serve())
    with pytest.raises(RuntimeError):
        AsyncPaymentHttpClient(policy, destination_policy="public_or_loopback").fetch_paid(untouched.url)
    assert nothing_within(0.5, lambda: len(untouched.requests) > 0)


def test_awaitable_fetch_cancelled(policy, server_of):
    release = threading.Event()
    server = server_of(lambda h: (release.wait(5), (200, {}, b"late"))[1])

    async def main():
        client = AsyncPaymentHttpClient(policy, destination_policy="public_or_loopback")
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(client.fetch_paid(server.url), 0.2)
        release.set()
        return await client.fetch_paid(server.url)

    status, body = asyncio.run(main())
    assert json.loads(status)["status"] == "fetched" and body == b"late"


def test_ctrl_c_ends_a_blocked_fetch(policy, server_of):
    import os
    import signal
    import time

    release = threading.Event()
    server = server_of(lambda h: (release.wait(10), (200, {}, b"late"))[1])
    client = loopback(policy)
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        t0 = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            client.fetch_paid(server.url)
        assert time.monotonic() - t0 < 1.3
    finally:
        signal.signal(signal.SIGINT, previous)
        release.set()
    # The client serves the next fetch.
    assert json.loads(client.fetch_paid(server.url)[0])["status"] == "fetched"


def test_the_default_cap_the_request_time_out_and_an_unread_body(policy, server_of):
    big = dict(MOCK_ENTRY, amount="100001")
    # No max_per_call in the policy: the default cap per call holds the demand for approval; the
    # caller can set its own or remove it.
    capped = server_of(pay_then_serve(entries=(big,)))
    out = json.loads(loopback(policy).fetch_paid(capped.url)[0])
    assert out["status"] == "requires_payment_approval", out
    assert "exceeds the default per-call cap 100000" in out["policy_reason"], out
    assert json.loads(loopback(policy, max_per_call=200000).fetch_paid(capped.url)[0])["status"] == "paid"
    assert json.loads(loopback(policy, max_per_call=None).fetch_paid(capped.url)[0])["status"] == "paid"
    assert json.loads(loopback(policy, max_per_call=10).fetch_paid(capped.url)[0])["status"] == (
        "requires_payment_approval")
    with pytest.raises(ValueError, match="request_timeout_ms must be positive"):
        loopback(policy, request_timeout_ms=0)

    # A paid answer that settles and then never finishes its body: the request time-out ends it,
    # the outcome is paid with the body's error, and the retry presents the same payment.
    stalled = threading.Event()

    def answer(h):
        if h.headers.get("payment-signature") and not stalled.is_set():
            h.send_response(200)
            h.send_header("payment-response", base64.b64encode(SETTLEMENT).decode())
            h.send_header("Content-Length", "100")
            h.end_headers()
            h.wfile.write(b"partial")
            h.wfile.flush()
            stalled.wait(5)
            h.close_connection = True
            raise ConnectionError("the body never finishes")
        return pay_then_serve()(h)

    slow = server_of(answer)
    try:
        out = json.loads(loopback(policy, request_timeout_ms=500).fetch_paid(slow.url)[0])
    finally:
        stalled.set()
    assert out["status"] == "paid" and "reading the paid response body" in out["body_error"], out
    assert out["settlement"] == base64.b64encode(SETTLEMENT).decode()
    status, body = loopback(policy).fetch_paid(slow.url)
    assert json.loads(status)["status"] == "paid" and body == b"paid content"
    sent = [h["payment-signature"] for _, h in slow.requests if h.get("payment-signature")]
    assert len(sent) == 2 and sent[0] == sent[1]
