"""A paid tool over the mesh: node A sells a tool through a PaymentProvider; node B calls it through a
CapabilityGateway that pays for it; the provider's billing line is read back.

The provider settles with the development facilitator (unsafe_dev_mock_facilitator=True), which
settles only the mock registry's valueless test network: network "mock:qel", asset "musd", scheme
"mock". The tool's price is one accepts[] entry in those names, turned into signed pricing terms by
`pricing_terms`.

The gateway pays under its spend-policy file (payment_policy_path=, written below) and the
"dev_test" profile, which lets a listed mock network pay without an operator's approval; the
"production" profile (the default) holds every payment for approval. A mock price needs no signer;
an "exact" price on an EVM network ("eip155:84532", Base Sepolia USDC; "eip155:8453", Base USDC)
needs payment_signer_address= and payment_signer= (a callable that gets the EIP-712 typed data as
JSON and returns the 65-byte signature as 0x-hex). The signer below is configured to show the form;
the mock price never calls it.

Run with PYTHONPATH=<build>/python: python3 examples/payments_mesh.py
"""

import json
import os
import tempfile
import threading
import time

from qel import CapabilityGateway, PaymentProvider, PinStore, QelZere

PSK = os.environ.get("QEL_MESH_PSK", "5a" * 32)
PRICE = {"scheme": "mock", "network": "mock:qel", "amount": "5", "asset": "musd", "payTo": "provider-1",
         "maxTimeoutSeconds": 60}


def wallet(typed_data_json):
    raise RuntimeError("not asked: the mock price needs no signature")


async def tools(name, args_json):
    return "forecast for %s: sunny" % json.loads(args_json)["city"]


def connect(a, b):
    # b accepts a's handshake while a dials it.
    t = threading.Thread(target=b.accept, args=(a.node_id,))
    t.start()
    a.connect(b.local_addr, b.public_key, b.node_id)
    t.join()


def main():
    with tempfile.TemporaryDirectory() as tmp, QelZere("127.0.0.1:0", PSK) as a, QelZere("127.0.0.1:0", PSK) as b:
        connect(a, b)
        a.start()
        b.start()

        # A: the provider, its engine state and billing log in files of its own.
        provider = PaymentProvider(a, os.path.join(tmp, "provider-state.json"),
                                   billing_log_path=os.path.join(tmp, "billing.jsonl"),
                                   unsafe_dev_mock_facilitator=True)
        terms = provider.pricing_terms("weather", json.dumps([PRICE]))
        schema = json.dumps({"type": "object", "required": ["city"], "properties": {"city": {"type": "string"}}})
        published = provider.publish_paid_tools([("weather", "Today's forecast", schema)], tools,
                                                {"weather": terms}, allow_any_caller=True)
        capability = "%d/weather" % a.node_id
        print("A sells %s for %s %s on %s" % (capability, PRICE["amount"], PRICE["asset"], PRICE["network"]))

        # B: the operator approves the tool in B's pin store, and lists the networks B may pay on.
        pins = os.path.join(tmp, "pins.json")
        PinStore(pins).approve(capability)
        policy = os.path.join(tmp, "spend.json")
        with open(policy, "w") as f:
            json.dump({"defaults": {"max_per_call": "100", "max_per_day": "1000",
                                    "allowed_networks": ["mock:qel", "eip155:84532"], "allowed_assets": []},
                       "per_capability": {}, "counters": {}, "approvals": {}, "reservations": {}}, f)
        gateway = CapabilityGateway(b, pins, payment_policy_path=policy, payment_profile="dev_test",
                                    payment_signer_address="0x2222222222222222222222222222222222222222",
                                    payment_signer=wallet)
        deadline = time.monotonic() + 10
        while a.node_id not in b.find_nodes({"require_tags": ["mcp-bridge"]}):
            if time.monotonic() > deadline:
                raise SystemExit("B never heard A's tools announced")
            time.sleep(0.01)

        answer = json.loads(gateway.invoke(capability, json.dumps({"city": "Lisbon"})))
        print("B invoked it: %s, %r" % (answer["status"], answer.get("text")))
        print("B spent today: %s musd" % json.loads(gateway.spent_today("mock:qel", "musd"))["spent"])
        lines = [json.loads(line) for line in provider.read_billing()]
        print("A's billing log: %d line(s)" % len(lines))
        for e in lines:
            print("billing line: %s paid %s %s on %s for %s (quote %s)" % (
                e["payer"][:16], e["amount"], e["asset"], e["network"], e["capability"], e["quote_id"][:16]))
        published.stop()


if __name__ == "__main__":
    main()
