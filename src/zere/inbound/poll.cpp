#include "zere/inbound/poll.hpp"
#include "zere/streams/consumed.hpp"
#include "zere/wire/stream_table.hpp"

#include <algorithm>
#include <vector>

namespace qel::zere::inbound {

namespace {

void sub_saturating(std::atomic<uint64_t>& v, uint64_t n) {
    uint64_t cur = v.load(std::memory_order_relaxed);
    while (!v.compare_exchange_weak(cur, cur > n ? cur - n : 0, std::memory_order_acq_rel)) {
    }
}

}  // namespace

ShardPollResult poll_shard(const node::StreamsComponent& streams, uint16_t shard_id, uint64_t limit) {
    ShardPollResult out;
    const auto& shards = *streams.inbound_shards;
    if (shard_id >= shards.size()) return out;
    node::InboundShard& shard = *shards[shard_id];
    std::vector<node::InboundShardEvent> taken;
    taken.reserve(static_cast<size_t>(std::min<uint64_t>(limit, 1000)));
    {
        std::lock_guard lock(shard.lock);
        while (taken.size() < limit && !shard.events.empty()) {
            taken.push_back(std::move(shard.events.front()));
            shard.events.pop_front();
        }
        out.has_more = !shard.events.empty();
    }
    out.events.reserve(taken.size());
    uint64_t freed = 0;
    for (const auto& e : taken) freed += e.consumed_cost;
    sub_saturating(shard.bytes, freed);
    for (auto& e : taken) {
        if (auto state = e.state.lock()) {
            sub_saturating(state->inbound_bytes, e.consumed_cost);
            uint64_t pending = state->inbound_pending.load(std::memory_order_relaxed);
            while (pending > 0 &&
                   !state->inbound_pending.compare_exchange_weak(pending, pending - 1, std::memory_order_acq_rel)) {
            }
            streams::note_consumed(streams.consumed_hook.get(), e.from_node, e.stream_id, *state, e.consumed_cost);
        }
        out.events.push_back(StoredEvent{std::move(e.id), std::nullopt, std::move(e.payload), e.insertion_ts, shard_id});
    }
    if (!out.events.empty()) out.next_id = out.events.back().id;
    return out;
}

}  // namespace qel::zere::inbound
