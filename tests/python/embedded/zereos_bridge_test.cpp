// What the module does that no Python call can observe, checked from C++ with the module linked into
// this program and an interpreter embedded:
// - Python daemons registered through the public ZereOsDaemonSdk, driven by the ZereOS runtime's
//   daemon table the way Compute drives a daemon table (delivery and snapshot under the host's mutex,
//   restore through DaemonHost::from_snapshot as a migration target does);
// - the chunk requests a holder takes in while a peer fetches a Manifest through fetch_blob, read from
//   the holder's transfer engine.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "boundary/common.hpp"
#include "compute/daemon_host.hpp"
#include "compute/registry.hpp"
#include "identity/identity.hpp"
#include "mesh/zere_frame.hpp"
#include "zere/blob/engine.hpp"
#include "zere/blob/node_link.hpp"
#include "zereos/zereos.hpp"

// The module's entry, named by Python's rule for a module called "_qel".
PyMODINIT_FUNC PyInit__qel();  // NOLINT(bugprone-reserved-identifier)

namespace qel::py {
namespace {

namespace pyb = pybind11;

// The daemon classes of these tests, written as a daemon author would.
constexpr const char* kDaemons = R"(
import io, sys
import _qel

class Counter:
    name = "counter"
    def __init__(self):
        self.count = 0
        self.seen = []
        self.restored = None
    def process(self, event):
        self.count += 1
        self.seen.append(event)
        return (p for p in [b"count=%d" % self.count, bytearray(event["payload"])])
    def snapshot(self):
        return self.count.to_bytes(8, "little")
    def restore(self, state):
        self.restored = state
        self.count = int.from_bytes(state, "little")

class Faulty:
    name = "faulty"
    def __init__(self, process=None, snapshot=None, restore=None):
        self.p, self.s, self.r = process, snapshot, restore
    def process(self, event):
        return self.p()
    def snapshot(self):
        return self.s()
    def restore(self, state):
        self.r()

def boom():
    raise ValueError("boom")
def five():
    return 5
def with_str():
    return [b"a", "s"]
def nothing():
    return None
def snapshot_raises():
    raise RuntimeError("no state")
def snapshot_str():
    return "state"
def restore_raises():
    raise KeyError("k")

async def stop(sdk):
    await sdk.shutdown()
)";

// Everything the tests reach is made once: the interpreter lives for the whole program.
class Interpreter : public ::testing::Environment {
public:
    void SetUp() override {
        PyImport_AppendInittab("_qel", &PyInit__qel);
        pyb::initialize_interpreter();
        pyb::exec(kDaemons, globals());
        // The runtimes started by the tests wait for the interpreter lock while they call in.
        released_ = PyEval_SaveThread();
    }
    static pyb::dict globals() { return pyb::globals(); }

private:
    PyThreadState* released_ = nullptr;
};

pyb::object eval(const std::string& expr) { return pyb::eval(expr, pyb::globals()); }

// One SDK with one daemon registered through its public methods, and the SDK's daemon table.
struct Registered {
    pyb::object sdk, identity, daemon, handle;
    std::shared_ptr<compute::DaemonRegistry> table;
    uint64_t id = 0;

    explicit Registered(const std::string& daemon_expr) {
        pyb::gil_scoped_acquire gil;
        sdk = eval("_qel.ZereOsDaemonSdk.start()");
        identity = eval("_qel.Identity.generate()");
        daemon = eval(daemon_expr);
        handle = sdk.attr("register_daemon")(daemon, identity);
        id = handle.attr("daemon_id").cast<uint64_t>();
        EXPECT_EQ(with_zereos_sdk(sdk, [&](const auto&, const zereos::ZereOsRuntime& os) { table = os.registry(); }),
                  SdkAttach::ok);
    }
    ~Registered() {
        pyb::gil_scoped_acquire gil;
        handle = {};
        sdk.attr("shutdown")();
        sdk = {};
        daemon = {};
        identity = {};
    }
    zere::EntityKeypair keypair() const {
        pyb::gil_scoped_acquire gil;
        return identity_arg(identity).id.keypair();
    }
};

compute::CausalEvent event(uint64_t origin, uint64_t sequence, std::string payload) {
    compute::CausalEvent e;
    e.link.origin_hash = origin;
    e.link.sequence = sequence;
    e.payload = Bytes::copy_from(std::string_view(payload));
    return e;
}

std::string text(const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// The runtime's own threads call the daemon: a thread that does not hold the interpreter lock.
template <class F>
auto off_thread(F f) {
    std::optional<decltype(f())> out;
    std::thread t([&] { out.emplace(f()); });
    t.join();
    return std::move(*out);
}

// What a call wrote on file descriptor 2, and on Python's sys.stderr, while it ran.
struct Stderr {
    std::string fd2, python;
};
template <class F>
Stderr capture_stderr(F f) {
    char path[] = "/tmp/qel-stderr-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    unlink(path);
    {
        pyb::gil_scoped_acquire gil;
        pyb::exec("sys.stderr = io.StringIO()", pyb::globals());
    }
    std::fflush(stderr);
    int saved = dup(2);
    dup2(fd, 2);
    f();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    Stderr out;
    std::string buf(4096, '\0');
    ssize_t n = pread(fd, buf.data(), buf.size(), 0);
    close(fd);
    out.fd2 = buf.substr(0, n > 0 ? static_cast<size_t>(n) : 0);
    pyb::gil_scoped_acquire gil;
    out.python = eval("sys.stderr.getvalue()").cast<std::string>();
    pyb::exec("sys.stderr = sys.__stderr__", pyb::globals());
    return out;
}

TEST(ZereOsPythonDaemon, EventsReachProcessAndItsBytesComeBackAsTheDaemonsChain) {
    Registered r("Counter()");
    auto first = off_thread([&] { return r.table->deliver(r.id, event(0x2a, 7, "hi")); });
    ASSERT_TRUE(first) << first.error().to_string();
    ASSERT_EQ(first->size(), 2u);
    EXPECT_EQ(text((*first)[0].payload), "count=1");
    EXPECT_EQ(text((*first)[1].payload), "hi");  // a bytearray is bytes-like
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ((*first)[i].link.origin_hash, r.id);
        EXPECT_EQ((*first)[i].link.sequence, i + 1);
    }
    auto second = off_thread([&] { return r.table->deliver(r.id, event(0x2a, 8, "")); });
    ASSERT_TRUE(second);
    EXPECT_EQ(text((*second)[0].payload), "count=2");
    EXPECT_EQ((*second)[0].link.sequence, 3u);

    pyb::gil_scoped_acquire gil;
    pyb::list seen = r.daemon.attr("seen");
    ASSERT_EQ(pyb::len(seen), 2u);
    pyb::dict d = seen[0];
    std::vector<std::string> keys;
    for (auto item : d) keys.push_back(pyb::str(item.first));
    EXPECT_EQ(keys, (std::vector<std::string>{"origin_hash", "sequence", "payload"}));
    EXPECT_EQ(d["origin_hash"].cast<uint64_t>(), 0x2au);
    EXPECT_EQ(d["sequence"].cast<uint64_t>(), 7u);
    EXPECT_TRUE(PyBytes_Check(d["payload"].ptr()));
    EXPECT_EQ(d["payload"].cast<std::string>(), "hi");
}

TEST(ZereOsPythonDaemon, SnapshotAndRestoreCarryTheStateToAFreshObject) {
    Registered r("Counter()");
    for (uint64_t s = 1; s <= 3; ++s) ASSERT_TRUE(off_thread([&] { return r.table->deliver(r.id, event(5, s, "x")); }));
    auto snap = off_thread([&] { return r.table->snapshot(r.id); });
    ASSERT_TRUE(snap && *snap);
    EXPECT_EQ((*snap)->state.size(), 8u);
    EXPECT_EQ((*snap)->state.data()[0], 3);
    EXPECT_EQ((*snap)->head.sequence, 6u);  // two outputs per event

    std::unique_ptr<compute::ZereDaemon> bridge;
    pyb::object fresh;
    {
        pyb::gil_scoped_acquire gil;
        fresh = eval("Counter()");
        bridge = zereos_daemon_bridge(fresh);
    }
    auto host = off_thread([&] {
        return compute::DaemonHost::from_snapshot(std::move(bridge), r.keypair(), **snap, {0, 10000});
    });
    ASSERT_TRUE(host) << host.error().to_string();
    r.table->register_or_replace(std::move(*host));
    auto next = off_thread([&] { return r.table->deliver(r.id, event(5, 4, "x")); });
    ASSERT_TRUE(next);
    EXPECT_EQ(text((*next)[0].payload), "count=4");
    EXPECT_EQ((*next)[0].link.sequence, 7u);
    pyb::gil_scoped_acquire gil;
    EXPECT_EQ(fresh.attr("restored").cast<std::string>(), std::string("\x03\0\0\0\0\0\0\0", 8));
    fresh = {};
}

TEST(ZereOsPythonDaemon, TheAwaitableSdkRegistersIntoTheSameTable) {
    std::shared_ptr<compute::DaemonRegistry> table;
    pyb::object asdk, handle, daemon;
    uint64_t id = 0;
    {
        pyb::gil_scoped_acquire gil;
        pyb::object sdk = eval("_qel.ZereOsDaemonSdk.start()");
        ASSERT_EQ(with_zereos_sdk(sdk, [&](const auto&, const zereos::ZereOsRuntime& os) { table = os.registry(); }),
                  SdkAttach::ok);
        asdk = eval("_qel.AsyncZereOsDaemonSdk").attr("from_sync")(sdk);
        daemon = eval("Counter()");
        handle = asdk.attr("register_daemon")(daemon, eval("_qel.Identity.generate()"));
        id = handle.attr("daemon_id").cast<uint64_t>();
    }
    auto out = off_thread([&] { return table->deliver(id, event(3, 1, "a")); });
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(text((*out)[0].payload), "count=1");
    pyb::gil_scoped_acquire gil;
    handle = {};
    pyb::module_::import("asyncio").attr("run")(pyb::globals()["stop"](asdk));
    asdk = {};
    daemon = {};
}

TEST(ZereOsPythonDaemon, RequiredMembersFailAsErrorValuesOptionalOnesAsOneStderrLine) {
    struct ProcessCase {
        const char* process;
        const char* error;  // the daemon error's text, or its start; empty: no outputs, no error
        bool prefix;
    };
    const ProcessCase cases[] = {
        {"boom", "daemon process failed: process raised: ValueError: boom", false},
        {"five",
         "daemon process failed: process must return None or an iterable of bytes; got TypeError: 'int' "
         "object is not iterable",
         false},
        {"with_str", "daemon process failed: process output element is not bytes: TypeError: ", true},
        {"nothing", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.process);
        Registered r(std::string("Faulty(process=") + c.process + ")");
        auto got = off_thread([&] { return r.table->deliver(r.id, event(1, 1, "e")); });
        if (!*c.error) {
            ASSERT_TRUE(got);
            EXPECT_TRUE(got->empty());
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, compute::DaemonError::Kind::ProcessFailed);
        if (c.prefix)
            EXPECT_EQ(got.error().to_string().rfind(c.error, 0), 0u) << got.error().to_string();
        else
            EXPECT_EQ(got.error().to_string(), c.error);
        pyb::gil_scoped_acquire gil;
        EXPECT_FALSE(PyErr_Occurred());
    }

    const std::pair<const char*, const char*> snapshots[] = {
        {"snapshot_raises", "ZereOS daemon snapshot raised: RuntimeError: no state; treating as None\n"},
        {"snapshot_str",
         "ZereOS daemon snapshot: return value is not bytes: TypeError: 'str' object cannot be converted to "
         "'PyBytes'; treating as None\n"},
    };
    for (const auto& [member, line] : snapshots) {
        SCOPED_TRACE(member);
        Registered r(std::string("Faulty(snapshot=") + member + ")");
        Result<std::optional<compute::StateSnapshot>, compute::DaemonError> snap = std::nullopt;
        Stderr out = capture_stderr([&] { snap = off_thread([&] { return r.table->snapshot(r.id); }); });
        ASSERT_TRUE(snap);
        EXPECT_FALSE(*snap);  // the default answer: no state
        EXPECT_EQ(out.fd2, line);
        EXPECT_EQ(out.python, "");
    }

    Registered r("Counter()");
    ASSERT_TRUE(off_thread([&] { return r.table->deliver(r.id, event(1, 1, "e")); }));
    auto snap = off_thread([&] { return r.table->snapshot(r.id); });
    ASSERT_TRUE(snap && *snap);
    std::unique_ptr<compute::ZereDaemon> bridge;
    {
        pyb::gil_scoped_acquire gil;
        bridge = zereos_daemon_bridge(eval("Faulty(restore=restore_raises)"));
    }
    auto host = off_thread([&] {
        return compute::DaemonHost::from_snapshot(std::move(bridge), r.keypair(), **snap, {0, 10000});
    });
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error().kind, compute::DaemonError::Kind::RestoreFailed);
    EXPECT_EQ(host.error().text, "restore raised: KeyError: 'k'");
}

// Two connected nodes on loopback, each serving blob transfer over its own adapter, and the blob
// references of the fetches, made by the module's Python tests' own helper (tests/python/blob_refs.py).
constexpr const char* kBlobPair = R"(
import os, sys, threading
sys.path.insert(0, TESTS_DIR)
import _qel
from blob_refs import manifest_ref as _manifest_ref, small_ref as _small_ref
from _qel import QelZere, Redex, TransferError, ZereBlobAdapter, fetch_blob, serve_blob_transfer

MIB4 = 4 * 1024 * 1024

def blob_pair():
    a, b = (QelZere("127.0.0.1:0", "42" * 32) for _ in range(2))
    accepted = threading.Thread(target=b.accept, args=(a.node_id,))
    accepted.start()
    a.connect(b.local_addr, b.public_key, b.node_id)
    accepted.join()
    a.start()
    b.start()
    ad_a, ad_b = ZereBlobAdapter(Redex(), "a"), ZereBlobAdapter(Redex(), "b")
    serve_blob_transfer(a, ad_a)
    serve_blob_transfer(b, ad_b)
    return a, b, ad_a, ad_b

def small_ref(data):
    return _small_ref(_qel, data)

def manifest_ref(chunks):
    return _manifest_ref(_qel, chunks)

def failed_fetch_text(a, holder, ref):
    try:
        fetch_blob(a, holder.node_id, ref)
    except TransferError as e:
        return str(e)
    return "fetched"
)";

// The chunk requests the node behind `mesh` has taken in as a holder, through the QelZere object the
// way the module's own functions reach its node.
uint64_t holder_requests(const pyb::object& mesh) {
    auto& z = mesh.cast<ZereObject&>();
    SharedBorrow hold(z);
    auto engine = zere::blob::installed_engine(*live_node(z));
    if (!engine) throw std::logic_error("no blob transfer engine installed");
    return engine->server_tasks()->started.load(std::memory_order_relaxed);
}

TEST(ZereBlobTransfer, AManifestFetchEndsAtTheFirstChunkTheHolderLacks) {
    pyb::gil_scoped_acquire gil;
    pyb::globals()["TESTS_DIR"] = QEL_PY_TESTS_DIR;
    pyb::exec(kBlobPair, pyb::globals());
    pyb::exec(R"(
a, b, ad_a, ad_b = blob_pair()
data = os.urandom(100_000)
ref = small_ref(data)
ad_b.store(ref, data)
chunks = [os.urandom(MIB4), os.urandom(MIB4), os.urandom(1000)]
m = manifest_ref(chunks)
for c in (chunks[0], chunks[2]):
    ad_b.store(small_ref(c), c)
)",
              pyb::globals());
    pyb::object a = eval("a"), b = eval("b");
    const uint64_t before = holder_requests(b);
    EXPECT_EQ(eval("failed_fetch_text(a, b, m)").cast<std::string>(), "blob not found: transfer: holder NotFound");
    // One more fetch after the failure, whose request follows any late one, closes the count: the
    // holder was asked for the first two chunks only.
    EXPECT_TRUE(eval("fetch_blob(a, b.node_id, ref) == data").cast<bool>());
    EXPECT_EQ(holder_requests(b) - before, 2u + 1u);
    a.attr("shutdown")();
    b.attr("shutdown")();
}

}  // namespace
}  // namespace qel::py

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new qel::py::Interpreter);
    int rc = RUN_ALL_TESTS();
    // The interpreter and the module's runtimes are left to the process's end: finalizing them is
    // the module's own tests' business, not this program's.
    std::fflush(nullptr);
    std::_Exit(rc);
}
