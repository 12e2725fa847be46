// Revocation floors on the organisation index and the routing entries, through the node's floor
// hooks: a raised floor drops the member's entries certified below it (owner and grant audiences,
// that organisation only), publishes the index generation, and the routing work recomputes so the
// member is no longer listed.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>

#include "org_fixture.hpp"
#include "runtime/node_clock.hpp"
#include "zere/authority/grant.hpp"
#include "zere/identity/node_id.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/org/floor_index.hpp"
#include "zere/org/floor_listener.hpp"
#include "zere/org/index.hpp"
#include "zere/org/routing_handler.hpp"
#include "zere/org/routing_task.hpp"

namespace qel::zere::org::test {
namespace {

struct FloorRig {
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<OrgScopedIndex> index = std::make_shared<OrgScopedIndex>();
    std::shared_ptr<node::GenerationWatch> generation = std::make_shared<node::GenerationWatch>();
    std::shared_ptr<OrgRoutingWork> work = std::make_shared<OrgRoutingWork>();
    std::shared_ptr<NodeFloorHooks> hooks = std::make_shared<NodeFloorHooks>(nullptr, generation);
    std::map<uint64_t, uint32_t> reach;
    std::shared_ptr<OrgRoutingEntries> entries;

    FloorRig() {
        index->set_change_listener([w = work](const std::set<OrgCapabilityId>& ids) { w->queue(ids); });
        entries = std::make_shared<OrgRoutingEntries>(
            index,
            [this](uint64_t node) -> std::optional<uint32_t> {
                auto it = reach.find(node);
                return it == reach.end() ? std::nullopt : std::optional<uint32_t>(it->second);
            },
            nullptr, clock, 999);
        hooks->set_org_index(std::make_shared<ScopedIndexFloors>(index));
        hooks->set_routing(std::make_shared<RoutingWorkEpochs>(work));
    }
    // An entry of `member` certified by `org` at `cert_generation`, in the owner audience or a grant audience.
    uint64_t add(uint8_t member, const Id32& org, uint32_t cert_generation, bool owner, const std::string& service) {
        const Id32 entity = seeded_keypair(member).entity_id();
        const uint64_t node = derive_node_id(std::span<const uint8_t, 32>(entity));
        reach[node] = 1;
        OrgIndexEntry e;
        e.audience = owner ? OrgAudienceKey{kOwnerAudienceKind, org, filled(0x50)}
                           : OrgAudienceKey{kGrantAudienceKind, filled(0x60), filled(0x61)};
        e.entity_id = entity;
        e.org_id = org;
        e.cert_generation = cert_generation;
        e.version = 1;
        e.expires_at = kNow + 600;
        e.capability_ids = {service_capability_id(service)};
        std::lock_guard lock(index->index_mutex());
        EXPECT_EQ(index->upsert(std::move(e), kNow, [](const Id32&) { return true; }), OrgIndexOutcome::Inserted);
        return node;
    }
    // What the routing task does with the pending work.
    void run_routing() {
        const bool dirty = work->take_dirty();
        auto batch = work->take_batch();
        ASSERT_EQ(entries->process(std::move(batch), dirty), OrgRoutingOutcome::Done);
    }
    std::set<uint64_t> nodes(const std::string& service) const {
        std::set<uint64_t> out;
        for (const auto& p : find_org_providers(*entries, service)) out.insert(p.node_id);
        return out;
    }
    size_t entries_of(const Id32& entity) {
        std::lock_guard lock(index->index_mutex());
        size_t n = 0;
        index->for_each([&](const OrgIndexEntry& e) { n += e.entity_id == entity; });
        return n;
    }
};

TEST(OrgFloorIndex, RaisedFloorDropsTheMemberFromIndexAndRouting) {
    FloorRig r;
    const Id32 org_o = filled(0xA0);
    const Id32 org_p = filled(0xB0);
    const Id32 member = seeded_keypair(0x81).entity_id();
    const uint64_t revoked = r.add(0x81, org_o, 3, true, "echo");
    (void)r.add(0x81, org_o, 3, false, "infer");
    const uint64_t other = r.add(0x82, org_o, 3, true, "echo");
    r.run_routing();
    ASSERT_EQ(r.nodes("echo"), (std::set<uint64_t>{revoked, other}));
    ASSERT_EQ(r.nodes("infer"), (std::set<uint64_t>{revoked}));

    // Floors that reach nothing: at the certificate's generation, of another organisation, of another
    // member. The index and its generation stay.
    uint64_t before = 0;
    {
        std::lock_guard lock(r.index->index_mutex());
        before = r.index->main_generation();
    }
    r.hooks->apply_scoped_floors({{org_o, member, 3}, {org_p, member, 9}, {org_o, filled(0x77), 9}});
    EXPECT_EQ(r.entries_of(member), 2u);
    EXPECT_EQ(r.generation->version(), 0u);

    // The floor above the certificate: both of the member's entries go, the other member stays; the
    // index's generation is published on the watch the receive path uses.
    r.hooks->invalidate_routing(1, false);
    r.hooks->apply_scoped_floors({{org_o, member, 4}});
    EXPECT_EQ(r.entries_of(member), 0u);
    EXPECT_EQ(r.entries_of(seeded_keypair(0x82).entity_id()), 1u);
    {
        std::lock_guard lock(r.index->index_mutex());
        EXPECT_GT(r.index->main_generation(), before);
        EXPECT_EQ(r.generation->generation(), r.index->main_generation());
    }
    EXPECT_EQ(r.generation->version(), 1u);

    // The epoch change left a resynchronisation for the routing task, which stops listing the member.
    r.clock->advance(std::chrono::seconds(1));
    r.run_routing();
    EXPECT_EQ(r.nodes("echo"), (std::set<uint64_t>{other}));
    EXPECT_TRUE(r.nodes("infer").empty());
}

TEST(OrgFloorIndex, EpochChangeAloneRequestsAResync) {
    FloorRig r;
    const uint64_t node = r.add(0x81, filled(0xA0), 1, true, "echo");
    r.run_routing();
    ASSERT_EQ(r.nodes("echo"), (std::set<uint64_t>{node}));
    // Unreachable now, but nothing in the index changed: only the resynchronisation the epoch asks
    // for recomputes the entry.
    r.reach.clear();
    r.run_routing();
    EXPECT_EQ(r.nodes("echo"), (std::set<uint64_t>{node}));
    r.hooks->invalidate_routing(7, true);
    auto batch = r.work->take_batch();
    EXPECT_EQ(batch.kind, OrgRoutingBatch::Kind::Resync);
    ASSERT_EQ(r.entries->process(std::move(batch), false), OrgRoutingOutcome::Done);
    EXPECT_TRUE(r.nodes("echo").empty());
}

}  // namespace
}  // namespace qel::zere::org::test
