#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "authority_fixture.hpp"
#include "zere/authority/floor_listener.hpp"
#include "zere/authority/install.hpp"

namespace qel::zere::authority::test {
namespace {

using namespace std::chrono_literals;

// Records what the node's floor work asked of the indexes.
struct RecordingHooks final : OrgFloorHooks {
    std::mutex mu;
    std::vector<RaisedFloor> retracted;
    std::vector<std::vector<RaisedFloor>> scoped;
    std::vector<std::pair<uint64_t, bool>> invalidations;
    void retract_ownership(const Id32& org, const Id32& member, uint32_t floor) override {
        std::lock_guard l(mu);
        retracted.push_back({org, member, floor});
    }
    void apply_scoped_floors(const std::vector<RaisedFloor>& floors) override {
        std::lock_guard l(mu);
        scoped.push_back(floors);
    }
    void invalidate_routing(uint64_t epoch, bool all) override {
        std::lock_guard l(mu);
        invalidations.emplace_back(epoch, all);
    }
};

TEST(ListenerGate, ClosedGateTurnsCallsIntoNoOps) {
    auto gate = std::make_shared<ListenerGate>();
    int calls = 0;
    auto listener = gate_listener(gate, [&](const std::vector<RaisedFloor>&) { ++calls; });
    listener({});
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(gate->in_flight(), 0u);
    gate->close();
    listener({});
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(gate->in_flight(), 0u);
}

TEST(ListenerGate, DropInsideTheCallbackReturnsAndTheCallCompletes) {
    auto store =
        std::make_shared<RevocationStateCore>("/nonexistent/revocation-state.json", SidecarIdentity{}, FloorSnapshot{});
    auto gate = std::make_shared<ListenerGate>();
    std::unique_ptr<ListenerHandle> handle;
    bool finished = false;
    auto listener = gate_listener(gate, [&](const std::vector<RaisedFloor>&) {
        handle.reset();  // would wait for itself without the dispatch stack
        EXPECT_TRUE(gate->is_closed());
        EXPECT_EQ(gate->in_flight(), 1u);
        finished = true;
    });
    handle = std::make_unique<ListenerHandle>(store, gate, store->register_listener(listener));
    ASSERT_EQ(store->listener_count(), 1u);
    listener({});
    EXPECT_TRUE(finished);
    EXPECT_EQ(gate->in_flight(), 0u);
    EXPECT_EQ(store->listener_count(), 0u);
    EXPECT_FALSE(ListenerDispatchStack::contains(gate.get()));
}

TEST(ListenerGate, DropOnAnotherThreadWaitsForTheRunningCall) {
    auto store =
        std::make_shared<RevocationStateCore>("/nonexistent/revocation-state.json", SidecarIdentity{}, FloorSnapshot{});
    auto gate = std::make_shared<ListenerGate>();
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> call_done{false};
    auto listener = gate_listener(gate, [&](const std::vector<RaisedFloor>&) {
        entered.set_value();
        released.wait();
        call_done = true;
    });
    auto handle = std::make_unique<ListenerHandle>(store, gate, store->register_listener(listener));
    std::thread caller([&] { listener({}); });
    entered.get_future().wait();

    std::atomic<bool> dropped{false};
    std::thread dropper([&] {
        handle.reset();
        dropped = true;
        EXPECT_TRUE(call_done.load());  // the drop returned only after the call left the gate
    });
    // The dropper is blocked on the running call: the gate is closed, the listener still registered.
    while (!gate->is_closed()) std::this_thread::yield();
    EXPECT_FALSE(dropped.load());
    EXPECT_EQ(store->listener_count(), 1u);
    release.set_value();
    caller.join();
    dropper.join();
    EXPECT_TRUE(dropped.load());
    EXPECT_EQ(store->listener_count(), 0u);
}

TEST(ListenerGate, DropAfterTheStoreWentOnlyCloses) {
    auto gate = std::make_shared<ListenerGate>();
    {
        auto store = std::make_shared<RevocationStateCore>("/nonexistent/x", SidecarIdentity{}, FloorSnapshot{});
        ListenerHandle handle(store, gate, store->register_listener([](const std::vector<RaisedFloor>&) {}));
        store.reset();
    }
    EXPECT_TRUE(gate->is_closed());
}

TEST(RevocationEpoch, AdvancesThenSaturatesOnce) {
    AuthorityTables tables;
    struct Row {
        uint64_t start;
        bool saturated;
        uint64_t epoch;
        bool invalidate;
        bool all;
        bool saturated_after;
    };
    const Row rows[] = {
        {0, false, 1, true, false, false},
        {UINT64_MAX - 1, false, UINT64_MAX, true, false, false},  // reaches the maximum: entries below it go
        {UINT64_MAX, false, UINT64_MAX, true, true, true},        // cannot advance: every entry, once
        {UINT64_MAX, true, UINT64_MAX, false, false, true},       // already saturated: nothing more
    };
    for (const Row& r : rows) {
        tables.epoch = r.start;
        tables.epoch_saturated = r.saturated;
        const EpochAdvance e = advance_revocation_epoch(tables);
        EXPECT_EQ(e.epoch, r.epoch) << r.start;
        EXPECT_EQ(e.invalidate, r.invalidate) << r.start;
        EXPECT_EQ(e.all, r.all) << r.start;
        EXPECT_EQ(tables.epoch, r.epoch);
        EXPECT_EQ(tables.epoch_saturated, r.saturated_after);
    }
}

// A node with an authority loaded from a real directory; another process's raise is played here by
// rewriting the state file and reopening it, which notifies the store's listeners.
struct ListenerNode {
    AuthorityDir dir;
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<AuthorityComponent> node;
    std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
    std::shared_ptr<NodeAuthority> authority;

    ListenerNode() {
        node = make_authority_component(build_org_authority_state(clock), dir.node.entity_id(), std::nullopt, nullptr,
                                        clock);
        node->floor_hooks->store(hooks);
        auto loaded = NodeAuthority::load(dir.dir, dir.node.entity_id(), *clock);
        if (!loaded) ADD_FAILURE() << loaded.error().to_string();
        authority = *loaded;
    }
    void raise(const std::string& floors_json) {
        dir.write_state("{\"version\":1,\"floors\":[" + floors_json + "]}");
        auto reopened = RevocationStateStore::open(dir.state_path());
        ASSERT_TRUE(reopened) << reopened.error().to_string();
    }
    uint64_t epoch() {
        std::lock_guard l(node->org.authority_tables->lock);
        return node->org.authority_tables->epoch;
    }
};

TEST(NodeFloorListener, RaisedFloorsReachTheIndexesTheEpochAndTheRouting) {
    ListenerNode n;
    ASSERT_TRUE(SensingOrgAudience::build(*n.node, n.authority));
    n.hooks->scoped.clear();  // the installation's own (empty) application
    const uint64_t epoch0 = n.epoch();

    n.raise(n.dir.floor_json(2));  // below the certificate's generation 3: revokes nothing
    {
        std::lock_guard l(n.hooks->mu);
        ASSERT_EQ(n.hooks->retracted.size(), 1u);
        EXPECT_EQ(n.hooks->retracted[0], (RaisedFloor{n.dir.org.entity_id(), n.dir.node.entity_id(), 2}));
        ASSERT_EQ(n.hooks->scoped.size(), 1u);
        EXPECT_EQ(n.hooks->invalidations, (std::vector<std::pair<uint64_t, bool>>{{epoch0 + 1, false}}));
    }
    EXPECT_EQ(n.epoch(), epoch0 + 1);

    // A reopen that raises nothing notifies nobody; the same floor again is no raise.
    n.raise(n.dir.floor_json(2));
    EXPECT_EQ(n.epoch(), epoch0 + 1);
}

TEST(NodeFloorListener, WithoutTheListenersStoreInstalledOnlyPassesThrough) {
    ListenerNode n;
    // Registered on the directory's store, but the node never installed that authority.
    auto handle = register_gated_listener(
        n.authority->revocation_state(),
        [ctx = FloorListenerContext{n.node->org.installed_authority, n.authority->revocation_state(),
                                    n.node->org.authority_tables, n.node->floor_hooks}](
            const std::vector<RaisedFloor>& raised) { EXPECT_FALSE(apply_raised_floors(ctx, raised)); });
    n.raise(n.dir.floor_json(1));
    EXPECT_EQ(n.epoch(), 0u);
    std::lock_guard l(n.hooks->mu);
    EXPECT_TRUE(n.hooks->retracted.empty());
    EXPECT_TRUE(n.hooks->scoped.empty());
    EXPECT_TRUE(n.hooks->invalidations.empty());
}

TEST(NodeFloorListener, EmptyRepublishAdvancesTheEpochOnly) {
    ListenerNode n;
    ASSERT_TRUE(SensingOrgAudience::build(*n.node, n.authority));
    n.hooks->scoped.clear();
    FloorListenerContext ctx{n.node->org.installed_authority, n.authority->revocation_state(),
                             n.node->org.authority_tables, n.node->floor_hooks};
    EXPECT_TRUE(apply_raised_floors(ctx, {}));
    EXPECT_EQ(n.epoch(), 1u);
    std::lock_guard l(n.hooks->mu);
    EXPECT_TRUE(n.hooks->retracted.empty());
    EXPECT_TRUE(n.hooks->scoped.empty());
    EXPECT_EQ(n.hooks->invalidations.size(), 1u);
}

}  // namespace
}  // namespace qel::zere::authority::test
