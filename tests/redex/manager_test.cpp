#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "redex/manager.hpp"
#include "runtime/node_clock.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/node.hpp"
#include "zere/receive/dispatch_slots.hpp"

namespace qel::redex {
namespace {

using namespace std::chrono_literals;
using zere::channel::ChannelName;

ChannelName name(std::string_view text) {
    auto n = ChannelName::make(text);
    if (!n) ADD_FAILURE() << "bad test name " << text;
    return *n;
}

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

struct TempDir : qel::test::TempDir {
    TempDir() : qel::test::TempDir("qel-redex-mgr") {}
};

// One copy under the default placement: this node alone, so a lone node can open it (a larger
// factor needs connected peers).
ReplicationConfig one_copy() {
    ReplicationConfig r;
    r.factor = 1;
    return r;
}

RedexFileConfig replicated(ReplicationConfig r = one_copy()) {
    RedexFileConfig c;
    c.replication = std::move(r);
    return c;
}

RedexFileConfig persistent() {
    RedexFileConfig c;
    c.persistent = true;
    return c;
}

class RedexManager : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_ = zere::node::test::make_runtime(2);
        clock_ = std::make_shared<rt::ManualClock>();
    }
    std::shared_ptr<zere::node::ZereNode> node() {
        auto n = zere::node::ZereNode::create(zere::EntityKeypair::generate(), zere::node::test::loopback_config(),
                                              runtime_->handle());
        if (!n) ADD_FAILURE() << n.error().to_string();
        return *n;
    }
    RedexOptions options() { return {runtime_->handle(), clock_}; }

    std::shared_ptr<rt::Runtime> runtime_;
    std::shared_ptr<rt::ManualClock> clock_;
};

TEST(ReplicationChannelId, EqualsPythonKeyedBlake2s) {
    const std::vector<std::string> names = {"a", "cortex/tasks", "cortex/workflow", "x.y/z_1-2", std::string(255, 'q')};
    std::string cmd = std::string(QEL_PYTHON) +
                      " -c 'import hashlib,sys\nfor n in sys.argv[1:]: "
                      "print(hashlib.blake2s(n.encode(), key=b\"xybqd-ratkzia-ag-a2\").hexdigest())'";
    for (const auto& n : names) cmd += " '" + n + "'";
    int status = 0;
    const std::string out = test::run_capture(cmd, &status);
    ASSERT_EQ(status, 0) << out;
    std::string expected;
    for (const auto& n : names) expected += hex_encode(replication_channel_id(n)) + "\n";
    EXPECT_EQ(out, expected);
    EXPECT_EQ(replication_channel_id(name("cortex/tasks")), replication_channel_id("cortex/tasks"));
}

TEST_F(RedexManager, SameNameSameObjectFirstConfigWins) {
    auto redex = Redex::create(options());
    auto a = redex->open_file(name("cortex/tasks"), {});
    ASSERT_TRUE(a);
    auto b = redex->open_file(name("cortex/tasks"), persistent());
    ASSERT_TRUE(b) << b.error().to_string();
    EXPECT_EQ(a->get(), b->get());
    EXPECT_FALSE((*b)->is_persistent());

    // No directory: persistence refused, nothing kept, the name then opens in memory.
    auto refused = redex->open_file(name("cortex/memories"), persistent());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "channel error: config.persistent=true needs a manager with a persistent directory");
    RedexFileConfig small;
    small.tail_buffer = 7;
    auto mem = redex->open_file(name("cortex/memories"), small);
    ASSERT_TRUE(mem);
    EXPECT_EQ((*mem)->config().tail_buffer, 7u);

    // A closed file stays registered and is what a later open returns.
    ASSERT_TRUE((*mem)->close());
    auto again = redex->open_file(name("cortex/memories"), {});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), mem->get());
    EXPECT_TRUE((*again)->is_closed());

    // No wiring: counts and text are empty.
    EXPECT_EQ(redex->replication_runtime_count(), 0u);
    EXPECT_EQ(redex->replication_prometheus_text(), "");
}

TEST_F(RedexManager, EightThreadsOpenOneNameOnceWithOneRecovery) {
    TempDir dir;
    {
        auto first = Redex::with_persistent_dir(dir.path, options());
        auto f = first->open_file(name("logs/app"), persistent());
        ASSERT_TRUE(f) << f.error().to_string();
        for (int i = 0; i < 3; ++i) ASSERT_TRUE((*f)->append(bytes_of(fmt::format("old-{}", i))));
        ASSERT_TRUE((*f)->close());
    }
    auto redex = Redex::with_persistent_dir(dir.path, options());
    constexpr int kThreads = 8;
    std::barrier start(kThreads);
    std::vector<std::shared_ptr<RedexFile>> got(kThreads), others(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            auto f = redex->open_file(name("logs/app"), persistent());
            auto o = redex->open_file(name(fmt::format("logs/t{}", t)), persistent());
            if (!f || !o) return;
            got[t] = *f;
            others[t] = *o;
            // Every opener writes through the one object; two recoveries would mean two writers.
            (void)got[t]->append(bytes_of(fmt::format("new-{}", t)));
        });
    for (auto& th : threads) th.join();
    std::set<RedexFile*> distinct;
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_TRUE(got[t]);
        ASSERT_TRUE(others[t]);
        distinct.insert(got[t].get());
    }
    EXPECT_EQ(distinct.size(), 1u);
    EXPECT_EQ(got[0]->next_seq(), 3u + kThreads);
    ASSERT_TRUE(got[0]->close());

    auto reopened = Redex::with_persistent_dir(dir.path, options())->open_file(name("logs/app"), persistent());
    ASSERT_TRUE(reopened);
    const auto events = (*reopened)->read_range(0, 100);
    ASSERT_EQ(events.size(), 3u + kThreads);
    for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].seq(), i);
    EXPECT_EQ(events[0].payload.as_string_view(), "old-0");
}

TEST_F(RedexManager, RecoveryTakesStoredTimestampsOrTheOpenTime) {
    TempDir dir;
    const uint64_t written_at = clock_->wall_ns();
    {
        auto f = Redex::with_persistent_dir(dir.path, options())->open_file(name("t/s"), persistent());
        ASSERT_TRUE(f);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE((*f)->append(bytes_of("x")));
        ASSERT_TRUE((*f)->close());
    }
    clock_->advance(3600s);
    {
        auto f = Redex::with_persistent_dir(dir.path, options())->open_file(name("t/s"), persistent());
        ASSERT_TRUE(f);
        EXPECT_EQ((*f)->timestamps(), std::vector<uint64_t>(3, written_at));
        ASSERT_TRUE((*f)->close());
    }
    std::filesystem::remove(dir.path / "t" / "s" / "v0000000001" / "ts");
    auto f = Redex::with_persistent_dir(dir.path, options())->open_file(name("t/s"), persistent());
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)->timestamps(), std::vector<uint64_t>(3, clock_->wall_ns()));
}

TEST_F(RedexManager, ReplicatedOpensAndTheThreeReopenTexts) {
    auto redex = Redex::create(options());
    ASSERT_TRUE(redex->open_file(name("cortex/tasks"), {}));
    // Replication before wiring is refused, also for a name that is already open.
    for (const char* n : {"cortex/tasks", "cortex/workflow"}) {
        auto r = redex->open_file(name(n), replicated());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(),
                  "channel error: RedexFileConfig::replication requires Redex::enable_replication(mesh)");
    }
    auto mesh = node();
    redex->enable_replication(mesh);
    auto wiring = redex->replication_wiring();
    ASSERT_TRUE(wiring);
    EXPECT_EQ(mesh->dispatch()->replication_handler_slot->get(), wiring->router);
    redex->enable_replication(node());  // already wired: nothing changes
    EXPECT_EQ(redex->replication_wiring(), wiring);

    auto wf = redex->open_file(name("cortex/workflow"), replicated());
    ASSERT_TRUE(wf) << wf.error().to_string();
    EXPECT_EQ(redex->replication_runtime_count(), 1u);

    // A reopen without a replication config takes the first open's.
    auto omitted = redex->open_file(name("cortex/workflow"), {});
    ASSERT_TRUE(omitted) << omitted.error().to_string();
    EXPECT_EQ(*omitted, *wf);
    EXPECT_TRUE((*omitted)->config().replication);
    ReplicationConfig slower = one_copy();
    slower.heartbeat_ms = 600;
    auto different = redex->open_file(name("cortex/workflow"), replicated(slower));
    ASSERT_FALSE(different);
    EXPECT_EQ(different.error().to_string(),
              "channel error: reopen of 'cortex/workflow' supplied a replication config different from the original");
    auto specified = redex->open_file(name("cortex/tasks"), replicated());
    ASSERT_FALSE(specified);
    EXPECT_EQ(specified.error().to_string(),
              "channel error: reopen of 'cortex/tasks' specified a replication config; "
              "the original opened without replication");
    auto same = redex->open_file(name("cortex/workflow"), replicated());
    ASSERT_TRUE(same);
    EXPECT_EQ(same->get(), wf->get());
    ReplicationConfig bad;
    bad.factor = 0;
    auto invalid = redex->open_file(name("cortex/workflow"), replicated(bad));
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().to_string(),
              "channel error: replication config invalid: replication factor 0 below minimum 1");

    // The registered record: config, members of a Pinned placement, metrics label, a live task.
    ReplicationConfig pinned;
    pinned.placement = {PlacementStrategy::Kind::Pinned, {9, 4, 7}};
    ASSERT_TRUE(redex->open_file(name("pinned/x"), replicated(pinned)));
    auto handle = wiring->runtimes->get(replication_channel_id("pinned/x"));
    ASSERT_TRUE(handle);
    EXPECT_EQ((*handle)->members, (std::vector<uint64_t>{9, 4, 7}));
    EXPECT_EQ((*handle)->config, pinned);
    EXPECT_EQ((*handle)->channel, "pinned/x");
    EXPECT_FALSE((*handle)->task.is_finished());
    EXPECT_EQ(redex->replication_runtime_count(), 2u);
    const std::string text = redex->replication_prometheus_text();
    EXPECT_NE(text.find("dataforts_leader_changes_total{channel=\"cortex/workflow\"} 0\n"), std::string::npos);
    EXPECT_NE(text.find("dataforts_leader_changes_total{channel=\"pinned/x\"} 0\n"), std::string::npos);
    EXPECT_EQ(text.find("role="), std::string::npos);  // both lags start absent
}

TEST_F(RedexManager, ValidateTableThroughOpen) {
    auto redex = Redex::create(options());
    redex->enable_replication(node());
    auto with = [](auto edit) {
        ReplicationConfig r = one_copy();
        edit(r);
        return r;
    };
    struct Case {
        ReplicationConfig config;
        const char* error;  // nullptr: accepted
    };
    std::vector<uint64_t> seventeen(17);
    for (uint64_t i = 0; i < 17; ++i) seventeen[i] = i + 1;
    const Case cases[] = {
        {with([](auto& r) { r.factor = 0; }), "replication factor 0 below minimum 1"},
        {with([](auto& r) { r.factor = 17; }), "replication factor 17 above maximum 16"},
        {with([](auto& r) { r.heartbeat_ms = 99; }), "heartbeat_ms 99 below minimum 100 ms"},
        {with([](auto& r) { r.heartbeat_ms = 300001; }), "heartbeat_ms 300001 above maximum 300000 ms"},
        {with([](auto& r) { r.heartbeat_ms = 100; }), nullptr},
        {with([](auto& r) { r.heartbeat_ms = 300000; }), nullptr},
        {with([](auto& r) { r.replication_budget_fraction = 1.0f; }), nullptr},
        {with([](auto& r) { r.replication_budget_fraction = 0.0f; }),
         "replication_budget_fraction 0 outside (0.0, 1.0] or non-finite"},
        {with([](auto& r) { r.replication_budget_fraction = 1.1f; }),
         "replication_budget_fraction 1.1 outside (0.0, 1.0] or non-finite"},
        {with([](auto& r) { r.background_fraction = 0.0f; }), nullptr},
        {with([](auto& r) { r.background_fraction = -0.0f; }), nullptr},
        {with([](auto& r) { r.background_fraction = 1.0f; }), "background_fraction 1 outside [0.0, 1.0) or non-finite"},
        {with([](auto& r) {
             r.placement = {PlacementStrategy::Kind::Pinned, {}};
         }),
         "PlacementStrategy::Pinned must list at least one NodeId"},
        {with([&](auto& r) {
             r.placement = {PlacementStrategy::Kind::Pinned, seventeen};
         }),
         "PlacementStrategy::Pinned has 17 nodes; ceiling is 16"},
        {with([](auto& r) {
             r.placement = {PlacementStrategy::Kind::Pinned, {5, 3, 5}};
         }),
         "PlacementStrategy::Pinned contains duplicate NodeId 0x5"},
        {with([](auto& r) {
             r.placement = {PlacementStrategy::Kind::Pinned, {1, 2}};
             r.leader_pinned = 9;
         }),
         "leader_pinned 0x9 is not in the PlacementStrategy::Pinned set"},
        {with([](auto& r) { r.leader_pinned = 9; }), nullptr},  // ignored outside Pinned
    };
    int i = 0;
    for (const auto& c : cases) {
        auto r = redex->open_file(name(fmt::format("v/{}", i++)), replicated(c.config));
        if (!c.error) {
            EXPECT_TRUE(r) << r.error().to_string();
        } else {
            ASSERT_FALSE(r) << c.error;
            EXPECT_EQ(r.error().to_string(), std::string("channel error: replication config invalid: ") + c.error);
        }
    }
}

TEST_F(RedexManager, LabelsStopAt1024ThenOverflow) {
    auto redex = Redex::create(options());
    redex->enable_replication(node());
    for (int i = 0; i < 1026; ++i) ASSERT_TRUE(redex->open_file(name(fmt::format("c/{:04}", i)), replicated()));
    EXPECT_EQ(redex->replication_runtime_count(), 1026u);
    auto wiring = redex->replication_wiring();
    EXPECT_EQ(wiring->metrics->size(), 1025u);
    const auto overflow = wiring->metrics->get(std::string(kOverflowLabel));
    ASSERT_TRUE(overflow);
    // The last two channels share the overflow record; the first ones keep their own.
    auto last = wiring->runtimes->get(replication_channel_id("c/1025"));
    auto before = wiring->runtimes->get(replication_channel_id("c/1024"));
    auto first = wiring->runtimes->get(replication_channel_id("c/0000"));
    EXPECT_EQ((*last)->metrics, *overflow);
    EXPECT_EQ((*before)->metrics, *overflow);
    EXPECT_NE((*first)->metrics, *overflow);
    EXPECT_EQ(wiring->metrics->get(std::string("c/0000")), (*first)->metrics);

    // One series per label: 1025 lines per counter, none twice.
    const std::string text = redex->replication_prometheus_text();
    size_t lines = 0;
    for (size_t p = text.find("dataforts_leader_changes_total{"); p != std::string::npos;
         p = text.find("dataforts_leader_changes_total{", p + 1))
        ++lines;
    EXPECT_EQ(lines, 1025u);
    EXPECT_NE(text.find("dataforts_leader_changes_total{channel=\"__overflow__\"} 0\n"), std::string::npos);
}

TEST_F(RedexManager, PlainThreadsUseTheProcessWideRuntime) {
    auto redex = Redex::create();
    EXPECT_EQ(redex->runtime().core(), redex_runtime().core());
    redex->enable_replication(node());
    std::shared_ptr<RedexFile> file;
    std::thread([&] {
        auto f = redex->open_file(name("plain/x"), replicated());
        if (f) file = *f;
    }).join();
    ASSERT_TRUE(file);
    auto handle = redex->replication_wiring()->runtimes->get(replication_channel_id("plain/x"));
    ASSERT_TRUE(handle);
    EXPECT_FALSE((*handle)->task.is_finished());
    (*handle)->offer_stop();
    EXPECT_TRUE(zere::node::test::eventually([&] { return (*handle)->task.is_finished(); }));
}

}  // namespace
}  // namespace qel::redex
