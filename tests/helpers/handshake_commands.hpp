#pragma once
// The handshake commands that the helper node processes share, one line each, one answer line each:
//   accept <node id> [<node id> ...]   start answering one direct handshake from each (before start)
//   accepted                           wait for those handshakes
//   connect <addr> <key hex> <node id> dial a node and wait for the handshake

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.hpp"
#include "runtime/runtime.hpp"
#include "zere/connect/connect.hpp"
#include "zere/node/node.hpp"

namespace qel::test {

class HandshakeCommands {
public:
    HandshakeCommands(rt::Runtime& runtime, std::shared_ptr<zere::node::ZereNode> node)
        : rt_(runtime), node_(std::move(node)) {}

    // Runs `cmd` (its arguments are the rest of `in`) when it is one of the commands above and says
    // its answer; false for any other command.
    bool handle(const std::string& cmd, std::istringstream& in, const std::function<void(const std::string&)>& answer) {
        if (cmd == "accept") {
            uint64_t id = 0;
            while (in >> id) accepting_.push_back(rt::spawn(rt_.handle(), zere::connect::accept(*node_, id)));
            // Let the responders arm before the peers are told to dial.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the responders' arming announces nothing
            answer("ok");
        } else if (cmd == "accepted") {
            bool ok = true;
            for (auto& h : accepting_) {
                auto r = h.join_blocking();
                ok = ok && r && *r;
            }
            accepting_.clear();
            answer(ok ? "ok" : "error accept failed");
        } else if (cmd == "connect") {
            std::string addr, key;
            uint64_t id = 0;
            in >> addr >> key >> id;
            auto peer = zere::SocketAddr::parse(addr);
            auto key_bytes = hex_decode(key);
            if (!peer || !key_bytes || key_bytes->size() != 32) {
                answer("error bad peer");
                return true;
            }
            std::array<uint8_t, 32> pk{};
            std::copy(key_bytes->begin(), key_bytes->end(), pk.begin());
            auto r = rt::block_on(rt_.handle(), zere::connect::connect(*node_, *peer, pk, id));
            answer(r && *r ? "ok" : "error connect failed");
        } else {
            return false;
        }
        return true;
    }

private:
    rt::Runtime& rt_;
    std::shared_ptr<zere::node::ZereNode> node_;
    std::vector<decltype(rt::spawn(std::declval<rt::Runtime&>().handle(),
                                   zere::connect::accept(std::declval<zere::node::ZereNode&>(), 0)))>
        accepting_;
};

}  // namespace qel::test
