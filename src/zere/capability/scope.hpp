#pragma once
// Scope filters: which nodes a query may see at all, judged from the reserved "scope:" tags a node
// announces. "scope:subnet-local" hides a node from every scope but SameSubnet; "scope:tenant:<t>" and
// "scope:region:<r>" (non-empty names, compared byte for byte) place it in tenants and regions. Nodes
// without scope tags stay visible under every kind but SameSubnet's subnet test.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace qel::zere::capability {

inline constexpr std::string_view kSubnetLocalTag = "scope:subnet-local";
inline constexpr std::string_view kTenantTagPrefix = "scope:tenant:";
inline constexpr std::string_view kRegionTagPrefix = "scope:region:";

struct ScopeFilter {
    enum class Kind : uint8_t { Any, GlobalOnly, SameSubnet, Tenant, Tenants, Region, Regions };

    Kind kind = Kind::Any;
    // Tenant/Region: the one name; Tenants/Regions: the set of names (empty otherwise).
    std::string name;
    std::unordered_set<std::string> names;

    static ScopeFilter any() { return {}; }
    static ScopeFilter global_only() { return ScopeFilter{Kind::GlobalOnly, {}, {}}; }
    static ScopeFilter same_subnet() { return ScopeFilter{Kind::SameSubnet, {}, {}}; }
    static ScopeFilter tenant(std::string t) { return ScopeFilter{Kind::Tenant, std::move(t), {}}; }
    static ScopeFilter tenants(const std::vector<std::string>& ts) {
        return ScopeFilter{Kind::Tenants, {}, {ts.begin(), ts.end()}};
    }
    static ScopeFilter region(std::string r) { return ScopeFilter{Kind::Region, std::move(r), {}}; }
    static ScopeFilter regions(const std::vector<std::string>& rs) {
        return ScopeFilter{Kind::Regions, {}, {rs.begin(), rs.end()}};
    }

    // The verdict over a node's tag texts for every kind but SameSubnet, which the caller decides
    // from subnet membership (called with it, this reports no match).
    bool matches(std::span<const std::string> tags) const;
};

// The scope document of the bindings: "kind" ("any", "global_only" or "globalOnly", "same_subnet" or
// "sameSubnet", "tenant", "tenants", "region", "regions"; compared exactly) and, as the kind needs,
// "tenant" or "region" (text) or "tenants" or "regions" (array of texts). `kind_required` false reads
// a missing kind as "any". Fails on an unknown kind, a missing or mistyped value, or a non-object.
Result<ScopeFilter, TextError> scope_filter_from_input(const nlohmann::json& doc, bool kind_required = true);

}  // namespace qel::zere::capability
