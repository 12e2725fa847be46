#pragma once
// Data gravity's blob bookkeeping: which blobs the cached channels keep referring to. Each cached
// channel has a window of the distinct blob hashes its events named (at most 8192, oldest dropped
// first); the registry counts, per hash, how many windows hold it (saturating at 2^32 - 1 and at 0),
// with wall-clock milliseconds of its creation and of its last count change. Evicting a channel
// releases its window. Entries stay in the registry at count 0.
//
// The window table has one mutex per runtime, taken by every note and release; the registry is a
// sharded map whose entries change under their shard's lock.
//
// Peers choose the references, so both tables are bounded: the registry keeps at most 262,144 hashes
// (when full, the entries no window holds any more, count 0, are dropped first; a new hash that still
// finds no room is refused), and all windows together hold at most 1,048,576 hashes (a window already
// full still takes a new hash in place of its oldest). A refused hash is counted and left out of the
// window, so every hash in a window is counted in the registry.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "base/keyed_hash.hpp"
#include "base/sharded_map.hpp"
#include "dataforts/blob_ref.hpp"

namespace qel::dataforts::greedy {

inline constexpr size_t kBlobWindowCapacity = 8192;
inline constexpr size_t kMaxRegistryHashes = 262144;
inline constexpr size_t kMaxWindowHashes = 1048576;

struct BlobGravityEntry {
    uint32_t count = 0;
    uint64_t first_seen_ms = 0;
    uint64_t last_seen_ms = 0;
    float heat = 0;
    uint8_t flags = 0;
    friend bool operator==(const BlobGravityEntry&, const BlobGravityEntry&) = default;
};

struct HashKey {
    size_t operator()(const Hash& h) const noexcept {
        size_t v = 0;
        std::memcpy(&v, h.data(), sizeof v);  // content hashes: their bytes are already uniform
        return v;
    }
};

class GravityBlobRegistry {
public:
    std::optional<BlobGravityEntry> get(const Hash& h) const { return map_.get(h); }
    size_t size() const { return map_.size(); }

    explicit GravityBlobRegistry(size_t max_hashes = kMaxRegistryHashes) : max_(max_hashes) {}

    // A new hash at count 1, else count + 1 (saturating); last_seen := now. False, and nothing
    // changes, for a new hash that finds the registry full even after its count-0 entries went.
    bool hold(const Hash& h, uint64_t now_ms);
    // count - 1 (not below 0); last_seen := now. Unknown hashes are left alone.
    void release(const Hash& h, uint64_t now_ms);

    uint64_t refused() const noexcept { return refused_.load(std::memory_order_relaxed); }

private:
    ShardedMap<Hash, BlobGravityEntry, HashKey> map_;
    const size_t max_;
    std::mutex insert_mu_;  // new hashes one at a time, so the bound holds exactly
    std::atomic<uint64_t> refused_{0};
};

// The blob hashes a reference names: a small blob's content hash, every chunk hash of a manifest in
// list order, a tree's root hash.
std::vector<Hash> blob_hashes(const BlobRef& ref);

struct ChannelBlobWindow {
    std::deque<Hash> ring;  // oldest first
    boost::unordered_flat_set<Hash, HashKey> members;
    size_t capacity = kBlobWindowCapacity;
};

class ChannelWindows {
public:
    explicit ChannelWindows(size_t capacity = kBlobWindowCapacity, size_t max_total = kMaxWindowHashes)
        : capacity_(capacity), max_total_(max_total) {}
    // The capacity of windows made from now on.
    void set_capacity(size_t capacity);

    // Records `ref` on `channel`'s window (made on first use) and in `registry`: a hash already in the
    // window changes nothing; a new one is held, and a full window releases its oldest.
    void note(GravityBlobRegistry& registry, const std::string& channel, const BlobRef& ref, uint64_t now_ms);
    // Drops the windows of `channels`; with a registry, every hash of each dropped window is released,
    // oldest first.
    void release(GravityBlobRegistry* registry, const std::vector<std::string>& channels, uint64_t now_ms);

    size_t window_count() const;
    // Hashes held by all windows; hashes left out for want of room in all.
    size_t total() const;
    uint64_t refused() const;
    // The hashes of `channel`'s window, oldest first (tests).
    std::vector<Hash> window(const std::string& channel) const;

private:
    mutable std::mutex mu_;
    size_t capacity_;
    const size_t max_total_;
    size_t total_ = 0;
    uint64_t refused_ = 0;
    boost::unordered_flat_map<std::string, ChannelBlobWindow, KeyedHash<std::string>> windows_;
};

}  // namespace qel::dataforts::greedy
