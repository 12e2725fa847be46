#include "zere/islands/heat_tags.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "zere/announce/attempt.hpp"
#include "zere/capability/component.hpp"
#include "zere/node/node.hpp"

namespace qel::zere::islands {

namespace {

constexpr std::string_view kHeatPrefix = "heat:";

std::string key_text(uint64_t key) { return fmt::format("{:016x}", key); }

bool is_heat_tag_of(const capability::Tag& tag, std::string_view key) {
    if (tag.kind() != capability::Tag::Kind::Reserved || tag.prefix() != kHeatPrefix) return false;
    const std::string_view rest = tag.rest();
    return rest.size() > key.size() && rest.starts_with(key) && rest[key.size()] == '=';
}

// The parsed tag for a finite rate; none when the text does not parse (then only the old tags go).
std::optional<capability::Tag> heat_tag(uint64_t key, double rate) {
    auto tag = capability::Tag::parse(heat_tag_text(key, rate));
    if (!tag) return std::nullopt;
    return std::move(*tag);
}

rt::Task<Result<void, AdapterError>> announce_set(std::shared_ptr<announce::AnnounceComponent> c,
                                                  capability::CapabilitySet set) {
    auto task = announce::announce_capabilities(std::move(c), std::move(set));
    auto announced = co_await std::move(task);
    if (!announced) co_return std::unexpected(announced.error());
    co_return Result<void, AdapterError>{};
}

}  // namespace

HeatPublisher heat_publisher_for(const node::ZereNode& node) {
    std::shared_ptr<announce::AnnounceComponent> c = node.announce();
    return HeatPublisher([c] { return announce::base_capabilities(*c); },
                         [c](capability::CapabilitySet set) { return announce_set(c, std::move(set)); },
                         node.capabilities()->tag_edit_lock);
}

std::string heat_tag_text(uint64_t key, double rate) {
    return fmt::format("{}{}={:.2f}", kHeatPrefix, key_text(key), std::clamp(rate, 0.0, 1.0));
}

void edit_heat(capability::CapabilitySet& set, uint64_t key, std::optional<capability::Tag> tag) {
    const std::string k = key_text(key);
    std::erase_if(set.tags, [&k](const capability::Tag& t) { return is_heat_tag_of(t, k); });
    if (tag) set.tags.insert(std::move(*tag));
}

std::vector<std::string> heat_tags_of(const capability::CapabilitySet& set, uint64_t key) {
    const std::string k = key_text(key);
    std::vector<std::string> out;
    for (const auto& t : set.tags)
        if (is_heat_tag_of(t, k)) out.push_back(t.to_string());
    std::sort(out.begin(), out.end());
    return out;
}

rt::Task<Result<void, HeatError>> HeatPublisher::announce(capability::CapabilitySet set) const {
    auto task = announce_(std::move(set));
    auto announced = co_await std::move(task);
    if (!announced) co_return std::unexpected(HeatError{HeatError::Kind::Announce, announced.error()});
    co_return Result<void, HeatError>{};
}

rt::Task<rt::MutexGuard> HeatPublisher::lock_edits() const {
    if (!edit_lock_) co_return rt::MutexGuard{};
    co_return co_await edit_lock_->lock();
}

rt::Task<Result<void, HeatError>> HeatPublisher::set_heat(uint64_t key, double rate) const {
    if (!std::isfinite(rate)) co_return std::unexpected(HeatError{});
    auto guard = co_await lock_edits();
    capability::CapabilitySet set = read_();
    edit_heat(set, key, heat_tag(key, rate));
    auto task = announce(std::move(set));
    co_return co_await std::move(task);
}

rt::Task<Result<void, HeatError>> HeatPublisher::clear_heat(uint64_t key) const {
    auto guard = co_await lock_edits();
    capability::CapabilitySet set = read_();
    edit_heat(set, key, std::nullopt);
    auto task = announce(std::move(set));
    co_return co_await std::move(task);
}

rt::Task<Result<void, HeatError>> HeatPublisher::apply_heat_batch(
    std::vector<std::pair<uint64_t, std::optional<double>>> entries) const {
    if (entries.empty()) co_return Result<void, HeatError>{};
    auto guard = co_await lock_edits();
    capability::CapabilitySet set = read_();
    for (const auto& [key, rate] : entries) {
        if (!rate) {
            edit_heat(set, key, std::nullopt);
        } else if (std::isfinite(*rate)) {
            edit_heat(set, key, heat_tag(key, *rate));
        }
    }
    auto task = announce(std::move(set));
    co_return co_await std::move(task);
}

}  // namespace qel::zere::islands
