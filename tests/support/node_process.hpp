#pragma once
// A mesh node in a helper process of its own (tests/helpers/*), driven line by line over its standard
// input and output, for the tests that SIGKILL a node in the middle of its work. The helper's first
// line is "NODE <port> <node id> <static key hex>"; after that each test speaks its helper's own
// commands, with the ones every helper shares: "ACCEPT <initiator id>" -> "ACCEPTING", then
// "ACCEPTED" once the initiator's handshake is in, and "START" -> "STARTED".

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "platform/net.hpp"
#include "runtime/runtime.hpp"
#include "support/process.hpp"
#include "zere/connect/connect.hpp"
#include "zere/node/node.hpp"

namespace qel::test {

class NodeProcess {
public:
    // How the process ends when the object goes: SIGKILL at once, or end of input (the helper shuts
    // down) with SIGKILL after 10 s.
    enum class End { Kill, EndOfInput };

    NodeProcess(const std::string& program, const std::vector<std::string>& args, End end = End::Kill)
        : end_(end), child_(program, args, {.input = true, .output = true}) {
        if (!child_.started()) return;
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
        child_.close_input();
        if (!child_.wait_for(std::chrono::seconds(10))) kill();
    }
    NodeProcess(const NodeProcess&) = delete;
    NodeProcess& operator=(const NodeProcess&) = delete;

    bool ok() const { return child_.started() && node_id_ != 0; }
    uint64_t node_id() const { return node_id_; }
    uint16_t port() const { return port_; }
    pid_t pid() const { return child_.pid(); }
    // The helper node's static public key.
    const std::array<uint8_t, 32>& static_key() const { return key_; }

    std::optional<std::string> read_line(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        return child_.read_line(bound);
    }
    bool send(const std::string& line) { return child_.write_line(line); }
    std::optional<std::string> ask(const std::string& line) {
        if (!send(line)) return std::nullopt;
        return read_line();
    }

    // The helper accepts `initiator`'s handshake, which `initiator` then makes; `what` names the helper
    // in the failure texts.
    ::testing::AssertionResult pair_with(rt::Runtime& runtime, zere::node::ZereNode& initiator,
                                         const std::string& what) {
        if (ask("ACCEPT " + std::to_string(initiator.node_id())) != "ACCEPTING")
            return ::testing::AssertionFailure() << what << " did not start accepting";
        auto connected =
            rt::block_on(runtime.handle(),
                         zere::connect::connect(initiator, platform::SocketAddr::loopback_v4(port_), key_, node_id_));
        if (!connected || !*connected) return ::testing::AssertionFailure() << "connect to " << what << " failed";
        auto line = read_line();
        if (line != "ACCEPTED") return ::testing::AssertionFailure() << what << ": " << line.value_or("(nothing)");
        return ::testing::AssertionSuccess();
    }
    bool start() { return ask("START") == "STARTED"; }
    void kill() { child_.kill(); }
    // "running", or how the helper ended (its own last words are on the test's standard error).
    std::string state() const { return child_.state(); }

private:
    End end_;
    ChildProcess child_;
    uint16_t port_ = 0;
    uint64_t node_id_ = 0;
    std::array<uint8_t, 32> key_{};
};

}  // namespace qel::test
