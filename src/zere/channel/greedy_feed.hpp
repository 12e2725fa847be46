#pragma once
// The channel layer's report to the node's greedy observer: every event of a channel frame that the
// delivery hands to a local frame handler (RPC frames excluded) is also offered to the observer in the
// node's greedy observer slot, keyed by the packet's channel hint, with the origin hash of the sender's
// bound entity and the sender's capability-index entry (its record-key-0 entry: tags and metadata;
// empty before it announced). Nothing is done while the slot is empty.
//
// The entry is read under the index's read lock and turned into a predicate record once per
// (publisher, generation, apply instant): a small cache of 64 slots keeps the last record of each
// recent publisher, so a busy channel does not rebuild it per event.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "zere/folds/capability_index.hpp"
#include "zere/node/greedy_observer.hpp"
#include "zere/peers/peers.hpp"
#include "zere/predicate/predicate.hpp"

namespace qel::zere::channel {

class GreedyFeed {
public:
    GreedyFeed(std::shared_ptr<node::GreedyObserverSlot> slot, std::shared_ptr<folds::CapabilityFold> index)
        : slot_(std::move(slot)), index_(std::move(index)) {}

    // One delivered event: `payload` its bytes, `from_node` the sending node, `origin` the origin hash
    // of its bound entity.
    void report(uint16_t channel_hint, uint64_t from_node, uint64_t origin, const Bytes& payload);
    // The same for an event whose sender's origin is not at hand: it is derived from the sender's
    // bound entity in `entities` (0 when none) only while an observer is in the slot, so an empty slot
    // costs a received event no keyed hash.
    void report_sender(uint16_t channel_hint, uint64_t from_node, const peers::PeerEntityMap* entities,
                       const Bytes& payload);

    // The sender's record as the observer gets it (exposed for tests).
    std::shared_ptr<const predicate::CapabilityRecord> record_of(uint64_t node_id);

private:
    struct CachedRecord {
        uint64_t node_id = 0;
        uint64_t generation = 0;
        uint64_t inserted_at_ns = 0;
        std::shared_ptr<const predicate::CapabilityRecord> record;
    };

    std::shared_ptr<node::GreedyObserverSlot> slot_;
    std::shared_ptr<folds::CapabilityFold> index_;
    std::mutex cache_mu_;
    std::array<CachedRecord, 64> cache_{};
};

}  // namespace qel::zere::channel
