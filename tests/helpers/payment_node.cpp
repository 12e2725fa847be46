// One mesh node in a process of its own, a payment provider or a payer, driven line by line over
// stdin/stdout, so that a test can kill either side outright (SIGKILL) and start it again on its files.
//
//   payment_node <psk: 64 hex digits> provider <dir> <facilitator url> [--park-after-settle]
//                [--chain-rpc-url <url>] [--stale-ms <ms>] [--paid-tool] [--hang-in-tool] [--port <n>]
//   payment_node <psk: 64 hex digits> payer <dir> [--production] [--second-device] [--seed <n>] [--dev]
//   -> "node <addr> <public key hex> <node id>"
//
// The provider (node and payment identity of seed 9: the same node id on every start) serves quote and pay over a
// payment engine whose state and billing log are in <dir>, settling through the facilitator at <url>, "echo" priced at
// kBaseUsdc, with a stale window of 1 s. With --park-after-settle it prints "settled" once the facilitator has answered
// the first settlement and then never goes on (the test kills it there). With --chain-rpc-url a lost settle answer
// is looked up on the chain at that JSON-RPC endpoint. --stale-ms sets the stale window (1 s by default). --port binds
// the node to that loopback port (a provider restarted where its previous life was).
// The facilitator url "dev" settles through the development facilitator instead ("echo" priced on "mock:qel"; the
// payer then needs --dev too); each settled payment is then one billing line and nothing else.
// With --paid-tool it also publishes the MCP tool "echo" to any caller, priced by those terms behind the engine's
// payment gate; each run of the tool appends "enter" to <dir>/tool.log and, once done, "served". With --hang-in-tool
// a run prints "in tool" after its "enter" and never ends (the test kills the provider there).
// The payer (node and payment identity of seed 3: a provider quotes a caller only to the node that is that caller) pays
// with PayerFlowEngine over the mesh payment channel, its spend policy in <dir>/spend.json (dev/test profile unless
// --production), its EVM wallet signing in node. With --second-device the payment identity is the same but the node's
// is its own (a new node id each start), so that two payers can run at once: such a payer can pay a quote it holds
// but is refused a fresh one. --seed gives the payer the node and payment identity of another seed (a payer of its
// own, beside the seed-3 one).
//
// Commands (one line each; every answer is one line, "ok ..." or "error <text>"):
//   accept <node id> ...                    answer one direct handshake from each (before start)
//   accepted                                wait for those handshakes (10 s)
//   connect <addr> <key hex> <node id>      dial a node (before start)
//   start                                   start the node and announce it
//   pay <provider node id>                  payer: one run for "<id>/echo"; "ok paid <quote id> <billing id>",
//                                           "ok approval <quote id>", "ok denied <text>",
//                                           "ok unavailable <0|1> <text>"
//   invoke <provider node id> [<n>]         payer: invoke the paid tool "<id>/echo" through a capability gateway
//                                           (its tool calls bounded at 5 s) paying with the flow above; "ok <the
//                                           gateway's result text>"; with <n>, n invokes at once through that
//                                           gateway: "ok [<result>, ...]" (a JSON array of the result objects)
//   unredeemed                              payer: "ok <the gateway's unredeemed payments text>"
//   approve <quote id>                      payer: approve a pending quote
//   quotes                                  provider: "ok <quotes issued>"
//   quit                                    shut down and exit

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.hpp"
#include "helpers/handshake_commands.hpp"
#include "mcp/gateway/consent_gate.hpp"
#include "mcp/publisher.hpp"
#include "payments/billing/event.hpp"
#include "payments/facilitator/http_facilitator.hpp"
#include "payments/facilitator/stub_process.hpp"
#include "payments/flow/channel.hpp"
#include "payments/flow/gateway_payer.hpp"
#include "payments/flow/mcp_gate.hpp"
#include "payments/flow/pay_service.hpp"
#include "payments/flow/payer_flow.hpp"
#include "payments/flow/provider.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "support/exit_reason.hpp"
#include "zere/announce/attempt.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/support/seeds.hpp"

using namespace qel;
using namespace qel::payments;

namespace {

constexpr const char* kBaseUsdc =
    R"({"scheme":"exact","network":"eip155:8453","amount":"2500","asset":"0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913",)"
    R"("payTo":"0x209693Bc6afc0C5328bA36FaF03C514EF312287C","maxTimeoutSeconds":60,"extra":{"name":"USD Coin","version":"2"}})";
constexpr const char* kMockPrice =
    R"({"scheme":"mock","network":"mock:qel","amount":"1000","asset":"musd","payTo":"provider-1","maxTimeoutSeconds":60})";

void answer(const std::string& line) { std::cout << line << std::endl; }

using zere::node::test::seeded_keypair;

// Passes every call through; after the first settlement answer, says so and stops there for good.
class ParkingFacilitator final : public facilitator::Facilitator {
public:
    explicit ParkingFacilitator(std::shared_ptr<const facilitator::Facilitator> inner) : inner_(std::move(inner)) {}
    facilitator::VerifierRef descriptor() const override { return inner_->descriptor(); }
    rt::Task<Result<facilitator::VerifyResponse, facilitator::FacilitatorError>> verify(
        const x402::DecodedPaymentPayload& p, const x402::ValidatedRequirements& r) const override {
        co_return co_await inner_->verify(p, r);
    }
    rt::Task<Result<facilitator::SettlementResponse, facilitator::FacilitatorError>> settle(
        const x402::DecodedPaymentPayload& p, const x402::ValidatedRequirements& r) const override {
        auto s = co_await inner_->settle(p, r);
        answer("settled");
        // Hangs until killed: the settle answer is never sent.
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    rt::Task<Result<std::optional<facilitator::SupportedResponse>, facilitator::FacilitatorError>> supported()
        const override {
        co_return co_await inner_->supported();
    }

private:
    std::shared_ptr<const facilitator::Facilitator> inner_;
};

x402::ValidatedRequirements base_usdc() { return *x402::PaymentRequirements::parse_validated(kBaseUsdc); }
x402::ValidatedRequirements mock_price() { return *x402::PaymentRequirements::parse_validated(kMockPrice); }

std::string terms_for(uint64_t provider_node, const registry::AssetRegistry& registry, bool dev) {
    flow::PricingTerms t;
    t.object = "qel.pricing.terms@1";
    t.provider = seeded_keypair(9).entity_id();
    t.capability = std::to_string(provider_node) + "/echo";
    t.accepts.push_back(dev ? mock_price() : base_usdc());
    t.asset_registry = *registry.registry_ref();
    return t.canonical_bytes().value_or("");
}

// The paid tool: each run is written to the provider's tool log before and after it works; a hanging one
// says so and never ends.
class LoggedEcho final : public mcp::ToolInvoker {
public:
    LoggedEcho(std::filesystem::path log, bool hang) : log_(std::move(log)), hang_(hang) {}
    rt::Task<mcp::InvokeOutcome> invoke(std::string name, nlohmann::json) override {
        write("enter");
        if (hang_) {
            answer("in tool");
            for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));  // the kill point: never ends
        }
        write("served");
        co_return mcp::text_result(name + ": done", false);
    }

private:
    void write(const char* what) const {
        std::ofstream out(log_, std::ios::app);
        out << what << std::endl;
    }
    std::filesystem::path log_;
    bool hang_;
};

std::string one_line(std::string s) {
    for (char& c : s)
        if (c == '\n' || c == '\r') c = ' ';
    return s;
}

std::string describe(const flow::PaymentFlowOutcome& o) {
    if (auto* p = std::get_if<flow::outcome::Paid>(&o.value)) {
        std::string id = "-";
        if (p->receipt["billing_event"].is_string())
            if (auto e = billing::BillingEvent::parse_verified(p->receipt["billing_event"].get<std::string>()))
                id = e->billing_event_id;
        return "ok paid " + p->quote_id + " " + id;
    }
    if (auto* a = std::get_if<flow::outcome::RequiresApproval>(&o.value)) return "ok approval " + a->quote_id;
    if (auto* d = std::get_if<flow::outcome::Denied>(&o.value)) return "ok denied " + one_line(d->message);
    const auto& u = std::get<flow::outcome::Unavailable>(o.value);
    return std::string("ok unavailable ") + (u.retryable ? "1 " : "0 ") + one_line(u.message);
}

// `n` invokes of `cap` started together on the runtime; "ok [<result>, ...]" once all have answered.
std::string invoke_at_once(rt::RuntimeHandle rt, const mcp::GatewayHandles& gateway, const mcp::CapabilityId& cap,
                           int n) {
    std::vector<rt::JoinHandle<std::string>> calls;
    for (int i = 0; i < n; ++i)
        calls.push_back(rt::spawn(rt, mcp::invoke_text(gateway, cap, nlohmann::json::object())));
    auto all = [](std::vector<rt::JoinHandle<std::string>> calls) -> rt::Task<std::string> {
        std::string out = "ok [";
        for (std::size_t i = 0; i < calls.size(); ++i) {
            auto r = co_await calls[i].join();
            out += (i ? ", " : "") + (r ? one_line(*r) : std::string(R"({"status":"aborted"})"));
        }
        co_return out + "]";
    };
    auto out = rt::block_on(rt, all(std::move(calls)));
    return out ? *out : "error block_on";
}

}  // namespace

int main(int argc, char** argv) {
    qel::test::report_exit_reasons("payment_node");
    if (argc < 4) {
        std::cerr << "usage: payment_node <psk hex> provider|payer <dir> [<facilitator url>] [options]\n";
        return 2;
    }
    auto psk_bytes = hex_decode(argv[1]);
    if (!psk_bytes || psk_bytes->size() != 32) {
        std::cerr << "the PSK must be 64 hexadecimal digits\n";
        return 2;
    }
    std::array<uint8_t, 32> psk{};
    std::copy(psk_bytes->begin(), psk_bytes->end(), psk.begin());
    const std::string role = argv[2];
    const std::filesystem::path dir = argv[3];
    std::vector<std::string> options(argv + 4, argv + argc);
    auto has = [&](const char* o) { return std::find(options.begin(), options.end(), o) != options.end(); };
    auto value_of = [&](const char* o) -> std::optional<std::string> {
        auto at = std::find(options.begin(), options.end(), o);
        if (at == options.end() || at + 1 == options.end()) return std::nullopt;
        return *(at + 1);
    };
    const bool dev = role == "provider" ? !options.empty() && options[0] == "dev" : has("--dev");
    const uint64_t seed = role == "provider" ? 9 : std::stoull(value_of("--seed").value_or("3"));
    const auto port = static_cast<uint16_t>(std::stoul(value_of("--port").value_or("0")));

    std::shared_ptr<rt::Runtime> rt = *rt::Runtime::create(
        rt::RuntimeOptions{.worker_threads = 2, .thread_name = "qel-pay-node", .local_hand_offs = true});
    auto identity = std::make_shared<const zere::EntityKeypair>(seeded_keypair(seed));
    auto made = zere::node::ZereNode::create(
        role == "payer" && has("--second-device") ? zere::EntityKeypair::generate() : *identity,
        zere::node::ZereNodeConfig::defaults(zere::SocketAddr::loopback_v4(port), psk), rt->handle());
    if (!made) {
        std::cerr << "node: " << made.error().to_string() << "\n";
        return 1;
    }
    std::shared_ptr<zere::node::ZereNode> n = std::move(*made);
    const auto clock = rt::system_node_clock();
    const auto registry = registry::AssetRegistry::builtin_default(zere::EntityId{});

    std::shared_ptr<engine::PaymentEngine> engine;
    std::vector<zere::rpc::serve::ServeHandle> served;
    std::vector<mcp::ToolPublication> publications;
    std::shared_ptr<const flow::PayerFlowEngine> payer;
    mcp::GatewayHandles gateway;
    auto quotes = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<SpendPolicy> policy;
    if (role == "provider") {
        if (options.empty()) {
            std::cerr << "the provider needs the facilitator's URL\n";
            return 2;
        }
        flow::ProviderOptions o;
        o.runtime = rt->handle();
        o.keypair = identity;
        o.state_path = dir / "state.json";
        o.billing_log_path = dir / "billing.jsonl";
        if (dev)
            o.unsafe_dev_mock_facilitator = true;
        else
            o.facilitator_url = options[0];
        o.registry = registry;
        if (auto at = std::find(options.begin(), options.end(), "--chain-rpc-url");
            at != options.end() && at + 1 != options.end()) {
            o.chain_rpc_urls.emplace();
            o.chain_rpc_urls->any = *(at + 1);
        }
        auto made = flow::provider_config(std::move(o));
        if (!made) {
            std::cerr << "provider: " << made.error().to_string() << "\n";
            return 1;
        }
        engine::EngineConfig c = std::move(*made);
        if (has("--park-after-settle")) c.facilitator = std::make_shared<ParkingFacilitator>(c.facilitator);
        c.quote_retention_ns = 21'600'000'000'000ULL;
        c.in_flight_stale_ns = 1'000'000'000ULL;
        if (auto at = std::find(options.begin(), options.end(), "--stale-ms");
            at != options.end() && at + 1 != options.end())
            c.in_flight_stale_ns = std::stoull(*(at + 1)) * 1'000'000ULL;
        c.quote_admission = [quotes](const zere::EntityId&, std::string_view) -> std::optional<std::string> {
            quotes->fetch_add(1);
            return std::nullopt;
        };
        engine = std::make_shared<engine::PaymentEngine>(rt->handle(), c);
        engine->register_terms("echo", {dev ? mock_price() : base_usdc()});
    } else if (role == "payer") {
        policy = std::make_shared<SpendPolicy>(
            rt->handle(),
            SpendPolicyConfig{dir / "spend.json",
                              has("--production") ? PaymentProfile::Production : PaymentProfile::DevTest, false});
        // The wallet's scratch folder is this process's own: two payers may sign at once.
        const auto wallet_dir = dir / ("wallet-" + std::to_string(::getpid()));
        std::filesystem::create_directories(wallet_dir);
        flow::SignerMap signers;
        // Each signature in a scratch folder of its own, off the runtime's workers (it runs node): the
        // payer may sign for several calls at once.
        auto signs = std::make_shared<std::atomic<uint64_t>>(0);
        const rt::RuntimeHandle runtime = rt->handle();
        signers["eip155"] = std::make_shared<flow::EvmCallbackSigner>(
            test::kStubPayerAddress, [wallet_dir, signs, runtime](nlohmann::json typed) -> rt::Task<flow::SignResult> {
                const auto scratch = wallet_dir / std::to_string(signs->fetch_add(1));
                auto job = [scratch, text = typed.dump()]() -> flow::SignResult {
                    std::filesystem::create_directories(scratch);
                    std::string why;
                    std::string sig = test::sign_typed_data(text, scratch, why);
                    std::filesystem::remove_all(scratch);
                    if (sig.empty()) return std::unexpected(why);
                    return sig;
                };
                auto signed_ = co_await rt::spawn_blocking(runtime, std::move(job));
                co_return signed_;
            });
        payer = std::make_shared<const flow::PayerFlowEngine>(flow::PayerFlowConfig{
            policy, registry, identity, std::make_shared<flow::ZerePaymentChannel>(n, identity, clock), clock,
            std::move(signers)});
    } else {
        std::cerr << "the role is provider or payer\n";
        return 2;
    }
    answer("node " + n->local_addr().to_string() + " " + hex_encode(n->static_keypair().public_key()) + " " +
           std::to_string(n->node_id()));

    test::HandshakeCommands handshakes(*rt, n);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (handshakes.handle(cmd, in, answer)) {
            continue;
        } else if (cmd == "start") {
            zere::node::start_arc(n);
            // The announcement binds this node's entity for its peers: calls are answered only then.
            auto announced = rt::block_on(rt->handle(), zere::announce::announce_capabilities(n->announce(), {}));
            if (!announced || !*announced) {
                answer("error announce failed");
                continue;
            }
            if (engine) {
                flow::QuoteIssueContext ctx;
                ctx.engine = engine;
                ctx.clock = clock;
                ctx.quote_lifetime_ns = 60'000'000'000ULL;
                auto s = flow::serve_payment_services(n, ctx);
                if (!s) {
                    answer("error serve: " + s.error().to_string());
                    continue;
                }
                served = std::move(*s);
                if (has("--paid-tool")) {
                    mcp::WrapConfig config;
                    config.allow_any_caller = true;
                    config.pricing["echo"] = terms_for(n->node_id(), registry, dev);
                    config.payment_admission = std::make_shared<flow::EnginePaymentGate>(engine);
                    mcp::Tool tool;
                    tool.name = "echo";
                    auto p = rt::block_on(
                        rt->handle(),
                        mcp::ServerPublisher::for_node(n).publish_tools(
                            {tool}, std::make_shared<LoggedEcho>(dir / "tool.log", has("--hang-in-tool")), config, {}));
                    if (!p || !*p) {
                        answer("error publish failed" + (p ? ": " + p->error().to_string() : std::string()));
                        continue;
                    }
                    publications.push_back(std::move(**p));
                }
            }
            answer("ok");
        } else if (cmd == "pay" && payer) {
            uint64_t provider = 0;
            in >> provider;
            auto out = rt::block_on(rt->handle(), payer->pay(flow::PaymentTarget{std::to_string(provider), "echo"},
                                                             terms_for(provider, registry, dev)));
            answer(out ? describe(*out) : "error block_on");
        } else if (cmd == "invoke" && payer) {
            std::string provider;
            int at_once = 0;
            in >> provider >> at_once;
            const auto cap = mcp::CapabilityId::make(provider, "echo");
            if (!gateway.gateway) {
                mcp::GatewaySettings settings;
                settings.call_timeout = std::chrono::milliseconds(5000);
                auto g = mcp::ZereGateway::create(n, std::nullopt, settings);
                if (!g) {
                    answer("error gateway: " + g.error());
                    continue;
                }
                auto consent = std::make_shared<mcp::ConsentSets>();
                consent->allowlist = {cap};
                gateway = {std::nullopt, *g, consent, std::make_shared<const flow::FlowGatewayPayer>(payer),
                           std::make_shared<mcp::PaidCallLedger>()};
            }
            if (at_once > 0) {
                answer(invoke_at_once(rt->handle(), gateway, cap, at_once));
                continue;
            }
            auto out = rt::block_on(rt->handle(), mcp::invoke_text(gateway, cap, nlohmann::json::object()));
            answer(out ? "ok " + one_line(*out) : "error block_on");
        } else if (cmd == "unredeemed" && gateway.ledger) {
            answer("ok " + mcp::unredeemed_payments_text(*gateway.ledger));
        } else if (cmd == "approve" && policy) {
            std::string id;
            in >> id;
            auto r = rt::block_on(rt->handle(), policy->approve(id));
            answer(r && *r && **r ? "ok" : "error not approved");
        } else if (cmd == "quotes") {
            answer("ok " + std::to_string(quotes->load()));
        } else if (cmd == "quit") {
            break;
        } else if (!cmd.empty()) {
            answer("error unknown command " + cmd);
        }
    }
    publications.clear();
    served.clear();
    gateway = {};
    (void)rt::block_on(rt->handle(), zere::node::shutdown(*n));
    n.reset();
    rt->shutdown();
    return 0;
}
