#include "mcp/schema.hpp"

#include <algorithm>
#include <array>

#include "base/hex.hpp"
#include "base/json.hpp"
#include "crypto/blake2s.hpp"

namespace qel::mcp {

Result<nlohmann::json, std::string> read_schema_text(std::string_view text, std::string_view tool_id,
                                                     std::string_view which) {
    auto v = json_parse_strict(text);
    if (!v) {
        std::string msg = "bridged tool ";
        msg += tool_id;
        msg += " has a malformed ";
        msg += which;
        msg += " schema: ";
        msg += v.error().message;
        return std::unexpected(std::move(msg));
    }
    return std::move(*v);
}

Result<ToolSchemas, std::string> read_tool_schemas(const ToolDescriptor& d) {
    ToolSchemas out;
    if (d.input_schema) {
        auto in = read_schema_text(*d.input_schema, d.tool_id, "input");
        if (!in) return std::unexpected(in.error());
        out.input = std::move(*in);
    } else {
        out.input = nlohmann::json::object();
    }
    if (d.output_schema) {
        auto o = read_schema_text(*d.output_schema, d.tool_id, "output");
        if (!o) return std::unexpected(o.error());
        out.output = std::move(*o);
    }
    return out;
}

namespace schema_detail {

nlohmann::json canonical(const nlohmann::json& v, std::string_view context_key) {
    if (v.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = canonical(it.value(), it.key());
        return out;
    }
    if (v.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& e : v) out.push_back(canonical(e, {}));
        if (context_key == "required" && out.size() >= 2 &&
            std::all_of(out.begin(), out.end(), [](const nlohmann::json& e) { return e.is_string(); })) {
            std::sort(out.begin(), out.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
                return a.get_ref<const std::string&>() < b.get_ref<const std::string&>();
            });
        }
        return out;
    }
    return v;
}

}  // namespace schema_detail

nlohmann::json canonicalize_schema(const nlohmann::json& value) { return schema_detail::canonical(value, {}); }

std::string tool_schema_hash(const nlohmann::json& value) {
    std::string text;
    text.reserve(128);
    try {
        text = json_write_compact(canonicalize_schema(value));
    } catch (...) {
        text = "{}";
    }
    const auto digest = crypto::blake2s_256(crypto::as_bytes(text));
    return hex_encode(std::span<const uint8_t>(digest.data(), 16));
}

bool match_known_mcp_server(std::string_view text) {
    static constexpr std::array<std::string_view, 8> kKnown{
        "server-github",      "server-gitlab", "server-slack",  "server-brave-search",
        "server-google-maps", "server-sentry", "server-linear", "server-notion"};
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const auto k : kKnown)
        if (lower.find(k) != std::string::npos) return true;
    return false;
}

}  // namespace qel::mcp
