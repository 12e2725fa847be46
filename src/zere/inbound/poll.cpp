#include "zere/inbound/poll.hpp"

#include <algorithm>

namespace qel::zere::inbound {

ShardPoll poll_shard(const node::StreamsComponent& streams, uint16_t shard_id, uint64_t limit) {
    ShardPoll out;
    const auto& shards = *streams.inbound_shards;
    if (shard_id >= shards.size()) return out;
    node::InboundShard& shard = *shards[shard_id];
    out.events.reserve(static_cast<size_t>(std::min<uint64_t>(limit, 1000)));
    {
        std::lock_guard lock(shard.lock);
        while (out.events.size() < limit && !shard.events.empty()) {
            out.events.push_back(std::move(shard.events.front()));
            shard.events.pop_front();
        }
        out.has_more = !shard.events.empty();
    }
    if (!out.events.empty()) out.next_id = out.events.back().id;
    for (const auto& e : out.events) {
        auto state = e.state.lock();
        if (!state) continue;
        uint64_t pending = state->inbound_pending.load(std::memory_order_relaxed);
        while (pending > 0 &&
               !state->inbound_pending.compare_exchange_weak(pending, pending - 1, std::memory_order_acq_rel)) {
        }
        streams::note_consumed(streams.consumed_hook.get(), e.from_node, e.stream_id, *state, e.consumed_cost);
    }
    return out;
}

}  // namespace qel::zere::inbound
