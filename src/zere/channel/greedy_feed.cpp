#include "zere/channel/greedy_feed.hpp"

#include <shared_mutex>

#include "zere/identity/node_id.hpp"

namespace qel::zere::channel {

namespace {
const std::shared_ptr<const predicate::CapabilityRecord>& empty_record() {
    static const auto kEmpty = std::make_shared<const predicate::CapabilityRecord>();
    return kEmpty;
}
}  // namespace

std::shared_ptr<const predicate::CapabilityRecord> GreedyFeed::record_of(uint64_t node_id) {
    if (!index_) return empty_record();
    auto& state = index_->state();
    std::shared_lock lock(state.mu);
    auto it = state.entries.find(folds::FoldKey{0, node_id});
    if (it == state.entries.end()) return empty_record();
    const folds::IndexedEntry& entry = it->second;
    CachedRecord& slot = cache_[(node_id ^ (node_id >> 29)) % cache_.size()];
    {
        std::lock_guard g(cache_mu_);
        if (slot.record && slot.node_id == node_id && slot.generation == entry.generation &&
            slot.inserted_at_ns == entry.inserted_at_ns)
            return slot.record;
    }
    auto record = std::make_shared<predicate::CapabilityRecord>();
    if (entry.parsed) {
        record->tags.reserve(entry.parsed->tags.size());
        for (const auto& t : entry.parsed->tags) record->tags.push_back(t);
    }
    for (const auto& [k, v] : entry.content.metadata) record->metadata.emplace(k, v);
    std::shared_ptr<const predicate::CapabilityRecord> out = std::move(record);
    std::lock_guard g(cache_mu_);
    slot = CachedRecord{node_id, entry.generation, entry.inserted_at_ns, out};
    return out;
}

void GreedyFeed::report(uint16_t channel_hint, uint64_t from_node, uint64_t origin, const Bytes& payload) {
    auto observer = slot_ ? slot_->get() : nullptr;
    if (!observer) return;
    observer->observe_event(channel_hint, origin, record_of(from_node), payload);
}

void GreedyFeed::report_sender(uint16_t channel_hint, uint64_t from_node, const peers::PeerEntityMap* entities,
                               const Bytes& payload) {
    auto observer = slot_ ? slot_->get() : nullptr;
    if (!observer) return;
    const auto sender = entities ? entities->get(from_node) : std::nullopt;
    observer->observe_event(channel_hint, sender ? derive_origin_hash(*sender) : 0, record_of(from_node), payload);
}

}  // namespace qel::zere::channel
