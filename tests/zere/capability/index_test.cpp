// The capability index's apply rules and candidate selection, the entry an announcement becomes, the
// expiry index walk, the fold generation registry and the capability garbage collection pass.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "support/wait.hpp"
#include "zere/capability/gc_loop.hpp"
#include "zere/folds/capability_ingest.hpp"
#include "zere/folds/generations.hpp"
#include "zere/folds/sweeper.hpp"

namespace qel::zere::capability {
namespace {

using namespace std::chrono_literals;
using folds::CapabilityIndex;
using folds::FoldApplyOutcome;
using folds::FoldKey;
constexpr uint64_t kSec = 1'000'000'000ULL;

folds::CapabilityIndexEntry record(uint64_t node, uint64_t seq, std::vector<std::string> tags,
                                   std::optional<uint32_t> ttl = std::nullopt, uint64_t key = 0) {
    folds::CapabilityIndexEntry r;
    r.envelope.kind = 1;
    r.envelope.node_id = node;
    r.envelope.seq = seq;
    r.envelope.ttl_secs = ttl;
    r.payload.key = key;
    r.payload.tags = std::move(tags);
    return r;
}

struct Fixture {
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<folds::CapabilityFold> fold =
        folds::make_fold<folds::CapabilityState, folds::TagPostings>(nullptr, clock);

    const folds::IndexedEntry& entry(uint64_t node, uint64_t key = 0) const {
        return fold->state().entries.at(FoldKey{key, node});
    }
    std::vector<FoldKey> candidates(const folds::IndexClauses& c) const {
        auto set = CapabilityIndex::candidates(fold->state(), fold->aux().data, c);
        std::vector<FoldKey> out(set.keys().begin(), set.keys().end());
        std::sort(out.begin(), out.end(), [](const FoldKey& a, const FoldKey& b) {
            return a.publisher != b.publisher ? a.publisher < b.publisher : a.key < b.key;
        });
        return out;
    }
};

TEST(CapabilityIndexUpsert, GenerationRulesTtlAndPostings) {
    Fixture f;
    auto& counters = f.fold->counters();

    // Generation 0: refused with the publisher, counted, nothing stored, watch untouched.
    auto zero = CapabilityIndex::upsert(*f.fold, record(7, 0, {"a"}));
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error().to_string(), "invalid generation 0 from publisher 7");
    EXPECT_EQ(counters.ignored.load(), 1u);
    EXPECT_EQ(f.fold->size(), 0u);
    EXPECT_EQ(f.fold->watch().value(), 0u);

    // Insert without a ttl: 60 s from the apply.
    ASSERT_EQ(*CapabilityIndex::upsert(*f.fold, record(7, 5, {"a", "b"})), FoldApplyOutcome::Inserted);
    const uint64_t t0 = f.clock->monotonic_ns();
    EXPECT_EQ(f.entry(7).expires_at_ns, t0 + 60 * kSec);
    EXPECT_EQ(f.fold->watch().value(), 1u);
    const auto* posting_a = &f.fold->aux().data.by_tag.at("a");

    // The same and a smaller generation are refused without a change.
    for (uint64_t seq : {5u, 4u}) {
        EXPECT_EQ(*CapabilityIndex::upsert(*f.fold, record(7, seq, {"c"})), FoldApplyOutcome::Ignored) << seq;
        EXPECT_EQ(f.entry(7).generation, 5u);
    }
    EXPECT_EQ(counters.ignored.load(), 3u);
    EXPECT_EQ(f.fold->watch().value(), 1u);

    // A newer generation with the same index keys restamps and leaves the postings as they were.
    f.clock->advance(10s);
    ASSERT_EQ(*CapabilityIndex::upsert(*f.fold, record(7, 6, {"a", "b"}, 30)), FoldApplyOutcome::Updated);
    EXPECT_EQ(f.entry(7).inserted_at_ns, t0 + 10 * kSec);
    EXPECT_EQ(f.entry(7).expires_at_ns, t0 + 40 * kSec);
    EXPECT_EQ(&f.fold->aux().data.by_tag.at("a"), posting_a);
    EXPECT_EQ(f.fold->watch().value(), 2u);

    // One tag changed: the old posting goes with its only key, the new one gains it.
    ASSERT_EQ(*CapabilityIndex::upsert(*f.fold, record(7, 7, {"a", "c"})), FoldApplyOutcome::Updated);
    EXPECT_FALSE(f.fold->aux().data.by_tag.contains("b"));
    EXPECT_TRUE(f.fold->aux().data.by_tag.at("c").contains(FoldKey{0, 7}));
    EXPECT_TRUE(f.entry(7).parsed->tags.contains(*Tag::parse("c")));

    // ttl 0 is due at its apply and goes at the next sweep, postings with it.
    ASSERT_EQ(*CapabilityIndex::upsert(*f.fold, record(8, 1, {"z"}, 0)), FoldApplyOutcome::Inserted);
    auto swept =
        folds::sweep_expired(f.fold->state(), f.fold->aux(), counters, nullptr, nullptr, f.clock->monotonic_ns());
    EXPECT_EQ(swept.removed, 1u);
    EXPECT_FALSE(f.fold->aux().data.by_tag.contains("z"));

    // Two keys of one publisher are separate entries in one group.
    ASSERT_EQ(*CapabilityIndex::upsert(*f.fold, record(7, 1, {"x"}, {}, 9)), FoldApplyOutcome::Inserted);
    EXPECT_EQ(f.fold->state().groups.at(7).size(), 2u);
}

TEST(CapabilityIndexCandidates, ClausesSelectExactlyTheCarriers) {
    Fixture f;
    auto put = [&](uint64_t node, std::vector<std::string> tags, std::optional<std::string> region = {},
                   uint8_t cls = 0, uint64_t key = 0) {
        auto r = record(node, 1, std::move(tags), {}, key);
        r.payload.region = std::move(region);
        r.payload.capability_class = cls;
        ASSERT_TRUE(CapabilityIndex::upsert(*f.fold, std::move(r)).has_value());
    };
    put(1, {"a", "software.model.0.id=llama"}, "eu");
    put(2, {"a", "b", "software.model.0.id=qwen", "software.tool.t1.tool_id=search"}, "us", 2);
    put(3, {"b", "software.model.1.name=llama", "hardware.model.0.id=llama"});
    put(3, {"a"}, {}, 0, 5);

    using K = std::vector<FoldKey>;
    auto clauses = [](auto fill) {
        folds::IndexClauses c;
        fill(c);
        return c;
    };
    struct Row {
        const char* name;
        folds::IndexClauses c;
        K expected;
    };
    std::vector<Row> rows = {
        {"nothing: every key", {}, K{{0, 1}, {0, 2}, {0, 3}, {5, 3}}},
        {"only a key", clauses([](auto& c) { c.key = 5; }), K{{5, 3}}},
        {"one tag", clauses([](auto& c) { c.all_tags = {"a"}; }), K{{0, 1}, {0, 2}, {5, 3}}},
        {"two tags", clauses([](auto& c) {
             c.all_tags = {"a", "b"};
         }),
         K{{0, 2}}},
        {"second tag has no posting", clauses([](auto& c) {
             c.all_tags = {"a", "nope"};
         }),
         K{}},
        {"any of", clauses([](auto& c) {
             c.any_tags = {"b", "nope"};
         }),
         K{{0, 2}, {0, 3}}},
        {"model group", clauses([](auto& c) {
             c.groups = {{"model:llama", "model:qwen"}};
         }),
         K{{0, 1}, {0, 2}}},
        {"model and tool groups", clauses([](auto& c) {
             c.groups = {{"model:llama", "model:qwen"}, {"tool:search"}};
         }),
         K{{0, 2}}},
        {"an empty group is no condition", clauses([](auto& c) {
             c.groups = {{}, {"model:llama"}};
         }),
         K{{0, 1}}},
        {"region", clauses([](auto& c) { c.region = "eu"; }), K{{0, 1}}},
        {"class", clauses([](auto& c) { c.capability_class = 2; }), K{{0, 2}}},
        {"tag and region", clauses([](auto& c) {
             c.all_tags = {"a"};
             c.region = "us";
         }),
         K{{0, 2}}},
        {"tag and key", clauses([](auto& c) {
             c.all_tags = {"a"};
             c.key = 0;
         }),
         K{{0, 1}, {0, 2}}},
    };
    for (const Row& row : rows) EXPECT_EQ(f.candidates(row.c), row.expected) << row.name;

    // A single tag, region or class answers with the stored posting set itself.
    folds::IndexClauses one;
    one.all_tags = {"a"};
    auto shared = CapabilityIndex::candidates(f.fold->state(), f.fold->aux().data, one);
    EXPECT_TRUE(shared.is_shared());
    EXPECT_EQ(&shared.keys(), &f.fold->aux().data.by_tag.at("a"));
}

TEST(CapabilityIndexEntryFromAnnouncement, FieldsRegionHardwareAndEnvelope) {
    CapabilityAnnouncement a;
    a.node_id = 42;
    a.version = 0;
    a.timestamp_ns = 1999;
    a.ttl_secs = 300;
    for (const char* t : {"scope:region:eu-west", "zeta", "scope:region:ap", "software.model.0.id=llama"})
        a.capabilities.tags.insert(*Tag::parse(t));
    a.capabilities.metadata["k"] = "v";
    a.reflex_addr = *platform::SocketAddr::parse("[2001:db8::1]:4433");
    a.allowed_nodes = {5, 6};

    auto e = entry_from_announcement(a, 3);
    EXPECT_EQ(e.envelope.kind, 1);
    EXPECT_EQ(e.envelope.node_id, 42u);
    EXPECT_EQ(e.envelope.seq, 1u);  // version 0 is raised to 1
    EXPECT_EQ(e.envelope.timestamp_us, 1u);
    EXPECT_EQ(e.envelope.ttl_secs, 300u);
    EXPECT_EQ(e.signature, std::vector<uint8_t>(64, 0));
    EXPECT_EQ(e.payload.key, 0u);
    EXPECT_EQ(e.payload.capability_class, 0);
    EXPECT_EQ(e.payload.tags, (std::vector<std::string>{"scope:region:ap", "scope:region:eu-west",
                                                        "software.model.0.id=llama", "zeta"}));
    EXPECT_EQ(e.payload.region, "ap");  // the first in byte order
    EXPECT_FALSE(e.payload.hardware);   // no memory and no GPU
    EXPECT_EQ(e.payload.owner_cert_summary, 3u);
    ASSERT_TRUE(e.payload.reflex_addr);
    EXPECT_TRUE(e.payload.reflex_addr->v6);
    EXPECT_EQ(e.payload.reflex_addr->port, 4433);
    EXPECT_EQ(e.payload.reflex_addr->ip[0], 0x20);
    EXPECT_EQ(e.payload.allowed_nodes, (std::vector<uint64_t>{5, 6}));
    EXPECT_EQ(e.payload.metadata.at("k"), "v");

    struct Row {
        std::vector<const char*> tags;
        std::optional<std::string> region;
        std::optional<folds::HardwareSummary> hw;
    };
    const std::vector<Row> rows = {
        {{"scope:region:"}, std::string(), std::nullopt},
        {{"scope:regio"}, std::nullopt, std::nullopt},
        {{"hardware.gpu"}, std::nullopt, folds::HardwareSummary{"unknown", 1, std::nullopt, 0}},
        {{"hardware.memory_gb=64"}, std::nullopt, folds::HardwareSummary{std::nullopt, 0, 64, std::nullopt}},
        {{"hardware.gpu", "hardware.gpu.vendor=nvidia", "hardware.gpu.vram_gb=24", "hardware.memory_gb=8"},
         std::nullopt,
         folds::HardwareSummary{"nvidia", 1, 8, 24}},
    };
    for (const Row& row : rows) {
        CapabilityAnnouncement b;
        b.node_id = 1;
        for (const char* t : row.tags) b.capabilities.tags.insert(*Tag::parse(t));
        auto eb = entry_from_announcement(b);
        EXPECT_EQ(eb.payload.region, row.region) << row.tags.front();
        EXPECT_EQ(eb.payload.hardware, row.hw) << row.tags.front();
    }

    // Ingest puts it in the index under (0, node id), posted under its tags and derived keys.
    auto clock = std::make_shared<rt::ManualClock>();
    auto fold = folds::make_fold<folds::CapabilityState, folds::TagPostings>(nullptr, clock);
    ASSERT_EQ(*ingest_announcement(*fold, a), FoldApplyOutcome::Inserted);
    EXPECT_TRUE(fold->aux().data.by_derived.at("model:llama").contains(FoldKey{0, 42}));
    EXPECT_TRUE(fold->aux().data.by_region.at("ap").contains(FoldKey{0, 42}));
    EXPECT_EQ(fold->state().entries.at(FoldKey{0, 42}).expires_at_ns, clock->monotonic_ns() + 300 * kSec);
}

ExpiryKey ekey(uint8_t kind, uint8_t first, uint8_t second, uint8_t last) {
    ExpiryKey k;
    k.kind = kind;
    k.first.fill(first);
    k.second.fill(second);
    k.last.fill(last);
    return k;
}

TEST(ExpiryIndexTest, DrainReportsDuePayloadsOnceInKeyOrderAndDropsDueEntries) {
    ExpiryIndex<std::string> idx;
    using E = ExpiryIndex<std::string>::Entry;
    idx.put(ekey(1, 2, 0, 0), E{"b", 10, 100});
    idx.put(ekey(1, 1, 9, 9), E{"a", 10, 100});
    idx.put(ekey(0, 7, 7, 5), E{"c", 10, 20});
    idx.put(ekey(2, 0, 0, 0), E{std::nullopt, 0, 5});
    idx.put(ekey(1, 3, 0, 0), E{"later", 50, 100});
    // Kind 0 ignores the middle ids: this replaces the kind-0 entry above.
    idx.put(ekey(0, 1, 1, 5), E{"c2", 10, 20});
    EXPECT_EQ(idx.size(), 5u);

    auto due = idx.drain_due(10);
    ASSERT_EQ(due.size(), 3u);
    EXPECT_EQ(due[0].kind, 0);
    EXPECT_EQ(due[1].bytes(), ekey(1, 1, 9, 9).bytes());
    EXPECT_EQ(due[2].bytes(), ekey(1, 2, 0, 0).bytes());
    EXPECT_EQ(due[0].bytes().size(), 97u);
    // The payload-less entry past its own deadline went unreported; the others stay without payload.
    EXPECT_EQ(idx.size(), 4u);
    EXPECT_FALSE(idx.find(ekey(1, 1, 9, 9))->payload);
    EXPECT_TRUE(idx.drain_due(19).empty());  // nothing reported twice
    EXPECT_EQ(idx.drain_due(20).size(), 0u);
    EXPECT_EQ(idx.size(), 3u);  // the kind-0 entry reached its deadline
    EXPECT_EQ(idx.drain_due(100).size(), 1u);
    EXPECT_EQ(idx.size(), 0u);
}

TEST(FoldGenerationRegistryTest, CountsPerPairDistinctUnderConcurrencyAndForgetsIdlePairs) {
    auto table = std::make_shared<folds::FoldGenerationTable>();
    folds::FoldGenerationRegistry reg(table);
    const uint64_t t = 1'767'225'600'000'000ULL;
    EXPECT_EQ(reg.next(3, 9, t), 1u);
    EXPECT_EQ(reg.next(3, 9, t), 2u);
    EXPECT_EQ(reg.next(4, 9, t), 1u);

    std::vector<std::thread> threads;
    std::vector<std::vector<uint64_t>> got(4);
    for (size_t i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            for (int n = 0; n < 500; ++n) got[i].push_back(reg.next(5, 1, t));
        });
    for (auto& th : threads) th.join();
    std::vector<uint64_t> all;
    for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
    std::sort(all.begin(), all.end());
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 1);

    // Exactly an hour idle stays; a microsecond more is forgotten, and the pair starts again at 1.
    (void)reg.next(4, 9, t + 1);
    EXPECT_EQ(reg.forget_idle(t + folds::kFoldGenerationIdleUs), 0u);
    EXPECT_EQ(reg.forget_idle(t + folds::kFoldGenerationIdleUs + 1), 2u);
    EXPECT_EQ(reg.size(), 1u);
    EXPECT_EQ(reg.next(3, 9, t + folds::kFoldGenerationIdleUs + 2), 1u);
    EXPECT_EQ(reg.next(4, 9, t + folds::kFoldGenerationIdleUs + 2), 3u);
}

// An organisation capability index reduced to expiry: entries by expiry second, a generation that
// every removal advances.
class FakeOrgIndex final : public OrgCapabilityExpiry {
public:
    std::mutex mu;
    std::multimap<uint64_t, int> by_expiry;
    uint64_t generation = 1;
    std::atomic<int> passes{0};

    std::mutex& index_mutex() override { return mu; }
    uint64_t main_generation() const override { return generation; }
    size_t expire_due(uint64_t now) override {
        ++passes;
        size_t n = 0;
        while (!by_expiry.empty() && by_expiry.begin()->first <= now) {
            by_expiry.erase(by_expiry.begin());
            ++n;
        }
        if (n > 0) ++generation;
        return n;
    }
};

TEST(CapabilityGc, APassPublishesOnlyWhenEntriesExpiredAndTheLoopRunsOnItsInterval) {
    auto watch = std::make_shared<node::GenerationWatch>(1);
    auto index = std::make_shared<FakeOrgIndex>();
    index->by_expiry = {{100, 1}, {100, 2}, {200, 3}};
    EXPECT_EQ(capability_gc_pass(*watch, *index, 99), 0u);
    EXPECT_EQ(watch->version(), 0u);
    EXPECT_EQ(capability_gc_pass(*watch, *index, 100), 2u);
    EXPECT_EQ(watch->version(), 1u);
    EXPECT_EQ(watch->generation(), 2u);

    // The loop through the start slot on a manual clock: a zero interval runs every second.
    rt::RuntimeOptions o;
    o.worker_threads = 1;
    auto runtime = std::move(*rt::Runtime::create(std::move(o)));
    auto clock = std::make_shared<rt::ManualClock>(kSec, 300 * kSec);
    node::StartRegistry registry;
    ASSERT_TRUE(install_capability_gc(registry, node::Duration::from_secs(0), watch, index));
    EXPECT_FALSE(install_capability_gc(registry, node::Duration::from_secs(0), watch, index));
    auto flag = std::make_shared<std::atomic<bool>>(false);
    node::NodeShutdown shutdown(flag, std::make_shared<rt::Notify>());
    auto factory = registry.get(node::StartSlot::CapabilityGc);
    auto tasks = (*factory)(node::StartContext{shutdown, runtime->handle(), clock, nullptr});
    ASSERT_EQ(tasks.size(), 1u);
    auto handle = rt::spawn(runtime->handle(), std::move(tasks.front()));
    ASSERT_TRUE(clock->wait_for_sleepers(1, qel::test::kEventuallyBound));
    EXPECT_EQ(index->passes.load(), 2);
    clock->advance(1s);
    ASSERT_TRUE(clock->wait_for_sleepers(1, qel::test::kEventuallyBound));
    (void)qel::test::eventually([&] { return index->passes.load() >= 3; });
    EXPECT_EQ(index->passes.load(), 3);
    EXPECT_EQ(watch->generation(), 3u);  // entry 3 (due at 200 s) went at wall 301 s
    shutdown.raise();
    rt::block_on(*runtime, handle.join());
}

}  // namespace
}  // namespace qel::zere::capability
