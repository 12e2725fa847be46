"""Python application classes, each beside a reference in the same run.

  fetch_200   PaymentHttpClient.fetch_paid of a 1 KiB 200 answer (no payment demanded) / the same GET
              with urllib.request.urlopen, against one stdlib HTTP server in a second process;
              target >= 1.0

Each figure is requests/s of one closed-loop caller, the best of a few interleaved rounds, so that a
busy machine hurts ours and the references alike. Ends with FIGURE and RATIO lines for the summary of
`make bench`.

Run with PYTHONPATH=<build>/python: python3 bench/python_apps.py [seconds per measure]
The script is also its own HTTP server process (`--http-serve`).
"""

import math
import os
import subprocess
import sys
import tempfile
import time
import urllib.request

ROUNDS = 3


def report(name, ours, reference, target):
    ratio = ours / reference if reference > 0 else math.nan
    print(f"FIGURE python_apps/{name} {ours:.6g} {reference:.6g} requests/s {target:g}")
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


MAIN = [
    fetch_200,
]

if __name__ == "__main__":
    if sys.argv[1:2] == ["--http-serve"]:
        http_serve()
    else:
        seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
        for bench in MAIN:
            bench(seconds)
