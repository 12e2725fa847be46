#pragma once
// A mesh node in a helper process of its own (tests/helpers/*), driven line by line over its standard
// input and output, for the tests that SIGKILL a node in the middle of its work. The helper's first
// line is "NODE <port> <node id> <static key hex>"; after that each test speaks its helper's own
// commands, with the ones every helper shares: "ACCEPT <initiator id>" -> "ACCEPTING", then
// "ACCEPTED" once the initiator's handshake is in, and "START" -> "STARTED".

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.hpp"
#include "platform/net.hpp"
#include "runtime/runtime.hpp"
#include "zere/connect/connect.hpp"
#include "zere/node/node.hpp"

extern char** environ;

namespace qel::test {

class NodeProcess {
public:
    // How the process ends when the object goes: SIGKILL at once, or end of input (the helper shuts
    // down) with SIGKILL after 10 s.
    enum class End { Kill, EndOfInput };

    NodeProcess(const std::string& program, const std::vector<std::string>& args, End end = End::Kill) : end_(end) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        auto line = read_line();
        unsigned port = 0;
        unsigned long long id = 0;
        char key[65] = {};
        if (line && std::sscanf(line->c_str(), "NODE %u %llu %64s", &port, &id, key) == 3) {
            port_ = static_cast<uint16_t>(port);
            node_id_ = id;
            auto k = hex_decode(key);
            if (k && k->size() == 32) std::copy(k->begin(), k->end(), key_.begin());
        }
    }
    ~NodeProcess() {
        if (end_ == End::Kill) kill();
        if (to_ >= 0) ::close(to_);
        if (pid_ > 0) {
            const auto until = Clock::now() + std::chrono::seconds(10);
            int st;
            while (::waitpid(pid_, &st, WNOHANG) == 0) {
                if (Clock::now() > until) {
                    kill();
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        if (from_ >= 0) ::close(from_);
    }
    NodeProcess(const NodeProcess&) = delete;
    NodeProcess& operator=(const NodeProcess&) = delete;

    bool ok() const { return pid_ > 0 && node_id_ != 0; }
    uint64_t node_id() const { return node_id_; }
    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }

    std::optional<std::string> read_line(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        const auto until = Clock::now() + bound;
        for (;;) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
            char tmp[512];
            const ssize_t n = ::read(from_, tmp, sizeof tmp);
            if (n <= 0) return std::nullopt;
            buf_.append(tmp, static_cast<size_t>(n));
        }
    }
    bool send(const std::string& line) {
        const std::string l = line + "\n";
        return ::write(to_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
    }
    std::optional<std::string> ask(const std::string& line) {
        if (!send(line)) return std::nullopt;
        return read_line();
    }

    // The helper accepts `initiator`'s handshake, which `initiator` then makes; `what` names the helper
    // in the failure texts.
    ::testing::AssertionResult pair_with(rt::Runtime& runtime, zere::node::ZereNode& initiator, const std::string& what) {
        if (ask("ACCEPT " + std::to_string(initiator.node_id())) != "ACCEPTING")
            return ::testing::AssertionFailure() << what << " did not start accepting";
        auto connected = rt::block_on(
            runtime.handle(), zere::connect::connect(initiator, platform::SocketAddr::loopback_v4(port_), key_, node_id_));
        if (!connected || !*connected) return ::testing::AssertionFailure() << "connect to " << what << " failed";
        auto line = read_line();
        if (line != "ACCEPTED") return ::testing::AssertionFailure() << what << ": " << line.value_or("(nothing)");
        return ::testing::AssertionSuccess();
    }
    bool start() { return ask("START") == "STARTED"; }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
    }

private:
    using Clock = std::chrono::steady_clock;
    End end_;
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buf_;
    uint16_t port_ = 0;
    uint64_t node_id_ = 0;
    std::array<uint8_t, 32> key_{};
};

}  // namespace qel::test
