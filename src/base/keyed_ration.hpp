#pragma once
// A ration of costly work per key and in all: a token bucket per key (a source address, a neighbour)
// and one bucket for all keys together. A refusal costs a hash lookup. Keys are tracked in a bounded
// table; when it is full, the keys whose buckets are full again (idle) go first, and while none is, a
// new key shares the all-keys bucket only. The prune walk is itself rationed (at most one per 100 ms),
// so a flood of ever new keys does not buy one walk per message.
//
// Times are monotonic nanoseconds given by the caller (the node clock), so tests drive the refill.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace qel {

struct RationLimits {
    uint32_t per_key_burst = 0;
    uint32_t per_key_per_sec = 0;
    uint32_t total_burst = 0;
    uint32_t total_per_sec = 0;
    size_t max_keys = 4096;
};

template <class Key, class Hash = std::hash<Key>>
class KeyedRation {
public:
    enum class Verdict : uint8_t { Admitted, KeyLimited, TotalLimited };

    explicit KeyedRation(RationLimits limits) : limits_(limits), total_(bucket_full(limits.total_burst)) {}

    // Takes one unit of work for `key` at `now_ns`.
    Verdict admit(const Key& key, uint64_t now_ns) {
        std::lock_guard lock(mu_);
        refill(total_, limits_.total_burst, limits_.total_per_sec, now_ns);
        auto it = keys_.find(key);
        if (it == keys_.end()) {
            if (keys_.size() >= limits_.max_keys && now_ns - std::min(now_ns, last_prune_ns_) >= kPruneSpacingNs) {
                prune(now_ns);
                last_prune_ns_ = now_ns;
            }
            if (keys_.size() < limits_.max_keys)
                it = keys_.emplace(key, bucket_full(limits_.per_key_burst, now_ns)).first;
        }
        if (it != keys_.end()) {
            refill(it->second, limits_.per_key_burst, limits_.per_key_per_sec, now_ns);
            if (it->second.milli_tokens < kMilli) return Verdict::KeyLimited;
        }
        if (total_.milli_tokens < kMilli) return Verdict::TotalLimited;
        if (it != keys_.end()) it->second.milli_tokens -= kMilli;
        total_.milli_tokens -= kMilli;
        return Verdict::Admitted;
    }

    // Whether `admit(key, now_ns)` would admit now; takes nothing.
    bool would_admit(const Key& key, uint64_t now_ns) {
        std::lock_guard lock(mu_);
        refill(total_, limits_.total_burst, limits_.total_per_sec, now_ns);
        if (total_.milli_tokens < kMilli) return false;
        auto it = keys_.find(key);
        if (it == keys_.end()) return true;  // a new key starts with a full bucket, or shares the total one
        refill(it->second, limits_.per_key_burst, limits_.per_key_per_sec, now_ns);
        return it->second.milli_tokens >= kMilli;
    }

    size_t tracked() const {
        std::lock_guard lock(mu_);
        return keys_.size();
    }

    const RationLimits& limits() const noexcept { return limits_; }

private:
    static constexpr uint64_t kMilli = 1000;
    static constexpr uint64_t kPruneSpacingNs = 100'000'000;
    struct Bucket {
        uint64_t milli_tokens = 0;
        uint64_t last_ns = 0;
    };
    static Bucket bucket_full(uint32_t burst, uint64_t now_ns = 0) { return Bucket{uint64_t{burst} * kMilli, now_ns}; }

    static void refill(Bucket& b, uint32_t burst, uint32_t per_sec, uint64_t now_ns) {
        if (now_ns <= b.last_ns) return;
        const uint64_t elapsed = now_ns - b.last_ns;
        // milli-tokens gained: elapsed x per_sec / 1e6, without overflow for any elapsed time.
        const uint64_t cap = uint64_t{burst} * kMilli;
        const unsigned __int128 gained = static_cast<unsigned __int128>(elapsed) * per_sec / 1'000'000ULL;
        b.milli_tokens = gained >= cap ? cap : std::min<uint64_t>(cap, b.milli_tokens + static_cast<uint64_t>(gained));
        b.last_ns = now_ns;
    }

    void prune(uint64_t now_ns) {
        for (auto it = keys_.begin(); it != keys_.end();) {
            refill(it->second, limits_.per_key_burst, limits_.per_key_per_sec, now_ns);
            if (it->second.milli_tokens >= uint64_t{limits_.per_key_burst} * kMilli)
                it = keys_.erase(it);
            else
                ++it;
        }
    }

    RationLimits limits_;
    mutable std::mutex mu_;
    Bucket total_;
    uint64_t last_prune_ns_ = 0;
    std::unordered_map<Key, Bucket, Hash> keys_;
};

}  // namespace qel
