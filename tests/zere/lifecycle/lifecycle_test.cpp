#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "zere/folds/generations.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/islands/component.hpp"
#include "zere/maintenance/maintenance.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"

#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/node/routing.hpp"
#include "zere/peers/install.hpp"
#include "zere/sensing/component.hpp"
#include "zere/wire/transport.hpp"

namespace qel::zere::node {
namespace {

using namespace std::chrono_literals;
using test::eventually;

NodeShutdown fresh_shutdown() {
    return NodeShutdown(std::make_shared<std::atomic<bool>>(false), std::make_shared<rt::Notify>());
}

// A task that only ends when cancelled.
rt::Task<void> forever(std::shared_ptr<rt::Notify> never) { co_await never->wait(); }

rt::Task<int> value_after(std::shared_ptr<rt::Notify> go, int v) {
    co_await go->wait();
    co_return v;
}

class Lifecycle : public ::testing::Test {
protected:
    std::shared_ptr<rt::Runtime> rt_ = test::make_runtime();
};

// ---- shutdown signal ----

TEST_F(Lifecycle, RaceEndsWithTheTaskOrWithTheShutdown) {
    auto sd = fresh_shutdown();
    auto go = std::make_shared<rt::Notify>();
    // The task ends first: its value.
    auto h = rt::spawn(rt_->handle(), sd.race(value_after(go, 7)));
    ASSERT_TRUE(eventually([&] {
        go->notify_one();
        return h.is_finished();
    }));
    auto v = h.join_blocking();
    ASSERT_TRUE(v);
    EXPECT_EQ(**v, 7);

    // The shutdown comes first: the task is cancelled, nothing.
    auto never = std::make_shared<rt::Notify>();
    auto w = rt::spawn(rt_->handle(), sd.race_void(forever(never)));
    std::this_thread::yield();
    sd.raise();
    auto r = w.join_blocking();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);

    // Already shutting down: the task never runs.
    std::atomic<int> ran{0};
    auto counted = [&]() -> rt::Task<void> {
        ran.fetch_add(1);
        co_return;
    };
    auto again = rt::block_on(rt_->handle(), sd.race_void(counted()));
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(ran.load(), 0);
}

TEST_F(Lifecycle, SleepOnTheNodeClockEndsAtItsDeadlineOrAtShutdown) {
    auto clock = std::make_shared<rt::ManualClock>();
    auto sd = fresh_shutdown();
    auto h = rt::spawn(rt_->handle(), sd.sleep_until(*clock, clock->monotonic_ns() + 1'000'000'000ULL));
    ASSERT_TRUE(clock->wait_for_sleepers(1, qel::test::kEventuallyBound));
    clock->advance(1s);
    auto r = h.join_blocking();
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);

    auto late = rt::spawn(rt_->handle(), sd.sleep_until(*clock, UINT64_MAX));
    ASSERT_TRUE(clock->wait_for_sleepers(1, qel::test::kEventuallyBound));
    sd.raise();
    auto s = late.join_blocking();
    ASSERT_TRUE(s);
    EXPECT_FALSE(*s);
    EXPECT_EQ(clock->sleepers(), 0u);
}

// ---- periodic helper ----

TEST_F(Lifecycle, PeriodicHelperRunsZeroAsOneSecondAndTheLargestDurationNever) {
    EXPECT_EQ(effective_period_ns(Duration::from_secs(0)), 1'000'000'000ULL);
    EXPECT_EQ(effective_period_ns(Duration::from_millis(250)), 250'000'000ULL);
    EXPECT_EQ(effective_period_ns(Duration::max()), std::nullopt);

    auto clock = std::make_shared<rt::ManualClock>();
    auto sd = fresh_shutdown();
    auto runs = std::make_shared<std::atomic<int>>(0);
    auto body = [runs]() -> rt::Task<void> {
        runs->fetch_add(1);
        co_return;
    };

    // Off: ends at once without running.
    auto off = rt::spawn(rt_->handle(), run_periodic(sd, clock, Duration::max(), body));
    ASSERT_TRUE(off.join_blocking());
    EXPECT_EQ(runs->load(), 0);

    auto h = rt::spawn(rt_->handle(), run_periodic(sd, clock, Duration::from_secs(0), body));
    ASSERT_TRUE(clock->wait_for_sleepers(1, qel::test::kEventuallyBound));
    clock->advance(999ms);
    ASSERT_TRUE(clock->wait_for_sleepers(1, qel::test::kEventuallyBound));
    EXPECT_EQ(runs->load(), 0);
    clock->advance(1ms);
    ASSERT_TRUE(eventually([&] { return runs->load() == 1; }));
    // Five periods at once: one run, the missed ticks are skipped.
    ASSERT_TRUE(clock->wait_for_sleepers(1, qel::test::kEventuallyBound));
    clock->advance(5s);
    ASSERT_TRUE(eventually([&] { return runs->load() == 2; }));
    ASSERT_TRUE(clock->wait_for_sleepers(1, qel::test::kEventuallyBound));
    EXPECT_EQ(runs->load(), 2);

    sd.raise();
    ASSERT_TRUE(h.join_blocking());
    EXPECT_EQ(runs->load(), 2);
}

// ---- generation watch ----

TEST_F(Lifecycle, GenerationWatchWakesReceiversOnAChangeOnlyAndEndsWhenClosed) {
    auto watch = std::make_shared<GenerationWatch>(5);
    auto rx = watch->subscribe();
    watch->publish(5, 5);  // equal: nothing
    EXPECT_EQ(watch->version(), 0u);
    EXPECT_FALSE(rx.has_changed());

    auto waiting = rt::spawn(rt_->handle(), rx.changed());
    watch->publish(5, 6);
    auto woke = waiting.join_blocking();
    ASSERT_TRUE(woke);
    EXPECT_TRUE(*woke);
    EXPECT_EQ(watch->generation(), 6u);
    EXPECT_EQ(watch->version(), 1u);
    EXPECT_EQ(rx.borrow(), 6u);

    // Receivers only test "newer": one step per publish.
    watch->publish(6, 7);
    watch->publish(7, 8);
    EXPECT_EQ(watch->version(), 3u);
    EXPECT_TRUE(rx.has_changed());

    auto late = watch->subscribe();
    auto closing = rt::spawn(rt_->handle(), late.changed());
    watch->close();
    auto closed = closing.join_blocking();
    ASSERT_TRUE(closed);
    EXPECT_FALSE(*closed);
    EXPECT_TRUE(watch->is_closed());
    auto after = watch->subscribe();
    EXPECT_EQ(after.borrow(), 8u);
    EXPECT_FALSE(rt::block_on(rt_->handle(), after.changed()).value());
}

// ---- fold-generation sweep ----

TEST_F(Lifecycle, FoldGenerationSweepForgetsPairsIdleOverAnHour) {
    folds::FoldGenerationTable seqs;
    const uint64_t now = 10'000'000'000'000ULL;
    seqs.insert_or_assign({3, 1}, {4, now - folds::kFoldGenerationIdleUs - 1});  // idle for longer: goes
    seqs.insert_or_assign({3, 2}, {9, now - folds::kFoldGenerationIdleUs});      // exactly an hour: stays
    seqs.insert_or_assign({4, 1}, {1, now});
    seqs.insert_or_assign({4, 2}, {1, now + 5});  // a wall clock that went back: stays
    EXPECT_EQ(folds::sweep_fold_generations(seqs, now), 1u);
    EXPECT_FALSE(seqs.contains({3, 1}));
    EXPECT_EQ(seqs.size(), 3u);
}

// ---- liveness check ----

// A peer allowed a quiet while on its session is silent only from the allowance's end; the allowance
// names one session and ends when the peer is heard.
TEST(LivenessCheck, AQuietAllowanceDefersTheFailureOfItsSessionOnly) {
    peers::PeerLivenessSettings s;
    s.failure_timeout = Duration::from_secs(3);
    s.eviction_timeout = Duration::from_secs(6);
    auto table = std::make_shared<peers::PeerLiveness>(s, nullptr, nullptr, 0);
    const uint64_t sec = 1'000'000'000ULL;
    const auto addr = SocketAddr::loopback_v4(9);
    table->record_heard(7, addr, 70, 10 * sec);
    table->record_heard(8, addr, 80, 10 * sec);
    table->expect_quiet(7, 70, 13 * sec);
    table->expect_quiet(8, 81, 13 * sec);  // another session of the peer's: no allowance
    uint64_t last = 10 * sec;
    std::vector<uint64_t> failed;
    for (uint64_t at = 11 * sec; at <= 17 * sec; at += sec) {
        for (const auto& e : maintenance::check_liveness(*table, last, at).failed) failed.push_back(e.node_id);
        last = at;
        if (at == 13 * sec) {
            EXPECT_TRUE(failed.empty());
        }
        if (at == 15 * sec) {
            EXPECT_EQ(failed, std::vector<uint64_t>{8}) << "failed inside its allowance";
        }
    }
    EXPECT_EQ(failed, (std::vector<uint64_t>{8, 7}));
    // Heard: the allowance is gone, the next one counts from the last heard.
    table->record_heard(7, addr, 70, 20 * sec);
    EXPECT_EQ(table->entries().get(7)->quiet_until_ns, 0u);
}

TEST(LivenessCheck, MissesSuspectFailOnceAndEvict) {
    peers::PeerLivenessSettings s;
    s.failure_timeout = Duration::from_secs(30);
    s.eviction_timeout = Duration::from_secs(60);
    auto table = std::make_shared<peers::PeerLiveness>(s, nullptr, nullptr, 0);
    const uint64_t sec = 1'000'000'000ULL;
    const auto addr = SocketAddr::loopback_v4(9);
    table->record_heard(7, addr, 70, 10 * sec);
    table->record_heard(8, addr, 80, 10 * sec);

    uint64_t last = 10 * sec;
    auto tick = [&](uint64_t at) {
        auto out = maintenance::check_liveness(*table, last, at);
        last = at;
        return out;
    };
    auto state = [&](uint64_t node) { return table->state_of(node); };

    // Heard at the last check: no miss yet.
    EXPECT_TRUE(tick(15 * sec).failed.empty());
    EXPECT_EQ(table->entries().get(7)->misses, 0u);
    table->record_heard(8, addr, 80, 16 * sec);  // 8 keeps talking
    tick(20 * sec);
    table->record_heard(8, addr, 80, 21 * sec);
    EXPECT_EQ(state(7), peers::PeerState::Alive);
    tick(25 * sec);
    table->record_heard(8, addr, 80, 26 * sec);
    EXPECT_EQ(state(7), peers::PeerState::Suspected);  // 2 misses
    // 3 misses but only 25 s of silence: not failed yet.
    auto c = tick(35 * sec - 1);
    EXPECT_TRUE(c.failed.empty());
    table->record_heard(8, addr, 80, 35 * sec);
    c = tick(40 * sec);
    ASSERT_EQ(c.failed.size(), 1u);
    EXPECT_EQ(c.failed[0].node_id, 7u);
    EXPECT_EQ(c.failed[0].session_id, 70u);
    EXPECT_FALSE(c.failed[0].recovered);
    const uint64_t gen = c.failed[0].generation;
    EXPECT_EQ(table->entries().get(7)->generation, gen);
    EXPECT_EQ(state(8), peers::PeerState::Alive);
    EXPECT_TRUE(c.evict.empty());
    // Failed once only; evicted from 60 s of silence on, and its entry stays failed.
    table->record_heard(8, addr, 80, 45 * sec);
    EXPECT_TRUE(tick(50 * sec).failed.empty());
    table->record_heard(8, addr, 80, 55 * sec);
    c = tick(70 * sec);
    EXPECT_TRUE(c.failed.empty());
    ASSERT_EQ(c.evict.size(), 1u);
    EXPECT_EQ(c.evict[0], 7u);
    EXPECT_TRUE(table->entries().get(7)->withdrawn);
    // Heard again: a recovery with the next generation.
    auto rec = table->record_heard(7, addr, 71, 71 * sec);
    ASSERT_TRUE(rec);
    EXPECT_TRUE(rec->recovered);
    EXPECT_GT(rec->generation, gen);
}

// A verdict between passes is due at the session time-out after the last packet heard, and only for
// a peer that has missed its heartbeats already: a talking peer never schedules one (the heartbeat
// loop then wakes at its passes only). The verdict's check counts no miss.
TEST(LivenessCheck, AVerdictIsDueAtTheTimeOutOnlyForAPeerThatMissedItsHeartbeats) {
    peers::PeerLivenessSettings s;
    s.failure_timeout = Duration::from_secs(1);
    s.eviction_timeout = Duration::from_secs(2);
    auto table = std::make_shared<peers::PeerLiveness>(s, nullptr, nullptr, 0);
    const uint64_t ms = 1'000'000ULL;
    const auto addr = SocketAddr::loopback_v4(9);
    table->record_heard(7, addr, 70, 10'000 * ms);
    table->record_heard(8, addr, 80, 10'000 * ms);
    uint64_t last = 10'000 * ms;
    for (uint64_t at = 10'100 * ms; at <= 10'400 * ms; at += 100 * ms) {
        table->record_heard(8, addr, 80, at - 50 * ms);  // 8 talks between the passes
        const auto c = maintenance::check_liveness(*table, last, at);
        last = at;
        EXPECT_TRUE(c.failed.empty());
        // 7 misses from the second pass on; its verdict is planned once it has missed three.
        EXPECT_EQ(c.next_verdict_ns, at == 10'400 * ms ? 11'000 * ms : UINT64_MAX) << at / ms << " ms";
    }
    auto early = maintenance::check_verdicts(*table, 11'000 * ms - 1);
    EXPECT_TRUE(early.failed.empty());
    EXPECT_EQ(early.next_verdict_ns, 11'000 * ms);
    EXPECT_EQ(table->entries().get(7)->misses, 3u);
    auto due = maintenance::check_verdicts(*table, 11'000 * ms);
    ASSERT_EQ(due.failed.size(), 1u);
    EXPECT_EQ(due.failed[0].node_id, 7u);
    EXPECT_EQ(due.next_verdict_ns, UINT64_MAX);
    EXPECT_TRUE(due.evict.empty());
    EXPECT_EQ(table->state_of(8), peers::PeerState::Alive);
}

// ---- start, start_arc, shutdown on one node ----

class OneNode : public Lifecycle {
protected:
    // The fold expiry sweepers that construction starts also sleep on the node clock.
    static constexpr size_t kBuiltSleepers = 3;
    // Start adds five more: the fold-generation sweep, the capability garbage collection, NAT
    // classification, the channel authorisation upkeep and the revocation-state recheck (the upgrade
    // loop, when on, is a sixth).
    static constexpr size_t kStartSleepers = 5;

    std::shared_ptr<ZereNode> make(std::shared_ptr<rt::NodeClock> clock = rt::system_node_clock(),
                                   std::function<void(ZereNodeConfig&)> tweak = {}) {
        auto cfg = test::loopback_config();
        if (tweak) tweak(cfg);
        auto made = ZereNode::create(EntityKeypair::generate(), std::move(cfg), rt_->handle(), std::move(clock));
        EXPECT_TRUE(made) << made.error().to_string();
        return made ? std::move(*made) : nullptr;
    }
    size_t task_count(const ZereNode& n) {
        std::lock_guard lock(n.lifecycle()->task_handles->lock);
        return n.lifecycle()->task_handles->handles.size();
    }
    void shut(ZereNode& n) { ASSERT_TRUE(rt::block_on(rt_->handle(), shutdown(n))); }
    // A node on `clock` without heartbeats (only the upgrade loop, when on, sleeps on the clock's 1 s)
    // whose upgrade pass counts its runs in `passes`.
    std::shared_ptr<ZereNode> counting_upgrades(const std::shared_ptr<rt::ManualClock>& clock, bool upgrade,
                                                const std::shared_ptr<std::atomic<int>>& passes) {
        auto node = make(clock, [upgrade](ZereNodeConfig& c) {
            c.auto_direct_upgrade = upgrade;
            c.heartbeat_interval = Duration::max();
        });
        if (node)
            node->lifecycle()->upgrade_pass->store(std::make_shared<const UpgradePass>([passes]() -> rt::Task<void> {
                passes->fetch_add(1);
                co_return;
            }));
        return node;
    }
    // A peer in the node's table with a direct path and a session of its own.
    static void add_peer(ZereNode& n, uint64_t id) {
        crypto::SessionKeys keys;
        keys.session_id = id;
        keys.tx_key.fill(1);
        keys.rx_key.fill(2);
        peers::PeerInfo info;
        info.path = peers::DirectPath{SocketAddr::loopback_v4(static_cast<uint16_t>(4000 + id))};
        info.session = Session::create(keys, 2);
        info.node_id = id;
        n.peers()->peers->insert_or_assign(id, info);
    }
};

TEST_F(OneNode, StartSpawnsTheBuiltTasksThenTheRegisteredOnesInSlotOrderOnce) {
    auto node = make();
    auto order = std::make_shared<std::vector<int>>();
    auto mu = std::make_shared<std::mutex>();
    auto task = [order, mu](int id, NodeShutdown sd) -> rt::Task<void> {
        {
            std::lock_guard lock(*mu);
            order->push_back(id);
        }
        rt::Notified n = sd.notify()->notified();
        if (!sd.is_set()) co_await n.wait();
    };
    // A fresh registry in place of the one construction filled, so the test controls every slot.
    node->lifecycle()->start_registry = std::make_shared<StartRegistry>();
    auto& reg = *node->lifecycle()->start_registry;
    auto calls = std::make_shared<std::vector<StartSlot>>();  // factories run on the caller of start
    // Installed out of order; two tasks in one slot.
    ASSERT_TRUE(reg.install(StartSlot::Reannounce, [task, calls](const StartContext& c) {
        calls->push_back(StartSlot::Reannounce);
        EXPECT_FALSE(c.self_handle->get()) << "plain start leaves the self handle empty";
        std::vector<rt::Task<void>> v;
        v.push_back(task(4, c.shutdown));
        return v;
    }));
    ASSERT_TRUE(reg.install(StartSlot::StreamControlSenders, [task, calls](const StartContext& c) {
        calls->push_back(StartSlot::StreamControlSenders);
        std::vector<rt::Task<void>> v;
        v.push_back(task(0, c.shutdown));
        v.push_back(task(1, c.shutdown));
        return v;
    }));
    EXPECT_FALSE(reg.install(StartSlot::Reannounce, [](const StartContext&) { return std::vector<rt::Task<void>>{}; }));
    auto sensing_calls = std::make_shared<std::atomic<int>>(0);
    ASSERT_TRUE(reg.install(StartSlot::SensingAttestation, [sensing_calls](const StartContext&) {
        sensing_calls->fetch_add(1);
        return std::vector<rt::Task<void>>{};
    }));
    auto org_calls = std::make_shared<std::atomic<int>>(0);
    ASSERT_TRUE(reg.install(StartSlot::OrgRouting, [task, org_calls, calls](const StartContext& c) {
        calls->push_back(StartSlot::OrgRouting);
        org_calls->fetch_add(1);
        std::vector<rt::Task<void>> v;
        v.push_back(task(9, c.shutdown));
        return v;
    }));

    start(*node);
    start(*node);  // a second start spawns nothing
    EXPECT_TRUE(node->lifecycle()->started->load());
    // Router, receive loop, maintenance loop, liveness probe, fold-generation sweep, then the three
    // registered tasks.
    EXPECT_EQ(task_count(*node), 5u + 3u);
    EXPECT_EQ(sensing_calls->load(), 0) << "no sensing interest table, no attestation task";
    EXPECT_EQ(org_calls->load(), 1);
    EXPECT_EQ(*calls,
              (std::vector<StartSlot>{StartSlot::StreamControlSenders, StartSlot::Reannounce, StartSlot::OrgRouting}));
    {
        std::lock_guard lock(node->lifecycle()->task_slot->lock);
        EXPECT_TRUE(node->lifecycle()->task_slot->handle.has_value());
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(*mu);
        return order->size() == 4;
    }));
    EXPECT_TRUE(node->routing()->router->running());

    shut(*node);
    EXPECT_EQ(task_count(*node), 0u);
    EXPECT_FALSE(node->routing()->router->running());
    {
        std::lock_guard lock(node->lifecycle()->task_slot->lock);
        EXPECT_FALSE(node->lifecycle()->task_slot->handle.has_value());
    }
    shut(*node);  // again, at once
    // A start after shutdown returns at once and never spawns organisation routing again.
    node->lifecycle()->started->store(false);
    start(*node);
    EXPECT_EQ(task_count(*node), 0u);
    EXPECT_EQ(org_calls->load(), 1);
}

TEST_F(OneNode, SensingAttestationStartsOnlyWithTheSensingInterestTable) {
    // The sensing switch with a producer cap gives the node its producer interest table, and
    // construction installs the attestation task; the switch alone (no cap) does not.
    auto node = make(rt::system_node_clock(), [](ZereNodeConfig& c) {
        c.sensing_admission_flag = true;
        c.sensing_admission_cap = 8;
    });
    ASSERT_TRUE(node->lifecycle()->start_registry->get(StartSlot::SensingAttestation));
    start(*node);
    // The five built tasks, the two stream senders start installs, the attestation task, the capability
    // garbage collection, the organisation index expiry loop with the organisation routing producers
    // and the retry of kept organisation records, the NAT classification task, the re-announce loop, the channel
    // authorisation upkeep and the revocation-state recheck.
    EXPECT_EQ(task_count(*node), 5u + 2u + 1u + 8u);
    shut(*node);

    auto consumer = make(rt::system_node_clock(), [](ZereNodeConfig& c) { c.sensing_admission_flag = true; });
    start(*consumer);
    EXPECT_EQ(task_count(*consumer), 5u + 2u + 8u);
    shut(*consumer);
}

TEST_F(OneNode, StartBacksOffWhileAnAcceptIsInProgress) {
    auto node = make();
    node->lifecycle()->pending_accepts->fetch_add(1);
    start(*node);
    EXPECT_FALSE(node->lifecycle()->started->load());
    EXPECT_EQ(task_count(*node), 0u);
    node->lifecycle()->pending_accepts->fetch_sub(1);
    start(*node);
    EXPECT_TRUE(node->lifecycle()->started->load());
    EXPECT_EQ(task_count(*node), 5u + 2u + 8u);  // the built tasks, the two stream senders, the capability
                                                 // garbage collection, the organisation index expiry loop,
                                                 // routing producers and kept-record retry, NAT
                                                 // classification, the re-announce loop, channel
                                                 // authorisation upkeep, the revocation-state recheck
    shut(*node);
}

TEST_F(OneNode, RepeatedStartArcLaunchesOneUpgradeLoopAndKeepsTheFirstSelfHandle) {
    auto clock = std::make_shared<rt::ManualClock>();
    auto passes = std::make_shared<std::atomic<int>>(0);
    auto node = counting_upgrades(clock, true, passes);
    ASSERT_TRUE(node);
    add_peer(*node, 77);  // a loop with no peer to upgrade sleeps off the clock (the next test)
    start_arc(node);
    auto first = node->lifecycle()->self_handle->get();
    ASSERT_TRUE(first);
    start_arc(node);
    start_arc(node);
    EXPECT_FALSE(first->owner_before(*node->lifecycle()->self_handle->get()) ||
                 node->lifecycle()->self_handle->get()->owner_before(*first));
    // The first tick is immediate: one pass, whatever the number of start_arc calls.
    ASSERT_TRUE(eventually([&] { return passes->load() >= 1; }));
    // The upgrade loop and the other start tasks sleep on the clock.
    ASSERT_TRUE(clock->wait_for_sleepers(kBuiltSleepers + kStartSleepers + 1, qel::test::kEventuallyBound));
    EXPECT_EQ(passes->load(), 1);
    clock->advance(1s);
    ASSERT_TRUE(eventually([&] { return passes->load() >= 2; }));
    ASSERT_TRUE(clock->wait_for_sleepers(kBuiltSleepers + kStartSleepers + 1, qel::test::kEventuallyBound));
    EXPECT_EQ(passes->load(), 2);
    shut(*node);
    // The upgrade loop, whose handle is not kept, ends with the shutdown too.
    EXPECT_TRUE(eventually([&] { return clock->sleepers() == kBuiltSleepers; }));
}

// Without peers a pass has nothing to upgrade: the loop sleeps (not on the clock) until an installation
// publishes the peer view, and its next pass comes a second after, as the next tick would have.
TEST_F(OneNode, TheUpgradeLoopSleepsWithoutPeersUntilOneIsInstalled) {
    auto clock = std::make_shared<rt::ManualClock>();
    auto passes = std::make_shared<std::atomic<int>>(0);
    auto node = counting_upgrades(clock, true, passes);
    ASSERT_TRUE(node);
    start_arc(node);
    ASSERT_TRUE(eventually([&] { return passes->load() >= 1; }));  // the first pass, at once
    ASSERT_TRUE(clock->wait_for_sleepers(kBuiltSleepers + kStartSleepers, qel::test::kEventuallyBound));
    for (int i = 0; i < 5; ++i) {
        clock->advance(1s);
        ASSERT_TRUE(clock->wait_for_sleepers(kBuiltSleepers + kStartSleepers, qel::test::kEventuallyBound));
    }
    EXPECT_EQ(passes->load(), 1) << "passes ran with no peer";
    add_peer(*node, 78);
    peers::refresh_and_publish_peer_view(*node->peers());  // what an installation ends with
    // Awake: back on the clock, its next pass a second away.
    ASSERT_TRUE(clock->wait_for_sleepers(kBuiltSleepers + kStartSleepers + 1, qel::test::kEventuallyBound));
    EXPECT_EQ(passes->load(), 1);
    clock->advance(1s);
    ASSERT_TRUE(eventually([&] { return passes->load() >= 2; }));
    shut(*node);
    EXPECT_TRUE(eventually([&] { return clock->sleepers() == kBuiltSleepers; }));
}

TEST_F(OneNode, UpgradeLoopEndsAtOnceWhenTheSettingIsOff) {
    auto clock = std::make_shared<rt::ManualClock>();
    auto passes = std::make_shared<std::atomic<int>>(0);
    auto node = counting_upgrades(clock, false, passes);
    ASSERT_TRUE(node);
    start_arc(node);
    // No upgrade loop among them.
    ASSERT_TRUE(clock->wait_for_sleepers(kBuiltSleepers + kStartSleepers, qel::test::kEventuallyBound));
    clock->advance(2s);
    ASSERT_TRUE(clock->wait_for_sleepers(kBuiltSleepers + kStartSleepers, qel::test::kEventuallyBound));
    EXPECT_EQ(passes->load(), 0);
    shut(*node);
}

TEST_F(OneNode, FoldGenerationSweepRunsEveryFiveMinutesOnTheNodeClock) {
    auto clock = std::make_shared<rt::ManualClock>();
    auto node = make(clock, [](ZereNodeConfig& c) { c.heartbeat_interval = Duration::max(); });
    auto& seqs = *node->islands()->fold_record_sequences;
    const uint64_t now_us = clock->wall_ns() / 1000;
    seqs.insert_or_assign({3, 1}, {2, now_us - folds::kFoldGenerationIdleUs + 1});  // idle for over an hour after 300 s
    seqs.insert_or_assign({4, 1}, {1, now_us});
    start(*node);
    ASSERT_TRUE(clock->wait_for_sleepers(kBuiltSleepers + kStartSleepers, qel::test::kEventuallyBound));
    clock->advance(299s);
    ASSERT_TRUE(clock->wait_for_sleepers(kBuiltSleepers + kStartSleepers, qel::test::kEventuallyBound));
    EXPECT_EQ(seqs.size(), 2u);
    clock->advance(1s);
    ASSERT_TRUE(eventually([&] { return seqs.size() == 1; }));
    EXPECT_TRUE(seqs.contains({4, 1}));
    shut(*node);
}

TEST_F(OneNode, ShutdownOfANodeNeverStartedMarksSessionsInactiveAndWaitsForNothing) {
    auto node = make();
    crypto::SessionKeys keys;
    keys.session_id = 42;
    keys.tx_key.fill(1);
    keys.rx_key.fill(2);
    peers::PeerInfo info;
    info.path = peers::DirectPath{SocketAddr::loopback_v4(4000)};
    info.session = Session::create(keys, 2);
    info.node_id = 77;
    node->peers()->peers->insert_or_assign(77, info);
    peers::PeerInfo relayed = info;
    relayed.path = peers::RelayedPath{std::nullopt, SocketAddr::loopback_v4(4001)};
    relayed.session = Session::create(keys, 2);
    relayed.node_id = 78;
    node->peers()->peers->insert_or_assign(78, relayed);

    auto except = peer_sessions_except(*node, 77);
    ASSERT_EQ(except.size(), 1u);
    EXPECT_EQ(except[0].first, SocketAddr::loopback_v4(4001));
    EXPECT_EQ(except[0].second, relayed.session);
    EXPECT_EQ(peer_sessions_except(*node, 1).size(), 2u);

    EXPECT_TRUE(info.session->active());
    shut(*node);
    EXPECT_TRUE(node->lifecycle()->shutdown_flag->load());
    EXPECT_FALSE(info.session->active());
    EXPECT_FALSE(relayed.session->active());
    // Start returns at once once the node is shutting down.
    start(*node);
    EXPECT_FALSE(node->lifecycle()->started->load());
    EXPECT_EQ(task_count(*node), 0u);
}

TEST_F(OneNode, AReceiveLoopEndedBySocketErrorStopsTheNodeAndSaysWhy) {
    auto node = make();
    // A listening TCP socket in place of the node's UDP socket: every receive on it fails with an
    // error that would repeat for ever.
    const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(tcp, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(tcp, 1), 0);
    ASSERT_GE(::dup2(tcp, node->routing()->transport->native_handle()), 0);
    ::close(tcp);

    start(*node);
    ASSERT_TRUE(eventually([&] { return node->lifecycle()->shutdown().is_set(); }));
    auto reason = receive::loop_failure(*node->receive());
    ASSERT_TRUE(reason);
    EXPECT_NE(reason->find("receive loop ended: "), std::string::npos) << *reason;
    EXPECT_EQ(node->receive()->counters.loop_failures.load(), 1u);
    shut(*node);
}

}  // namespace
}  // namespace qel::zere::node
