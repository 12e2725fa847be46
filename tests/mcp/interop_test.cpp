// Interop with the MCP SDK (pinned in tests/mcp/interop): A publishes the tools an McpServer lists,
// its invoker forwarding each call to the SDK's stdio client; B's gateway searches, describes and
// invokes with a signed chain. Every result passes the SDK's CallToolResultSchema and equals what the
// SDK client itself got. A missing node or package fails the test.

#include "mcp/mesh_support.hpp"

#include <filesystem>
#include <mutex>

#include "sdk/delegation/chain.hpp"
#include "support/process.hpp"
#include "zere/identity/identity.hpp"

namespace qel::mcp::test {
namespace interop_tests {

using namespace std::chrono_literals;

const std::filesystem::path kInterop = std::filesystem::path(QEL_SOURCE_DIR) / "tests/mcp/interop";

// The SDK client, one JSON command per line.
class SdkPeer {
public:
    SdkPeer() {
        const std::string node = qel::test::run_capture("command -v node");
        node_ = node.substr(0, node.find('\n'));
        if (node_.empty()) return;
        child_ = qel::test::ChildProcess(node_, {(kInterop / "peer.mjs").string()}, {true, true});
    }
    bool ready() const { return !node_.empty() && child_.started(); }
    json ask(const json& command) {
        std::lock_guard lock(mu_);
        if (!child_.write_line(command.dump())) return json{{"error", {{"code", -1}, {"message", "peer gone"}}}};
        auto line = child_.read_line(30s);
        if (!line) return json{{"error", {{"code", -1}, {"message", "peer silent"}}}};
        return json::parse(*line);
    }

private:
    std::string node_;
    qel::test::ChildProcess child_;
    std::mutex mu_;
};

// Forwards to the SDK client's tools/call; a JSON-RPC error becomes an MCP protocol error.
class SdkInvoker final : public ToolInvoker {
public:
    explicit SdkInvoker(SdkPeer& peer) : peer_(peer) {}
    rt::Task<InvokeOutcome> invoke(std::string tool_name, json arguments) override {
        json cmd{{"op", "call"}, {"name", tool_name}, {"arguments", std::move(arguments)}};
        if (tool_name == "no_such_method") cmd["method"] = "tools/missing";
        json answer = peer_.ask(cmd);
        if (answer.contains("error"))
            co_return McpError::protocol(answer["error"]["code"].get<int64_t>(),
                                         answer["error"]["message"].get<std::string>());
        auto r = read_call_tool_result(answer["result"].dump());
        if (!r) co_return McpError{McpError::Kind::Decode, r.error().message};
        co_return std::move(*r);
    }

private:
    SdkPeer& peer_;
};

json as_json(const CallToolResult& r) { return json::parse(*encode_call_tool_result(r)); }

TEST_F(McpMesh, SdkServerThroughTheMesh) {
    ASSERT_TRUE(std::filesystem::exists(kInterop / "node_modules/@modelcontextprotocol/sdk"))
        << "the pinned MCP packages are missing: run scripts/deps.sh";
    SdkPeer peer;
    ASSERT_TRUE(peer.ready()) << "node is missing: run scripts/deps.sh";
    json listed = peer.ask({{"op", "list"}});
    ASSERT_TRUE(listed.contains("tools")) << listed.dump();
    std::vector<Tool> tools;
    std::map<std::string, json> sdk_tools;
    for (const auto& t : listed["tools"]) {
        auto read = read_tool(t.dump());
        ASSERT_TRUE(read) << read.error().message;
        sdk_tools[read->name] = t;
        tools.push_back(std::move(*read));
    }
    ASSERT_EQ(tools.size(), 4u);
    tools.push_back(tool("no_such_method"));

    // A publishes under a delegation policy; B's gateway signs with a chain to its leaf.
    auto id = [](uint8_t b) { return *zere::Identity::from_seed_bytes(std::vector<uint8_t>(32, b)); };
    const auto root = id(0x61), machine = id(0x62), leaf = id(0x63);
    auto chain = *sdk::delegation::DelegationChain::derive_gateway(root, machine, leaf, 3600, std::nullopt);
    WrapConfig config;
    config.owner_origins = {b->identity().origin_hash()};  // B may describe; its calls carry the chain
    auto policy = std::make_shared<DelegationPolicy>();
    policy->root = root.entity_id();
    config.delegation = policy;
    LoweringContext ctx;
    ctx.server_version = "1.4.2";
    auto pub = run(ServerPublisher::for_node(a).publish_tools(tools, std::make_shared<SdkInvoker>(peer), config, ctx));
    ASSERT_TRUE(pub) << pub.error().to_string();
    ASSERT_TRUE(zere::node::test::eventually([&] { return indexed_with(b, a, "mcp-bridge"); }));
    auto gw = gateway(b, {}, std::make_pair(leaf.keypair(), chain.to_bytes()));

    auto rows = run(search_capabilities(gw, "read"));
    ASSERT_EQ(rows.size(), 2u);  // "Read a file" and "fs.read"
    const std::string provider = std::to_string(a->node_id());
    for (const auto& [name, sdk_tool] : sdk_tools) {
        auto d = run(describe_capability(gw, {provider, tool_id_for(name)}));
        ASSERT_TRUE(d) << name << ": " << d.error().message;
        EXPECT_EQ(d->input_schema, sdk_tool["inputSchema"]) << name;
        if (sdk_tool.contains("outputSchema"))
            EXPECT_EQ(d->output_schema, sdk_tool["outputSchema"]) << name;
        else
            EXPECT_FALSE(d->output_schema) << name;
        EXPECT_EQ(d->name, sdk_tool.value("title", name));
        EXPECT_EQ(d->version, "1.4.2");
    }

    const std::vector<std::pair<std::string, json>> calls{
        {"search", {{"query", "q"}, {"limit", 3}}},
        {"Read_File", {{"path", "/x"}}},
        {"fs.read", {{"path", "/y"}}},
        {"h\xC3\xA9llo", {{"who", "mesh"}}},
    };
    for (const auto& [name, args] : calls) {
        json direct = peer.ask({{"op", "call"}, {"name", name}, {"arguments", args}})["result"];
        if (!direct.contains("isError")) direct["isError"] = false;
        auto r = invoke(gw, a, tool_id_for(name), args);
        ASSERT_TRUE(r) << name << ": " << r.error().message;
        EXPECT_EQ(as_json(*r), direct) << name;
        EXPECT_EQ(peer.ask({{"op", "check"}, {"result", as_json(*r)}}), (json{{"ok", true}})) << name;
    }
    // A JSON-RPC error of the MCP layer reaches the gateway as the 0x8003 text result.
    auto broken = invoke(gw, a, "no_such_method");
    ASSERT_TRUE(broken);
    EXPECT_EQ(*broken, text_result("MCP protocol error -32601: MCP error -32601: Method not found", true));
    EXPECT_EQ(peer.ask({{"op", "check"}, {"result", as_json(*broken)}}), (json{{"ok", true}}));
}

}  // namespace interop_tests
}  // namespace qel::mcp::test
