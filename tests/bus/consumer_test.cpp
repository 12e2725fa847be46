#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "bus/consumer/cursor.hpp"
#include "bus/consumer/filter.hpp"
#include "bus/consumer/merge.hpp"
#include "bus/consumer/position.hpp"

namespace qel::bus {
namespace {

TEST(Positions, ClassifyCompareAdvance) {
    EXPECT_EQ(classify_position("12-3").kind, PositionKind::StreamId);
    EXPECT_EQ(classify_position("+5-+0").kind, PositionKind::StreamId);
    EXPECT_EQ(classify_position("007-1").kind, PositionKind::StreamId);
    for (const char* numeric : {"42", "+42", "18446744073709551616"})
        EXPECT_EQ(classify_position(numeric).kind, PositionKind::Numeric) << numeric;
    for (const char* opaque : {"abc", "", "-5", "5-", "4.2", " 42", "5--1", "5-1-2", "18446744073709551616-0",
                               "340282366920938463463374607431768211456"})
        EXPECT_EQ(classify_position(opaque).kind, PositionKind::Opaque) << opaque;

    EXPECT_TRUE(compare_positions("9-1", "10-0") < 0);
    EXPECT_TRUE(compare_positions("9", "10") < 0);
    EXPECT_TRUE(compare_positions("9-1", "10") > 0);
    EXPECT_TRUE(compare_positions("abc", "abcd") < 0);
    EXPECT_TRUE(compare_positions("007", "7") == 0);

    PositionsMap m{{3, "5-0"}};
    EXPECT_TRUE(advance_position(m, 3, "4-0"));
    EXPECT_EQ(m[3], "4-0");
    EXPECT_FALSE(advance_position(m, 3, "17"));
    EXPECT_EQ(m[3], "4-0");
    EXPECT_TRUE(advance_position(m, 9, "17"));
    PositionsMap o{{3, "abc"}};
    EXPECT_TRUE(advance_position(o, 3, "xyz"));
    EXPECT_TRUE(advance_position(o, 3, ""));
}

TEST(CompositeCursor, EncodesAndDecodes) {
    EXPECT_EQ(CompositeCursor::encode({}), "e30=");
    EXPECT_EQ(CompositeCursor::encode({{0, "1700000000000-0"}}), "eyIwIjoiMTcwMDAwMDAwMDAwMC0wIn0=");
    const PositionsMap two{{0, "7"}, {3, "42"}};
    const auto enc = CompositeCursor::encode(two);
    EXPECT_TRUE(enc == "eyIwIjoiNyIsIjMiOiI0MiJ9" || enc == "eyIzIjoiNDIiLCIwIjoiNyJ9");
    EXPECT_EQ(*CompositeCursor::decode("eyIzIjoiNDIiLCIwIjoiNyJ9"), two);
    EXPECT_EQ(*CompositeCursor::decode("e30="), PositionsMap{});

    const PositionsMap tricky{{65535, "q\"b\\t\tx/\x7f\x01é"}};
    const auto tenc = CompositeCursor::encode(tricky);
    auto inner = base64_decode(tenc);
    ASSERT_TRUE(inner);
    EXPECT_EQ(std::string(inner->begin(), inner->end()), "{\"65535\":\"q\\\"b\\\\t\\tx/\x7f\\u0001é\"}");
    EXPECT_EQ(*CompositeCursor::decode(tenc), tricky);

    EXPECT_EQ(*CompositeCursor::decode("eyIxIjoiYSIsIjEiOiJiIn0="), (PositionsMap{{1, "b"}}));
    EXPECT_EQ(*CompositeCursor::decode(base64_encode(" {\"2\":\"9\"} ")), (PositionsMap{{2, "9"}}));
}

TEST(CompositeCursor, ExactErrorTexts) {
    auto err = [](std::string_view text) {
        auto r = CompositeCursor::decode(text);
        return r ? std::string("<ok>") : r.error();
    };
    EXPECT_EQ(err("e30"), "Invalid padding");
    EXPECT_EQ(err("e30=\n"), "Invalid symbol 10, offset 4.");
    EXPECT_EQ(err("eyIwMSI6IngifQ=="), "non-canonical shard key \"01\" (parses to 1, canonical form is 1)");
    EXPECT_EQ(err(base64_encode("{\"+5\":\"x\"}")),
              "non-canonical shard key \"+5\" (parses to 5, canonical form is 5)");
    for (const char* name : {"65536", "-1", "a", "", "+", "99999999999999999999"})
        EXPECT_EQ(err(base64_encode(std::string("{\"") + name + "\":\"x\"}")),
                  std::string("shard key \"") + name + "\" is not a valid u16");
    EXPECT_EQ(err(base64_encode("{\"a\\tb\":\"x\"}")), "shard key \"a\\tb\" is not a valid u16");
    EXPECT_EQ(err(base64_encode("{\"\\u001b\":\"x\"}")), "shard key \"\\u{1b}\" is not a valid u16");
    EXPECT_TRUE(err("e31=").starts_with("Invalid last symbol "));
    // JSON faults carry the reader's message with a line and column.
    for (const char* bad : {"[]", "{\"1\":5}", "", "{\"1\":\"a\"", "{\"1\":{\"x\":\"y\"}}"}) {
        const auto e = err(base64_encode(bad));
        EXPECT_NE(e, "<ok>") << bad;
        EXPECT_NE(e.find("line"), std::string::npos) << bad << " -> " << e;
        EXPECT_NE(e.find("column"), std::string::npos) << bad << " -> " << e;
    }
}

bool matches(const char* filter, const char* payload) {
    auto f = Filter::from_text(filter);
    EXPECT_TRUE(f) << filter << ": " << (f ? "" : f.error());
    return f && CompiledFilter::compile(*f).matches_payload(payload);
}

TEST(Filter, Matching) {
    const char* eq = R"({"path": "a.b", "value": 1})";
    EXPECT_TRUE(matches(eq, R"({"a": {"b": 1}})"));
    for (const char* p : {R"({"a": {"b": 1.0}})", R"({"a": {"b": "1"}})", R"({"a": [1]})", R"({"a": {"b": -1}})"})
        EXPECT_FALSE(matches(eq, p)) << p;
    for (const char* same : {R"({"$eq": ["a.b", 1]})", R"({"$eq": {"path": "a.b", "value": 1}})"}) {
        EXPECT_TRUE(matches(same, R"({"a": {"b": 1}})"));
        EXPECT_FALSE(matches(same, R"({"a": {"b": 2}})"));
    }
    EXPECT_FALSE(matches(R"({"$and": []})", "{}"));
    EXPECT_TRUE(matches(R"({"$not": {"$and": []}})", "[1]"));
    EXPECT_FALSE(matches(R"({"$not": {"$and": []}})", "not json"));
    EXPECT_FALSE(matches(R"({"$or": []})", "{}"));
    const char* not_x = R"({"$not": {"path": "x", "value": 1}})";
    EXPECT_TRUE(matches(not_x, R"({"x": 2})"));
    EXPECT_TRUE(matches(not_x, R"({"y": 1})"));
    EXPECT_TRUE(matches(not_x, "7"));
    EXPECT_FALSE(matches(not_x, R"({"x": 1})"));
    const char* whole = R"({"path": "", "value": {"x": 1}})";
    EXPECT_TRUE(matches(whole, R"( { "x" : 1 } )"));
    EXPECT_FALSE(matches(whole, R"({"x": 1, "y": 2})"));
    for (const char* path : {"items.0.id", "items.00.id", "items.+0.id"})
        EXPECT_TRUE(matches((std::string(R"({"path": ")") + path + R"(", "value": "a"})").c_str(),
                            R"({"items": [{"id": "a"}]})"))
            << path;
    EXPECT_FALSE(matches(R"({"path": "items.-1.id", "value": "a"})", R"({"items": [{"id": "a"}]})"));
    EXPECT_TRUE(matches(R"({"path": "items.0", "value": true})", R"({"items": {"0": true}})"));
    EXPECT_FALSE(matches(R"({"path": "a.b", "value": 1})", R"({"a.b": 1})"));
    EXPECT_TRUE(matches(R"({"$and": "x", "$or": [{"path": "k", "value": null}]})", R"({"k": null})"));
    EXPECT_TRUE(matches(R"({"$in": [1, 2], "path": "a", "value": 1})", R"({"a": 1})"));
    EXPECT_TRUE(matches(R"({"$or": [{"path": "a", "value": 2}, {"path": "b", "value": [1, {"c": -3}]}]})",
                        R"({"b": [1, {"c": -3}]})"));
    // A repeated key inside a payload: the last occurrence counts.
    EXPECT_TRUE(matches(R"({"path": "a", "value": 2})", R"({"a": 1, "a": 2})"));

    auto parts = split_path("a..b.");
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[1].text, "");
    EXPECT_FALSE(parts[1].index);
    EXPECT_TRUE(split_path("").empty());
}

TEST(Filter, ReadErrors) {
    for (const char* bad : {"[1]", "\"x\"", "5", "true", "null", R"({"$gt": 5})", R"({"$and": [{"bad": 1}]})",
                            R"({"path": 1, "value": 1})", R"({"$eq": ["a"]})"}) {
        auto f = Filter::from_text(bad);
        ASSERT_FALSE(f) << bad;
        EXPECT_EQ(f.error(), kFilterNoVariant) << bad;
    }
    // Repeated keys that a form uses make it refuse when read from text, not from a parsed document.
    const char* twice = R"({"$and": [], "$and": [{"path": "a", "value": 1}]})";
    EXPECT_FALSE(Filter::from_text(twice));
    auto doc = Filter::from_json(nlohmann::json::parse(twice));
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->kind, Filter::Kind::And);
    EXPECT_EQ(doc->children.size(), 1u);
    // Unused repeated keys are harmless.
    EXPECT_TRUE(Filter::from_text(R"({"z": 1, "z": 2, "path": "a", "value": 1})"));
    // Faulty JSON text reports the reader's message.
    auto syntax = Filter::from_text("{\"path\": ");
    ASSERT_FALSE(syntax);
    EXPECT_NE(syntax.error().find("line 1"), std::string::npos);
    EXPECT_FALSE(Filter::from_text("{} x"));
}

StoredEvent ev(uint16_t shard, std::string id, uint64_t ts, std::string payload = "{}") {
    return StoredEvent{std::move(id), std::nullopt, Bytes::copy_from(payload), ts, shard};
}

using Pages = std::vector<std::pair<uint16_t, Result<ShardPollResult, AdapterError>>>;

ShardPollResult page(uint16_t shard, int from, int to, bool more, int ts_step = 1, int ts_offset = 0,
                     std::function<std::string(int)> payload = nullptr) {
    ShardPollResult p;
    for (int i = from; i <= to; ++i)
        p.events.push_back(ev(shard, std::to_string(shard) + "-" + std::to_string(i),
                              static_cast<uint64_t>(i * ts_step + ts_offset), payload ? payload(i) : "{}"));
    if (!p.events.empty()) p.next_id = p.events.back().id;
    p.has_more = more;
    return p;
}

std::vector<std::string> ids(const ConsumeResponse& r) {
    std::vector<std::string> out;
    for (auto& e : r.events) out.push_back(e.id);
    return out;
}

PositionsMap cursor_of(const ConsumeResponse& r) { return *CompositeCursor::decode(*r.next_id); }

TEST(Merge, LimitCutOrderingAndHasMore) {
    ConsumeRequest req;
    req.limit = 10;
    Pages pages;
    pages.emplace_back(0, page(0, 1, 10, false, 2, 0));
    pages.emplace_back(1, page(1, 1, 10, false, 2, 1));
    auto r = ConsumerMerge::merge_pages(req, {}, pages);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->events.size(), 10u);
    EXPECT_EQ(r->events.back().id, "0-10");
    EXPECT_EQ(cursor_of(*r), (PositionsMap{{0, "0-10"}}));
    EXPECT_TRUE(r->has_more);

    req.ordering = EventOrdering::InsertionTs;
    auto o = ConsumerMerge::merge_pages(req, {{1, "1-0"}}, pages);
    ASSERT_TRUE(o);
    EXPECT_EQ(ids(*o),
              (std::vector<std::string>{"0-1", "1-1", "0-2", "1-2", "0-3", "1-3", "0-4", "1-4", "0-5", "1-5"}));
    EXPECT_EQ(cursor_of(*o), (PositionsMap{{0, "0-5"}, {1, "1-5"}}));
    EXPECT_TRUE(o->has_more);

    // Equal timestamps: lower shard first, then the smaller id by position order.
    Pages ties;
    ShardPollResult a, b;
    a.events = {ev(0, "10-0", 5), ev(0, "9-0", 5)};
    b.events = {ev(1, "1-0", 5)};
    ties.emplace_back(1, b);
    ties.emplace_back(0, a);
    req.limit = 10;
    auto t = ConsumerMerge::merge_pages(req, {}, ties);
    EXPECT_EQ(ids(*t), (std::vector<std::string>{"9-0", "10-0", "1-0"}));
    EXPECT_FALSE(t->has_more);
}

TEST(Merge, FailuresRefusalsAndNoProgress) {
    ConsumeRequest req;
    req.limit = 100;
    req.cursor = CompositeCursor::encode({{2, "5-0"}, {9, "x"}});
    Pages pages;
    pages.emplace_back(0, std::unexpected(AdapterError::transient("down")));
    pages.emplace_back(1, page(1, 1, 2, false));
    ShardPollResult numeric;
    numeric.events = {ev(2, "6", 1)};
    numeric.next_id = "6";
    pages.emplace_back(2, numeric);
    auto r = ConsumerMerge::merge_pages(req, *CompositeCursor::decode(*req.cursor), pages);
    ASSERT_TRUE(r);
    EXPECT_EQ(ids(*r), (std::vector<std::string>{"1-1", "1-2"}));
    EXPECT_EQ(cursor_of(*r), (PositionsMap{{1, "1-2"}, {2, "5-0"}, {9, "x"}}));
    // Mended fault: a page with a failed shard used to end with has_more false, as if the stream were
    // read to its end. Shard 0 is still unread, so the page says so.
    EXPECT_TRUE(r->has_more);

    // Mended fault: when every shard failed, the poll returned an empty page with has_more false, and a
    // consumer concluded the stream was finished. It now fails with the first shard's adapter error.
    Pages down;
    down.emplace_back(0, std::unexpected(AdapterError::transient("down")));
    down.emplace_back(1, std::unexpected(AdapterError::shut_down()));
    auto failed = ConsumerMerge::merge_pages(req, *CompositeCursor::decode(*req.cursor), down);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ConsumerError::Kind::AdapterFailure);
    EXPECT_EQ(failed.error().to_string(), "adapter error: transient error: down");

    // Nothing new anywhere: the request's cursor comes back as given, has_more false.
    Pages empty;
    empty.emplace_back(0, ShardPollResult{});
    auto same = ConsumerMerge::merge_pages(req, *CompositeCursor::decode(*req.cursor), empty);
    EXPECT_EQ(same->next_id, req.cursor);
    EXPECT_FALSE(same->has_more);
    ConsumeRequest bare;
    bare.limit = 5;
    EXPECT_FALSE(ConsumerMerge::merge_pages(bare, {}, empty)->next_id);
}

TEST(Merge, FilterCutsAndSkips) {
    auto even = Filter::from_text(R"({"path": "even", "value": true})");
    ASSERT_TRUE(even);
    auto payload = [](int i) { return i % 2 == 0 ? R"({"even": true})" : R"({"even": false})"; };
    ConsumeRequest req;
    req.filter = *even;
    req.limit = 4;
    Pages pages;
    pages.emplace_back(0, page(0, 1, 10, false, 1, 0, payload));  // five matches: cut by the limit
    pages.emplace_back(1, page(1, 1, 3, false, 1, 0, payload));   // one match: fits
    auto r = ConsumerMerge::merge_pages(req, {}, pages);
    ASSERT_TRUE(r);
    EXPECT_EQ(ids(*r), (std::vector<std::string>{"0-2", "0-4", "0-6", "0-8"}));
    // Shard 0 was cut: it resumes after its last kept event; shard 1 (nothing kept) keeps no
    // position... but it was cut too (its match did not fit), so it stays at its request position.
    EXPECT_EQ(cursor_of(*r), (PositionsMap{{0, "0-8"}}));
    EXPECT_TRUE(r->has_more);

    // A shard whose matches all fit ends at the adapter's next_id, past the filtered-out events.
    req.limit = 10;
    auto all = ConsumerMerge::merge_pages(req, {}, pages);
    EXPECT_EQ(all->events.size(), 6u);
    EXPECT_EQ(cursor_of(*all), (PositionsMap{{0, "0-10"}, {1, "1-3"}}));
    EXPECT_FALSE(all->has_more);

    // A filter that matches nothing still advances the cursor and asks for more.
    auto none = Filter::from_text(R"({"path": "missing", "value": 1})");
    req.filter = *none;
    auto skip = ConsumerMerge::merge_pages(req, {}, pages);
    EXPECT_TRUE(skip->events.empty());
    EXPECT_EQ(cursor_of(*skip), (PositionsMap{{0, "0-10"}, {1, "1-3"}}));
    EXPECT_TRUE(skip->has_more);
}

TEST(Merge, PerShardLimit) {
    EXPECT_EQ(per_shard_limit(100, 4, false), 50u);
    EXPECT_EQ(per_shard_limit(100, 4, true), 75u);
    EXPECT_EQ(per_shard_limit(1000000, 4, false), 10000u);
    EXPECT_EQ(per_shard_limit(1, 8, false), 2u);
    EXPECT_EQ(per_shard_limit(UINT64_MAX, 1, true), 10000u);
}

}  // namespace
}  // namespace qel::bus
