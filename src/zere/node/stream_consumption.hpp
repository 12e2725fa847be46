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

// Header (68 bytes) and authentication tag (16 bytes) of a packet.
inline constexpr uint64_t kPacketOverhead = 84;

// The bytes a consumer counts as it takes one event of `length` bytes: 4 + length, plus the packet's
// overhead for the first event of each packet, so a fully consumed packet counts exactly its cost.
constexpr uint64_t consumed_cost(uint64_t length, bool first_of_packet) noexcept {
    return 4 + length + (first_of_packet ? kPacketOverhead : 0);
}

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

// The consumption of one event handed to a consumer that may keep it for later: counted (note_consumed)
// when the last reference to the handle made here is dropped. Nothing is counted for a handle
// disarmed before then.
class DeferredConsumption {
public:
    DeferredConsumption(std::shared_ptr<const ConsumedSlot> slot, std::shared_ptr<StreamState> state,
                        uint64_t from_node, uint64_t stream_id, uint64_t cost)
        : slot_(std::move(slot)), state_(std::move(state)), from_node_(from_node), stream_id_(stream_id), cost_(cost) {}
    DeferredConsumption(const DeferredConsumption&) = delete;
    DeferredConsumption& operator=(const DeferredConsumption&) = delete;
    ~DeferredConsumption() {
        if (armed_.load(std::memory_order_acquire) && state_)
            note_consumed(slot_.get(), from_node_, stream_id_, *state_, cost_);
    }
    void disarm() noexcept { armed_.store(false, std::memory_order_release); }

private:
    std::shared_ptr<const ConsumedSlot> slot_;
    std::shared_ptr<StreamState> state_;
    uint64_t from_node_ = 0;
    uint64_t stream_id_ = 0;
    uint64_t cost_ = 0;
    std::atomic<bool> armed_{true};
};

}  // namespace qel::zere::streams
