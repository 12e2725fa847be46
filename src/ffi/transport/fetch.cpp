// Fetching a whole blob from mesh peers: from one named holder, or from whichever connected peer has
// it. The handle is entered only to take a reference to the node; the fetch itself holds that
// reference, so a free of the handle does not wait for a fetch in progress.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "ffi/last_error.hpp"
#include "ffi/zere/handle.hpp"
#include "qel.h"
#include "zere/blob/node_link.hpp"

namespace {

using qel::zere::blob::FetchResult;
using qel::zere::blob::TransferError;

int32_t transfer_code(const TransferError& e, bool discovered) {
    switch (e.kind) {
        case TransferError::Kind::HashMismatch: return QEL_TRANSFER_HASH_MISMATCH;
        case TransferError::Kind::NotFound: return discovered ? QEL_TRANSFER_NOT_DISCOVERED : QEL_TRANSFER_NOT_FOUND;
        case TransferError::Kind::NoEngine: return QEL_TRANSFER_NO_ENGINE;
        case TransferError::Kind::Transport:
            if (e.is_peer_failed()) return QEL_TRANSFER_PEER_FAILED;
            break;
    }
    return QEL_TRANSFER_FAILED;
}

// The fetch, with its failure's text kept for the calling thread (qel_last_error_detail).
template <class Fetch>
int32_t fetch_with(ZereHandle* zere, const uint8_t* hash, uint8_t** out_data, size_t* out_len, bool discovered,
                   Fetch&& fetch) {
    using qel::ffi::fail;
    const qel::ffi::LastErrorCall last_error;
    if (!qel::ffi::zere::is_mesh_handle(zere) || hash == nullptr || out_data == nullptr || out_len == nullptr)
        return fail(QEL_TRANSFER_NULL_POINTER, qel::ffi::generic_error_text(QEL_ERR_NULL_POINTER));
    *out_data = nullptr;
    *out_len = 0;
    std::shared_ptr<qel::zere::node::ZereNode> node;
    {
        auto call = qel::ffi::zere::enter(zere);
        if (!call) return fail(QEL_TRANSFER_CLOSED, qel::ffi::generic_error_text(QEL_ERR_HANDLE_CLOSED));
        node = zere->node;
    }
    try {
        qel::zere::blob::Hash32 h{};
        std::memcpy(h.data(), hash, h.size());
        FetchResult r = qel::ffi::zere::run_blocking(fetch(std::move(node), h));
        if (!r) return fail(transfer_code(r.error(), discovered), r.error().message);
        const auto bytes = r->span();
        if (bytes.empty()) return QEL_TRANSFER_OK;
        auto* buf = static_cast<uint8_t*>(std::malloc(bytes.size()));
        if (buf == nullptr) return last_error.finish(QEL_TRANSFER_FAULT);
        std::memcpy(buf, bytes.data(), bytes.size());
        *out_data = buf;
        *out_len = bytes.size();
        return QEL_TRANSFER_OK;
    } catch (...) {
        return last_error.finish(QEL_TRANSFER_FAULT);
    }
}

// The node operations with the node kept alive for the whole fetch.
qel::rt::Task<FetchResult> fetch_from(std::shared_ptr<qel::zere::node::ZereNode> node, qel::zere::blob::Hash32 hash,
                                      uint64_t holder) {
    co_return co_await qel::zere::blob::fetch_blob(*node, hash, holder);
}

qel::rt::Task<FetchResult> fetch_discovered(std::shared_ptr<qel::zere::node::ZereNode> node,
                                            qel::zere::blob::Hash32 hash) {
    co_return co_await qel::zere::blob::fetch_blob_discovered(*node, hash);
}

}  // namespace

extern "C" {

QEL_EXPORT int32_t qel_fetch_blob(ZereHandle* zere, uint64_t holder, const uint8_t* hash, uint8_t** out_data,
                                  size_t* out_len) {
    return fetch_with(zere, hash, out_data, out_len, false,
                      [holder](std::shared_ptr<qel::zere::node::ZereNode> node, qel::zere::blob::Hash32 h) {
        return fetch_from(std::move(node), h, holder);
    });
}

QEL_EXPORT int32_t qel_fetch_blob_discovered(ZereHandle* zere, const uint8_t* hash, uint8_t** out_data,
                                             size_t* out_len) {
    return fetch_with(zere, hash, out_data, out_len, true,
                      [](std::shared_ptr<qel::zere::node::ZereNode> node, qel::zere::blob::Hash32 h) {
        return fetch_discovered(std::move(node), h);
    });
}

}  // extern "C"
