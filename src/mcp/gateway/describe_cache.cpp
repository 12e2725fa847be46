#include "mcp/gateway/describe_cache.hpp"

#include <algorithm>
#include <shared_mutex>

#include "zere/folds/capability_index.hpp"
#include "zere/folds/folds.hpp"
#include "zere/node/node.hpp"

namespace qel::mcp {

std::optional<AnnouncementStamp> announcement_stamp(const zere::node::ZereNode& node, uint64_t provider) {
    const auto& folds = node.folds();
    if (!folds || !folds->capability_index) return std::nullopt;
    auto& state = folds->capability_index->state();
    std::shared_lock lock(state.mu);
    auto it = state.entries.find(zere::folds::FoldKey{0, provider});
    if (it == state.entries.end()) return std::nullopt;
    return AnnouncementStamp{it->second.generation, it->second.inserted_at_ns};
}

std::optional<DescribedTools> DescribeAnswers::find(uint64_t provider, const std::optional<std::string>& filter,
                                                    std::span<const uint8_t> body) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(std::make_pair(provider, filter));
    if (it == entries_.end()) return std::nullopt;
    const auto kept = it->second.body.span();
    if (kept.size() != body.size() || !std::equal(kept.begin(), kept.end(), body.begin())) return std::nullopt;
    return it->second.tools;
}

void DescribeAnswers::store(uint64_t provider, const std::optional<std::string>& filter, Bytes body,
                            DescribedTools tools) {
    if (body.size() > kMaxBytes) return;
    std::lock_guard lock(mu_);
    auto key = std::make_pair(provider, filter);
    if (auto it = entries_.find(key); it != entries_.end()) {
        bytes_ -= it->second.body.size();
        entries_.erase(it);
    }
    if (entries_.size() >= kMaxEntries || bytes_ + body.size() > kMaxBytes) {
        entries_.clear();
        bytes_ = 0;
    }
    bytes_ += body.size();
    entries_.emplace(std::move(key), Entry{std::move(body), std::move(tools)});
}

std::shared_ptr<const BridgedToolInfo> DescribeCache::find(uint64_t provider, const std::string& tool_id,
                                                           const AnnouncementStamp& stamp) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(std::make_pair(provider, tool_id));
    if (it == entries_.end() || it->second.stamp != stamp) return nullptr;
    return it->second.tool;
}

void DescribeCache::store(uint64_t provider, const std::string& tool_id, const AnnouncementStamp& stamp,
                          std::shared_ptr<const BridgedToolInfo> tool) {
    std::lock_guard lock(mu_);
    auto key = std::make_pair(provider, tool_id);
    if (entries_.size() >= kMaxEntries && !entries_.contains(key)) entries_.clear();
    entries_.insert_or_assign(std::move(key), Entry{stamp, std::move(tool)});
}

void DescribeCache::forget(uint64_t provider, const std::string& tool_id) {
    std::lock_guard lock(mu_);
    entries_.erase(std::make_pair(provider, tool_id));
}

std::size_t DescribeCache::size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

}  // namespace qel::mcp
