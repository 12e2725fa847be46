#include "zere/org/floor_index.hpp"

namespace qel::zere::org {

size_t ScopedIndexFloors::apply_floors(const std::vector<authority::RaisedFloor>& floors) {
    size_t removed = 0;
    for (const auto& f : floors) {
        removed += index_->remove_if([&f](const OrgIndexEntry& e) {
            return e.entity_id == f.member && e.org_id == f.org && e.cert_generation < f.floor;
        });
    }
    return removed;
}

void RoutingWorkEpochs::invalidate_epoch(uint64_t /*epoch*/, bool /*all*/) { work_->request_resync(); }

}  // namespace qel::zere::org
