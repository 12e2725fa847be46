#pragma once
// The sync requests a runtime has outstanding: (peer, nonce) -> monotonic send time, least recently
// used first out beyond 256 entries. A response or rejection is taken only once, and only within
// 30 s of its request.

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "base/lru.hpp"

namespace qel::redex::replication {

inline constexpr size_t kPendingCapacity = 256;
inline constexpr uint64_t kPendingLifetimeNs = 30'000'000'000ull;

class PendingRequests {
public:
    explicit PendingRequests(size_t capacity = kPendingCapacity) : table_(capacity) {}

    void record(uint64_t peer, uint64_t nonce, uint64_t sent_ns);
    // Takes the entry out; true when it was there and younger than 30 s at `now_ns`.
    bool take(uint64_t peer, uint64_t nonce, uint64_t now_ns);
    // Drops every entry of `peer`.
    void purge_peer(uint64_t peer);
    // Send time of the newest entry for `peer` (none when there is none).
    std::optional<uint64_t> newest_for(uint64_t peer) const;
    size_t size() const;

private:
    mutable std::mutex lock_;
    LruCache<std::pair<uint64_t, uint64_t>, uint64_t> table_;
};

}  // namespace qel::redex::replication
