#include "sdk/pins/capability_id.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "zere/folds/tool_catalogue.hpp"

namespace qel::sdk::pins {

std::string CapabilityIdError::to_string() const {
    if (kind == Kind::MissingSlash)
        return fmt::format("capability id `{}` must be `provider/capability` (missing `/`)", input);
    return fmt::format("capability id `{}` has an empty provider or capability", input);
}

namespace {

// Digits of `base` (an optional leading "+" first) whose value fits in 64 bits.
bool parse_u64(std::string_view text, int base, uint64_t& out) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string canonical_provider(std::string_view provider) {
    const std::string_view trimmed = zere::capability::trim_unicode_space(provider);
    uint64_t v = 0;
    if (trimmed.size() >= 2 && trimmed[0] == '0' && (trimmed[1] == 'x' || trimmed[1] == 'X')) {
        if (parse_u64(trimmed.substr(2), 16, v)) return fmt::format("{}", v);
        return std::string(trimmed);
    }
    if (parse_u64(trimmed, 10, v)) return fmt::format("{}", v);
    return std::string(trimmed);
}

CapabilityId CapabilityId::make(std::string_view provider, std::string_view capability) {
    return CapabilityId{canonical_provider(provider), std::string(capability)};
}

Result<CapabilityId, CapabilityIdError> CapabilityId::parse(std::string_view text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos)
        return std::unexpected(CapabilityIdError{CapabilityIdError::Kind::MissingSlash, std::string(text)});
    const std::string_view provider = text.substr(0, slash), capability = text.substr(slash + 1);
    if (zere::capability::trim_unicode_space(provider).empty() || capability.empty())
        return std::unexpected(CapabilityIdError{CapabilityIdError::Kind::EmptyPart, std::string(text)});
    return make(provider, capability);
}

std::vector<std::string> sorted_displays(const std::vector<CapabilityId>& ids) {
    std::vector<std::string> out;
    out.reserve(ids.size());
    for (const auto& id : ids) out.push_back(id.display());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace qel::sdk::pins
