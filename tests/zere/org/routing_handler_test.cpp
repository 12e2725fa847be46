// The organisation routing entries: providers from the index entries of reachable announcers, sorted
// by route metric, deadlines from the entries' expiry, incremental and full recomputation, and Retry
// when the organisation authority changed during a computation.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include "org_fixture.hpp"
#include "runtime/node_clock.hpp"
#include "zere/authority/grant.hpp"
#include "zere/authority/org_state.hpp"
#include "zere/identity/node_id.hpp"
#include "zere/org/index.hpp"
#include "zere/org/routing_handler.hpp"

namespace qel::zere::org::test {
namespace {

struct Routing {
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<OrgScopedIndex> index = std::make_shared<OrgScopedIndex>();
    std::map<uint64_t, uint32_t> reach;  // node id -> metric; absent: unreachable
    std::function<void()> during_compute;
    authority::OrgAuthorityState state = authority::build_org_authority_state(clock);
    std::shared_ptr<OrgRoutingEntries> entries;

    explicit Routing(bool with_view = false) {
        entries = std::make_shared<OrgRoutingEntries>(
            index,
            [this](uint64_t node) -> std::optional<uint32_t> {
                if (during_compute) during_compute();
                auto it = reach.find(node);
                return it == reach.end() ? std::nullopt : std::optional<uint32_t>(it->second);
            },
            with_view ? state.org_routing_component->view : nullptr, clock, 999);
    }
    uint64_t add(uint8_t entity_seed, const std::string& service, uint64_t expires_at, uint32_t metric,
                 uint8_t audience = 1) {
        const Id32 entity = seeded_keypair(entity_seed).entity_id();
        const uint64_t node = derive_node_id(std::span<const uint8_t, 32>(entity));
        reach[node] = metric;
        OrgIndexEntry e;
        e.audience = audience == 1 ? OrgAudienceKey{kOwnerAudienceKind, filled(1), filled(2)}
                                   : OrgAudienceKey{kGrantAudienceKind, filled(3), filled(4)};
        e.entity_id = entity;
        e.version = 1;
        e.expires_at = expires_at;
        e.capability_ids = {service_capability_id(service)};
        std::lock_guard lock(index->index_mutex());
        EXPECT_EQ(index->upsert(std::move(e), kNow, [](const Id32&) { return true; }), OrgIndexOutcome::Inserted);
        return node;
    }
    std::vector<uint64_t> nodes(const std::string& service) const {
        std::vector<uint64_t> out;
        for (const auto& p : find_org_providers(*entries, service)) out.push_back(p.node_id);
        return out;
    }
};

TEST(OrgRoutingEntries, ProvidersSortedByMetricWithDeadlines) {
    Routing r;
    const uint64_t far = r.add(0x81, "echo", kNow + 100, 3);
    const uint64_t near = r.add(0x82, "echo", kNow + 50, 0);
    const uint64_t gone = r.add(0x83, "echo", kNow + 70, 1);
    r.reach.erase(gone);  // neither connected nor routed
    (void)r.add(0x84, "infer", kNow + 200, 1, 2);
    EXPECT_FALSE(r.entries->next_deadline());

    ASSERT_EQ(r.entries->process(OrgRoutingBatch::resync(), false), OrgRoutingOutcome::Done);
    EXPECT_EQ(r.nodes("echo"), (std::vector<uint64_t>{near, far}));
    EXPECT_EQ(r.nodes("infer").size(), 1u);
    EXPECT_EQ(r.entries->next_deadline(), kNow + 50);

    // An incremental batch recomputes only the ids it names.
    r.reach[gone] = 2;
    OrgRoutingBatch other{OrgRoutingBatch::Kind::Incremental, {service_capability_id("infer")}};
    ASSERT_EQ(r.entries->process(other, false), OrgRoutingOutcome::Done);
    EXPECT_EQ(r.nodes("echo").size(), 2u);
    OrgRoutingBatch echo{OrgRoutingBatch::Kind::Incremental, {service_capability_id("echo")}};
    ASSERT_EQ(r.entries->process(echo, false), OrgRoutingOutcome::Done);
    EXPECT_EQ(r.nodes("echo"), (std::vector<uint64_t>{near, gone, far}));

    // Deadlines: the entry due goes, the next deadline follows.
    EXPECT_FALSE(r.entries->expire_due(kNow + 49));
    r.clock->advance(std::chrono::seconds(50));
    EXPECT_TRUE(r.entries->expire_due(kNow + 50));
    EXPECT_EQ(r.nodes("echo"), (std::vector<uint64_t>{gone, far}));
    EXPECT_EQ(r.entries->next_deadline(), kNow + 70);

    // A dirty flag recomputes everything: entries removed from the index disappear.
    {
        std::lock_guard lock(r.index->index_mutex());
        (void)r.index->remove_entity(seeded_keypair(0x81).entity_id());
    }
    ASSERT_EQ(r.entries->process(OrgRoutingBatch{}, true), OrgRoutingOutcome::Done);
    EXPECT_EQ(r.nodes("echo"), (std::vector<uint64_t>{gone}));
}

TEST(OrgRoutingEntries, RetryWhenTheAuthorityChangedMeanwhile) {
    Routing r(true);
    const uint64_t node = r.add(0x81, "echo", kNow + 100, 1);
    bool changed = false;
    r.during_compute = [&] {
        if (!changed) r.state.authority_state->generation.fetch_add(1);
        changed = true;
    };
    EXPECT_EQ(r.entries->process(OrgRoutingBatch::resync(), false), OrgRoutingOutcome::Retry);
    EXPECT_TRUE(r.nodes("echo").empty());
    EXPECT_EQ(r.entries->process(OrgRoutingBatch::resync(), false), OrgRoutingOutcome::Done);
    EXPECT_EQ(r.nodes("echo"), (std::vector<uint64_t>{node}));
}

}  // namespace
}  // namespace qel::zere::org::test
