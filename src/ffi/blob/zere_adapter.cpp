// The mesh blob adapter from C: a handle over a ZereBlobAdapter built on a RedEX manager, its
// whole-blob store, fetch and presence probe addressed by an encoded reference, its overflow settings
// and its counters as Prometheus text. The data calls block on the blob runtime (but for a fetch's
// local read of a Small blob, which runs on the caller's thread); the others run on the caller's
// thread. A closed, NULL or foreign handle is -1 (NULL for the text calls), and a fault
// inside a call is -1 too: the handle stays usable.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "dataforts/blob_ref.hpp"
#include "dataforts/chunking.hpp"
#include "dataforts/overflow_json.hpp"
#include "dataforts/zere_adapter.hpp"
#include "ffi/blob/codes.hpp"
#include "ffi/blob/zere_adapter_handle.hpp"
#include "ffi/frame.hpp"
#include "ffi/redex/handles.hpp"
#include "qel.h"

namespace qel::ffi::blob_zere {

using dataforts::BlobRef;
using dataforts::BlobResult;
using dataforts::ZereBlobAdapter;

constexpr int32_t kRefused = -1;

// The reference must carry the magic and decode; a payload without it is no reference here.
std::optional<BlobRef> decode_ref(const uint8_t* ref, size_t len) {
    auto decoded = BlobRef::from_bytes(std::span<const uint8_t>(ref, len));
    if (!decoded || !*decoded) return std::nullopt;
    return std::move(**decoded);
}

rt::Task<BlobResult<void>> store_task(std::shared_ptr<ZereBlobAdapter> a, BlobRef ref, Bytes data) {
    co_return co_await a->store(std::move(ref), std::move(data));
}
rt::Task<BlobResult<Bytes>> fetch_task(std::shared_ptr<ZereBlobAdapter> a, BlobRef ref) {
    co_return co_await a->fetch(std::move(ref));
}
rt::Task<BlobResult<Bytes>> fetch_rest_task(std::shared_ptr<ZereBlobAdapter> a, BlobRef ref,
                                            dataforts::ChunkPlace place, ZereBlobAdapter::FetchStep step) {
    co_return co_await a->fetch_into_rest(std::move(ref), std::move(place), std::move(step));
}
rt::Task<BlobResult<bool>> exists_task(std::shared_ptr<ZereBlobAdapter> a, BlobRef ref) {
    co_return co_await a->exists(std::move(ref));
}

// Blocks on the blob runtime; a fault in the task or the wait is nullopt.
template <class T>
std::optional<BlobResult<T>> run(rt::Task<BlobResult<T>> task) {
    require_outside_runtime(Family::Blob);
    auto joined = rt::block_on_or_abort(family_runtime(Family::Blob), std::move(task));
    if (!joined) return std::nullopt;
    return std::move(*joined);
}

// The heap block a fetch hands its caller, written by the fetch itself where it can (a Small blob:
// the store's read copies the bytes there as it checks them), so the content is not copied again
// after the fetch. Freed with its last owner unless it was handed out.
struct OutBlock {
    uint8_t* data = nullptr;
    ~OutBlock() { std::free(data); }
};

// A block for the content of `ref` when the fetch can write it in place: a Small blob of up to the
// largest chunk (a reference names its own size, and a caller's claim is no reason to reserve more).
std::shared_ptr<OutBlock> out_block_for(const BlobRef& ref) {
    if (!ref.is_small() || ref.size == 0 || ref.size > dataforts::kCdcProductionMax) return nullptr;
    auto* data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(ref.size)));
    if (data == nullptr) return nullptr;
    auto block = std::make_shared<OutBlock>();
    block->data = data;
    return block;
}

// Writes the fetched content to the out-pointers: the block itself when the content is the block's
// bytes and nothing else holds it any more, else a copy. False when memory runs out.
bool hand_out_fetched(Bytes content, std::shared_ptr<OutBlock> block, uint8_t** out_ptr, size_t* out_len) {
    if (block && !content.empty() && content.data() == block->data) {
        const size_t n = content.size();
        content = Bytes();
        if (block.use_count() == 1) {
            *out_ptr = std::exchange(block->data, nullptr);
            *out_len = n;
            return true;
        }
        // Another owner still holds the block (a job of the read that has not let go yet): copied.
        return blob::hand_out(std::span<const uint8_t>(block->data, n), out_ptr, out_len);
    }
    return blob::hand_out(content.span(), out_ptr, out_len);
}

// The shared head of the data calls: lengths, admission and the reference. On success `call` holds
// the admission until the caller returns.
struct Entered {
    std::optional<InFlight> call;
    std::shared_ptr<ZereBlobAdapter> adapter;
    BlobRef ref;
};

int32_t enter(ZereBlobAdapterHandle* h, const uint8_t* ref, size_t ref_len, Entered& out) {
    auto call = admit_tagged(h);
    if (!call) return kRefused;
    auto decoded = decode_ref(ref, ref_len);
    if (!decoded) return QEL_BLOB_DECODE;
    out.call.emplace(std::move(*call));
    out.adapter = *h->state;
    out.ref = std::move(*decoded);
    return QEL_BLOB_OK;
}

}  // namespace qel::ffi::blob_zere

extern "C" {

QEL_EXPORT ZereBlobAdapterHandle* qel_zere_blob_adapter_new(RedexHandle* redex, const char* adapter_id,
                                                            int32_t persistent, const char* overflow_json) {
    using namespace qel::ffi;
    return guarded<ZereBlobAdapterHandle*>(nullptr, [&]() -> ZereBlobAdapterHandle* {
        if (redex == nullptr || adapter_id == nullptr) return nullptr;
        auto id = blob::blob_text(adapter_id);
        if (!id) return nullptr;
        qel::dataforts::ZereBlobAdapterOptions options;
        options.persistent = persistent != 0;
        if (overflow_json != nullptr) {
            auto text = blob::blob_text(overflow_json);
            if (!text) return nullptr;
            auto config = qel::dataforts::read_overflow_config(*text);
            if (!config) return nullptr;
            options.overflow = *config;
        }
        std::shared_ptr<qel::redex::Redex> manager;
        {
            auto call = admit_tagged(redex);
            if (!call) return nullptr;
            manager = *redex->state;
        }
        auto adapter = qel::dataforts::ZereBlobAdapter::create(std::move(manager), std::move(*id), std::move(options));
        return new_tagged<ZereBlobAdapterHandle>(std::move(adapter));
    });
}

QEL_EXPORT int32_t qel_zere_blob_adapter_store(ZereBlobAdapterHandle* h, const uint8_t* ref, size_t ref_len,
                                               const uint8_t* payload, size_t payload_len) {
    using namespace qel::ffi;
    if (h == nullptr || ref == nullptr) return blob_zere::kRefused;
    if (!blob::length_fits(ref_len) || !blob::length_fits(payload_len)) return QEL_BLOB_MALFORMED;
    return guarded<int32_t>(blob_zere::kRefused, [&]() -> int32_t {
        blob_zere::Entered e;
        if (int32_t rc = blob_zere::enter(h, ref, ref_len, e); rc != QEL_BLOB_OK) return rc;
        // A NULL payload is the empty payload, whatever its length says.
        auto data = payload == nullptr ? qel::Bytes() : qel::Bytes::copy_from(std::span(payload, payload_len));
        auto r = blob_zere::run(blob_zere::store_task(e.adapter, std::move(e.ref), std::move(data)));
        if (!r) return blob_zere::kRefused;
        return *r ? QEL_BLOB_OK : blob::blob_error_code(r->error());
    });
}

QEL_EXPORT int32_t qel_zere_blob_adapter_fetch(ZereBlobAdapterHandle* h, const uint8_t* ref, size_t ref_len,
                                               uint8_t** out_ptr, size_t* out_len) {
    using namespace qel::ffi;
    if (h == nullptr || ref == nullptr || out_ptr == nullptr || out_len == nullptr) return blob_zere::kRefused;
    if (!blob::length_fits(ref_len)) return QEL_BLOB_MALFORMED;
    return guarded<int32_t>(blob_zere::kRefused, [&]() -> int32_t {
        blob_zere::Entered e;
        if (int32_t rc = blob_zere::enter(h, ref, ref_len, e); rc != QEL_BLOB_OK) return rc;
        auto block = blob_zere::out_block_for(e.ref);
        std::optional<qel::dataforts::BlobResult<qel::Bytes>> r;
        if (block) {
            // The local read runs on this thread, which would only wait for the blob runtime to do
            // it; the runtime takes over only for what needs it (a read from peers).
            require_outside_runtime(Family::Blob);
            qel::dataforts::ChunkPlace place;
            place.keep = block;
            place.at = block->data;
            place.len = static_cast<size_t>(e.ref.size);
            qel::dataforts::ZereBlobAdapter::FetchStep step;
            r = e.adapter->fetch_into_here(e.ref, place, step);
            if (!r)
                r = blob_zere::run(
                    blob_zere::fetch_rest_task(e.adapter, std::move(e.ref), std::move(place), std::move(step)));
        } else {
            r = blob_zere::run(blob_zere::fetch_task(e.adapter, std::move(e.ref)));
        }
        if (!r) return blob_zere::kRefused;
        if (!*r) return blob::blob_error_code(r->error());
        uint8_t* buf = nullptr;
        size_t n = 0;
        if (!blob_zere::hand_out_fetched(std::move(**r), std::move(block), &buf, &n)) return blob_zere::kRefused;
        *out_ptr = buf;
        *out_len = n;
        return QEL_BLOB_OK;
    });
}

QEL_EXPORT int32_t qel_zere_blob_adapter_exists(ZereBlobAdapterHandle* h, const uint8_t* ref, size_t ref_len,
                                                int32_t* out_exists) {
    using namespace qel::ffi;
    if (h == nullptr || ref == nullptr || out_exists == nullptr) return blob_zere::kRefused;
    if (!blob::length_fits(ref_len)) return QEL_BLOB_MALFORMED;
    return guarded<int32_t>(blob_zere::kRefused, [&]() -> int32_t {
        blob_zere::Entered e;
        if (int32_t rc = blob_zere::enter(h, ref, ref_len, e); rc != QEL_BLOB_OK) return rc;
        auto r = blob_zere::run(blob_zere::exists_task(e.adapter, std::move(e.ref)));
        if (!r) return blob_zere::kRefused;
        if (!*r) return blob::blob_error_code(r->error());
        *out_exists = **r ? 1 : 0;
        return QEL_BLOB_OK;
    });
}

QEL_EXPORT void qel_zere_blob_adapter_free(ZereBlobAdapterHandle* h) { qel::ffi::release_tagged(h); }

QEL_EXPORT int32_t qel_zere_blob_adapter_overflow_enabled(ZereBlobAdapterHandle* h) {
    using namespace qel::ffi;
    return guarded<int32_t>(blob_zere::kRefused, [&]() -> int32_t {
        auto call = admit_tagged(h);
        if (!call) return blob_zere::kRefused;
        return (*h->state)->overflow_enabled() ? 1 : 0;
    });
}

QEL_EXPORT int32_t qel_zere_blob_adapter_set_overflow_enabled(ZereBlobAdapterHandle* h, int32_t enabled) {
    using namespace qel::ffi;
    return guarded<int32_t>(blob_zere::kRefused, [&]() -> int32_t {
        auto call = admit_tagged(h);
        if (!call) return blob_zere::kRefused;
        (*h->state)->set_overflow_enabled(enabled != 0);
        return QEL_BLOB_OK;
    });
}

QEL_EXPORT int32_t qel_zere_blob_adapter_overflow_active(ZereBlobAdapterHandle* h) {
    auto call = qel::ffi::admit_tagged(h);
    if (!call) return qel::ffi::blob_zere::kRefused;
    return (*h->state)->overflow_active() ? 1 : 0;
}

QEL_EXPORT char* qel_zere_blob_adapter_overflow_config(ZereBlobAdapterHandle* h) {
    using namespace qel::ffi;
    return guarded<char*>(nullptr, [&]() -> char* {
        auto call = admit_tagged(h);
        if (!call) return nullptr;
        std::string text;
        try {
            text = qel::dataforts::write_overflow_config((*h->state)->overflow_config());
        } catch (...) {
            text = "{}";
        }
        return heap_c_string(text);
    });
}

QEL_EXPORT int32_t qel_zere_blob_adapter_set_overflow_config(ZereBlobAdapterHandle* h, const char* json) {
    using namespace qel::ffi;
    if (h == nullptr || json == nullptr) return blob_zere::kRefused;
    return guarded<int32_t>(blob_zere::kRefused, [&]() -> int32_t {
        auto text = blob::blob_text(json);
        if (!text) return QEL_BLOB_INVALID_TEXT;
        auto config = qel::dataforts::read_overflow_config(*text);
        if (!config) return QEL_BLOB_MALFORMED;
        // The handle is looked at only once the text has read.
        auto call = admit_tagged(h);
        if (!call) return blob_zere::kRefused;
        (*h->state)->set_overflow_config(*config);
        return QEL_BLOB_OK;
    });
}

QEL_EXPORT char* qel_zere_blob_adapter_prometheus_text(ZereBlobAdapterHandle* h) {
    using namespace qel::ffi;
    return guarded<char*>(nullptr, [&]() -> char* {
        auto call = admit_tagged(h);
        if (!call) return nullptr;
        return heap_c_string((*h->state)->prometheus_text());
    });
}

}  // extern "C"
