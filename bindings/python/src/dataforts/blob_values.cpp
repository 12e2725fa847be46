// The blob value classes: BlobRef (a copy of one store reference, encoded and decoded by the store's
// codec), Encoding, ChunkingStrategy and BandwidthClass; the blob runtime and the error mapping that
// every blob face uses.

#include <fmt/format.h>

#include <cstring>

#include "boundary/runtimes.hpp"
#include "boundary/value_class.hpp"
#include "dataforts/blob.hpp"
#include "dataforts/chunking.hpp"
#include "mesh/zere_frame.hpp"

namespace qel::py {

namespace df = qel::dataforts;

// ---- runtime and errors ----------------------------------------------------------------------------

rt::RuntimeHandle blob_runtime() {
    // Filled under the interpreter lock; never released (the runtime lives until the process ends).
    static std::shared_ptr<RuntimeGuard>* guard = nullptr;
    if (!guard) {
        rt::RuntimeOptions options;
        options.thread_name = "qel-py-blob";
        std::shared_ptr<RuntimeGuard> made;
        try {
            made = RuntimeGuard::create(options);
        } catch (pyb::error_already_set& e) {
            raise_exception("CortexError", "blob runtime: could not be built: " + py_error_text(e));
        }
        if (!guard) guard = new std::shared_ptr<RuntimeGuard>(std::move(made));
    }
    return (*guard)->handle();
}

void raise_blob_error(const df::BlobError& e) { raise_exception("BlobError", e.to_string()); }

pyb::bytes py_bytes(std::span<const uint8_t> s) {
    return pyb::bytes(reinterpret_cast<const char*>(s.data()), s.size());
}

df::BlobRef blob_ref_arg(pyb::handle h, const char* name) {
    if (!pyb::isinstance<BlobRefObject>(h)) convert_arg(name, [&] { raise_downcast(h, "BlobRef"); });
    return h.cast<const BlobRefObject&>().ref;
}

pyb::object wrap_blob_ref(df::BlobRef ref) { return pyb::cast(BlobRefObject{std::move(ref)}); }

Bytes copy_bytes_arg(pyb::handle h, const char* name) {
    pyb::bytes b = convert_arg(name, [&] { return to_bytes(h); });
    return Bytes::copy_from(std::string_view(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr()))));
}

namespace {

// ---- BlobRef ---------------------------------------------------------------------------------------

void feed_encoding(HashFeed& f, const df::Encoding& e) {
    f.u64(e.is_rs() ? 1 : 0);
    if (e.is_rs()) {
        f.u8(e.k);
        f.u8(e.m);
    }
}

int64_t blob_ref_hash(const df::BlobRef& r) {
    HashFeed f;
    f.u64(static_cast<uint64_t>(r.kind) - 1);
    f.u8(r.version);
    f.text(r.uri);
    switch (r.kind) {
        case df::BlobRef::Kind::Small:
            f.array(r.hash);
            f.u64(r.size);
            break;
        case df::BlobRef::Kind::Manifest:
            feed_encoding(f, r.encoding);
            f.u64(r.chunks.size());
            for (const auto& c : r.chunks) {
                f.array(c.hash);
                f.u32(c.size);
            }
            f.u64(r.size);
            break;
        case df::BlobRef::Kind::Tree:
            feed_encoding(f, r.encoding);
            f.array(r.hash);
            f.u64(r.size);
            f.u8(r.depth);
            break;
    }
    return python_hash(f);
}

std::string blob_ref_repr(const df::BlobRef& r) {
    switch (r.kind) {
        case df::BlobRef::Kind::Small:
            return fmt::format("BlobRef(Small, uri={}, size={}, hash={})", quoted_escaped(r.uri), r.size,
                               df::hash_hex(r.hash));
        case df::BlobRef::Kind::Manifest:
            return fmt::format("BlobRef(Manifest, uri={}, size={}, chunks={})", quoted_escaped(r.uri), r.size,
                               r.chunks.size());
        case df::BlobRef::Kind::Tree:
            break;
    }
    return fmt::format("BlobRef(Tree, uri={}, size={}, depth={}, root_hash={})", quoted_escaped(r.uri), r.size,
                       static_cast<unsigned>(r.depth), df::hash_hex(r.hash));
}

const df::Hash kZeroHash{};

const ArgSpec kBlobRefNew{"BlobRef()", {"uri", "hash", "size"}, 3};
const ArgSpec kTreeFromParts{"BlobRef.tree_from_parts()", {"uri", "root_hash", "total_size", "depth"}, 4};
const ArgSpec kFromEncoded{"BlobRef.from_encoded()", {"bytes"}, 1};

void define_blob_ref(Registrar& r) {
    pyb::module_& m = r.module();
    pyb::class_<BlobRefObject> cls(
        m, "BlobRef",
        "BlobRef(uri, hash, size)\n--\n\n"
        "A typed handle to a single content-addressed blob. Its `encode()` form is a\n"
        "discriminator-prefixed byte string (B0 B1 B2 B3, then a version byte) for use as an event\n"
        "payload; `BlobRef.from_encoded` reads it back. The constructor makes a Small reference (version\n"
        "1); `tree_from_parts` makes a Tree reference; Manifest references come from the store.");
    cls.def(pyb::init([](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kBlobRefNew, a, k);
        std::string uri = convert_arg("uri", [&] { return to_str(args[0]); });
        std::vector<uint8_t> hash = convert_arg("hash", [&] { return to_byte_vec(args[1]); });
        const uint64_t size = convert_arg("size", [&] { return to_u64(args[2]); });
        if (hash.size() != 32)
            throw pyb::value_error(fmt::format("BlobRef hash must be 32 bytes, got {}", hash.size()));
        df::Hash h;
        std::memcpy(h.data(), hash.data(), 32);
        return BlobRefObject{df::BlobRef::small(std::move(uri), h, size)};
    }));
    cls.def_static(
        "tree_from_parts",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kTreeFromParts, a, k);
        std::string uri = convert_arg("uri", [&] { return to_str(args[0]); });
        std::vector<uint8_t> root = convert_arg("root_hash", [&] { return to_byte_vec(args[1]); });
        const uint64_t total = convert_arg("total_size", [&] { return to_u64(args[2]); });
        const uint8_t depth = convert_arg("depth", [&] { return to_u8(args[3]); });
        if (root.size() != 32)
            throw pyb::value_error(fmt::format("tree_from_parts root_hash must be 32 bytes, got {}", root.size()));
        df::Hash h;
        std::memcpy(h.data(), root.data(), 32);
        auto made = df::BlobRef::tree(std::move(uri), df::Encoding::replicated(), h, total, depth);
        if (!made) raise_blob_error(made.error());
        return BlobRefObject{std::move(*made)};
        },
        "tree_from_parts(uri, root_hash, total_size, depth)\n--\n\n"
        "A Tree reference (version 3, replicated encoding) from its parts. BlobError \"blob ref decode\n"
        "failed: ...\" for a total size of 0 or above 2**57, or a depth outside 1..4.");
    cls.def_static(
        "from_encoded",
        [](pyb::args a, pyb::kwargs k) -> pyb::object {
        Args args = match_args(kFromEncoded, a, k);
        pyb::bytes b = convert_arg("bytes", [&] { return to_bytes(args[0]); });
        std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(b.ptr())),
                                      static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
        auto decoded = df::BlobRef::from_bytes(data);
        if (!decoded) raise_blob_error(decoded.error());
        if (!*decoded) return pyb::none();
        return wrap_blob_ref(std::move(**decoded));
        },
        "from_encoded(bytes)\n--\n\n"
        "The reference encoded in `bytes`, or None when they do not start with the reference magic (an\n"
        "inline payload). BlobError when they start with it but do not decode.");
    cls.def(
        "encode", [](const BlobRefObject& self) { return py_bytes(self.ref.to_bytes()); },
        "encode(self, /)\n--\n\nThe wire form: B0 B1 B2 B3, the version byte, then the variant's body.");
    cls.def_property_readonly(
        "uri", [](const BlobRefObject& self) { return self.ref.uri; }, "str: the reference's URI");
    cls.def_property_readonly(
        "hash", [](const BlobRefObject& self) { return py_bytes(self.ref.is_small() ? self.ref.hash : kZeroHash); },
        "bytes: the content hash of a Small reference; 32 zero bytes for the chunked kinds (test\n"
        "`is_chunked` first)");
    cls.def_property_readonly(
        "size", [](const BlobRefObject& self) { return self.ref.size; },
        "int: the content size (the total size of a chunked reference)");
    cls.def_property_readonly(
        "version", [](const BlobRefObject& self) { return self.ref.version; },
        "int: 1 Small, 2 Manifest, 3 Tree");
    cls.def_property_readonly(
        "is_chunked", [](const BlobRefObject& self) { return !self.ref.is_small(); },
        "bool: True for Manifest and Tree references");
    cls.def_property_readonly(
        "is_tree", [](const BlobRefObject& self) { return self.ref.is_tree(); }, "bool: True for a Tree reference");
    cls.def_property_readonly(
        "tree_depth", [](const BlobRefObject& self) { return self.ref.is_tree() ? self.ref.depth : uint8_t{0}; },
        "int: the depth of a Tree reference; 0 otherwise (test `is_tree` first)");
    cls.def_property_readonly(
        "tree_root_hash",
        [](const BlobRefObject& self) { return py_bytes(self.ref.is_tree() ? self.ref.hash : kZeroHash); },
        "bytes: the root node hash of a Tree reference; 32 zero bytes otherwise (test `is_tree` first)");
    cls.def("__repr__", [](const BlobRefObject& self) { return blob_ref_repr(self.ref); });
    add_value_equality<BlobRefObject>(
        cls, [](const BlobRefObject& a, const BlobRefObject& b) { return a.ref == b.ref; },
        [](const BlobRefObject& self) { return blob_ref_hash(self.ref); });
    r.add_class("BlobRef", cls);
}

// ---- Encoding, ChunkingStrategy, BandwidthClass ------------------------------------------------------

struct ChunkingObject {
    std::string kind;
    std::optional<uint32_t> size, min, avg, max;
    friend bool operator==(const ChunkingObject&, const ChunkingObject&) = default;
};

struct BandwidthObject {
    std::string kind;
};

pyb::object opt_int(const std::optional<uint32_t>& v) { return v ? pyb::object(pyb::int_(*v)) : pyb::none(); }
pyb::object opt_int(const std::optional<uint8_t>& v) { return v ? pyb::object(pyb::int_(*v)) : pyb::none(); }

void define_bandwidth(Registrar& r) {
    pyb::class_<BandwidthObject> cls(r.module(), "BandwidthClass",
                                     "A per-stream bandwidth class hint: foreground, background or realtime.\n"
                                     "Made by the three static factories; the class itself cannot be called.");
    for (const char* kind : {"foreground", "background", "realtime"}) {
        const std::string k = kind;
        cls.def_static(
            kind, [k] { return BandwidthObject{k}; },
            (k + "()\n--\n\nThe " + k + " class.").c_str());
    }
    cls.def_property_readonly(
        "kind", [](const BandwidthObject& self) { return self.kind; },
        "str: \"foreground\", \"background\" or \"realtime\"");
    cls.def("__repr__", [](const BandwidthObject& self) { return "BandwidthClass." + self.kind + "()"; });
    add_value_equality<BandwidthObject>(cls,
                                        [](const BandwidthObject& a, const BandwidthObject& b) { return a.kind == b.kind; });
    r.add_class("BandwidthClass", cls);
}

const ArgSpec kFixed{"ChunkingStrategy.fixed()", {"size"}, 1};
const ArgSpec kCdc{"ChunkingStrategy.cdc()", {"min", "avg", "max"}, 3};
const ArgSpec kReedSolomon{"Encoding.reed_solomon()", {"k", "m"}, 2};

void define_chunking(Registrar& r) {
    pyb::class_<ChunkingObject> cls(
        r.module(), "ChunkingStrategy",
        "How content is cut into chunks: fixed-size, or content-defined (FastCDC) with minimum, average\n"
        "and maximum sizes. For blobs to deduplicate across a cluster, fixed sizes must equal 4 MiB\n"
        "(BLOB_CHUNK_SIZE_BYTES) and CDC stores must use the `production_cdc` triple; nothing here\n"
        "enforces it. Made by the static factories; the class itself cannot be called.");
    cls.def_static(
        "fixed",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kFixed, a, k);
        ChunkingObject o{"fixed"};
        o.size = convert_arg("size", [&] { return to_u32(args[0]); });
        return o;
        },
        "fixed(size)\n--\n\nFixed-size chunks of `size` bytes (4 MiB for deduplication with the store).");
    cls.def_static(
        "cdc",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kCdc, a, k);
        ChunkingObject o{"cdc"};
        o.min = convert_arg("min", [&] { return to_u32(args[0]); });
        o.avg = convert_arg("avg", [&] { return to_u32(args[1]); });
        o.max = convert_arg("max", [&] { return to_u32(args[2]); });
        return o;
        },
        "cdc(min, avg, max)\n--\n\nContent-defined chunks between `min` and `max` bytes, `avg` on average.");
    cls.def_static(
        "production_cdc",
        [] {
        return ChunkingObject{"cdc", std::nullopt, df::kCdcProductionMin, df::kCdcProductionAvg, df::kCdcProductionMax};
        },
        "production_cdc()\n--\n\nThe cluster-wide CDC triple: 1 MiB, 4 MiB, 16 MiB.");
    cls.def_property_readonly(
        "kind", [](const ChunkingObject& self) { return self.kind; }, "str: \"fixed\" or \"cdc\"");
    cls.def_property_readonly(
        "size", [](const ChunkingObject& self) { return opt_int(self.size); }, "int | None: the fixed chunk size");
    cls.def_property_readonly(
        "min", [](const ChunkingObject& self) { return opt_int(self.min); }, "int | None: the CDC minimum");
    cls.def_property_readonly(
        "avg", [](const ChunkingObject& self) { return opt_int(self.avg); }, "int | None: the CDC target average");
    cls.def_property_readonly(
        "max", [](const ChunkingObject& self) { return opt_int(self.max); }, "int | None: the CDC maximum");
    cls.def("__repr__", [](const ChunkingObject& self) {
        if (self.kind == "fixed") return fmt::format("ChunkingStrategy.fixed(size={})", *self.size);
        return fmt::format("ChunkingStrategy.cdc(min={}, avg={}, max={})", *self.min, *self.avg, *self.max);
    });
    add_value_equality<ChunkingObject>(cls, [](const ChunkingObject& a, const ChunkingObject& b) { return a == b; });
    r.add_class("ChunkingStrategy", cls);
}

void define_encoding(Registrar& r) {
    pyb::class_<EncodingObject> cls(
        r.module(), "Encoding",
        "The redundancy of a tree store: `replicated` stores each chunk verbatim and leaves redundancy to\n"
        "cross-node replication; `reed_solomon(k, m)` gives each stripe of k data chunks m parity chunks,\n"
        "so a stripe survives any m chunk losses. Made by the static factories; the class itself cannot\n"
        "be called.");
    cls.def_static(
        "replicated", [] { return EncodingObject{"replicated"}; },
        "replicated()\n--\n\nEach chunk stored verbatim.");
    cls.def_static(
        "reed_solomon",
        [](pyb::args a, pyb::kwargs kw) {
        Args args = match_args(kReedSolomon, a, kw);
        EncodingObject o{"reed_solomon"};
        o.k = convert_arg("k", [&] { return to_u8(args[0]); });
        o.m = convert_arg("m", [&] { return to_u8(args[1]); });
        return o;
        },
        "reed_solomon(k, m)\n--\n\nStripes of `k` data and `m` parity chunks (checked when a store uses it).");
    cls.def_static(
        "default_reed_solomon", [] { return EncodingObject{"reed_solomon", 10, 4}; },
        "default_reed_solomon()\n--\n\nThe production default: k=10, m=4.");
    cls.def_property_readonly(
        "kind", [](const EncodingObject& self) { return self.kind; }, "str: \"replicated\" or \"reed_solomon\"");
    cls.def_property_readonly(
        "k", [](const EncodingObject& self) { return opt_int(self.k); }, "int | None: data chunks per stripe");
    cls.def_property_readonly(
        "m", [](const EncodingObject& self) { return opt_int(self.m); }, "int | None: parity chunks per stripe");
    cls.def("__repr__", [](const EncodingObject& self) {
        if (self.kind == "replicated") return std::string("Encoding.replicated()");
        return fmt::format("Encoding.reed_solomon(k={}, m={})", *self.k, *self.m);
    });
    add_value_equality<EncodingObject>(cls, [](const EncodingObject& a, const EncodingObject& b) {
        return a.kind == b.kind && a.k == b.k && a.m == b.m;
    });
    r.add_class("Encoding", cls);
}

}  // namespace

void register_blob_values(Registrar& r) {
    define_blob_ref(r);
    define_bandwidth(r);
    define_chunking(r);
    define_encoding(r);
}

}  // namespace qel::py
