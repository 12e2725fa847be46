#pragma once
// The greedy cache index: which channels are cached, how many bytes each took since its admission,
// which origin admitted it, and the admission order that eviction follows. The runtime guards it with
// one mutex and never holds that mutex across a wait.
//
// Ticks are handed out at admission only (counting from 0, stopping at 2^64 - 1), so writes to a
// cached channel never make it younger: eviction removes channels in admission order while the total
// exceeds the cap, the channel just written included. An evicted channel's file stays open in the
// manager; only the index forgets it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/keyed_hash.hpp"

namespace qel::redex {
class RedexFile;
}

namespace qel::dataforts::greedy {

struct CacheEntry {
    uint64_t bytes = 0;
    uint64_t holder = 0;  // origin of the admitting event; 0 for none
    uint64_t tick = 0;
    std::shared_ptr<redex::RedexFile> file;
    uint64_t admitted_at_ns = 0;  // monotonic
};

struct EvictedChannel {
    std::string channel;
    uint64_t holder = 0;
    friend bool operator==(const EvictedChannel&, const EvictedChannel&) = default;
};

// What accounting one append left: the channel's bytes when it is still cached, and what was evicted.
struct AccountOutcome {
    std::optional<uint64_t> bytes;
    std::vector<EvictedChannel> evicted;
};

class GreedyCacheIndex {
public:
    explicit GreedyCacheIndex(uint64_t total_cap) : total_cap_(total_cap) {}

    // The file of a cached channel; null when it is not cached.
    std::shared_ptr<redex::RedexFile> file_of(const std::string& channel) const;
    // Whether some cached channel is held for `origin` (never true for 0).
    bool holds_origin(uint64_t origin) const;

    // Admits `channel` with `file` when absent (tick = next tick, holder = origin); returns the file to
    // use (the entry's, when another admission came first) and whether this call admitted it.
    std::pair<std::shared_ptr<redex::RedexFile>, bool> admit(const std::string& channel,
                                                             std::shared_ptr<redex::RedexFile> file, uint64_t origin,
                                                             uint64_t now_ns);
    // Takes back an admission whose first append failed: the entry of `channel` goes when it still has
    // tick `tick` (its bytes leave the total, its holder is released). True when it went.
    bool withdraw(const std::string& channel, uint64_t tick);
    // The tick `channel` was admitted with.
    std::optional<uint64_t> tick_of(const std::string& channel) const;

    // Counts `len` appended bytes to `channel` (when still cached) and evicts in admission order while
    // the total exceeds the cap.
    AccountOutcome account(const std::string& channel, uint64_t len);

    size_t size() const noexcept { return entries_.size(); }
    uint64_t total_bytes() const noexcept { return total_bytes_; }
    uint64_t total_cap() const noexcept { return total_cap_; }
    uint64_t holder_count(uint64_t origin) const;
    const CacheEntry* find(const std::string& channel) const;

private:
    void release_holder(uint64_t holder);

    boost::unordered_flat_map<std::string, CacheEntry, KeyedHash<std::string>> entries_;
    boost::unordered_flat_map<uint64_t, uint64_t, KeyedHash<uint64_t>> holder_counts_;
    std::map<uint64_t, std::string> order_;
    uint64_t next_tick_ = 0;
    uint64_t total_bytes_ = 0;
    uint64_t total_cap_ = 0;
};

}  // namespace qel::dataforts::greedy
