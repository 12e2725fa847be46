#pragma once
// The node's greedy observer slot: where a caching layer (greedy placement) places the one observer
// the node reports received channel events to. The channel layer calls `observe_event` for each event
// of a channel frame it hands to a local frame handler; the observer must return at once (it runs on
// the receive task) and whatever work it starts is its own.

#include <cstdint>
#include <memory>

#include "base/bytes.hpp"
#include "zere/node/tables.hpp"

namespace qel::zere::predicate {
struct CapabilityRecord;
}

namespace qel::zere::node {

class EventObserver {
public:
    virtual ~EventObserver() = default;
    // `channel_key`: the packet's channel hint; `origin`: the origin hash of the sender's bound entity
    // (0 when none); `origin_record`: the sender's capability-index entry as predicates see it (empty
    // before it announced); `payload`: the event's bytes.
    virtual void observe_event(uint16_t channel_key, uint64_t origin,
                               std::shared_ptr<const predicate::CapabilityRecord> origin_record, Bytes payload) = 0;
};

using GreedyObserverSlot = Slot<EventObserver>;

}  // namespace qel::zere::node
