"""Helpers of the tests that run code in a fresh child interpreter."""

import os
import signal
import subprocess
import sys
import textwrap

from wait_support import eventually

# Child code to put before a test's own: a server on 127.0.0.1 that answers the Redis adapter's PING
# and nothing else, so a delivery to it waits for the command time-out; `ping_only_url` is its URL.
# One daemon thread serves every connection: a thread started per connection could be started while
# the interpreter finalises (the adapter reconnects as the bus goes away at exit), and the 3.11
# interpreter crashes when a new thread starts at that moment.
PING_ONLY_SERVER = """
import selectors as _selectors, socket as _socket, threading as _threading
_ping_srv = _socket.create_server(("127.0.0.1", 0))
_ping_srv.setblocking(False)
def _serve_ping():
    sel = _selectors.DefaultSelector()
    sel.register(_ping_srv, _selectors.EVENT_READ)
    while True:
        for key, _ in sel.select():
            if key.fileobj is _ping_srv:
                try:
                    c, _ = _ping_srv.accept()
                except BlockingIOError:
                    continue
                c.setblocking(True)
                sel.register(c, _selectors.EVENT_READ)
                continue
            c = key.fileobj
            try:
                data = c.recv(65536)
                if b"PING" in data.upper():
                    c.sendall(b"+PONG\\r\\n")
            except OSError:
                data = b""
            if not data:
                sel.unregister(c)
                c.close()
_threading.Thread(target=_serve_ping, daemon=True).start()
ping_only_url = "redis://127.0.0.1:%d" % _ping_srv.getsockname()[1]
"""


def run_child(code, *args, prelude="", timeout=120):
    """Runs `prelude` then `code` (each dedented) in a fresh interpreter with faulthandler on;
    returns (status, stdout, stderr)."""
    source = textwrap.dedent(prelude) + "\n" + textwrap.dedent(code)
    p = subprocess.run([sys.executable, "-X", "dev", "-c", source, *args],
                       capture_output=True, text=True, timeout=timeout, env=os.environ.copy())
    return p.returncode, p.stdout, p.stderr


def start_child(code, *args):
    """Starts `code` (dedented) in a fresh interpreter with text pipes on stdin and stdout, for a test
    that talks to it line by line; the caller waits for it (communicate) and checks its status."""
    return subprocess.Popen([sys.executable, "-X", "dev", "-c", textwrap.dedent(code), *args],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=os.environ.copy())


def stop_process(pid):
    """Sends SIGSTOP and returns once every thread of the process has stopped: a stop signal takes
    effect only as each thread is next scheduled, and on a loaded machine a process went on for tens
    of milliseconds after it (answering what it was stopped to leave unanswered)."""
    os.kill(pid, signal.SIGSTOP)
    assert eventually(lambda: _stopped(pid)), f"process {pid} did not stop"


def _stopped(pid):
    tasks = f"/proc/{pid}/task"
    states = []
    for t in os.listdir(tasks):
        try:
            with open(f"{tasks}/{t}/stat") as f:
                states.append(f.read().rsplit(")", 1)[1].split()[0])
        except FileNotFoundError:  # a thread that ended meanwhile
            pass
    return bool(states) and all(s == "T" for s in states)
