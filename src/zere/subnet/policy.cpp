#include "zere/subnet/policy.hpp"

#include <array>
#include <optional>
#include <string_view>

#include "base/invariant.hpp"

namespace qel::zere::subnet {

namespace {

std::optional<uint8_t> value_of(const SubnetRule& rule, std::string_view remainder) noexcept {
    for (const auto& [name, value] : rule.values)
        if (name == remainder) return value;
    return std::nullopt;
}

bool valid_level(uint8_t level) noexcept { return level < SubnetId::kLevels; }

}  // namespace

std::string RuleError::to_string() const {
    if (kind == Kind::ReservedLevelValue)
        return "subnet rule: level_value 0 is reserved (value of \"" + value_name + "\")";
    return "subnet rule: invalid level " + std::to_string(level) + " (levels are 0 to 3)";
}

Result<SubnetRule, RuleError> try_map_rule(std::string tag_prefix, std::vector<std::pair<std::string, uint8_t>> values,
                                           uint8_t level) {
    for (const auto& [name, value] : values)
        if (value == 0) return std::unexpected(RuleError{RuleError::Kind::ReservedLevelValue, name, 0});
    return SubnetRule{std::move(tag_prefix), level, std::move(values)};
}

SubnetRule map_rule(std::string tag_prefix, std::vector<std::pair<std::string, uint8_t>> values, uint8_t level) {
    auto rule = try_map_rule(std::move(tag_prefix), std::move(values), level);
    if (!rule) QEL_BUG("SubnetRule::map: level_value 0 is reserved (use try_map for fallible)");
    return std::move(*rule);
}

Result<SubnetPolicy, RuleError> try_add_rule(SubnetPolicy policy, SubnetRule rule) {
    if (!valid_level(rule.level)) return std::unexpected(RuleError{RuleError::Kind::InvalidLevel, {}, rule.level});
    policy.rules.push_back(std::move(rule));
    return policy;
}

SubnetPolicy add_rule(SubnetPolicy policy, SubnetRule rule) {
    auto added = try_add_rule(std::move(policy), std::move(rule));
    if (!added) QEL_BUG("SubnetPolicy::add_rule: invalid rule (use try_add_rule for fallible)");
    return std::move(*added);
}

SubnetId assign(const SubnetPolicy& policy, std::span<const std::string> tags) {
    std::array<uint8_t, SubnetId::kLevels> levels{};
    for (const SubnetRule& rule : policy.rules) {
        // A policy built without the checks (a record filled in by hand) may hold a level past 3: such
        // a rule sets nothing.
        if (rule.values.empty() || !valid_level(rule.level)) continue;
        const std::string* chosen = nullptr;
        uint8_t chosen_value = 0;
        for (const std::string& tag : tags) {
            if (tag.empty() || tag.size() < rule.tag_prefix.size()) continue;
            if (std::string_view(tag).substr(0, rule.tag_prefix.size()) != rule.tag_prefix) continue;
            const auto value = value_of(rule, std::string_view(tag).substr(rule.tag_prefix.size()));
            if (!value || *value == 0) continue;
            // Strictly smaller: of two equal texts the first stays (they map to the same value anyway).
            if (!chosen || tag < *chosen) {
                chosen = &tag;
                chosen_value = *value;
            }
        }
        if (chosen) levels[rule.level] = chosen_value;
    }
    return SubnetId::of_levels(levels[0], levels[1], levels[2], levels[3]);
}

SubnetId assign_announced(const SubnetPolicy& policy, const capability::TagSet& tags) {
    if (policy.rules.empty() || tags.empty()) return SubnetId::global();
    std::vector<std::string> texts;
    texts.reserve(tags.size());
    for (const auto& tag : tags) texts.push_back(tag.to_string());
    return assign(policy, texts);
}

}  // namespace qel::zere::subnet
