// The paid HTTP fetch against scripted loopback servers: plain fetches, the refusals of the first
// answer and of the 402 demand, a mock payment with its settlement header, refused paid answers and
// their releases, approvals, and the re-sending of a payment whose answer never came.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "payments/flow/http402.hpp"
#include "payments/http/loopback_server.hpp"
#include "payments/http/url.hpp"
#include "payments/x402/documents.hpp"
#include "runtime/node_clock.hpp"
#include "support/temp_dir.hpp"
#include "zere/support/seeds.hpp"

namespace qel::payments::flow {

void PrintTo(const FetchOutcome& o, std::ostream* os) {
    *os << o.status();
    std::visit(
        [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, fetch::Fetched>)
            *os << " " << v.http_status << " body " << v.body.size();
        else if constexpr (std::is_same_v<T, fetch::Paid>)
            *os << " " << v.http_status << " body " << v.body.size() << " settlement " << v.settlement.value_or("-")
                << " body error " << v.body_error.value_or("-");
        else if constexpr (std::is_same_v<T, fetch::RequiresPaymentApproval>)
            *os << " " << v.quote_id;
        else if constexpr (std::is_same_v<T, fetch::Denied>)
            *os << " " << v.policy_reason;
        else if constexpr (std::is_same_v<T, fetch::ProviderRefused>)
            *os << " " << v.http_status << " " << v.error;
        else
            *os << " " << v.error << " retryable " << v.retryable;
        },
        o.value);
}

namespace http402_test {

using test::LoopbackServer;
using test::ScriptedAnswer;

const std::string kMockEntry =
    R"({"scheme":"mock","network":"mock:qel","amount":"5","asset":"musd","payTo":"provider-1","maxTimeoutSeconds":60})";
const std::string kEvmEntry =
    R"({"scheme":"exact","network":"eip155:84532","amount":"5","asset":"0x036CbD53842c5426634e7929541eC2318f3dCF7e","payTo":"0x1111111111111111111111111111111111111111","maxTimeoutSeconds":60})";

std::string demand(const std::vector<std::string>& entries, int version = 2) {
    std::string t = R"({"x402Version":)" + std::to_string(version) + R"(,"accepts":[)";
    for (std::size_t i = 0; i < entries.size(); ++i) t += (i ? "," : "") + entries[i];
    return t + "]}";
}
std::string demand_header(const std::string& doc) { return "payment-required: " + x402::encode_carry(doc) + "\r\n"; }

const std::string kSettlement = R"({"success":true,"transaction":"0xabc","network":"mock:qel"})";

// The payment-signature header of a recorded request, or "".
std::string payment_header(const std::string& request) {
    const std::string name = "payment-signature: ";
    auto at = request.find(name);
    if (at == std::string::npos) return {};
    auto end = request.find("\r\n", at);
    return request.substr(at + name.size(), end - at - name.size());
}

struct Http402Test : ::testing::Test {
    std::shared_ptr<rt::Runtime> rt = *rt::Runtime::create({.worker_threads = 2});
    test::TempDir dir{"qel-http402"};
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<const zere::EntityKeypair> me =
        std::make_shared<zere::EntityKeypair>(zere::node::test::seeded_keypair(5));

    std::unique_ptr<PaymentHttpClient> client(http::DestinationPolicy dest = http::DestinationPolicy::PublicOrLoopback,
                                              PaymentProfile profile = PaymentProfile::DevTest,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto c = std::make_unique<PaymentHttpClient>();
        c->policy =
            std::make_shared<SpendPolicy>(rt->handle(), SpendPolicyConfig{dir.path / "spend.json", profile, false});
        c->registry = registry::AssetRegistry::builtin_default(zere::EntityId{});
        c->identity = me;
        c->clock = clock;
        http::HttpClientSettings s;
        s.policy = dest;
        s.request_timeout = timeout;
        s.connect_timeout = std::chrono::seconds(5);
        s.runtime = rt->handle();
        c->http = *http::HttpClient::build(std::move(s));
        return c;
    }

    FetchOutcome fetch(const PaymentHttpClient& c, std::string url) {
        return rt::block_on(rt->handle(), fetch_paid(c, std::move(url))).value();
    }

    bool spend_file_exists() { return std::filesystem::exists(dir.path / "spend.json"); }
    SpendPolicyFile spend_file() {
        if (!std::filesystem::exists(dir.path / "spend.json")) return {};
        std::ifstream in(dir.path / "spend.json");
        std::stringstream ss;
        ss << in.rdbuf();
        auto f = SpendPolicyFile::decode(ss.str());
        EXPECT_TRUE(f.has_value());
        return f.value_or(SpendPolicyFile{});
    }
};

template <class T>
T as(const FetchOutcome& o) {
    EXPECT_TRUE(std::holds_alternative<T>(o.value)) << "outcome " << o.status();
    static const T empty{};
    return std::holds_alternative<T>(o.value) ? std::get<T>(o.value) : empty;
}

TEST_F(Http402Test, FirstAnswerAndDemandRefusals) {
    struct Case {
        std::string name;
        std::string answer;
        FetchOutcome want;
    };
    const std::string big(33'554'433, 'x');  // NOLINT(bugprone-string-constructor): one byte over the cap
    const Case cases[] = {
        {"200", LoopbackServer::answer(200, "hello"), {fetch::Fetched{200, "hello"}}},
        {"404", LoopbackServer::answer(404, "nope"), {fetch::Fetched{404, "nope"}}},
        {"500", LoopbackServer::answer(500, "bad"), {fetch::Fetched{500, "bad"}}},
        {"301 with location",
         LoopbackServer::answer(301, "", "location: /elsewhere\r\n"),
         {fetch::TransportError{"refusing to follow a 301 redirect to `/elsewhere` on a paid fetch", false}}},
        {"301 without location",
         LoopbackServer::answer(301, ""),
         {fetch::TransportError{"refusing to follow a 301 redirect to `<none>` on a paid fetch", false}}},
        {"over the cap",
         LoopbackServer::answer(200, big),
         {fetch::TransportError{"reading the response body: response body exceeded the 33554432-byte cap", false}}},
        {"402 without header",
         LoopbackServer::answer(402, ""),
         {fetch::TransportError{"402 without a PAYMENT-REQUIRED header is not x402 v2", false}}},
        {"402 version 1",
         LoopbackServer::answer(402, "", demand_header(demand({kMockEntry}, 1))),
         {fetch::TransportError{"PAYMENT-REQUIRED header: unsupported x402Version 1 (this build speaks 2)", false}}},
        {"402 empty accepts",
         LoopbackServer::answer(402, "", demand_header(demand({}))),
         {fetch::TransportError{"PAYMENT-REQUIRED header: x402 document failed validation: PaymentRequired with an "
                                "empty accepts[] demands nothing payable",
                                false}}},
        {"402 only eip155 without a signer",
         LoopbackServer::answer(402, "", demand_header(demand({kEvmEntry}))),
         {fetch::Denied{"no settleable accepts[] entry: the server offers [\"(exact, eip155:84532)\"]"}}},
    };
    const auto c = client();
    for (const auto& k : cases) {
        LoopbackServer server([&](const std::string&) { return ScriptedAnswer{k.answer}; });
        EXPECT_EQ(fetch(*c, server.base_url() + "/r"), k.want) << k.name;
    }
    // A header that is not base64 is the decoder's own message behind the prefix.
    LoopbackServer junk([](const std::string&) {
        return ScriptedAnswer{LoopbackServer::answer(402, "", "payment-required: %%%\r\n")};
    });
    const auto& bad = as<fetch::TransportError>(fetch(*c, junk.base_url()));
    EXPECT_TRUE(bad.error.starts_with("PAYMENT-REQUIRED header: ")) << bad.error;
    EXPECT_FALSE(spend_file_exists());
}

// A demand header longer than the client keeps is named as such, not as the allocator's failure.
TEST_F(Http402Test, OversizedDemandHeaderIsNamed) {
    const std::string huge(std::size_t{200} * 1024, 'A');
    LoopbackServer server([&](const std::string&) {
        return ScriptedAnswer{LoopbackServer::answer(402, "", "payment-required: " + huge + "\r\n")};
    });
    const auto c = client();
    const auto e = as<fetch::TransportError>(fetch(*c, server.base_url() + "/r"));
    EXPECT_NE(e.error.find("a response header exceeded the 102400-byte limit of one header"), std::string::npos)
        << e.error;
    EXPECT_EQ(e.error.find("Out of memory"), std::string::npos) << e.error;
    EXPECT_FALSE(e.retryable);
    EXPECT_FALSE(spend_file_exists());
}

TEST_F(Http402Test, UrlPolicyAndCleartextRefusedBeforeReading) {
    LoopbackServer server([](const std::string&) {
        return ScriptedAnswer{LoopbackServer::answer(402, "", demand_header(demand({kMockEntry})))};
    });
    const auto c = client();
    EXPECT_EQ(fetch(*c, "http://[::1"),
              (FetchOutcome{fetch::Denied{"refusing to fetch an unparseable URL `http://[::1`: " +
                                          http::parse_url("http://[::1").error().message}}));
    const auto pub = client(http::DestinationPolicy::PublicOnly);
    const std::string url = server.base_url() + "/r";
    EXPECT_EQ(fetch(*pub, url),
              (FetchOutcome{fetch::Denied{"refusing to fetch `" + url +
                                          "`: destination policy (public only) refuses the address `127.0.0.1`"}}));
    EXPECT_EQ(server.connections(), 0);
    const std::string local = "http://localhost:" + std::to_string(server.port()) + "/r";
    EXPECT_EQ(fetch(*c, local), (FetchOutcome{fetch::Denied{"refusing to send a signed payment over cleartext to `" +
                                                            local + "` — use https"}}));
    EXPECT_FALSE(spend_file_exists());
}

TEST_F(Http402Test, SilentServerTimesOutWithoutTouchingSpend) {
    LoopbackServer server([](const std::string&) { return ScriptedAnswer{"", true}; });
    const auto c =
        client(http::DestinationPolicy::PublicOrLoopback, PaymentProfile::DevTest, std::chrono::milliseconds(400));
    const auto& e = as<fetch::TransportError>(fetch(*c, server.base_url()));
    EXPECT_TRUE(e.retryable) << e.error;
    EXPECT_FALSE(spend_file_exists());
}

TEST_F(Http402Test, PaysMockDemandAndReadsSettlement) {
    std::string paid_answer =
        LoopbackServer::answer(200, "content", "payment-response: " + x402::encode_carry(kSettlement) + "\r\n");
    LoopbackServer server([&](const std::string& req) {
        if (!payment_header(req).empty()) return ScriptedAnswer{paid_answer};
        return ScriptedAnswer{LoopbackServer::answer(402, "", demand_header(demand({kEvmEntry, kMockEntry})))};
    });
    const auto c = client();
    EXPECT_EQ(fetch(*c, server.base_url() + "/r"), (FetchOutcome{fetch::Paid{200, "content", kSettlement}}));
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    auto payload = x402::decode_carry(payment_header(reqs[1]));
    ASSERT_TRUE(payload.has_value());
    auto decoded = x402::PaymentPayload::decode(*payload);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->document.accepted.network, "mock:qel");
    auto f = spend_file();
    ASSERT_EQ(f.reservations.size(), 1u);
    EXPECT_FALSE(f.reservations.begin()->second.payload_b64.has_value());

    // A second fetch makes another quote (another attempt key); a header that is not base64 leaves the
    // settlement out.
    paid_answer = LoopbackServer::answer(200, "content", "payment-response: ***\r\n");
    EXPECT_EQ(fetch(*c, server.base_url() + "/r"), (FetchOutcome{fetch::Paid{200, "content", std::nullopt}}));
    EXPECT_EQ(spend_file().reservations.size(), 2u);
    EXPECT_EQ(c->attempt_counter.load(), 2u);
    EXPECT_NE(attempt_key(0), attempt_key(1));
    EXPECT_EQ(process_tag().size(), 12u);
}

TEST_F(Http402Test, RefusedPaidAnswerReleasesOnMock) {
    const std::string body(300, 'e');
    LoopbackServer server([&](const std::string& req) {
        if (!payment_header(req).empty()) return ScriptedAnswer{LoopbackServer::answer(402, body)};
        return ScriptedAnswer{LoopbackServer::answer(402, "", demand_header(demand({kMockEntry})))};
    });
    const auto c = client();
    EXPECT_EQ(fetch(*c, server.base_url()), (FetchOutcome{fetch::ProviderRefused{402, std::string(256, 'e')}}));
    EXPECT_TRUE(spend_file().reservations.empty());
}

// The paid GET's answer never came (the payer died, or the server went silent): the next fetch of the
// same demand sends the same payment header again instead of paying a second time.
TEST_F(Http402Test, ResendsHeldPaymentAfterLostAnswer) {
    std::atomic<bool> silent{true};
    LoopbackServer server([&](const std::string& req) {
        if (!payment_header(req).empty()) {
            if (silent.load()) return ScriptedAnswer{"", true};
            return ScriptedAnswer{LoopbackServer::answer(200, "ok")};
        }
        return ScriptedAnswer{LoopbackServer::answer(402, "", demand_header(demand({kMockEntry})))};
    });
    {
        const auto c =
            client(http::DestinationPolicy::PublicOrLoopback, PaymentProfile::DevTest, std::chrono::milliseconds(400));
        EXPECT_TRUE(as<fetch::TransportError>(fetch(*c, server.base_url())).retryable);
    }
    silent = false;
    const auto c = client();
    EXPECT_EQ(fetch(*c, server.base_url()), (FetchOutcome{fetch::Paid{200, "ok", std::nullopt}}));
    std::vector<std::string> sent;
    for (const auto& r : server.requests())
        if (!payment_header(r).empty()) sent.push_back(payment_header(r));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], sent[1]);
    auto f = spend_file();
    ASSERT_EQ(f.reservations.size(), 1u);
    EXPECT_FALSE(f.reservations.begin()->second.payload_b64.has_value());
    EXPECT_EQ(c->attempt_counter.load(), 0u);  // no fresh quote was made
}

// A 402 after payment whose PAYMENT-RESPONSE reports a failed settlement (the server's facilitator
// lost its answer, "fetch failed") may follow money that moved: the payment stays attached and the
// next fetch presents the very same header; once that is refused, a new payment waits for approval,
// and a payment that goes through clears the note.
TEST_F(Http402Test, FailedSettlementAfterPaymentIsNeverPaidAgainUnasked) {
    const std::string failed =
        R"({"success":false,"errorReason":"fetch failed","transaction":"","network":"mock:qel"})";
    std::atomic<int> paid_gets{0};
    LoopbackServer server([&](const std::string& req) {
        if (!payment_header(req).empty()) {
            const int n = ++paid_gets;
            if (n == 1)
                return ScriptedAnswer{LoopbackServer::answer(
                    402, "",
                    "payment-response: " + x402::encode_carry(failed) + "\r\n" + demand_header(demand({kMockEntry})))};
            if (n == 2) return ScriptedAnswer{LoopbackServer::answer(402, "", demand_header(demand({kMockEntry})))};
            return ScriptedAnswer{LoopbackServer::answer(200, "ok")};
        }
        return ScriptedAnswer{LoopbackServer::answer(402, "", demand_header(demand({kMockEntry})))};
    });
    const auto c = client();
    const auto first = as<fetch::ProviderRefused>(fetch(*c, server.base_url()));
    EXPECT_EQ(first.http_status, 402);
    EXPECT_TRUE(first.error.starts_with("settlement unconfirmed (fetch failed): the payment for quote "))
        << first.error;
    auto f = spend_file();
    ASSERT_EQ(f.reservations.size(), 1u);
    const std::string quote_id = f.reservations.begin()->first;
    EXPECT_TRUE(f.reservations.begin()->second.payload_b64);
    EXPECT_EQ(f.reservations.begin()->second.settlement_unconfirmed, "x402-http/127.0.0.1");

    // Presented again (same header), refused for good: detached, the reservation and its note kept.
    EXPECT_EQ(as<fetch::ProviderRefused>(fetch(*c, server.base_url())).http_status, 402);
    std::vector<std::string> sent;
    for (const auto& r : server.requests())
        if (!payment_header(r).empty()) sent.push_back(payment_header(r));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], sent[1]);
    f = spend_file();
    ASSERT_TRUE(f.reservations.contains(quote_id));
    EXPECT_FALSE(f.reservations.at(quote_id).payload_b64);

    // A new payment is held for the operator, then paid once approved.
    const auto held = as<fetch::RequiresPaymentApproval>(fetch(*c, server.base_url()));
    EXPECT_NE(held.quote_id, quote_id);
    EXPECT_NE(held.policy_reason.find("settlement is unconfirmed"), std::string::npos) << held.policy_reason;
    EXPECT_EQ(paid_gets.load(), 2);
    EXPECT_TRUE(rt::block_on(rt->handle(), c->policy->approve(held.quote_id)).value().value_or(false));
    EXPECT_EQ(fetch(*c, server.base_url()), (FetchOutcome{fetch::Paid{200, "ok", std::nullopt}}));
    f = spend_file();
    for (const auto& [qid, r] : f.reservations) EXPECT_FALSE(r.settlement_unconfirmed) << qid;
    // Nothing is held any more: the next payment goes through unasked.
    EXPECT_EQ(fetch(*c, server.base_url()), (FetchOutcome{fetch::Paid{200, "ok", std::nullopt}}));
}

// A 402 after payment with no PAYMENT-RESPONSE may follow a settlement (the server settled, then
// failed to answer so): the authorization keeps its share of the day's limit and the next payment for
// the resource waits for the operator. Ten fetches under a day's limit of two payments hand out at
// most two authorizations.
TEST_F(Http402Test, AnUnconfirmed402KeepsItsAuthorizationCounted) {
    {
        std::ofstream out(dir.path / "spend.json");
        out << R"({"defaults":{"max_per_day":"10","allowed_networks":["eip155:84532"],"allowed_assets":[]},)"
               R"("per_capability":{},"counters":{},"approvals":{},"reservations":{}})";
    }
    const std::string entry =
        R"({"scheme":"exact","network":"eip155:84532","amount":"5","asset":"0x036CbD53842c5426634e7929541eC2318f3dCF7e",)"
        R"("payTo":"0x1111111111111111111111111111111111111111","maxTimeoutSeconds":60,"extra":{"name":"USDC","version":"2"}})";
    LoopbackServer server([&](const std::string&) {
        return ScriptedAnswer{LoopbackServer::answer(402, "", demand_header(demand({entry})))};
    });
    auto c = client(http::DestinationPolicy::PublicOrLoopback, PaymentProfile::Production);
    c->signers["eip155"] = std::make_shared<EvmCallbackSigner>(
        "0x2222222222222222222222222222222222222222",
        [](nlohmann::json) -> rt::Task<SignResult> { co_return "0x" + std::string(130, '1'); });
    std::vector<std::string> outcomes;
    for (int i = 0; i < 10; ++i) outcomes.emplace_back(fetch(*c, server.base_url()).status());
    std::set<std::string> sent;
    for (const auto& r : server.requests())
        if (!payment_header(r).empty()) sent.insert(payment_header(r));
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(outcomes.front(), "provider_refused");
    EXPECT_EQ(outcomes.back(), "requires_payment_approval");
    EXPECT_EQ(
        rt::block_on(rt->handle(), c->policy->spent_today("eip155:84532", "0x036CbD53842c5426634e7929541eC2318f3dCF7e",
                                                          clock->wall_ns()))
            .value()
            .value_or("?"),
        "5");
}

TEST_F(Http402Test, ApprovalThenReuseOfApprovedQuote) {
    LoopbackServer server([&](const std::string& req) {
        if (!payment_header(req).empty()) return ScriptedAnswer{LoopbackServer::answer(200, "ok")};
        return ScriptedAnswer{LoopbackServer::answer(402, "", demand_header(demand({kMockEntry})))};
    });
    const auto c = client(http::DestinationPolicy::PublicOrLoopback, PaymentProfile::Production);
    const auto need = as<fetch::RequiresPaymentApproval>(fetch(*c, server.base_url()));
    EXPECT_EQ(need.approve_hint, "approve quote " + need.quote_id + " with approve_payment(\"" + need.quote_id +
                                     "\") on a PaymentHttpClient of this spend-policy file (pending_payments() "
                                     "lists the held quotes)");
    EXPECT_TRUE(rt::block_on(rt->handle(), c->policy->approve(need.quote_id)).value().value_or(false));
    EXPECT_EQ(fetch(*c, server.base_url()), (FetchOutcome{fetch::Paid{200, "ok", std::nullopt}}));
    const auto f = spend_file();
    EXPECT_TRUE(f.approvals.empty());
    EXPECT_TRUE(f.reservations.contains(need.quote_id));
    EXPECT_EQ(c->attempt_counter.load(), 1u);
}

// A payer fetching a resource again and again while its payment waits for approval holds one quote
// for it: every fetch answers with that quote, one approval record exists, and once approved the next
// fetch pays it. A fetch past the quote's life holds a new one.
TEST_F(Http402Test, RepeatedFetchesWhileHeldHoldOneQuote) {
    LoopbackServer server([&](const std::string& req) {
        if (!payment_header(req).empty()) return ScriptedAnswer{LoopbackServer::answer(200, "ok")};
        return ScriptedAnswer{LoopbackServer::answer(402, "", demand_header(demand({kMockEntry})))};
    });
    const auto c = client(http::DestinationPolicy::PublicOrLoopback, PaymentProfile::Production);
    std::set<std::string> held;
    for (int i = 0; i < 9; ++i) held.insert(as<fetch::RequiresPaymentApproval>(fetch(*c, server.base_url())).quote_id);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(spend_file().approvals.size(), 1u);
    EXPECT_EQ(c->attempt_counter.load(), 1u);
    // the quote lives maxTimeoutSeconds (60 s): after it, a new one is held
    clock->advance(std::chrono::seconds(61));
    const auto later = as<fetch::RequiresPaymentApproval>(fetch(*c, server.base_url()));
    EXPECT_FALSE(held.contains(later.quote_id));
    EXPECT_EQ(as<fetch::RequiresPaymentApproval>(fetch(*c, server.base_url())).quote_id, later.quote_id);
    EXPECT_TRUE(rt::block_on(rt->handle(), c->policy->approve(later.quote_id)).value().value_or(false));
    EXPECT_EQ(fetch(*c, server.base_url()), (FetchOutcome{fetch::Paid{200, "ok", std::nullopt}}));
    EXPECT_EQ(c->attempt_counter.load(), 2u);
}

// Several payer processes fetch one paid URL at once against one spend file: every payment is sent
// exactly once (a payment another fetch is still waiting on is never re-sent), and the day limit
// holds across the processes.
TEST_F(Http402Test, ConcurrentProcessesSendEachPaymentOnce) {
    LoopbackServer server([&](const std::string& req) {
        if (!payment_header(req).empty()) {
            // A slow paid answer: the other processes send while it is pending.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return ScriptedAnswer{LoopbackServer::answer(200, "ok")};
        }
        return ScriptedAnswer{LoopbackServer::answer(402, "", demand_header(demand({kMockEntry})))};
    });
    {  // ten payments of 5 a day
        std::ofstream out(dir.path / "spend.json");
        out << R"({"defaults":{"max_per_day":"50","allowed_networks":[],"allowed_assets":[]},"per_capability":{},)"
            << R"("counters":{},"approvals":{},"reservations":{}})";
    }
    constexpr int kProcs = 4;
    std::vector<pid_t> kids;
    std::vector<int> outs;
    // Each payer is this program again (Http402Payer.FetchesAndReports), started by exec at once after
    // the fork: a forked copy of this process, whose server and runtime threads may hold the
    // allocator's locks at the fork, must not allocate before it execs.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string filter = "--gtest_filter=Http402Payer.FetchesAndReports";
    for (int k = 0; k < kProcs; ++k) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const std::string role = "QEL_HTTP402_PAYER=" + (dir.path / "spend.json").string() + "\n" + server.base_url() +
                                 "/r\n" + std::to_string(fds[1]);
        std::vector<std::string> env_text{role};
        for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string arg0 = self, arg1 = filter, arg2 = "--gtest_brief=1";
        char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            ::execve(self.c_str(), argv, envp.data());
            _exit(4);
        }
        ::close(fds[1]);
        kids.push_back(pid);
        outs.push_back(fds[0]);
    }
    std::map<std::string, int> outcomes;
    for (int k = 0; k < kProcs; ++k) {
        std::string text;
        char buf[256];
        for (ssize_t n; (n = ::read(outs[k], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        ::close(outs[k]);
        int status = 0;
        ::waitpid(kids[k], &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) ++outcomes[line];
    }
    int carrying = 0;
    std::set<std::string> distinct;
    for (const auto& r : server.requests()) {
        const auto h = payment_header(r);
        if (h.empty()) continue;
        ++carrying;
        distinct.insert(h);
    }
    EXPECT_EQ(carrying, static_cast<int>(distinct.size())) << "a payment was sent more than once";
    EXPECT_EQ(outcomes["paid"], static_cast<int>(distinct.size()));
    EXPECT_EQ(outcomes["paid"], 10);
    EXPECT_EQ(outcomes["paid"] + outcomes["requires_payment_approval"], kProcs * 6);
}

// One payer of the test above, in a process of its own: fetches the paid URL six times against the
// shared spend file and writes each outcome, a line each, to the descriptor it was given.
TEST(Http402Payer, FetchesAndReports) {
    const char* role = std::getenv("QEL_HTTP402_PAYER");
    if (!role) GTEST_SKIP() << "runs only as a child of ConcurrentProcessesSendEachPaymentOnce";
    std::istringstream in(role);
    std::string spend, url, fd_text;
    ASSERT_TRUE(std::getline(in, spend) && std::getline(in, url) && std::getline(in, fd_text));
    const int fd = std::stoi(fd_text);
    auto crt = rt::Runtime::create({.worker_threads = 2});
    ASSERT_TRUE(crt);
    auto c = std::make_unique<PaymentHttpClient>();
    c->policy =
        std::make_shared<SpendPolicy>((*crt)->handle(), SpendPolicyConfig{spend, PaymentProfile::DevTest, false});
    c->registry = registry::AssetRegistry::builtin_default(zere::EntityId{});
    c->identity = std::make_shared<zere::EntityKeypair>(zere::node::test::seeded_keypair(5));
    c->clock = rt::system_node_clock();
    http::HttpClientSettings hs;
    hs.policy = http::DestinationPolicy::PublicOrLoopback;
    hs.request_timeout = std::chrono::seconds(20);
    hs.runtime = (*crt)->handle();
    c->http = *http::HttpClient::build(std::move(hs));
    std::string report;
    for (int i = 0; i < 6; ++i) {
        auto o = rt::block_on((*crt)->handle(), fetch_paid(*c, url));
        report += o ? std::string(o->status()) : "join";
        report += '\n';
    }
    ASSERT_EQ(::write(fd, report.data(), report.size()), static_cast<ssize_t>(report.size()));
    ::close(fd);
}

// A paid answer whose body cannot be read (over the cap) still carries the settlement: the outcome is
// paid with the body's error beside it, and a retry of the request presents the same payment again
// instead of signing a second one.
TEST_F(Http402Test, UnreadablePaidBodyKeepsTheSettlement) {
    const std::string big(33'554'433, 'x');  // NOLINT(bugprone-string-constructor): one byte over the cap
    const std::string settled = "payment-response: " + x402::encode_carry(kSettlement) + "\r\n";
    std::atomic<bool> too_big{true};
    LoopbackServer server([&](const std::string& req) {
        if (!payment_header(req).empty())
            return ScriptedAnswer{LoopbackServer::answer(200, too_big.load() ? big : "content", settled)};
        return ScriptedAnswer{LoopbackServer::answer(402, "", demand_header(demand({kMockEntry})))};
    });
    const auto c = client();
    EXPECT_EQ(
        fetch(*c, server.base_url() + "/r"),
        (FetchOutcome{fetch::Paid{200, "", kSettlement,
                                  "reading the paid response body: response body exceeded the 33554432-byte cap"}}));
    too_big = false;
    EXPECT_EQ(fetch(*c, server.base_url() + "/r"), (FetchOutcome{fetch::Paid{200, "content", kSettlement}}));
    std::vector<std::string> sent;
    for (const auto& r : server.requests())
        if (!payment_header(r).empty()) sent.push_back(payment_header(r));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], sent[1]);
    EXPECT_EQ(c->attempt_counter.load(), 1u);
    auto f = spend_file();
    ASSERT_EQ(f.reservations.size(), 1u);
    EXPECT_FALSE(f.reservations.begin()->second.payload_b64.has_value());
}

}  // namespace http402_test
}  // namespace qel::payments::flow
