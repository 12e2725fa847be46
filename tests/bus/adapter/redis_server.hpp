#pragma once
// What the Redis Streams adapter's tests share: a runtime and a bounded run on it, a blocking hiredis
// client that looks at (and tampers with) what the adapter stored, batches, prefixes and ports, a
// redis-server of the test's own, and the fixture RedisServerTest over the suite's server
// (QEL_TEST_REDIS_URL, started by the test script). The tests live in namespace
// qel::bus::redis_test, so that these helpers stay apart from those of the other adapter tests in a
// unity batch.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/random.hpp"
#include "bus/adapter/redis_adapter.hpp"
#include "runtime/time.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace qel::bus::redis_test {

using namespace std::chrono_literals;

inline std::shared_ptr<rt::Runtime> make_runtime() {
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

inline std::vector<StoredEntry> xrange_all(Cli& cli, const std::string& key) {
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

inline std::shared_ptr<const EventBatch> make_batch(uint16_t shard, uint64_t seq, uint64_t nonce,
                                                    const std::vector<std::string>& raws, uint64_t ts = 1000) {
    auto b = std::make_shared<EventBatch>();
    b->shard_id = shard;
    b->sequence_start = seq;
    b->producer_nonce = nonce;
    for (size_t i = 0; i < raws.size(); ++i)
        b->events.push_back(Event{Bytes::copy_from(std::string_view(raws[i])), ts + i, shard});
    return b;
}

inline std::string unique_prefix() { return "t" + std::to_string(random_u64() % 1000000000); }

inline int free_port() {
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
        const std::string sock = socket_path();
        bool exited = false;
        // The server's start announces nothing: its ping is tried until it answers or the server exits.
        const bool answered = qel::test::wait_until(
            [&] {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // it exited (its port taken?)
                exited = true;
                return true;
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
            return ok;
            },
            10s, 10ms);
        if (exited) pid_ = -1;
        return answered && !exited;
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
    void use_private_server(PrivateServer& server) {
        server.persist_ = false;
        ASSERT_TRUE(server.start()) << "cannot start a private redis-server";
        url_ = server.url();
        host_ = "127.0.0.1";
        port_ = server.port();
    }

    std::string url_, host_, prefix_;
    int port_ = 0;
    std::unique_ptr<Cli> cli_;
    std::shared_ptr<rt::Runtime> runtime_;
};

}  // namespace qel::bus::redis_test
