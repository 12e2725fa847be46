// The organisation-scoped index: capacity per kind and per audience with their counted refusals,
// eviction of grant audiences no longer installed, expiry and its generations (saturating), the
// change trackers, removal for revocation, and the expiry loop on the node's manual clock.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>

#include "org_fixture.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/org/component.hpp"
#include "zere/org/expiry.hpp"
#include "zere/org/index.hpp"

namespace qel::zere::org::test {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

Id32 numbered(uint32_t n) {
    Id32 id{};
    id[0] = static_cast<uint8_t>(n);
    id[1] = static_cast<uint8_t>(n >> 8);
    id[2] = static_cast<uint8_t>(n >> 16);
    id[31] = 0xEE;
    return id;
}

const OrgAudienceKey kOwner{kOwnerAudienceKind, filled(0xA1), filled(0xA2)};
OrgAudienceKey grant_audience(uint32_t n) { return OrgAudienceKey{kGrantAudienceKind, numbered(n), filled(0xB2)}; }

OrgIndexEntry entry(const OrgAudienceKey& audience, uint32_t entity, uint64_t expires_at = kNow + 600,
                    std::vector<OrgCapabilityId> ids = {filled(0xC1)}, uint64_t version = 1) {
    OrgIndexEntry e;
    e.audience = audience;
    e.entity_id = numbered(entity);
    e.version = version;
    e.expires_at = expires_at;
    e.capability_ids = std::move(ids);
    return e;
}

const auto kAllInstalled = [](const Id32&) { return true; };
const auto kNoneInstalled = [](const Id32&) { return false; };

TEST(OrgScopedIndex, CapacityRefusalsAndEviction) {
    // 1024 per audience; the expired ones make room first.
    OrgScopedIndex per;
    for (uint32_t i = 0; i < 1023; ++i)
        ASSERT_EQ(per.upsert(entry(kOwner, i), kNow, kAllInstalled), OrgIndexOutcome::Inserted);
    ASSERT_EQ(per.upsert(entry(kOwner, 1023, kNow + 5), kNow, kAllInstalled), OrgIndexOutcome::Inserted);
    EXPECT_EQ(per.upsert(entry(kOwner, 5000), kNow, kAllInstalled), OrgIndexOutcome::Full);
    EXPECT_EQ(per.upsert(entry(kOwner, 5000), kNow + 5, kAllInstalled), OrgIndexOutcome::Inserted);
    EXPECT_EQ(per.audience_size(kOwner), 1024u);

    // 7168 grant entries in all (seven audiences of 1024); owner entries may use 1024 more.
    OrgScopedIndex total;
    for (uint32_t a = 0; a < 7; ++a)
        for (uint32_t i = 0; i < 1024; ++i)
            ASSERT_EQ(total.upsert(entry(grant_audience(a), i), kNow, kAllInstalled), OrgIndexOutcome::Inserted);
    EXPECT_EQ(total.grant_entries(), 7168u);
    EXPECT_EQ(total.upsert(entry(grant_audience(7), 0), kNow, kAllInstalled), OrgIndexOutcome::Full);
    for (uint32_t i = 0; i < 1024; ++i)
        ASSERT_EQ(total.upsert(entry(kOwner, i), kNow, kAllInstalled), OrgIndexOutcome::Inserted);
    EXPECT_EQ(total.size(), 8192u);
    // Another owner audience finds the index full; once grants are no longer installed their entries
    // give way (owner entries never do).
    const OrgAudienceKey other_owner{kOwnerAudienceKind, filled(0xA3), filled(0xA4)};
    EXPECT_EQ(total.upsert(entry(other_owner, 1), kNow, kAllInstalled), OrgIndexOutcome::Full);
    EXPECT_EQ(total.upsert(entry(other_owner, 1), kNow, kNoneInstalled), OrgIndexOutcome::Inserted);
    EXPECT_EQ(total.grant_entries(), 0u);
    EXPECT_EQ(total.audience_size(kOwner), 1024u);

    // More than 64 capability ids.
    std::vector<OrgCapabilityId> many;
    for (uint32_t i = 0; i < 65; ++i) many.push_back(numbered(i));
    OrgScopedIndex caps;
    EXPECT_EQ(caps.upsert(entry(kOwner, 1, kNow + 600, many), kNow, kAllInstalled),
              OrgIndexOutcome::TooManyCapabilities);
    many.pop_back();
    EXPECT_EQ(caps.upsert(entry(kOwner, 1, kNow + 600, many), kNow, kAllInstalled), OrgIndexOutcome::Inserted);
}

TEST(OrgScopedIndex, ExpiryAndGenerations) {
    OrgScopedIndex index;
    ASSERT_EQ(index.upsert(entry(kOwner, 1, kNow + 10, {filled(0xC1)}), kNow, kAllInstalled),
              OrgIndexOutcome::Inserted);
    ASSERT_EQ(index.upsert(entry(grant_audience(1), 2, kNow + 20, {filled(0xC2)}), kNow, kAllInstalled),
              OrgIndexOutcome::Inserted);
    ASSERT_EQ(index.upsert(entry(kOwner, 3, kNow + 30, {}), kNow, kAllInstalled), OrgIndexOutcome::Inserted);
    EXPECT_EQ(index.main_generation(), 2u);  // the entry without ids changed no capability
    EXPECT_EQ(index.owner_generation(), 1u);
    EXPECT_EQ(index.earliest_expiry(), kNow + 10);

    // Nothing due: nothing moves.
    EXPECT_EQ(index.expire_due(kNow + 9), 0u);
    EXPECT_EQ(index.main_generation(), 2u);
    // Due at exactly its expiry.
    EXPECT_EQ(index.expire_due(kNow + 10), 1u);
    EXPECT_EQ(index.main_generation(), 3u);
    EXPECT_EQ(index.owner_generation(), 2u);
    EXPECT_EQ(index.main_changes().since(2), std::set<OrgCapabilityId>{filled(0xC1)});
    // A grant entry advances only the main generation.
    EXPECT_EQ(index.expire_due(kNow + 20), 1u);
    EXPECT_EQ(index.main_generation(), 4u);
    EXPECT_EQ(index.owner_generation(), 2u);
    // An entry without capability ids expires without advancing anything.
    EXPECT_EQ(index.expire_due(kNow + 30), 1u);
    EXPECT_EQ(index.main_generation(), 4u);
    EXPECT_FALSE(index.earliest_expiry());

    // Saturation: 2^64 - 2 advances to 2^64 - 1 and sets the flag; 2^64 - 1 stays.
    OrgScopedIndex top(kMax - 2, kMax - 2);
    EXPECT_FALSE(top.exhausted());
    (void)top.upsert(entry(kOwner, 1, kNow + 10), kNow, kAllInstalled);
    EXPECT_EQ(top.main_generation(), kMax - 1);
    EXPECT_FALSE(top.exhausted());
    (void)top.expire_due(kNow + 10);
    EXPECT_EQ(top.main_generation(), kMax);
    EXPECT_EQ(top.owner_generation(), kMax);
    EXPECT_TRUE(top.exhausted());
    (void)top.upsert(entry(kOwner, 2, kNow + 10), kNow, kAllInstalled);
    EXPECT_EQ(top.main_generation(), kMax);
    EXPECT_TRUE(top.exhausted());
}

TEST(OrgScopedIndex, RevocationRemovalAndLookup) {
    OrgScopedIndex index;
    std::set<OrgCapabilityId> heard;
    index.set_change_listener([&](const std::set<OrgCapabilityId>& ids) { heard.insert(ids.begin(), ids.end()); });
    (void)index.upsert(entry(kOwner, 1, kNow + 60, {filled(0xC1), filled(0xC2)}), kNow, kAllInstalled);
    (void)index.upsert(entry(grant_audience(1), 1, kNow + 60, {filled(0xC3)}), kNow, kAllInstalled);
    (void)index.upsert(entry(grant_audience(1), 2, kNow + 60, {filled(0xC3)}), kNow, kAllInstalled);
    EXPECT_EQ(index.entries_with(filled(0xC3)).size(), 2u);
    EXPECT_EQ(heard.size(), 3u);

    EXPECT_EQ(index.remove_entity(numbered(1)), 2u);
    EXPECT_EQ(index.entries_with(filled(0xC1)).size(), 0u);
    EXPECT_EQ(index.entries_with(filled(0xC3)).size(), 1u);
    EXPECT_EQ(index.remove_audience(grant_audience(1)), 1u);
    EXPECT_EQ(index.size(), 0u);
    EXPECT_FALSE(index.earliest_expiry());
}

TEST(OrgScopedIndex, ExpiryLoopOnTheManualClock) {
    auto runtime = node::test::make_runtime();
    auto clock = std::make_shared<rt::ManualClock>();
    OrgComponent layer;
    layer.index = std::make_shared<OrgScopedIndex>();
    layer.generation = std::make_shared<node::GenerationWatch>(0);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    node::NodeShutdown shutdown(flag, std::make_shared<rt::Notify>());
    auto add = [&](uint32_t entity, uint64_t expires_at) {
        std::lock_guard publish(layer.generation->publish_lock());
        uint64_t before, after;
        {
            std::lock_guard lock(layer.index->index_mutex());
            before = layer.index->main_generation();
            (void)layer.index->upsert(entry(kOwner, entity, expires_at, {numbered(entity)}), clock->wall_secs(),
                                      kAllInstalled);
            after = layer.index->main_generation();
        }
        layer.generation->publish(before, after);
    };
    auto size = [&] {
        std::lock_guard lock(layer.index->index_mutex());
        return layer.index->size();
    };
    add(1, kNow + 30);
    auto task = rt::spawn(*runtime, index_expiry_loop(shutdown, clock, layer.generation, layer.index));

    // An earlier entry wakes the loop, which then sleeps until that one's expiry.
    add(2, kNow + 10);
    clock->advance(std::chrono::milliseconds(9'999));
    EXPECT_TRUE(qel::test::nothing_within(std::chrono::milliseconds(100), [&] { return size() < 2; }));
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(node::test::eventually([&] { return size() == 1; }));
    clock->advance(std::chrono::seconds(20));
    EXPECT_TRUE(node::test::eventually([&] { return size() == 0; }));
    EXPECT_EQ(layer.generation->generation(), 4u);

    // Revocation removes and publishes; with nothing timed left the loop waits without a timer until
    // shutdown ends it at once.
    add(3, kNow + 3600);
    EXPECT_EQ(drop_org_entity(layer, numbered(3)), 1u);
    EXPECT_EQ(layer.generation->generation(), 6u);
    shutdown.raise();
    EXPECT_TRUE(node::test::eventually([&] { return task.is_finished(); }));
}

}  // namespace
}  // namespace qel::zere::org::test
