// The fan-out of one frame to many subscribers.
#include "zere/channel/publish_frame_steps.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/invariant.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/sync.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/identity/node_id.hpp"
#include "zere/node/node.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/node/routing.hpp"
#include "zere/node/streams.hpp"
#include "zere/streams/pacing.hpp"
#include "zere/streams/send.hpp"
#include "zere/wire/crypto_workers.hpp"
#include "zere/wire/outbound.hpp"
#include "zere/wire/packet_pool.hpp"
#include "zere/wire/protocol.hpp"
#include "zere/wire/route_header.hpp"
#include "zere/wire/routing_table.hpp"
#include "zere/wire/subprotocol.hpp"
#include "zere/wire/transport.hpp"

namespace qel::zere::channel {

using namespace frame_steps;

namespace {

// The lists of prepared copies that fan-outs finished with, a few per thread. A list for a chunk of
// subscribers is beyond the allocator's per-thread cache (200 bytes a copy), and one allocated afresh
// for every publish regrew the heap, a system call, about every time it was freed.
using SpareReadyLists = ThreadSpares<std::vector<PreparedFrame>, 4>;

std::vector<PreparedFrame> take_ready_list(size_t room) {
    std::vector<PreparedFrame> list = SpareReadyLists::take().value_or(std::vector<PreparedFrame>{});
    list.reserve(room);
    return list;
}

void give_back_ready_list(std::vector<PreparedFrame> list) {
    list.clear();  // what a copy still holds goes back here
    if (list.capacity() <= Transport::kSendBatch) SpareReadyLists::give_back(std::move(list));
}

}  // namespace

rt::Task<std::vector<Result<void, AdapterError>>> fan_out_frame(const PublishSendContext& ctx,
                                                                std::span<const Bytes> events,
                                                                std::span<const uint64_t> subscribers,
                                                                uint64_t channel_hash, uint64_t stream_id,
                                                                bool reliable, uint32_t max_inflight) {
    std::vector<Result<void, AdapterError>> out;
    out.reserve(subscribers.size());
    const uint64_t payload = publish_frame_payload(events);
    if (payload > kMaxPayload) {
        for (size_t i = 0; i < subscribers.size(); ++i)
            out.push_back(connection_error(fmt::format(
                "publish: frame payload of {} bytes exceeds the packet limit of {} bytes", payload, kMaxPayload)));
        co_return out;
    }
    const PublishFrame frame = PublishFrame::of(ctx, events, channel_hash, stream_id, reliable);
    const size_t chunk = std::min<size_t>(std::max<uint32_t>(1, max_inflight), Transport::kSendBatch);
    // Sized once for the largest chunk: growing them copy by copy cost a fan-out four allocations per
    // doubling, more than the subscribers' sealed packets.
    const size_t room = std::min(chunk, subscribers.size());
    std::vector<PreparedFrame> ready = take_ready_list(room);
    std::vector<size_t> index;  // out[] position of each ready frame
    std::vector<Bytes> datagrams;
    std::vector<platform::SocketAddr> targets;
    index.reserve(room);
    datagrams.reserve(room);
    targets.reserve(room);
    for (size_t begin = 0; begin < subscribers.size(); begin += chunk) {
        const size_t end = std::min(subscribers.size(), begin + chunk);
        ready.clear();
        index.clear();
        datagrams.clear();
        targets.clear();
        for (size_t i = begin; i < end; ++i) {
            auto p = prepare_publish_frame(ctx, frame, subscribers[i]);
            if (!p) {
                out.push_back(std::unexpected(std::move(p.error())));
            } else if (p->outcome == Attempt::NoSession) {
                out.push_back(delivered_or_error(FrameOutcome::NoSession, subscribers[i]));
            } else if (p->outcome == Attempt::Backpressured) {
                out.push_back(backpressured(stream_id));
            } else {
                out.push_back(Result<void, AdapterError>{});
                index.push_back(out.size() - 1);
                datagrams.push_back(p->datagram);
                targets.push_back(p->to);
                ready.push_back(std::move(*p));
            }
        }
        // A failed datagram fails its subscriber alone; the sends go on with the next one.
        size_t done = 0;
        while (done < ready.size()) {
            auto sent =
                co_await ctx.transport->send_batch(std::span<const Bytes>(datagrams).subspan(done),
                                                   std::span<const platform::SocketAddr>(targets).subspan(done));
            const uint64_t now = ctx.clock->wall_ns();
            for (size_t k = done; k < done + sent.sent; ++k) complete_publish_frame(ctx, frame, ready[k], now);
            done += sent.sent;
            if (sent.error) {
                if (!settle_unsent_frame(ctx, frame, ready[done]))
                    out[index[done]] = connection_error("publish send failed: " + sent.error->to_string());
                ++done;
            }
        }
    }
    give_back_ready_list(std::move(ready));
    co_return out;
}

rt::Task<std::pair<uint64_t, Result<void, AdapterError>>> send_subscriber_frame(
    PublishSendContext ctx, std::shared_ptr<const std::vector<Bytes>> events, uint64_t subscriber,
    std::shared_ptr<rt::Semaphore> limiter, uint64_t channel_hash, uint64_t stream_id, bool reliable) {
    auto permit = co_await limiter->acquire();
    if (!permit) co_return std::pair{subscriber, Result<void, AdapterError>(connection_error("publish: cancelled"))};
    auto r = co_await send_to_subscriber(ctx, *events, subscriber, channel_hash, stream_id, reliable);
    co_return std::pair{subscriber, std::move(r)};
}

}  // namespace qel::zere::channel
