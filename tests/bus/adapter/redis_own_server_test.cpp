// The Redis Streams adapter against servers of the test's own: a scripted fake server for the
// answers a real one cannot be made to give on demand, a private server that the restart test stops
// and starts again, and one reached over a Unix socket.

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <set>

#include "bus/adapter/redis_dedup.hpp"
#include "redis_server.hpp"

namespace qel::bus::redis_test {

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

}  // namespace qel::bus::redis_test
