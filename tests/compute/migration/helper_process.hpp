#pragma once
// A mesh node in a process of its own (tests/helpers/migration_source), driven over its standard input
// and output, for tests that kill a node with SIGKILL.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "base/hex.hpp"
#include "compute/migration/mesh_fixture.hpp"
#include "zere/connect/connect.hpp"

extern char** environ;

namespace qel::compute::migration::test {

class SourceProcess {
    using Clock = std::chrono::steady_clock;

public:
    explicit SourceProcess(uint8_t seed) : seed_(seed) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        const std::string s = std::to_string(seed);
        char* argv[] = {const_cast<char*>(QEL_MIGRATION_SOURCE), const_cast<char*>(s.c_str()), nullptr};
        if (posix_spawn(&pid_, QEL_MIGRATION_SOURCE, &fa, nullptr, argv, environ) != 0) pid_ = -1;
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
    ~SourceProcess() {
        kill();
        if (to_ >= 0) ::close(to_);
        if (from_ >= 0) ::close(from_);
    }
    bool ok() const { return pid_ > 0 && node_id_ != 0; }
    uint64_t node_id() const { return node_id_; }

    std::optional<std::string> read_line(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        const auto end = Clock::now() + bound;
        for (;;) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
            char tmp[512];
            const ssize_t n = ::read(from_, tmp, sizeof tmp);
            if (n <= 0) return std::nullopt;
            buf_.append(tmp, static_cast<size_t>(n));
        }
    }
    std::optional<std::string> ask(const std::string& line) {
        const std::string l = line + "\n";
        if (::write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return std::nullopt;
        return read_line();
    }
    // `initiator` connects to the source, and both bind the other's entity.
    ::testing::AssertionResult pair_with(rt::Runtime& runtime, MeshNode& initiator, uint8_t initiator_seed) {
        return pair_with(runtime, initiator.node, initiator_seed);
    }
    ::testing::AssertionResult pair_with(rt::Runtime& runtime, const std::shared_ptr<zere::node::ZereNode>& initiator,
                                         uint8_t initiator_seed) {
        const uint64_t initiator_id = initiator->node_id();
        if (ask("ACCEPT " + std::to_string(initiator_id)) != "ACCEPTING")
            return ::testing::AssertionFailure() << "source did not start accepting";
        auto connected = rt::block_on(runtime.handle(), zere::connect::connect(*initiator,
                                                                               platform::SocketAddr::loopback_v4(port_),
                                                                               key_, node_id_));
        if (!connected || !*connected) return ::testing::AssertionFailure() << "connect to source failed";
        if (read_line() != "ACCEPTED") return ::testing::AssertionFailure() << "source did not accept";
        if (ask("BIND " + std::to_string(initiator_id) + " " + std::to_string(initiator_seed)) != "BOUND")
            return ::testing::AssertionFailure() << "source did not bind";
        std::array<uint8_t, 32> s{};
        s.fill(seed_);
        zere::peers::bind_peer_entity(*initiator->peers(), node_id_, zere::EntityKeypair::from_seed(s).entity_id());
        return ::testing::AssertionSuccess();
    }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }

private:
    uint8_t seed_ = 0;
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buf_;
    uint16_t port_ = 0;
    uint64_t node_id_ = 0;
    std::array<uint8_t, 32> key_{};
};

}  // namespace qel::compute::migration::test
