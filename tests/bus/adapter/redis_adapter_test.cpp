// The Redis Streams adapter against a real redis-server (QEL_TEST_REDIS_URL, started by the test
// script): its life cycle, the entries it writes, polls page by page, time-outs against a paused
// server of the test's own, and batches and polls sharing one connection. Servers of the tests' own
// (a scripted fake, a restart, a Unix socket) are in redis_own_server_test.cpp, the bus over Redis in
// redis_bus_test.cpp.

#include <gtest/gtest.h>

#include "redis_server.hpp"

namespace qel::bus::redis_test {

// ---- life cycle ------------------------------------------------------------------------------------

TEST_F(RedisServerTest, LifeCycleAndHealth) {
    auto a = adapter();
    auto batch = make_batch(1, 0, 1, {"1"});
    // Built: nothing works but the empty batch, flush and shutdown.
    EXPECT_FALSE(run(*runtime_, a->is_healthy()));
    EXPECT_TRUE(run(*runtime_, a->on_batch(make_batch(1, 0, 1, {}))));
    EXPECT_EQ(run(*runtime_, a->on_batch(batch)).error(), AdapterError::shut_down());
    EXPECT_EQ(run(*runtime_, a->poll_shard(1, std::nullopt, 10)).error(), AdapterError::shut_down());
    EXPECT_TRUE(run(*runtime_, a->flush()));

    ASSERT_TRUE(run(*runtime_, a->init()));
    auto conn = a->connection();
    ASSERT_TRUE(conn);
    EXPECT_TRUE(run(*runtime_, a->is_healthy()));
    ASSERT_TRUE(run(*runtime_, a->init()));  // a second init does nothing
    EXPECT_EQ(a->connection(), conn);
    EXPECT_EQ(conn->connect_count(), 1u);
    EXPECT_TRUE(run(*runtime_, a->on_batch(batch)));

    ASSERT_TRUE(run(*runtime_, a->shutdown()));
    EXPECT_FALSE(run(*runtime_, a->is_healthy()));
    EXPECT_TRUE(run(*runtime_, a->flush()));
    EXPECT_EQ(run(*runtime_, a->on_batch(batch)).error(), AdapterError::shut_down());
    EXPECT_EQ(run(*runtime_, a->poll_shard(1, std::nullopt, 10)).error(), AdapterError::shut_down());

    ASSERT_TRUE(run(*runtime_, a->init()));  // from stopped, a new connection replaces the old one
    EXPECT_NE(a->connection(), conn);
    EXPECT_TRUE(run(*runtime_, a->is_healthy()));
    conn.reset();
    EXPECT_TRUE(run(*runtime_, a->on_batch(batch)));
    EXPECT_EQ(xrange_all(*cli_, key(1)).size(), 2u);
}

TEST_F(RedisServerTest, AuthenticationAndDatabaseFromUrl) {
    // A user of its own with a password, and database 2: the entries land there.
    std::string user = prefix_ + "u";
    ASSERT_FALSE(reply_is_error(*cli_->cmd({"ACL", "SETUSER", user, "on", ">p@ss word", "~*", "+@all"})));
    std::string with_auth = "redis://" + user + ":p%40ss%20word@" + host_ + ":" + std::to_string(port_) + "/2";
    auto c = RedisAdapterConfig::for_url(with_auth).with_prefix(prefix_);
    auto a = *RedisAdapter::create(c);
    ASSERT_TRUE(run(*runtime_, a->init()));
    ASSERT_TRUE(run(*runtime_, a->on_batch(make_batch(0, 0, 1, {"{}"}))));
    ASSERT_FALSE(reply_is_error(*cli_->cmd({"SELECT", "2"})));
    EXPECT_EQ(xrange_all(*cli_, key(0)).size(), 1u);
    cli_->cmd({"DEL", key(0)});
    cli_->cmd({"SELECT", "0"});

    auto wrong = *RedisAdapter::create(
        RedisAdapterConfig::for_url("redis://" + user + ":nope@" + host_ + ":" + std::to_string(port_)));
    auto r = run(*runtime_, wrong->init());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AdapterError::Kind::Connection);
    EXPECT_NE(r.error().message.find("WRONGPASS"), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().message.find("nope"), std::string::npos) << "the password leaked into the error text";
    cli_->cmd({"ACL", "DELUSER", user});
}

TEST(RedisAdapterDown, InitAgainstAServerThatIsDown) {
    auto runtime = make_runtime();
    auto a = *RedisAdapter::create(RedisAdapterConfig::for_url("redis://127.0.0.1:" + std::to_string(free_port())));
    auto r = run(*runtime, a->init());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AdapterError::Kind::Connection);
    EXPECT_NE(r.error().to_string().find("connection error: failed to connect to 127.0.0.1:"), std::string::npos)
        << r.error().to_string();
    EXPECT_FALSE(run(*runtime, a->is_healthy()));
    EXPECT_EQ(a->connection(), nullptr);
}

// ---- writes ----------------------------------------------------------------------------------------

TEST_F(RedisServerTest, BatchIsStoredWithExactFields) {
    auto a = connected();
    auto batch = make_batch(0, 0, 255, {R"({"a":1})", R"("a string")", "42"}, 7);
    ASSERT_TRUE(run(*runtime_, a->on_batch(batch)));
    auto entries = xrange_all(*cli_, key(0));
    ASSERT_EQ(entries.size(), 3u);
    const std::vector<std::pair<std::string, std::string>> expected[] = {
        {{"d", R"({"r":{"a":1},"t":7,"s":0})"}, {"dedup_id", "ff:0:0:0"}},
        {{"d", R"({"r":"a string","t":8,"s":0})"}, {"dedup_id", "ff:0:0:1"}},
        {{"d", R"({"r":42,"t":9,"s":0})"}, {"dedup_id", "ff:0:0:2"}},
    };
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(entries[i].fields, expected[i]) << i;

    // Another shard and a later batch: the shard's own stream, its own sequence start.
    ASSERT_TRUE(run(*runtime_, a->on_batch(make_batch(9, 500, 0x1f, {"1", "2", "3", "4"}))));
    auto nine = xrange_all(*cli_, key(9));
    ASSERT_EQ(nine.size(), 4u);
    EXPECT_EQ(nine[3].fields[1].second, "1f:9:500:3");
    // A retried batch appends the same ids again.
    ASSERT_TRUE(run(*runtime_, a->on_batch(batch)));
    auto again = xrange_all(*cli_, key(0));
    ASSERT_EQ(again.size(), 6u);
    EXPECT_EQ(again[3].fields, entries[0].fields);
}

TEST_F(RedisServerTest, XaddArgumentsWithAndWithoutMaxlen) {
    // MONITOR shows every command the server runs, argument by argument.
    Cli monitor(host_, port_);
    ASSERT_EQ(reply_text(*monitor.cmd({"MONITOR"})), "OK");
    auto plain = connected();
    auto capped = connected([](RedisAdapterConfig& c) { c.max_stream_len = 1000; });
    ASSERT_TRUE(run(*runtime_, plain->on_batch(make_batch(4, 0, 1, {"1"}))));
    ASSERT_TRUE(run(*runtime_, capped->on_batch(make_batch(5, 0, 1, {"2"}))));
    std::vector<std::string> xadds;
    while (xadds.size() < 2) {
        auto line = monitor.next_reply();
        std::string text(reply_text(*line));
        auto at = text.find("\"XADD\" \"" + prefix_ + ":");
        if (at != std::string::npos) xadds.push_back(text.substr(at));
    }
    EXPECT_EQ(xadds[0], "\"XADD\" \"" + key(4) +
                            "\" \"*\" \"d\" \"{\\\"r\\\":1,\\\"t\\\":1000,\\\"s\\\":4}\" "
                            "\"dedup_id\" \"1:4:0:0\"");
    EXPECT_EQ(xadds[1], "\"XADD\" \"" + key(5) +
                            "\" \"MAXLEN\" \"~\" \"1000\" \"*\" \"d\" "
                            "\"{\\\"r\\\":2,\\\"t\\\":1000,\\\"s\\\":5}\" \"dedup_id\" \"1:5:0:0\"");
}

TEST_F(RedisServerTest, MaxStreamLenTrimsApproximately) {
    auto capped = connected([](RedisAdapterConfig& c) { c.max_stream_len = 10; });
    std::vector<std::string> raws(1000, "0");
    ASSERT_TRUE(run(*runtime_, capped->on_batch(make_batch(2, 0, 1, raws))));
    auto len = cli_->cmd({"XLEN", key(2)})->integer;
    EXPECT_GE(len, 10);
    EXPECT_LT(len, 1000);
}

TEST_F(RedisServerTest, WrongTypeKeyIsFatalForWritesAndTransientForPolls) {
    auto a = connected();
    cli_->cmd({"SET", key(5), "not a stream"});
    auto w = run(*runtime_, a->on_batch(make_batch(5, 0, 1, {"1", "2"})));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, AdapterError::Kind::Fatal);
    EXPECT_EQ(w.error().message.rfind("WRONGTYPE", 0), 0u) << w.error().message;
    auto p = run(*runtime_, a->poll_shard(5, std::nullopt, 10));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind, AdapterError::Kind::Transient);
    EXPECT_EQ(p.error().message.rfind("WRONGTYPE", 0), 0u) << p.error().message;
    // The connection is still in step: other shards work.
    EXPECT_TRUE(run(*runtime_, a->on_batch(make_batch(6, 0, 1, {"1"}))));
}

// ---- polling ---------------------------------------------------------------------------------------

TEST_F(RedisServerTest, PollsPageByPageFromAnExclusiveStart) {
    auto a = connected();
    std::vector<std::string> raws;
    for (int i = 0; i < 20; ++i) raws.push_back(R"({"n":)" + std::to_string(i) + "}");
    ASSERT_TRUE(run(*runtime_, a->on_batch(make_batch(3, 100, 0xabc, raws, 50))));

    // A missing stream: an empty page.
    auto none = run(*runtime_, a->poll_shard(4, std::nullopt, 10));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->events.empty());
    EXPECT_FALSE(none->next_id);
    EXPECT_FALSE(none->has_more);

    auto p1 = *run(*runtime_, a->poll_shard(3, std::nullopt, 10));
    ASSERT_EQ(p1.events.size(), 10u);
    EXPECT_TRUE(p1.has_more);
    EXPECT_EQ(p1.events[0].raw, Bytes::copy_from(std::string_view(raws[0])));
    EXPECT_EQ(p1.events[0].insertion_ts, 50u);
    EXPECT_EQ(p1.events[0].shard_id, 3);
    EXPECT_EQ(p1.events[0].dedup_id, "abc:3:100:0");
    ASSERT_TRUE(p1.next_id);
    EXPECT_EQ(*p1.next_id, p1.events[9].id);

    // Exactly 10 left: a full page and nothing more.
    auto p2 = *run(*runtime_, a->poll_shard(3, p1.next_id, 10));
    ASSERT_EQ(p2.events.size(), 10u);
    EXPECT_FALSE(p2.has_more);
    EXPECT_NE(p2.events[0].id, *p1.next_id);
    EXPECT_EQ(p2.events[0].dedup_id, "abc:3:100:10");
    EXPECT_EQ(p2.events[9].raw, Bytes::copy_from(std::string_view(raws[19])));

    auto p3 = *run(*runtime_, a->poll_shard(3, p2.next_id, 10));
    EXPECT_TRUE(p3.events.empty());
    EXPECT_FALSE(p3.has_more);
    EXPECT_FALSE(p3.next_id);

    // Limit 0: nothing examined, but it tells whether anything follows.
    auto z = *run(*runtime_, a->poll_shard(3, std::nullopt, 0));
    EXPECT_TRUE(z.events.empty());
    EXPECT_FALSE(z.next_id);
    EXPECT_TRUE(z.has_more);
    // The largest limit is served (the server takes counts as signed 64-bit numbers).
    auto all = *run(*runtime_, a->poll_shard(3, std::nullopt, UINT64_MAX));
    EXPECT_EQ(all.events.size(), 20u);
    EXPECT_FALSE(all.has_more);

    // A position the server refuses comes back as a transient error with its text.
    auto bad = run(*runtime_, a->poll_shard(3, std::string(), 10));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, AdapterError::Kind::Transient);
    EXPECT_EQ(bad.error().message.rfind("ERR", 0), 0u) << bad.error().message;
}

TEST_F(RedisServerTest, MalformedEntriesAreSkippedButStepped) {
    auto a = connected();
    const std::string k = key(8);
    auto add = [&](std::vector<std::string> fields) {
        std::vector<std::string> args{"XADD", k, "*"};
        args.insert(args.end(), fields.begin(), fields.end());
        return std::string(reply_text(*cli_->cmd(args)));
    };
    add({"d", R"({"r":1,"t":5,"s":8})", "dedup_id", "x:1"});
    add({"d", "not json"});
    add({"other", "field"});
    std::string no_s = add({"d", R"({"r":[true],"t":6})"});
    std::string last_bad = add({"d", R"({"t":1})"});

    auto page = *run(*runtime_, a->poll_shard(8, std::nullopt, 100));
    ASSERT_EQ(page.events.size(), 2u);
    EXPECT_EQ(page.events[0].dedup_id, "x:1");
    EXPECT_EQ(page.events[1].id, no_s);
    EXPECT_EQ(page.events[1].raw, Bytes::copy_from(std::string_view("[true]")));
    EXPECT_EQ(page.events[1].shard_id, 0);  // no `s`: 0, whatever shard was polled
    EXPECT_FALSE(page.events[1].dedup_id);
    EXPECT_EQ(page.next_id, last_bad);  // the skipped last entry is stepped over
    EXPECT_FALSE(page.has_more);

    // Every examined entry uses up the limit, decodable or not.
    auto two = *run(*runtime_, a->poll_shard(8, std::nullopt, 2));
    EXPECT_EQ(two.events.size(), 1u);
    EXPECT_TRUE(two.has_more);
}

// ---- time-outs -------------------------------------------------------------------------------------

// CLIENT PAUSE stops every client of a server: these tests pause a server of their own, so that the
// other test programs sharing the suite's server are not held up.
TEST_F(RedisServerTest, SlowServerTimesOutAndTheConnectionStaysInStep) {
    PrivateServer server;
    use_private_server(server);
    if (HasFatalFailure()) return;
    auto a = connected([](RedisAdapterConfig& c) { c.command_timeout = Duration::from_millis(100); });
    ASSERT_TRUE(run(*runtime_, a->on_batch(make_batch(0, 0, 1, {"1"}))));
    Cli pauser(host_, port_);
    ASSERT_FALSE(reply_is_error(*pauser.cmd({"CLIENT", "PAUSE", "1500", "ALL"})));

    auto w = run(*runtime_, a->on_batch(make_batch(0, 1, 1, {"2"})));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), AdapterError::transient("Redis command timeout"));
    auto p = run(*runtime_, a->poll_shard(0, std::nullopt, 10));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), AdapterError::transient("Redis XRANGE timeout"));

    pauser.cmd({"CLIENT", "UNPAUSE"});
    // The late replies belong to the abandoned requests; new requests get their own.
    EXPECT_TRUE(run(*runtime_, a->is_healthy()));
    auto page = run(*runtime_, a->poll_shard(0, std::nullopt, 10));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->events.size(), 2u);  // the timed-out write did reach the server
    ASSERT_TRUE(a->connection());
    EXPECT_EQ(a->connection()->connect_count(), 1u);
}

// Mended fault: the connection under the adapter gave up on every reply after a fixed 500 ms, so a
// longer configured command time-out never took effect (a poll of two large pages on a loaded machine
// came back without one shard's page). A reply is now awaited for the configured time.
TEST_F(RedisServerTest, SlowReplyWithinTheConfiguredCommandTimeoutIsAwaited) {
    PrivateServer server;
    use_private_server(server);
    if (HasFatalFailure()) return;
    auto a = connected([](RedisAdapterConfig& c) { c.command_timeout = Duration::from_secs(10); });
    ASSERT_TRUE(run(*runtime_, a->on_batch(make_batch(0, 0, 1, {"1"}))));
    Cli pauser(host_, port_);
    ASSERT_FALSE(reply_is_error(*pauser.cmd({"CLIENT", "PAUSE", "1200", "ALL"})));
    auto page = run(*runtime_, a->poll_shard(0, std::nullopt, 10));
    ASSERT_TRUE(page) << page.error().to_string();
    EXPECT_EQ(page->events.size(), 1u);
    EXPECT_EQ(a->connection()->connect_count(), 1u);
}

// ---- concurrency -----------------------------------------------------------------------------------

TEST_F(RedisServerTest, ConcurrentBatchesAndPollsShareOneConnection) {
    auto a = connected();
    constexpr int kShards = 8, kBatches = 20, kPerBatch = 25;
    auto writer = [](std::shared_ptr<RedisAdapter> a, uint16_t shard) -> rt::Task<int> {
        int failures = 0;
        for (int b = 0; b < kBatches; ++b) {
            std::vector<std::string> raws(kPerBatch, "[" + std::to_string(shard) + "]");
            if (!co_await a->on_batch(make_batch(shard, static_cast<uint64_t>(b) * kPerBatch, 9, raws))) ++failures;
            if (!co_await a->poll_shard(shard, std::nullopt, 5)) ++failures;
        }
        co_return failures;
    };
    std::vector<rt::JoinHandle<int>> tasks;
    for (uint16_t s = 0; s < kShards; ++s) tasks.push_back(rt::spawn(*runtime_, writer(a, s)));
    for (auto& t : tasks) {
        auto r = t.join_blocking();
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, 0);
    }
    EXPECT_EQ(a->connection()->connect_count(), 1u);
    for (uint16_t s = 0; s < kShards; ++s) {
        auto entries = xrange_all(*cli_, key(s));
        ASSERT_EQ(entries.size(), size_t(kBatches * kPerBatch));
        for (size_t i = 0; i < entries.size(); ++i)
            EXPECT_EQ(entries[i].fields[1].second, "9:" + std::to_string(s) + ":" +
                                                       std::to_string(i / kPerBatch * kPerBatch) + ":" +
                                                       std::to_string(i % kPerBatch));
    }
}

}  // namespace qel::bus::redis_test
