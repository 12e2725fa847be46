"""A2A tasks between two processes: a child process is a worker that serves A2A tasks (an async Python
function runs each one), this one submits tasks to it, reads their records, and cancels one that is
still running.

A task is a prompt plus references to stored data (`context_refs`: the worker does not share this
node's memory) and tags; the worker's function returns the reference of the task's result. Both nodes
announce their capabilities; the submitter finds the worker's A2A services through its announcement.

Run with PYTHONPATH=<build>/python: python3 examples/a2a_pair.py
"""

import asyncio
import json
import os
import queue
import subprocess
import sys
import threading
import time

from qel import QelZere, ZereRpc

PSK = os.environ.get("QEL_MESH_PSK", "5a" * 32)
ENDED = ("completed", "failed", "cancelled")


def worker():
    with QelZere("127.0.0.1:0", PSK) as node:
        print(json.dumps([node.local_addr, node.public_key, node.node_id]), flush=True)
        node.accept(int(sys.stdin.readline()))  # the submitter's node id, then its handshake
        node.start()

        async def run(task_id, prompt, context_refs, tags):
            if prompt == "wait for a cancel":
                await asyncio.sleep(30)  # ended early by the cancel (its coroutine is cancelled)
            words = sum(len(ref.split("/")) for ref in context_refs)
            return f"result:{prompt.replace(' ', '-')}:{words}:{','.join(tags)}"

        handle = node.serve_a2a(run)
        node.announce_capabilities({"tags": ["a2a-worker"]})
        print("ready", flush=True)
        sys.stdin.readline()  # until the submitter is done
        handle.stop()


def lines_of(pipe):
    """The child's output lines on a queue, so that each read can have a deadline."""
    lines = queue.Queue()
    lines.reader = threading.Thread(target=lambda: [lines.put(line) for line in pipe], daemon=True)
    lines.reader.start()
    return lines


def next_line(lines, seconds=20):
    try:
        return lines.get(timeout=seconds)
    except queue.Empty:
        raise SystemExit(f"the worker said nothing for {seconds} s") from None


def wait_for(what, check, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.02)
    raise SystemExit(f"gave up waiting for {what} after {seconds} s")


def submitter():
    child = subprocess.Popen([sys.executable, __file__, "--worker"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    lines = lines_of(child.stdout)
    try:
        addr, key, worker_id = json.loads(next_line(lines))
        with QelZere("127.0.0.1:0", PSK) as node:
            child.stdin.write(f"{node.node_id}\n")
            child.stdin.flush()
            node.connect(addr, key, worker_id)
            node.start()
            node.announce_capabilities({"tags": []})
            assert next_line(lines).strip() == "ready"
            rpc = ZereRpc(node)
            wait_for("the worker's announcement",
                     lambda: worker_id in rpc.find_service_nodes("qel.a2a.task"))
            print(f"the worker {worker_id:#x} serves A2A tasks")

            def record(task_id):
                return json.loads(node.task_status(worker_id, task_id))

            def ended(task_id):
                r = record(task_id)
                return r if r["state"]["state"] in ENDED else None

            task_id = node.submit_task(worker_id, "summarise the notes", ["blob:notes/monday", "blob:notes/tuesday"],
                                       tags=["text"])
            print(f"submitted task {task_id}")
            done = wait_for("the task to end", lambda: ended(task_id))
            print("its brief:", json.dumps(done["brief"]["prompt"]), done["brief"]["context_refs"])
            print("its state:", json.dumps(done["state"]))

            slow = node.submit_task(worker_id, "wait for a cancel")
            wait_for("the second task to run", lambda: record(slow)["state"]["state"] == "running")
            print("the second task is running; cancel it:", node.cancel_task(worker_id, slow))
            print("its state:", json.dumps(wait_for("the cancel", lambda: ended(slow))["state"]))
            print("cancel again (already ended):", node.cancel_task(worker_id, slow))
            print("an unknown task's record:", node.task_status(worker_id, "0" * 32))
            child.stdin.write("done\n")
            child.stdin.flush()
    finally:
        child.stdin.close()
        status = child.wait(timeout=30)
        lines.reader.join(timeout=5)  # it ends at the child's end of output
        child.stdout.close()
    if status != 0:
        raise SystemExit(f"the worker exited with status {status}")
    print("the worker and the submitter shut down")


if __name__ == "__main__":
    worker() if sys.argv[1:] == ["--worker"] else submitter()
