// Publishing over three nodes: A and C publish, B's gateway searches, describes and invokes; two
// publications on one node, withdrawals, a second publisher, the node's own announced tools beside
// the bridged ones, a publication too big for one announcement, and the publish refusals.

#include "mcp/mesh_support.hpp"

#include "zere/announce/attempt.hpp"
#include "zere/capability/sets.hpp"
#include "zere/rpc/serve_loop/unary.hpp"

namespace qel::mcp::test {
namespace publish_tests {

using zere::node::test::eventually;

const zere::capability::CapabilitySet& announced(const Node& n) {
    return n->announce()->local->load()->announcement.capabilities;
}

TEST_F(McpMesh, PublishSearchDescribeInvokeWithdraw) {
    auto first =
        publish_ok(a, {tool("search", "Find things", json{{"type", "object"}}), tool("Read_File")}, open_config());
    EXPECT_EQ(first.tools(), (std::vector<std::string>{tool_id_for("Read_File"), "search"}));
    auto second = publish_ok(a, {tool("fs.read", "Read")}, open_config());
    ASSERT_TRUE(eventually([&] { return indexed_with(b, a, "mcp-bridge") && indexed_with(b, a, "fs.read"); }));
    const auto& caps = announced(a);
    EXPECT_TRUE(caps.contains("search"));
    EXPECT_EQ(caps.metadata.at("tool::search::description"), "Find things");
    EXPECT_EQ(caps.metadata.at("tool::search::schema_hash"), tool_schema_hash(json{{"type", "object"}}));
    EXPECT_FALSE(caps.metadata.contains("tool::search::input_schema"));  // schemas travel by describe

    auto gw = gateway(b);
    auto rows = run(search_capabilities(gw, ""));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].capability, "fs.read");
    EXPECT_EQ(rows[2].capability, "search");
    EXPECT_EQ(rows[2].provider, std::to_string(a->node_id()));
    EXPECT_EQ(run(search_capabilities(gw, "FIND")).size(), 1u);

    auto described = run(describe_capability(gw, {std::to_string(a->node_id()), "search"}));
    ASSERT_TRUE(described) << described.error().message;
    EXPECT_EQ(described->input_schema, (json{{"type", "object"}}));
    EXPECT_EQ(described->description, "Find things");
    auto missing = run(describe_capability(gw, {std::to_string(a->node_id()), "nope"}));
    EXPECT_EQ(missing.error().message, std::to_string(a->node_id()) + "/nope");

    auto result = invoke(gw, a, "search", json{{"q", "x"}});
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(tool_result_text(result->content), R"(search:{"q":"x"})");
    EXPECT_EQ(result->structured_content, (json{{"q", "x"}}));

    // Withdrawing one keeps the other's tools and the describe service.
    ASSERT_TRUE(run(ToolPublication::withdraw(std::move(first))));
    EXPECT_FALSE(announced(a).contains("search"));
    EXPECT_TRUE(announced(a).contains("mcp-bridge"));
    auto left = run(describe_node(*gw, a->node_id(), std::nullopt));
    ASSERT_TRUE(left) << left.error().message;
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ(left->at(0).tool_id, "fs.read");

    // Withdrawing the last stops the describe service: the describe then fails Unreachable.
    ASSERT_TRUE(run(ToolPublication::withdraw(std::move(second))));
    EXPECT_FALSE(announced(a).contains("mcp-bridge"));
    // The services stop after that announcement; the node's own re-announcement then drops their tags.
    ASSERT_TRUE(eventually([&] {
        clock->advance(std::chrono::milliseconds(200));
        return !indexed_with(b, a, "qrpc:mcp.bridge.describe");
    }));
    auto gone = run(describe_capability(gw, {std::to_string(a->node_id()), "fs.read"}));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, GatewayCallError::Kind::Unreachable);
    EXPECT_EQ(gone.error().message, "no reachable provider for `" + std::to_string(a->node_id()) + "/fs.read` (node " +
                                        std::to_string(a->node_id()) +
                                        " does not serve the describe service (not a bridge provider, or withdrawn))");
}

TEST_F(McpMesh, SecondPublisherAndOwnToolsKeepEachOther) {
    // A announces its own tool x with a description of its own.
    zere::capability::CapabilitySet own;
    zere::capability::ToolCapability x;
    x.tool_id = "x";
    x.name = "X";
    own.add_tool(x);
    own.metadata["tool::x::description"] = "A's own tool";
    auto p1 = publish_ok(a, {tool("one")}, open_config());
    ASSERT_TRUE(run(zere::announce::announce_capabilities(a->announce(), own)));
    // A second publisher of the same node adds its tools; nothing of the first or of A's own is lost.
    auto p2 = run(ServerPublisher::for_node(a).publish_tools({tool("two")}, invoker, open_config(), {}));
    ASSERT_TRUE(p2) << p2.error().to_string();
    const auto& caps = announced(a);
    for (const char* tag : {"one", "two", "mcp-bridge"}) EXPECT_TRUE(caps.contains(tag)) << tag;
    EXPECT_EQ(caps.metadata.at("tool::x::description"), "A's own tool");
    EXPECT_TRUE(caps.metadata.contains("tool::one::compat_tier"));
    // And announcing the base set again keeps the bridged tools.
    ASSERT_TRUE(run(zere::announce::announce_capabilities(a->announce(), own)));
    EXPECT_TRUE(announced(a).contains("two"));
    EXPECT_EQ(announced(a).metadata.at("tool::x::description"), "A's own tool");
    auto gw = gateway(b);
    ASSERT_TRUE(eventually([&] { return indexed_with(b, a, "two"); }));
    auto listed = run(describe_node(*gw, a->node_id(), std::nullopt));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 2u);
}

TEST_F(McpMesh, PublicationTooBigForOneAnnouncementIsRefused) {
    auto small = publish_ok(a, {tool("keep")}, open_config());
    auto big = publish(a, {tool("huge", std::string(9000, 'd'))}, open_config());
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind, WrapError::Kind::Announce);
    EXPECT_NE(big.error().to_string().find("capability announce failed: adapter error: announcement of "),
              std::string::npos)
        << big.error().to_string();
    EXPECT_NE(big.error().to_string().find(" bytes exceeds the largest of 8104 bytes"), std::string::npos);
    // The refusal says how far to cut: the kept tool fits, the huge one does not.
    EXPECT_NE(big.error().to_string().find("; 1 of the 2 bridged tools fit in one announcement"), std::string::npos)
        << big.error().to_string();
    EXPECT_FALSE(announced(a).contains("huge"));
    auto gw = gateway(b);
    auto listed = run(describe_node(*gw, a->node_id(), std::nullopt));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    auto not_served = invoke(gw, a, "huge");
    ASSERT_FALSE(not_served);
    EXPECT_EQ(not_served.error().kind, GatewayCallError::Kind::Unreachable);
}

TEST_F(McpMesh, PublishRefusalsAndRollback) {
    WrapConfig priced = open_config();
    priced.pricing["one"] = "terms";
    LoweringContext ctx;
    ctx.pricing["one"] = "other";
    EXPECT_EQ(publish(a, {tool("one")}, priced, ctx).error().kind, WrapError::Kind::PricingConflict);
    EXPECT_EQ(publish(a, {tool("one")}, priced).error().to_string(), WrapError::missing_payment_gate(1).to_string());
    priced.payment_admission = std::make_shared<ScriptedGate>();
    priced.pricing["One"] = "x";
    priced.pricing["b\"q"] = "y";
    EXPECT_EQ(publish(a, {tool("one"), tool(" \u2003")}, priced).error().to_string(),
              WrapError::unmatched_pricing({"One", "b\"q"}).to_string());

    // Blank names are skipped; the publication still serves the describe service.
    auto blank = publish_ok(a, {tool(""), tool(" \t\u00a0")}, open_config());
    EXPECT_TRUE(blank.tools().empty());
    EXPECT_EQ(blank.skipped_tools(), (std::vector<std::string>{"", " \t\u00a0"}));
    GatewaySettings quick;
    quick.call_timeout = std::chrono::milliseconds(200);
    auto gw = gateway(b, quick);
    auto empty = run(describe_node(*gw, a->node_id(), std::nullopt));
    ASSERT_TRUE(empty) << empty.error().message;  // admitted by the empty group, nothing listed
    EXPECT_TRUE(empty->empty());

    // Two names with one id: the second service fails, the first stops, the publication rolls back.
    auto dup = publish(a, {tool("a_b"), tool("solo"), tool("a_b")}, open_config());
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().to_string(), "serving tool a_b failed: already serving service `a_b` on this node");
    EXPECT_FALSE(announced(a).contains("solo"));
    auto again = publish_ok(a, {tool("solo")}, open_config());
    EXPECT_EQ(again.tools(), std::vector<std::string>{"solo"});

    // Dropping a publication stops its services and announces nothing: the last announcement stays.
    { ToolPublication dropped = std::move(again); }
    EXPECT_TRUE(announced(a).contains("solo"));
    // The provider refuses a call to a service it stopped at once: the caller gets an error that
    // says so (the provider is no route for the tool, as one that never served it), not a wait for
    // the gateway's time-out nor a result.
    auto stopped = invoke(gw, a, "solo");
    ASSERT_FALSE(stopped) << nlohmann::json(stopped->content).dump();
    EXPECT_EQ(stopped.error().kind, GatewayCallError::Kind::Unreachable) << stopped.error().message;
    EXPECT_NE(stopped.error().message.find("solo"), std::string::npos) << stopped.error().message;
}

// A tool named like an RPC service the node already runs (one of the user's own) is served under the
// hashed id, and the rest of the publication with it; the user's service keeps its name and handler.
TEST_F(McpMesh, ToolNamedLikeAServedServiceTakesTheHashedId) {
    auto own = zere::rpc::serve::serve_rpc(zere::rpc::RpcNodeParts::of(*a), "lookup",
                                           zere::rpc::unary_handler(zere::rpc::test::echo_handler));
    ASSERT_TRUE(own) << own.error().to_string();
    auto published = publish_ok(a, {tool("lookup", "Look things up"), tool("search")}, open_config());
    const std::string hashed = hashed_tool_id("lookup");
    EXPECT_NE(hashed, "lookup");
    EXPECT_EQ(published.tools(), (std::vector<std::string>{hashed, "search"}));
    EXPECT_EQ(announced(a).metadata.at("tool::" + hashed + "::description"), "Look things up");

    // The user's service still echoes; the tool answers through the bridge under its id.
    auto echoed =
        run(zere::rpc::ZereRpc::for_node(*b).call(a->node_id(), "lookup", Bytes::copy_from(std::string("ping")), {}));
    ASSERT_TRUE(echoed) << echoed.error().message;
    EXPECT_EQ(std::string(echoed->body.span().begin(), echoed->body.span().end()), "ping");
    ASSERT_TRUE(eventually([&] { return indexed_with(b, a, hashed); }));
    auto gw = gateway(b);
    auto result = invoke(gw, a, hashed, json{{"q", "x"}});
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(tool_result_text(result->content), R"(lookup:{"q":"x"})");

    // A second publication of the same tool is still refused: bridged tools do not take the hashed id
    // from each other.
    auto dup = publish(a, {tool("search")}, open_config());
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().to_string(), "serving tool search failed: already serving service `search` on this node");
}

// A publication abandoned on the way (its task dropped while it waits for the node's announcement, as a
// Ctrl-C in a blocking caller does) leaves no entry behind: nothing of it is advertised later.
TEST_F(McpMesh, PublicationAbandonedWhileAnnouncingLeavesNoEntry) {
    auto node_lock = a->announce()->lock;
    ASSERT_TRUE(node_lock->try_lock());  // the node's own announcement is being composed
    const auto publisher = ServerPublisher::for_node(a);
    const auto& state = publisher.state();
    auto table_size = [&] {
        std::lock_guard lock(state->table_mu);
        return state->table.size();
    };
    auto job = rt::spawn(rt_->handle(), publisher.publish_tools({tool("late")}, invoker, open_config(), {}));
    ASSERT_TRUE(eventually([&] { return table_size() == 1; }));
    job.abort();
    (void)job.join_blocking();
    node_lock->unlock();
    EXPECT_EQ(table_size(), 0u);
    auto later = publish_ok(a, {tool("next")}, open_config());
    EXPECT_TRUE(announced(a).contains("next"));
    EXPECT_FALSE(announced(a).contains("late"));
}

}  // namespace publish_tests
}  // namespace qel::mcp::test
