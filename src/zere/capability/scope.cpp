#include "zere/capability/scope.hpp"

#include <nlohmann/json.hpp>

namespace qel::zere::capability {

bool ScopeFilter::matches(std::span<const std::string> tags) const {
    if (kind == Kind::SameSubnet) return false;
    bool has_tenant = false, tenant_ok = false, has_region = false, region_ok = false;
    for (const std::string& text : tags) {
        if (text == kSubnetLocalTag) return false;
        if (text.starts_with(kTenantTagPrefix) && text.size() > kTenantTagPrefix.size()) {
            has_tenant = true;
            const std::string_view t = std::string_view(text).substr(kTenantTagPrefix.size());
            if ((kind == Kind::Tenant && t == name) || (kind == Kind::Tenants && names.contains(std::string(t))))
                tenant_ok = true;
        } else if (text.starts_with(kRegionTagPrefix) && text.size() > kRegionTagPrefix.size()) {
            has_region = true;
            const std::string_view r = std::string_view(text).substr(kRegionTagPrefix.size());
            if ((kind == Kind::Region && r == name) || (kind == Kind::Regions && names.contains(std::string(r))))
                region_ok = true;
        }
    }
    switch (kind) {
        case Kind::Any: return true;
        case Kind::GlobalOnly: return !has_tenant && !has_region;
        case Kind::Tenant:
        case Kind::Tenants: return has_tenant ? tenant_ok : !has_region;
        case Kind::Region:
        case Kind::Regions: return has_region ? region_ok : !has_tenant;
        case Kind::SameSubnet: break;
    }
    return false;
}

namespace {

// A JSON string literal of `text` (quotes and backslash escapes), as the unknown-kind message shows it.
std::string json_quoted(const std::string& text) { return nlohmann::json(text).dump(); }

}  // namespace

Result<ScopeFilter, TextError> scope_filter_from_input(const nlohmann::json& doc, bool kind_required) {
    if (!doc.is_object()) return text_error("scope filter: expected an object");
    std::string kind = "any";
    if (auto it = doc.find("kind"); it != doc.end() && !it->is_null()) {
        if (!it->is_string()) return text_error("scope filter: \"kind\" must be a string");
        kind = it->get<std::string>();
    } else if (kind_required) {
        return text_error("scope filter: missing \"kind\"");
    }
    auto text = [&](const char* key) -> Result<std::string, TextError> {
        auto it = doc.find(key);
        if (it == doc.end() || it->is_null())
            return text_error("scope filter kind " + kind + " needs the key \"" + key + "\"");
        if (!it->is_string()) return text_error(std::string("scope filter: \"") + key + "\" must be a string");
        return it->get<std::string>();
    };
    auto list = [&](const char* key) -> Result<std::vector<std::string>, TextError> {
        auto it = doc.find(key);
        if (it == doc.end() || it->is_null())
            return text_error("scope filter kind " + kind + " needs the key \"" + key + "\"");
        std::vector<std::string> out;
        if (!it->is_array())
            return text_error(std::string("scope filter: \"") + key + "\" must be an array of strings");
        for (const auto& e : *it) {
            if (!e.is_string())
                return text_error(std::string("scope filter: \"") + key + "\" must be an array of strings");
            out.push_back(e.get<std::string>());
        }
        return out;
    };
    if (kind == "any") return ScopeFilter::any();
    if (kind == "global_only" || kind == "globalOnly") return ScopeFilter::global_only();
    if (kind == "same_subnet" || kind == "sameSubnet") return ScopeFilter::same_subnet();
    if (kind == "tenant") {
        auto t = text("tenant");
        if (!t) return std::unexpected(t.error());
        return ScopeFilter::tenant(std::move(*t));
    }
    if (kind == "region") {
        auto r = text("region");
        if (!r) return std::unexpected(r.error());
        return ScopeFilter::region(std::move(*r));
    }
    if (kind == "tenants") {
        auto ts = list("tenants");
        if (!ts) return std::unexpected(ts.error());
        return ScopeFilter::tenants(*ts);
    }
    if (kind == "regions") {
        auto rs = list("regions");
        if (!rs) return std::unexpected(rs.error());
        return ScopeFilter::regions(*rs);
    }
    return text_error("unknown scope filter kind " + json_quoted(kind) +
                      "; expected one of: any, global_only, same_subnet, tenant, tenants, region, regions");
}

}  // namespace qel::zere::capability
