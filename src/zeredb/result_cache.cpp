#include "zeredb/result_cache.hpp"

#include <algorithm>

#include "base/clock.hpp"
#include "base/saturating.hpp"
#include "runtime/node_clock.hpp"
#include "zeredb/limits.hpp"

namespace qel::zeredb {

uint64_t accounted_size(const Rows& rows) noexcept {
    uint64_t total = 0;
    for (const auto& r : rows) total = saturating_add(total, saturating_add(r.payload.size(), kRowOverheadBytes));
    return total;
}

QueryResultCache::QueryResultCache(size_t max_entries, uint64_t max_bytes, std::shared_ptr<rt::NodeClock> clock)
    : max_entries_(max_entries),
      max_bytes_(max_bytes),
      clock_(std::move(clock)),
      // The entry count is enforced below together with the byte total; the map itself never evicts.
      entries_(SIZE_MAX) {}

uint64_t QueryResultCache::now_ns() const noexcept { return clock_ ? clock_->monotonic_ns() : monotonic_ns(); }

void QueryResultCache::remove_locked(const CacheKey& key) {
    if (auto old = entries_.erase(key)) bytes_ -= std::min(bytes_, old->size_bytes);
}

std::optional<Rows> QueryResultCache::get(const CacheKey& key, std::span<const uint8_t> plan) {
    const uint64_t now = now_ns();
    std::lock_guard lock(mutex_);
    const CacheEntry* e = entries_.peek(key);
    if (!e) return std::nullopt;
    if (e->policy.kind == CachePolicy::Kind::TimeBound) {
        const uint64_t elapsed = now > e->inserted_at_ns ? now - e->inserted_at_ns : 0;
        if (elapsed >= e->policy.ttl_ns) {
            remove_locked(key);
            return std::nullopt;
        }
    }
    if (!std::equal(e->plan.begin(), e->plan.end(), plan.begin(), plan.end())) return std::nullopt;
    return entries_.get(key)->rows;
}

void QueryResultCache::put(const CacheKey& key, CacheEntry entry) {
    std::lock_guard lock(mutex_);
    if (entry.size_bytes > max_bytes_) return;
    if (const CacheEntry* old = entries_.peek(key)) bytes_ -= std::min(bytes_, old->size_bytes);
    bytes_ = saturating_add(bytes_, entry.size_bytes);
    entries_.put(key, std::move(entry));
    while ((entries_.size() > max_entries_ || bytes_ > max_bytes_) && !entries_.empty()) {
        auto gone = entries_.pop_least_recent();
        bytes_ -= std::min(bytes_, gone->second.size_bytes);
    }
}

void QueryResultCache::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    bytes_ = 0;
}

size_t QueryResultCache::len() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

uint64_t QueryResultCache::total_bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

}  // namespace qel::zeredb
