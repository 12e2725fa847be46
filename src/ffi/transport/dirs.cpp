// Directory transfer between mesh nodes: storing a local tree into a mesh blob adapter (its token is
// the encoded BlobRef of the tree's manifest blob), reading a stored manifest from its holder as
// JSON, and rebuilding the whole tree under a local path. All three block on the mesh runtime; each
// handle is entered only to take its reference, which the running operation then holds, so a free
// of the handle does not wait for it. Error texts never cross the boundary, only the codes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/json_record.hpp"
#include "base/record_codec.hpp"
#include "dataforts/blob_ref.hpp"
#include "dataforts/dir/entry_writer.hpp"
#include "dataforts/dir/fetch.hpp"
#include "dataforts/dir/manifest.hpp"
#include "dataforts/dir/store.hpp"
#include "dataforts/zere_adapter.hpp"
#include "ffi/blob/zere_adapter_handle.hpp"
#include "ffi/zere/handle.hpp"
#include "qel.h"

namespace {

using qel::dataforts::BlobError;
using qel::dataforts::BlobRef;
using qel::dataforts::dir::DirTransferError;
using NodePtr = std::shared_ptr<qel::zere::node::ZereNode>;

// A blob error's transfer code (a named holder: NotFound is -200).
int32_t blob_code(const BlobError& e) noexcept {
    switch (e.kind) {
        case BlobError::Kind::HashMismatch: return QEL_TRANSFER_HASH_MISMATCH;
        case BlobError::Kind::NotFound: return QEL_TRANSFER_NOT_FOUND;
        case BlobError::Kind::Cancelled: return QEL_TRANSFER_CANCELLED;
        case BlobError::Kind::Backend:
            return e.cause == BlobError::Cause::NoTransferEngine ? QEL_TRANSFER_NO_ENGINE : QEL_TRANSFER_FAILED;
        default: return QEL_TRANSFER_FAILED;
    }
}

int32_t dir_code(const DirTransferError& e) noexcept {
    switch (e.kind) {
        case DirTransferError::Kind::Blob: return blob_code(e.blob);
        case DirTransferError::Kind::Io: return QEL_TRANSFER_FS;
        case DirTransferError::Kind::UnsafePath: return QEL_TRANSFER_UNSAFE_PATH;
        case DirTransferError::Kind::BadManifest: return QEL_TRANSFER_MANIFEST;
    }
    return QEL_TRANSFER_FAILED;
}

// The reference argument: a length beyond a signed 64-bit size, fewer than 4 bytes or no magic are
// -209; a decode error is its kind's code; a decoded reference otherwise (its code stays 0).
std::optional<BlobRef> read_reference(const uint8_t* bytes, size_t len, int32_t& code) {
    if (static_cast<uint64_t>(len) > static_cast<uint64_t>(INT64_MAX)) {
        code = QEL_TRANSFER_MALFORMED;
        return std::nullopt;
    }
    auto decoded = BlobRef::from_bytes(std::span<const uint8_t>(bytes, len));
    if (!decoded) {
        code = blob_code(decoded.error());
        return std::nullopt;
    }
    if (!*decoded) {
        code = QEL_TRANSFER_MALFORMED;
        return std::nullopt;
    }
    code = QEL_TRANSFER_OK;
    return std::move(**decoded);
}

// Takes the node of an open mesh handle (the handle's in-flight count covers only this).
bool take_node(ZereHandle* zere, NodePtr& node) noexcept {
    auto call = qel::ffi::zere::enter(zere);
    if (!call) return false;
    node = zere->node;
    return true;
}

// The manifest as compact JSON: {"version":N,"entries":[{"path":..,"kind":{"File":{"mode":..,"blob":[..]}}}]}.
std::string manifest_json(const qel::dataforts::dir::DirManifest& m) {
    using Json = nlohmann::ordered_json;
    Json entries = Json::array();
    for (const auto& e : m.entries) {
        Json kind = Json::object();
        if (const auto* f = std::get_if<qel::dataforts::dir::FileKind>(&e.kind)) {
            Json blob = Json::array();
            for (uint8_t b : f->blob) blob.push_back(b);
            kind["File"] = Json{{"mode", f->mode}, {"blob", std::move(blob)}};
        } else if (const auto* d = std::get_if<qel::dataforts::dir::DirKind>(&e.kind)) {
            kind["Dir"] = Json{{"mode", d->mode}};
        } else {
            kind["Symlink"] = Json{{"target", std::get<qel::dataforts::dir::SymlinkKind>(e.kind).target}};
        }
        entries.push_back(Json{{"path", e.path}, {"kind", std::move(kind)}});
    }
    Json out = Json::object();
    out["version"] = m.version;
    out["entries"] = std::move(entries);
    return out.dump();
}

qel::rt::Task<qel::dataforts::dir::DirResult<qel::Bytes>> fetch_manifest_blob(NodePtr node, uint64_t holder,
                                                                              BlobRef ref) {
    co_return co_await qel::dataforts::dir::fetch_dir_blob(std::move(node), holder, ref);
}

qel::rt::Task<qel::dataforts::dir::DirResult<BlobRef>> store_tree(
    std::shared_ptr<qel::dataforts::ZereBlobAdapter> adapter, std::string root) {
    // Named, not a temporary of the co_await expression (see the g++ 12 note in runtime/runtime.hpp).
    std::filesystem::path root_path(std::move(root));
    co_return co_await qel::dataforts::dir::store_dir(std::move(adapter), std::move(root_path));
}

constexpr qel::json_record::Field kFetchDirFields[] = {{"max_total_bytes", qel::json_record::Kind::Unsigned}};
constexpr qel::json_record::RecordSpec kFetchDirSpec{"FetchDirConfig", kFetchDirFields, 0};

// The options of qel_fetch_dir_ex (NULL: none). False when the text is not UTF-8 or not the record.
bool read_fetch_options(const char* config_json, qel::dataforts::dir::FetchDirOptions& options) {
    if (config_json == nullptr) return true;
    const std::string_view text(config_json);
    if (!qel::utf8_valid(text)) return false;
    qel::json_record::Json doc;
    auto rec = qel::json_record::read_text(text, kFetchDirSpec, doc);
    if (!rec) return false;
    if (auto cap = rec->unsigned_int("max_total_bytes")) options.max_total_bytes = *cap;
    return true;
}

int32_t fetch_dir(ZereHandle* zere, uint64_t holder, const uint8_t* ref, size_t ref_len, const char* dest,
                  const char* config_json, uint64_t* out_files, uint64_t* out_bytes) {
    if (!qel::ffi::zere::is_mesh_handle(zere) || ref == nullptr || dest == nullptr) return QEL_TRANSFER_NULL_POINTER;
    if (out_files != nullptr) *out_files = 0;
    if (out_bytes != nullptr) *out_bytes = 0;
    NodePtr node;
    if (!take_node(zere, node)) return QEL_TRANSFER_CLOSED;
    try {
        int32_t code = 0;
        auto decoded = read_reference(ref, ref_len, code);
        if (!decoded) return code;
        const std::string_view path(dest);
        if (!qel::utf8_valid(path)) return QEL_TRANSFER_MALFORMED;
        qel::dataforts::dir::FetchDirOptions options;
        if (!read_fetch_options(config_json, options)) return QEL_TRANSFER_MALFORMED;
        auto source = qel::dataforts::dir::mesh_blob_source(std::move(node), holder);
        auto r = qel::ffi::zere::run_blocking(qel::dataforts::dir::fetch_dir_tree(
            std::move(source), std::move(*decoded), std::filesystem::path(std::string(path)), options));
        if (!r) return dir_code(r.error());
        if (out_files != nullptr) *out_files = r->files_written;
        if (out_bytes != nullptr) *out_bytes = r->bytes_written;
        return QEL_TRANSFER_OK;
    } catch (...) {
        return QEL_TRANSFER_FAULT;
    }
}

}  // namespace

extern "C" {

QEL_EXPORT int32_t qel_dir_manifest_read(ZereHandle* zere, uint64_t holder, const uint8_t* ref, size_t ref_len,
                                         char** out_json, size_t* out_len) {
    if (!qel::ffi::zere::is_mesh_handle(zere) || ref == nullptr || out_json == nullptr || out_len == nullptr)
        return QEL_TRANSFER_NULL_POINTER;
    if (!qel::ffi::zere::is_mesh_handle(zere)) return QEL_TRANSFER_NULL_POINTER;
    *out_json = nullptr;
    *out_len = 0;
    NodePtr node;
    if (!take_node(zere, node)) return QEL_TRANSFER_CLOSED;
    try {
        int32_t code = 0;
        auto decoded = read_reference(ref, ref_len, code);
        if (!decoded) return code;
        if (decoded->is_tree()) return QEL_TRANSFER_FAILED;
        // The caps of a directory fetch's manifest, checked before anything is asked for.
        if (auto capped = qel::dataforts::dir::check_manifest_ref(*decoded); !capped) return dir_code(capped.error());
        auto bytes = qel::ffi::zere::run_blocking(fetch_manifest_blob(std::move(node), holder, std::move(*decoded)));
        if (!bytes) return dir_code(bytes.error());
        auto manifest = qel::dataforts::dir::decode_manifest(bytes->span());
        if (!manifest) return QEL_TRANSFER_MANIFEST;
        std::string text;
        try {
            text = manifest_json(*manifest);
        } catch (const nlohmann::json::exception&) {
            return QEL_TRANSFER_MANIFEST;
        }
        char* out = nullptr;
        uint64_t n = 0;
        const int32_t rc = qel::ffi::write_c_string(std::move(text), &out, &n);
        if (rc != 0) return rc;
        *out_json = out;
        *out_len = static_cast<size_t>(n);
        return QEL_TRANSFER_OK;
    } catch (...) {
        return QEL_TRANSFER_FAULT;
    }
}

QEL_EXPORT int32_t qel_fetch_dir(ZereHandle* zere, uint64_t holder, const uint8_t* ref, size_t ref_len,
                                 const char* dest, uint64_t* out_files, uint64_t* out_bytes) {
    return fetch_dir(zere, holder, ref, ref_len, dest, nullptr, out_files, out_bytes);
}

QEL_EXPORT int32_t qel_fetch_dir_ex(ZereHandle* zere, uint64_t holder, const uint8_t* ref, size_t ref_len,
                                    const char* dest, const char* config_json, uint64_t* out_files,
                                    uint64_t* out_bytes) {
    return fetch_dir(zere, holder, ref, ref_len, dest, config_json, out_files, out_bytes);
}

QEL_EXPORT int32_t qel_store_dir(ZereBlobAdapterHandle* adapter, const char* root, uint8_t** out_ref, size_t* out_len) {
    using namespace qel::ffi;
    if (adapter == nullptr || root == nullptr || out_ref == nullptr || out_len == nullptr)
        return QEL_TRANSFER_NULL_POINTER;
    if (!has_kind(adapter, ZereBlobAdapterHandle::kKind)) return QEL_TRANSFER_NULL_POINTER;
    *out_ref = nullptr;
    *out_len = 0;
    std::shared_ptr<qel::dataforts::ZereBlobAdapter> blobs;
    {
        auto call = admit_tagged(adapter);
        if (!call) return QEL_TRANSFER_CLOSED;
        blobs = *adapter->state;
    }
    const std::string_view path(root);
    if (!qel::utf8_valid(path)) return QEL_TRANSFER_MALFORMED;
    std::optional<qel::dataforts::dir::DirResult<BlobRef>> stored;
    try {
        stored.emplace(zere::run_blocking(store_tree(std::move(blobs), std::string(path))));
    } catch (...) {
        return QEL_TRANSFER_FAULT;
    }
    if (!*stored) return dir_code(stored->error());
    const std::vector<uint8_t> token = (*stored)->to_bytes();
    auto* buf = static_cast<uint8_t*>(std::malloc(token.size()));
    if (buf == nullptr) std::abort();
    std::memcpy(buf, token.data(), token.size());
    *out_ref = buf;
    *out_len = token.size();
    return QEL_TRANSFER_OK;
}

}  // extern "C"
