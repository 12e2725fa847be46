#include "mcp/describe.hpp"

#include <array>
#include <mutex>

#include "base/json.hpp"
#include "base/json_record_text.hpp"
#include "mcp/json_value.hpp"
#include "mcp/schema.hpp"
#include "zere/rpc/server/rpc_server.hpp"

namespace qel::mcp {

namespace describe_detail {

void key(std::string& out, std::string_view k) {
    out += ',';
    json_append_string(out, k);
    out += ':';
}

constexpr std::array<json_record::TextField, 13> kInfoFields{{
    {"tool_id", true},
    {"name", true},
    {"description", false},
    {"input_schema", true},
    {"output_schema", false},
    {"version", true},
    {"compat_tier", true},
    {"credential_status", true},
    {"substitutability", true},
    {"visibility", true},
    {"invocation_scope", true},
    {"schema_hash", false},
    {"pricing_terms", false},
}};
constexpr json_record::TextRecord kInfoShape{"struct BridgedToolInfo", "struct BridgedToolInfo with 13 elements",
                                             kInfoFields};
constexpr std::array<json_record::TextField, 1> kResponseFields{{{"tools", true}}};
constexpr json_record::TextRecord kResponseShape{"struct DescribeResponse", "struct DescribeResponse with 1 element",
                                                 kResponseFields};
constexpr std::array<json_record::TextField, 1> kRequestFields{{{"tool_id", false}}};
constexpr json_record::TextRecord kRequestShape{"struct DescribeRequest", "struct DescribeRequest with 1 element",
                                                kRequestFields};

Result<BridgedToolInfo, TextError> read_info(json_record::TextReader& rd) {
    BridgedToolInfo t;
    auto r = json_record::read_record(rd, kInfoShape, [&](std::size_t i) -> Result<void, TextError> {
        switch (i) {
            case 2:
            case 12: return json_record::read_optional_string_to(rd, i == 2 ? t.description : t.pricing_terms);
            case 3:
            case 4: {
                auto v = read_json_value(rd);
                if (!v) return std::unexpected(v.error());
                if (i == 3)
                    t.input_schema = std::move(*v);
                else if (!v->is_null())
                    t.output_schema = std::move(*v);
                return {};
            }
            default: {
                auto s = rd.read_string();
                if (!s) return std::unexpected(s.error());
                std::string* fields[13] = {&t.tool_id,
                                           &t.name,
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           &t.version,
                                           &t.compat_tier,
                                           &t.credential_status,
                                           &t.substitutability,
                                           &t.visibility,
                                           &t.invocation_scope,
                                           &t.schema_hash,
                                           nullptr};
                *fields[i] = std::move(*s);
                return {};
            }
        }
    });
    if (!r) return std::unexpected(r.error());
    return t;
}

}  // namespace describe_detail

void BridgedToolInfo::write(std::string& out) const {
    using describe_detail::key;
    out += "{\"tool_id\":";
    json_append_string(out, tool_id);
    key(out, "name");
    json_append_string(out, name);
    if (description) {
        key(out, "description");
        json_append_string(out, *description);
    }
    key(out, "input_schema");
    out += json_write_compact(input_schema);
    if (output_schema) {
        key(out, "output_schema");
        out += json_write_compact(*output_schema);
    }
    key(out, "version");
    json_append_string(out, version);
    key(out, "compat_tier");
    json_append_string(out, compat_tier);
    key(out, "credential_status");
    json_append_string(out, credential_status);
    key(out, "substitutability");
    json_append_string(out, substitutability);
    key(out, "visibility");
    json_append_string(out, visibility);
    key(out, "invocation_scope");
    json_append_string(out, invocation_scope);
    key(out, "schema_hash");
    json_append_string(out, schema_hash);
    if (pricing_terms) {
        key(out, "pricing_terms");
        json_append_string(out, *pricing_terms);
    }
    out += '}';
}

Result<BridgedToolInfo, std::string> build_bridged_tool_info(const LoweredTool& tool) {
    auto schemas = read_tool_schemas(tool.descriptor);
    if (!schemas) return std::unexpected(schemas.error());
    BridgedToolInfo t;
    const ToolDescriptor& d = tool.descriptor;
    t.schema_hash = tool_schema_hash(schemas->input);
    t.input_schema = std::move(schemas->input);
    t.output_schema = std::move(schemas->output);
    auto meta = [&](std::string_view suffix) {
        auto it = tool.bridge_metadata.find(bridge_key(d.tool_id, suffix));
        return it == tool.bridge_metadata.end() ? std::string() : it->second;
    };
    t.compat_tier = meta("compat_tier");
    t.credential_status = meta("credential_status");
    t.substitutability = meta("substitutability");
    t.visibility = meta("visibility");
    t.invocation_scope = meta("invocation_scope");
    t.tool_id = d.tool_id;
    t.name = d.name;
    t.version = d.version;
    t.description = d.description;
    t.pricing_terms = d.pricing_terms;
    return t;
}

std::string encode_describe_request(const std::optional<std::string>& tool_id) {
    if (!tool_id) return "{}";
    std::string out = "{\"tool_id\":";
    json_append_string(out, *tool_id);
    out += '}';
    return out;
}

Result<std::optional<std::string>, TextError> read_describe_request(std::string_view body) {
    // Ill-formed UTF-8 is refused where it stands: kept, it would be written back as U+FFFD and name
    // another tool.
    json_record::TextReader rd(body, json_record::kRecordMaxDepth, json::Utf8Check::AtByte);
    std::optional<std::string> id;
    auto r = json_record::read_record(rd, describe_detail::kRequestShape, [&](std::size_t) -> Result<void, TextError> {
        return json_record::read_optional_string_to(rd, id);
    });
    if (!r) return std::unexpected(r.error());
    if (auto f = rd.finish(); !f) return std::unexpected(f.error());
    return id;
}

std::string encode_describe_response(const std::vector<BridgedToolInfo>& tools) {
    std::string out;
    out.reserve(128);
    out += "{\"tools\":[";
    for (std::size_t i = 0; i < tools.size(); ++i) {
        if (i) out += ',';
        tools[i].write(out);
    }
    out += "]}";
    return out;
}

Result<std::vector<BridgedToolInfo>, TextError> read_describe_response(std::string_view body) {
    json_record::TextReader rd(body, json_record::kRecordMaxDepth, json::Utf8Check::AtByte);
    std::vector<BridgedToolInfo> tools;
    auto r = json_record::read_record(rd, describe_detail::kResponseShape, [&](std::size_t) -> Result<void, TextError> {
        if (auto b = rd.begin_list(); !b) return std::unexpected(b.error());
        for (;;) {
            auto more = rd.next_element();
            if (!more) return std::unexpected(more.error());
            if (!*more) return {};
            auto t = describe_detail::read_info(rd);
            if (!t) return std::unexpected(t.error());
            tools.push_back(std::move(*t));
        }
    });
    if (!r) return std::unexpected(r.error());
    if (auto f = rd.finish(); !f) return std::unexpected(f.error());
    return tools;
}

BridgeCatalog::Snapshot BridgeCatalog::snapshot() const {
    std::shared_lock lock(mu_);
    return groups_;
}

std::pair<BridgeCatalog::Snapshot, Bytes> BridgeCatalog::snapshot_with_body() const {
    std::shared_lock lock(mu_);
    return {groups_, everything_};
}

void BridgeCatalog::replace(std::shared_ptr<std::vector<BridgedToolGroup>> next) {
    std::string all = "{\"tools\":[";
    bool first = true;
    for (auto& g : *next) {
        g.written.clear();
        g.written.reserve(g.tools.size());
        for (const auto& t : g.tools) {
            std::string text;
            t.write(text);
            if (!first) all += ',';
            first = false;
            all += text;
            g.written.push_back(std::move(text));
        }
    }
    all += "]}";
    Bytes everything(std::vector<uint8_t>(all.begin(), all.end()));
    Snapshot fresh = std::move(next);
    Snapshot old;
    {
        std::unique_lock lock(mu_);
        old = std::exchange(groups_, std::move(fresh));
        everything_ = std::move(everything);
    }
}

zere::rpc::UnaryOutcome handle_describe(const BridgeCatalog& catalog, uint64_t caller_origin,
                                        std::span<const uint8_t> body) {
    using zere::rpc::ApplicationStatus;
    auto [groups, everything] = catalog.snapshot_with_body();
    bool admitted = false, admitted_by_all = true;
    for (const auto& g : *groups) {
        const bool admits = g.admits(caller_origin);
        admitted = admitted || admits;
        admitted_by_all = admitted_by_all && admits;
    }
    if (!admitted) return ApplicationStatus{kStatusNotAdmitted, Bytes::copy_from(kOwnerScopeRefusal)};
    std::optional<std::string> filter;
    if (!body.empty()) {
        auto req = read_describe_request(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
        if (!req)
            return ApplicationStatus{kStatusBadRequest,
                                     Bytes::copy_from("invalid describe request: " + req.error().message)};
        filter = std::move(*req);
    }
    if (!filter && admitted_by_all) {
        zere::rpc::RpcResponse whole;
        whole.body = std::move(everything);
        return whole;
    }
    std::string out;
    out.reserve(128);
    out += "{\"tools\":[";
    bool first = true;
    try {
        for (const auto& g : *groups) {
            if (!g.admits(caller_origin)) continue;
            const bool cached = g.written.size() == g.tools.size();
            for (std::size_t i = 0; i < g.tools.size(); ++i) {
                const auto& t = g.tools[i];
                if (filter && t.tool_id != *filter) continue;
                if (!first) out += ',';
                first = false;
                if (cached)
                    out += g.written[i];
                else
                    t.write(out);
            }
        }
    } catch (const std::exception& e) {
        return zere::rpc::HandlerError{std::string("encode describe response: ") + e.what()};
    }
    out += "]}";
    zere::rpc::RpcResponse response;
    response.body = Bytes(std::vector<uint8_t>(out.begin(), out.end()));
    return response;
}

namespace describe_detail {
rt::Task<zere::rpc::UnaryOutcome> run_describe(std::shared_ptr<BridgeCatalog> catalog, zere::rpc::RpcCallContext ctx) {
    co_return handle_describe(*catalog, ctx.caller_origin_hash, ctx.request.body.span());
}
}  // namespace describe_detail

std::shared_ptr<zere::rpc::UnaryHandler> describe_handler(std::shared_ptr<BridgeCatalog> catalog) {
    return zere::rpc::unary_handler([catalog = std::move(catalog)](zere::rpc::RpcCallContext ctx) {
        return describe_detail::run_describe(catalog, std::move(ctx));
    });
}

}  // namespace qel::mcp
