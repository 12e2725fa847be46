#!/usr/bin/env python3
"""The shared-helper checker's own test: the tree passes, and a copy with a helper written again outside
its home (one planted copy per rule) fails with a line that names the rule and the file. A sleep in a
test that says on its line why it sleeps passes."""
import pathlib
import shutil
import subprocess
import sys
import tempfile

from checker_support import run_checker, tree_failures

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECKER = ROOT / "tests" / "layering" / "check_helpers.py"


def run(root):
    return run_checker(CHECKER, root)


# (rule, the file planted in, the lines planted: a copy as it stood before the helper had its home)
CASES = [
    ("write-loop", "src/platform/net.cpp",
     ["const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);"]),
    ("locked-update", "src/sdk/delegation/revocation.cpp",
     ["    auto lock = store_file::lock_blocking(path);",
      "    auto floors = load(path);",
      "    if (auto w = store_file::write_text(path, serialize(*floors)); !w) return {};"]),
    ("locked-update", "src/sdk/pins/store.cpp",
     ["    auto locked = co_await store_file::lock_polled(rt_, path_);",
      "    auto set = load_now(path);",
      "    if (auto saved = save_now(*set); !saved) return std::unexpected(saved.error());"]),
    ("lossy-utf8", "src/payments/facilitator/http_facilitator.cpp", ['            out += "\\xEF\\xBF\\xBD";']),
    ("utf8-sequence", "src/base/json_scan.cpp", ["        if (lead == 0xED) hi = 0x9F;"]),
    ("utf8-sequence", "src/dataforts/dir/manifest.cpp", ["        if (c == 0xED) hi = 0x9F;"]),
    ("decimal-u64", "src/payments/x402/schemes/exact_evm.cpp",
     ["        if (n > (UINT64_MAX - d) / 10) return std::nullopt;"]),
    ("json-value-reader", "src/payments/envelope/canonical_json.cpp",
     ["Result<nlohmann::json, TextError> read_json_value(json_record::TextReader& rd) {"]),
    ("record-reader", "src/zere/authority/record_json.cpp",
     ['    fmt::format("unknown field `{}`, expected {}{}", key, one_of, expected);']),
    ("runtime-holder", "bindings/python/src/org/org.cpp",
     ["    ~OrgClientObject() {",
      "        if (!owner.is_current()) {",
      "            abandon(s);",
      "            abandon(runtime);",
      "            return;",
      "        }"]),
    ("runtime-holder", "bindings/python/src/rpc/zere_rpc_async_streams.cpp",
     ["        if (!owner.is_current()) abandon(slot);"]),
    ("runtime-holder", "bindings/python/src/a2a/a2a.cpp",
     ["        if (runtime && PyGILState_Check()) release_guard(runtime);"]),
    ("large-blocks", "src/zere/blob/waiters.cpp",
     ["        p = static_cast<uint8_t*>(std::aligned_alloc(kWindow, rounded));",
      "        (void)::madvise(p, rounded, MADV_HUGEPAGE);"]),
    ("large-blocks", "src/zere/rpc_wire/fragment.cpp",
     ["    if (::posix_memalign(&p, kAlign, capacity) != 0) throw std::bad_alloc();"]),
    ("process-barrier", "src/bus/in_flight.cpp",
     ["long membarrier(int cmd) noexcept { return ::syscall(SYS_membarrier, cmd, 0, 0); }"]),
    # The copies of the tests' poll loop as they stood before the wait kit took them in.
    ("private-wait", "tests/zere/org/floor_recheck_test.cpp",
     ["template <class Pred>",
      "bool eventually(Pred pred) {",
      "    for (int i = 0; i < 1000; ++i) {",
      "        if (pred()) return true;",
      "        std::this_thread::sleep_for(10ms);  // poll step",
      "    }",
      "    return pred();",
      "}"]),
    ("private-wait", "tests/zere/blob/blob_engine_test.cpp",
     ["    template <class P>", "    static bool eventually(P pred) {", "        return pred();", "    }"]),
    ("bare-sleep", "tests/zere/org/routing_task_test.cpp",
     ["    std::this_thread::sleep_for(20ms);", "    EXPECT_EQ(handler_->call_count(), 1u);"]),
    ("bare-sleep", "tests/bus/adapter/udp_adapter_test.cpp", ["        run(rt::sleep(2ms));"]),
    ("bare-sleep", "tests/netns/node_driver.cpp", ["            ::usleep(10'000);"]),
    # The folders that once had an allowance of their own: a bare sleep there is caught like anywhere.
    ("private-wait", "tests/deck/support.hpp",
     ["inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound) {",
      "    return pred();", "}"]),
    ("bare-sleep", "tests/redex/replication/placement_test.cpp",
     ["    std::this_thread::sleep_for(std::chrono::milliseconds(450));",
      "    EXPECT_NE(runtime->role(), ReplicationRole::Leader);"]),
    ("bare-sleep", "tests/payments/engine/engine_test.cpp", ["        std::this_thread::sleep_for(1ms);"]),
    ("bare-sleep", "tests/zere/rpc/rpc_fixture.hpp", ["        std::this_thread::sleep_for(kPoll);"]),
    ("bare-sleep", "tests/zereos/sdk_test.cpp", ["            std::this_thread::sleep_for(1ms);"]),
    ("bare-sleep", "tests/deck/streams_test.cpp", ["    std::this_thread::sleep_for(std::chrono::microseconds(200));"]),
    ("bare-sleep", "tests/compute/migration/peer_kill_test.cpp", ["    std::this_thread::sleep_for(5ms);"]),
    # An error told apart by its text, as the faces read a membership refusal's reason and a subnet kind.
    ("error-text", "bindings/python/src/mesh/zere_frame.cpp",
     ['    if (e.is_connection() && std::string_view(e.message).starts_with("membership request rejected: ")) {}']),
    ("error-text", "bindings/python/src/org/subnet.cpp", ['    const auto at = message.find("subnet:");']),
    ("error-text", "src/ffi/zere/handle.cpp",
     ["    const bool refused = std::string_view(e.message).substr(0, kRejected.size()) == kRejected;"]),
    ("error-text", "src/sdk/org/serve.cpp", ['    if (r.error().to_string().starts_with("subnet:")) {}']),
    # Bounded polls written out by hand, each with a comment that says why it sleeps: the kit's own.
    ("hand-poll", "tests/compute/migration/peer_kill_test.cpp",
     ["void planted_poll() {",
      "    while (!(ok = settled()) && Clock::now() < faulted + kSettle)",
      "        std::this_thread::sleep_for(5ms);  // the poll step of the settle check, within kSettle",
      "}"]),
    ("hand-poll", "tests/redex/replication/kill_test.cpp",
     ["void planted_poll() {",
      "    while (std::chrono::steady_clock::now() - killed_at < std::chrono::seconds(10)) {",
      "        if (leaders == 1) break;",
      "        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the poll step of the look",
      "    }",
      "}"]),
]
SOURCES = (".cpp", ".hpp", ".h", ".cc", ".c", ".inl")


def test_sources():
    """The sources of tests/ that the checker reads (the tracked ones: a build unpacks data beside them)."""
    out = subprocess.run(["git", "-C", str(ROOT), "ls-files", "-z", "--", "tests"], capture_output=True, text=True)
    names = [n for n in out.stdout.split("\0") if n.endswith(SOURCES)]
    if out.returncode != 0 or not names:  # not a git checkout: every source file under tests/
        names = [p.relative_to(ROOT).as_posix() for p in (ROOT / "tests").rglob("*") if p.suffix in SOURCES]
    return names


TEST_SOURCES = test_sources()


def copy_tree(tmp):
    copy = pathlib.Path(tmp) / "tree"
    shutil.rmtree(copy, ignore_errors=True)
    for top in ("src", "bindings"):
        shutil.copytree(ROOT / top, copy / top, ignore=shutil.ignore_patterns("__pycache__"))
    for rel in TEST_SOURCES:
        (copy / rel).parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(ROOT / rel, copy / rel)
    return copy


def planted(copy, rel, added):
    """Runs the checker on the copy with `added` appended to its file `rel`, then puts the file back."""
    path = copy / rel
    text = path.read_text(encoding="utf-8")
    path.write_text(text + added, encoding="utf-8")
    try:
        return run(copy)
    finally:
        path.write_text(text, encoding="utf-8")


def main():
    failures = tree_failures(CHECKER, ROOT)
    with tempfile.TemporaryDirectory(prefix="qel-helpers-") as tmp:
        # One copy of the tree; each case plants its lines, runs the checker and takes them out again.
        copy = copy_tree(tmp)
        for rule, rel, lines in CASES:
            if not (copy / rel).exists():
                failures.append(f"fixture file {rel} is gone: pick another")
                continue
            code, out = planted(copy, rel, "\n" + "\n".join(lines) + "\n")
            if code != 1 or f"[{rule}]" not in out or rel not in out:
                failures.append(f"planting a {rule} copy in {rel}: exit {code}, output:\n{out}")
        # The same lines as a comment are not code.
        code, out = planted(copy, "src/payments/x402/schemes/exact_evm.cpp", "\n// if (n > (UINT64_MAX - d) / 10)\n")
        if code != 0:
            failures.append(f"a commented copy is reported: exit {code}, output:\n{out}")
        # A sleep that says why and a clock's own sleep are not bare sleeps.
        code, out = planted(copy, "tests/zere/org/routing_task_test.cpp",
                            "\n    std::this_thread::sleep_for(20ms);  // the kill point\n    co_await clock->sleep(1s);\n")
        if code != 0:
            failures.append(f"a sleep that says why is reported: exit {code}, output:\n{out}")
        # A loop paced in time that cannot end early is no poll; a poll in a program without the kit
        # says so on its line.
        code, out = planted(copy, "tests/zere/org/routing_task_test.cpp",
                            "\nvoid paced() {\n    while (std::chrono::steady_clock::now() < end) {\n"
                            "        send();\n        std::this_thread::sleep_for(10ms);  // the sender's pace\n"
                            "    }\n    while (!seen && std::chrono::steady_clock::now() < end)\n"
                            "        std::this_thread::sleep_for(5ms);  // a helper program: no kit there\n}\n")
        if code != 0:
            failures.append(f"a paced loop or a poll without the kit is reported: exit {code}, output:\n{out}")
    for f in failures:
        print(f)
    print(f"{len(CASES) + 4 - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
