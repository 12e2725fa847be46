#include "zere/channel/handler_table.hpp"

#include "zere/channel/greedy_feed.hpp"

#include <algorithm>

#include "base/le_bytes.hpp"
#include "zere/identity/node_id.hpp"

namespace qel::zere::channel {

namespace {
constexpr uint16_t hint_of(uint64_t hash) noexcept { return static_cast<uint16_t>(hash & 0xFFFF); }
}  // namespace

std::optional<uint64_t> ChannelHandlerTable::register_handler(uint64_t channel_hash,
                                                              std::shared_ptr<ChannelFrameSink> handler) {
    std::optional<uint64_t> id;
    buckets_.update_or_insert(
        hint_of(channel_hash), [] { return std::vector<Registration>{}; },
        [&](std::vector<Registration>& bucket) {
        for (const auto& r : bucket)
            if (r.channel_hash == channel_hash) return;
        id = next_id_.fetch_add(1, std::memory_order_relaxed);
        bucket.push_back(Registration{channel_hash, *id, std::move(handler)});
        });
    return id;
}

std::shared_ptr<ChannelFrameSink> ChannelHandlerTable::remove(uint64_t channel_hash, uint64_t handler_id) {
    const uint16_t hint = hint_of(channel_hash);
    std::shared_ptr<ChannelFrameSink> removed;
    buckets_.with_mut(hint, [&](std::vector<Registration>& bucket) {
        auto it = std::find_if(bucket.begin(), bucket.end(), [&](const Registration& r) {
            return r.channel_hash == channel_hash && r.handler_id == handler_id;
        });
        if (it == bucket.end()) return;
        removed = std::move(it->handler);
        bucket.erase(it);  // keeps the order of the rest
    });
    if (!removed) return nullptr;
    // A second lock: a registration that came in since keeps the bucket.
    buckets_.erase_if_match(hint, [](const std::vector<Registration>& b) { return b.empty(); });
    return removed;
}

std::shared_ptr<ChannelFrameSink> ChannelHandlerTable::find(uint64_t channel_hash) const {
    auto found = buckets_.with(hint_of(channel_hash), [&](const std::vector<Registration>& bucket) {
        for (const auto& r : bucket)
            if (r.channel_hash == channel_hash) return r.handler;
        return std::shared_ptr<ChannelFrameSink>{};
    });
    return found ? *found : nullptr;
}

std::optional<std::pair<uint64_t, std::shared_ptr<ChannelFrameSink>>> ChannelHandlerTable::find_for_stream(
    uint64_t stream_id) const {
    constexpr uint64_t kBit48 = 1ULL << 48;
    using Found = std::pair<uint64_t, std::shared_ptr<ChannelFrameSink>>;
    auto found =
        buckets_.with(hint_of(stream_id), [&](const std::vector<Registration>& bucket) -> std::optional<Found> {
            for (const auto& r : bucket)
                if ((r.channel_hash | kBit48) == (stream_id | kBit48)) return Found{r.channel_hash, r.handler};
            return std::nullopt;
        });
    return found ? *found : std::nullopt;
}

namespace {
constexpr uint64_t kStreamBit = 1ULL << 48;

bool is_rpc_kind(std::span<const uint8_t> frame) noexcept {
    return !frame.empty() && frame[0] >= 0x10 && frame[0] <= 0x16;
}

uint64_t le64_at(std::span<const uint8_t> b, size_t at) noexcept { return le::get<uint64_t>(b, at); }
}  // namespace

ChannelFrameDelivery::Registration ChannelFrameDelivery::registration_of(std::span<const uint8_t> frame,
                                                                         uint64_t stream_channel_hash,
                                                                         bool& unmatched) const {
    if (!is_rpc_kind(frame)) return table_->find_for_stream(stream_channel_hash);
    // The frame names its channel: exactly that registration, and only when it is this stream's.
    if (frame.size() < 32) {
        unmatched = true;
        return std::nullopt;
    }
    const uint64_t named = le64_at(frame, 24);
    if ((named | kStreamBit) != (stream_channel_hash | kStreamBit)) {
        unmatched = true;
        return std::nullopt;
    }
    if (auto handler = table_->find(named)) return std::pair(named, std::move(handler));
    return std::nullopt;
}

bool ChannelFrameDelivery::awaits_binding(std::span<const uint8_t> frame, uint64_t stream_channel_hash,
                                          uint64_t from_node) const {
    if (!entities_ || entities_->contains(from_node)) return false;
    bool unmatched = false;
    return registration_of(frame, stream_channel_hash, unmatched).has_value();
}

bool ChannelFrameDelivery::deliver(const node::InboundEvent& event, uint64_t stream_channel_hash) {
    bool unmatched = false;
    Registration registration = registration_of(event.bytes, stream_channel_hash, unmatched);
    if (unmatched) {
        unmatched_rpc_dropped_.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    if (!registration) {
        // A channel subscribed without a local handler: its events go on to the inbound shards (where
        // the subscriber polls them), and the greedy observer sees them as it sees a handler's.
        if (greedy_ && !is_rpc_kind(event.bytes))
            greedy_->report_sender(event.channel_hint, event.from_node, entities_.get(), event.buffer);
        return false;
    }
    const auto& [channel_hash, handler] = *registration;
    const auto entity = entities_ ? entities_->get(event.from_node) : std::nullopt;
    if (!entity) {
        unbound_dropped_.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    ChannelFrame frame{event, channel_hash, *entity, derive_origin_hash(*entity)};
    handler->on_frame(frame);
    if (greedy_ && !is_rpc_kind(event.bytes))
        greedy_->report(event.channel_hint, event.from_node, frame.sender_origin_hash, event.buffer);
    return true;
}

std::shared_ptr<ChannelFrameDelivery> install_channel_frame_delivery(
    receive::ReceiveComponent& receive, std::shared_ptr<ChannelHandlerTable> table,
    std::shared_ptr<const peers::PeerEntityMap> entities, std::shared_ptr<GreedyFeed> greedy) {
    auto delivery = std::make_shared<ChannelFrameDelivery>(std::move(table), std::move(entities), std::move(greedy));
    receive.channel_frames.install(delivery);
    return delivery;
}

}  // namespace qel::zere::channel
