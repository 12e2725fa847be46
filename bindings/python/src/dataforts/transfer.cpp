// The transfer frames and transfer stream ids: TransferControl (the requester's Request for a chunk
// by its hash) and TransferHeader (the holder's Found with the chunk's length, or NotFound), byte for
// byte as the mesh's blob transfer sends them, and the functions that make, recognise and draw
// transfer stream ids. The frame objects are immutable values.
//
// Also the blob and directory transfer functions: installing a node's transfer engine over a blob
// adapter, fetching a whole blob (Small, or a Manifest's chunks one after another) from a holder or
// from whichever connected peer has it, and storing and fetching directory trees. Each waits on the
// mesh's runtime with the interpreter lock released, holding a borrow of the QelZere object.

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "base/record_codec.hpp"
#include "boundary/common.hpp"
#include "boundary/registry.hpp"
#include "dataforts/blob.hpp"
#include "dataforts/dir/fetch.hpp"
#include "dataforts/dir/store.hpp"
#include "dataforts/peer_reads.hpp"
#include "dataforts/zere_adapter.hpp"
#include "mesh/zere_frame.hpp"
#include "zere/blob/node_link.hpp"
#include "zere/blob/protocol.hpp"
#include "zere/node/node.hpp"

namespace qel::py {

namespace {

namespace blob = zere::blob;

struct TransferControlObject {
    blob::TransferRequest request;
};

struct TransferHeaderObject {
    blob::TransferHeader header;
};

[[noreturn]] void decode_failed(const RecordError& e) { throw pyb::value_error("decode failed: " + e.to_string()); }

// The `bytes` argument of decode: exactly a bytes object.
std::span<const uint8_t> bytes_arg(const pyb::handle& h) {
    if (!PyBytes_Check(h.ptr())) convert_arg("bytes", [&] { raise_downcast(h, "PyBytes"); });
    return {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(h.ptr())),
            static_cast<size_t>(PyBytes_GET_SIZE(h.ptr()))};
}

// A Request: the variant index (at most 5 bytes of LEB128), which must be 0, then 32 hash bytes;
// bytes after the frame are ignored.
blob::TransferRequest decode_control(std::span<const uint8_t> data) {
    RecordReader r(data);
    auto variant = r.get_u32();
    if (!variant) decode_failed(variant.error());
    if (*variant != 0) decode_failed(RecordError{RecordError::Kind::InvalidValue});
    auto hash = r.get_fixed_array<32>();
    if (!hash) decode_failed(hash.error());
    return blob::TransferRequest{*hash};
}

std::string control_repr(const blob::TransferRequest& req) {
    std::string out = "Request { hash: [";
    for (size_t i = 0; i < req.hash.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(req.hash[i]);
    }
    return out + "] }";
}

std::string header_repr(const blob::TransferHeader& h) {
    if (const auto* f = std::get_if<blob::HeaderFound>(&h))
        return fmt::format("Found {{ total_len: {} }}", f->total_len);
    return "NotFound";
}

pyb::bytes to_py_bytes(const std::vector<uint8_t>& v) {
    return pyb::bytes(reinterpret_cast<const char*>(v.data()), v.size());
}

const blob::TransferRequest& self_value(const TransferControlObject& o) { return o.request; }
const blob::TransferHeader& self_value(const TransferHeaderObject& o) { return o.header; }
std::vector<uint8_t> encode_value(const TransferControlObject& o) { return blob::encode_request(o.request); }
std::vector<uint8_t> encode_value(const TransferHeaderObject& o) { return blob::encode_header(o.header); }

// Equality between frames of one class only; another operand and every ordering are NotImplemented,
// so Python falls back to its defaults (== False, < TypeError). Taken as (*args) so that a call
// without an operand reaches the module's own checks first.
template <class Obj>
const Obj* other_frame(const pyb::args& a) {
    if (a.size() != 1) throw pyb::type_error(fmt::format("expected 1 argument, got {}", a.size()));
    if (!pyb::isinstance<Obj>(a[0])) return nullptr;
    return &a[0].cast<const Obj&>();
}

template <class Obj, class Cls>
void add_comparisons(Cls& cls) {
    cls.def("__eq__", [](const Obj& self, pyb::args a) -> pyb::object {
        const Obj* o = other_frame<Obj>(a);
        if (!o) return pyb::reinterpret_borrow<pyb::object>(Py_NotImplemented);
        return pyb::bool_(self_value(self) == self_value(*o));
    });
    cls.def("__ne__", [](const Obj& self, pyb::args a) -> pyb::object {
        const Obj* o = other_frame<Obj>(a);
        if (!o) return pyb::reinterpret_borrow<pyb::object>(Py_NotImplemented);
        return pyb::bool_(!(self_value(self) == self_value(*o)));
    });
    cls.def("__hash__", [](const Obj& self) { return pyb::hash(to_py_bytes(encode_value(self))); });
}

uint64_t u64_arg(const char* display, const char* name, const pyb::args& a, const pyb::kwargs& k) {
    Args args = match_args(ArgSpec{display, {name}, 1}, a, k);
    return convert_arg(name, [&] { return to_u64(args[0]); });
}

}  // namespace

void register_transfer_frames(Registrar& r) {
    pyb::module_& m = r.module();

    pyb::class_<TransferControlObject> control(
        m, "TransferControl",
        "A transfer control frame: the requester's Request for the chunk whose BLAKE3 hash it names.\n"
        "Made by TransferControl.request or TransferControl.decode.",
        pyb::is_final());
    control.def_static(
        "request",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(ArgSpec{"TransferControl.request()", {"hash"}, 1}, a, k);
        std::vector<uint8_t> hash = convert_arg("hash", [&] { return to_byte_vec(args[0]); });
        if (hash.size() != 32) throw pyb::value_error("hash must be exactly 32 bytes");
        TransferControlObject out;
        std::memcpy(out.request.hash.data(), hash.data(), 32);
        return out;
        },
        "request(hash)\n--\n\nThe Request for the chunk whose content hashes to `hash` (32 bytes: bytes,\n"
        "bytearray or a sequence of ints).");
    control.def_static(
        "decode",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(ArgSpec{"TransferControl.decode()", {"bytes"}, 1}, a, k);
        return TransferControlObject{decode_control(bytes_arg(args[0]))};
        },
        "decode(bytes)\n--\n\nThe frame encoded in `bytes`; bytes after it are ignored. ValueError\n"
        "\"decode failed: ...\" when it is not a well-formed frame.");
    control.def(
        "encode", [](const TransferControlObject& self) { return to_py_bytes(blob::encode_request(self.request)); },
        "encode(self, /)\n--\n\nThe 33-byte wire form.");
    control.def_property_readonly(
        "hash",
        [](const TransferControlObject& self) {
        return pyb::bytes(reinterpret_cast<const char*>(self.request.hash.data()), self.request.hash.size());
        },
        "bytes: the 32 hash bytes");
    control.def("__repr__", [](const TransferControlObject& self) { return control_repr(self.request); });
    add_comparisons<TransferControlObject>(control);
    r.add_class("TransferControl", control);

    pyb::class_<TransferHeaderObject> header(
        m, "TransferHeader",
        "The first frame of a holder's answer: Found with the chunk's total length, or NotFound.\n"
        "Made by TransferHeader.found, TransferHeader.not_found or TransferHeader.decode.",
        pyb::is_final());
    header.def_static(
        "found",
        [](pyb::args a, pyb::kwargs k) {
        const uint64_t len = u64_arg("TransferHeader.found()", "total_len", a, k);
        return TransferHeaderObject{blob::HeaderFound{len}};
        },
        "found(total_len)\n--\n\nFound: exactly `total_len` bytes of chunk data follow.");
    header.def_static(
        "not_found", [] { return TransferHeaderObject{blob::HeaderNotFound{}}; },
        "not_found()\n--\n\nNotFound: the holder does not have the chunk.");
    header.def_static(
        "decode",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(ArgSpec{"TransferHeader.decode()", {"bytes"}, 1}, a, k);
        auto decoded = blob::decode_header(bytes_arg(args[0]));
        if (!decoded) decode_failed(decoded.error());
        return TransferHeaderObject{*decoded};
        },
        "decode(bytes)\n--\n\nThe frame encoded in `bytes`; bytes after it are ignored. ValueError\n"
        "\"decode failed: ...\" when it is not a well-formed frame.");
    header.def(
        "encode", [](const TransferHeaderObject& self) { return to_py_bytes(blob::encode_header(self.header)); },
        "encode(self, /)\n--\n\nThe wire form (1 to 11 bytes).");
    header.def_property_readonly(
        "is_found",
        [](const TransferHeaderObject& self) { return std::holds_alternative<blob::HeaderFound>(self.header); },
        "bool: True for Found, False for NotFound");
    header.def_property_readonly(
        "total_len",
        [](const TransferHeaderObject& self) -> pyb::object {
            if (const auto* f = std::get_if<blob::HeaderFound>(&self.header)) return pyb::int_(f->total_len);
            return pyb::none();
        },
        "int | None: the length for Found, None for NotFound");
    header.def("__repr__", [](const TransferHeaderObject& self) { return header_repr(self.header); });
    add_comparisons<TransferHeaderObject>(header);
    r.add_class("TransferHeader", header);

    r.add_exception("TransferError");

    r.add_function("transfer_stream_id",
                   pyb::cpp_function(
                       [](pyb::args a, pyb::kwargs k) {
        return blob::transfer_stream_id(u64_arg("transfer_stream_id()", "nonce", a, k));
                       },
                       pyb::name("transfer_stream_id"), pyb::scope(m),
                       pyb::doc("transfer_stream_id(nonce)\n--\n\nThe transfer stream id made from `nonce`: bit 61 "
                                "set, the nonce's low 48 bits,\nnothing else.")));
    r.add_function("is_transfer_stream_id",
                   pyb::cpp_function(
                       [](pyb::args a, pyb::kwargs k) {
        return blob::is_transfer_stream_id(u64_arg("is_transfer_stream_id()", "stream_id", a, k));
                       },
                       pyb::name("is_transfer_stream_id"), pyb::scope(m),
                       pyb::doc("is_transfer_stream_id(stream_id)\n--\n\nWhether `stream_id` is a transfer stream "
                                "id: bit 61 set and bit 48 clear.")));
    r.add_function("next_transfer_stream_id",
                   pyb::cpp_function(
                       [](pyb::args a, pyb::kwargs k) {
        match_args(ArgSpec{"next_transfer_stream_id()", {}, 0}, a, k);
        return blob::next_transfer_stream_id();
                       },
                       pyb::name("next_transfer_stream_id"), pyb::scope(m),
                       pyb::doc("next_transfer_stream_id()\n--\n\nA fresh transfer stream id, drawn from the "
                                "allocator every blob fetch of\nthis process uses: 48 random bits, so the ids "
                                "do not tell a holder how many\nfetches the process made.")));
}

namespace {

// ---- blob and directory transfer -----------------------------------------------------------------

namespace df = qel::dataforts;
using NodePtr = std::shared_ptr<zere::node::ZereNode>;

// The most a Manifest fetch reserves up front: the declared total comes from the caller's reference
// and may be large or wrong, so beyond this the result grows as chunks arrive.
constexpr uint64_t kManifestReserveCap = 268435456;

[[noreturn]] void transfer_error(const std::string& text) { raise_exception("TransferError", text); }

ZereObject& zere_arg(const pyb::object& h) {
    if (!pyb::isinstance<ZereObject>(h)) convert_arg("mesh", [&] { raise_downcast(h, "QelZere"); });
    return h.cast<ZereObject&>();
}

uint64_t id_arg(const pyb::object& v, const char* name) {
    return convert_arg(name, [&] { return to_u64(v); });
}

std::filesystem::path path_arg(const pyb::object& h, const char* name) {
    return convert_arg(name, [&] {
        PyObject* p = PyOS_FSPath(h.ptr());
        if (!p) throw pyb::error_already_set();
        pyb::object path = pyb::reinterpret_steal<pyb::object>(p);
        if (PyBytes_Check(path.ptr()))
            return std::filesystem::path(
                std::string(PyBytes_AS_STRING(path.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(path.ptr()))));
        return std::filesystem::path(to_str(path));
    });
}

// One chunk: from the holder, or (holder absent) from whichever connected peer serves it.
rt::Task<blob::FetchResult> fetch_one(const NodePtr& node, const blob::Hash32& hash, std::optional<uint64_t> holder) {
    if (holder) co_return co_await blob::fetch_blob(*node, hash, *holder);
    co_return co_await blob::fetch_blob_discovered(*node, hash);
}

// The whole blob, or the blob-layer text of the first failure. The node is held for the whole fetch.
// A whole fetch's failure: its text, and the holder's failure when the fetch ended at it.
struct FetchFailure {
    std::string text;
    std::optional<PeerFailure> peer_failure;
    explicit FetchFailure(std::string t) : text(std::move(t)) {}
    explicit FetchFailure(const blob::TransferError& e)
        : text(df::blob_error_of(e).to_string()), peer_failure(e.peer_failure) {}
};

rt::Task<Result<Bytes, FetchFailure>> fetch_whole(NodePtr node, df::BlobRef ref, std::optional<uint64_t> holder) {
    if (ref.is_tree())
        co_return std::unexpected(FetchFailure(
            df::BlobError::backend("transfer: BlobRef::Tree not supported by the transport bindings: read a tree "
                                   "with the receiving node's ZereBlobAdapter.fetch_range (after "
                                   "serve_blob_transfer), or move large files with store_dir and fetch_dir")
                .to_string()));
    if (ref.is_small()) {
        auto got = co_await fetch_one(node, ref.hash, holder);
        if (!got) co_return std::unexpected(FetchFailure(got.error()));
        co_return std::move(*got);
    }
    if (ref.chunks.empty()) co_return Bytes();
    std::vector<uint8_t> out;
    try {
        out.reserve(static_cast<size_t>(std::min(ref.size, kManifestReserveCap)));
    } catch (const std::bad_alloc&) {
    }
    // Strictly one after another: the first failing chunk ends the fetch, later ones are never asked.
    for (const auto& chunk : ref.chunks) {
        auto got = co_await fetch_one(node, chunk.hash, holder);
        if (!got) co_return std::unexpected(FetchFailure(got.error()));
        out.insert(out.end(), got->begin(), got->end());
    }
    co_return Bytes(std::move(out));
}

rt::Task<Result<df::BlobRef, std::string>> store_dir_task(std::shared_ptr<df::BlobAdapter> adapter,
                                                          std::filesystem::path root) {
    auto r = co_await df::dir::store_dir(std::move(adapter), std::move(root));
    if (!r) co_return std::unexpected(r.error().to_string());
    co_return std::move(*r);
}

rt::Task<Result<df::dir::FetchDirResult, std::string>> fetch_dir_task(NodePtr node, uint64_t source,
                                                                      df::BlobRef manifest,
                                                                      std::filesystem::path dest) {
    auto r = co_await df::dir::fetch_dir_tree(std::move(node), std::move(manifest), source, std::move(dest));
    if (!r) co_return std::unexpected(r.error().to_string());
    co_return *r;
}

template <class T>
T value_or_transfer_error(Result<T, std::string> r) {
    if (!r) transfer_error(r.error());
    return std::move(*r);
}

pyb::object fetch_blob_call(const char* display, bool discovered, const pyb::args& a, const pyb::kwargs& k) {
    const ArgSpec spec =
        discovered ? ArgSpec{display, {"mesh", "blob_ref"}, 2} : ArgSpec{display, {"mesh", "holder_id", "blob_ref"}, 3};
    Args args = match_args(spec, a, k);
    ZereObject& z = zere_arg(args[0]);
    std::optional<uint64_t> holder;
    if (!discovered) holder = id_arg(args[1], "holder_id");
    df::BlobRef ref = blob_ref_arg(args[discovered ? 1 : 2], "blob_ref");
    SharedBorrow hold(z);
    NodePtr node = live_node(z);
    auto fetched = wait_on(z, fetch_whole(std::move(node), std::move(ref), holder));
    if (!fetched) raise_with_peer("TransferError", fetched.error().text, fetched.error().peer_failure);
    Bytes got = std::move(*fetched);
    return py_bytes(got.span());
}

}  // namespace

void register_transfer_functions(Registrar& r) {
    pyb::module_& m = r.module();
    auto fn = [&](const char* name, auto body, const char* doc) {
        r.add_function(name, pyb::cpp_function(std::move(body), pyb::name(name), pyb::scope(m), pyb::doc(doc)));
    };
    fn(
        "serve_blob_transfer",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(ArgSpec{"serve_blob_transfer()", {"mesh", "adapter"}, 2}, a, k);
        ZereObject& z = zere_arg(args[0]);
        auto adapter = blob_adapter_hold_arg(args[1], "adapter");
        SharedBorrow hold(z);
        const NodePtr& node = live_node(z);
        adapter->keep_runtime(z.runtime);
        adapter->adapter()->attach(*node);
        },
        "serve_blob_transfer(mesh, adapter)\n--\n\n"
        "Installs the node's blob-transfer engine over `adapter` (replacing any before it): the node then\n"
        "serves the adapter's chunks to peers and can fetch. Must run before fetch_blob; may run again.");
    fn(
        "fetch_blob", [](pyb::args a, pyb::kwargs k) { return fetch_blob_call("fetch_blob()", false, a, k); },
        "fetch_blob(mesh, holder_id, blob_ref)\n--\n\n"
        "The reassembled, BLAKE3-verified bytes of a whole blob (Small, or a Manifest's chunks in order)\n"
        "from the node `holder_id`. Each chunk, and so a Small blob, is at most 16 MiB (16,777,216 bytes):\n"
        "a larger one fails with TransferError naming the cap. A Tree reference (store_stream_tree_from_bytes)\n"
        "is refused with TransferError; read it with ZereBlobAdapter.fetch_range. For larger files use\n"
        "store_dir and fetch_dir. TransferError when a chunk cannot be fetched.");
    fn(
        "fetch_blob_discovered",
        [](pyb::args a, pyb::kwargs k) { return fetch_blob_call("fetch_blob_discovered()", true, a, k); },
        "fetch_blob_discovered(mesh, blob_ref)\n--\n\n"
        "As fetch_blob, each chunk from whichever connected peer has it.");
    fn(
        "store_dir",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(ArgSpec{"store_dir()", {"mesh", "adapter", "root"}, 3}, a, k);
        ZereObject& z = zere_arg(args[0]);
        std::shared_ptr<df::BlobAdapter> adapter = blob_adapter_arg(args[1], "adapter");
        std::filesystem::path root = path_arg(args[2], "root");
        SharedBorrow hold(z);
        df::BlobRef ref = value_or_transfer_error(wait_on(z, store_dir_task(std::move(adapter), std::move(root))));
        return wrap_blob_ref(std::move(ref));
        },
        "store_dir(mesh, adapter, root)\n--\n\n"
        "Stores the directory tree under `root` as blobs plus a directory manifest and returns the\n"
        "manifest's BlobRef, the token a receiver passes to fetch_dir. Works after the mesh's shutdown.");
    fn(
        "fetch_dir",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(ArgSpec{"fetch_dir()", {"mesh", "source_id", "manifest_ref", "dest"}, 4}, a, k);
        ZereObject& z = zere_arg(args[0]);
        const uint64_t source = id_arg(args[1], "source_id");
        df::BlobRef ref = blob_ref_arg(args[2], "manifest_ref");
        std::filesystem::path dest = path_arg(args[3], "dest");
        SharedBorrow hold(z);
        NodePtr node = live_node(z);
        auto got = value_or_transfer_error(
            wait_on(z, fetch_dir_task(std::move(node), source, std::move(ref), std::move(dest))));
        return pyb::make_tuple(got.files_written, got.bytes_written);
        },
        "fetch_dir(mesh, source_id, manifest_ref, dest)\n--\n\n"
        "Rebuilds under `dest` the directory tree that node `source_id` stored with store_dir; returns\n"
        "(files_written, bytes_written).");
}

}  // namespace qel::py
