#include "mcp/gateway/grouping.hpp"

#include <unicode/ucasemap.h>

#include <algorithm>
#include <deque>
#include <map>

#include "base/invariant.hpp"
#include "base/le_bytes.hpp"
#include "base/siphash.hpp"
#include "mcp/gateway/describe_client.hpp"
#include "mcp/schema.hpp"
#include "zere/capability/filter.hpp"
#include "zere/folds/capability_queries.hpp"
#include "zere/node/node.hpp"

namespace qel::mcp {

namespace grouping_detail {

void append(std::vector<uint8_t>& out, std::string_view s) {
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0xFF);
}

struct Group {
    std::string tool_id;
    std::vector<uint64_t> providers;
    BridgedToolInfo tool;
    std::vector<std::string> search_text;
};

void add_text(std::vector<std::string>& texts, const std::string& text) {
    if (text.empty()) return;
    if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(text);
}

rt::Task<Result<DescribedTools, GatewayCallError>> describe_owned(std::shared_ptr<ZereGateway> gw, uint64_t node) {
    auto r = co_await describe_node(*gw, node, std::nullopt);
    co_return r;
}

}  // namespace grouping_detail

std::vector<uint8_t> group_fingerprint_bytes(const BridgedToolInfo& tool) {
    using grouping_detail::append;
    std::vector<uint8_t> out;
    append(out, tool.tool_id);
    append(out, tool.compat_tier);
    append(out, tool_schema_hash(tool.input_schema));
    uint8_t flag[8];
    le::put64(flag, tool.output_schema ? 1 : 0);
    out.insert(out.end(), flag, flag + 8);
    if (tool.output_schema) append(out, tool_schema_hash(*tool.output_schema));
    append(out, tool.substitutability);
    append(out, tool.credential_status);
    return out;
}

uint64_t group_fingerprint(const BridgedToolInfo& tool) { return siphash13(group_fingerprint_bytes(tool)); }

std::string unicode_lowercase(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* map = ucasemap_open("", 0, &status);
    if (U_FAILURE(status) || !map) return std::string(text);
    std::string out(text.size() + 16, '\0');
    for (int round = 0; round < 2; ++round) {
        status = U_ZERO_ERROR;
        const int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                               static_cast<int32_t>(text.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(n), '\0');
            continue;
        }
        if (U_FAILURE(status)) break;
        out.resize(static_cast<std::size_t>(n));
        ucasemap_close(map);
        return out;
    }
    ucasemap_close(map);
    return std::string(text);
}

rt::Task<void> record_fingerprint(ZereGateway& gateway, std::string tool_id, uint64_t node,
                                  const BridgedToolInfo& tool) {
    const uint64_t fp = group_fingerprint(tool);
    auto guard = co_await gateway.fingerprint_mu.lock();
    gateway.fingerprint_table[{std::move(tool_id), node}] = fp;
}

rt::Task<CapabilitySearch> search_capabilities_reporting(std::shared_ptr<ZereGateway> gateway, std::string query) {
    using namespace grouping_detail;
    CapabilitySearch out;
    // 1. The bridge providers, ascending.
    zere::capability::CapabilityFilter filter;
    filter.require_tags = {"mcp-bridge"};
    const std::vector<uint64_t> providers = zere::capability::find_nodes(*gateway->node(), filter);
    // 2. The query.
    const std::string needle = unicode_lowercase(query);
    // 3-4. Describes, at most 8 at a time, answers in provider order.
    std::vector<std::pair<uint64_t, BridgedToolInfo>> entries;
    std::deque<std::pair<uint64_t, rt::JoinHandle<Result<DescribedTools, GatewayCallError>>>> running;
    std::size_t next = 0;
    const auto& runtime = gateway->node()->runtime();
    while (next < providers.size() || !running.empty()) {
        while (next < providers.size() && running.size() < kMaxDescribesInFlight) {
            running.emplace_back(providers[next], rt::spawn(runtime, describe_owned(gateway, providers[next])));
            ++next;
        }
        auto [node, handle] = std::move(running.front());
        running.pop_front();
        auto joined = co_await handle.join();
        if (!joined) {
            out.skipped.push_back({node, "describe did not finish"});
            continue;
        }
        if (!*joined) {
            out.skipped.push_back({node, (*joined).error().to_string()});
            continue;
        }
        for (const auto& tool : **joined) entries.emplace_back(node, tool);
    }
    // 5. Fingerprints.
    for (const auto& [node, tool] : entries) co_await record_fingerprint(*gateway, tool.tool_id, node, tool);
    // 6-7. Groups in key order.
    std::map<GroupKey, Group> groups;
    for (const auto& [node, tool] : entries) {
        GroupKey key;
        if (gateway->settings().equivalent_providers && tool.substitutability == "provider_equivalent" &&
            tool.credential_status == "none") {
            key = {false, tool.tool_id, group_fingerprint(tool)};
        } else {
            key = {true, tool.tool_id, node};
        }
        auto [it, fresh] = groups.try_emplace(key);
        Group& g = it->second;
        if (fresh) {
            g.tool_id = tool.tool_id;
            g.tool = tool;
        }
        add_text(g.search_text, unicode_lowercase(tool.name));
        if (tool.description) add_text(g.search_text, unicode_lowercase(*tool.description));
        if (std::find(g.providers.begin(), g.providers.end(), node) == g.providers.end()) g.providers.push_back(node);
    }
    // 8-10. Rows.
    std::vector<CapabilitySummary>& rows = out.rows;
    for (auto& [key, g] : groups) {
        if (g.providers.empty()) QEL_BUG("CapabilityGroup has no providers (invariant violated)");
        std::sort(g.providers.begin(), g.providers.end());
        bool keep = needle.empty() || unicode_lowercase(g.tool_id).find(needle) != std::string::npos;
        for (const auto& t : g.search_text) keep = keep || t.find(needle) != std::string::npos;
        if (!keep) continue;
        CapabilitySummary row;
        row.provider = std::to_string(g.providers.front());
        row.capability = g.tool_id;
        row.name = g.tool.name;
        row.compat_tier = g.tool.compat_tier;
        row.credential_status = g.tool.credential_status;
        row.providers = g.providers;
        row.description = g.tool.description;
        rows.push_back(std::move(row));
    }
    co_return out;
}

rt::Task<std::vector<CapabilitySummary>> search_capabilities(std::shared_ptr<ZereGateway> gateway, std::string query) {
    auto found = co_await search_capabilities_reporting(std::move(gateway), std::move(query));
    co_return std::move(found.rows);
}

}  // namespace qel::mcp
