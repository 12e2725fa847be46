"""A paid HTTP fetch (x402 over HTTP 402): this script starts a small local server that sells one
page, then buys it with a PaymentHttpClient.

The server answers a plain GET with 402 and an x402 v2 `PAYMENT-REQUIRED` header (base64 of a JSON
document whose `accepts` lists what it takes), and a GET that carries a `PAYMENT-SIGNATURE` header
with 200, the page and a `PAYMENT-RESPONSE` settlement. It prices the page on the mock registry's
valueless test network: network "mock:qel", asset "musd" (scheme "mock"), which needs no signer and
no facilitator. An "exact" offer on an EVM network ("eip155:84532", Base Sepolia USDC) needs a signer
(payment_signer_address= and payment_signer=, a callable that signs EIP-712 typed data).

The spend-policy file is the client's whole gate for what it pays: its limits, the day counters, the
operator's approvals and the reservations. This script writes the limits; the client keeps the rest.

Run with PYTHONPATH=<build>/python: python3 examples/payments_http.py
"""

import base64
import json
import os
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from qel import PaymentHttpClient

OFFER = {"scheme": "mock", "network": "mock:qel", "amount": "5", "asset": "musd", "payTo": "shop-1",
         "maxTimeoutSeconds": 60}
paid_headers = []


class Shop(BaseHTTPRequestHandler):
    def do_GET(self):
        payment = self.headers.get("payment-signature")
        if payment is None:
            demand = {"x402Version": 2, "accepts": [OFFER]}
            self.send_response(402)
            self.send_header("payment-required", base64.b64encode(json.dumps(demand).encode()).decode())
            self.send_header("content-length", "0")
            self.end_headers()
            return
        paid_headers.append(payment)
        payload = json.loads(base64.b64decode(payment))
        # A real server hands the payment to its facilitator to verify and settle; this one takes the
        # mock payment as it is and reports a settlement.
        settlement = {"success": True, "transaction": "mock:tx-%d" % len(paid_headers), "network": "mock:qel",
                      "amount": payload["accepted"]["amount"]}
        body = b"the page you paid for"
        self.send_response(200)
        self.send_header("payment-response", base64.b64encode(json.dumps(settlement).encode()).decode())
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Shop)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/page" % server.server_address[1]
    with tempfile.TemporaryDirectory() as tmp:
        policy = os.path.join(tmp, "spend.json")
        with open(policy, "w") as f:
            # Amounts are strings of atomic units; a network must be listed before it is paid (the
            # mock one pays without approval only under the dev_test profile).
            json.dump({"defaults": {"max_per_call": "100", "max_per_day": "1000",
                                    "allowed_networks": ["mock:qel"], "allowed_assets": []},
                       "per_capability": {}, "counters": {}, "approvals": {}, "reservations": {}}, f)
        client = PaymentHttpClient(policy, payment_profile="dev_test", destination_policy="public_or_loopback")
        print("server offers: %s %s on %s" % (OFFER["amount"], OFFER["asset"], OFFER["network"]))
        status, body = client.fetch_paid(url)
        outcome = json.loads(status)
        print("fetch: %s, http %d, body %r" % (outcome["status"], outcome["http_status"], body.decode()))
        settlement = json.loads(base64.b64decode(outcome["settlement"]))
        print("settlement: %s on %s" % (settlement["transaction"], settlement["network"]))
        print("requests that carried a payment: %d" % len(paid_headers))
        with open(policy) as f:
            counters = json.load(f)["counters"]
        print("spent today: %s" % ", ".join("%s = %s" % (k.split("|", 1)[1], v) for k, v in counters.items()))
    server.shutdown()


if __name__ == "__main__":
    main()
