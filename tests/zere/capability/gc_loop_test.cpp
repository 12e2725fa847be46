#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/capability/component.hpp"
#include "zere/capability/gc_loop.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/org/index.hpp"

namespace qel::zere::capability {
namespace {

using namespace std::chrono_literals;
using node::Duration;
using node::GenerationWatch;
using node::ZereNode;
using node::ZereNodeConfig;
using node::test::eventually;

// An organisation index in miniature: entries by id with their expiry in Unix seconds; every removal
// advances the generation. It records the time each expiry call was given.
class TableIndex final : public OrgCapabilityExpiry {
public:
    std::mutex& index_mutex() override { return mutex_; }
    uint64_t main_generation() const override { return generation_; }
    size_t expire_due(uint64_t now) override {
        last_now = now;
        size_t removed = 0;
        for (auto it = expiry_.begin(); it != expiry_.end();) {
            if (it->second <= now) {
                it = expiry_.erase(it);
                ++removed;
            } else {
                ++it;
            }
        }
        if (removed) ++generation_;
        return removed;
    }

    std::map<int, uint64_t> expiry_;
    uint64_t last_now = 0;

private:
    std::mutex mutex_;
    uint64_t generation_ = 5;
};

TEST(CapabilityGcPass, ExpiresDueEntriesAndPublishesOnlyWhenTheGenerationMoves) {
    GenerationWatch watch(5);
    TableIndex index;
    index.expiry_ = {{1, 100}, {2, 100}, {3, 200}};

    // Nothing due: no publish.
    EXPECT_EQ(capability_gc_pass(watch, index, 99), 0u);
    EXPECT_EQ(watch.version(), 0u);
    EXPECT_EQ(watch.generation(), 5u);

    // Due exactly at its second: both go, one publish of the new generation.
    EXPECT_EQ(capability_gc_pass(watch, index, 100), 2u);
    EXPECT_EQ(index.expiry_.size(), 1u);
    EXPECT_EQ(watch.generation(), 6u);
    EXPECT_EQ(watch.version(), 1u);

    // Again at the same time: nothing left to expire, nothing published.
    EXPECT_EQ(capability_gc_pass(watch, index, 150), 0u);
    EXPECT_EQ(watch.version(), 1u);

    EXPECT_EQ(capability_gc_pass(watch, index, 500), 1u);
    EXPECT_TRUE(index.expiry_.empty());
    EXPECT_EQ(watch.generation(), 7u);
    EXPECT_EQ(watch.version(), 2u);
}

TEST(CapabilityGcPass, TheEmptyOrganisationIndexNeverPublishes) {
    GenerationWatch watch(0);
    EmptyOrgCapabilityIndex index;
    for (uint64_t t : {uint64_t{0}, uint64_t{1}, uint64_t{1'767'225'600}, UINT64_MAX})
        EXPECT_EQ(capability_gc_pass(watch, index, t), 0u);
    EXPECT_EQ(index.expire_calls(), 4u);
    EXPECT_EQ(watch.version(), 0u);
}

class CapabilityGcLoop : public ::testing::Test {
protected:
    std::shared_ptr<rt::Runtime> rt_ = node::test::make_runtime();
    // The fold expiry sweepers that construction starts on the node clock.
    static constexpr size_t kBuiltSleepers = 3;
};

// The loop in isolation: passes on the clock's wall time in whole seconds, one per period, and it ends
// with the shutdown.
TEST_F(CapabilityGcLoop, RunsAPassPerPeriodWithTheWallTimeInSecondsUntilShutdown) {
    auto clock = std::make_shared<rt::ManualClock>(1'000'000'000ULL, 1'000'000'000'900'000'000ULL);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    node::NodeShutdown shutdown(flag, std::make_shared<rt::Notify>());
    auto watch = std::make_shared<GenerationWatch>(5);
    auto index = std::make_shared<TableIndex>();
    index->expiry_ = {{1, 1'000'000'010ULL}, {2, 1'000'000'020ULL}};
    auto receiver = watch->subscribe();

    auto loop = rt::spawn(rt_->handle(), capability_gc_loop(shutdown, clock, Duration::from_secs(10), watch, index));
    ASSERT_TRUE(clock->wait_for_sleepers(1, qel::test::kEventuallyBound));
    clock->advance(10s);  // wall 1'000'000'010.9 s: the first entry is due
    ASSERT_TRUE(eventually([&] { return watch->version() == 1; }));
    EXPECT_EQ(index->last_now, 1'000'000'010ULL);
    EXPECT_EQ(index->expiry_.size(), 1u);
    EXPECT_EQ(watch->generation(), 6u);

    ASSERT_TRUE(clock->wait_for_sleepers(1, qel::test::kEventuallyBound));
    clock->advance(9s);  // not yet the next period
    ASSERT_TRUE(clock->wait_for_sleepers(1, qel::test::kEventuallyBound));
    EXPECT_EQ(index->last_now, 1'000'000'010ULL);
    clock->advance(1s);
    ASSERT_TRUE(eventually([&] { return watch->version() == 2; }));
    EXPECT_TRUE(index->expiry_.empty());

    shutdown.raise();
    ASSERT_TRUE(loop.join_blocking());
    EXPECT_EQ(clock->sleepers(), 0u);
}

// On a node: installed at construction with the configured period (zero runs every second), against
// the node's organisation index; it runs after start, publishes what it removes and ends with the node.
TEST_F(CapabilityGcLoop, EveryNodeRunsItOnTheConfiguredPeriodAndEndsItAtShutdown) {
    struct Row {
        Duration period;
        std::chrono::seconds effective;
    };
    for (const Row& row : {Row{Duration::from_secs(0), 1s}, Row{Duration::from_secs(60), 60s}}) {
        SCOPED_TRACE(row.effective.count());
        auto clock = std::make_shared<rt::ManualClock>();
        auto cfg = node::test::loopback_config();
        cfg.heartbeat_interval = Duration::max();
        cfg.capability_gc_interval = row.period;
        auto made = ZereNode::create(EntityKeypair::generate(), std::move(cfg), rt_->handle(), clock);
        ASSERT_TRUE(made) << made.error().to_string();
        auto zn = std::move(*made);
        auto index = std::dynamic_pointer_cast<org::OrgScopedIndex>(zn->capabilities()->org_capability_index);
        ASSERT_TRUE(index);
        auto watch = zn->capabilities()->org_capability_generation;
        ASSERT_TRUE(watch);
        // The organisation index has a deadline-driven expiry loop of its own: only the slot that
        // construction filled for this loop is kept, so that what expires below is this loop's doing.
        auto built = zn->lifecycle()->start_registry->get(node::StartSlot::CapabilityGc);
        ASSERT_TRUE(built && *built);
        zn->lifecycle()->start_registry = std::make_shared<node::StartRegistry>();
        ASSERT_TRUE(zn->lifecycle()->start_registry->install(node::StartSlot::CapabilityGc, *built));
        constexpr size_t kSleepers = kBuiltSleepers + 2;  // with the fold-generation sweep and this loop
        auto put_due = [&](uint8_t entity, uint64_t expires_at) {
            org::OrgIndexEntry e;
            e.entity_id.fill(entity);
            e.expires_at = expires_at;
            e.capability_ids = {org::OrgCapabilityId{entity}};
            std::lock_guard lock(index->index_mutex());
            (void)index->upsert(std::move(e), 0, [](const org::Id32&) { return true; });
        };
        auto size = [&] {
            std::lock_guard lock(index->index_mutex());
            return index->size();
        };
        put_due(1, clock->wall_secs() + 1);

        node::start(*zn);
        ASSERT_TRUE(clock->wait_for_sleepers(kSleepers, qel::test::kEventuallyBound));
        clock->advance(row.effective - 1s);
        ASSERT_TRUE(clock->wait_for_sleepers(kSleepers, qel::test::kEventuallyBound));
        if (row.effective > 1s) {
            EXPECT_EQ(size(), 1u);  // due, but the period has not come round
        }
        clock->advance(1s);
        ASSERT_TRUE(eventually([&] { return size() == 0; }));
        EXPECT_EQ(watch->version(), 1u);  // the removal is published
        ASSERT_TRUE(clock->wait_for_sleepers(kSleepers, qel::test::kEventuallyBound));
        put_due(2, clock->wall_secs());
        clock->advance(row.effective);
        ASSERT_TRUE(eventually([&] { return size() == 0; }));
        EXPECT_EQ(watch->version(), 2u);

        ASSERT_TRUE(rt::block_on(rt_->handle(), node::shutdown(*zn)));
        EXPECT_TRUE(eventually([&] { return clock->sleepers() == kBuiltSleepers; }));
        put_due(3, clock->wall_secs());
        clock->advance(row.effective * 3);
        ASSERT_TRUE(clock->wait_for_sleepers(kBuiltSleepers, qel::test::kEventuallyBound));
        EXPECT_EQ(size(), 1u);  // ended: nothing expires any more
    }
}

}  // namespace
}  // namespace qel::zere::capability
