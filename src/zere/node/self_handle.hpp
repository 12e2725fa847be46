#pragma once
// The node's self handle and what the components that hold it may ask of the running node. A component
// that must call back into the node (the re-announcement after an authority change) holds this cell,
// never the node: the cell is empty during construction and set once, on the first start through the
// node's shared handle.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/runtime.hpp"

namespace qel::zere::node {

// What the re-announcement needs of the running node: the capability announcement. The node
// implements it; the task reaches it only through a weak handle.
class ReannounceTarget {
public:
    virtual ~ReannounceTarget() = default;
    // Announces the node's capabilities (request value 300 for a re-announcement), with the
    // announcement's own bounded retries; the outcome is the announcement's concern.
    virtual rt::Task<void> announce_capabilities(uint64_t request_value) = 0;
};

// The node's self handle: a set-once weak reference to the node, empty during construction.
class SelfHandleCell {
public:
    // True when this call set it (later calls leave the first value in place).
    bool set(std::weak_ptr<ReannounceTarget> node) {
        std::lock_guard lock(mu_);
        if (node_) return false;
        node_ = std::move(node);
        return true;
    }
    std::optional<std::weak_ptr<ReannounceTarget>> get() const {
        std::lock_guard lock(mu_);
        return node_;
    }

private:
    mutable std::mutex mu_;
    std::optional<std::weak_ptr<ReannounceTarget>> node_;
};

}  // namespace qel::zere::node
