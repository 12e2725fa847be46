// Bridged tool invocation over two nodes on 127.0.0.1, each figure beside the plain mesh call that
// carries the same bytes in the same run:
//   mcp/invoke         gateway -> invoke handler -> echo invoker, 1 KiB of arguments, unsigned, beside
//                      ZereRpc::call of the same body to an echo service;
//   mcp/invoke_signed  the same call signed with a delegation chain and verified by the handler, beside
//                      that echo call plus the same Ed25519 work (one signature, one verification) in
//                      libsodium;
//   mcp/describe_200   describe_node of a 200-record catalog (the describe handler served directly),
//                      beside a call whose service answers the same bytes.
// Prints `RATIO mcp/invoke`, `RATIO mcp/invoke_signed` and `RATIO mcp/describe_200` (targets 0.8).

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <memory>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "mcp/describe.hpp"
#include "mcp/gateway/describe_client.hpp"
#include "mcp/gateway/invoke.hpp"
#include "mcp/publisher.hpp"
#include "mcp/schema.hpp"
#include "mesh_pair.hpp"
#include "ratio.hpp"
#include "sdk/delegation/chain.hpp"
#include "zere/identity/identity.hpp"
#include "zere/rpc/node_parts.hpp"
#include "zere/rpc/serve_loop/unary.hpp"

namespace {

using namespace qel;
using nlohmann::json;

class EchoInvoker final : public mcp::ToolInvoker {
public:
    rt::Task<mcp::InvokeOutcome> invoke(std::string, json arguments) override {
        mcp::CallToolResult r;
        r.structured_content = std::move(arguments);
        co_return r;
    }
};

rt::Task<zere::rpc::UnaryOutcome> echo(zere::rpc::RpcCallContext ctx) {
    zere::rpc::RpcResponse r;
    r.body = ctx.request.body;
    co_return r;
}

struct Setup {
    bench::MeshPair pair{2};
    zere::Identity root = *zere::Identity::from_seed_bytes(std::vector<uint8_t>(32, 0x71));
    zere::Identity machine = *zere::Identity::from_seed_bytes(std::vector<uint8_t>(32, 0x72));
    zere::Identity leaf = *zere::Identity::from_seed_bytes(std::vector<uint8_t>(32, 0x73));
    std::optional<mcp::ToolPublication> publication;
    std::optional<zere::rpc::serve::ServeHandle> echo_service, describe_service, bytes_service;
    std::shared_ptr<mcp::ZereGateway> plain, signing, describer;
    json arguments;
    Bytes body;
    std::string describe_answer;
    std::string error;

    Setup() {
        if (!pair.up()) {
            error = pair.error;
            return;
        }
        std::string pad(1000, 'x');
        arguments = json{{"pad", pad}};
        const std::string text = json_write_compact(arguments);
        body = Bytes::copy_from(text);
        // b: the echo tool (any caller; a chain is checked when one comes) and the echo service.
        mcp::WrapConfig config;
        config.allow_any_caller = true;
        auto policy = std::make_shared<mcp::DelegationPolicy>();
        policy->root = root.entity_id();
        config.delegation = policy;
        auto pub = rt::block_on(pair.rt_b->handle(), mcp::ServerPublisher::for_node(pair.b).publish_tools(
                                                         {mcp::Tool{"echo", {}, {}, json::object(), {}}},
                                                         std::make_shared<EchoInvoker>(), config, {}));
        if (!pub || !*pub) {
            error = "publish failed";
            return;
        }
        publication = std::move(**pub);
        const auto parts_b = zere::rpc::RpcNodeParts::of(*pair.b);
        echo_service = *zere::rpc::serve::serve_rpc(parts_b, "bench.echo", zere::rpc::unary_handler(echo));
        // a: a describe handler over 200 records, and a service answering the same bytes.
        auto catalog = std::make_shared<mcp::BridgeCatalog>();
        auto groups = std::make_shared<std::vector<mcp::BridgedToolGroup>>();
        mcp::BridgedToolGroup g;
        g.allow_any_caller = true;
        for (int i = 0; i < 200; ++i) {
            mcp::BridgedToolInfo t;
            t.tool_id = "tool-" + std::to_string(i);
            t.name = "Tool " + std::to_string(i);
            t.description = "Does thing number " + std::to_string(i);
            t.input_schema =
                json{{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}, {"required", {"q"}}};
            t.version = "1.0";
            t.compat_tier = "mcp_bridge";
            t.credential_status = "none";
            t.substitutability = "provider_local";
            t.visibility = "owner_only";
            t.invocation_scope = "same_root_identity";
            t.schema_hash = mcp::tool_schema_hash(t.input_schema);
            g.tools.push_back(std::move(t));
        }
        describe_answer = mcp::encode_describe_response(g.tools);
        groups->push_back(std::move(g));
        catalog->replace(groups);
        const auto parts_a = zere::rpc::RpcNodeParts::of(*pair.a);
        describe_service =
            *zere::rpc::serve::serve_rpc(parts_a, std::string(mcp::kDescribeService), mcp::describe_handler(catalog));
        const std::string answer = describe_answer;
        bytes_service = *zere::rpc::serve::serve_rpc(
            parts_a, "bench.bytes",
            zere::rpc::unary_handler([answer](zere::rpc::RpcCallContext) -> rt::Task<zere::rpc::UnaryOutcome> {
                zere::rpc::RpcResponse r;
                r.body = Bytes::copy_from(answer);
                co_return r;
            }));
        plain = *mcp::ZereGateway::create(pair.a);
        auto chain = *sdk::delegation::DelegationChain::derive_gateway(root, machine, leaf, 3600, std::nullopt);
        signing = *mcp::ZereGateway::create(pair.a, std::make_pair(leaf.keypair(), chain.to_bytes()));
        describer = *mcp::ZereGateway::create(pair.b);
    }
    ~Setup() {
        publication.reset();
        echo_service.reset();
        describe_service.reset();
        bytes_service.reset();
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void invoke(benchmark::State& state, bool signed_call) {
    Setup& s = setup();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    const auto& gw = signed_call ? s.signing : s.plain;
    mcp::GatewayCall call{std::to_string(s.pair.b->node_id()), "echo", s.arguments, {}, {}, false};
    for (auto _ : state) {
        auto r = rt::block_on(s.pair.rt_a->handle(), mcp::invoke_capability(gw, call));
        if (!r || !*r) return state.SkipWithError("invoke failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_Invoke(benchmark::State& state) { invoke(state, false); }
void BM_InvokeSigned(benchmark::State& state) { invoke(state, true); }

void echo_call(benchmark::State& state, bool with_ed25519) {
    Setup& s = setup();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    if (sodium_init() < 0) return state.SkipWithError("libsodium");
    const auto client = zere::rpc::ZereRpc::for_node(*s.pair.a);
    const auto& kp = s.leaf.keypair();
    const auto signing = mcp::invocation_signing_bytes("echo", s.body.span(), 1, 2);
    uint8_t pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk, sk, kp.secret_bytes().data());
    for (auto _ : state) {
        if (with_ed25519) {
            uint8_t sig[64];
            crypto_sign_detached(sig, nullptr, signing.data(), signing.size(), sk);
            benchmark::DoNotOptimize(crypto_sign_verify_detached(sig, signing.data(), signing.size(), pk));
        }
        auto r = rt::block_on(s.pair.rt_a->handle(), client.call(s.pair.b->node_id(), "bench.echo", s.body));
        if (!r || !*r) return state.SkipWithError("echo failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_EchoCall(benchmark::State& state) { echo_call(state, false); }
void BM_EchoCallEd25519(benchmark::State& state) { echo_call(state, true); }

void BM_Describe200(benchmark::State& state) {
    Setup& s = setup();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    for (auto _ : state) {
        auto r =
            rt::block_on(s.pair.rt_b->handle(), mcp::describe_node(*s.describer, s.pair.a->node_id(), std::nullopt));
        if (!r || !*r || (*r)->size() != 200) return state.SkipWithError("describe failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_BytesCall200(benchmark::State& state) {
    Setup& s = setup();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    const auto client = zere::rpc::ZereRpc::for_node(*s.pair.b);
    const Bytes request = Bytes::copy_from(std::string_view("{}"));
    for (auto _ : state) {
        auto r = rt::block_on(s.pair.rt_b->handle(), client.call(s.pair.a->node_id(), "bench.bytes", request));
        if (!r || !*r) return state.SkipWithError("call failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_Invoke)->UseRealTime();
BENCHMARK(BM_EchoCall)->UseRealTime();
BENCHMARK(BM_InvokeSigned)->UseRealTime();
BENCHMARK(BM_EchoCallEd25519)->UseRealTime();
BENCHMARK(BM_Describe200)->UseRealTime();
BENCHMARK(BM_BytesCall200)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    qel::bench::RatioReporter reporter;
    reporter.compare(
        {"mcp/invoke", "BM_Invoke/real_time", "BM_EchoCall/real_time", "calls/s", "items_per_second", 0.8});
    reporter.compare({"mcp/invoke_signed", "BM_InvokeSigned/real_time", "BM_EchoCallEd25519/real_time", "calls/s",
                      "items_per_second", 0.8});
    reporter.compare({"mcp/describe_200", "BM_Describe200/real_time", "BM_BytesCall200/real_time", "calls/s",
                      "items_per_second", 0.8});
    return qel::bench::run_with(argc, argv, reporter, [] {});
}
