#include "zere/org/ownership.hpp"

#include <fmt/format.h>

#include "base/hex.hpp"
#include "zere/folds/capability_ingest.hpp"
#include "zere/identity/node_id.hpp"
#include "zere/org/announcement_owner.hpp"

namespace qel::zere::org {

namespace {

std::shared_ptr<const authority::FloorSnapshot> floors_of(const InstalledAuthoritySlot* installed) {
    if (!installed) return nullptr;
    auto authority = installed->load(std::memory_order_acquire);
    if (!authority || !authority->revocation_state()) return nullptr;
    return authority->revocation_state()->snapshot();
}

}  // namespace

uint64_t retract_ownership(const folds::CapabilityFold& index, const authority::Id32& org,
                           const authority::Id32& member, uint32_t floor) {
    // Derived before any lock is taken.
    const uint64_t node_id = derive_node_id(std::span<const uint8_t, 32>(member));
    auto& state = index.state();
    {
        std::shared_lock read(state.mu);
        if (!state.groups.contains(node_id)) return 0;
    }
    uint64_t count = 0;
    {
        std::unique_lock write(state.mu);
        auto group = state.groups.find(node_id);
        if (group == state.groups.end()) return 0;
        for (const folds::FoldKey& key : group->second) {
            auto it = state.entries.find(key);
            if (it == state.entries.end()) continue;
            folds::IndexedEntry& e = it->second;
            if (!e.owner || e.owner->org != org || e.owner->generation >= floor) continue;
            e.owner.reset();
            e.content.owner_cert_summary.reset();
            ++count;
        }
    }
    if (count != 0) {
        index.sink().emit(folds::FoldEvent{
            5, "ownership-retracted", fmt::format("node:{:#x}", node_id),
            fmt::format("ownership retracted under org {} at floor {} ({} entries)", hex_encode(org), floor, count)});
        index.watch().bump();
    }
    return count;
}

void apply_org_floor(const folds::CapabilityFold& index, const authority::FloorSnapshot* floors,
                     const authority::Id32& entity_id, const authority::VerifiedOwner& verified) {
    if (!floors) return;
    auto it = floors->find(authority::FloorKey{verified.org, entity_id});
    if (it == floors->end() || it->second <= verified.generation) return;
    (void)retract_ownership(index, verified.org, entity_id, it->second);
}

Result<folds::FoldApplyOutcome, folds::FoldError> ingest_announcement(const folds::CapabilityFold& index,
                                                                      const InstalledAuthoritySlot* installed,
                                                                      const capability::CapabilityAnnouncement& a,
                                                                      bool is_signed, uint64_t now_secs,
                                                                      std::optional<uint64_t> via) {
    const auto floors = floors_of(installed);
    const auto verified = verify_announcement_owner_cert(a, is_signed, floors.get(), now_secs);
    std::optional<folds::OwnerClaim> claim;
    std::optional<uint64_t> summary;
    if (verified) {
        claim = folds::OwnerClaim{verified->org, verified->generation};
        summary = verified->generation;
    }
    auto outcome = folds::CapabilityIndex::upsert(index, capability::entry_from_announcement(a, summary), claim, via);
    if (verified) {
        const auto fresh = floors_of(installed);
        apply_org_floor(index, fresh.get(), a.entity_id, *verified);
    }
    return outcome;
}

}  // namespace qel::zere::org
