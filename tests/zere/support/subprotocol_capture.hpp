#pragma once
// Records the events of one subprotocol as a node's receive path hands them over, in arrival order.

#include <cstdint>
#include <mutex>
#include <vector>

#include "zere/node/node.hpp"

namespace qel::test {

class SubprotocolCapture final : public zere::node::SubprotocolHandler {
public:
    void handle(const zere::node::InboundEvent& event) override {
        std::lock_guard lock(mu);
        got.emplace_back(event.bytes.begin(), event.bytes.end());
    }
    size_t size() const {
        std::lock_guard lock(mu);
        return got.size();
    }
    mutable std::mutex mu;
    std::vector<std::vector<uint8_t>> got;
};

}  // namespace qel::test
