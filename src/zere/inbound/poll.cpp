#include "zere/inbound/poll.hpp"
#include "zere/streams/consumed.hpp"
#include "zere/wire/stream_table.hpp"

#include <algorithm>
#include <deque>
#include <iterator>
#include <vector>

namespace qel::zere::inbound {

namespace {

void sub_saturating(std::atomic<uint64_t>& v, uint64_t n) {
    uint64_t cur = v.load(std::memory_order_relaxed);
    while (!v.compare_exchange_weak(cur, cur > n ? cur - n : 0, std::memory_order_acq_rel)) {
    }
}

// The pending count and held bytes of a run of events of one stream, given back in one step.
struct Consumption {
    std::shared_ptr<StreamState> state;
    const node::InboundShardEvent* first = nullptr;
    uint64_t cost = 0;
    uint64_t events = 0;
};

void settle(Consumption& c) {
    if (c.state && c.events > 0) {
        sub_saturating(c.state->inbound_bytes, c.cost);
        sub_saturating(c.state->inbound_pending, c.events);
    }
    c = Consumption{};
}

}  // namespace

ShardPollResult poll_shard(const node::StreamsComponent& streams, uint16_t shard_id, uint64_t limit) {
    ShardPollResult out;
    const auto& shards = *streams.inbound_shards;
    if (shard_id >= shards.size()) return out;
    node::InboundShard& shard = *shards[shard_id];
    std::deque<node::InboundShardEvent> taken;
    {
        std::lock_guard lock(shard.lock);
        if (shard.events.size() <= limit) {
            // The whole shard: its queue changes hands at once, so receivers wait on the lock only briefly.
            taken.swap(shard.events);
        } else {
            const auto end = shard.events.begin() + static_cast<std::ptrdiff_t>(limit);
            taken.insert(taken.end(), std::make_move_iterator(shard.events.begin()), std::make_move_iterator(end));
            shard.events.erase(shard.events.begin(), end);
        }
        out.has_more = !shard.events.empty();
    }
    if (taken.empty()) return out;
    out.events.reserve(taken.size());
    uint64_t freed = 0;
    for (const auto& e : taken) freed += e.consumed_cost;
    sub_saturating(shard.bytes, freed);
    // Consecutive events of one stream (a packet's events, usually many packets') give back their
    // pending count and held bytes in one step rather than one per event; then the credit loop's hook,
    // looked up once per poll, is told of each event.
    std::vector<std::pair<std::shared_ptr<StreamState>, size_t>> runs;  // state, first index of the run
    Consumption run;
    for (size_t i = 0; i < taken.size(); ++i) {
        const auto& e = taken[i];
        const bool same = run.state && e.from_node == run.first->from_node && e.stream_id == run.first->stream_id &&
                          !e.state.owner_before(run.state) && !run.state.owner_before(e.state);
        if (!same) {
            settle(run);
            run.state = e.state.lock();
            run.first = &e;
            runs.emplace_back(run.state, i);
        }
        if (run.state) {
            run.cost += e.consumed_cost;
            ++run.events;
        }
    }
    settle(run);
    const std::shared_ptr<streams::ConsumedHook> hook = streams.consumed_hook ? streams.consumed_hook->get() : nullptr;
    size_t next_run = 0;
    StreamState* state = nullptr;
    for (size_t i = 0; i < taken.size(); ++i) {
        auto& e = taken[i];
        if (next_run < runs.size() && runs[next_run].second == i) state = runs[next_run++].first.get();
        if (state && e.consumed_cost > 0) {
            state->rx_consumed.fetch_add(e.consumed_cost, std::memory_order_acq_rel);
            if (hook) hook->consumed(e.from_node, e.stream_id, *state, e.consumed_cost);
        }
        out.events.push_back(StoredEvent{std::move(e.id), std::nullopt, std::move(e.payload), e.insertion_ts, shard_id});
    }
    if (!out.events.empty()) out.next_id = out.events.back().id;
    return out;
}

}  // namespace qel::zere::inbound
