#pragma once
// MemberRegistry: the members of a compute group (replica, fork or standby), keyed by their 32-byte
// entity ids, with a published snapshot. Readers take the current member list without any lock (an
// immutable list swapped in as a whole after every change); changes are serialised by one mutex.
// A swapped-out list lives on for as long as a reader still holds it (shared ownership takes the
// place of deferred, epoch-based release), so a reader may see a record whose `removed` flag is
// already set, never a freed one.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/sharded_map.hpp"
#include "zere/identity/entity_keypair.hpp"

namespace qel::zere {

// A member record; the compute groups derive their own records from it.
struct MemberRecord {
    explicit MemberRecord(const EntityId& member_id) : id(member_id) {}
    virtual ~MemberRecord() = default;
    const EntityId id;
    std::atomic<bool> removed{false};
};

class MemberRegistry {
public:
    using Snapshot = std::vector<std::shared_ptr<MemberRecord>>;

    MemberRegistry();

    // The current member list (never null; empty when there are no members).
    std::shared_ptr<const Snapshot> snapshot() const { return snapshot_.load(std::memory_order_acquire); }

    // Adds (or replaces) a member with its index values, then republishes.
    void insert_member(std::shared_ptr<MemberRecord> record, const std::vector<uint64_t>& index_values);
    // Removes every index pair of `id` and its record (whose `removed` flag is set), then republishes;
    // an absent id still republishes an unchanged list.
    void remove_member(const EntityId& id);
    // Rebuilds the member list from the records map and publishes it. Callers hold the change lock
    // (insert_member and remove_member do); the public form takes it.
    void republish();

    bool index_contains(const EntityId& id, uint64_t value) const { return index_.contains({id, value}); }
    size_t index_size() const { return index_.size(); }
    size_t record_count() const { return records_.size(); }

private:
    void republish_locked();

    std::atomic<std::shared_ptr<const Snapshot>> snapshot_;
    ShardedMap<EntityId, std::shared_ptr<MemberRecord>> records_;
    ShardedMap<std::pair<EntityId, uint64_t>, bool> index_;  // a concurrent set of (id, value)
    std::mutex change_lock_;
};

}  // namespace qel::zere
