"""Python application classes, each beside a reference in the same run.

  fetch_200   PaymentHttpClient.fetch_paid of a 1 KiB 200 answer (no payment demanded) / the same GET
              with urllib.request.urlopen, against one stdlib HTTP server in a second process;
              target >= 1.0
  invoke_free CapabilityGateway.invoke of an approved, unpriced echo tool (describe at the provider,
              schema check, pin store read, consent, invoke) from this process against a bridge
              provider in a second process / ZereRpc.call of an echo service that the same provider
              process serves; target >= 0.3

Each figure is requests/s of one closed-loop caller, the best of a few interleaved rounds, so that a
busy machine hurts ours and the references alike. Ends with FIGURE and RATIO lines for the summary of
`make bench`.

Run with PYTHONPATH=<build>/python: python3 bench/python_apps.py [seconds per measure]
The script is also its own HTTP server process (`--http-serve`) and bridge provider (`--provide`).
"""

import json
import math
import os
import subprocess
import sys
import tempfile
import time
import urllib.request

ROUNDS = 3


def report(name, ours, reference, target, unit="requests/s"):
    ratio = ours / reference if reference > 0 else math.nan
    print(f"FIGURE python_apps/{name} {ours:.6g} {reference:.6g} {unit} {target:g}")
    print(f"RATIO python_apps/{name} {ratio:.3f}")


def rate(call, seconds):
    n = 0
    start = time.perf_counter()
    deadline = start + seconds
    while True:
        call()
        n += 1
        now = time.perf_counter()
        if now >= deadline:
            return n / (now - start)


# ---- fetch_200 --------------------------------------------------------------------------------------

def http_serve():
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    body = bytes(i % 251 for i in range(1024))

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # The head and the body go out as two writes; with Nagle's algorithm on, the body of an answer on
        # a kept-alive connection waits for the client's delayed acknowledgement of the head (40 ms).
        # Servers meant for traffic turn it off.
        disable_nagle_algorithm = True

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


def fetch_200(seconds):
    from qel import PaymentHttpClient

    child = subprocess.Popen([sys.executable, __file__, "--http-serve"], stdout=subprocess.PIPE, text=True)
    try:
        url = f"http://127.0.0.1:{int(child.stdout.readline())}/item"
        with tempfile.TemporaryDirectory() as d:
            client = PaymentHttpClient(os.path.join(d, "spend.json"), destination_policy="public_or_loopback")
            status, body = client.fetch_paid(url)
            assert status == '{"http_status":200,"status":"fetched"}' and len(body) == 1024, status

            def ours():
                client.fetch_paid(url)

            def reference():
                with urllib.request.urlopen(url) as r:
                    r.read()

            best_ours = best_ref = 0.0
            for _ in range(ROUNDS):
                best_ours = max(best_ours, rate(ours, seconds))
                best_ref = max(best_ref, rate(reference, seconds))
        report("fetch_200", best_ours, best_ref, 1.0)
    finally:
        child.kill()
        child.wait()


# ---- invoke_free ------------------------------------------------------------------------------------

PSK = "42" * 32
ARGS = json.dumps({"text": "x" * 48})
ECHO_SCHEMA = json.dumps({"type": "object", "required": ["text"], "properties": {"text": {"type": "string"}}})


def provide():
    from qel import QelZere, ZereRpc

    node = QelZere("127.0.0.1:0", PSK)
    print(json.dumps([node.local_addr, node.public_key, node.node_id]), flush=True)
    node.accept(int(sys.stdin.readline()))
    node.start()
    rpc = ZereRpc(node)

    async def tools(name, args_json):
        return json.loads(args_json)["text"]

    # The echo tool as a node publishes its own tools; the reference an echo service of the same node.
    publication = node.publish_tools([("echo", "Echo the text back", ECHO_SCHEMA)], tools, allow_any_caller=True)
    handles = [rpc.serve("rpc-echo", lambda request: request)]
    print("ready", flush=True)
    sys.stdin.readline()
    for h in handles:
        h.close()
    publication.stop()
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
                ours = max(ours, rate(gateway_call, seconds))
                reference = max(reference, rate(rpc_call, seconds))
            report("invoke_free", ours, reference, 0.3, "calls/s")
    finally:
        provider.close()


MAIN = [
    fetch_200,
    invoke_free,
]

if __name__ == "__main__":
    if sys.argv[1:2] == ["--http-serve"]:
        http_serve()
    elif sys.argv[1:2] == ["--provide"]:
        provide()
    else:
        seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
        for bench in MAIN:
            bench(seconds)
