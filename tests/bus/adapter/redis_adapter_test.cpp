// The Redis Streams adapter against a real redis-server (QEL_TEST_REDIS_URL, started by the test
// script), a private server that the restart test stops and starts again, and a scripted fake server
// for the server answers a real one cannot be made to give on demand.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/json.hpp"
#include "base/random.hpp"
#include "bus/adapter/redis_adapter.hpp"
#include "bus/adapter/redis_dedup.hpp"
#include "bus/adapter/redis_stored_format.hpp"
#include "bus/event_bus.hpp"
#include "runtime/time.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace qel::bus {
namespace {

using namespace std::chrono_literals;

// ---- helpers ---------------------------------------------------------------------------------------

std::shared_ptr<rt::Runtime> make_runtime() {
    rt::RuntimeOptions o;
    o.worker_threads = 2;
    o.thread_name = "redis-test";
    return *rt::Runtime::create(o);
}

template <class T>
T run(rt::Runtime& runtime, rt::Task<T> task, std::chrono::seconds bound = 30s) {
    auto r = rt::block_on(runtime, rt::timeout(bound, std::move(task)));
    if (!r) throw std::runtime_error("block_on failed: " + r.error().to_string());
    if (!*r) throw std::runtime_error("task did not finish in time");
    if constexpr (!std::is_void_v<T>) return std::move(**r);
}

// A blocking hiredis client used to look at (and tamper with) what the adapter stored.
class Cli {
public:
    Cli(const std::string& host, int port) {
        timeval tv{5, 0};
        c_ = redisConnectWithTimeout(host.c_str(), port, tv);
        if (!c_ || c_->err) throw std::runtime_error("cannot connect test client");
        redisSetTimeout(c_, tv);
    }
    ~Cli() { redisFree(c_); }
    RedisReply cmd(const std::vector<std::string>& args) {
        std::vector<const char*> argv;
        std::vector<size_t> lens;
        for (const auto& a : args) {
            argv.push_back(a.data());
            lens.push_back(a.size());
        }
        auto* r =
            static_cast<redisReply*>(redisCommandArgv(c_, static_cast<int>(args.size()), argv.data(), lens.data()));
        if (!r) throw std::runtime_error("test client command failed");
        return RedisReply(r);
    }
    RedisReply next_reply() {
        void* r = nullptr;
        if (redisGetReply(c_, &r) != REDIS_OK || !r) throw std::runtime_error("test client read failed");
        return RedisReply(static_cast<redisReply*>(r));
    }

private:
    redisContext* c_ = nullptr;
};

struct StoredEntry {
    std::string id;
    std::vector<std::pair<std::string, std::string>> fields;
};

std::vector<StoredEntry> xrange_all(Cli& cli, const std::string& key) {
    auto r = cli.cmd({"XRANGE", key, "-", "+"});
    std::vector<StoredEntry> out;
    for (size_t i = 0; i < r->elements; ++i) {
        const redisReply* e = r->element[i];
        StoredEntry s{std::string(e->element[0]->str, e->element[0]->len), {}};
        const redisReply* f = e->element[1];
        for (size_t k = 0; k + 1 < f->elements; k += 2)
            s.fields.emplace_back(std::string(f->element[k]->str, f->element[k]->len),
                                  std::string(f->element[k + 1]->str, f->element[k + 1]->len));
        out.push_back(std::move(s));
    }
    return out;
}

std::shared_ptr<const EventBatch> make_batch(uint16_t shard, uint64_t seq, uint64_t nonce,
                                             const std::vector<std::string>& raws, uint64_t ts = 1000) {
    auto b = std::make_shared<EventBatch>();
    b->shard_id = shard;
    b->sequence_start = seq;
    b->producer_nonce = nonce;
    for (size_t i = 0; i < raws.size(); ++i)
        b->events.push_back(Event{Bytes::copy_from(std::string_view(raws[i])), ts + i, shard});
    return b;
}

std::string unique_prefix() { return "t" + std::to_string(random_u64() % 1000000000); }

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(fd);
    if (!bound) throw std::runtime_error("no free loopback port");
    return ntohs(a.sin_port);
}

class PrivateServer;

class RedisServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* url = std::getenv("QEL_TEST_REDIS_URL");
        if (!url || !*url) GTEST_SKIP() << "QEL_TEST_REDIS_URL is not set (run through `make test`)";
        url_ = url;
        auto s = parse_redis_url(url_);
        ASSERT_TRUE(s);
        host_ = s->host;
        port_ = s->port;
        cli_ = std::make_unique<Cli>(host_, port_);
        prefix_ = unique_prefix();
        runtime_ = make_runtime();
    }

    std::shared_ptr<RedisAdapter> adapter(std::function<void(RedisAdapterConfig&)> tweak = {}) {
        auto c = RedisAdapterConfig::for_url(url_).with_prefix(prefix_);
        // The shared server answers every test program of a parallel run: a reply can take longer than
        // the default second there, and a batch that times out is dropped, which these tests would take
        // for a fault of what they check. The time-out tests set their own.
        c.command_timeout = Duration::from_secs(30);
        if (tweak) tweak(c);
        auto a = RedisAdapter::create(c);
        EXPECT_TRUE(a);
        return *a;
    }
    std::shared_ptr<RedisAdapter> connected(std::function<void(RedisAdapterConfig&)> tweak = {}) {
        auto a = adapter(std::move(tweak));
        auto r = run(*runtime_, a->init());
        EXPECT_TRUE(r) << r.error().to_string();
        return a;
    }
    std::string key(uint16_t shard) const { return prefix_ + ":shard:" + std::to_string(shard); }
    // Starts `server` and points the adapters and commands of this test at it.
    void use_private_server(PrivateServer& server);

    std::string url_, host_, prefix_;
    int port_ = 0;
    std::unique_ptr<Cli> cli_;
    std::shared_ptr<rt::Runtime> runtime_;
};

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

// ---- a server of the test's own ------------------------------------------------------------------

// A redis-server of the test's own, persisting every write before it answers, so that what it
// acknowledged survives a kill.
class PrivateServer {
public:
    PrivateServer() : port_(free_port()) {}
    ~PrivateServer() { kill(); }
    bool start() {
        std::string port = std::to_string(port_), dir = dir_.string();
        std::vector<std::string> args{"redis-server",
                                      "--bind",
                                      "127.0.0.1",
                                      "--port",
                                      port,
                                      "--dir",
                                      dir,
                                      "--save",
                                      "",
                                      "--appendonly",
                                      persist_ ? "yes" : "no",
                                      "--appendfsync",
                                      "always",
                                      "--logfile",
                                      dir + "/redis.log",
                                      "--unixsocket",
                                      dir + "/redis.sock",
                                      "--unixsocketperm",
                                      "700"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "redis-server", nullptr, nullptr, argv.data(), environ) != 0) return false;
        // Ready when it answers PING on its own socket (bounded): an answer on the port alone could
        // come from another test's server that took the port while this one was down.
        auto end = std::chrono::steady_clock::now() + 10s;
        const std::string sock = socket_path();
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // it exited (its port taken?)
                pid_ = -1;
                return false;
            }
            timeval tv{1, 0};
            redisContext* c = redisConnectUnixWithTimeout(sock.c_str(), tv);
            bool ok = false;
            if (c && !c->err) {
                auto* r = static_cast<redisReply*>(redisCommand(c, "PING"));
                ok = r && r->type == REDIS_REPLY_STATUS;
                if (r) freeReplyObject(r);
            }
            if (c) redisFree(c);
            if (ok) return true;
            std::this_thread::sleep_for(10ms);  // the server's start announces nothing: retry its ping
        }
        return false;
    }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGCONT);
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    // Stops and resumes the process: it keeps its connections but answers nothing meanwhile.
    void pause() { ::kill(pid_, SIGSTOP); }
    void resume() { ::kill(pid_, SIGCONT); }
    int port() const { return port_; }
    std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
    std::string socket_path() const { return (dir_ / "redis.sock").string(); }

private:
public:
    bool persist_ = true;  // every write on disk before the answer (the restart tests need it)

private:
    int port_;
    pid_t pid_ = -1;
    qel::test::TempDir temp_{"qel-redis"};
    std::filesystem::path dir_ = temp_.path;
};

// ---- time-outs -------------------------------------------------------------------------------------

// CLIENT PAUSE stops every client of a server: these tests pause a server of their own, so that the
// other test programs sharing the suite's server are not held up.
void RedisServerTest::use_private_server(PrivateServer& server) {
    server.persist_ = false;
    ASSERT_TRUE(server.start()) << "cannot start a private redis-server";
    url_ = server.url();
    host_ = "127.0.0.1";
    port_ = server.port();
}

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

// ---- a scripted fake server ------------------------------------------------------------------------

// Accepts one connection and answers each command with what `answer` gives for its name (upper-case)
// and the number of XADDs queued since MULTI.
class FakeServer {
public:
    using Answer = std::function<std::string(const std::string& name, size_t xadds)>;
    explicit FakeServer(Answer answer) : answer_(std::move(answer)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::listen(listen_fd_, 4) != 0) {
            ::close(listen_fd_);
            throw std::runtime_error("fake server: cannot listen on loopback");
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeServer() {
        ::shutdown(listen_fd_, SHUT_RDWR);
        ::close(listen_fd_);
        if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
        thread_.join();
        if (conn_fd_ >= 0) ::close(conn_fd_);
    }
    std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

private:
    void serve() {
        conn_fd_ = ::accept(listen_fd_, nullptr, nullptr);
        if (conn_fd_ < 0) return;
        redisReader* reader = redisReaderCreate();
        size_t xadds = 0;
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(conn_fd_, buf, sizeof buf);
            if (n <= 0) break;
            redisReaderFeed(reader, buf, static_cast<size_t>(n));
            void* r = nullptr;
            std::string out;
            while (redisReaderGetReply(reader, &r) == REDIS_OK && r) {
                RedisReply cmd(static_cast<redisReply*>(r));
                std::string name(cmd->element[0]->str, cmd->element[0]->len);
                for (auto& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                if (name == "MULTI") xadds = 0;
                if (name == "XADD") ++xadds;
                out += answer_(name, xadds);
            }
            // MSG_NOSIGNAL: a client that has already closed must not end the test process with SIGPIPE.
            if (!out.empty() && ::send(conn_fd_, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
        }
        redisReaderFree(reader);
    }

    Answer answer_;
    int listen_fd_ = -1;
    std::atomic<int> conn_fd_{-1};
    int port_ = 0;
    std::thread thread_;
};

TEST(RedisAdapterClassification, ServerAnswersToTheTransaction) {
    auto runtime = make_runtime();
    auto exec_array = [](size_t n, const std::string& first) {
        std::string s = "*" + std::to_string(n) + "\r\n" + first;
        for (size_t i = 1; i < n; ++i) s += "$3\r\n1-0\r\n";
        return s;
    };
    struct Case {
        const char* what;
        std::function<std::string(const std::string&, size_t)> exec_answer;  // answer to EXEC
        bool multi_loading;
        AdapterError::Kind kind;
    };
    const Case cases[] = {
        {"LOADING to MULTI", nullptr, true, AdapterError::Kind::Transient},
        {"MOVED inside EXEC",
         [&](const std::string&, size_t n) { return exec_array(n, "-MOVED 3999 127.0.0.1:6381\r\n"); }, false,
         AdapterError::Kind::Transient},
        {"READONLY inside EXEC",
         [&](const std::string&, size_t n) { return exec_array(n, "-READONLY You can't write\r\n"); }, false,
         AdapterError::Kind::Transient},
        {"WRONGTYPE inside EXEC",
         [&](const std::string&, size_t n) { return exec_array(n, "-WRONGTYPE wrong kind\r\n"); }, false,
         AdapterError::Kind::Fatal},
        {"BUSY to EXEC", [](const std::string&, size_t) { return std::string("-BUSY script running\r\n"); }, false,
         AdapterError::Kind::Fatal},
        {"EXECABORT", [](const std::string&, size_t) { return std::string("-EXECABORT discarded\r\n"); }, false,
         AdapterError::Kind::Fatal},
        {"nil EXEC", [](const std::string&, size_t) { return std::string("*-1\r\n"); }, false,
         AdapterError::Kind::Fatal},
        {"short EXEC", [](const std::string&, size_t) { return std::string("*1\r\n$3\r\n1-0\r\n"); }, false,
         AdapterError::Kind::Fatal},
        {"garbage", [](const std::string&, size_t) { return std::string("?what\r\n"); }, false,
         AdapterError::Kind::Fatal},
        {"success", [&](const std::string&, size_t n) { return exec_array(n, "$3\r\n1-0\r\n"); }, false,
         AdapterError::Kind::ShutDown /* unused: success expected */},
    };
    for (const auto& c : cases) {
        FakeServer server([&](const std::string& name, size_t xadds) -> std::string {
            if (name == "PING") return "+PONG\r\n";
            if (name == "MULTI")
                return c.multi_loading ? "-LOADING Redis is loading the dataset in memory\r\n" : "+OK\r\n";
            if (name == "XADD") return c.multi_loading ? "-LOADING Redis is loading\r\n" : "+QUEUED\r\n";
            if (name == "EXEC") return c.multi_loading ? "-ERR EXEC without MULTI\r\n" : c.exec_answer(name, xadds);
            return "-ERR unknown\r\n";
        });
        // The fake server answers at once, but its thread may wait long for the processor on a busy
        // machine: no time-out is under test here.
        auto config = RedisAdapterConfig::for_url(server.url());
        config.command_timeout = Duration::from_secs(30);
        auto a = *RedisAdapter::create(config);
        ASSERT_TRUE(run(*runtime, a->init())) << c.what;
        auto r = run(*runtime, a->on_batch(make_batch(0, 0, 1, {"1", "2", "3"})));
        if (std::string(c.what) == "success") {
            EXPECT_TRUE(r) << r.error().to_string();
            continue;
        }
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind, c.kind) << c.what << ": " << r.error().to_string();
    }
}

// ---- restart mid-run -------------------------------------------------------------------------------

TEST(RedisAdapterRestart, RecoversAndLosesNothingAcknowledged) {
    PrivateServer server;
    ASSERT_TRUE(server.start()) << "cannot start a private redis-server";
    auto runtime = make_runtime();
    auto a = *RedisAdapter::create(RedisAdapterConfig::for_url(server.url()).with_prefix("restart"));
    ASSERT_TRUE(run(*runtime, a->init()));

    constexpr uint64_t kPerBatch = 50;
    uint64_t next_seq = 0;
    std::set<std::string> acknowledged;
    auto write_one = [&]() -> BatchResult {
        auto seq = next_seq;
        std::vector<std::string> raws(kPerBatch, R"({"v":)" + std::to_string(seq) + "}");
        auto r = run(*runtime, a->on_batch(make_batch(0, seq, 0x77, raws)));
        next_seq += kPerBatch;
        if (r)
            for (uint64_t i = 0; i < kPerBatch; ++i)
                acknowledged.insert("77:0:" + std::to_string(seq) + ":" + std::to_string(i));
        return r;
    };

    for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_one());
    server.kill();
    // While the server is down every write fails, and as a retryable failure.
    for (int i = 0; i < 2; ++i) {
        auto r = write_one();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, AdapterError::Kind::Transient) << r.error().to_string();
    }
    EXPECT_FALSE(run(*runtime, a->is_healthy()));
    ASSERT_TRUE(server.start());
    auto restarted = std::chrono::steady_clock::now();

    // The connection comes back by itself, within its back-off schedule (about 6.3 s in all).
    bool recovered = false;
    std::string last_error;
    int attempts = 0;
    while (std::chrono::steady_clock::now() - restarted < 15s) {
        ++attempts;
        auto r = write_one();
        if (r) {
            recovered = true;
            break;
        }
        last_error = r.error().to_string();
    }
    ASSERT_TRUE(recovered) << attempts << " writes failed after the restart, the last with: " << last_error
                           << " (connections made: " << a->connection()->connect_count() << ")";
    EXPECT_LT(std::chrono::steady_clock::now() - restarted, 8s);
    EXPECT_GE(a->connection()->connect_count(), 2u);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(write_one());

    // Read everything back through the adapter, dropping repeats as a consumer would.
    RedisStreamDedup dedup;
    std::set<std::string> seen;
    std::optional<std::string> pos;
    for (;;) {
        auto page = run(*runtime, a->poll_shard(0, pos, 100));
        ASSERT_TRUE(page) << page.error().to_string();
        for (const auto& e : page->events) {
            ASSERT_TRUE(e.dedup_id);
            if (!dedup.is_duplicate(*e.dedup_id)) seen.insert(*e.dedup_id);
        }
        if (page->next_id) pos = page->next_id;
        if (!page->has_more) break;
    }
    for (const auto& id : acknowledged) ASSERT_TRUE(seen.count(id)) << "acknowledged event lost: " << id;
}

TEST(RedisAdapterUnix, WritesAndReadsOverAUnixSocket) {
    PrivateServer server;
    ASSERT_TRUE(server.start()) << "cannot start a private redis-server";
    auto runtime = make_runtime();
    auto a = *RedisAdapter::create(RedisAdapterConfig::for_url("redis+unix://" + server.socket_path() + "?db=1"));
    ASSERT_TRUE(run(*runtime, a->init()));
    ASSERT_TRUE(run(*runtime, a->on_batch(make_batch(2, 0, 1, {"[1]", "[2]"}))));
    auto page = run(*runtime, a->poll_shard(2, std::nullopt, 10));
    ASSERT_TRUE(page);
    ASSERT_EQ(page->events.size(), 2u);
    EXPECT_EQ(page->events[1].raw, Bytes::copy_from(std::string_view("[2]")));
    Cli cli("127.0.0.1", server.port());
    cli.cmd({"SELECT", "1"});
    EXPECT_EQ(cli.cmd({"XLEN", "qel:shard:2"})->integer, 2);
}

// ---- through the bus -------------------------------------------------------------------------------

TEST_F(RedisServerTest, BusIngestsAndPollsBackAcrossShards) {
    auto a = adapter();
    EventBusConfig cfg = EventBusConfig::default_config();
    cfg.num_shards = 4;
    cfg.scaling.reset();
    cfg.adapter = RedisAdapterConfig::for_url(url_).with_prefix(prefix_);
    auto created = run(*runtime_, EventBus::create_with_adapter(cfg, a));
    ASSERT_TRUE(created) << created.error().to_string();
    auto bus = *created;
    constexpr int kEvents = 300;
    for (int i = 0; i < kEvents; ++i)
        ASSERT_TRUE(bus->ingest_raw(RawEvent::make(Bytes::from_string(R"({"i":)" + std::to_string(i) + "}"))));
    // A bus flush waits a bounded time; wait for the deliveries themselves.
    auto until = std::chrono::steady_clock::now() + 20s;
    while (bus->stats().events_delivered < uint64_t(kEvents) && std::chrono::steady_clock::now() < until)
        ASSERT_TRUE(run(*runtime_, bus->flush()));
    ASSERT_EQ(bus->stats().events_delivered, uint64_t(kEvents));

    std::set<std::string> raws;
    std::set<uint16_t> shards;
    ConsumeRequest req;
    req.limit = 25;
    for (int pages = 0; pages < 100; ++pages) {
        auto page = run(*runtime_, bus->poll(req));
        ASSERT_TRUE(page) << page.error().to_string();
        for (const auto& e : page->events) {
            raws.insert(std::string(e.raw.as_string_view()));
            shards.insert(e.shard_id);
            EXPECT_TRUE(e.dedup_id);
        }
        req.cursor = page->next_id;
        if (!page->has_more) break;
    }
    EXPECT_EQ(raws.size(), size_t(kEvents));
    EXPECT_GT(shards.size(), 1u);
    ASSERT_TRUE(run(*runtime_, EventBus::shutdown(bus)));
}

TEST(RedisBusRestart, DeliveredEventsSurviveARestartMidRun) {
    PrivateServer server;
    ASSERT_TRUE(server.start()) << "cannot start a private redis-server";
    auto runtime = make_runtime();
    auto a = *RedisAdapter::create(RedisAdapterConfig::for_url(server.url()).with_prefix("busrestart"));
    EventBusConfig cfg = EventBusConfig::default_config();
    cfg.num_shards = 2;
    cfg.scaling.reset();
    cfg.adapter_max_retries = 10;  // back-off up to 3.2 s per attempt: outlasts the reconnection
    cfg.adapter = RedisAdapterConfig::for_url(server.url()).with_prefix("busrestart");
    auto created = run(*runtime, EventBus::create_with_adapter(cfg, a));
    ASSERT_TRUE(created) << created.error().to_string();
    auto bus = *created;

    uint64_t ingested = 0;
    auto ingest = [&](int n) {
        for (int i = 0; i < n; ++i)
            if (bus->ingest_raw(RawEvent::make(Bytes::from_string(R"({"n":)" + std::to_string(ingested) + "}"))))
                ++ingested;
    };
    auto settle = [&](std::chrono::seconds bound) {
        auto until = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < until) {
            auto st = bus->stats();
            if (st.events_delivered + st.events_dropped >= ingested) return true;
            (void)run(*runtime, bus->flush());
        }
        return false;
    };

    ingest(1000);
    ASSERT_TRUE(settle(20s));
    server.kill();
    ingest(1000);  // these meet a dead server: their batches are retried
    ASSERT_TRUE(server.start());
    ingest(1000);
    ASSERT_TRUE(settle(40s));
    auto st = bus->stats();
    EXPECT_EQ(st.events_delivered, ingested) << "dropped " << st.events_dropped;
    EXPECT_GE(a->connection()->connect_count(), 2u);  // the connection was made again after the restart

    // Every delivered event is stored; repeats of retried writes are dropped by their dedup ids.
    RedisStreamDedup dedup;
    uint64_t distinct = 0;
    ConsumeRequest req;
    req.limit = 500;
    for (int pages = 0; pages < 1000; ++pages) {
        auto page = run(*runtime, bus->poll(req));
        ASSERT_TRUE(page) << page.error().to_string();
        for (const auto& e : page->events)
            if (e.dedup_id && !dedup.is_duplicate(*e.dedup_id)) ++distinct;
        req.cursor = page->next_id;
        if (!page->has_more) break;
    }
    EXPECT_GE(distinct, st.events_delivered);
    ASSERT_TRUE(run(*runtime, EventBus::shutdown(bus)));
}

// ---- faults of the bus over Redis --------------------------------------------------------------

uint64_t stream_total(Cli& cli, const std::string& prefix, uint16_t shards) {
    uint64_t n = 0;
    for (uint16_t s = 0; s < shards; ++s)
        n += static_cast<uint64_t>(cli.cmd({"XLEN", prefix + ":shard:" + std::to_string(s)})->integer);
    return n;
}

EventBusConfig redis_bus_config(const std::string& url, const std::string& prefix, uint16_t shards) {
    EventBusConfig cfg = EventBusConfig::default_config();
    cfg.num_shards = shards;
    cfg.scaling.reset();
    cfg.adapter = RedisAdapterConfig::for_url(url).with_prefix(prefix);
    return cfg;
}

TEST_F(RedisServerTest, NonJsonEventPollsBackAndJsonEntriesKeepTheirForm) {
    // Mended fault: a raw event that is not one JSON value was stored as {"r":not json,...}, which no
    // poll could read back: ingest succeeded and the event was never seen again.
    auto built = run(*runtime_, EventBus::create_with_adapter(redis_bus_config(url_, prefix_, 1), adapter()));
    ASSERT_TRUE(built) << built.error().to_string();
    auto bus = *built;
    const std::vector<std::string> raws = {R"({"a":1})", "plain \"text\" with \\ and\ttab", R"([1, 2])", "not{json"};
    for (const auto& r : raws) ASSERT_TRUE(bus->ingest_raw(RawEvent::make(Bytes::copy_from(std::string_view(r)))));
    ASSERT_TRUE(run(*runtime_, bus->flush()));

    ConsumeRequest req;
    req.limit = 10;
    auto page = run(*runtime_, bus->poll(req));
    ASSERT_TRUE(page) << page.error().to_string();
    ASSERT_EQ(page->events.size(), raws.size());
    for (size_t i = 0; i < raws.size(); ++i) EXPECT_EQ(page->events[i].raw.as_string_view(), raws[i]);
    EXPECT_EQ(page->undecodable, 0u);

    // In the stream, JSON events are stored exactly as before: {"r":<bytes>,"t":<ts>,"s":<shard>}; only
    // the others are a JSON string marked with "q":1.
    auto entries = xrange_all(*cli_, key(0));
    ASSERT_EQ(entries.size(), raws.size());
    for (size_t i = 0; i < raws.size(); ++i) {
        const std::string& d = entries[i].fields.at(0).second;
        const std::string tail = ",\"t\":" + std::to_string(page->events[i].insertion_ts) + ",\"s\":0";
        const std::string expected = StoredFormat::is_json_value(raws[i])
                                         ? "{\"r\":" + raws[i] + tail + "}"
                                         : "{\"r\":" + json_quote(raws[i]) + tail + ",\"q\":1}";
        EXPECT_EQ(d, expected);
    }
    // An entry that still cannot be read is stepped over but counted, never skipped in silence.
    cli_->cmd({"XADD", key(0), "*", "d", "{\"r\":broken", "dedup_id", "x"});
    req.cursor = page->next_id;
    auto more = run(*runtime_, bus->poll(req));
    ASSERT_TRUE(more);
    EXPECT_TRUE(more->events.empty());
    EXPECT_EQ(more->undecodable, 1u);
    ASSERT_TRUE(run(*runtime_, EventBus::shutdown(bus)));
}

TEST_F(RedisServerTest, FlushReturnsOnceEverythingIngestedBeforeItIsStored) {
    // Mended fault: after 200k events, flush returned success in 10-20 ms with 54k-164k events not yet
    // stored (it waited at most 10 ms per shard for the deliveries).
    constexpr uint64_t kEvents = 200000;
    constexpr uint16_t kShards = 4;
    auto cfg = redis_bus_config(url_, prefix_, kShards);
    cfg.ring_buffer_capacity = 1 << 17;  // room for every event: none is refused
    auto built = run(*runtime_, EventBus::create_with_adapter(cfg, adapter()));
    ASSERT_TRUE(built) << built.error().to_string();
    auto bus = *built;
    std::vector<RawEvent> batch;
    for (uint64_t i = 0; i < kEvents; ++i) {
        batch.push_back(RawEvent::make(Bytes::from_string(R"({"n":)" + std::to_string(i) + "}")));
        if (batch.size() == 1000) {
            ASSERT_EQ(bus->ingest_batch(std::move(batch)), 1000u);
            batch.clear();
        }
    }
    auto flushed = run(*runtime_, bus->flush());
    const uint64_t stored = stream_total(*cli_, prefix_, kShards);
    ASSERT_TRUE(flushed) << flushed.error().to_string();
    EXPECT_GE(stored + bus->stats().events_dropped, kEvents);
    EXPECT_EQ(stored, kEvents);
    ASSERT_TRUE(run(*runtime_, EventBus::shutdown(bus)));
}

TEST(RedisBusStalled, FlushAndPollReportAServerThatStoppedAnswering) {
    PrivateServer server;
    server.persist_ = false;
    ASSERT_TRUE(server.start()) << "cannot start a private redis-server";
    auto runtime = make_runtime();
    auto cfg = redis_bus_config(server.url(), "stalled", 2);
    cfg.adapter_timeout = Duration::from_secs(1);
    cfg.batching.min_size = 100;
    cfg.batching.max_size = 1000;
    auto built = run(
        *runtime, EventBus::create_with_adapter(cfg, *RedisAdapter::create(std::get<RedisAdapterConfig>(cfg.adapter))));
    ASSERT_TRUE(built) << built.error().to_string();
    auto bus = *built;
    ASSERT_TRUE(bus->ingest_raw(RawEvent::make(Bytes::from_string("{}"))));
    ASSERT_TRUE(run(*runtime, bus->flush()));

    server.pause();
    // Mended fault: with the server not answering, a poll returned an empty page with has_more false
    // (the stream looked finished). It fails with the adapter's error now.
    ConsumeRequest req;
    req.limit = 10;
    auto polled = run(*runtime, bus->poll(req));
    ASSERT_FALSE(polled);
    EXPECT_EQ(polled.error().kind, ConsumerError::Kind::AdapterFailure);
    EXPECT_EQ(polled.error().adapter.kind, AdapterError::Kind::Transient) << polled.error().to_string();

    // Mended fault: flush reported success while events were still in flight. Its bound here: 10 ms of
    // batching and one adapter time-out (1 s, no retries). The 20000 events make several batches per
    // shard, each failing only after a reply time-out (500 ms), so the bound runs out first.
    for (int i = 0; i < 20000; ++i)
        ASSERT_TRUE(bus->ingest_raw(RawEvent::make(Bytes::from_string(R"({"n":)" + std::to_string(i) + "}"))));
    const auto t0 = std::chrono::steady_clock::now();
    auto flushed = run(*runtime, bus->flush());
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error().kind, AdapterError::Kind::Transient);
    EXPECT_NE(flushed.error().message.find("events still in flight"), std::string::npos) << flushed.error().message;
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);

    server.resume();
    ASSERT_TRUE(run(*runtime, EventBus::shutdown(bus), 60s));
}

TEST(RedisBusStalled, TimeoutsInARowBreakTheSessionWhichIsMadeAgain) {
    // Mended fault: a server that keeps the connection but never answers (a stopped process) let
    // abandoned requests pile up in the session without bound. Three time-outs in a row now break it;
    // the connection is made again once the server answers.
    PrivateServer server;
    server.persist_ = false;
    ASSERT_TRUE(server.start()) << "cannot start a private redis-server";
    auto runtime = make_runtime();
    auto c = RedisAdapterConfig::for_url(server.url()).with_prefix("broken");
    c.command_timeout = Duration::from_millis(100);
    auto a = *RedisAdapter::create(c);
    ASSERT_TRUE(run(*runtime, a->init()));
    server.pause();
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(run(*runtime, a->on_batch(make_batch(0, i, 1, {"x"}))));
    EXPECT_FALSE(run(*runtime, a->is_healthy()));
    server.resume();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!run(*runtime, a->is_healthy()) && std::chrono::steady_clock::now() < until) {
    }
    EXPECT_TRUE(run(*runtime, a->is_healthy()));
    EXPECT_GE(a->connection()->connect_count(), 2u);
    EXPECT_TRUE(run(*runtime, a->on_batch(make_batch(0, 3, 1, {"y"}))));
}

long rss_kib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

TEST(RedisBusStalled, MemoryStaysWithinTheConfiguredBoundWhileTheServerIsStopped) {
    // Mended fault: behind each ring, the hand-off channel and the connection's buffers grew without
    // bound while the server was stopped (8 producers reached 527-580 MB and delivered for 100 s after
    // they stopped). The bound, from this configuration: per shard the ring and hand-off hold at most
    // capacity - 1 = 1023 events and the batch task at most max_size + 999 = 1999, so 4 shards hold
    // 12088 events (64-byte events: about 3 MiB with their buffers); the connection holds at most
    // 32 MiB unanswered. RSS may grow by 64 MiB in all, the rest being allocator slack. The server
    // stays stopped for 5 s (not 20): before the mending, the hand-offs passed 64 MiB within a second.
    PrivateServer server;
    server.persist_ = false;
    ASSERT_TRUE(server.start()) << "cannot start a private redis-server";
    auto runtime = make_runtime();
    constexpr uint16_t kShards = 4;
    auto cfg = redis_bus_config(server.url(), "rss", kShards);
    cfg.ring_buffer_capacity = 1024;
    cfg.backpressure_mode = BackpressureMode::fail_producer();
    cfg.batching.min_size = 100;
    cfg.batching.max_size = 1000;
    cfg.adapter_timeout = Duration::from_secs(1);
    auto built = run(
        *runtime, EventBus::create_with_adapter(cfg, *RedisAdapter::create(std::get<RedisAdapterConfig>(cfg.adapter))));
    ASSERT_TRUE(built) << built.error().to_string();
    auto bus = *built;
    const std::string pad(48, 'p');

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> next{0}, accepted{0};
    auto produce = [&] {
        while (!stop.load()) {
            std::vector<RawEvent> batch;
            const uint64_t first = next.fetch_add(100);
            for (uint64_t n = first; n < first + 100; ++n)
                batch.push_back(RawEvent::make(Bytes::from_string(fmt::format(R"({{"n":{},"p":"{}"}})", n, pad))));
            const uint64_t stored = bus->ingest_batch(std::move(batch));
            accepted.fetch_add(stored);
            if (stored == 0) std::this_thread::yield();
        }
    };
    const long base = rss_kib();
    server.pause();
    std::vector<std::thread> producers;
    for (int i = 0; i < 4; ++i) producers.emplace_back(produce);
    long peak = base;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
        peak = std::max(peak, rss_kib());
        std::this_thread::sleep_for(20ms);  // the sampling step of the peak
    }
    stop = true;
    for (auto& t : producers) t.join();
    peak = std::max(peak, rss_kib());
    server.resume();
    ::testing::Test::RecordProperty("rss_growth_kib", std::to_string(peak - base));
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer holds freed memory back, so RSS says nothing there
    EXPECT_LE(peak - base, 64 * 1024) << "RSS grew by " << (peak - base) / 1024 << " MiB";
#endif

    // Once the server answers again, every accepted event is stored or counted dropped.
    const auto settle_until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < settle_until && !run(*runtime, bus->flush(), 60s)) {
    }
    Cli cli("127.0.0.1", server.port());
    const auto st = bus->stats();
    EXPECT_EQ(st.events_ingested, accepted.load());
    EXPECT_GE(stream_total(cli, "rss", kShards) + st.events_dropped, accepted.load());
    ASSERT_TRUE(run(*runtime, EventBus::shutdown(bus), 60s));
}

}  // namespace
}  // namespace qel::bus
