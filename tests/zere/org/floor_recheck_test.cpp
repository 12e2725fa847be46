// Floors written to the state file by another process reach a running node: a child process raises
// a floor under the sidecar lock, and the node's recheck reopens the file and hands the raise to the
// node's listener.

#include <gtest/gtest.h>

#include <thread>

#include "base/hex.hpp"
#include "runtime/sync.hpp"
#include "state_writer.hpp"
#include "support/wait.hpp"
#include "zere/authority/authority_fixture.hpp"
#include "zere/authority/install.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/org/component.hpp"
#include "zere/org/floor_listener.hpp"

namespace qel::zere::org::test {
namespace {

using namespace std::chrono_literals;
using authority::test::AuthorityDir;

struct RecordingHooks final : authority::OrgFloorHooks {
    std::mutex mu;
    std::vector<authority::RaisedFloor> retracted;
    void retract_ownership(const authority::Id32& org, const authority::Id32& member, uint32_t floor) override {
        std::lock_guard l(mu);
        retracted.push_back({org, member, floor});
    }
    void apply_scoped_floors(const std::vector<authority::RaisedFloor>&) override {}
    void invalidate_routing(uint64_t, bool) override {}
    size_t count() {
        std::lock_guard l(mu);
        return retracted.size();
    }
};

struct RecheckNode {
    AuthorityDir dir;
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<authority::AuthorityComponent> node;
    std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
    std::shared_ptr<RevocationRecheck> recheck;

    RecheckNode() {
        node = authority::make_authority_component(authority::build_org_authority_state(clock), dir.node.entity_id(),
                                                   std::nullopt, nullptr, clock);
        node->floor_hooks->store(hooks);
        auto loaded = authority::NodeAuthority::load(dir.dir, dir.node.entity_id(), *clock);
        if (!loaded) ADD_FAILURE() << loaded.error().to_string();
        auto installed = authority::SensingOrgAudience::build(*node, *loaded);
        if (!installed) ADD_FAILURE() << installed.error().to_string();
        recheck = std::make_shared<RevocationRecheck>(node->revocation_store);
    }
    std::string raised_state(uint32_t floor) const {
        return "{\"version\":1,\"floors\":[" + dir.floor_json(floor) + "]}";
    }
    uint32_t live_floor() const {
        auto floors = node->revocation_store->load()->snapshot();
        auto it = floors->find({dir.org.entity_id(), dir.node.entity_id()});
        return it == floors->end() ? 0 : it->second;
    }
};

using qel::test::eventually;

TEST(RevocationRecheck, ReopensOnlyWhenTheFileChangedAndWaitsForTheWritersLock) {
    auto runtime = rt::Runtime::create({.worker_threads = 2});
    ASSERT_TRUE(runtime);
    RecheckNode n;
    auto check = [&] { return rt::block_on(**runtime, n.recheck->check((*runtime)->handle(), n.clock)).value(); };

    // A store the recheck has not seen is reopened once; an untouched file is left alone.
    EXPECT_EQ(check(), RecheckOutcome::Reopened);
    EXPECT_EQ(check(), RecheckOutcome::Unchanged);
    EXPECT_EQ(n.recheck->counters().reopens.load(), 1u);

    // The writer holds the sidecar lock: the reopen waits for it, off the runtime's workers.
    StateFileWriter writer(n.dir.state_path(), n.raised_state(4));
    auto pending = rt::spawn(**runtime, n.recheck->check((*runtime)->handle(), n.clock));
    ASSERT_TRUE(eventually([&] { return n.recheck->counters().checks.load() == 3; }));
    EXPECT_TRUE(qel::test::nothing_within(50ms, [&] { return n.hooks->count() != 0u; }))
        << n.hooks->count() << " hooks";
    EXPECT_EQ(n.live_floor(), 0u);
    // While it waits, a further check does not start a second reopen.
    EXPECT_EQ(check(), RecheckOutcome::Busy);

    EXPECT_EQ(writer.finish(), 0);
    EXPECT_EQ(pending.join_blocking().value(), RecheckOutcome::Reopened);
    EXPECT_EQ(n.live_floor(), 4u);
    ASSERT_EQ(n.hooks->count(), 1u);
    EXPECT_EQ(n.hooks->retracted[0].floor, 4u);
    EXPECT_EQ(check(), RecheckOutcome::Unchanged);
}

TEST(RevocationRecheck, AReopenPastItsDeadlineIsLeftToFinish) {
    auto runtime = rt::Runtime::create({.worker_threads = 2});
    ASSERT_TRUE(runtime);
    RecheckNode n;
    ASSERT_EQ(rt::block_on(**runtime, n.recheck->check((*runtime)->handle(), n.clock)).value(),
              RecheckOutcome::Reopened);

    StateFileWriter writer(n.dir.state_path(), n.raised_state(5));
    auto pending = rt::spawn(**runtime, n.recheck->check((*runtime)->handle(), n.clock));
    ASSERT_TRUE(n.clock->wait_for_sleepers(1, qel::test::kEventuallyBound));
    n.clock->advance(std::chrono::nanoseconds(kRevocationReopenDeadlineNs));
    EXPECT_EQ(pending.join_blocking().value(), RecheckOutcome::TimedOut);
    EXPECT_EQ(n.recheck->counters().timeouts.load(), 1u);

    // The abandoned reopen still completes once the writer lets go, and applies the floor.
    EXPECT_EQ(writer.finish(), 0);
    ASSERT_TRUE(eventually([&] { return n.hooks->count() == 1; }));
    EXPECT_EQ(n.live_floor(), 5u);
    ASSERT_TRUE(eventually([&] {
        return rt::block_on(**runtime, n.recheck->check((*runtime)->handle(), n.clock)).value() ==
               RecheckOutcome::Unchanged;
    }));
}

TEST(RevocationRecheck, TheNodeLoopAppliesAFloorWithinOnePeriod) {
    auto runtime = rt::Runtime::create({.worker_threads = 2});
    ASSERT_TRUE(runtime);
    RecheckNode n;
    node::NodeShutdown shutdown(std::make_shared<std::atomic<bool>>(false), std::make_shared<rt::Notify>());
    auto loop = rt::spawn(**runtime, revocation_recheck_loop(shutdown, (*runtime)->handle(), n.clock,
                                                             kRevocationRecheckPeriod, n.recheck));
    // Nothing runs before the first period ends; then the store, new to the recheck, is reopened.
    ASSERT_TRUE(n.clock->wait_for_sleepers(1, qel::test::kEventuallyBound));
    EXPECT_EQ(n.recheck->counters().checks.load(), 0u);
    n.clock->advance(2s);
    ASSERT_TRUE(eventually([&] { return n.recheck->counters().reopens.load() == 1; }));

    StateFileWriter writer(n.dir.state_path(), n.raised_state(7));
    EXPECT_EQ(writer.finish(), 0);
    EXPECT_EQ(n.hooks->count(), 0u);  // nothing before the next look
    // Each step of the node clock is one period; the floor arrives at the next look.
    ASSERT_TRUE(qel::test::eventually_advancing(
        *n.clock, [&] { return n.hooks->count() == 1; }, 600s, qel::test::kAdvancingWallBound, 2s));
    EXPECT_EQ(n.live_floor(), 7u);

    shutdown.raise();
    EXPECT_TRUE(loop.join_blocking());
}

// A running node built with the authority directory: a floor another process writes reaches the
// node's store and its organisation revocation epoch through the node's own recheck task.
TEST(RevocationRecheck, ARunningNodePicksUpAFloorWrittenByAnotherProcess) {
    auto runtime = rt::Runtime::create({.worker_threads = 2});
    ASSERT_TRUE(runtime);
    AuthorityDir dir;
    auto clock = std::make_shared<rt::ManualClock>();
    std::array<uint8_t, 32> psk{};
    psk.fill(0x17);
    auto config = node::ZereNodeConfig::defaults(SocketAddr::loopback_v4(0), psk);
    config.node_authority_dir = dir.dir;
    auto made = node::ZereNode::create(dir.node, std::move(config), (*runtime)->handle(), clock);
    ASSERT_TRUE(made) << made.error().to_string();
    std::shared_ptr<node::ZereNode> n = std::move(*made);
    node::start_arc(n);
    const auto& authority = *n->org()->authority;
    auto store = authority.revocation_store->load();
    ASSERT_TRUE(store);
    auto epoch = [&] {
        std::lock_guard l(authority.org.authority_tables->lock);
        return authority.org.authority_tables->epoch;
    };
    EXPECT_EQ(epoch(), 0u);

    const authority::Id32 peer = EntityKeypair::generate().entity_id();
    StateFileWriter writer(dir.state_path(), "{\"version\":1,\"floors\":[{\"org\":\"" +
                                                 hex_encode(dir.org.entity_id()) + "\",\"member\":\"" +
                                                 hex_encode(peer) + "\",\"floor\":9}]}");
    EXPECT_EQ(writer.finish(), 0);
    ASSERT_TRUE(qel::test::eventually_advancing(
        *clock, [&] { return epoch() == 1; }, 600s, qel::test::kAdvancingWallBound, 2s));
    auto floors = store->snapshot();
    auto it = floors->find({dir.org.entity_id(), peer});
    ASSERT_NE(it, floors->end());
    EXPECT_EQ(it->second, 9u);

    rt::block_on(**runtime, node::shutdown(*n)).value();
}

}  // namespace
}  // namespace qel::zere::org::test
