#pragma once
// The serve loop's recent calls: (sender node id, origin hash, call id) -> the node that delivered the
// REQUEST, at most 4096 entries, least recently used first out, behind its own mutex. The capability
// gate records admitted REQUESTs of known peers; the respond step looks a call up to address its
// response and removes it once the terminal response goes.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/lru.hpp"
#include "zere/rpc/server/call.hpp"

namespace qel::zere::rpc {

class RecentCallTable {
public:
    static constexpr size_t kCapacity = 4096;

    explicit RecentCallTable(size_t capacity = kCapacity) : lru_(capacity) {}

    // Inserts or refreshes; a full table lets its least recently used entry go.
    void record(const CallKey& key, uint64_t delivering_node);
    // A hit becomes the most recently used entry.
    std::optional<uint64_t> lookup(const CallKey& key);
    void remove(const CallKey& key);
    size_t size() const;

private:
    struct KeyHash {
        size_t operator()(const CallKey& k) const noexcept;
    };
    mutable std::mutex mu_;
    LruCache<CallKey, uint64_t, KeyHash> lru_;
};

}  // namespace qel::zere::rpc
