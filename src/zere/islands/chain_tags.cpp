#include "zere/islands/chain_tags.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "zere/announce/attempt.hpp"
#include "zere/capability/component.hpp"
#include "zere/node/node.hpp"

namespace qel::zere::islands {

namespace {
constexpr std::string_view kCausalPrefix = "causal:";
}  // namespace

std::string causal_tag_text(uint64_t origin, uint64_t n) {
    return fmt::format("{}{:016x}:{}", kCausalPrefix, origin, n);
}

bool is_causal_tag_of(const capability::Tag& tag, uint64_t origin) {
    if (tag.kind() != capability::Tag::Kind::Reserved || tag.prefix() != kCausalPrefix) return false;
    const std::string digits = fmt::format("{:016x}", origin);
    const std::string_view rest = tag.rest();
    if (!rest.starts_with(digits)) return false;
    if (rest.size() == digits.size()) return true;
    const char next = rest[digits.size()];
    return next == ':' || next == '[';
}

void edit_causal(capability::CapabilitySet& set, uint64_t origin, std::optional<uint64_t> n) {
    std::erase_if(set.tags, [origin](const capability::Tag& t) { return is_causal_tag_of(t, origin); });
    if (!n) return;
    if (auto tag = capability::Tag::parse(causal_tag_text(origin, *n))) set.tags.insert(std::move(*tag));
}

std::vector<std::string> causal_tags_of(const capability::CapabilitySet& set, uint64_t origin) {
    std::vector<std::string> out;
    for (const auto& t : set.tags)
        if (is_causal_tag_of(t, origin)) out.push_back(t.to_string());
    std::sort(out.begin(), out.end());
    return out;
}

rt::Task<Result<void, AdapterError>> NodeChainTags::update(uint64_t origin, std::optional<uint64_t> n) {
    auto guard = co_await edit_lock_->lock();
    capability::CapabilitySet set = announce::base_capabilities(*announce_);
    edit_causal(set, origin, n);
    auto task = announce::announce_capabilities(announce_, std::move(set));
    auto announced = co_await std::move(task);
    if (!announced) co_return std::unexpected(announced.error());
    co_return Result<void, AdapterError>{};
}

rt::Task<Result<void, AdapterError>> NodeChainTags::announce_chain(uint64_t origin, uint64_t n) {
    auto task = update(origin, n);
    co_return co_await std::move(task);
}

rt::Task<Result<void, AdapterError>> NodeChainTags::retract_chain(uint64_t origin) {
    auto task = update(origin, std::nullopt);
    co_return co_await std::move(task);
}

std::shared_ptr<NodeChainTags> chain_tag_sink_for(const node::ZereNode& node) {
    return std::make_shared<NodeChainTags>(node.announce(), node.capabilities()->tag_edit_lock);
}

}  // namespace qel::zere::islands
