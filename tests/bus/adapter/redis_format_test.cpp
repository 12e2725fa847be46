// The pure parts of the Redis Streams adapter: URL forms and refusals, the stored entry text and its
// reader, dedup ids, the duplicate filter and the retry classification of server error codes.

#include <gtest/gtest.h>

#include "bus/adapter/redis_adapter.hpp"
#include "bus/adapter/redis_dedup.hpp"
#include "bus/adapter/redis_stored_format.hpp"
#include "bus/adapter/redis_url.hpp"

namespace qel::bus {
namespace {

using Transport = RedisConnectionSettings::Transport;

TEST(RedisUrl, AcceptedForms) {
    auto a = parse_redis_url("redis://127.0.0.1");
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->transport, Transport::Tcp);
    EXPECT_EQ(a->host, "127.0.0.1");
    EXPECT_EQ(a->port, 6379);
    EXPECT_EQ(a->db, 0);
    EXPECT_FALSE(a->username);
    EXPECT_FALSE(a->password);

    auto b = parse_redis_url("valkey://alice:s%40cret@cache.example:7000/3?protocol=resp2");
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(b->host, "cache.example");
    EXPECT_EQ(b->port, 7000);
    EXPECT_EQ(b->db, 3);
    EXPECT_EQ(b->username, "alice");
    EXPECT_EQ(b->password, "s@cret");

    auto c = parse_redis_url("redis://:pw@[::1]:6380/");
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->host, "::1");
    EXPECT_EQ(c->port, 6380);
    EXPECT_FALSE(c->username);
    EXPECT_EQ(c->password, "pw");

    auto d = parse_redis_url("redis+unix:///run/redis.sock?db=2&pass=x&protocol=2");
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->transport, Transport::Unix);
    EXPECT_EQ(d->socket_path, "/run/redis.sock");
    EXPECT_EQ(d->db, 2);
    EXPECT_EQ(d->password, "x");
    for (const char* u : {"unix:///tmp/r.sock", "valkey+unix:///tmp/r.sock", "REDIS://h"})
        EXPECT_TRUE(parse_redis_url(u)) << u;
}

TEST(RedisUrl, Refusals) {
    const std::pair<const char*, std::string_view> cases[] = {
        {"http://localhost:6379", kRedisUrlNotRedis},
        {"not a url", kRedisUrlDidNotParse},
        {"redis://host:99999", kRedisUrlDidNotParse},
        {"redis://", kRedisUrlMissingHost},
        {"redis:///0", kRedisUrlMissingHost},
        {"redis://host/abc", kRedisUrlBadDb},
        {"unix:///tmp/r.sock?db=x", kRedisUrlBadDb},
        {"redis://h:%ff@host", kRedisUrlBadPassword},
        {"redis://%c3%28@host", kRedisUrlBadUsername},
        {"redis://0.0.0.0:6379", kRedisUrlWildcard},
        {"redis://[::]:6379", kRedisUrlWildcard},
        {"redis://host?protocol=4", kRedisUrlBadProtocol},
        {"redis://host?protocol=3", kRedisUrlNoResp3},
        {"unix:///tmp/r.sock?protocol=resp3", kRedisUrlNoResp3},
        {"rediss://host", kRedisUrlNoTls},
        {"valkeys://host:6380", kRedisUrlNoTls},
    };
    for (const auto& [url, text] : cases) {
        auto r = parse_redis_url(url);
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error(), text) << url;
    }
}

TEST(RedisUrl, AdapterRefusesBadUrlAtConstruction) {
    auto a = RedisAdapter::create(RedisAdapterConfig::for_url("rediss://127.0.0.1:1"));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().to_string(), "connection error: can't connect with TLS, the feature is not enabled");
    auto b = RedisAdapter::create(RedisAdapterConfig::for_url("redis://127.0.0.1:1"));
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)->name(), "redis");
}

TEST(RedisStreamKey, PrefixAndShard) {
    auto a = *RedisAdapter::create(RedisAdapterConfig::for_url("redis://h"));
    EXPECT_EQ(*a->stream_key(0), "qel:shard:0");
    EXPECT_EQ(*a->stream_key(7), "qel:shard:7");
    EXPECT_EQ(*a->stream_key(65535), "qel:shard:65535");
    EXPECT_EQ(a->stream_key(7).get(), a->stream_key(7).get());  // formatted once, then shared
    auto b = *RedisAdapter::create(RedisAdapterConfig::for_url("redis://h").with_prefix(""));
    EXPECT_EQ(*b->stream_key(3), ":shard:3");
}

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(RedisStoredFormat, EncodeIsByteExact) {
    EXPECT_EQ(StoredFormat::encode(bytes_of(R"({"a":1})"), 42, 3), R"({"r":{"a":1},"t":42,"s":3})");
    // A JSON value is neither escaped nor re-serialised: a JSON string keeps its quote marks.
    EXPECT_EQ(StoredFormat::encode(bytes_of(R"("hi")"), 0, 0), R"({"r":"hi","t":0,"s":0})");
    EXPECT_EQ(StoredFormat::encode(bytes_of(" [1, 2] "), 1, 2), R"({"r": [1, 2] ,"t":1,"s":2})");
    // Mended fault: text that is not one JSON value used to go in verbatim ({"r":not json,...}), an
    // entry no poll could read back. It is stored as a JSON string, marked with "q":1.
    EXPECT_EQ(StoredFormat::encode(bytes_of("not json"), 18446744073709551615u, 65535),
              R"({"r":"not json","t":18446744073709551615,"s":65535,"q":1})");
    EXPECT_EQ(StoredFormat::encode(bytes_of(R"(1,"s":7)"), 3, 4), R"({"r":"1,\"s\":7","t":3,"s":4,"q":1})");
    EXPECT_EQ(StoredFormat::encode(bytes_of("tab\there"), 0, 0), R"({"r":"tab\there","t":0,"s":0,"q":1})");
    EXPECT_EQ(StoredFormat::encode(bytes_of(""), 0, 0), R"({"r":"","t":0,"s":0,"q":1})");
    // Bytes that are not UTF-8 have no JSON form: verbatim as before (such an entry is counted by the
    // poll as undecodable).
    EXPECT_EQ(StoredFormat::encode(bytes_of("\xff"), 0, 0), "{\"r\":\xff,\"t\":0,\"s\":0}");
    EXPECT_EQ(dedup_id_prefix(0x1f, 2, 500) + ":3", "1f:2:500:3");
    EXPECT_EQ(dedup_id_prefix(255, 0, 0), "ff:0:0");
}

TEST(RedisStoredFormat, DecodeReadsRawTextExactly) {
    struct Case {
        const char* text;
        const char* raw;
        uint64_t t;
        uint16_t s;
    };
    const Case ok[] = {
        {R"({"r":{"a":1},"t":42,"s":3})", R"({"a":1})", 42, 3},
        {R"( { "s" : 9 , "r" : [1, {"x": "y\"z"}] , "extra": {"deep": [null]} } )", R"([1, {"x": "y\"z"}])", 0, 9},
        {R"({"r":"h\u00e9"})", R"("h\u00e9")", 0, 0},
        {R"({"\u0072":true,"t":18446744073709551615})", "true", 18446744073709551615u, 0},
        {R"(["x", 5, 6])", R"("x")", 5, 6},
        {R"([1.5e3])", "1.5e3", 0, 0},
        {R"([null, 7])", "null", 7, 0},
    };
    for (const auto& c : ok) {
        auto d = StoredFormat::decode(c.text);
        ASSERT_TRUE(d) << c.text;
        EXPECT_EQ(d->raw, c.raw) << c.text;
        EXPECT_EQ(d->insertion_ts, c.t) << c.text;
        EXPECT_EQ(d->shard_id, c.s) << c.text;
    }
    const char* bad[] = {
        "",
        "not json",
        R"({"t":1,"s":2})",                     // no r
        R"({"r":1,"r":2})",                     // repeated key
        R"({"r":1,"t":-1})",                    // t not unsigned
        R"({"r":1,"t":1.0})",                   // t not an integer
        R"({"r":1,"t":18446744073709551616})",  // t beyond 64 bits
        R"({"r":1,"s":65536})",                 // s beyond 16 bits
        R"({"r":1,"t":null})",
        R"({"r":1,"s":"3"})",
        R"({"r":1} x)",  // trailing bytes
        R"({"r":not json})",
        R"({"r":"\x"})",
        "{\"r\":\"\xff\"}",  // bad UTF-8 inside a string
        "[]",
        R"([1,2,3,4])",
        R"("just a string")",
        R"({"r":1,})",
    };
    for (const char* b : bad) EXPECT_FALSE(StoredFormat::decode(b)) << b;
    // Deep nesting is refused instead of recursing without bound.
    std::string deep = "{\"r\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
    EXPECT_FALSE(StoredFormat::decode(deep));
}

TEST(RedisStoredFormat, RoundTripOfEncodedEntries) {
    for (std::string_view raw : {R"({"k":[1,2,{"z":null}]})", "123", R"("s\n")", "[]", "false", "not json", R"({"a":1)",
                                 R"(1,"s":7)", "", "line\nbreak \"quoted\" \u00e9", "{} {}"}) {
        auto text = StoredFormat::encode(bytes_of(raw), 77, 12);
        auto d = StoredFormat::decode(text);
        ASSERT_TRUE(d) << text;
        EXPECT_EQ(d->event(), raw) << text;
        EXPECT_EQ(d->quoted, !StoredFormat::is_json_value(raw)) << text;
        EXPECT_EQ(d->insertion_ts, 77u);
        EXPECT_EQ(d->shard_id, 12);
    }
    // The marker is read strictly: once, 0 or 1, and with 1 `r` must be a string.
    EXPECT_EQ(StoredFormat::decode(R"({"r":[1],"q":0})")->event(), "[1]");
    for (const char* bad :
         {R"({"r":[1],"q":1})", R"({"r":"a","q":2})", R"({"r":"a","q":1,"q":1})", R"({"r":"a","q":true})"})
        EXPECT_FALSE(StoredFormat::decode(bad)) << bad;
}

TEST(RedisStreamDedup, CapacityBounds) {
    RedisStreamDedup a(0);
    EXPECT_EQ(a.capacity(), 1u);
    EXPECT_TRUE(a.is_empty());
    EXPECT_EQ(a.len(), 0u);
    RedisStreamDedup b(20000000);
    EXPECT_EQ(b.capacity(), 16777216u);
    RedisStreamDedup c;
    EXPECT_EQ(c.capacity(), 4096u);
}

TEST(RedisStreamDedup, EvictsByFirstSighting) {
    struct Case {
        uint64_t capacity;
        std::vector<std::string> ids;
        std::vector<bool> expected;
    };
    const Case cases[] = {
        {2, {"a", "b", "a", "c", "a"}, {false, false, true, false, false}},
        {1, {"a", "b", "a"}, {false, false, false}},
        {3, {"", "", "x", "", "y", "z", ""}, {false, true, false, true, false, false, false}},
    };
    for (const auto& c : cases) {
        RedisStreamDedup f(c.capacity);
        for (size_t i = 0; i < c.ids.size(); ++i)
            EXPECT_EQ(f.is_duplicate(c.ids[i]), c.expected[i]) << "capacity " << c.capacity << " step " << i;
        EXPECT_LE(f.len(), f.capacity());
    }
}

TEST(RedisStreamDedup, ClearForgetsAndKeepsCapacity) {
    RedisStreamDedup f(8);
    // Long ids (beyond any small-string buffer) and short ones, through several wraps of the window.
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 20; ++i) f.is_duplicate((i % 2 ? std::string(40, 'k') : "s") + std::to_string(i));
    EXPECT_EQ(f.len(), 8u);
    EXPECT_TRUE(f.is_duplicate("s18"));
    EXPECT_FALSE(f.is_duplicate("s0"));
    f.clear();
    EXPECT_TRUE(f.is_empty());
    EXPECT_EQ(f.capacity(), 8u);
    EXPECT_FALSE(f.is_duplicate("s18"));
    EXPECT_TRUE(f.is_duplicate("s18"));
}

TEST(RedisErrors, RetryableCodes) {
    for (auto code : {"LOADING", "MOVED", "ASK", "TRYAGAIN", "CLUSTERDOWN", "MASTERDOWN", "READONLY"})
        EXPECT_TRUE(is_retryable_redis_error_code(code)) << code;
    for (auto code : {"WRONGTYPE", "ERR", "EXECABORT", "BUSY", "NOREPLICAS", "OOM", "NOAUTH", "loading"})
        EXPECT_FALSE(is_retryable_redis_error_code(code)) << code;
}

}  // namespace
}  // namespace qel::bus
