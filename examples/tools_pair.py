"""Local tools published to another node, invoked once their pin is approved: a child process publishes
two of its own Python functions as tools; this one finds them through a capability gateway, is told
that invoking one requires approval, approves it in the pin store (as the operator would), and invokes
it.

The gateway decides per capability (`<provider node id>/<tool name>`): a capability that is neither
on the allow-list nor pinned answers "requires_approval", and the model-facing calls never approve.
The operator approves with the library: `PinStore(path).approve(cap_id)` on the store file the gateway
reads (the consent answer's text names an operator tool; this is what that tool does). The store is
shared across processes, under a file lock, so the approval may come from any program on the machine.

Run with PYTHONPATH=<build>/python: python3 examples/tools_pair.py
"""

import asyncio
import json
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time

from qel import CapabilityGateway, PinStore, QelZere

PSK = os.environ.get("QEL_MESH_PSK", "5a" * 32)


def publisher():
    with QelZere("127.0.0.1:0", PSK) as node:
        print(json.dumps([node.local_addr, node.public_key, node.node_id]), flush=True)
        node.accept(int(sys.stdin.readline()))  # the caller's node id, then its handshake
        node.start()
        node.announce_capabilities({"tags": []})

        async def tools(name, args_json):  # every invocation: the tool's name and its arguments
            args = json.loads(args_json)
            if name == "word_count":
                return f"{len(args['text'].split())} words"
            return (f"cannot shout {args['text']!r}", True)  # (text, True): a tool-level error

        schema = json.dumps({"type": "object", "required": ["text"],
                             "properties": {"text": {"type": "string"}}})
        handle = node.publish_tools([("word_count", "Count the words of a text", schema),
                                     ("shout", "Upper-case a text", schema)],
                                    tools, version="1.0", allow_any_caller=True)
        print("ready", flush=True)
        sys.stdin.readline()  # until the caller is done
        handle.withdraw()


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
        raise SystemExit(f"the publisher said nothing for {seconds} s") from None


def wait_for(what, check, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.02)
    raise SystemExit(f"gave up waiting for {what} after {seconds} s")


def caller():
    child = subprocess.Popen([sys.executable, __file__, "--publisher"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    lines = lines_of(child.stdout)
    try:
        addr, key, provider = json.loads(next_line(lines))
        with QelZere("127.0.0.1:0", PSK) as node, tempfile.TemporaryDirectory() as folder:
            child.stdin.write(f"{node.node_id}\n")
            child.stdin.flush()
            node.connect(addr, key, provider)
            node.start()
            node.announce_capabilities({"tags": []})
            assert next_line(lines).strip() == "ready"
            # A node that publishes tools carries the "mcp-bridge" tag in its announcement.
            wait_for("the publisher's tools", lambda: provider in node.find_nodes({"require_tags": ["mcp-bridge"]}))

            pins = os.path.join(folder, "mcp-pins.json")
            gateway = CapabilityGateway(node, pins)
            found = json.loads(gateway.search("text"))
            for row in sorted(found["capabilities"], key=lambda r: r["name"]):
                print(f"found {row['cap_id']}: {row['description']!r}, requires approval: {row['requires_approval']}")
            cap_id = f"{provider}/word_count"
            args = json.dumps({"text": "the quick brown fox"})
            print("invoke before approval:", json.loads(gateway.invoke(cap_id, args))["status"])

            print("approved in the pin store:", PinStore(pins).approve(cap_id))
            answer = json.loads(gateway.invoke(cap_id, args))
            print(f"invoke after approval: {answer['status']}: {answer['text']}")
            bad = json.loads(gateway.invoke(cap_id, json.dumps({"text": 5})))
            print(f"with a number for the text: {bad['status']}: {bad['error']}")
            print("the other tool is still unapproved:",
                  json.loads(gateway.invoke(f"{provider}/shout", args))["status"])
            child.stdin.write("done\n")
            child.stdin.flush()
    finally:
        child.stdin.close()
        status = child.wait(timeout=30)
        lines.reader.join(timeout=5)  # it ends at the child's end of output
        child.stdout.close()
    if status != 0:
        raise SystemExit(f"the publisher exited with status {status}")
    print("the publisher and the caller shut down")


if __name__ == "__main__":
    publisher() if sys.argv[1:] == ["--publisher"] else caller()
