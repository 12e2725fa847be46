#include "dataforts/greedy/gravity_registry.hpp"

namespace qel::dataforts::greedy {

bool GravityBlobRegistry::hold(const Hash& h, uint64_t now_ms) {
    const auto bump = [now_ms](BlobGravityEntry& e) {
        if (e.count != UINT32_MAX) ++e.count;
        e.last_seen_ms = now_ms;
        return true;
    };
    if (map_.with_mut(h, bump)) return true;
    std::lock_guard g(insert_mu_);
    if (map_.size() >= max_) {
        map_.retain([](const Hash&, const BlobGravityEntry& e) { return e.count != 0; });
        if (map_.size() >= max_ && !map_.contains(h)) {
            refused_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
    }
    map_.update_or_insert(
        h,
        [now_ms] {
        return BlobGravityEntry{0, now_ms, now_ms, 0.0f, 0};
        },
        bump);
    return true;
}

void GravityBlobRegistry::release(const Hash& h, uint64_t now_ms) {
    map_.with_mut(h, [now_ms](BlobGravityEntry& e) {
        if (e.count != 0) --e.count;
        e.last_seen_ms = now_ms;
    });
}

std::vector<Hash> blob_hashes(const BlobRef& ref) {
    if (ref.is_manifest()) {
        std::vector<Hash> out;
        out.reserve(ref.chunks.size());
        for (const auto& c : ref.chunks) out.push_back(c.hash);
        return out;
    }
    return {ref.hash};
}

void ChannelWindows::note(GravityBlobRegistry& registry, const std::string& channel, const BlobRef& ref,
                          uint64_t now_ms) {
    const auto hashes = blob_hashes(ref);
    std::lock_guard g(mu_);
    auto [it, made] = windows_.try_emplace(channel);
    ChannelBlobWindow& w = it->second;
    if (made) w.capacity = capacity_;
    for (const Hash& h : hashes) {
        if (w.members.contains(h)) continue;
        const bool full = w.ring.size() >= w.capacity;
        if (!full && total_ >= max_total_) {
            ++refused_;
            continue;
        }
        if (!registry.hold(h, now_ms)) {
            ++refused_;
            continue;
        }
        w.members.insert(h);
        w.ring.push_back(h);
        ++total_;
        if (w.ring.size() > w.capacity) {
            const Hash oldest = w.ring.front();
            w.ring.pop_front();
            w.members.erase(oldest);
            --total_;
            registry.release(oldest, now_ms);
        }
    }
    if (w.ring.empty()) windows_.erase(it);
}

void ChannelWindows::set_capacity(size_t capacity) {
    std::lock_guard g(mu_);
    capacity_ = capacity == 0 ? 1 : capacity;
}

size_t ChannelWindows::total() const {
    std::lock_guard g(mu_);
    return total_;
}

uint64_t ChannelWindows::refused() const {
    std::lock_guard g(mu_);
    return refused_;
}

void ChannelWindows::release(GravityBlobRegistry* registry, const std::vector<std::string>& channels, uint64_t now_ms) {
    std::lock_guard g(mu_);
    for (const auto& ch : channels) {
        auto it = windows_.find(ch);
        if (it == windows_.end()) continue;
        ChannelBlobWindow w = std::move(it->second);
        windows_.erase(it);
        total_ -= w.ring.size();
        if (!registry) continue;
        for (const Hash& h : w.ring) registry->release(h, now_ms);
    }
}

size_t ChannelWindows::window_count() const {
    std::lock_guard g(mu_);
    return windows_.size();
}

std::vector<Hash> ChannelWindows::window(const std::string& channel) const {
    std::lock_guard g(mu_);
    auto it = windows_.find(channel);
    if (it == windows_.end()) return {};
    return {it->second.ring.begin(), it->second.ring.end()};
}

}  // namespace qel::dataforts::greedy
