#include "mcp/gateway/invoke.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/json.hpp"
#include "mcp/gateway/describe_client.hpp"
#include "mcp/gateway/grouping.hpp"
#include "mcp/invoke_handler.hpp"
#include "zere/capability/filter.hpp"
#include "zere/folds/capability_queries.hpp"
#include "zere/folds/tool_catalogue.hpp"
#include "zere/node/node.hpp"

namespace qel::mcp {

namespace invoke_gw_detail {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool schema_declares_object(const nlohmann::json& schema) {
    if (!schema.is_object()) return false;
    if (schema.contains("properties") || schema.contains("required")) return true;
    auto t = schema.find("type");
    if (t == schema.end()) return false;
    if (t->is_string()) return *t == "object";
    if (t->is_array())
        for (const auto& e : *t)
            if (e.is_string() && e == "object") return true;
    return false;
}

std::string_view json_kind(const nlohmann::json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "boolean";
    if (v.is_number()) return "number";
    if (v.is_string()) return "string";
    if (v.is_array()) return "array";
    return "object";
}

// A string type must match; in a list the first entry that is not a name accepts, and an empty list
// accepts; any other declared type accepts.
bool value_matches(const nlohmann::json& type, const nlohmann::json& value) {
    if (type.is_string()) return json_type_matches(type.get_ref<const std::string&>(), value);
    if (type.is_array()) {
        if (type.empty()) return true;
        for (const auto& e : type) {
            if (!e.is_string()) return true;
            if (json_type_matches(e.get_ref<const std::string&>(), value)) return true;
        }
        return false;
    }
    return true;
}

}  // namespace invoke_gw_detail

Result<uint64_t, GatewayCallError> parse_node_id(std::string_view provider) {
    auto fail = [&] {
        return std::unexpected(GatewayCallError::not_found(fmt::format("provider `{}` is not a node id", provider)));
    };
    std::string_view t = zere::capability::trim_unicode_space(provider);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    int base = 10;
    if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        base = 16;
        t.remove_prefix(2);
    }
    if (t.empty()) return fail();
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, base);
    if (ec != std::errc() || end != t.data() + t.size()) return fail();
    return v;
}

std::optional<FailureSchematic> schematic_of(std::span<const zere::rpc::RpcHeader> headers) {
    const zere::rpc::RpcHeader* found = nullptr;
    for (const auto& h : headers) {
        if (!invoke_gw_detail::iequals(h.name, kFailureSchematicHeader)) continue;
        if (found) return std::nullopt;
        found = &h;
    }
    if (!found) return std::nullopt;
    auto s = FailureSchematic::from_json(
        std::string_view(reinterpret_cast<const char*>(found->value.data()), found->value.size()));
    if (!s || s->object != kFailureObject) return std::nullopt;
    return std::move(*s);
}

Result<CallToolResult, GatewayCallError> map_provider_answer(
    const Result<zere::rpc::UnaryReply, zere::rpc::RpcError>& answer) {
    using K = zere::rpc::RpcError::Kind;
    if (answer) {
        const auto body = answer->body.span();
        auto r = read_call_tool_result(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
        if (!r) return std::unexpected(GatewayCallError::codec("decode tool result: " + r.error().message));
        return std::move(*r);
    }
    const auto& e = answer.error();
    if (e.peer_failed()) return std::unexpected(GatewayCallError::peer_failed(e.to_string(), e.peer_failure));
    if (e.kind != K::ServerError) return std::unexpected(GatewayCallError::unreachable(e.to_string()));
    switch (e.status) {
        case kStatusNotAdmitted:
        case kStatusDelegationRefused:
        case kStatusPaymentFailure:
        case kStatusCheckRefused: return std::unexpected(GatewayCallError::refused(e.message, schematic_of(e.headers)));
        case kStatusBadRequest:
        case kStatusMcpFailure: return text_result(e.message, true);
        case kStatusToolError: {
            auto r = read_call_tool_result(e.message);
            if (r) return std::move(*r);
            return text_result(e.message, true);
        }
        default: return text_result(fmt::format("provider error {:#06x}: {}", e.status, e.message), true);
    }
}

rt::Task<Result<CallToolResult, GatewayCallError>> call_provider(
    std::shared_ptr<ZereGateway> gateway, uint64_t node, std::string tool_id, Bytes body,
    std::vector<zere::rpc::RpcHeader> headers, RetryRule retry,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    SignedCallRequest request;
    request.deadline = deadline;
    request.target = node;
    request.service = std::move(tool_id);
    request.body = std::move(body);
    request.timeout = gateway->settings().call_timeout;
    request.retry = retry;
    request.extra_headers = std::move(headers);
    request.sign = true;
    auto answer = co_await call_with_retry(*gateway, std::move(request));
    co_return map_provider_answer(answer);
}

rt::Task<std::vector<std::pair<uint64_t, BridgedToolInfo>>> find_equivalent_providers(
    std::shared_ptr<ZereGateway> gateway, uint64_t primary, std::string tool_id) {
    std::vector<std::pair<uint64_t, BridgedToolInfo>> out;
    if (!gateway->settings().equivalent_providers) co_return out;
    std::optional<uint64_t> wanted;
    {
        auto guard = co_await gateway->fingerprint_mu.lock();
        auto it = gateway->fingerprint_table.find({tool_id, primary});
        if (it != gateway->fingerprint_table.end()) wanted = it->second;
    }
    if (!wanted) co_return out;
    zere::capability::CapabilityFilter filter;
    filter.require_tags = {tool_id};
    std::vector<uint64_t> nodes = zere::capability::find_nodes(*gateway->node(), filter);
    std::erase(nodes, primary);
    std::sort(nodes.begin(), nodes.end());
    for (const uint64_t node : nodes) {
        auto tools = co_await describe_node(*gateway, node, std::nullopt);
        if (!tools) continue;
        auto it =
            std::find_if(tools->begin(), tools->end(), [&](const BridgedToolInfo& t) { return t.tool_id == tool_id; });
        if (it == tools->end()) continue;
        if (it->substitutability == "provider_equivalent" && it->credential_status == "none" &&
            group_fingerprint(*it) == *wanted)
            out.emplace_back(node, *it);
    }
    co_return out;
}

rt::Task<Result<CallToolResult, GatewayCallError>> invoke_capability(std::shared_ptr<ZereGateway> gateway,
                                                                     GatewayCall call) {
    auto node = parse_node_id(call.provider);
    if (!node) co_return std::unexpected(std::move(node.error()));
    std::string text;
    try {
        text = json_write_compact(call.arguments);
    } catch (const std::exception& e) {
        co_return std::unexpected(GatewayCallError::codec(std::string("encode arguments: ") + e.what()));
    }
    const Bytes body = Bytes::from_string(std::move(text));
    std::vector<zere::rpc::RpcHeader> headers;
    if (call.quote) {
        headers.push_back(
            {std::string(kPaymentQuoteHeader), std::vector<uint8_t>(call.quote->begin(), call.quote->end())});
        if (call.quote_signature) headers.push_back({std::string(kPaymentQuoteSigHeader), *call.quote_signature});
    }
    const RetryRule retry = call.retry_unrouted_only ? retry_unrouted : retry_transient;
    // One deadline for the whole invoke: the primary's attempts and every failover share it.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (gateway->settings().invoke_deadline.count() > 0)
        deadline = std::chrono::steady_clock::now() + gateway->settings().invoke_deadline;
    auto primary = co_await call_provider(gateway, *node, call.tool_id, body, headers, retry, deadline);
    if (primary || primary.error().kind != GatewayCallError::Kind::Unreachable) co_return primary;
    const std::string primary_text = primary.error().message;
    // A quoted call stays with the provider that issued the quote.
    if (!call.quote) {
        auto alternates = co_await find_equivalent_providers(gateway, *node, call.tool_id);
        for (const auto& [alt, tool] : alternates) {
            if (deadline && std::chrono::steady_clock::now() >= *deadline) break;
            auto r = co_await call_provider(gateway, alt, call.tool_id, body, headers, retry, deadline);
            if (r || r.error().kind != GatewayCallError::Kind::Unreachable) co_return r;
        }
    }
    // The primary's failure stays data: a caller tells a dead provider from an unreachable one.
    co_return std::unexpected(
        GatewayCallError::peer_failed(fmt::format("all providers for `{}/{}` are unreachable (primary: {})",
                                                  call.provider, call.tool_id, primary_text),
                                      primary.error().peer_failure));
}

bool json_type_matches(std::string_view type_name, const nlohmann::json& v) {
    if (type_name == "null") return v.is_null();
    if (type_name == "boolean") return v.is_boolean();
    if (type_name == "integer") return v.is_number_integer();
    if (type_name == "number") return v.is_number();
    if (type_name == "string") return v.is_string();
    if (type_name == "array") return v.is_array();
    if (type_name == "object") return v.is_object();
    return true;
}

std::string declared_type_text(const nlohmann::json& type_value) {
    if (type_value.is_string()) return "`" + type_value.get<std::string>() + "`";
    if (type_value.is_array()) {
        std::string out;
        for (const auto& e : type_value) {
            if (!e.is_string()) continue;
            if (!out.empty()) out += " or ";
            out += "`" + e.get<std::string>() + "`";
        }
        return out;
    }
    return "the declared type";
}

std::optional<std::string> check_tool_arguments(const nlohmann::json& schema, const nlohmann::json& arguments) {
    using namespace invoke_gw_detail;
    if (!schema_declares_object(schema)) return std::nullopt;
    if (!arguments.is_object()) return std::string("invalid arguments: arguments must be a JSON object");
    if (auto req = schema.find("required"); req != schema.end() && req->is_array()) {
        for (const auto& f : *req) {
            if (!f.is_string()) continue;
            const auto& name = f.get_ref<const std::string&>();
            if (!arguments.contains(name))
                return fmt::format("invalid argument `{}`: missing required field `{}`", name, name);
        }
    }
    if (auto props = schema.find("properties"); props != schema.end() && props->is_object()) {
        for (const auto& [name, prop] : props->items()) {  // std::map: byte order of the names
            auto arg = arguments.find(name);
            if (arg == arguments.end() || !prop.is_object()) continue;
            auto type = prop.find("type");
            if (type == prop.end() || value_matches(*type, *arg)) continue;
            return fmt::format("invalid argument `{}`: field `{}` must be of type {}, got {}", name, name,
                               declared_type_text(*type), json_kind(*arg));
        }
    }
    return std::nullopt;
}

}  // namespace qel::mcp
