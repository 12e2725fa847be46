// The paid fetch against a real x402 server: express with the x402 payment middleware
// (tests/payments/node/paid_server.mjs), its facilitator client aimed at the stub facilitator, on
// loopback; the payer's EVM wallet signs in node. Node and the pinned packages are required.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "payments/facilitator/responses.hpp"
#include "payments/facilitator/stub_process.hpp"
#include "payments/flow/http402.hpp"
#include "runtime/node_clock.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "zere/support/seeds.hpp"

namespace qel::payments::flow {
namespace http402_node_test {

const std::filesystem::path kNodeDir = std::filesystem::path(QEL_SOURCE_DIR) / "tests/payments/node";
constexpr const char* kPayTo = "0x1111111111111111111111111111111111111111";

struct Http402NodeTest : ::testing::Test {
    std::shared_ptr<rt::Runtime> rt = *rt::Runtime::create({.worker_threads = 2});
    test::TempDir dir{"qel-http402-node"};
    test::StubFacilitatorProcess stub;
    test::ChildProcess server;
    uint16_t port = 0;

    // The stub (with `options`) and the paid server in front of it.
    void start(const std::vector<std::string>& options = {}, const std::string& network = "eip155:84532") {
        std::string error;
        std::filesystem::create_directories(dir.path / "ledger");
        ASSERT_TRUE(stub.start(dir.path / "ledger", options, error)) << error;
        const std::string node = test::run_capture("command -v node | tr -d '\\n'");
        server = test::ChildProcess(node,
                                    {(kNodeDir / "paid_server.mjs").string(), "--facilitator", stub.base_url(),
                                     "--pay-to", kPayTo, "--network", network},
                                    test::ChildPipes{.input = true, .output = true});
        auto line = server.read_line(std::chrono::seconds(30));
        ASSERT_TRUE(line && line->starts_with("port ")) << "the paid server did not start";
        port = static_cast<uint16_t>(std::stoi(line->substr(5)));
        // The payer's policy lets the test network through.
        SpendPolicyFile f;
        f.defaults.allowed_networks = {network};
        std::ofstream(dir.path / "spend.json") << f.encode();
    }
    void TearDown() override {
        if (server.started()) server.close_input();
    }

    std::unique_ptr<PaymentHttpClient> client() {
        auto c = std::make_unique<PaymentHttpClient>();
        c->policy = std::make_shared<SpendPolicy>(
            rt->handle(), SpendPolicyConfig{dir.path / "spend.json", PaymentProfile::Production, false});
        c->registry = registry::AssetRegistry::builtin_default(zere::EntityId{});
        c->identity = std::make_shared<zere::EntityKeypair>(zere::node::test::seeded_keypair(6));
        c->clock = rt::system_node_clock();
        const std::filesystem::path work = dir.path;
        c->signers["eip155"] = std::make_shared<EvmCallbackSigner>(
            test::kStubPayerAddress, [work](nlohmann::json typed) -> rt::Task<SignResult> {
                std::string error;
                std::string sig = test::sign_typed_data(typed.dump(), work, error);
                if (sig.empty()) co_return std::unexpected(error);
                co_return sig;
            });
        http::HttpClientSettings s;
        s.policy = http::DestinationPolicy::PublicOrLoopback;
        s.runtime = rt->handle();
        c->http = *http::HttpClient::build(std::move(s));
        return c;
    }

    FetchOutcome fetch(const PaymentHttpClient& c, const std::string& path) {
        return rt::block_on(rt->handle(), fetch_paid(c, "http://127.0.0.1:" + std::to_string(port) + path)).value();
    }
};

TEST_F(Http402NodeTest, FreeRouteFetchedPaidRoutePaysOnce) {
    start();
    const auto c = client();
    EXPECT_EQ(fetch(*c, "/free"), (FetchOutcome{fetch::Fetched{200, "free"}}));
    const auto out = fetch(*c, "/paid");
    ASSERT_TRUE(std::holds_alternative<fetch::Paid>(out.value))
        << out.status() << " "
        << (std::holds_alternative<fetch::TransportError>(out.value) ? std::get<fetch::TransportError>(out.value).error
            : std::holds_alternative<fetch::Denied>(out.value)       ? std::get<fetch::Denied>(out.value).policy_reason
            : std::holds_alternative<fetch::ProviderRefused>(out.value)
                ? std::get<fetch::ProviderRefused>(out.value).error
                : "");
    const auto& paid = std::get<fetch::Paid>(out.value);
    EXPECT_EQ(paid.http_status, 200);
    EXPECT_EQ(paid.body, "paid content");
    ASSERT_TRUE(paid.settlement.has_value());
    auto settlement = facilitator::SettlementResponse::decode(*paid.settlement);
    ASSERT_TRUE(settlement.has_value()) << *paid.settlement;
    EXPECT_TRUE(settlement->success);
    EXPECT_EQ(settlement->network, "eip155:84532");
    EXPECT_EQ(stub.transfers(), 1);
}

// An offer on Base mainnet made by the ecosystem's own server packages (its USDC signs under the
// domain "USD Coin", version "2"): admitted by the registry, signed, verified and settled once.
TEST_F(Http402NodeTest, BaseMainnetOfferOfTheEcosystemIsPaidAndVerified) {
    start({"--network", "eip155:8453"}, "eip155:8453");
    const auto c = client();
    const auto out = fetch(*c, "/paid");
    ASSERT_TRUE(std::holds_alternative<fetch::Paid>(out.value))
        << out.status() << " "
        << (std::holds_alternative<fetch::TransportError>(out.value) ? std::get<fetch::TransportError>(out.value).error
            : std::holds_alternative<fetch::Denied>(out.value)       ? std::get<fetch::Denied>(out.value).policy_reason
            : std::holds_alternative<fetch::ProviderRefused>(out.value)
                ? std::get<fetch::ProviderRefused>(out.value).error
                : "");
    const auto& paid = std::get<fetch::Paid>(out.value);
    EXPECT_EQ(paid.body, "paid content");
    ASSERT_TRUE(paid.settlement.has_value());
    auto settlement = facilitator::SettlementResponse::decode(*paid.settlement);
    ASSERT_TRUE(settlement.has_value()) << *paid.settlement;
    EXPECT_TRUE(settlement->success);
    EXPECT_EQ(settlement->network, "eip155:8453");
    EXPECT_EQ(stub.transfers(), 1);
}

// The payer is killed while its paid GET waits on the settlement: its next fetch sends the same
// payment again, which the server settles as the one transfer already made.
TEST_F(Http402NodeTest, PayerKilledAfterPaidGetResendsTheSamePayment) {
    start({"--settle-delay-ms", "3000"});
    const pid_t payer = ::fork();
    ASSERT_GE(payer, 0);
    if (payer == 0) {
        // The parent's runtime has no threads here: it is left alone (never destroyed), the child runs its own.
        (void)new std::shared_ptr<rt::Runtime>(rt);
        auto own = rt::Runtime::create({.worker_threads = 1});
        if (!own) _exit(3);
        rt = *own;
        const auto c = client();
        (void)fetch(*c, "/paid");
        _exit(0);
    }
    // The kill comes after the first transfer, or at the bound (the test then checks what a kill before it leaves).
    (void)qel::test::eventually([&] { return stub.transfers() != 0; }, std::chrono::seconds(20));
    ::kill(payer, SIGKILL);
    int status = 0;
    ::waitpid(payer, &status, 0);
    ASSERT_EQ(stub.transfers(), 1);
    {
        std::ifstream in(dir.path / "spend.json");
        std::stringstream ss;
        ss << in.rdbuf();
        auto f = SpendPolicyFile::decode(ss.str());
        ASSERT_TRUE(f.has_value());
        ASSERT_EQ(f->reservations.size(), 1u);
        EXPECT_TRUE(f->reservations.begin()->second.payload_b64.has_value());
    }
    const auto c = client();
    const auto out = fetch(*c, "/paid");
    ASSERT_TRUE(std::holds_alternative<fetch::Paid>(out.value)) << out.status();
    EXPECT_EQ(std::get<fetch::Paid>(out.value).body, "paid content");
    EXPECT_EQ(stub.transfers(), 1);
    EXPECT_EQ(c->attempt_counter.load(), 0u);
}

}  // namespace http402_node_test
}  // namespace qel::payments::flow
