// ZereBlobAdapter, the Python handle of one mesh blob adapter over a Redex manager (construction, the
// overflow settings, metrics, and the content operations, each waiting on the blob runtime with the
// interpreter lock released), and AsyncZereBlobAdapter, its awaitable twin over the same core adapter.

#include <fmt/format.h>

#include "boundary/bridge.hpp"
#include "boundary/core_cell.hpp"
#include "boundary/runtimes.hpp"
#include "dataforts/blob.hpp"
#include "dataforts/zere_adapter.hpp"
#include "mesh/zere_frame.hpp"
#include "services/redex.hpp"

namespace qel::py {

namespace df = qel::dataforts;

BlobAdapterCore::~BlobAdapterCore() {
    // The adapter (and with it any transfer link over a node's sockets) first, then the runtimes.
    adapter_.reset();
    for (auto& g : runtimes_) release_guard(g);
}

void BlobAdapterCore::keep_runtime(std::shared_ptr<RuntimeGuard> guard) {
    for (const auto& g : runtimes_)
        if (g == guard) return;
    runtimes_.push_back(std::move(guard));
}

std::shared_ptr<BlobAdapterCore> blob_adapter_hold_arg(pyb::handle h, const char* name) {
    if (!pyb::isinstance<ZereBlobAdapterObject>(h)) convert_arg(name, [&] { raise_downcast(h, "ZereBlobAdapter"); });
    return h.cast<const ZereBlobAdapterObject&>().hold;
}

std::shared_ptr<df::ZereBlobAdapter> blob_adapter_arg(pyb::handle h, const char* name) {
    return blob_adapter_hold_arg(h, name)->adapter();
}

namespace {

struct AsyncZereBlobAdapterObject {
    std::shared_ptr<BlobAdapterCore> hold;
    const std::shared_ptr<df::ZereBlobAdapter>& core() const noexcept { return hold->adapter(); }
};

// ---- overflow settings ---------------------------------------------------------------------------

constexpr const char* kOverflowKeys[] = {"enabled", "high_water_ratio", "low_water_ratio", "max_pushes_per_tick",
                                         "scope",   "tick_interval_ms"};

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += quoted_escaped(items[i]);
    }
    return out + "]";
}

double to_float(pyb::handle h) {
    const double v = PyFloat_AsDouble(h.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw pyb::error_already_set();
    return v;
}

df::OverflowConfig parse_overflow_config(pyb::handle v) {
    df::OverflowConfig c;
    if (PyBool_Check(v.ptr())) {
        c.enabled = v.ptr() == Py_True;
        return c;
    }
    if (!PyDict_Check(v.ptr())) throw pyb::type_error("overflow: expected bool or dict; got a different type");
    std::vector<std::string> unknown;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(v.ptr(), &pos, &key, &value)) {
        const std::string k = to_str(key);
        bool known = false;
        for (const char* n : kOverflowKeys) known = known || k == n;
        if (!known) unknown.push_back(k);
    }
    if (!unknown.empty()) {
        const std::vector<std::string> allowed(std::begin(kOverflowKeys), std::end(kOverflowKeys));
        throw pyb::type_error(
            fmt::format("overflow: unknown key(s) {}; allowed: {}", quoted_list(unknown), quoted_list(allowed)));
    }
    auto item = [&](const char* name) -> pyb::object {
        PyObject* got = PyDict_GetItemWithError(v.ptr(), pyb::str(name).ptr());
        if (!got && PyErr_Occurred()) throw pyb::error_already_set();
        return got ? pyb::reinterpret_borrow<pyb::object>(got) : pyb::object();
    };
    pyb::object enabled = item("enabled");
    if (!enabled)
        throw pyb::type_error(
            "overflow: dict form requires explicit 'enabled' key (True or False); pass overflow=True for the simple "
            "master-switch case");
    c.enabled = to_bool(enabled);
    if (pyb::object x = item("high_water_ratio")) c.high_water_ratio = to_float(x);
    if (pyb::object x = item("low_water_ratio")) c.low_water_ratio = to_float(x);
    if (pyb::object x = item("max_pushes_per_tick")) c.max_pushes_per_tick = to_u64(x);
    if (pyb::object x = item("scope")) {
        std::string s = to_str(x);
        for (char& ch : s)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        auto scope = df::parse_overflow_scope(s);
        if (!scope)
            throw pyb::value_error(
                fmt::format("overflow.scope: expected 'node'|'zone'|'region'|'zere'; got {}", quoted_escaped(s)));
        c.scope = *scope;
    }
    if (pyb::object x = item("tick_interval_ms")) c.tick_interval_ms = to_u64(x);
    return c;
}

pyb::dict overflow_dict(const df::OverflowConfig& c) {
    pyb::dict d;
    d["enabled"] = pyb::bool_(c.enabled);
    d["high_water_ratio"] = pyb::float_(c.high_water_ratio);
    d["low_water_ratio"] = pyb::float_(c.low_water_ratio);
    d["max_pushes_per_tick"] = pyb::int_(c.max_pushes_per_tick);
    d["scope"] = pyb::str(std::string(df::overflow_scope_text(c.scope)));
    d["tick_interval_ms"] = pyb::int_(c.tick_interval_ms);
    return d;
}

pyb::object cache_stats(const std::shared_ptr<df::ZereBlobAdapter>& core) {
    df::TreeNodeCache* cache = core->tree_node_cache();
    if (!cache) return pyb::none();
    const df::TreeNodeCacheStats s = cache->stats();
    return pyb::make_tuple(s.hits, s.misses, s.bytes, s.entries);
}

// ---- content operations ------------------------------------------------------------------------------

// Each operation holds its own reference to the core adapter for its whole run.
rt::Task<df::BlobResult<bool>> op_store(std::shared_ptr<df::ZereBlobAdapter> a, df::BlobRef ref, Bytes data) {
    auto r = co_await a->store(std::move(ref), std::move(data));
    if (!r) co_return df::fail(r.error());
    co_return true;
}
rt::Task<df::BlobResult<Bytes>> op_fetch(std::shared_ptr<df::ZereBlobAdapter> a, df::BlobRef ref) {
    co_return co_await a->fetch(std::move(ref));
}
rt::Task<df::BlobResult<Bytes>> op_fetch_range(std::shared_ptr<df::ZereBlobAdapter> a, df::BlobRef ref, uint64_t start,
                                               uint64_t end) {
    co_return co_await a->fetch_range(std::move(ref), start, end);
}
rt::Task<df::BlobResult<bool>> op_exists(std::shared_ptr<df::ZereBlobAdapter> a, df::BlobRef ref) {
    co_return co_await a->exists(std::move(ref));
}
rt::Task<df::BlobResult<df::RepairReport>> op_repair(std::shared_ptr<df::ZereBlobAdapter> a, df::BlobRef ref) {
    co_return co_await a->repair_blob(std::move(ref));
}
rt::Task<df::BlobResult<df::BlobRef>> op_store_tree(std::shared_ptr<df::ZereBlobAdapter> a, Bytes data,
                                                    df::Encoding encoding) {
    std::vector<df::StreamItem> items;
    items.emplace_back(std::move(data));
    df::ItemsStream stream(std::move(items));
    co_return co_await a->store_stream_tree(stream, df::ChunkingStrategy::fixed(df::kBlobChunkSizeBytes), encoding);
}

// The blocking and awaitable twins of one content operation: a BlobError for a failure, else conv(value).
constexpr auto kRaiseBlob = [](const df::BlobError& e) { raise_blob_error(e); };

template <class T, class Conv>
pyb::object wait_blob(rt::Task<df::BlobResult<T>> task, Conv conv) {
    return wait_result(blob_runtime(), std::move(task), kRaiseBlob, std::move(conv));
}

template <class T, class Conv>
pyb::object await_blob(rt::Task<df::BlobResult<T>> task, Conv conv) {
    return await_result(std::move(task), kRaiseBlob, std::move(conv));
}

pyb::object bytes_of(const Bytes& b) { return py_bytes(b.span()); }

pyb::dict repair_dict(const df::RepairReport& r) {
    pyb::dict d;
    d["stripes_walked"] = pyb::int_(r.stripes_walked);
    d["stripes_already_healthy"] = pyb::int_(r.stripes_already_healthy);
    d["stripes_repaired"] = pyb::int_(r.stripes_repaired);
    d["chunks_restored"] = pyb::int_(r.chunks_restored);
    d["stripes_unrecoverable"] = pyb::int_(r.stripes_unrecoverable);
    d["replicated_stripes_skipped"] = pyb::int_(r.replicated_stripes_skipped);
    d["replicated_leaves_skipped"] = pyb::int_(r.replicated_leaves_skipped);
    return d;
}

pyb::tuple repair_tuple(const df::RepairReport& r) {
    return pyb::make_tuple(r.stripes_walked, r.stripes_already_healthy, r.stripes_repaired, r.chunks_restored,
                           r.stripes_unrecoverable, r.replicated_stripes_skipped, r.replicated_leaves_skipped);
}

df::Encoding encoding_arg(pyb::handle h) {
    if (is_none(h)) return df::Encoding::replicated();
    if (!pyb::isinstance<EncodingObject>(h)) convert_arg("encoding", [&] { raise_downcast(h, "Encoding"); });
    const auto& e = h.cast<const EncodingObject&>();
    if (e.kind != "reed_solomon") return df::Encoding::replicated();
    return df::Encoding::reed_solomon(e.k.value_or(10), e.m.value_or(4));
}

const ArgSpec kNewSpec{
    "ZereBlobAdapter()", {"redex", "adapter_id", "persistent", "overflow", "tree_node_cache_bytes"}, 2};
const ArgSpec kStoreSpec{"store()", {"blob_ref", "data"}, 2};
const ArgSpec kRefSpec{"()", {"blob_ref"}, 1};
const ArgSpec kRangeSpec{"fetch_range()", {"blob_ref", "start", "end"}, 3};
const ArgSpec kTreeSpec{"ZereBlobAdapter.store_stream_tree_from_bytes()", {"data", "encoding"}, 1};
const ArgSpec kEnabledSpec{"ZereBlobAdapter.set_overflow_enabled()", {"enabled"}, 1};
const ArgSpec kConfigSpec{"ZereBlobAdapter.set_overflow_config()", {"config"}, 1};
const ArgSpec kAsyncNew{"AsyncZereBlobAdapter()", {"adapter"}, 1};

ArgSpec named(const ArgSpec& s, const char* display) {
    ArgSpec out = s;
    out.display = display;
    return out;
}

const ArgSpec kSyncStore = named(kStoreSpec, "ZereBlobAdapter.store()");
const ArgSpec kSyncFetch = named(kRefSpec, "ZereBlobAdapter.fetch()");
const ArgSpec kSyncRange = named(kRangeSpec, "ZereBlobAdapter.fetch_range()");
const ArgSpec kSyncExists = named(kRefSpec, "ZereBlobAdapter.exists()");
const ArgSpec kSyncRepair = named(kRefSpec, "ZereBlobAdapter.repair_blob()");
const ArgSpec kAsyncStore = named(kStoreSpec, "AsyncZereBlobAdapter.store()");
const ArgSpec kAsyncFetch = named(kRefSpec, "AsyncZereBlobAdapter.fetch()");
const ArgSpec kAsyncRange = named(kRangeSpec, "AsyncZereBlobAdapter.fetch_range()");
const ArgSpec kAsyncExists = named(kRefSpec, "AsyncZereBlobAdapter.exists()");
const ArgSpec kAsyncRepair = named(kRefSpec, "AsyncZereBlobAdapter.repair_blob()");

// The argument tables and docstrings (after the signature line) of the five content methods of one face.
struct ContentSpecs {
    ArgSpec store, fetch, fetch_range, exists, repair_blob;
};
struct ContentDocs {
    const char *store, *fetch, *fetch_range, *exists, *repair_blob;
};

std::string with_signature(const char* signature, const char* doc) { return std::string(signature) + "\n--\n\n" + doc; }

// The five content methods on `cls`, ZereBlobAdapter or its awaitable twin: both read their arguments
// alike and hand the core operation with its result's conversion to `finish`, which waits for it or
// returns its awaitable; `repair` converts a repair report.
template <class Obj, class Finish, class Repair>
void define_content_methods(pyb::class_<Obj>& cls, const ContentSpecs& specs, const ContentDocs& docs, Finish finish,
                            Repair repair) {
    cls.def(
        "store",
        [spec = specs.store, finish](const Obj& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(spec, a, k);
        df::BlobRef ref = blob_ref_arg(args[0], "blob_ref");
        Bytes data = copy_bytes_arg(args[1], "data");
        return finish(op_store(self.core(), std::move(ref), std::move(data)), [](bool) { return pyb::none(); });
        },
        pyb::doc(with_signature("store(self, /, blob_ref, data)", docs.store).c_str()));
    cls.def(
        "fetch",
        [spec = specs.fetch, finish](const Obj& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(spec, a, k);
        df::BlobRef ref = blob_ref_arg(args[0], "blob_ref");
        return finish(op_fetch(self.core(), std::move(ref)), bytes_of);
        },
        pyb::doc(with_signature("fetch(self, /, blob_ref)", docs.fetch).c_str()));
    cls.def(
        "fetch_range",
        [spec = specs.fetch_range, finish](const Obj& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(spec, a, k);
        df::BlobRef ref = blob_ref_arg(args[0], "blob_ref");
        const uint64_t start = convert_arg("start", [&] { return to_u64(args[1]); });
        const uint64_t end = convert_arg("end", [&] { return to_u64(args[2]); });
        return finish(op_fetch_range(self.core(), std::move(ref), start, end), bytes_of);
        },
        pyb::doc(with_signature("fetch_range(self, /, blob_ref, start, end)", docs.fetch_range).c_str()));
    cls.def(
        "exists",
        [spec = specs.exists, finish](const Obj& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(spec, a, k);
        df::BlobRef ref = blob_ref_arg(args[0], "blob_ref");
        return finish(op_exists(self.core(), std::move(ref)), [](bool v) -> pyb::object { return pyb::bool_(v); });
        },
        pyb::doc(with_signature("exists(self, /, blob_ref)", docs.exists).c_str()));
    cls.def(
        "repair_blob",
        [spec = specs.repair_blob, finish, repair](const Obj& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(spec, a, k);
        df::BlobRef ref = blob_ref_arg(args[0], "blob_ref");
        return finish(op_repair(self.core(), std::move(ref)), repair);
        },
        pyb::doc(with_signature("repair_blob(self, /, blob_ref)", docs.repair_blob).c_str()));
}

void define_blocking(Registrar& r) {
    pyb::class_<ZereBlobAdapterObject> cls(
        r.module(), "ZereBlobAdapter",
        "ZereBlobAdapter(redex, adapter_id, *, persistent=False, overflow=None, tree_node_cache_bytes=None)\n--\n\n"
        "A content-addressed blob store on a node's RedEX manager: every chunk is a RedEX file named\n"
        "\"dataforts/blob/<hex32>\". `persistent` keeps the chunk files on disk (the Redex needs a\n"
        "persistent_dir). `overflow` is True/False or a dict of the overflow settings (keys: enabled,\n"
        "high_water_ratio, low_water_ratio, max_pushes_per_tick, scope, tick_interval_ms; `enabled`\n"
        "required). `tree_node_cache_bytes` installs a byte-budgeted cache of tree nodes.");
    cls.def(pyb::init([](pyb::args a, pyb::kwargs k) {
                Args args = match_args_kwonly(kNewSpec, 2, a, k);
                auto manager = extract_redex_arg(args[0], "redex");
                std::string id = convert_arg("adapter_id", [&] { return to_str(args[1]); });
                df::ZereBlobAdapterOptions options;
                if (given(a, k, 2, "persistent"))
                    options.persistent = convert_arg("persistent", [&] { return to_bool(args[2]); });
                pyb::object overflow = is_none(args[3]) ? pyb::object() : args[3];
                if (!is_none(args[4]))
                    options.tree_node_cache_bytes =
                        convert_arg("tree_node_cache_bytes", [&] { return to_u64(args[4]); });
                if (overflow)
                    options.overflow = convert_arg("overflow", [&] { return parse_overflow_config(overflow); });
                ZereBlobAdapterObject o;
                o.adapter_id = id;
                o.hold = std::make_shared<BlobAdapterCore>(
                    df::ZereBlobAdapter::create(std::move(manager), std::move(id), std::move(options)));
                return o;
            }),
            "__init__(self, /, redex, adapter_id, *, persistent=False, overflow=None, tree_node_cache_bytes=None)\n"
            "--\n\n"
            "A blob store named adapter_id over the Redex manager `redex` (see the class's help for the\n"
            "options). Hand it to serve_blob_transfer to serve and fetch its chunks over a mesh node.");
    cls.def("__repr__", [](const ZereBlobAdapterObject& self) {
        return "ZereBlobAdapter(id=" + quoted_escaped(self.adapter_id) + ")";
    });
    cls.def_property_readonly(
        "adapter_id", [](const ZereBlobAdapterObject& self) { return self.adapter_id; }, "str: the adapter's id");
    cls.def_property_readonly(
        "overflow_enabled", [](const ZereBlobAdapterObject& self) { return self.core()->overflow_enabled(); },
        "bool: the overflow master switch; while on, the node advertises \"dataforts.blob.overflow\"");
    cls.def_property_readonly(
        "overflow_active", [](const ZereBlobAdapterObject& self) { return self.core()->overflow_active(); },
        "bool: True while the last overflow tick saw disk usage at or above the high-water ratio (until\n"
        "it falls to the low-water ratio)");
    cls.def_property_readonly(
        "overflow_config",
        [](const ZereBlobAdapterObject& self) { return overflow_dict(self.core()->overflow_config()); },
        "dict: the six overflow settings (a copy)");
    cls.def(
        "set_overflow_enabled",
        [](const ZereBlobAdapterObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kEnabledSpec, a, k);
        self.core()->set_overflow_enabled(convert_arg("enabled", [&] { return to_bool(args[0]); }));
        },
        "set_overflow_enabled(self, /, enabled)\n--\n\n"
        "Sets the master switch alone; peers see the capability change with the next announcement.");
    cls.def(
        "set_overflow_config",
        [](const ZereBlobAdapterObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kConfigSpec, a, k);
        self.core()->set_overflow_config(convert_arg("config", [&] { return parse_overflow_config(args[0]); }));
        },
        "set_overflow_config(self, /, config)\n--\n\n"
        "Replaces all six settings at once (True/False, or a dict with `enabled`); keys left out take\n"
        "their defaults. A refused config changes nothing.");
    cls.def(
        "prometheus_text", [](const ZereBlobAdapterObject& self) { return self.core()->prometheus_text(); },
        "prometheus_text(self, /)\n--\n\nThe adapter's counters in the Prometheus text format.");
    cls.def(
        "tree_node_cache_stats", [](const ZereBlobAdapterObject& self) { return cache_stats(self.core()); },
        "tree_node_cache_stats(self, /)\n--\n\n(hits, misses, bytes, entries) of the tree-node cache, or None "
        "without one.");

    define_content_methods(
        cls, {kSyncStore, kSyncFetch, kSyncRange, kSyncExists, kSyncRepair},
        {"Stores `data` under `blob_ref`. The BLAKE3 digest of `data` must match the reference's hash\n"
         "(BlobError otherwise) before anything is kept; storing the same bytes again changes nothing.\n"
         "The interpreter lock is released meanwhile.",
         "The whole content, verified against the reference (BlobError on a mismatch or missing content).\n"
         "A Tree reference is refused (BlobError): read a tree with fetch_range.",
         "Content bytes [start, end), as a slice of the content; not verified against the whole hash.\n"
         "At most 1,073,741,824 bytes per call. Reads Tree references too, chunk by chunk; a chunk that is\n"
         "not on this node is fetched from a connected peer once serve_blob_transfer installed this\n"
         "adapter on the node.",
         "True when every chunk of the reference is on the local node; never asks the network.",
         "Repairs a Reed-Solomon tree blob in place: every stripe is walked and missing data chunks are\n"
         "rebuilt from parity under the hashes they had. Returns a dict of the seven repair counts."},
        [](auto task, auto conv) { return wait_blob(std::move(task), std::move(conv)); },
        [](const df::RepairReport& rep) -> pyb::object { return repair_dict(rep); });
    cls.def(
        "store_stream_tree_from_bytes",
        [](const ZereBlobAdapterObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args_kwonly(kTreeSpec, 1, a, k);
        Bytes data = copy_bytes_arg(args[0], "data");
        const df::Encoding encoding = encoding_arg(args[1]);
        return wait_blob(op_store_tree(self.core(), std::move(data), encoding),
                         [](const df::BlobRef& ref) { return wrap_blob_ref(ref); });
        },
        "store_stream_tree_from_bytes(self, /, data, *, encoding=None)\n--\n\n"
        "Stores `data` as a tree blob cut in 4 MiB chunks and returns its Tree reference. `encoding`\n"
        "defaults to replicated; Encoding.reed_solomon(k, m) selects erasure coding. A Tree reference is\n"
        "read with fetch_range, here or on a peer whose adapter serves blob transfer; fetch, fetch_blob\n"
        "and fetch_blob_discovered refuse it. To hand a large file to another node as a whole, use\n"
        "store_dir and fetch_dir (any size, chunked on the way).");
    r.add_class("ZereBlobAdapter", cls);
}

void define_async(Registrar& r) {
    pyb::class_<AsyncZereBlobAdapterObject> cls(
        r.module(), "AsyncZereBlobAdapter",
        "AsyncZereBlobAdapter(adapter)\n--\n\n"
        "The awaitable twin of a ZereBlobAdapter: the same core adapter (blobs stored through either are\n"
        "seen by both), its content operations run on the awaitable runtime.");
    cls.def(pyb::init([](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kAsyncNew, a, k);
        return AsyncZereBlobAdapterObject{blob_adapter_hold_arg(args[0], "adapter")};
    }));
    define_content_methods(
        cls, {kAsyncStore, kAsyncFetch, kAsyncRange, kAsyncExists, kAsyncRepair},
        {"Awaitable variant of :meth:`ZereBlobAdapter.store`; resolves to None.",
         "Awaitable variant of :meth:`ZereBlobAdapter.fetch`.",
         "Awaitable variant of :meth:`ZereBlobAdapter.fetch_range`.",
         "Awaitable variant of :meth:`ZereBlobAdapter.exists`.",
         "Awaitable variant of :meth:`ZereBlobAdapter.repair_blob`; resolves to the seven counts as a tuple\n"
         "(stripes_walked, stripes_already_healthy, stripes_repaired, chunks_restored,\n"
         "stripes_unrecoverable, replicated_stripes_skipped, replicated_leaves_skipped), which needs no\n"
         "dict built without the interpreter lock."},
        [](auto task, auto conv) { return await_blob(std::move(task), std::move(conv)); },
        [](const df::RepairReport& rep) -> pyb::object { return repair_tuple(rep); });
    cls.def(
        "prometheus_text", [](const AsyncZereBlobAdapterObject& self) { return self.core()->prometheus_text(); },
        "prometheus_text(self, /)\n--\n\nAs :meth:`ZereBlobAdapter.prometheus_text`; stays synchronous.");
    cls.def(
        "tree_node_cache_stats", [](const AsyncZereBlobAdapterObject& self) { return cache_stats(self.core()); },
        "tree_node_cache_stats(self, /)\n--\n\nAs :meth:`ZereBlobAdapter.tree_node_cache_stats`; stays synchronous.");
    r.add_class("AsyncZereBlobAdapter", cls);
}

}  // namespace

void register_blob_adapters(Registrar& r) {
    define_blocking(r);
    define_async(r);
}

}  // namespace qel::py
