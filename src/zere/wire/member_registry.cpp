#include "zere/wire/member_registry.hpp"

namespace qel::zere {

MemberRegistry::MemberRegistry() : snapshot_(std::make_shared<const Snapshot>()) {}

void MemberRegistry::insert_member(std::shared_ptr<MemberRecord> record, const std::vector<uint64_t>& index_values) {
    std::lock_guard lock(change_lock_);
    const EntityId id = record->id;
    for (uint64_t v : index_values) index_.insert_or_assign({id, v}, true);
    records_.insert_or_assign(id, std::move(record));
    republish_locked();
}

void MemberRegistry::remove_member(const EntityId& id) {
    std::lock_guard lock(change_lock_);
    index_.retain([&](const std::pair<EntityId, uint64_t>& key, bool&) { return key.first != id; });
    if (auto gone = records_.erase(id); gone && *gone) (*gone)->removed.store(true, std::memory_order_release);
    republish_locked();
}

void MemberRegistry::republish() {
    std::lock_guard lock(change_lock_);
    republish_locked();
}

void MemberRegistry::republish_locked() {
    auto list = std::make_shared<Snapshot>();
    list->reserve(4);
    records_.for_each([&](const EntityId&, const std::shared_ptr<MemberRecord>& r) { list->push_back(r); });
    // The previous list is released when its last reader lets go of it.
    snapshot_.exchange(std::shared_ptr<const Snapshot>(std::move(list)), std::memory_order_acq_rel);
}

}  // namespace qel::zere
