// The invoke handler over the mesh, called by B's gateway and by raw calls: each refusal code and its
// text, delegation (a signed chain, a case-changed header ignored, a missing signature, a replay, a
// revocation written by another process), schematic sizes, the priced path behind a test gate, the
// search rows with and without equivalence, failover, and the retry timing of a silent node.

#include "mcp/mesh_support.hpp"

#include <fmt/format.h>

#include <chrono>

#include "base/hex.hpp"
#include "runtime/time.hpp"
#include "sdk/delegation/chain.hpp"
#include "sdk/delegation/revocation.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "zere/announce/attempt.hpp"
#include "zere/connect/connect.hpp"
#include "zere/identity/identity.hpp"

#include <sstream>
#include <thread>

namespace qel::mcp::test {
namespace invoke_tests {

using namespace std::chrono_literals;
using sdk::delegation::DelegationChain;
using zere::Identity;
using zere::node::test::eventually;

Identity identity(uint8_t b) {
    std::vector<uint8_t> seed(32, b);
    return *Identity::from_seed_bytes(seed);
}

class McpInvoke : public McpMesh {
protected:
    const Identity root = identity(0x51), machine = identity(0x52), leaf = identity(0x53);
    DelegationChain chain = *DelegationChain::derive_gateway(root, machine, leaf, 3600, std::nullopt);

    WrapConfig owner_only(const Node& owner) const {
        WrapConfig c;
        c.owner_origins = {owner->identity().origin_hash()};
        return c;
    }
    WrapConfig delegated(std::optional<std::filesystem::path> store = std::nullopt) const {
        WrapConfig c;  // nobody admitted without a chain
        auto policy = std::make_shared<DelegationPolicy>();
        policy->root = root.entity_id();
        policy->revocation_store_path = std::move(store);
        c.delegation = policy;
        return c;
    }
    std::shared_ptr<ZereGateway> signing_gateway(GatewaySettings settings = {}) {
        return gateway(b, settings, std::make_pair(leaf.keypair(), chain.to_bytes()));
    }
    // One raw call from B with these headers.
    Result<zere::rpc::UnaryReply, zere::rpc::RpcError> raw(const std::string& service, std::string body,
                                                           std::vector<zere::rpc::RpcHeader> headers) {
        zere::rpc::CallOptions o;
        o.request_headers = std::move(headers);
        return run(zere::rpc::ZereRpc::for_node(*b).call(a->node_id(), service, Bytes::copy_from(body), std::move(o)));
    }
    static std::pair<uint16_t, std::string> status_of(const Result<zere::rpc::UnaryReply, zere::rpc::RpcError>& r) {
        if (r) return {0, std::string(r->body.span().begin(), r->body.span().end())};
        return {r.error().status, r.error().message};
    }
};

TEST_F(McpInvoke, AnswerTable) {
    auto pub = publish_ok(a, {tool("echo"), tool("fail"), tool("iserr"), tool("app")}, owner_only(b));
    auto gw = gateway(b);
    // Empty body = {}; arguments must be one JSON object.
    EXPECT_EQ(
        status_of(raw("echo", "", {})),
        std::make_pair(
            uint16_t{0},
            std::string(R"({"content":[{"text":"echo:{}","type":"text"}],"isError":false,"structuredContent":{}})")));
    const std::vector<std::pair<std::string, std::string>> bad{
        {"  ", "invalid JSON tool arguments: EOF while parsing a value at line 1 column 2"},
        {"[1]", "tool arguments must be a JSON object"},
        {"{} x", "invalid JSON tool arguments: trailing characters at line 1 column 4"},
    };
    for (const auto& [body, text] : bad)
        EXPECT_EQ(status_of(raw("echo", body, {})), std::make_pair(kStatusBadRequest, text)) << body;
    // Through the gateway: 0x8003 and 0x8002 as text results, 0x8004 as the tool's own result, an
    // application error as "provider error".
    auto failed = invoke(gw, a, "fail");
    ASSERT_TRUE(failed);
    EXPECT_EQ(*failed, text_result("MCP protocol error -32601: Method not found", true));
    EXPECT_EQ(*invoke(gw, a, "iserr"), text_result("tool said no", true));
    EXPECT_EQ(*invoke(gw, a, "app"), text_result("provider error 0x9001: app refused", true));
    EXPECT_EQ(status_of(raw("iserr", "{}", {})),
              std::make_pair(kStatusToolError,
                             std::string(R"({"content":[{"text":"tool said no","type":"text"}],"isError":true})")));
    // C is outside the owner scope.
    auto from_c = ZereGateway::create(c);
    ASSERT_TRUE(from_c);
    GatewayCall call{std::to_string(a->node_id()), "echo", json::object(), {}, {}, false};
    auto refused = run(invoke_capability(*from_c, call));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, GatewayCallError::Kind::Refused);
    EXPECT_EQ(refused.error().message, kOwnerScopeRefusal);
    EXPECT_FALSE(refused.error().schematic);
    EXPECT_EQ(invoker->calls.load(), 5);
}

TEST_F(McpInvoke, DelegationChecks) {
    qel::test::TempDir dir;
    const auto store = dir.path / "revocations.json";
    auto pub = publish_ok(a, {tool("echo")}, delegated(store));
    auto gw = signing_gateway();
    auto ok = invoke(gw, a, "echo", json{{"k", 1}});
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(tool_result_text(ok->content), R"(echo:{"k":1})");

    // The same signed request twice: the second is a replay.
    SignedCallRequest req;
    req.target = a->node_id();
    req.service = "echo";
    req.body = Bytes::copy_from(std::string_view("{}"));
    req.sign = true;
    auto headers = attempt_headers(*gw, req);
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(status_of(raw("echo", "{}", headers)).first, 0);
    EXPECT_EQ(status_of(raw("echo", "{}", headers)),
              std::make_pair(kStatusDelegationRefused, std::string("delegation nonce already seen (replay)")));
    // A chain without its signature.
    EXPECT_EQ(
        status_of(raw("echo", "{}", {headers[0]})),
        std::make_pair(kStatusDelegationRefused, std::string("delegation chain present but signature header missing")));
    // A header whose name differs in case is no delegation header: the caller is then judged by scope.
    auto renamed = attempt_headers(*gw, req);
    renamed[0].name = "Qel-Delegation";
    EXPECT_EQ(status_of(raw("echo", "{}", renamed)),
              std::make_pair(kStatusNotAdmitted, std::string(kOwnerScopeRefusal)));
    // Another process revokes the machine's link in the shared store.
    sdk::delegation::Floors floors{{machine.entity_id(), 1}};
    const std::string text = sdk::delegation::revocation_store::serialize(floors);
    qel::test::ChildProcess writer("/bin/sh", {"-c", "printf '%s' \"$1\" > \"$2\"", "sh", text, store.string()});
    ASSERT_TRUE(writer.started());
    ASSERT_EQ(writer.wait_for(10s), std::optional<int>(0));
    auto revoked = invoke(gw, a, "echo");
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error().kind, GatewayCallError::Kind::Refused);
    EXPECT_EQ(revoked.error().message, "delegation chain does not verify: Revoked");
}

TEST_F(McpInvoke, PricedToolBehindTheGate) {
    auto gate = std::make_shared<ScriptedGate>();
    WrapConfig config = owner_only(b);
    config.pricing["paid"] = R"({"object":"qel.pricing.terms@1"})";
    config.payment_admission = gate;
    auto pub = publish_ok(a, {tool("paid"), tool("free")}, config);
    auto gw = gateway(b);
    // No quote: the handler's own schematic, the tool not run.
    auto none = invoke(gw, a, "paid");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "paid tool invoked without a payment quote header");
    ASSERT_TRUE(none.error().schematic);
    EXPECT_EQ(*none.error().schematic, missing_quote_failure("paid"));
    EXPECT_EQ(status_of(raw("paid", "{}", {{"qel-payment-quote", {0xFF, 0xFE}}})).first, kStatusPaymentFailure);
    EXPECT_TRUE(gate->seen.empty());
    // A refusal passes through with the gate's body and schematic.
    auto refused = invoke(gw, a, "paid", json::object(), "bad-quote");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "no");
    ASSERT_TRUE(refused.error().schematic);
    EXPECT_EQ(refused.error().schematic->reason, "unknown_quote");
    EXPECT_EQ(refused.error().schematic->quote_id, "bad-quote");
    // Admitted: the tool runs once; the gate saw the tool id, the quote and the signature header.
    auto r = raw("paid", "{}",
                 {{"qel-payment-quote", {'g', 'o', 'o', 'd'}},
                  {"qel-payment-quote-sig", {1, 2}},
                  {"qel-payment-quote-sig", {3}}});
    EXPECT_EQ(status_of(r).first, 0);
    EXPECT_EQ(invoker->calls.load(), 1);
    ASSERT_EQ(gate->seen.size(), 2u);
    EXPECT_EQ(gate->seen[1].tool_id, "paid");
    EXPECT_EQ(gate->seen[1].signature, (std::vector<uint8_t>{1, 2}));
    // The free tool never asks the gate.
    EXPECT_TRUE(invoke(gw, a, "free"));
    EXPECT_EQ(gate->seen.size(), 2u);

    // A schematic of 4096 bytes travels; one of 4097 leaves the refusal without it.
    auto sized = [&](std::size_t total) {
        FailureSchematic s = gate->refusal;
        s.tool_id = "paid";
        s.quote_id = "q";
        s.further.clear();
        const std::size_t base = s.to_json().size() + std::string(R"(,"pad":"")").size();
        s.further["pad"] = std::string(total - base, 'p');
        gate->refusal = s;
        gate->refusal.further = s.further;
        return invoke(gw, a, "paid", json::object(), "q");
    };
    EXPECT_TRUE(sized(4096).error().schematic);
    auto too_big = sized(4097);
    EXPECT_EQ(too_big.error().kind, GatewayCallError::Kind::Refused);
    EXPECT_FALSE(too_big.error().schematic);
}

TEST_F(McpInvoke, SearchRows) {
    LoweringContext equivalent;
    equivalent.substitutability = Substitutability::ProviderEquivalent;
    auto on_a =
        publish_ok(a, {tool("t", "Weather now", json{{"required", json{"b", "a"}}})}, open_config(), equivalent);
    auto on_c = publish_ok(c, {tool("t", "weather", json{{"required", json{"a", "b"}}}), tool("get_weather")},
                           open_config(), equivalent);
    ASSERT_TRUE(eventually([&] { return indexed_with(b, a, "t") && indexed_with(b, c, "get_weather"); }));
    const uint64_t lo = std::min(a->node_id(), c->node_id()), hi = std::max(a->node_id(), c->node_id());

    GatewaySettings settings;
    settings.call_timeout = 300ms;
    auto gw = gateway(b, settings);
    auto off = run(search_capabilities(gw, "Weather"));
    ASSERT_EQ(off.size(), 3u);
    EXPECT_EQ(off[0].capability, "get_weather");
    EXPECT_EQ(off[1].provider, std::to_string(lo));
    EXPECT_EQ(off[2].provider, std::to_string(hi));
    EXPECT_EQ(off[1].providers, std::vector<uint64_t>{lo});

    gw->set_equivalent_providers(true);
    auto on = run(search_capabilities(gw, ""));
    ASSERT_EQ(on.size(), 2u);
    EXPECT_EQ(on[0].capability, "get_weather");
    EXPECT_EQ(on[1].capability, "t");
    EXPECT_EQ(on[1].providers, (std::vector<uint64_t>{lo, hi}));
    EXPECT_EQ(on[1].provider, std::to_string(lo));
    EXPECT_EQ(on[1].description, lo == a->node_id() ? "Weather now" : "weather");
}

// A provider in a process of its own, killed outright: with equivalence on, C answers in its place
// (a quoted call stays with its provider); with it off, the primary's failure is reported.
TEST_F(McpInvoke, FailoverWhenProviderIsKilled) {
    const auto psk = zere::node::test::test_psk();
    qel::test::ChildProcess provider(QEL_MCP_PROVIDER, {hex_encode(psk)}, {true, true});
    ASSERT_TRUE(provider.started());
    auto hello = provider.read_line(10s);
    ASSERT_TRUE(hello && hello->starts_with("node ")) << hello.value_or("<nothing>");
    std::istringstream in(hello->substr(5));
    std::string addr, key;
    uint64_t id = 0;
    in >> addr >> key >> id;
    auto say = [&](const std::string& line) {
        EXPECT_TRUE(provider.write_line(line));
        auto r = provider.read_line(15s);
        return r.value_or("error silent");
    };
    ASSERT_EQ(say(fmt::format("accept {} {}", b->node_id(), c->node_id())), "ok");
    std::array<uint8_t, 32> pk{};
    const auto key_bytes = *hex_decode(key);
    std::copy(key_bytes.begin(), key_bytes.end(), pk.begin());
    // The handshake repeats on the nodes' own clock, which this test drives.
    for (const Node& n : {b, c}) {
        auto connecting = rt::spawn(rt_->handle(), zere::connect::connect(*n, *zere::SocketAddr::parse(addr), pk, id));
        std::atomic<bool> done{false};
        std::thread watcher([&] {
            auto r = connecting.join_blocking();
            EXPECT_TRUE(r && *r);
            done = true;
        });
        const bool connected = eventually(
            [&] {
            clock->advance(100ms);
            return done.load();
            },
            20s);
        if (!connected) connecting.abort();
        watcher.join();
        ASSERT_TRUE(connected);
    }
    ASSERT_EQ(say("accepted"), "ok");
    ASSERT_EQ(say("start"), "ok");
    for (const Node& n : {b, c}) ASSERT_TRUE(run(zere::announce::announce_capabilities_now(n->announce())));
    ASSERT_EQ(say("publish t"), "ok");
    LoweringContext equivalent;
    equivalent.substitutability = Substitutability::ProviderEquivalent;
    auto on_c = publish_ok(c, {tool("t")}, open_config(), equivalent);

    GatewaySettings settings;
    settings.call_timeout = 300ms;
    settings.equivalent_providers = true;
    auto gw = gateway(b, settings);
    const std::string primary = std::to_string(id);
    ASSERT_TRUE(eventually(
        [&] {
        auto rows = run(search_capabilities(gw, ""));
        return rows.size() == 1 && rows[0].providers.size() == 2;
        },
        10s));
    GatewayCall call{primary, "t", json{{"x", 1}}, {}, {}, false};
    auto before = run(invoke_capability(gw, call));
    ASSERT_TRUE(before) << before.error().message;
    EXPECT_EQ(tool_result_text(before->content), R"(t:{"x":1})");
    EXPECT_EQ(invoker->calls.load(), 0);  // the provider process answered

    provider.kill();
    auto after = run(invoke_capability(gw, call));
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(tool_result_text(after->content), R"(t:{"x":1})");
    EXPECT_EQ(invoker->calls.load(), 1);  // C answered

    GatewayCall quoted = call;
    quoted.quote = "q";
    auto stays = run(invoke_capability(gw, quoted));
    ASSERT_FALSE(stays);
    EXPECT_EQ(stays.error().kind, GatewayCallError::Kind::Unreachable);
    EXPECT_EQ(invoker->calls.load(), 1);

    gw->set_equivalent_providers(false);
    auto alone = run(invoke_capability(gw, call));
    ASSERT_FALSE(alone);
    EXPECT_EQ(
        alone.error().message.rfind(fmt::format("all providers for `{}/t` are unreachable (primary: ", primary), 0), 0u)
        << alone.error().message;
}

TEST_F(McpInvoke, SilentNodeRetryTiming) {
    std::atomic<int> attempts{0};
    serve_unary(a, "silent", [&](zere::rpc::RpcCallContext) -> rt::Task<zere::rpc::UnaryOutcome> {
        attempts.fetch_add(1);
        co_await rt::sleep(10s);  // a silent handler
        co_return zere::rpc::HandlerError{"late"};
    });
    // Nodes greet each other with their announcements: announce the served service, so that every
    // attempt goes to the node rather than stopping at an announcement without it.
    ASSERT_TRUE(run(zere::announce::announce_capabilities_now(a->announce())));
    ASSERT_TRUE(eventually([&] { return indexed_with(b, a, "qrpc:silent"); }));
    // A limit that is not one of the gateway's own (a timer raced against the call), and the
    // gateway's own call limit (the node's deadline timer): the same attempts, pauses and text.
    GatewaySettings own_limit;
    own_limit.call_timeout = 200ms;
    for (const auto& gw : {gateway(b), gateway(b, own_limit)}) {
        SCOPED_TRACE(gw->rpc_within(200ms) ? "gateway limit" : "other limit");
        attempts = 0;
        SignedCallRequest req;
        req.target = a->node_id();
        req.service = "silent";
        req.timeout = 200ms;
        const auto start = std::chrono::steady_clock::now();
        auto r = run(call_with_retry(*gw, req));
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "timeout after 200ms");
        EXPECT_EQ(attempts.load(), 4);
        EXPECT_GE(took, 4 * 200ms + 3 * 120ms);
        EXPECT_LT(took, 4 * 200ms + 3 * 120ms + 2s);
        // Unrouted-only: one attempt.
        req.retry = retry_unrouted;
        attempts = 0;
        EXPECT_FALSE(run(call_with_retry(*gw, req)));
        EXPECT_EQ(attempts.load(), 1);
    }
    // An invoke's whole run is bounded by the gateway's invoke deadline: the attempt that used it up
    // is not repeated, and the call ends at the deadline instead of four limits and three pauses later.
    GatewaySettings bounded = own_limit;
    bounded.invoke_deadline = 200ms;
    attempts = 0;
    const auto start = std::chrono::steady_clock::now();
    auto invoked = run(invoke_capability(gateway(b, bounded), GatewayCall{std::to_string(a->node_id()), "silent"}));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(invoked);
    EXPECT_EQ(invoked.error().kind, GatewayCallError::Kind::Unreachable);
    EXPECT_NE(invoked.error().message.find("timeout after 200ms"), std::string::npos) << invoked.error().message;
    EXPECT_EQ(attempts.load(), 1);
    EXPECT_LT(took, 200ms + 3 * 120ms + 200ms);
}

TEST_F(McpInvoke, ProviderHeldFailedIsNotRetried) {
    using zere::rpc::RpcError;
    const RpcError failed = RpcError::transport(qel::AdapterError::peer_failed(7, "silent", "peer 0x7 failed: silent"));
    const struct {
        const char* name;
        RpcError error;
        bool transient, unrouted;
    } cases[] = {
        {"no route", RpcError::no_route("none", 7), true, true},
        {"time-out", RpcError::timeout(200), true, false},
        {"transport", RpcError::transport("send failed"), true, false},
        {"a peer held for failed", failed, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(retry_transient(c.error), c.transient);
        EXPECT_EQ(retry_unrouted(c.error), c.unrouted);
    }

    // A provider this node holds for failed: the invoke ends with the failure, its peer and cause kept,
    // and the provider's handler is never reached.
    std::atomic<int> calls{0};
    serve_unary(a, "t", [&](zere::rpc::RpcCallContext) -> rt::Task<zere::rpc::UnaryOutcome> {
        calls.fetch_add(1);
        co_return zere::rpc::RpcResponse{};
    });
    ASSERT_TRUE(run(zere::announce::announce_capabilities_now(a->announce())));
    ASSERT_TRUE(eventually([&] { return indexed_with(b, a, "qrpc:t"); }));
    ASSERT_TRUE(b->peers()->peer_lives->fail(a->node_id(), 0, "silent", b->clock()->monotonic_ns()));
    auto r = run(invoke_capability(gateway(b), GatewayCall{std::to_string(a->node_id()), "t"}));
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().peer_failure);
    EXPECT_EQ(r.error().peer_failure->peer, a->node_id());
    EXPECT_EQ(r.error().peer_failure->cause, "silent");
    EXPECT_EQ(calls.load(), 0);
}

TEST_F(McpInvoke, PublicOnlyLeafRefusedAtConstruction) {
    auto g =
        ZereGateway::create(b, std::make_pair(zere::EntityKeypair::public_only(leaf.entity_id()), chain.to_bytes()));
    ASSERT_FALSE(g);
    EXPECT_NE(g.error().find("public-only"), std::string::npos);
    EXPECT_FALSE(ZereGateway::create(b, std::make_pair(machine.keypair(), chain.to_bytes())));
}

}  // namespace invoke_tests
}  // namespace qel::mcp::test
