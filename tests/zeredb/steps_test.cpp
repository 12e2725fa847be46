// Aggregates, windows and joins: their payload encodings, orders and edge cases.

#include <gtest/gtest.h>

#include <cmath>

#include "support.hpp"
#include "zeredb/aggregate.hpp"
#include "zeredb/join.hpp"
#include "zeredb/window.hpp"

namespace qel::zeredb {
namespace {

using test::hex;
using test::row;

AggregateRowPayload decoded(const ResultRow& r) {
    EXPECT_EQ(r.origin, 0u);
    EXPECT_EQ(r.seq, 0u);
    auto p = AggregateRowPayload::decode(r.payload.span());
    EXPECT_TRUE(p.has_value());
    return p.value_or(AggregateRowPayload{});
}

Rows agg(const Rows& rows, AggregateFunction fn, std::string_view field, double p = 0,
         std::optional<JoinKeyMode> group = std::nullopt) {
    auto budget = Budget::unlimited();
    auto out = aggregate_rows(rows, fn, field, p, group, budget);
    EXPECT_TRUE(out.has_value());
    return out.value_or(Rows{});
}

TEST(Aggregate, GoldenPayloads) {
    EXPECT_EQ(hex(AggregateRowPayload{std::nullopt, {AggregateFunction::Count, 3}}.encode().span()), "00 00 03");
    AggregateRowPayload sum{GroupKey{GroupKey::Kind::Origin, 5, 0}, {AggregateFunction::Sum, 0, 2.5}};
    EXPECT_EQ(hex(sum.encode().span()), "01 00 05 01 00 00 00 00 00 00 04 40");
    EXPECT_EQ(AggregateRowPayload::decode(sum.encode().span()), sum);
    auto empty = agg({}, AggregateFunction::Count, {});
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(hex(empty[0].payload.span()), "00 00 00");
    EXPECT_TRUE(agg({}, AggregateFunction::Count, {}, 0, JoinKeyMode::origin()).empty());
}

TEST(Aggregate, AbsentFieldsAndQualification) {
    const Rows none{row(1, 1, R"({"x":1})"), row(1, 2, "junk")};
    EXPECT_EQ(decoded(agg(none, AggregateFunction::Sum, "v")[0]).value.value, 0.0);
    for (auto fn :
         {AggregateFunction::Avg, AggregateFunction::Min, AggregateFunction::Max, AggregateFunction::Percentile}) {
        auto out = agg(none, fn, "v", 0.5);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(decoded(out[0]).value.value, std::nullopt) << aggregate_kind_name(fn);
    }
    EXPECT_EQ(decoded(agg(none, AggregateFunction::DistinctCount, "v")[0]).value.count, 0u);

    // Booleans count as 1 and 0, numeric strings are skipped.
    const Rows mixed{row(1, 1, R"({"v":true})"), row(1, 2, R"({"v":false})"), row(1, 3, R"({"v":"7"})"),
                     row(1, 4, R"({"v":2})")};
    auto avg = decoded(agg(mixed, AggregateFunction::Avg, "v")[0]);
    EXPECT_DOUBLE_EQ(*avg.value.value, 1.0);
    EXPECT_EQ(decoded(agg(mixed, AggregateFunction::Count, "v")[0]).value.count, 4u);

    const Rows texts{row(1, 1, R"({"v":"5"})"), row(1, 2, R"({"v":5})"), row(1, 3, R"({"v":"x"})"),
                     row(1, 4, R"({"v":"x"})")};
    EXPECT_EQ(decoded(agg(texts, AggregateFunction::DistinctCount, "v")[0]).value.count, 3u);

    // Grouped: only origins that had a numeric row make a group.
    const Rows some{row(1, 1, R"({"v":1})"), row(2, 1, R"({"w":1})"), row(3, 1, R"({"v":4})")};
    auto groups = agg(some, AggregateFunction::Sum, "v", 0, JoinKeyMode::origin());
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(decoded(groups[0]).group->origin, 1u);
    EXPECT_EQ(decoded(groups[1]).group->origin, 3u);
}

TEST(Aggregate, PercentileAndGroupOrder) {
    const Rows four{row(1, 1, R"({"v":3})"), row(1, 2, R"({"v":1})"), row(1, 3, R"({"v":4})"), row(1, 4, R"({"v":2})")};
    struct Case {
        double p;
        double want;
    } cases[] = {{0.5, 2}, {1.7, 4}, {-1, 1}, {0, 1}, {1, 4}, {NAN, 1}};
    for (auto c : cases)
        EXPECT_EQ(decoded(agg(four, AggregateFunction::Percentile, "v", c.p)[0]).value.value, c.want) << c.p;
    EXPECT_EQ(decoded(agg(four, AggregateFunction::Min, "v")[0]).value.value, 1.0);
    EXPECT_EQ(decoded(agg(four, AggregateFunction::Max, "v")[0]).value.value, 4.0);

    // Key bytes are little-endian, so origin 256 sorts first.
    const Rows origins{row(1, 1), row(2, 1), row(256, 1), row(1, 2)};
    auto by_origin = agg(origins, AggregateFunction::Count, {}, 0, JoinKeyMode::origin());
    ASSERT_EQ(by_origin.size(), 3u);
    EXPECT_EQ(decoded(by_origin[0]).group->origin, 256u);
    EXPECT_EQ(decoded(by_origin[1]).group->origin, 1u);
    EXPECT_EQ(decoded(by_origin[1]).value.count, 2u);
    EXPECT_EQ(decoded(by_origin[2]).group->origin, 2u);
    auto pairs = agg(origins, AggregateFunction::Count, {}, 0, JoinKeyMode::origin_seq());
    ASSERT_EQ(pairs.size(), 4u);
    EXPECT_EQ(decoded(pairs[0]).group, (GroupKey{GroupKey::Kind::OriginSeq, 256, 1}));
    EXPECT_EQ(decoded(pairs[1]).group, (GroupKey{GroupKey::Kind::OriginSeq, 1, 1}));
    EXPECT_EQ(decoded(pairs[2]).group, (GroupKey{GroupKey::Kind::OriginSeq, 1, 2}));
    auto by_seq = agg(origins, AggregateFunction::Count, {}, 0, JoinKeyMode::seq());
    ASSERT_EQ(by_seq.size(), 2u);
    EXPECT_EQ(decoded(by_seq[0]).group, (GroupKey{GroupKey::Kind::Seq, 0, 1}));
}

TEST(Window, BucketsAndEncoding) {
    EXPECT_EQ(hex(WindowBoundary{10, 20, {row(1, 12, "ab")}}.encode().span()), "0a 14 01 01 0c 02 61 62");
    auto budget = Budget::unlimited();
    auto out =
        window_rows({row(2, 3, "a"), row(1, 17, "b"), row(1, 12, "c"), row(1, 5, "d"), row(0, 12, "e")}, 10, budget);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 2u);
    EXPECT_EQ((*out)[0].origin, 0u);
    EXPECT_EQ((*out)[0].seq, 0u);
    EXPECT_EQ((*out)[1].seq, 10u);
    auto w0 = WindowBoundary::decode((*out)[0].payload.span());
    auto w1 = WindowBoundary::decode((*out)[1].payload.span());
    ASSERT_TRUE(w0 && w1);
    EXPECT_EQ(w0->end, 10u);
    EXPECT_EQ(w0->rows, (Rows{row(2, 3, "a"), row(1, 5, "d")}));
    EXPECT_EQ(w1->rows, (Rows{row(0, 12, "e"), row(1, 12, "c"), row(1, 17, "b")}));

    auto top = window_rows({row(1, UINT64_MAX)}, 10, budget);
    ASSERT_TRUE(top);
    EXPECT_EQ((*top)[0].seq, 18446744073709551610ULL);
    EXPECT_EQ(WindowBoundary::decode((*top)[0].payload.span())->end, UINT64_MAX);

    auto zero = window_rows({}, 0, budget);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().to_string(), "planner error: Window size must be >= 1");
    EXPECT_TRUE(window_rows({}, 10, budget)->empty());
    EXPECT_EQ(window_rows({row(1, 4), row(1, 5)}, 1, budget)->size(), 2u);
}

// Joined rows as "l<seq>|r<seq>" texts, "-" for an absent side.
std::vector<std::string> pairs_of(const Rows& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) {
        auto j = JoinedRowPayload::decode(r.payload.span());
        EXPECT_TRUE(j.has_value());
        out.push_back((j->left ? "l" + std::to_string(j->left->seq) : std::string("-")) + "|" +
                      (j->right ? "r" + std::to_string(j->right->seq) : std::string("-")));
    }
    return out;
}

TEST(Join, GoldenPayload) {
    const auto l = row(1, 2, "x");
    EXPECT_EQ(hex(encode_joined_row(&l, nullptr).payload.span()), "01 01 02 01 78 00");
}

TEST(Join, StrategiesByKinds) {
    // Left: seqs 1..4 with keys a, b, (none), c. Right: seqs 11..14 with keys b, d, (none), a.
    const Rows left{row(1, 1, R"({"k":"a"})"), row(1, 2, R"({"k":"b"})"), row(1, 3, "{}"), row(1, 4, R"({"k":"c"})")};
    const Rows right{row(2, 11, R"({"k":"b"})"), row(2, 12, R"({"k":"d"})"), row(2, 13, "{}"),
                     row(2, 14, R"({"k":"a"})")};
    using V = std::vector<std::string>;
    struct Case {
        JoinStrategy strategy;
        JoinKind kind;
        V want;
    } cases[] = {
        {JoinStrategy::HashBroadcast, JoinKind::Inner, {"l2|r11", "l1|r14"}},
        {JoinStrategy::HashBroadcast, JoinKind::LeftOuter, {"l2|r11", "l1|r14", "l4|-", "l3|-"}},
        {JoinStrategy::HashBroadcast, JoinKind::RightOuter, {"l1|r14", "l2|r11", "-|r12", "-|r13"}},
        {JoinStrategy::HashBroadcast, JoinKind::FullOuter, {"l1|r14", "l2|r11", "l3|-", "l4|-", "-|r12", "-|r13"}},
        {JoinStrategy::SortMerge, JoinKind::Inner, {"l1|r14", "l2|r11"}},
        {JoinStrategy::SortMerge, JoinKind::LeftOuter, {"l1|r14", "l2|r11", "l4|-", "l3|-"}},
        {JoinStrategy::SortMerge, JoinKind::RightOuter, {"l1|r14", "l2|r11", "-|r12", "-|r13"}},
        {JoinStrategy::SortMerge, JoinKind::FullOuter, {"l1|r14", "l2|r11", "l4|-", "l3|-", "-|r12", "-|r13"}},
    };
    for (const auto& c : cases) {
        auto budget = Budget::unlimited();
        auto out = join_rows(left, right, JoinKeyMode::named("k"), c.kind, c.strategy, budget);
        ASSERT_TRUE(out);
        EXPECT_EQ(pairs_of(*out), c.want) << join_strategy_text(c.strategy) << " " << join_kind_text(c.kind);
    }
}

TEST(Join, CrossProductsKeysAndEmptySides) {
    const Rows l3{row(1, 1, R"({"k":5})"), row(1, 2, R"({"k":5})"), row(1, 3, R"({"k":5})")};
    const Rows r2{row(2, 11, R"({"k":5})"), row(2, 12, R"({"k":5})")};
    auto budget = Budget::unlimited();
    auto hash = join_rows(l3, r2, JoinKeyMode::named("k"), JoinKind::Inner, JoinStrategy::HashBroadcast, budget);
    EXPECT_EQ(pairs_of(*hash), (std::vector<std::string>{"l1|r11", "l2|r11", "l3|r11", "l1|r12", "l2|r12", "l3|r12"}));
    auto merge = join_rows(l3, r2, JoinKeyMode::named("k"), JoinKind::Inner, JoinStrategy::SortMerge, budget);
    EXPECT_EQ(pairs_of(*merge), (std::vector<std::string>{"l1|r11", "l1|r12", "l2|r11", "l2|r12", "l3|r11", "l3|r12"}));

    // 5 and "5" never match.
    const Rows s{row(2, 11, R"({"k":"5"})")};
    EXPECT_TRUE(
        join_rows(l3, s, JoinKeyMode::named("k"), JoinKind::Inner, JoinStrategy::HashBroadcast, budget)->empty());
    EXPECT_TRUE(join_rows(l3, s, JoinKeyMode::named("k"), JoinKind::Inner, JoinStrategy::SortMerge, budget)->empty());
    // Origin keys join on the 8-byte origin.
    EXPECT_EQ(join_rows({row(7, 1)}, {row(7, 2), row(8, 3)}, JoinKeyMode::origin(), JoinKind::Inner,
                        JoinStrategy::HashBroadcast, budget)
                  ->size(),
              1u);
    // Empty sides.
    EXPECT_TRUE(
        join_rows(l3, {}, JoinKeyMode::named("k"), JoinKind::Inner, JoinStrategy::HashBroadcast, budget)->empty());
    EXPECT_EQ(
        pairs_of(*join_rows(l3, {}, JoinKeyMode::named("k"), JoinKind::LeftOuter, JoinStrategy::SortMerge, budget)),
        (std::vector<std::string>{"l1|-", "l2|-", "l3|-"}));
}

TEST(Join, BuildBudgetExactAndOneMore) {
    // A lowered budget: one build row of key "1" (1 byte) whose payload fills it exactly (1 + payload
    // + 64), then the same row one byte longer.
    QueryLimits limits;
    limits.join_memory_bytes = 4096;
    std::string payload = "{\"k\":1,\"p\":\"";
    payload += std::string(limits.join_memory_bytes - 64 - 1 - payload.size() - 2, 'x');
    payload += "\"}";
    ASSERT_EQ(payload.size() + 1 + 64, limits.join_memory_bytes);
    for (auto strategy : {JoinStrategy::HashBroadcast, JoinStrategy::SortMerge}) {
        Budget budget(limits, nullptr, nullptr);
        EXPECT_TRUE(join_rows({row(1, 1, payload)}, {}, JoinKeyMode::named("k"), JoinKind::Inner, strategy, budget));
        auto out =
            join_rows({row(1, 1, payload + " ")}, {}, JoinKeyMode::named("k"), JoinKind::Inner, strategy, budget);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().to_string(), strategy == JoinStrategy::HashBroadcast
                                               ? "join memory exceeded threshold=4096 bytes for broadcast-hash"
                                               : "join memory exceeded threshold=4096 bytes for sort-merge");
    }
}

}  // namespace
}  // namespace qel::zeredb
