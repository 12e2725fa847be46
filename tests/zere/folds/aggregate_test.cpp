// Aggregation and capacity ranking over a capability fold: bucket keys of every grouping, tag stems and
// numbers, the six aggregations with saturation, the ranking's filters, order and limit, and the
// refusal of a regex matcher before any entry is read.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/node_clock.hpp"
#include "zere/capability/matcher.hpp"
#include "zere/folds/aggregate.hpp"
#include "zere/folds/capacity.hpp"
#include "zere/folds/sweeper.hpp"

namespace qel::zere::folds {
namespace {

using capability::TagAxis;

struct AggNode {
    uint64_t id = 1;
    std::vector<std::string> tags;
    std::optional<std::string> region;
    CapabilityEntryState state = CapabilityEntryState::Idle;
    uint64_t cls = 0;
};

struct AggFixture {
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<CapabilityFold> fold = make_fold<CapabilityState, TagPostings>(nullptr, clock);

    void add(const AggNode& n) {
        CapabilityIndexEntry r;
        r.envelope.kind = kCapabilityRecordKind;
        r.envelope.node_id = n.id;
        r.envelope.seq = 1;
        r.envelope.ttl_secs = 3600;
        r.payload.key = n.cls;
        r.payload.tags = n.tags;
        r.payload.region = n.region;
        r.payload.capability_class = static_cast<uint8_t>(n.state);
        auto applied = CapabilityIndex::upsert(*fold, std::move(r));
        ASSERT_TRUE(applied.has_value());
        ASSERT_EQ(*applied, FoldApplyOutcome::Inserted);
    }

    std::vector<AggregateRow> run(const GroupBy& g, const Aggregation& a, const TagMatcher* m = nullptr) {
        auto rows = aggregate(*fold, m, g, a);
        EXPECT_TRUE(rows.has_value());
        return rows ? *rows : std::vector<AggregateRow>{};
    }
    std::vector<CapacityRow> rank(const CapacityQuery& q, const RttLookup* rtt = nullptr) {
        auto rows = capacity_ranking(*fold, q, rtt);
        EXPECT_TRUE(rows.has_value());
        return rows ? *rows : std::vector<CapacityRow>{};
    }
};

IndexedEntry agg_entry_of(const AggNode& n) {
    IndexedEntry e;
    e.content.key = n.cls;
    e.content.tags = n.tags;
    e.content.region = n.region;
    e.content.capability_class = static_cast<uint8_t>(n.state);
    e.publisher = n.id;
    return e;
}

TEST(FoldAggregate, KeysOfEveryGrouping) {
    struct Case {
        GroupBy group;
        AggNode node;
        std::vector<std::string> keys;
    };
    const std::vector<std::string> gpu_tags = {
        "hardware.gpu",    "hardware.gpu.vendor=nvidia", "hardware.gpu.vram_gb=24", "hardware.gpux",
        "hardware.gpu.=x", "hardware.gpu.vendor:amd",    "hardware.gpu.a.b",        "hardware.gpu.c:1"};
    const std::vector<Case> cases = {
        {{GroupBy::Class{}}, {.id = 9, .cls = 0}, {"0x0"}},
        {{GroupBy::Class{}}, {.id = 9, .cls = 0xABCDEF0123}, {"0xabcdef0123"}},
        {{GroupBy::Publisher{}}, {.id = 255}, {"0xff"}},
        {{GroupBy::Publisher{}}, {.id = UINT64_MAX}, {"0xffffffffffffffff"}},
        {{GroupBy::State{}}, {.state = CapabilityEntryState::Idle}, {"idle"}},
        {{GroupBy::State{}}, {.state = CapabilityEntryState::Busy}, {"busy"}},
        {{GroupBy::State{}}, {.state = CapabilityEntryState::Reserved}, {"reserved"}},
        {{GroupBy::State{}}, {.state = CapabilityEntryState::Faulty}, {"faulty"}},
        {{GroupBy::Region{}}, {.region = std::nullopt}, {"(none)"}},
        {{GroupBy::Region{}}, {.region = ""}, {""}},
        {{GroupBy::Region{}}, {.region = "eu-west"}, {"eu-west"}},
        {{GroupBy::TagStem{"hardware.gpu"}}, {.tags = gpu_tags}, {"(present)", "a", "c", "vendor", "vram_gb"}},
        {{GroupBy::TagStem{"hardware.gpu"}}, {.tags = {"hardware.gpux", "software.gpu"}}, {}},
        {{GroupBy::TagStem{""}}, {.tags = {"", ".x=1", "a"}}, {"(present)", "x"}},
        {{GroupBy::TagValue{TagAxis::Hardware, "gpu.vendor"}}, {.tags = gpu_tags}, {"amd", "nvidia"}},
        {{GroupBy::TagValue{TagAxis::Hardware, "gpu.vendor"}},
         {.tags = {"hardware.gpu.vendor=b", "hardware.gpu.vendor=a", "hardware.gpu.vendor:b", "hardware.gpu.vendor="}},
         {"", "a", "b"}},
        {{GroupBy::TagValue{TagAxis::Software, "gpu.vendor"}}, {.tags = gpu_tags}, {}},
        {{GroupBy::TagValue{TagAxis::Hardware, "gpu"}}, {.tags = {"hardware.gpu", "hardware.gpu.vendor=x"}}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(keys_for(c.group, agg_entry_of(c.node), c.node.id), c.keys);
    }
}

// The view reader answers as the full tag parser does, on texts built to sit on every boundary.
TEST(FoldAggregate, TagValueViewAgreesWithTheParser) {
    const std::vector<std::string> tags = {"",
                                           "hardware",
                                           "hardware.",
                                           "hardware.gpu",
                                           "hardware.gpu=",
                                           "hardware.gpu=1",
                                           "hardware.gpu:1",
                                           "hardware.gpu.vendor=nvidia",
                                           "hardware.gpu.vendor:amd",
                                           "hardware.gpu.vendorx=1",
                                           "hardware.gpu=a=b",
                                           "hardware.=v",
                                           "hardware.gpu:a:b",
                                           "software.gpu=1",
                                           "Hardware.gpu=1",
                                           "scope:region:eu",
                                           "heat:x",
                                           "dataforts:blob=1",
                                           "dataforts.blob=1",
                                           "gpu",
                                           "hardware.gpu.vendor",
                                           "devices.cam.kind:usb=2"};
    const std::vector<std::pair<TagAxis, std::string>> queries = {
        {TagAxis::Hardware, "gpu"},   {TagAxis::Hardware, "gpu.vendor"}, {TagAxis::Hardware, ""},
        {TagAxis::Hardware, "gpu=a"}, {TagAxis::Dataforts, "blob"},      {TagAxis::Devices, "cam.kind"},
        {TagAxis::Software, "gpu"}};
    for (const auto& tag : tags) {
        for (const auto& [axis, key] : queries) {
            const auto full = capability::tag_axis_value(tag, axis, key);
            const auto view = tag_value_view(tag, axis, key);
            const auto probed = AxisKeyProbe(axis, key).value_of(tag);
            ASSERT_EQ(full.has_value(), view.has_value()) << tag << " / " << key;
            ASSERT_EQ(full.has_value(), probed.has_value()) << tag << " / " << key;
            if (full) {
                EXPECT_EQ(*full, *view) << tag;
                EXPECT_EQ(*full, *probed) << tag;
            }
        }
    }
}

TEST(FoldAggregate, TagNumbers) {
    const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {{"0", 0},
                                                                                {"64", 64},
                                                                                {"+16", 16},
                                                                                {"007", 7},
                                                                                {"18446744073709551615", UINT64_MAX},
                                                                                {"18446744073709551616", std::nullopt},
                                                                                {"", std::nullopt},
                                                                                {"+", std::nullopt},
                                                                                {"-8", std::nullopt},
                                                                                {"++1", std::nullopt},
                                                                                {" 1", std::nullopt},
                                                                                {"1 ", std::nullopt},
                                                                                {"1.5", std::nullopt},
                                                                                {"1e3", std::nullopt},
                                                                                {"0x10", std::nullopt}};
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_tag_number(text), expected) << text;
}

TEST(FoldAggregate, RowsPerAggregation) {
    AggFixture f;
    f.add({.id = 1,
           .tags = {"hardware.gpu.vendor=nvidia", "hardware.memory_gb=64", "hardware.memory_gb=+16",
                    "hardware.memory_gb=-8", "hardware.memory_gb=1.5"},
           .region = "eu-west"});
    f.add({.id = 2,
           .tags = {"hardware.gpu.vendor=nvidia", "hardware.memory_gb=32"},
           .region = "eu-west",
           .state = CapabilityEntryState::Faulty});
    f.add({.id = 2, .tags = {"hardware.gpu.vendor:amd", "hardware.memory_gb=oops"}, .region = "us-east", .cls = 5});
    f.add({.id = 3, .tags = {"software.os=linux"}});

    const GroupBy vendor{GroupBy::TagValue{TagAxis::Hardware, "gpu.vendor"}};
    EXPECT_EQ(f.run(vendor, {Aggregation::Count{}}),
              (std::vector<AggregateRow>{{"amd", 1}, {"nvidia", 2}}));  // the entry without a vendor counts nowhere
    const GroupBy region{GroupBy::Region{}};
    EXPECT_EQ(f.run(region, {Aggregation::Count{}}),
              (std::vector<AggregateRow>{{"(none)", 1}, {"eu-west", 2}, {"us-east", 1}}));
    EXPECT_EQ(f.run(region, {Aggregation::SumNumericTag{"hardware.memory_gb"}}),
              (std::vector<AggregateRow>{{"(none)", 0}, {"eu-west", 112}, {"us-east", 0}}));
    EXPECT_EQ(f.run(region, {Aggregation::MinNumericTag{"hardware.memory_gb"}}),
              (std::vector<AggregateRow>{{"(none)", 0}, {"eu-west", 16}, {"us-east", 0}}));
    EXPECT_EQ(f.run(region, {Aggregation::MaxNumericTag{"hardware.memory_gb"}}),
              (std::vector<AggregateRow>{{"(none)", 0}, {"eu-west", 64}, {"us-east", 0}}));
    // No axis word: the buckets stay, every number is 0.
    EXPECT_EQ(f.run(region, {Aggregation::SumNumericTag{"memory_gb"}}),
              (std::vector<AggregateRow>{{"(none)", 0}, {"eu-west", 0}, {"us-east", 0}}));
    EXPECT_EQ(f.run({GroupBy::State{}}, {Aggregation::DistinctPublishers{}}),
              (std::vector<AggregateRow>{{"faulty", 1}, {"idle", 3}}));
    // AggNode 2 in two buckets counts once in each.
    EXPECT_EQ(f.run({GroupBy::Class{}}, {Aggregation::DistinctPublishers{}}),
              (std::vector<AggregateRow>{{"0x0", 3}, {"0x5", 1}}));
    EXPECT_EQ(f.run(region, {Aggregation::DistinctValues{TagAxis::Hardware, "gpu.vendor"}}),
              (std::vector<AggregateRow>{{"(none)", 0}, {"eu-west", 1}, {"us-east", 1}}));

    const TagMatcher nvidia{TagMatcher::Exact{"hardware.gpu.vendor=nvidia"}};
    EXPECT_EQ(f.run(region, {Aggregation::Count{}}, &nvidia), (std::vector<AggregateRow>{{"eu-west", 2}}));
    const TagMatcher none{TagMatcher::Prefix{"nothing"}};
    EXPECT_TRUE(f.run(region, {Aggregation::Count{}}, &none).empty());
    AggFixture empty;
    EXPECT_TRUE(empty.run(region, {Aggregation::Count{}}).empty());
}

TEST(FoldAggregate, SumsSaturate) {
    AggFixture f;
    f.add({.id = 1, .tags = {"hardware.n=18446744073709551615", "hardware.n=18446744073709551615"}});
    f.add({.id = 2, .tags = {"hardware.n=1"}});
    EXPECT_EQ(f.run({GroupBy::Class{}}, {Aggregation::SumNumericTag{"hardware.n"}}),
              (std::vector<AggregateRow>{{"0x0", UINT64_MAX}}));
    EXPECT_EQ(f.run({GroupBy::Class{}}, {Aggregation::MinNumericTag{"hardware.n"}}),
              (std::vector<AggregateRow>{{"0x0", 1}}));
}

TEST(FoldAggregate, RegexFailsBeforeAnyEntryIsRead) {
    AggFixture f;
    f.add({.id = 1, .tags = {"gpu"}});
    const TagMatcher regex{TagMatcher::Regex{"^gpu"}};
    // The index lock held for writing: a call that read entries would block, one that fails first returns.
    std::unique_lock hold(f.fold->state().mu);
    auto rows = aggregate(*f.fold, &regex, {GroupBy::Class{}}, {Aggregation::Count{}});
    ASSERT_FALSE(rows.has_value());
    EXPECT_NE(rows.error().message.find("\"^gpu\""), std::string::npos) << rows.error().message;
    CapacityQuery q;
    q.matcher = regex;
    auto ranked = capacity_ranking(*f.fold, q, nullptr);
    ASSERT_FALSE(ranked.has_value());
    EXPECT_EQ(ranked.error(), rows.error());
}

TEST(FoldCapacity, StatesFaultsAndSums) {
    AggFixture f;
    f.add({.id = 1, .tags = {"hardware.gpu_count=2", "hardware.gpu_count=3"}, .region = "eu-west"});
    f.add({.id = 2, .tags = {"hardware.gpu_count=1"}, .region = "eu-west", .state = CapabilityEntryState::Busy});
    f.add({.id = 3, .tags = {}, .region = "us-east", .state = CapabilityEntryState::Reserved});
    f.add({.id = 4, .tags = {"hardware.gpu_count=7"}, .region = "us-east"});
    f.add({.id = 5, .tags = {"hardware.gpu_count=100"}, .region = "ap-south", .state = CapabilityEntryState::Faulty});

    CapacityQuery q;
    q.group_by = {GroupBy::Region{}};
    q.sum_axis_key = "hardware.gpu_count";
    EXPECT_EQ(f.rank(q), (std::vector<CapacityRow>{{"eu-west", 1, 1, 0, 2, 6}, {"us-east", 1, 0, 1, 2, 7}}));

    q.group_by = {GroupBy::State{}};
    q.sum_axis_key = std::nullopt;
    EXPECT_EQ(f.rank(q), (std::vector<CapacityRow>{{"idle", 2, 0, 0, 2, std::nullopt},
                                                   {"busy", 0, 1, 0, 1, std::nullopt},
                                                   {"reserved", 0, 0, 1, 1, std::nullopt}}));
    // An axis key without an axis word turns summing off; one that no tag carries sums to 0.
    q.group_by = {GroupBy::Region{}};
    q.sum_axis_key = "gpu_count";
    for (const auto& row : f.rank(q)) EXPECT_EQ(row.summed_capacity, std::nullopt);
    q.sum_axis_key = "devices.none";
    for (const auto& row : f.rank(q)) EXPECT_EQ(row.summed_capacity, 0u);

    q.limit = 1;
    q.sum_axis_key = std::nullopt;
    EXPECT_EQ(f.rank(q), (std::vector<CapacityRow>{{"eu-west", 1, 1, 0, 2, std::nullopt}}));

    AggFixture faulty;
    faulty.add({.id = 1, .state = CapabilityEntryState::Faulty});
    EXPECT_TRUE(faulty.rank({.group_by = {GroupBy::State{}}}).empty());
}

TEST(FoldCapacity, RoundTripCeiling) {
    AggFixture f;
    f.add({.id = 1, .region = "a"});
    f.add({.id = 2, .region = "b"});
    f.add({.id = 3, .region = "c"});
    const RttLookup rtt = {{1, 0}, {2, 50}, {9, 1}};
    const RttLookup none;
    auto buckets = [](const std::vector<CapacityRow>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.bucket);
        return out;
    };
    struct Case {
        std::optional<uint32_t> max_rtt_ms;
        const RttLookup* lookup;
        std::vector<std::string> buckets;
    };
    const std::vector<Case> cases = {
        {std::nullopt, nullptr, {"a", "b", "c"}},
        {std::nullopt, &rtt, {"a", "b", "c"}},
        {50, nullptr, {}},
        {50, &none, {}},
        {50, &rtt, {"a", "b"}},
        {49, &rtt, {"a"}},
        {0, &rtt, {"a"}},
    };
    for (const auto& c : cases) {
        CapacityQuery q;
        q.group_by = {GroupBy::Region{}};
        q.max_rtt_ms = c.max_rtt_ms;
        EXPECT_EQ(buckets(f.rank(q, c.lookup)), c.buckets) << c.max_rtt_ms.value_or(999);
    }
}

TEST(FoldCapacity, OrderAndMatcher) {
    AggFixture f;
    f.add({.id = 1, .tags = {"gpu"}, .region = "us-east"});
    f.add({.id = 2, .tags = {"gpu"}, .region = "eu-west"});
    f.add({.id = 3, .region = "eu"});
    f.add({.id = 4, .tags = {"gpu"}, .region = "eu"});
    f.add({.id = 5, .tags = {"gpu"}, .region = "ap"});
    f.add({.id = 6, .tags = {"gpu"}, .region = "ap"});
    CapacityQuery q;
    q.group_by = {GroupBy::Region{}};
    std::vector<std::string> order;
    for (const auto& r : f.rank(q)) order.push_back(r.bucket);
    EXPECT_EQ(order, (std::vector<std::string>{"ap", "eu", "eu-west", "us-east"}));
    q.matcher = TagMatcher{TagMatcher::Exact{"gpu"}};
    q.limit = 3;
    order.clear();
    for (const auto& r : f.rank(q)) order.push_back(r.bucket);
    EXPECT_EQ(order, (std::vector<std::string>{"ap", "eu", "eu-west"}));
}

}  // namespace
}  // namespace qel::zere::folds
