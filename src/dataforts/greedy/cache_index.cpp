#include "dataforts/greedy/cache_index.hpp"

#include "redex/file.hpp"

namespace qel::dataforts::greedy {

namespace {
uint64_t sat_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }
uint64_t sat_sub(uint64_t a, uint64_t b) { return a < b ? 0 : a - b; }
}  // namespace

std::shared_ptr<redex::RedexFile> GreedyCacheIndex::file_of(const std::string& channel) const {
    auto it = entries_.find(channel);
    return it == entries_.end() ? nullptr : it->second.file;
}

const CacheEntry* GreedyCacheIndex::find(const std::string& channel) const {
    auto it = entries_.find(channel);
    return it == entries_.end() ? nullptr : &it->second;
}

bool GreedyCacheIndex::holds_origin(uint64_t origin) const { return origin != 0 && holder_counts_.contains(origin); }

uint64_t GreedyCacheIndex::holder_count(uint64_t origin) const {
    auto it = holder_counts_.find(origin);
    return it == holder_counts_.end() ? 0 : it->second;
}

std::optional<uint64_t> GreedyCacheIndex::tick_of(const std::string& channel) const {
    auto it = entries_.find(channel);
    if (it == entries_.end()) return std::nullopt;
    return it->second.tick;
}

std::pair<std::shared_ptr<redex::RedexFile>, bool> GreedyCacheIndex::admit(const std::string& channel,
                                                                           std::shared_ptr<redex::RedexFile> file,
                                                                           uint64_t origin, uint64_t now_ns) {
    if (auto it = entries_.find(channel); it != entries_.end()) return {it->second.file, false};
    const uint64_t tick = next_tick_;
    if (next_tick_ != UINT64_MAX) ++next_tick_;
    CacheEntry e;
    e.tick = tick;
    e.file = file;
    e.admitted_at_ns = now_ns;
    e.holder = origin;
    entries_.emplace(channel, std::move(e));
    order_[tick] = channel;
    if (origin != 0) ++holder_counts_[origin];
    return {std::move(file), true};
}

void GreedyCacheIndex::release_holder(uint64_t holder) {
    if (holder == 0) return;
    auto it = holder_counts_.find(holder);
    if (it == holder_counts_.end()) return;
    if (--it->second == 0) holder_counts_.erase(it);
}

bool GreedyCacheIndex::withdraw(const std::string& channel, uint64_t tick) {
    auto it = entries_.find(channel);
    if (it == entries_.end() || it->second.tick != tick) return false;
    total_bytes_ = sat_sub(total_bytes_, it->second.bytes);
    release_holder(it->second.holder);
    if (auto o = order_.find(tick); o != order_.end() && o->second == channel) order_.erase(o);
    entries_.erase(it);
    return true;
}

AccountOutcome GreedyCacheIndex::account(const std::string& channel, uint64_t len) {
    AccountOutcome out;
    auto it = entries_.find(channel);
    if (it == entries_.end()) return out;
    it->second.bytes = sat_add(it->second.bytes, len);
    total_bytes_ = sat_add(total_bytes_, len);
    while (total_bytes_ > total_cap_ && !order_.empty()) {
        auto first = order_.begin();
        auto victim = entries_.find(first->second);
        if (victim == entries_.end()) break;
        EvictedChannel ev{first->second, victim->second.holder};
        total_bytes_ = sat_sub(total_bytes_, victim->second.bytes);
        release_holder(victim->second.holder);
        entries_.erase(victim);  // drops the file handle; the manager keeps the file
        order_.erase(first);
        out.evicted.push_back(std::move(ev));
    }
    if (auto still = entries_.find(channel); still != entries_.end()) out.bytes = still->second.bytes;
    return out;
}

}  // namespace qel::dataforts::greedy
