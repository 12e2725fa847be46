#include "zere/inbound/poll.hpp"
#include "zere/node/stream_consumption.hpp"
#include "zere/wire/stream_table.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace qel::zere::inbound {

namespace {

void sub_saturating(std::atomic<uint64_t>& v, uint64_t n) {
    uint64_t cur = v.load(std::memory_order_relaxed);
    while (!v.compare_exchange_weak(cur, cur > n ? cur - n : 0, std::memory_order_acq_rel)) {
    }
}

// "<packet sequence>:<index>", written without a formatting pass (one per event taken).
std::string event_id(uint64_t sequence, uint32_t index) {
    char buf[32];
    char* p = std::to_chars(buf, buf + 20, sequence).ptr;
    *p++ = ':';
    p = std::to_chars(p, buf + sizeof buf, index).ptr;
    return std::string(buf, p);
}

// The events taken from one queued packet: [begin, end) of its events.
struct Taken {
    node::InboundShardPacket packet;
    size_t begin = 0, end = 0;
};

}  // namespace

ShardPollResult poll_shard(const node::StreamsComponent& streams, uint16_t shard_id, uint64_t limit) {
    ShardPollResult out;
    const auto& shards = *streams.inbound_shards;
    if (shard_id >= shards.size()) return out;
    node::InboundShard& shard = *shards[shard_id];
    // Whole packets change hands under the lock (their events are moved, never copied); only the last
    // one may be split when the limit ends inside it.
    std::vector<Taken> taken;
    uint64_t count = 0;
    {
        std::lock_guard lock(shard.lock);
        while (count < limit && !shard.packets.empty()) {
            node::InboundShardPacket& front = shard.packets.front();
            const uint64_t left = front.remaining();
            if (left <= limit - count) {
                const size_t begin = front.next;
                const size_t end = front.events.size();
                taken.push_back(Taken{std::move(front), begin, end});
                shard.packets.pop_front();
                count += left;
                continue;
            }
            // Part of the packet: its first events move out, the rest waits with the packet.
            const size_t begin = front.next;
            const size_t end = begin + static_cast<size_t>(limit - count);
            Taken part;
            part.packet.events.resize(front.events.size());
            for (size_t i = begin; i < end; ++i) part.packet.events[i] = std::move(front.events[i]);
            part.packet.indexes = front.indexes;
            part.packet.sequence = front.sequence;
            part.packet.stream_id = front.stream_id;
            part.packet.state = front.state;
            part.packet.from_node = front.from_node;
            part.packet.carries_overhead = front.carries_overhead;
            part.begin = begin;
            part.end = end;
            front.next = end;
            taken.push_back(std::move(part));
            count = limit;
        }
        out.has_more = !shard.packets.empty();
    }
    if (taken.empty()) return out;
    out.events.reserve(static_cast<size_t>(count));
    uint64_t freed = 0;
    const std::shared_ptr<streams::ConsumedHook> hook = streams.consumed_hook ? streams.consumed_hook->get() : nullptr;
    // Consecutive packets of one stream state give back their pending count and held bytes, and are
    // reported consumed to the credit loop, in one step: once per poll for a stream alone on its shard.
    std::shared_ptr<StreamState> state;
    const node::InboundShardPacket* run_first = nullptr;
    uint64_t run_cost = 0, run_events = 0;
    auto settle = [&] {
        if (state && run_events > 0) {
            sub_saturating(state->inbound_bytes, run_cost);
            sub_saturating(state->inbound_pending, run_events);
            if (run_cost > 0) {
                state->rx_consumed.fetch_add(run_cost, std::memory_order_acq_rel);
                if (hook) hook->consumed(run_first->from_node, run_first->stream_id, *state, run_cost);
            }
        }
        state.reset();
        run_first = nullptr;
        run_cost = run_events = 0;
    };
    for (Taken& t : taken) {
        node::InboundShardPacket& p = t.packet;
        const bool same = run_first && p.from_node == run_first->from_node && p.stream_id == run_first->stream_id &&
                          !p.state.owner_before(run_first->state) && !run_first->state.owner_before(p.state);
        if (!same) {
            settle();
            state = p.state.lock();
            run_first = &p;
        }
        uint64_t cost = 0;
        for (size_t i = t.begin; i < t.end; ++i) cost += p.consumed_cost(i);
        freed += cost;
        if (state) {
            run_cost += cost;
            run_events += t.end - t.begin;
        }
        for (size_t i = t.begin; i < t.end; ++i)
            out.events.push_back(StoredEvent{event_id(p.sequence, p.index_of(i)), std::nullopt, std::move(p.events[i]),
                                             p.sequence, shard_id});
    }
    settle();
    sub_saturating(shard.bytes, freed);
    if (!out.events.empty()) out.next_id = out.events.back().id;
    return out;
}

}  // namespace qel::zere::inbound
