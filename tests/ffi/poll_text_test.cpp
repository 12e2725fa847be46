// The poll response and diagnostic texts for pages that hold events, and the poll request reader.
#include <gtest/gtest.h>

#include "ffi/poll_text.hpp"

namespace qel::ffi {
namespace {

bus::StoredEvent stored(std::string_view raw, uint16_t shard = 0) {
    bus::StoredEvent e;
    e.id = "1-0";
    e.raw = Bytes::copy_from(raw);
    e.shard_id = shard;
    return e;
}

TEST(PollText, EmbedsJsonQuotesTextAndLeavesOutOtherBytes) {
    bus::ConsumeResponse page;
    page.events.push_back(stored(" {\"a\": 1} \n"));  // outer whitespace dropped, inner kept
    page.events.push_back(stored("hello"));           // not JSON: a string, counted
    page.events.push_back(stored("\xff\xfe"));        // not UTF-8: left out, counted
    page.events.push_back(stored("[1,2]"));
    page.events.push_back(stored("say \"hi\"\n\x01"));
    page.events.push_back(stored(""));  // no JSON value: the empty string
    page.next_id = "eyIwIjoiMSJ9";
    page.has_more = true;
    EXPECT_EQ(render_poll_response(page),
              "{\"events\":[{\"a\": 1},\"hello\",[1,2],\"say \\\"hi\\\"\\n\\u0001\",\"\"],"
              "\"next_id\":\"eyIwIjoiMSJ9\",\"has_more\":true,\"count\":5,\"parse_errors\":4}");
}

TEST(PollText, EmptyPageAndDiagnostic) {
    EXPECT_EQ(render_poll_response({}),
              "{\"events\":[],\"next_id\":null,\"has_more\":false,\"count\":0,\"parse_errors\":0}");
    EXPECT_EQ(render_poll_diagnostic(7, std::nullopt),
              "{\"buffer_too_small\":true,\"count\":0,\"events\":[],\"events_dropped\":7,\"has_more\":true,"
              "\"next_id\":null,\"parse_errors\":0}");
    EXPECT_EQ(render_poll_diagnostic(0, std::string("abc")),
              "{\"buffer_too_small\":true,\"count\":0,\"events\":[],\"events_dropped\":0,\"has_more\":true,"
              "\"next_id\":\"abc\",\"parse_errors\":0}");
}

TEST(PollText, RequestFields) {
    auto d = parse_poll_request(nullptr);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->limit, 100u);
    EXPECT_FALSE(d->cursor || d->filter || d->shards);

    auto r = parse_poll_request(
        "{\"limit\": 7, \"cursor\": \"c\", \"ordering\": \"insertion_ts\", \"shards\": [3, 1, 3], "
        "\"filter\": {\"path\": \"a.b\", \"value\": 1}}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->limit, 7u);
    EXPECT_EQ(r->cursor, "c");
    EXPECT_EQ(r->ordering, bus::EventOrdering::InsertionTs);
    EXPECT_EQ(r->shards, (std::vector<uint16_t>{3, 1, 3}));
    ASSERT_TRUE(r->filter);

    auto n = parse_poll_request("{\"limit\": null, \"shards\": []}");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->limit, 100u);
    EXPECT_EQ(n->shards, std::vector<uint16_t>{});

    EXPECT_EQ(parse_poll_request("{\"shards\": [65536]}").error(), -3);
    EXPECT_EQ(parse_poll_request("{\"filter\": {\"$and\": 5}}").error(), -3);
    EXPECT_EQ(parse_poll_request("\"\xc3\"").error(), -2);
}

}  // namespace
}  // namespace qel::ffi
