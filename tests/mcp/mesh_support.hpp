#pragma once
// Three nodes on 127.0.0.1 for the adapter's mesh tests: A and C publish bridged tools, B runs the
// gateway. Tools are run by a scripted invoker; priced tools are guarded by a scripted payment gate.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "mcp/gateway/capability_describe.hpp"
#include "mcp/gateway/describe_client.hpp"
#include "mcp/gateway/grouping.hpp"
#include "mcp/gateway/invoke.hpp"
#include "mcp/publisher.hpp"
#include "mcp/schema.hpp"
#include "zere/capability/filter.hpp"
#include "zere/folds/capability_queries.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/rpc/rpc_fixture.hpp"

namespace qel::mcp::test {

using Node = zere::rpc::test::Node;
using nlohmann::json;

// "fail": an MCP-layer failure; "iserr": a result with isError; "app": application error 0x9001;
// anything else echoes its arguments as text and as structured content.
class ScriptedInvoker final : public ToolInvoker {
public:
    rt::Task<InvokeOutcome> invoke(std::string tool_name, json arguments) override {
        calls.fetch_add(1);
        if (tool_name == "fail") co_return McpError::protocol(-32601, "Method not found");
        if (tool_name == "iserr") co_return text_result("tool said no", true);
        if (tool_name == "app") co_return ApplicationError{0x9001, "app refused"};
        CallToolResult r = text_result(tool_name + ":" + json_write_compact(arguments), false);
        r.structured_content = arguments;
        co_return r;
    }
    std::atomic<int> calls{0};
};

// Admits the quote "good"; refuses every other quote with the schematic it holds.
class ScriptedGate final : public PaymentAdmission {
public:
    rt::Task<PaymentAdmissionResult> admit(std::string tool_id, std::string quote,
                                           std::optional<std::vector<uint8_t>> signature) override {
        {
            std::lock_guard lock(mu);
            seen.push_back({tool_id, quote, signature});
        }
        if (quote == "good") co_return std::monostate{};
        FailureSchematic s = refusal;
        s.tool_id = tool_id;
        s.quote_id = quote;
        co_return PaymentRefusal{{'n', 'o'}, s};
    }
    struct Seen {
        std::string tool_id, quote;
        std::optional<std::vector<uint8_t>> signature;
    };
    std::mutex mu;
    std::vector<Seen> seen;
    FailureSchematic refusal = [] {
        FailureSchematic s;
        s.stage = "redeem";
        s.reason = "unknown_quote";
        s.message = "unknown quote \u2014 no payment exists for this invocation";
        s.recovery = {"new_quote_required", "caller_agent", false, true, "request_new_quote"};
        s.funds_moved = "no";
        s.prior_payment = "none";
        return s;
    }();
};

inline Tool tool(std::string name, std::string description = "", json input = json::object()) {
    Tool t;
    t.name = std::move(name);
    if (!description.empty()) t.description = std::move(description);
    t.input_schema = std::move(input);
    return t;
}

class McpMesh : public zere::rpc::test::RpcFixture {
protected:
    WrapConfig open_config() const {
        WrapConfig c;
        c.allow_any_caller = true;
        return c;
    }

    Result<ToolPublication, WrapError> publish(const Node& on, std::vector<Tool> tools, WrapConfig config,
                                               LoweringContext context = {}) {
        return run(ServerPublisher::for_node(on).publish_tools(std::move(tools), invoker, std::move(config),
                                                               std::move(context)));
    }
    ToolPublication publish_ok(const Node& on, std::vector<Tool> tools, WrapConfig config,
                               LoweringContext context = {}) {
        auto p = publish(on, std::move(tools), std::move(config), std::move(context));
        EXPECT_TRUE(p) << (p ? "" : p.error().to_string());
        return p ? std::move(*p) : ToolPublication{};
    }

    std::shared_ptr<ZereGateway> gateway(const Node& on, GatewaySettings settings = {},
                                         std::optional<std::pair<zere::EntityKeypair, std::vector<uint8_t>>> d = {}) {
        auto g = ZereGateway::create(on, std::move(d), settings);
        EXPECT_TRUE(g) << (g ? "" : g.error());
        return g ? *g : nullptr;
    }

    // True once `on`'s index holds `of` with the tag `tag`.
    static bool indexed_with(const Node& on, const Node& of, const std::string& tag) {
        zere::capability::CapabilityFilter f;
        f.require_tags = {tag};
        auto nodes = zere::capability::find_nodes(*on, f);
        return std::find(nodes.begin(), nodes.end(), of->node_id()) != nodes.end();
    }

    Result<CallToolResult, GatewayCallError> invoke(const std::shared_ptr<ZereGateway>& g, const Node& provider,
                                                    std::string tool_id, json args = json::object(),
                                                    std::optional<std::string> quote = {}) {
        GatewayCall call;
        call.provider = std::to_string(provider->node_id());
        call.tool_id = std::move(tool_id);
        call.arguments = std::move(args);
        call.quote = std::move(quote);
        return run(invoke_capability(g, std::move(call)));
    }

    std::shared_ptr<ScriptedInvoker> invoker = std::make_shared<ScriptedInvoker>();
};

}  // namespace qel::mcp::test
