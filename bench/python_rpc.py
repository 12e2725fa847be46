"""Python mesh RPC: 64-byte unary echo between two processes, beside references in the same run.

  unary64_1caller   one blocking ZereRpc.call loop against a plain Python handler (ZereRpc.serve) in a
                    second Python process / one C++ caller against a C++ server (two rpc_echo_peer
                    processes); target >= 0.3
  unary64_async16   16 awaitable AsyncZereRpc.call loops on one event loop against an `async def`
                    handler (AsyncZereRpc.serve) / 16 C++ callers against the C++ server; target >= 0.3
  unary64_vs_grpcio the one-caller figure of ours / Python gRPC (Debian python3-grpcio) unary echo
                    with raw-bytes handlers, client and server in two processes; target >= 1.0

Each figure is calls/s of closed-loop callers (every caller issues its next call when the previous
one returned), the best of a few interleaved rounds, so that a busy machine hurts ours and the
references alike. Ends with FIGURE and RATIO lines for the summary of `make bench`.

Run with PYTHONPATH=<build>/python: python3 bench/python_rpc.py [seconds per measure]
The script is also its own server process (`--serve` for the mesh, `--grpc-serve` for gRPC).
"""

import asyncio
import json
import math
import os
import subprocess
import sys
import time

PSK = "42" * 32
BODY = bytes(range(64))
ROUNDS = 3
GRPC_METHOD = "/bench.Echo/Call"


def report(name, ours, reference, target):
    ratio = ours / reference if reference > 0 else math.nan
    print(f"FIGURE python_rpc/{name} {ours:.6g} {reference:.6g} calls/s {target:g}")
    print(f"RATIO python_rpc/{name} {ratio:.3f}")


# ---- the server processes ------------------------------------------------------------------------

def serve_mesh():
    from qel import AsyncZereRpc, QelZere, ZereRpc

    node = QelZere("127.0.0.1:0", PSK)
    print(json.dumps([node.local_addr, node.public_key, node.node_id]), flush=True)
    node.accept(int(sys.stdin.readline()))
    node.start()
    node.announce_capabilities({"tags": []})

    async def aecho(req):
        return req

    handles = [ZereRpc(node).serve("echo", lambda req: req), AsyncZereRpc(node).serve("aecho", aecho)]
    print("ready", flush=True)
    sys.stdin.readline()
    for h in handles:
        h.close()
    node.shutdown()


def serve_grpc():
    from concurrent import futures

    import grpc

    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    handler = grpc.unary_unary_rpc_method_handler(lambda req, ctx: req)  # bytes in, bytes out
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler("bench.Echo", {"Call": handler}),))
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    print(port, flush=True)
    sys.stdin.readline()
    server.stop(None)


# ---- drivers ----------------------------------------------------------------------------------------

class Child:
    """A process driven line by line."""

    def __init__(self, argv):
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def send(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()

    def line(self):
        out = self.p.stdout.readline()
        if not out:
            raise RuntimeError(f"{self.p.args[0]} ended (status {self.p.wait()})")
        return out.strip()

    def ask(self, line):
        self.send(line)
        return self.ok()

    def ok(self):
        answer = self.line()
        if not answer.startswith("ok"):
            raise RuntimeError(f"{self.p.args[0]}: {answer}")
        return answer.split()[1:]

    def close(self, line="quit"):
        if self.p.poll() is None:
            try:
                self.send(line)
            except BrokenPipeError:
                pass
        self.p.wait(30)


def peer_program():
    from qel import _qel

    build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(_qel.__file__))))
    path = os.path.join(build, "bench", "rpc_echo_peer")
    if not os.access(path, os.X_OK):
        raise SystemExit(f"{path} is missing: build the benchmarks (make bench)")
    return path


def wait_until(predicate, timeout=10.0):
    end = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > end:
            raise RuntimeError("peer not seen in time")
        time.sleep(0.005)


class CppPair:
    """Two rpc_echo_peer processes: `server` serves echo, `client` calls it."""

    def __init__(self):
        program = peer_program()
        self.server, self.client = Child([program, PSK]), Child([program, PSK])
        _, s_addr, s_key, s_id = self.server.line().split()
        _, _, _, c_id = self.client.line().split()
        self.server.send(f"accept {c_id}")
        self.client.ask(f"connect {s_addr} {s_key} {s_id}")
        self.server.ok()
        for peer in (self.server, self.client):
            peer.ask("start")
        for peer, other in ((self.server, c_id), (self.client, s_id)):
            peer.ask(f"wait_peer {other}")
        self.server.ask("serve")
        self.target = s_id

    def rate(self, callers, seconds):
        calls, elapsed = self.client.ask(f"call {self.target} {len(BODY)} {callers} {int(seconds * 1000)}")
        return int(calls) / float(elapsed)

    def close(self):
        self.client.close()
        self.server.close()


class PythonPair:
    """This process's node calling a Python server process."""

    def __init__(self):
        from qel import AsyncZereRpc, QelZere, ZereRpc

        self.server = Child([sys.executable, os.path.abspath(__file__), "--serve"])
        addr, key, self.target = json.loads(self.server.line())
        self.node = QelZere("127.0.0.1:0", PSK)
        self.server.send(str(self.node.node_id))
        self.node.connect(addr, key, self.target)
        self.node.start()
        self.node.announce_capabilities({"tags": []})
        if self.server.line() != "ready":
            raise RuntimeError("server did not start")
        wait_until(lambda: self.target in self.node.find_nodes({}))
        self.rpc, self.arpc = ZereRpc(self.node), AsyncZereRpc(self.node)
        # The first call to a service subscribes its reply channel: out of the figures.
        self.rpc.call(self.target, "echo", BODY)
        self.rpc.call(self.target, "aecho", BODY)

    def rate_blocking(self, seconds):
        call, target, n = self.rpc.call, self.target, 0
        t0 = time.perf_counter()
        end = t0 + seconds
        while time.perf_counter() < end:
            if call(target, "echo", BODY) != BODY:
                raise RuntimeError("wrong echo")
            n += 1
        return n / (time.perf_counter() - t0)

    def rate_async(self, callers, seconds):
        async def caller(end):
            n = 0
            while time.perf_counter() < end:
                if await self.arpc.call(self.target, "aecho", BODY) != BODY:
                    raise RuntimeError("wrong echo")
                n += 1
            return n

        async def main():
            t0 = time.perf_counter()
            counts = await asyncio.gather(*(caller(t0 + seconds) for _ in range(callers)))
            return sum(counts) / (time.perf_counter() - t0)

        return asyncio.run(main())

    def close(self):
        self.server.close()
        self.node.shutdown()


class GrpcPair:
    def __init__(self):
        import grpc

        self.server = Child([sys.executable, os.path.abspath(__file__), "--grpc-serve"])
        port = int(self.server.line())
        self.channel = grpc.insecure_channel(f"127.0.0.1:{port}")
        grpc.channel_ready_future(self.channel).result(timeout=10)
        self.call = self.channel.unary_unary(GRPC_METHOD)  # no serializers: raw bytes both ways
        self.call(BODY)

    def rate(self, seconds):
        call, n = self.call, 0
        t0 = time.perf_counter()
        end = t0 + seconds
        while time.perf_counter() < end:
            if call(BODY) != BODY:
                raise RuntimeError("wrong echo")
            n += 1
        return n / (time.perf_counter() - t0)

    def close(self):
        self.channel.close()
        self.server.close()


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 1.5
    cpp, py, grpc_pair = CppPair(), PythonPair(), GrpcPair()
    best = {k: 0.0 for k in ("py1", "cpp1", "py16", "cpp16", "grpc")}
    try:
        for _ in range(ROUNDS):
            best["py1"] = max(best["py1"], py.rate_blocking(seconds))
            best["cpp1"] = max(best["cpp1"], cpp.rate(1, seconds))
            best["grpc"] = max(best["grpc"], grpc_pair.rate(seconds))
            best["py16"] = max(best["py16"], py.rate_async(16, seconds))
            best["cpp16"] = max(best["cpp16"], cpp.rate(16, seconds))
    finally:
        for p in (grpc_pair, py, cpp):
            p.close()
    report("unary64_1caller", best["py1"], best["cpp1"], 0.3)
    report("unary64_async16", best["py16"], best["cpp16"], 0.3)
    report("unary64_vs_grpcio", best["py1"], best["grpc"], 1.0)


if __name__ == "__main__":
    if sys.argv[1:] == ["--serve"]:
        serve_mesh()
    elif sys.argv[1:] == ["--grpc-serve"]:
        serve_grpc()
    else:
        main()
