// Sending on streams: qel_zere_send (one attempt), qel_zere_send_blocking (retries until the node's
// call deadline) and qel_zere_send_with_retry. The stream handle comes first and the mesh handle last; the payloads are
// copied once into the batch before the node sees them.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "base/bytes.hpp"
#include "ffi/last_error.hpp"
#include "ffi/zere/handle.hpp"
#include "zere/streams/send.hpp"
#include "zere/wire/protocol.hpp"

using namespace qel;
using namespace qel::ffi;
using namespace qel::ffi::zere;
namespace zs = qel::zere::streams;

namespace {

enum class Mode { Once, Blocking, Retry };

constexpr size_t kCopyBlock = size_t{64} * 1024;

rt::Task<Result<void, zs::StreamSendError>> send_task(std::shared_ptr<qel::zere::node::ZereNode> node,
                                                      qel::zere::StreamHandle handle, std::vector<Bytes> batch,
                                                      Mode mode, uint64_t retries) {
    auto ctx = zs::StreamSendContext::from_node(*node);
    if (mode == Mode::Once) {
        auto r = co_await zs::send_on_stream(std::move(ctx), handle, std::move(batch));
        co_return r;
    }
    if (mode == Mode::Blocking) {
        auto r = co_await zs::send_blocking(std::move(ctx), handle, std::move(batch));
        co_return r;
    }
    auto r = co_await zs::send_with_retry(std::move(ctx), handle, std::move(batch), retries);
    co_return r;
}

int32_t send_body(::StreamHandle* stream, const uint8_t* const* payloads, const uint64_t* lens, uint64_t count,
                  ZereHandle* zere, Mode mode, uint64_t retries) {
    if (!is_stream_handle(stream) || !is_mesh_handle(zere) || (count > 0 && (payloads == nullptr || lens == nullptr)))
        return kNullPointer;
    auto stream_call = enter(stream);
    if (!stream_call) return kHandleClosed;
    auto node_call = enter(zere);
    if (!node_call) return kHandleClosed;
    if (stream->node.get() != zere->node.get()) return kWrongNode;

    // Every payload is checked before a byte is read.
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t len = lens[i];
        if (len == 0) continue;
        if (payloads[i] == nullptr || len > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return kNullPointer;
        // No packet carries an event longer than this: refused (as the stream itself would) before a
        // byte of a buffer whose length may be wrong is read.
        if (len > qel::zere::kMaxEventLen) return kFailed;
    }
    // Consecutive payloads are copied into shared blocks of up to kCopyBlock bytes, one allocation for
    // many small events. A packet in flight may keep its events' slices until it is acknowledged, so a
    // block stays small: it keeps no more than that alive for the packets it serves.
    std::vector<Bytes> batch;
    batch.reserve(static_cast<size_t>(std::min<uint64_t>(count, 1u << 20)));
    std::shared_ptr<uint8_t[]> block;
    size_t room = 0;
    size_t at = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const auto len = static_cast<size_t>(lens[i]);
        if (len == 0) {
            batch.emplace_back();
            continue;
        }
        if (len > room - at) {
            room = 0;
            for (uint64_t k = i; k < count && room + lens[k] <= kCopyBlock; ++k) room += static_cast<size_t>(lens[k]);
            room = std::max(room, len);
            block = std::make_shared_for_overwrite<uint8_t[]>(room);
            at = 0;
        }
        std::memcpy(block.get() + at, payloads[i], len);
        batch.push_back(Bytes::share(block, block.get() + at, len));
        at += len;
    }

    // After the node's shutdown its sessions are gone; a waiting send ends with the shutdown or free.
    if (stopped(zere)) return kNotConnected;
    const qel::zere::StreamHandle handle{stream->peer_node_id, stream->stream_id, stream->epoch, stream->config};
    auto ran = run_until_stopped(zere, send_task(zere->node, handle, std::move(batch), mode, retries));
    if (!ran) return kNotConnected;
    auto& r = *ran;
    if (r) return kOk;
    switch (r.error().kind) {
        case zs::StreamSendError::Kind::Backpressure: return kBackpressure;
        case zs::StreamSendError::Kind::NotConnected:
            if (r.error().is_peer_failed()) return qel::ffi::fail(kPeerFailed, r.error().message);
            return kNotConnected;
        case zs::StreamSendError::Kind::Transport: break;
    }
    return kFailed;
}

}  // namespace

extern "C" {

QEL_EXPORT int32_t qel_zere_send(::StreamHandle* stream, const uint8_t* const* payloads, const uint64_t* lens,
                                 uint64_t count, ZereHandle* zere) {
    return guarded<int32_t>(kInternal, [&] { return send_body(stream, payloads, lens, count, zere, Mode::Once, 0); });
}

QEL_EXPORT int32_t qel_zere_send_blocking(::StreamHandle* stream, const uint8_t* const* payloads, const uint64_t* lens,
                                          uint64_t count, ZereHandle* zere) {
    return guarded<int32_t>(kInternal,
                            [&] { return send_body(stream, payloads, lens, count, zere, Mode::Blocking, 0); });
}

QEL_EXPORT int32_t qel_zere_send_with_retry(::StreamHandle* stream, const uint8_t* const* payloads,
                                            const uint64_t* lens, uint64_t count, uint32_t max_retries,
                                            ZereHandle* zere) {
    return guarded<int32_t>(kInternal,
                            [&] { return send_body(stream, payloads, lens, count, zere, Mode::Retry, max_retries); });
}

}  // extern "C"
