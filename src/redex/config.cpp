#include "redex/config.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

namespace qel::redex {

std::string format_f32_shortest(float v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // fmt gives the shortest round-trip digits, with an exponent for very large or small values;
    // spell the exponent out as plain decimal digits.
    std::string s = fmt::format("{}", v);
    const auto e = s.find('e');
    if (e == std::string::npos) return s;
    const int exp = std::stoi(s.substr(e + 1));
    std::string mant = s.substr(0, e);
    bool neg = false;
    if (!mant.empty() && mant[0] == '-') {
        neg = true;
        mant.erase(0, 1);
    }
    std::string digits;
    int point = 0;  // digits before the decimal point in `mant`
    const auto dot = mant.find('.');
    if (dot == std::string::npos) {
        digits = mant;
        point = static_cast<int>(mant.size());
    } else {
        digits = mant.substr(0, dot) + mant.substr(dot + 1);
        point = static_cast<int>(dot);
    }
    point += exp;
    std::string out;
    if (point <= 0) {
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= static_cast<int>(digits.size())) {
        out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return neg ? "-" + out : out;
}

std::optional<ReplicationConfigError> ReplicationConfig::validate() const {
    auto err = [](std::string m) {
        return std::optional<ReplicationConfigError>(ReplicationConfigError{std::move(m)});
    };
    if (factor == 0) return err(fmt::format("replication factor {} below minimum {}", 0, 1));
    if (factor > 16) return err(fmt::format("replication factor {} above maximum {}", factor, 16));
    if (heartbeat_ms < 100) return err(fmt::format("heartbeat_ms {} below minimum {} ms", heartbeat_ms, 100));
    if (heartbeat_ms > 300000) return err(fmt::format("heartbeat_ms {} above maximum {} ms", heartbeat_ms, 300000));
    const float b = replication_budget_fraction;
    if (!std::isfinite(b) || b <= 0.0f || b > 1.0f)
        return err(
            fmt::format("replication_budget_fraction {} outside (0.0, 1.0] or non-finite", format_f32_shortest(b)));
    const float g = background_fraction;
    if (!std::isfinite(g) || g < 0.0f || g >= 1.0f)
        return err(fmt::format("background_fraction {} outside [0.0, 1.0) or non-finite", format_f32_shortest(g)));
    if (placement.kind != PlacementStrategy::Kind::Pinned) return std::nullopt;
    const auto& nodes = placement.pinned;
    if (nodes.empty()) return err("PlacementStrategy::Pinned must list at least one NodeId");
    if (nodes.size() > 16)
        return err(fmt::format("PlacementStrategy::Pinned has {} nodes; ceiling is {}", nodes.size(), 16));
    std::vector<uint64_t> sorted = nodes;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i + 1 < sorted.size(); ++i)
        if (sorted[i] == sorted[i + 1])
            return err(fmt::format("PlacementStrategy::Pinned contains duplicate NodeId {:#x}", sorted[i]));
    if (leader_pinned && std::find(nodes.begin(), nodes.end(), *leader_pinned) == nodes.end())
        return err(fmt::format("leader_pinned {:#x} is not in the PlacementStrategy::Pinned set", *leader_pinned));
    return std::nullopt;
}

}  // namespace qel::redex
