// Publish and resolve through a registered blob adapter: publish stores a payload and hands back its
// encoded reference; resolve turns a reference back into verified bytes and returns any other payload
// as it is. Both look the adapter up before anything waits, then block on the blob runtime.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "dataforts/dispatch.hpp"
#include "dataforts/registry.hpp"
#include "ffi/blob/codes.hpp"
#include "ffi/frame.hpp"
#include "qel.h"

namespace qel::ffi::blob_publish {

using dataforts::BlobAdapter;
using dataforts::BlobResult;

// The adapter reference rides in the task, so an unregister meanwhile does not end it.
rt::Task<BlobResult<std::vector<uint8_t>>> publish_task(std::shared_ptr<BlobAdapter> adapter, std::string uri,
                                                        std::span<const uint8_t> data) {
    co_return co_await dataforts::BlobDispatch::publish(*adapter, std::move(uri), data);
}

rt::Task<BlobResult<Bytes>> resolve_task(std::shared_ptr<BlobAdapter> adapter, std::span<const uint8_t> payload) {
    co_return co_await dataforts::BlobDispatch::resolve(*adapter, payload);
}

// Runs the operation on the blob runtime and hands out its bytes: 0, a kind's code, or -117 for a
// fault (an exception inside the operation or the wait).
template <class T, class Bytesish>
int32_t run_and_hand_out(rt::Task<BlobResult<T>> task, uint8_t** out_ptr, size_t* out_len, Bytesish&& as_span) {
    require_outside_runtime(Family::Blob);
    const rt::RuntimeHandle& runtime = family_runtime(Family::Blob);
    try {
        auto joined = rt::block_on_or_abort(runtime, std::move(task));
        if (!joined) return QEL_BLOB_FAULT;
        auto& r = *joined;
        if (!r) return blob::blob_error_code(r.error());
        return blob::hand_out(as_span(*r), out_ptr, out_len) ? QEL_BLOB_OK : QEL_BLOB_FAULT;
    } catch (...) {
        return QEL_BLOB_FAULT;
    }
}

}  // namespace qel::ffi::blob_publish

extern "C" {

QEL_EXPORT int32_t qel_blob_publish(const char* adapter_id, const char* uri, const uint8_t* data, size_t len,
                                    uint8_t** out_ptr, size_t* out_len) {
    using namespace qel::ffi;
    if (out_ptr == nullptr || out_len == nullptr) return QEL_BLOB_NULL_POINTER;
    *out_ptr = nullptr;
    *out_len = 0;
    auto id = blob::blob_text(adapter_id);
    if (!id) return QEL_BLOB_INVALID_TEXT;
    auto text = blob::blob_text(uri);
    if (!text) return QEL_BLOB_INVALID_TEXT;
    if (data == nullptr && len > 0) return QEL_BLOB_NULL_POINTER;
    if (!blob::length_fits(len)) return QEL_BLOB_MALFORMED;
    auto adapter = qel::dataforts::blob_adapter_registry_get(*id);
    if (!adapter || !*adapter) return QEL_BLOB_NOT_REGISTERED;
    const std::span<const uint8_t> content(data, data == nullptr ? 0 : len);
    return blob_publish::run_and_hand_out(blob_publish::publish_task(std::move(*adapter), std::move(*text), content),
                                          out_ptr, out_len,
                                          [](const std::vector<uint8_t>& v) { return std::span<const uint8_t>(v); });
}

QEL_EXPORT int32_t qel_blob_resolve(const char* adapter_id, const uint8_t* payload, size_t payload_len,
                                    uint8_t** out_ptr, size_t* out_len) {
    using namespace qel::ffi;
    if (out_ptr == nullptr || out_len == nullptr) return QEL_BLOB_NULL_POINTER;
    *out_ptr = nullptr;
    *out_len = 0;
    auto id = blob::blob_text(adapter_id);
    if (!id) return QEL_BLOB_INVALID_TEXT;
    if (payload == nullptr && payload_len > 0) return QEL_BLOB_NULL_POINTER;
    if (!blob::length_fits(payload_len)) return QEL_BLOB_MALFORMED;
    auto adapter = qel::dataforts::blob_adapter_registry_get(*id);
    if (!adapter || !*adapter) return QEL_BLOB_NOT_REGISTERED;
    const std::span<const uint8_t> bytes(payload, payload == nullptr ? 0 : payload_len);
    return blob_publish::run_and_hand_out(blob_publish::resolve_task(std::move(*adapter), bytes), out_ptr, out_len,
                                          [](const qel::Bytes& b) { return b.span(); });
}

}  // extern "C"
