// The folds themselves: the expiry sweep (batches, boundaries, group and posting upkeep, one
// notification), the sweeper task on a manual clock and its end with the fold, the capability
// index's postings and purge, topology entry lifetimes and the peer view cache.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "zere/folds/folds.hpp"
#include "zere/folds/sweeper.hpp"

namespace qel::zere::folds {
namespace {

using namespace std::chrono_literals;
constexpr uint64_t kSec = 1'000'000'000ULL;

std::shared_ptr<rt::Runtime> make_runtime() {
    rt::RuntimeOptions o;
    o.worker_threads = 2;
    o.thread_name = "qel-folds-test";
    return std::move(*rt::Runtime::create(std::move(o)));
}

CapabilityIndexEntry cap_record(uint64_t node, uint64_t key, uint64_t seq, std::optional<uint32_t> ttl,
                                std::vector<std::string> tags = {"software.model.0.id=llama", "gpu"}) {
    CapabilityIndexEntry r;
    r.envelope.kind = 1;
    r.envelope.node_id = node;
    r.envelope.seq = seq;
    r.envelope.ttl_secs = ttl;
    r.payload.key = key;
    r.payload.tags = std::move(tags);
    r.payload.region = "eu";
    r.payload.hardware = HardwareSummary{"nvidia", 1, {}, {}};
    return r;
}

// Waits (bounded, in real time) for the fold's watch to move past `seen`.
bool wait_watch_past(rt::Runtime& runtime, const FoldWatch& watch, uint64_t seen) {
    auto rx = watch.subscribe();
    if (watch.value() > seen) return true;
    auto waited = rt::block_on(runtime, rt::timeout(5s, rx.changed()));
    return waited.has_value() && waited->has_value() && watch.value() > seen;
}

TEST(FoldSweep, ThreeThousandDueEntriesGoIn1024_1024_952WithOneNotification) {
    auto clock = std::make_shared<rt::ManualClock>();
    auto fold = make_fold<CapabilityState, TagPostings>(nullptr, clock);
    for (uint64_t i = 0; i < 3000; ++i)
        ASSERT_TRUE(CapabilityIndex::upsert(*fold, cap_record(i % 7 + 1, i, 1, 0)).has_value());
    // One more that expires a nanosecond after the sweep's now stays.
    clock->advance(1ns);
    ASSERT_TRUE(CapabilityIndex::upsert(*fold, cap_record(99, 0, 1, 0)).has_value());
    const uint64_t watch_before = fold->watch().value();
    const uint64_t now = clock->monotonic_ns() - 1;

    const auto& p = fold->parts();
    auto report = sweep_expired(*p.state, *p.aux, *p.counters, p.sink.get(), p.watch.get(), now);
    EXPECT_EQ(report.batches, (std::vector<size_t>{1024, 1024, 952}));
    EXPECT_EQ(report.removed, 3000u);
    EXPECT_EQ(fold->watch().value(), watch_before + 1);
    EXPECT_EQ(fold->counters().expired.load(), 3000u);
    EXPECT_EQ(fold->counters().live.load(), 1u);
    {
        std::shared_lock lock(fold->state().mu);
        EXPECT_EQ(fold->state().entries.size(), 1u);
        ASSERT_EQ(fold->state().groups.size(), 1u);  // the seven emptied groups are gone
        EXPECT_TRUE(fold->state().groups.contains(99));
    }
    {
        std::shared_lock lock(fold->aux().mu);
        const auto& tags = fold->aux().data.by_tag;
        ASSERT_TRUE(tags.contains("gpu"));
        EXPECT_EQ(tags.at("gpu").size(), 1u);  // only the survivor's postings are left
        EXPECT_EQ(fold->aux().data.by_derived.at("model:llama").size(), 1u);
    }

    // A sweep that removes nothing leaves the watch and the counters alone; the entry due at the
    // sweep's own now goes.
    auto idle = sweep_expired(*p.state, *p.aux, *p.counters, p.sink.get(), p.watch.get(), now);
    EXPECT_EQ(idle.removed, 0u);
    EXPECT_EQ(fold->watch().value(), watch_before + 1);
    auto last = sweep_expired(*p.state, *p.aux, *p.counters, p.sink.get(), p.watch.get(), now + 1);
    EXPECT_EQ(last.batches, (std::vector<size_t>{1}));
    EXPECT_EQ(fold->size(), 0u);
    std::shared_lock lock(fold->aux().mu);
    EXPECT_TRUE(fold->aux().data.empty());
}

TEST(FoldSweep, TheTaskSweepsOnTheNodeClockAndEndsWithItsFold) {
    auto runtime = make_runtime();
    auto clock = std::make_shared<rt::ManualClock>();
    const rt::RuntimeHandle handle = runtime->handle();
    auto fold = make_fold<CapabilityState, TagPostings>(&handle, clock);
    ASSERT_TRUE(clock->wait_for_sleepers(1, 5s));  // the first tick ran at once; the task waits for the next

    ASSERT_TRUE(CapabilityIndex::upsert(*fold, cap_record(1, 0, 1, 1)).has_value());   // due in 1 s
    ASSERT_TRUE(CapabilityIndex::upsert(*fold, cap_record(2, 0, 1, {})).has_value());  // due in 60 s
    const uint64_t seen = fold->watch().value();
    clock->advance(500ms);  // a tick that finds nothing due
    clock->advance(500ms);
    ASSERT_TRUE(wait_watch_past(*runtime, fold->watch(), seen));
    EXPECT_EQ(fold->size(), 1u);
    EXPECT_EQ(fold->counters().expired.load(), 1u);

    // Releasing the last handle aborts the task. Released once the task sleeps again: released while
    // it still finishes its tick, it ends by itself at once (as the next test shows), not cancelled.
    ASSERT_TRUE(clock->wait_for_sleepers(1, 5s));
    rt::JoinHandle<void> task = fold->expiry_task();
    fold.reset();
    auto end = task.join_blocking();
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(end.error().is_cancelled());
    EXPECT_EQ(clock->sleepers(), 0u);
}

TEST(FoldSweep, ASweeperWhoseFoldIsGoneEndsAtItsNextTick) {
    auto runtime = make_runtime();
    auto clock = std::make_shared<rt::ManualClock>();
    rt::JoinHandle<void> task;
    {
        FoldParts<TopologyState64, IslandAux> parts;
        task = spawn_expiry_sweeper(runtime->handle(), parts, clock);
        ASSERT_TRUE(clock->wait_for_sleepers(1, 5s));
    }
    EXPECT_FALSE(task.is_finished());
    clock->advance(500ms);
    EXPECT_TRUE(task.join_blocking().has_value());  // ended by itself, not cancelled
}

TEST(Folds, BuildStartsThreeSweepersAndReleaseCancelsThem) {
    auto runtime = make_runtime();
    auto clock = std::make_shared<rt::ManualClock>();
    auto folds = build_folds(runtime->handle(), clock);
    ASSERT_TRUE(clock->wait_for_sleepers(3, 5s));
    std::vector<rt::JoinHandle<void>> tasks = {folds->capability_index->expiry_task(),
                                               folds->reservation_fold->expiry_task(),
                                               folds->topology_fold->expiry_task()};
    std::weak_ptr<FoldCounters> counters = folds->capability_index->parts().counters;
    folds.reset();
    for (auto& t : tasks) {
        auto r = t.join_blocking();
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().is_cancelled());
    }
    EXPECT_TRUE(counters.expired());
    EXPECT_EQ(clock->sleepers(), 0u);
}

TEST(CapabilityIndexTest, DerivedKeysFollowTheTagGrammar) {
    struct Case {
        std::vector<std::string> tags;
        std::optional<HardwareSummary> hw;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {{"software.model.0.id=llama"}, {}, {"model:llama"}},
        {{"software.model.0.name=llama", "hardware.model.0.id=llama", "model.0.id=x"}, {}, {}},
        {{"software.tool.t1.tool_id:search", "software.tool.t1.x.tool_id=search"}, {}, {"tool:search"}},
        {{"software.model.a.id=m", "software.model.b.id=m", "software.model.c.id"}, {}, {"model:m", "model:"}},
        {{}, HardwareSummary{"nvidia", 0, {}, {}}, {"gpu:present", "gpu:vendor:nvidia"}},
        {{}, HardwareSummary{{}, 2, {}, {}}, {"gpu:present"}},
        {{}, HardwareSummary{{}, 0, 16, {}}, {}},
    };
    for (const auto& c : cases) {
        CapabilityRecord r;
        r.tags = c.tags;
        r.hardware = c.hw;
        EXPECT_EQ(derived_keys(r), c.want) << (c.tags.empty() ? std::string("hw") : c.tags[0]);
    }
}

TEST(CapabilityIndexTest, UpdatesMovePostingsAndPurgeRemovesAPublisher) {
    auto clock = std::make_shared<rt::ManualClock>();
    auto fold = make_fold<CapabilityState, TagPostings>(nullptr, clock);
    ASSERT_EQ(CapabilityIndex::upsert(*fold, cap_record(5, 0, 1, {}, {"a", "b"})).value(), FoldApplyOutcome::Inserted);
    ASSERT_EQ(CapabilityIndex::upsert(*fold, cap_record(5, 1, 1, {}, {"a"})).value(), FoldApplyOutcome::Inserted);
    ASSERT_EQ(CapabilityIndex::upsert(*fold, cap_record(6, 0, 1, {}, {"a"})).value(), FoldApplyOutcome::Inserted);
    EXPECT_EQ(CapabilityIndex::upsert(*fold, cap_record(5, 0, 1, {}, {"z"})).value(), FoldApplyOutcome::Ignored);
    clock->advance(10s);
    // A newer seq with one tag changed: "b" loses its only key and leaves the map; "c" appears.
    ASSERT_EQ(CapabilityIndex::upsert(*fold, cap_record(5, 0, 2, 5, {"a", "c"})).value(), FoldApplyOutcome::Updated);
    auto five = CapabilityIndex::entries_of(*fold, 5);
    ASSERT_EQ(five.size(), 2u);
    EXPECT_EQ(five[0].inserted_at_ns, clock->monotonic_ns());
    EXPECT_EQ(five[0].expires_at_ns, clock->monotonic_ns() + 5 * kSec);
    {
        std::shared_lock lock(fold->aux().mu);
        const auto& tags = fold->aux().data.by_tag;
        EXPECT_FALSE(tags.contains("b"));
        EXPECT_EQ(tags.at("c").size(), 1u);
        EXPECT_EQ(tags.at("a").size(), 3u);
    }
    const uint64_t watch = fold->watch().value();
    EXPECT_EQ(CapabilityIndex::purge_publisher(*fold, 5), 2u);
    EXPECT_EQ(CapabilityIndex::purge_publisher(*fold, 5), 0u);
    EXPECT_EQ(fold->watch().value(), watch + 1);
    EXPECT_EQ(fold->counters().purged.load(), 2u);
    EXPECT_EQ(fold->counters().live.load(), 1u);
    std::shared_lock lock(fold->aux().mu);
    EXPECT_EQ(fold->aux().data.by_tag.at("a").size(), 1u);
    EXPECT_FALSE(fold->aux().data.by_tag.contains("c"));
    EXPECT_EQ(fold->aux().data.by_class.at(0).size(), 1u);
}

TEST(IslandTopologyEntryTest, LifetimeFromTtlWithThirtySecondsByDefaultAndNoOverflow) {
    auto clock = std::make_shared<rt::ManualClock>();
    FoldRecord<IslandTopology> r;
    r.envelope.kind = 4;
    r.envelope.node_id = 258;
    r.envelope.seq = 3;
    r.payload = IslandTopology{7, {1}, 258, {"gpu"}, 0.25f, 10};
    r.signature.assign(64, 9);

    auto a = IslandTopologyEntry::make(FoldRecord<IslandTopology>(r), *clock);
    EXPECT_EQ(a.applied_at_ns, clock->monotonic_ns());
    EXPECT_EQ(a.expires_at_ns, a.applied_at_ns + 30 * kSec);
    EXPECT_EQ(a.topology, r.payload);
    EXPECT_EQ(a.publisher, 258u);
    EXPECT_EQ(a.generation, 3u);

    clock->advance(2s);
    r.envelope.ttl_secs = 0;
    auto b = IslandTopologyEntry::make(FoldRecord<IslandTopology>(r), *clock);
    EXPECT_EQ(b.applied_at_ns, a.applied_at_ns + 2 * kSec);
    EXPECT_EQ(b.expires_at_ns, b.applied_at_ns);

    auto late = std::make_shared<rt::ManualClock>(UINT64_MAX - 10 * kSec);
    r.envelope.ttl_secs = 300;
    auto c = IslandTopologyEntry::make(FoldRecord<IslandTopology>(r), *late);
    EXPECT_EQ(c.expires_at_ns, c.applied_at_ns);
    r.envelope.ttl_secs = 5;
    EXPECT_EQ(IslandTopologyEntry::make(FoldRecord<IslandTopology>(r), *late).expires_at_ns,
              late->monotonic_ns() + 5 * kSec);
}

TEST(PeerViewCacheTest, HoldsAtMost256AndRederivesAfterAnIndexChange) {
    auto clock = std::make_shared<rt::ManualClock>();
    auto fold = make_fold<CapabilityState, TagPostings>(nullptr, clock);
    PeerViewCache cache;
    for (uint64_t id = 1; id <= 257; ++id) (void)cache.view(*fold, id);
    EXPECT_EQ(cache.size(), 256u);
    EXPECT_FALSE(cache.contains(1));
    EXPECT_TRUE(cache.contains(257));

    auto empty = cache.view(*fold, 42);
    EXPECT_TRUE(empty->entries.empty());
    EXPECT_EQ(cache.view(*fold, 42), empty);  // unchanged index: the same view
    ASSERT_TRUE(CapabilityIndex::upsert(*fold, cap_record(42, 0, 1, {})).has_value());
    auto fresh = cache.view(*fold, 42);
    EXPECT_NE(fresh, empty);
    ASSERT_EQ(fresh->entries.size(), 1u);
    EXPECT_EQ(fresh->entries[0].publisher, 42u);
}

}  // namespace
}  // namespace qel::zere::folds
