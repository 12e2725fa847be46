"""The README's "What it does not do" list, kept true: each line has a probe here that shows it still
holds, and a line without a probe (a new one, or one reworded past its key) fails, so that the list and
the library cannot drift apart."""

import os
import pathlib
import platform
import re
import subprocess
import sys
import threading
import time

import pytest

from qel import _qel as Z
from zere_support import eventually, pair

ROOT = pathlib.Path(__file__).resolve().parents[2]
HEADER = (ROOT / "include" / "qel.h").read_text()
EXPORTS = set(re.findall(r"\b(qel_[a-z0-9_]+)\s*\(", HEADER))


def readme_limits():
    text = (ROOT / "README.md").read_text()
    section = text.split("\n## What it does not do\n", 1)[1].split("\n## ", 1)[0]
    return [" ".join(item.split()) for item in re.split(r"\n- ", "\n" + section.strip())[1:]]


def probe_platform():
    assert sys.platform == "linux" and platform.machine() == "x86_64"
    windows = [p for p in (ROOT / "src").rglob("*.[ch]pp") if "_WIN32" in p.read_text(errors="replace")]
    assert windows == [] and not (ROOT / "src" / "platform" / "windows").exists()


def probe_python():
    assert sys.version_info[:2] == (3, 11)
    # A second copy of the extension (the same file under another name) refuses to load.
    code = ("import importlib.util, qel._qel as first\n"
            "spec = importlib.util.spec_from_file_location('qel_second_copy', first.__file__)\n"
            "try:\n"
            "    spec.loader.exec_module(importlib.util.module_from_spec(spec))\n"
            "    print('loaded twice')\n"
            "except ImportError as e:\n"
            "    print('refused:', e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         env=os.environ.copy())
    assert out.stdout.startswith("refused:"), (out.stdout, out.stderr)


def probe_not_built():
    # No C export for RPC, organisations, subnets, Compute, ZereOS, Deck, sensing, x402 or MCP ...
    families = ("qel_rpc", "qel_zere_rpc", "qel_org", "qel_subnet", "qel_compute", "qel_daemon", "qel_zereos",
                "qel_deck", "qel_sensing", "qel_x402", "qel_mcp", "qel_enroll", "qel_a2a")
    assert [e for e in EXPORTS if e.startswith(families)] == []
    # ... and no Python class for sensing (the blob store, the Deck with its awaitable twins, enrollment, the pin
    # store, payments and the capability gateway have theirs).
    words = ("deck", "sensing", "x402", "mcp")
    assert [n for n in dir(Z) if any(w in n.lower() for w in words)] == ["AsyncDeckClient", "DeckClient", "DeckSdkError",
                                                                         "classify_mcp_server", "lower_mcp_tool"]
    assert [n for n in ("OperatorEnrollment", "DeviceEnrollment", "InviteToken", "PinStore", "AsyncPinStore",
                        "AsyncPinWatcher", "CapabilityGateway", "AsyncCapabilityGateway") if not hasattr(Z, n)] == []
    assert all(hasattr(Z.QelZere, m) for m in ("join", "renew", "serve_enrollment_auto"))
    assert [n for n in ("AdminCommands", "SnapshotStream", "StatusSummaryStream", "LogStream", "FailureStream",
                        "AuditQuery", "AuditStream", "IceCommands", "IceProposal", "SimulatedIceProposal",
                        "AsyncIceCommands", "AsyncIceProposal", "AsyncSimulatedIceProposal", "AsyncSnapshotStream",
                        "AsyncStatusSummaryStream") if not hasattr(Z, n)] == []
    assert [n for n in ("BlobRef", "ZereBlobAdapter", "serve_blob_transfer", "fetch_blob", "store_dir", "fetch_dir")
            if not hasattr(Z, n)] == []


def probe_payment_core():
    # The core and the flows are in the library's sources; no C export reaches them, and the Python classes
    # that do are these.
    assert (ROOT / "src" / "payments" / "engine" / "engine.hpp").exists()
    assert (ROOT / "src" / "payments" / "flow" / "pay_service.hpp").exists()
    assert [e for e in EXPORTS if e.startswith(("qel_x402", "qel_pay", "qel_spend", "qel_billing"))] == []
    assert [n for n in dir(Z) if any(w in n.lower() for w in ("payment", "billing", "spend", "x402", "pricing"))] == [
        "AsyncPaymentHttpClient", "PaymentHttpClient", "PaymentProvider", "build_pricing_terms"]


def probe_zeredb():
    assert [e for e in EXPORTS if "zeredb" in e or "query_plan" in e or "chain_reader" in e] == []
    # The runners take the in-memory reader and nothing else (a RedEX file is refused).
    with pytest.raises(TypeError, match="'InMemoryChainReader'"):
        Z.ZereQueryRunner(Z.Redex().open_file("limits/zeredb"))
    assert [n for n in dir(Z) if "chainreader" in n.lower()] == ["InMemoryChainReader"]


def probe_zereos_daemons_get_no_events():
    calls = []

    class Recorder:
        name = "limits-recorder"

        def __getattr__(self, member):
            if member in ("process", "snapshot", "restore", "on_control", "health", "saturation"):
                return lambda *args: calls.append(member)
            raise AttributeError(member)

    sdk = Z.ZereOsDaemonSdk.start({"tick_interval_ms": 10})
    try:
        handle = sdk.register_daemon(Recorder(), Z.Identity.generate())
        handle.publish_log("info", "tick along")
        time.sleep(0.3)  # some thirty ticks
        handle.graceful_shutdown(0)  # a Shutdown control event, to the handle's channel only
        assert calls == []
    finally:
        sdk.shutdown()


def probe_payload_limits():
    a, b = pair()
    try:
        b.register_channel("limits/news")
        a.subscribe_channel(b.node_id, "limits/news")
        stream = a.open_stream(b.node_id, 3, "reliable")
        a.send_on_stream(stream, [bytes(8104)])
        with pytest.raises(RuntimeError, match="an event carries at most 8104 bytes"):
            a.send_on_stream(stream, [bytes(8105)])
        b.publish("limits/news", bytes(8104))
        with pytest.raises(Z.ChannelError, match="exceeds the packet limit"):
            b.publish("limits/news", bytes(8105))
        # RPC is not bound by one packet, up to 4 MiB; 5 MiB is refused.
        server, client = Z.ZereRpc(b), Z.ZereRpc(a)
        with server.serve("limits-echo", lambda r: r):
            assert client.call(b.node_id, "limits-echo", bytes(64 * 1024)) == bytes(64 * 1024)
            with pytest.raises(Z.RpcCodecError, match="exceeds limit 4194304 for body"):
                client.call(b.node_id, "limits-echo", bytes(5 * 1024 * 1024))
    finally:
        a.shutdown()
        b.shutdown()


def probe_token_channel_publish():
    a, b = pair()
    try:
        root = Z.Identity.generate()
        b.register_channel("limits/vault", token_roots=[root.entity_id])
        with pytest.raises(Z.ChannelError, match="publish denied by channel ACL"):
            b.publish("limits/vault", b"x")
        # No face has a call that hands a node a token of its own.
        assert [n for n in dir(Z.QelZere) if "token" in n.lower()] == []
        assert [e for e in EXPORTS if e.startswith("qel_zere_") and "token" in e] == [
            "qel_zere_subscribe_channel_with_token"]
    finally:
        a.shutdown()
        b.shutdown()


def probe_standard_placement_apart():
    # Two pairs that never see each other's members each agree on a list of their own for one name, and
    # each pair's leader takes an append: two logs of "app/log".
    pairs = [pair(), pair()]
    try:
        taken = 0
        for a, b in pairs:
            logs = []
            for n in (a, b):
                r = Z.Redex()
                r.enable_replication(n)
                logs.append((r, r.open_file("app/log", replication=True, replication_factor=2)))

            def leader_appends():
                for _, log in logs:
                    try:
                        log.append(b"mine")
                        return True
                    except Z.RedexError:
                        pass
                return False

            assert eventually(leader_appends, timeout=20)
            taken += 1
        assert taken == 2
    finally:
        for a, b in pairs:
            a.shutdown()
            b.shutdown()


def probe_resp2():
    with pytest.raises(RuntimeError, match=r"RESP3 \(protocol=3\) is not supported"):
        Z.Qel(num_shards=1, redis_url="redis://127.0.0.1:1/?protocol=3")


def probe_replication_async():
    # Neither face has an acknowledged append: appends return once the entry is in the local log.
    assert [e for e in EXPORTS if "acked" in e or "acknowledged" in e] == []
    assert [n for n in dir(Z.RedexFile) if "ack" in n.lower()] == []


PROBES = {
    "It is built and tested for Linux on x86-64 only": probe_platform,
    "Python support targets Debian's Python 3.11": probe_python,
    "The payment core (x402 documents and schemes": probe_payment_core,
    "The MCP adapter (the describe and invoke services, publishing)": probe_not_built,
    "ZereDB, the query service, has no C interface": probe_zeredb,
    "A ZereOS runtime hands the daemons registered in it no input events": probe_zereos_daemons_get_no_events,
    "A stream or channel payload travels in one packet": probe_payload_limits,
    "A channel registered with `require_token` or `token_roots`": probe_token_channel_publish,
    "The Redis Streams adapter speaks RESP2 only": probe_resp2,
    "RedEX replication from C and Python is asynchronous": probe_replication_async,
    "Under the default replication placement": probe_standard_placement_apart,
}


def test_every_line_has_a_probe():
    lines = readme_limits()
    assert len(lines) == len(PROBES), lines
    for line in lines:
        keys = [k for k in PROBES if line.startswith(k)]
        assert len(keys) == 1, f"no probe for the README line {line!r}: add one to {__file__}"


@pytest.mark.parametrize("key", list(PROBES))
def test_the_line_still_holds(key):
    assert any(line.startswith(key) for line in readme_limits()), f"the README no longer says {key!r}"
    PROBES[key]()
