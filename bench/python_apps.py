"""Python application layers over the mesh, beside references in the same run.

  invoke_free   CapabilityGateway.invoke of an approved, unpriced echo tool (describe at the provider,
                schema check, pin store read, consent, invoke) from this process against a bridge
                provider in a second process / ZereRpc.call of an echo service that the same provider
                process serves; target >= 0.3

Each figure is calls/s of one closed-loop caller, the best of a few interleaved rounds, so that a busy
machine hurts ours and the reference alike. Ends with FIGURE and RATIO lines for the summary of
`make bench`.

Run with PYTHONPATH=<build>/python: python3 bench/python_apps.py [seconds per measure]
The script is also its own provider process (`--provide`).
"""

import json
import math
import os
import subprocess
import sys
import tempfile
import time

PSK = "42" * 32
ROUNDS = 3
ARGS = json.dumps({"text": "x" * 48})
ECHO_TOOL = {"tool_id": "echo", "name": "echo", "description": "Echo the text back",
             "input_schema": {"type": "object", "required": ["text"], "properties": {"text": {"type": "string"}}},
             "version": "1", "compat_tier": "mcp_bridge", "credential_status": "none",
             "substitutability": "provider_local", "visibility": "owner_only", "invocation_scope": "any",
             "schema_hash": ""}


def report(name, ours, reference, target):
    ratio = ours / reference if reference > 0 else math.nan
    print(f"FIGURE python_apps/{name} {ours:.6g} {reference:.6g} calls/s {target:g}")
    print(f"RATIO python_apps/{name} {ratio:.3f}")


# ---- the provider process ---------------------------------------------------------------------------

def provide():
    from qel import QelZere, ZereRpc

    node = QelZere("127.0.0.1:0", PSK)
    print(json.dumps([node.local_addr, node.public_key, node.node_id]), flush=True)
    node.accept(int(sys.stdin.readline()))
    node.start()
    node.announce_capabilities({"tags": ["mcp-bridge"]})
    rpc = ZereRpc(node)
    describe = json.dumps({"tools": [ECHO_TOOL]}).encode()

    def echo_tool(request):
        text = json.loads(request)["text"]
        return json.dumps({"content": [{"type": "text", "text": text}], "isError": False}).encode()

    handles = [rpc.serve("mcp.bridge.describe", lambda request: describe), rpc.serve("echo", echo_tool),
               rpc.serve("rpc-echo", lambda request: request)]
    print("ready", flush=True)
    sys.stdin.readline()
    for h in handles:
        h.close()
    node.shutdown()


class Provider:
    """The provider process and this process's node connected to it."""

    def __init__(self):
        from qel import QelZere

        self.p = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--provide"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        addr, key, self.target = json.loads(self.p.stdout.readline())
        self.node = QelZere("127.0.0.1:0", PSK)
        self.p.stdin.write(f"{self.node.node_id}\n")
        self.p.stdin.flush()
        self.node.connect(addr, key, self.target)
        self.node.start()
        if self.p.stdout.readline().strip() != "ready":
            raise RuntimeError("provider did not start")

    def close(self):
        try:
            self.p.stdin.write("quit\n")
            self.p.stdin.flush()
        except BrokenPipeError:
            pass
        self.p.wait(30)
        self.node.shutdown()


def closed_loop(call, seconds):
    n = 0
    t0 = time.perf_counter()
    end = t0 + seconds
    while time.perf_counter() < end:
        call()
        n += 1
    return n / (time.perf_counter() - t0)


# ---- the measures -----------------------------------------------------------------------------------

def invoke_free(seconds):
    from qel import CapabilityGateway, ZereRpc

    provider = Provider()
    try:
        with tempfile.TemporaryDirectory() as folder:
            pins = os.path.join(folder, "mcp-pins.json")
            cap = f"{provider.target}/echo"
            with open(pins, "w") as f:
                json.dump({"pins": [{"cap_id": cap, "state": "approved"}]}, f)
            gateway = CapabilityGateway(provider.node, pins)
            rpc = ZereRpc(provider.node)
            body = ARGS.encode()

            def gateway_call():
                out = json.loads(gateway.invoke(cap, ARGS))
                if out["status"] != "ok" or out["text"] != "x" * 48:
                    raise RuntimeError(f"gateway invoke: {out}")

            def rpc_call():
                if rpc.call(provider.target, "rpc-echo", body) != body:
                    raise RuntimeError("wrong echo")

            gateway_call()  # the first calls subscribe the reply channels: out of the figures
            rpc_call()
            ours = reference = 0.0
            for _ in range(ROUNDS):
                ours = max(ours, closed_loop(gateway_call, seconds))
                reference = max(reference, closed_loop(rpc_call, seconds))
            report("invoke_free", ours, reference, 0.3)
    finally:
        provider.close()


MEASURES = [
    invoke_free,
]


def main():
    if sys.argv[1:2] == ["--provide"]:
        provide()
        return
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    for measure in MEASURES:
        measure(seconds)


if __name__ == "__main__":
    main()
