"""Helpers of the payment tests: a small BLAKE3 (inputs of one chunk, plain hash mode) and signed
billing events built the way a provider's engine writes them, so that billing logs can be made
line by line; a stdlib HTTP server with a script of answers."""

import base64
import json
import struct
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

_IV = (0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19)
_PERM = (2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8)
_M32 = 0xFFFFFFFF
_CHUNK_START, _CHUNK_END, _ROOT = 1, 2, 8


def _rotr(x, n):
    return ((x >> n) | (x << (32 - n))) & _M32


def _g(s, a, b, c, d, x, y):
    s[a] = (s[a] + s[b] + x) & _M32
    s[d] = _rotr(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & _M32
    s[b] = _rotr(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b] + y) & _M32
    s[d] = _rotr(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & _M32
    s[b] = _rotr(s[b] ^ s[c], 7)


def _compress(cv, block, block_len, flags):
    m = list(struct.unpack("<16I", block))
    s = list(cv) + list(_IV[:4]) + [0, 0, block_len, flags]
    for r in range(7):
        _g(s, 0, 4, 8, 12, m[0], m[1])
        _g(s, 1, 5, 9, 13, m[2], m[3])
        _g(s, 2, 6, 10, 14, m[4], m[5])
        _g(s, 3, 7, 11, 15, m[6], m[7])
        _g(s, 0, 5, 10, 15, m[8], m[9])
        _g(s, 1, 6, 11, 12, m[10], m[11])
        _g(s, 2, 7, 8, 13, m[12], m[13])
        _g(s, 3, 4, 9, 14, m[14], m[15])
        if r < 6:
            m = [m[i] for i in _PERM]
    return [s[i] ^ s[i + 8] for i in range(8)]


def blake3(data: bytes) -> bytes:
    """BLAKE3-256 of at most 1024 bytes (one chunk: its last block is the root)."""
    assert len(data) <= 1024, "one chunk only"
    blocks = [data[i : i + 64] for i in range(0, len(data), 64)] or [b""]
    cv = list(_IV)
    for i, block in enumerate(blocks):
        flags = (_CHUNK_START if i == 0 else 0) | (_CHUNK_END | _ROOT if i == len(blocks) - 1 else 0)
        cv = _compress(cv, block.ljust(64, b"\0"), len(block), flags)
    return struct.pack("<8I", *cv)


def hash_fields_hex(tag: str, fields) -> str:
    data = tag.encode()
    for f in fields:
        f = f.encode() if isinstance(f, str) else f
        data += struct.pack("<Q", len(f)) + f
    return blake3(data).hex()


def canonical(value) -> str:
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def billing_event(payee, payer_id: bytes, capability: str, quote_id: str, amount=1000, occurred_at_ns=1, **optional):
    """A billing event signed by `payee` (an Identity), as a dict; `optional` adds invocation_id,
    transaction, verification_ref or any further member."""
    key = hash_fields_hex("qel.payments.idempotency@1", [payer_id, payee.entity_id, capability, quote_id])
    event = {
        "object": "qel.billing.event@1",
        "billing_event_id": blake3(b"qel.billing.event@1.id" + key.encode()).hex(),
        "idempotency_key": key,
        "capability": capability,
        "quote_id": quote_id,
        "payer": payer_id.hex(),
        "payee": payee.entity_id.hex(),
        "network": "mock:qel",
        "asset": "musd",
        "amount": str(amount),
        "occurred_at_ns": occurred_at_ns,
    }
    event.update(optional)
    event["signature"] = payee.sign(canonical(event).encode()).hex()
    return event


MOCK_ENTRY = {
    "scheme": "mock",
    "network": "mock:qel",
    "amount": "5",
    "asset": "musd",
    "payTo": "provider-1",
    "maxTimeoutSeconds": 60,
}
EVM_ENTRY = {
    "scheme": "exact",
    "network": "eip155:84532",
    "amount": "5",
    "asset": "0x036CbD53842c5426634e7929541eC2318f3dCF7e",
    "payTo": "0x1111111111111111111111111111111111111111",
    "maxTimeoutSeconds": 60,
    "extra": {"name": "USDC", "version": "2"},
}
SETTLEMENT = b'{"success":true,"transaction":"0xabc","network":"mock:qel"}'


def demand_header(*entries) -> str:
    doc = {"x402Version": 2, "accepts": list(entries)}
    return base64.b64encode(json.dumps(doc).encode()).decode()


class ScriptedServer:
    """A loopback HTTP server; `answer(handler)` gives (status, headers, body) for each request. The
    requests' paths and headers are kept in `requests`."""

    def __init__(self, answer):
        self.requests = []
        outer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                outer.requests.append((self.path, dict(self.headers.items())))
                status, headers, body = answer(self)
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.httpd.server_address[1]

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def pay_then_serve(body=b"paid content", settlement=SETTLEMENT, entries=(MOCK_ENTRY,)):
    """The x402 server's script: 402 with the demand until a payment comes, then 200."""

    def answer(h):
        if h.headers.get("payment-signature"):
            headers = {"payment-response": base64.b64encode(settlement).decode()} if settlement else {}
            return 200, headers, body
        return 402, {"payment-required": demand_header(*entries)}, b""

    return answer


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def pay_over_mesh(rpc, provider_node, provider_id: bytes, payer, capability: str, entry=MOCK_ENTRY):
    """A payer's side of the provider's two services, done by hand over ZereRpc: a signed quote request
    for `entry` (sent as our writer's bytes of it), then a mock payment of the quote. `payer` signs the
    request and must be the identity of the node `rpc` sends from (the provider quotes no one else).
    Returns the pay service's answer as a dict."""
    import os
    import time

    template = json.dumps(entry, separators=(",", ":")).encode()
    now = time.time_ns()
    request = {
        "object": "qel.payment.quote_request@1",
        "provider": provider_id.hex(),
        "caller": payer.entity_id.hex(),
        "capability": capability,
        "template_hash": blake3(template).hex(),
        "issued_at_ns": now,
        "expires_at_ns": now + 30_000_000_000,
        "nonce": os.urandom(16).hex(),
    }
    request["signature"] = payer.sign(canonical(request).encode()).hex()
    quoted = json.loads(rpc.call(provider_node, "qel.payments.quote.v1", json.dumps(
        {"request_b64": b64(canonical(request).encode()), "template_b64": b64(template)}).encode()))
    quote = base64.b64decode(quoted["quote_b64"])
    payment = {"x402Version": 2, "accepted": entry,
               "payload": {"mock_authorization": payer.entity_id.hex(), "nonce": json.loads(quote)["quote_id"]}}
    return json.loads(rpc.call(provider_node, "qel.payments.pay.v1", json.dumps(
        {"quote_b64": quoted["quote_b64"], "payload_b64": b64(json.dumps(payment).encode())}).encode()))
