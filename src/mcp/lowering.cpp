#include "mcp/lowering.hpp"

#include <fmt/format.h>

#include <array>

#include "base/json.hpp"
#include "base/json_record_text.hpp"
#include "base/siphash.hpp"
#include "mcp/json_value.hpp"
#include "zere/rpc/client/typed.hpp"
#include "zere/rpc/metrics.hpp"

namespace qel::mcp {

namespace lowering_detail {

constexpr std::array<json_record::TextField, 5> kToolFields{{
    {"name", true},
    {"title", false},
    {"description", false},
    {"inputSchema", false},
    {"outputSchema", false},
}};
constexpr json_record::TextRecord kToolShape{"struct Tool", "struct Tool with 5 elements", kToolFields};

// The code points of `text`, a byte that starts no well-formed sequence counting as one.
template <class Fn>
void for_each_code_point(std::string_view text, Fn&& fn) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t len = 1;
        if (b >= 0xC2 && b <= 0xDF)
            len = 2;
        else if (b >= 0xE0 && b <= 0xEF)
            len = 3;
        else if (b >= 0xF0 && b <= 0xF4)
            len = 4;
        if (len > 1) {
            if (i + len > text.size()) {
                len = 1;
            } else {
                for (std::size_t k = 1; k < len; ++k)
                    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) len = 1;
            }
        }
        fn(text.substr(i, len));
        i += len;
    }
}

}  // namespace lowering_detail

Result<Tool, TextError> read_tool(std::string_view json) {
    using namespace lowering_detail;
    json_record::TextReader rd(json);
    Tool tool;
    auto r = json_record::read_record(rd, kToolShape, [&](std::size_t i) -> Result<void, TextError> {
        switch (i) {
            case 0: {
                auto s = rd.read_string();
                if (!s) return std::unexpected(s.error());
                tool.name = std::move(*s);
                return {};
            }
            case 1:
            case 2: return json_record::read_optional_string_to(rd, i == 1 ? tool.title : tool.description);
            default: {
                auto v = read_json_value(rd);
                if (!v) return std::unexpected(v.error());
                if (v->is_null()) return {};
                if (i == 3)
                    tool.input_schema = std::move(*v);
                else
                    tool.output_schema = std::move(*v);
                return {};
            }
        }
    });
    if (!r) return std::unexpected(r.error());
    if (auto f = rd.finish(); !f) return std::unexpected(f.error());
    return tool;
}

std::string_view to_string(Substitutability s) noexcept {
    return s == Substitutability::ProviderEquivalent ? "provider_equivalent" : "provider_local";
}

std::string_view to_string(CredentialStatus s) noexcept {
    switch (s) {
        case CredentialStatus::Credentialed: return "credentialed";
        case CredentialStatus::ExternalApi: return "external_api";
        case CredentialStatus::Unknown: return "unknown";
        case CredentialStatus::None: return "none";
    }
    return "none";
}

std::optional<Substitutability> parse_substitutability(std::string_view text) noexcept {
    if (text == "provider_local") return Substitutability::ProviderLocal;
    if (text == "provider_equivalent") return Substitutability::ProviderEquivalent;
    return std::nullopt;
}

std::optional<CredentialStatus> parse_credential_status(std::string_view text) noexcept {
    for (auto s : {CredentialStatus::Credentialed, CredentialStatus::ExternalApi, CredentialStatus::Unknown,
                   CredentialStatus::None})
        if (to_string(s) == text) return s;
    return std::nullopt;
}

bool is_valid_tool_id(std::string_view name) noexcept {
    if (name.empty() || name.size() > kMaxToolIdBytes) return false;
    if (name.front() == '/' || name.back() == '/' || name.find("//") != std::string_view::npos) return false;
    for (const char c : name) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/' || c == '_';
        if (!ok) return false;
    }
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        const std::string_view seg = name.substr(start, end - start);
        if (seg == "." || seg == "..") return false;
        start = end + 1;
    }
    return true;
}

bool is_reserved_service_id(std::string_view id) noexcept {
    // The system's own services all begin "qel."; the others a node may run besides its tools.
    if (id.starts_with("qel.")) return true;
    for (std::string_view name :
         {kDescribeService, zere::rpc::kFoldQueryService, zere::rpc::kRegistryService, zere::rpc::kOverflowService})
        if (id == name) return true;
    return false;
}

std::string tool_id_for(std::string_view mcp_name) {
    // A tool is served under its id: a name that is a service the node runs itself takes the hashed
    // form, so the tool can never stop the publication or shadow that service.
    if (is_valid_tool_id(mcp_name) && !is_reserved_service_id(mcp_name)) return std::string(mcp_name);
    return hashed_tool_id(mcp_name);
}

std::string hashed_tool_id(std::string_view mcp_name) {
    std::string hashed(mcp_name);
    hashed.push_back(static_cast<char>(0xFF));
    const uint64_t h = siphash13(std::string_view(hashed));
    std::string out;
    out.reserve(kMaxToolIdBytes);
    lowering_detail::for_each_code_point(mcp_name, [&](std::string_view cp) {
        if (cp.size() == 1) {
            const char c = cp[0];
            if (c >= 'A' && c <= 'Z') {
                out.push_back(static_cast<char>(c - 'A' + 'a'));
                return;
            }
            if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
                out.push_back(c);
                return;
            }
        }
        out.push_back('_');
    });
    if (out.size() > kMaxToolIdBytes - 7) out.resize(kMaxToolIdBytes - 7);
    out += fmt::format("_{:06x}", h & 0xFFFFFF);
    return out;
}

std::string bridge_key(std::string_view tool_id, std::string_view suffix) {
    std::string key = "tool::";
    key += tool_id;
    key += "::";
    key += suffix;
    return key;
}

LoweredTool lower_tool_descriptor(const Tool& tool, const LoweringContext& context, bool hashed_id) {
    LoweredTool out;
    out.mcp_name = tool.name;
    ToolDescriptor& d = out.descriptor;
    d.tool_id = hashed_id ? hashed_tool_id(tool.name) : tool_id_for(tool.name);
    d.name = tool.title ? *tool.title : tool.name;
    d.version = context.server_version.empty() ? "0" : context.server_version;
    d.description = tool.description;
    d.input_schema = json_write_compact(tool.input_schema);
    if (tool.output_schema) d.output_schema = json_write_compact(*tool.output_schema);
    d.requires_.clear();
    d.estimated_time_ms = 0;
    d.stateless = false;
    d.streaming = false;
    d.node_count = 0;
    d.tags.clear();
    if (auto it = context.pricing.find(tool.name); it != context.pricing.end()) d.pricing_terms = it->second;

    auto& m = out.bridge_metadata;
    m[bridge_key(d.tool_id, "compat_tier")] = "mcp_bridge";
    m[bridge_key(d.tool_id, "credential_status")] = std::string(to_string(context.credential_status));
    m[bridge_key(d.tool_id, "substitutability")] = std::string(to_string(context.substitutability));
    m[bridge_key(d.tool_id, "visibility")] = "owner_only";
    m[bridge_key(d.tool_id, "invocation_scope")] = "same_root_identity";
    if (d.pricing_terms) m[bridge_key(d.tool_id, "pricing_terms")] = *d.pricing_terms;
    return out;
}

}  // namespace qel::mcp
