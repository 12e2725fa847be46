#pragma once
// The credit loop's view of consumption: every time a consumer takes a stream event (a shard poll,
// the blob engine, a channel frame handler) the receiving state's cumulative consumed bytes grow by
// the event's cost in the sender's unit (4 + length per event, 84 more per packet), and the
// installed hook is told, so that it can grant credit back once enough was consumed.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "zere/wire/stream_table.hpp"

namespace qel::zere::streams {

class ConsumedHook {
public:
    virtual ~ConsumedHook() = default;
    // Called after `state.rx_consumed` grew by `cost`; `from_node` is the sending peer.
    virtual void consumed(uint64_t from_node, uint64_t stream_id, StreamState& state, uint64_t cost) = 0;
};

class ConsumedSlot {
public:
    std::shared_ptr<ConsumedHook> get() const {
        std::lock_guard lock(mu_);
        return hook_;
    }
    // Installs `hook` (none to clear); returns the hook it replaces.
    std::shared_ptr<ConsumedHook> install(std::shared_ptr<ConsumedHook> hook) {
        std::lock_guard lock(mu_);
        std::swap(hook_, hook);
        return hook;
    }

private:
    mutable std::mutex mu_;
    std::shared_ptr<ConsumedHook> hook_;
};

// Counts `cost` consumed bytes on `state` and tells the hook (when one is installed).
inline void note_consumed(const ConsumedSlot* slot, uint64_t from_node, uint64_t stream_id, StreamState& state,
                          uint64_t cost) {
    if (cost == 0) return;
    state.rx_consumed.fetch_add(cost, std::memory_order_acq_rel);
    if (!slot) return;
    if (auto hook = slot->get()) hook->consumed(from_node, stream_id, state, cost);
}

}  // namespace qel::zere::streams
