#pragma once
// The result cache: complete row lists of recent queries, keyed by (plan digest, scope), least
// recently used first out, within 1024 entries and 256 MiB of accounted size (payload + 40 per row).
// Every entry keeps its plan's encoding, and a lookup hits only when the encodings are equal, so two
// plans whose digests collide never see each other's rows. Expiry is judged lazily at lookup, by the
// policy stored with the entry.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/lru.hpp"
#include "zeredb/query.hpp"

namespace qel::rt {
class NodeClock;
}

namespace qel::zeredb {

struct CacheKey {
    uint64_t digest = 0;
    uint64_t scope = 0;
    friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

struct CacheKeyHash {
    size_t operator()(const CacheKey& k) const noexcept {
        return static_cast<size_t>(k.digest ^ (k.scope * 0x9E3779B97F4A7C15ULL));
    }
};

struct CacheEntry {
    Rows rows;
    uint64_t inserted_at_ns = 0;
    CachePolicy policy;
    uint64_t size_bytes = 0;
    std::vector<uint8_t> plan;
};

// payload + 40 summed over the rows.
uint64_t accounted_size(const Rows& rows) noexcept;

class QueryResultCache {
public:
    static constexpr size_t kDefaultMaxEntries = 1024;
    static constexpr uint64_t kDefaultMaxBytes = 268'435'456;

    // A null clock reads the system's monotonic clock.
    explicit QueryResultCache(size_t max_entries = kDefaultMaxEntries, uint64_t max_bytes = kDefaultMaxBytes,
                              std::shared_ptr<rt::NodeClock> clock = nullptr);

    // The stored rows for `key` when the stored plan equals `plan` and the entry has not expired (an
    // expired entry is removed). A hit becomes the most recently used entry.
    std::optional<Rows> get(const CacheKey& key, std::span<const uint8_t> plan);
    // Stores the entry, stamped now, as the most recently used; an entry larger than the byte limit
    // is refused and leaves the cache as it was.
    void put(const CacheKey& key, CacheEntry entry);
    void clear();
    size_t len() const;
    bool is_empty() const { return len() == 0; }
    uint64_t total_bytes() const;
    uint64_t now_ns() const noexcept;

private:
    void remove_locked(const CacheKey& key);

    mutable std::mutex mutex_;
    size_t max_entries_;
    uint64_t max_bytes_;
    std::shared_ptr<rt::NodeClock> clock_;
    LruCache<CacheKey, CacheEntry, CacheKeyHash> entries_;
    uint64_t bytes_ = 0;
};

}  // namespace qel::zeredb
