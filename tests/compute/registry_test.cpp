// The daemon registry (read-twice rule, lifecycle events), the observer registry and the runtime.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "compute/registry.hpp"
#include "compute/runtime.hpp"
#include "compute/test_daemons.hpp"

namespace qel::compute {
namespace {

using test_support::event_from;
using test_support::keypair_n;
using test_support::Latch;
using test_support::RecordingDaemon;

struct RecordingSink : LifecycleSink {
    std::mutex mu;
    std::vector<DaemonLifecycleEvent> events;
    void on_event(DaemonLifecycleEvent e) override {
        std::lock_guard l(mu);
        events.push_back(std::move(e));
    }
    std::vector<std::pair<DaemonLifecycleEvent::Kind, std::string>> kinds() {
        std::lock_guard l(mu);
        std::vector<std::pair<DaemonLifecycleEvent::Kind, std::string>> out;
        for (auto& e : events) out.emplace_back(e.kind, e.name);
        return out;
    }
};

DaemonHost host_named(const std::string& name, uint8_t key = 1) {
    return DaemonHost(std::make_unique<RecordingDaemon>(name), keypair_n(key), {});
}

using K = DaemonLifecycleEvent::Kind;

TEST(DaemonRegistry, RegisterUnregisterAndEvents) {
    DaemonRegistry reg;
    auto sink = std::make_shared<RecordingSink>();
    reg.set_sink(sink);
    const uint64_t o = keypair_n(1).origin_hash();
    ASSERT_TRUE(reg.register_host(host_named("first")));
    auto dup = reg.register_host(host_named("second"));
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().to_string(), fmt::format("daemon process failed: daemon {:#x} already registered", o));
    EXPECT_EQ(reg.lookup(o)->host.name(), "first");  // untouched
    EXPECT_EQ(sink->kinds(), (std::vector<std::pair<K, std::string>>{{K::Registered, "first"}}));

    reg.register_or_replace(host_named("third"));
    EXPECT_EQ(reg.lookup(o)->host.name(), "third");
    reg.register_or_replace(host_named("other", 2));  // a new origin: only Registered
    EXPECT_EQ(
        sink->kinds(),
        (std::vector<std::pair<K, std::string>>{
            {K::Registered, "first"}, {K::Unregistered, "first"}, {K::Registered, "third"}, {K::Registered, "other"}}));
    EXPECT_EQ(reg.size(), 2u);
    ASSERT_TRUE(reg.unregister(o));
    EXPECT_EQ(reg.unregister(o).error(), DaemonError::not_found(o));
    EXPECT_EQ(reg.unregister(0x99).error(), DaemonError::not_found(0x99));
    EXPECT_EQ(sink->kinds().size(), 5u);  // no event for the misses
    EXPECT_EQ(sink->events.back().origin_hash, o);

    EXPECT_FALSE(reg.keypair_of(o));
    auto kp = reg.keypair_of(keypair_n(2).origin_hash());
    ASSERT_TRUE(kp);
    EXPECT_EQ(kp->entity_id(), keypair_n(2).entity_id());
    EXPECT_FALSE(kp->is_read_only());
    EXPECT_EQ(reg.deliver(o, event_from(1, 1)).error(), DaemonError::not_found(o));
    EXPECT_EQ(reg.snapshot(o).error(), DaemonError::not_found(o));
}

TEST(DaemonRegistry, BusyHostGivesAnEmptyName) {
    DaemonRegistry reg;
    auto sink = std::make_shared<RecordingSink>();
    reg.set_sink(sink);
    const uint64_t o = keypair_n(1).origin_hash();
    ASSERT_TRUE(reg.register_host(host_named("busy")));
    auto cell = reg.lookup(o);
    {
        std::lock_guard held(cell->mutex);  // as a delivery would
        ASSERT_TRUE(reg.unregister(o));
    }
    EXPECT_EQ(sink->kinds().back(), (std::pair<K, std::string>{K::Unregistered, ""}));
    // the removed host lives while a holder keeps it
    EXPECT_EQ(cell->host.name(), "busy");
}

TEST(DaemonRegistry, SnapshotOfAStatelessDaemonIsNone) {
    DaemonRegistry reg;
    ASSERT_TRUE(reg.register_host(DaemonHost(std::make_unique<RecordingDaemon>("s", 1, false), keypair_n(3), {})));
    auto s = reg.snapshot(keypair_n(3).origin_hash());
    ASSERT_TRUE(s);
    EXPECT_FALSE(*s);
}

// Waits (bounded) until `cell` has `holders` owners: a delivery under way holds one.
void wait_for_holders(const HostHandle& cell, long holders) {
    for (int i = 0; i < 2'000'000 && cell.use_count() < holders; ++i) std::this_thread::yield();
    ASSERT_GE(cell.use_count(), holders);
}

TEST(DaemonRegistry, ReplacementRacingADelivery) {
    const uint64_t o = keypair_n(1).origin_hash();
    // 1. replaced between the two lookups: Stale, and neither host is touched
    {
        DaemonRegistry reg;
        ASSERT_TRUE(reg.register_host(host_named("old")));
        auto old_cell = reg.lookup(o);
        std::unique_lock held(old_cell->mutex);
        Result<std::vector<CausalEvent>, DaemonError> result;
        std::thread t([&] { result = reg.deliver(o, event_from(9, 1, "x")); });
        wait_for_holders(old_cell, 3);  // registry, this test, the delivery's first lookup
        reg.register_or_replace(host_named("new"));
        held.unlock();
        t.join();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), DaemonError::stale(o));
        EXPECT_EQ(old_cell->host.events_processed(), 0u);
        EXPECT_EQ(reg.lookup(o)->host.events_processed(), 0u);
    }
    // 2. replaced while the delivery runs: it finishes on the old host and its effect leaves with it
    {
        DaemonRegistry reg;
        auto d = std::make_unique<RecordingDaemon>("old");
        auto* old_daemon = d.get();
        Latch entered, release;
        old_daemon->gate = [&] {
            entered.open();
            release.wait();
        };
        ASSERT_TRUE(reg.register_host(DaemonHost(std::move(d), keypair_n(1), {})));
        auto old_cell = reg.lookup(o);
        Result<std::vector<CausalEvent>, DaemonError> result;
        std::thread t([&] { result = reg.deliver(o, event_from(9, 1, "x")); });
        entered.wait();
        reg.register_or_replace(host_named("new"));
        release.open();
        t.join();
        ASSERT_TRUE(result);
        EXPECT_EQ(old_daemon->state(), "x");
        EXPECT_EQ(reg.lookup(o)->host.events_processed(), 0u);
    }
    // 3. many racing pairs: every delivery is Stale or lands on a host that was registered when it ran
    DaemonRegistry reg;
    ASSERT_TRUE(reg.register_host(host_named("gen")));
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> ok{0}, stale{0};
    std::thread deliverer([&] {
        while (!stop.load()) {
            auto r = reg.deliver(o, event_from(9, 1));
            if (r)
                ++ok;
            else if (r.error() == DaemonError::stale(o))
                ++stale;
            else
                ADD_FAILURE() << r.error().to_string();
        }
    });
    for (int i = 0; i < 2000; ++i) reg.register_or_replace(host_named("gen"));
    stop = true;
    deliverer.join();
    EXPECT_GT(ok.load() + stale.load(), 0u);
}

TEST(DaemonRegistry, DeliveriesToOneDaemonAreSerialised) {
    DaemonRegistry reg;
    const uint64_t o = keypair_n(1).origin_hash();
    ASSERT_TRUE(reg.register_host(host_named("one")));
    std::mutex mu;
    std::vector<CausalEvent> outputs;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (uint64_t i = 1; i <= 500; ++i) {
                auto r = reg.deliver(o, event_from(100 + static_cast<uint64_t>(t), i, "p"));
                ASSERT_TRUE(r);
                std::lock_guard l(mu);
                outputs.insert(outputs.end(), r->begin(), r->end());
            }
        });
    for (auto& t : threads) t.join();
    ASSERT_EQ(outputs.size(), 2000u);
    std::sort(outputs.begin(), outputs.end(),
              [](const CausalEvent& a, const CausalEvent& b) { return a.link.sequence < b.link.sequence; });
    // one unbroken chain: sequences 1..2000, each parent naming the link before it
    CausalLink prev{o, 0, 0, 0};
    Bytes prev_payload;
    for (size_t i = 0; i < outputs.size(); ++i) {
        ASSERT_EQ(outputs[i].link.sequence, i + 1);
        ASSERT_EQ(outputs[i].link.parent_hash, next_parent_hash(prev, prev_payload.span()));
        prev = outputs[i].link;
        prev_payload = outputs[i].payload;
    }
    EXPECT_EQ(reg.lookup(o)->host.horizon().size(), 4u);
}

TEST(ObserverRegistry, SubscriptionsAndDrops) {
    auto obs = EventObserverRegistry::create();
    std::vector<int> calls;
    auto a = obs->observe(5, [&](const CausalEvent&) { calls.push_back(1); });
    auto b = obs->observe(5, [&](const CausalEvent&) { calls.push_back(2); });
    EXPECT_NE(a.id(), b.id());
    obs->notify(5, event_from(1, 1));
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
    a.reset();
    obs->notify(5, event_from(1, 1));
    EXPECT_EQ(calls, (std::vector<int>{1, 2, 2}));
    EXPECT_EQ(obs->origin_count(), 1u);
    { auto moved = std::move(b); }
    EXPECT_EQ(obs->origin_count(), 0u);
    // a callback may drop its own subscription while being notified
    ObserverSubscription self;
    self = obs->observe(6, [&](const CausalEvent&) { self.reset(); });
    obs->notify(6, event_from(1, 1));
    EXPECT_EQ(obs->origin_count(), 0u);
    // dropping after the registry is gone does nothing
    auto late = obs->observe(7, [](const CausalEvent&) {});
    obs.reset();
    EXPECT_FALSE(late.active());
    late.reset();
}

struct FakeHandler : zere::node::SubprotocolHandler {
    void handle(const zere::node::InboundEvent&) override {}
};

TEST(DaemonRuntime, LifecycleAndHandlerSlot) {
    auto slot = std::make_shared<MigrationHandlerSlot>();
    auto rt = DaemonRuntime::create({.local_node = 1, .migration_slot = slot, .spawn_task = {}});
    auto handler = std::make_shared<FakeHandler>();
    rt->set_migration_handler(handler);
    EXPECT_EQ(rt->state(), DaemonRuntimeState::Registering);
    ASSERT_TRUE(rt->register_factory("rec", [] { return std::make_unique<RecordingDaemon>(); }));
    EXPECT_EQ(rt->register_factory("rec", [] { return std::make_unique<RecordingDaemon>(); }).error().to_string(),
              "factory for kind 'rec' is already registered");
    EXPECT_EQ(rt->factory_for("nope").error().to_string(), "no factory registered for kind 'nope'");
    // nothing runs before start
    EXPECT_EQ(rt->spawn_kind("rec", keypair_n(1)).error().to_string(),
              "daemon runtime is not ready — call DaemonRuntime::start() first");
    EXPECT_EQ(rt->deliver(1, event_from(1, 1)).error(), DaemonRuntimeError::not_ready());
    EXPECT_EQ(rt->stop(1).error(), DaemonRuntimeError::not_ready());
    EXPECT_FALSE(slot->load());
    ASSERT_TRUE(rt->start());
    EXPECT_EQ(slot->load(), handler);
    ASSERT_TRUE(rt->start());  // Ready: success at once

    auto h = rt->spawn_kind("rec", keypair_n(1));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->origin_hash, keypair_n(1).origin_hash());
    auto again = rt->spawn("rec", std::make_unique<RecordingDaemon>(), keypair_n(1));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(),
              fmt::format("daemon process failed: factory for origin_hash {:#x} already registered", h->origin_hash));
    // an origin expected for a migration cannot also be spawned, nor expected twice
    ASSERT_TRUE(rt->expect_migration("rec", 0x77));
    EXPECT_EQ(rt->expect_migration("rec", 0x77).error().to_string(),
              "daemon process failed: factory for origin_hash 0x77 already registered");
    EXPECT_EQ(rt->expect_migration("nope", 0x78).error().to_string(), "no factory registered for kind 'nope'");
    EXPECT_TRUE(rt->expectations()->expectation(0x77));
    EXPECT_FALSE(rt->expectations()->expectation(h->origin_hash));  // a local claim is no expectation
    auto kp2 = keypair_n(2);
    ASSERT_TRUE(rt->register_migration_target_identity("rec", kp2));
    auto e = rt->expectations()->expectation(kp2.origin_hash());
    ASSERT_TRUE(e && e->keypair);
    EXPECT_EQ(e->keypair->entity_id(), kp2.entity_id());
    EXPECT_EQ(
        rt->spawn_kind("rec", kp2).error().to_string(),
        fmt::format("daemon process failed: factory for origin_hash {:#x} already registered", kp2.origin_hash()));

    ASSERT_TRUE(rt->stop(h->origin_hash));
    EXPECT_EQ(rt->stop(h->origin_hash).error().to_string(), fmt::format("daemon not found: {:#x}", h->origin_hash));
    ASSERT_TRUE(rt->spawn_kind("rec", keypair_n(1)));  // the claim left with the daemon

    bool hook_ran = false;
    rt->on_shutdown([&] { hook_ran = true; });
    rt->shutdown();
    EXPECT_TRUE(hook_ran);
    EXPECT_FALSE(slot->load());
    EXPECT_EQ(rt->registry()->size(), 0u);
    EXPECT_EQ(rt->expectations()->size(), 0u);
    EXPECT_TRUE(rt->stop(h->origin_hash));  // gone, and shutting down: success
    EXPECT_EQ(rt->start().error(), DaemonRuntimeError::shut_down());
    EXPECT_EQ(rt->spawn_kind("rec", keypair_n(3)).error().to_string(), "daemon runtime has been shut down");
    EXPECT_EQ(rt->register_factory("x", {}).error(), DaemonRuntimeError::shut_down());
    EXPECT_TRUE(rt->factory_for("rec"));  // factories stay
}

TEST(DaemonRuntime, ShutdownLeavesAnotherHandlerInTheSlot) {
    auto slot = std::make_shared<MigrationHandlerSlot>();
    auto rt = DaemonRuntime::create({.local_node = 1, .migration_slot = slot, .spawn_task = {}});
    rt->set_migration_handler(std::make_shared<FakeHandler>());
    ASSERT_TRUE(rt->start());
    auto other = std::make_shared<FakeHandler>();
    slot->store(other);
    rt->shutdown();
    EXPECT_EQ(slot->load(), other);
}

TEST(DaemonRuntime, DeliverThenObserversInOrder) {
    auto rt = DaemonRuntime::create({});
    ASSERT_TRUE(rt->start());
    auto h = rt->spawn("rec", std::make_unique<RecordingDaemon>("r", 2), keypair_n(4));
    ASSERT_TRUE(h);
    std::vector<std::string> seen;
    auto s1 = rt->observe(
        h->origin_hash, [&](const CausalEvent& e) { seen.push_back("1:" + std::string(e.payload.as_string_view())); });
    auto s2 = rt->observe(
        h->origin_hash, [&](const CausalEvent& e) { seen.push_back("2:" + std::string(e.payload.as_string_view())); });
    auto out = rt->deliver(h->origin_hash, event_from(50, 1, "hello"));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), 2u);
    EXPECT_EQ(out->at(1).link.sequence, 2u);
    EXPECT_EQ(seen, (std::vector<std::string>{"1:hello", "2:hello"}));  // the input event, once each
    // a failed delivery notifies nobody
    auto failed = rt->deliver(h->origin_hash, event_from(50, 2, "fail"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "daemon process failed: told to fail");
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(rt->deliver(0x5, event_from(1, 1)).error().to_string(), "daemon not found: 0x5");
    s1.reset();
    ASSERT_TRUE(rt->deliver(h->origin_hash, event_from(50, 3, "again")));
    EXPECT_EQ(seen.back(), "2:again");
    EXPECT_EQ(seen.size(), 3u);
}

struct RecordingBinder : ChannelBinder {
    std::mutex mu;
    std::vector<std::string> calls;
    bool fail = false;
    Result<void, std::string> subscribe(uint64_t, const LedgerEntry& e) override {
        std::lock_guard l(mu);
        calls.push_back(fmt::format("sub {} {}", e.publisher, e.channel.str()));
        if (fail) return std::unexpected(std::string("refused"));
        return {};
    }
    Result<void, std::string> unsubscribe(uint64_t, const LedgerEntry& e) override {
        std::lock_guard l(mu);
        calls.push_back(fmt::format("unsub {} {}", e.publisher, e.channel.str()));
        return {};
    }
};

TEST(DaemonRuntime, SnapshotAndSpawnFromSnapshotRebindChannels) {
    auto rt = DaemonRuntime::create({});
    auto binder = std::make_shared<RecordingBinder>();
    rt->set_channel_binder(binder);
    ASSERT_TRUE(rt->start());
    auto kp = keypair_n(5);
    auto h = rt->spawn("rec", std::make_unique<RecordingDaemon>(), kp);
    ASSERT_TRUE(h);
    ASSERT_TRUE(rt->deliver(h->origin_hash, event_from(1, 1, "state!")));
    ASSERT_TRUE(rt->registry()->with_host(h->origin_hash, [](DaemonHost& host) {
        host.ledger()->insert(LedgerEntry{3, *zere::channel::ChannelName::make("news"), std::nullopt});
    }));
    auto snap = rt->snapshot(h->origin_hash);
    ASSERT_TRUE(snap && *snap);
    auto bytes = (*snap)->to_bytes();
    ASSERT_TRUE(rt->stop(h->origin_hash));
    EXPECT_EQ(binder->calls, (std::vector<std::string>{"unsub 3 news"}));

    auto decoded = StateSnapshot::from_bytes(bytes);
    ASSERT_TRUE(decoded);
    auto wrong = rt->spawn_from_snapshot("rec", std::make_unique<RecordingDaemon>(), keypair_n(6), *decoded);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().to_string(),
              fmt::format("snapshot/identity mismatch: snapshot origin {:#x} != identity origin {:#x}",
                          kp.origin_hash(), keypair_n(6).origin_hash()));
    auto d = std::make_unique<RecordingDaemon>();
    auto* raw = d.get();
    auto restored = rt->spawn_from_snapshot("rec", std::move(d), kp, *decoded);
    ASSERT_TRUE(restored);
    EXPECT_EQ(raw->state(), "state!");
    EXPECT_EQ(binder->calls.back(), "sub 3 news");
    auto out = rt->deliver(kp.origin_hash(), event_from(1, 2, "more"));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->at(0).link.sequence, 2u);  // the chain continues

    // failures of the binder are reported with the daemon, channel and publisher, and change nothing else
    binder->fail = true;
    ASSERT_TRUE(rt->stop(kp.origin_hash()));
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(rt->spawn_from_snapshot("rec", std::make_unique<RecordingDaemon>(), kp, *decoded));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              fmt::format("channel re-bind replay failed: daemon={:#x} channel=news publisher=0x3 error=refused\n",
                          kp.origin_hash()));

    // a restore that fails releases the claim
    auto bad = *decoded;
    bad.state = Bytes::copy_from("bad");
    ASSERT_TRUE(rt->stop(kp.origin_hash()));
    EXPECT_EQ(rt->spawn_from_snapshot("rec", std::make_unique<RecordingDaemon>(), kp, bad).error().to_string(),
              "restore failed: bad state");
    EXPECT_FALSE(rt->expectations()->contains(kp.origin_hash()));
}

}  // namespace
}  // namespace qel::compute
