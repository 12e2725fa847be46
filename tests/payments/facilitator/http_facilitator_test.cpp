// The HTTP facilitator against scripted loopback servers: request shape and body splicing, statuses,
// the 4 MiB cap, every failure kind, credentials, construction checks, TLS and proxies.

#include <gtest/gtest.h>

#include <cstdlib>

#include "payments/facilitator/fixtures.hpp"
#include "payments/facilitator/http_facilitator.hpp"
#include "payments/http/loopback_server.hpp"
#include "payments/http/tls_fixture.hpp"

namespace qel::payments::facilitator {
namespace {

using namespace test_docs;
using test::LoopbackServer;
using test::ScriptedAnswer;

class HttpFacilitatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_ = rt::Runtime::create({.worker_threads = 2}).value();
        req_text_ = mock_requirements_text("1000", R"({"name":"USD Coin","version":"2"})", "exact", "eip155:84532");
        // Spacing, member order, number forms and escapes of the payer's text must reach the facilitator.
        pay_text_ =
            "  \n" + payment_text(req_text_, "{ \"signature\" : \"0xab\",\n  \"n\": 1.50, \"s\":\"\\u00e9\" }") + "\n ";
    }

    std::shared_ptr<HttpFacilitator> make(const std::string& url, std::optional<std::string> token = std::nullopt,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                          std::string ca_file = {}) {
        http::HttpClientSettings s;
        s.request_timeout = timeout;
        s.connect_timeout = std::chrono::seconds(5);
        s.ca_file = std::move(ca_file);
        s.runtime = runtime_->handle();
        auto f = HttpFacilitator::create(url, std::move(token), std::move(s));
        EXPECT_TRUE(f.has_value()) << url << ": " << (f ? "" : f.error().to_string());
        return f.value_or(nullptr);
    }

    Result<VerifyResponse, FacilitatorError> verify(const HttpFacilitator& f) {
        const auto pay = payment(pay_text_);
        const auto req = requirements(req_text_);
        return rt::block_on(*runtime_, f.verify(pay, req)).value();
    }
    Result<SettlementResponse, FacilitatorError> settle(const HttpFacilitator& f) {
        const auto pay = payment(pay_text_);
        const auto req = requirements(req_text_);
        return rt::block_on(*runtime_, f.settle(pay, req)).value();
    }
    Result<std::optional<SupportedResponse>, FacilitatorError> supported(const HttpFacilitator& f) {
        return rt::block_on(*runtime_, f.supported()).value();
    }

    static std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

    std::shared_ptr<rt::Runtime> runtime_;
    std::string req_text_;
    std::string pay_text_;
};

TEST_F(HttpFacilitatorTest, PostsTheSplicedDocumentsUnderTheBaseUrl) {
    LoopbackServer server([](const std::string& request) {
        if (request.starts_with("POST /x402/verify "))
            return ScriptedAnswer{LoopbackServer::answer(200, R"({"isValid":true})")};
        if (request.starts_with("POST /x402/settle "))
            return ScriptedAnswer{LoopbackServer::answer(
                200, R"({"success":true,"transaction":"0xabc","network":"eip155:84532","payer":"0xp"})")};
        if (request.starts_with("GET /x402/supported "))
            return ScriptedAnswer{LoopbackServer::answer(
                200, R"({"kinds":[{"x402Version":2,"scheme":"exact","network":"eip155:84532"}]})")};
        return ScriptedAnswer{LoopbackServer::answer(404, "no such path")};
    });
    auto f = make(server.base_url() + "/x402///");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->base_url(), server.base_url() + "/x402");
    EXPECT_EQ(f->descriptor(), (VerifierRef{std::nullopt, server.base_url() + "/x402"}));

    auto v = verify(*f);
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    EXPECT_TRUE(v->is_valid);
    auto s = settle(*f);
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    EXPECT_EQ(s->transaction, "0xabc");
    EXPECT_EQ(s->payer, "0xp");
    auto k = supported(*f);
    ASSERT_TRUE(k.has_value()) << k.error().to_string();
    ASSERT_TRUE(k->has_value());
    EXPECT_EQ((*k)->kinds.size(), 1u);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    const std::string expected_body =
        R"({"x402Version":2,"paymentPayload":)" +
        payment_text(req_text_, "{ \"signature\" : \"0xab\",\n  \"n\": 1.50, \"s\":\"\\u00e9\" }") +
        R"(,"paymentRequirements":)" + req_text_ + "}";
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(body_of(requests[i]), expected_body);
        EXPECT_NE(requests[i].find("\r\ncontent-type: application/json\r\n"), std::string::npos) << requests[i];
        EXPECT_EQ(requests[i].find("authorization"), std::string::npos) << requests[i];
    }
    EXPECT_TRUE(requests[2].starts_with("GET /x402/supported HTTP/1.1\r\n")) << requests[2];
    EXPECT_EQ(requests[2].find("content-type"), std::string::npos) << requests[2];
}

TEST_F(HttpFacilitatorTest, StatusesAreClassifiedAfterTheBodyIsRead) {
    struct Case {
        int status;
        std::string body;
        const char* path;
        FacilitatorError expected;
    };
    const std::string three_hundred(300, 'z');
    // A two-byte character that starts at the 256th byte is cut by the excerpt: one U+FFFD ends it.
    const std::string cut_char = std::string(255, 'y') + "\xc3\xa9" + "tail";
    const Case cases[] = {
        {400, R"({"isValid":true})", "/verify",
         FacilitatorError::rejected(R"(/verify -> 400 Bad Request: {"isValid":true})")},
        {302, "moved", "/settle", FacilitatorError::rejected("/settle -> 302 Found: moved")},
        {503, "overloaded", "/verify", FacilitatorError::unavailable("/verify -> 503 Service Unavailable: overloaded")},
        {599, "odd", "/settle", FacilitatorError::unavailable("/settle -> 599 <unknown status code>: odd")},
        {499, "", "/verify", FacilitatorError::rejected("/verify -> 499 <unknown status code>: ")},
        {404, three_hundred, "/verify",
         FacilitatorError::rejected("/verify -> 404 Not Found: " + std::string(256, 'z'))},
        {404, cut_char, "/verify",
         FacilitatorError::rejected("/verify -> 404 Not Found: " + std::string(255, 'y') + "\xef\xbf\xbd")},
    };
    for (const Case& c : cases) {
        LoopbackServer server([&](const std::string&) {
            return ScriptedAnswer{
                LoopbackServer::answer(c.status, c.body, c.status == 302 ? "Location: http://127.0.0.1:1/\r\n" : "")};
        });
        auto f = make(server.base_url());
        ASSERT_TRUE(f);
        if (std::string_view(c.path) == "/verify") {
            auto r = verify(*f);
            ASSERT_FALSE(r.has_value()) << c.status;
            EXPECT_EQ(r.error(), c.expected) << r.error().to_string();
        } else {
            auto r = settle(*f);
            ASSERT_FALSE(r.has_value()) << c.status;
            EXPECT_EQ(r.error(), c.expected) << r.error().to_string();
        }
        EXPECT_EQ(server.connections(), 1) << "the redirect must not be followed";
    }
}

TEST_F(HttpFacilitatorTest, AnswersThatDoNotDecode) {
    struct Case {
        std::string answer;
        const char* path;
        std::string message_prefix;
    };
    const Case cases[] = {
        {R"({"isValid":false})", "/verify",
         "/verify response: x402 document failed validation: VerifyResponse invalid without an invalidReason"},
        {R"({"isValid":false,"invalidReason":""})", "/verify", ""},
        {R"({"success":true,"transaction":"","network":"eip155:1"})", "/settle",
         "/settle response: x402 document failed validation: SettlementResponse.transaction is empty on a successful "
         "settle"},
        {R"({"success":false,"transaction":"","network":"eip155:1","errorReason":"insufficient_funds"})", "/settle",
         ""},
        {"", "/supported", "/supported decode: EOF while parsing a value at line 1 column 0"},
        {R"({"kinds":[]})", "/supported", ""},
    };
    for (const Case& c : cases) {
        LoopbackServer server(
            [&](const std::string&) { return ScriptedAnswer{LoopbackServer::answer(200, c.answer)}; });
        auto f = make(server.base_url());
        ASSERT_TRUE(f);
        std::optional<FacilitatorError> error;
        if (std::string_view(c.path) == "/verify") {
            auto r = verify(*f);
            if (!r) error = r.error();
        } else if (std::string_view(c.path) == "/settle") {
            auto r = settle(*f);
            if (!r) error = r.error();
            if (r) {
                EXPECT_FALSE(r->success);
            }
        } else {
            auto r = supported(*f);
            if (!r) error = r.error();
            if (r) {
                EXPECT_TRUE(r->has_value() && (*r)->kinds.empty());
            }
        }
        if (c.message_prefix.empty()) {
            EXPECT_FALSE(error) << c.answer << ": " << error->to_string();
        } else {
            ASSERT_TRUE(error) << c.answer;
            EXPECT_EQ(error->kind, FacilitatorErrorKind::Protocol);
            EXPECT_FALSE(error->retryable);
            EXPECT_TRUE(error->message.starts_with(c.message_prefix)) << error->message;
        }
    }
}

TEST_F(HttpFacilitatorTest, BodyCapAppliesToEveryAnswer) {
    const std::string ok_json = R"({"kinds":[]})";
    const std::string exact = ok_json + std::string(RESPONSE_BODY_CAP - ok_json.size(), ' ');
    const std::string over = exact + " ";
    const std::string cap_message = "facilitator response body exceeded the 4194304-byte cap";
    struct Case {
        std::string name;
        std::string answer;
        bool accepted;
    };
    const Case cases[] = {
        {"exact, announced", LoopbackServer::answer(200, exact), true},
        {"exact, chunked", LoopbackServer::answer(200, exact, "", true, 60000), true},
        {"one more, announced", LoopbackServer::answer(200, over), false},
        {"one more, chunked", LoopbackServer::answer(200, over, "", true, 60000), false},
        {"announced 4194305 with a short body",
         "HTTP/1.1 200 OK\r\nContent-Length: 4194305\r\nConnection: close\r\n\r\n" + ok_json, false},
        {"server error over the cap", LoopbackServer::answer(500, over, "", true, 60000), false},
    };
    for (const Case& c : cases) {
        LoopbackServer server([&](const std::string&) { return ScriptedAnswer{c.answer}; });
        auto f = make(server.base_url());
        ASSERT_TRUE(f);
        auto r = supported(*f);
        if (c.accepted) {
            ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error(), FacilitatorError::protocol(cap_message)) << c.name << ": " << r.error().to_string();
        }
    }
}

TEST_F(HttpFacilitatorTest, TransportFailureKinds) {
    {
        LoopbackServer silent([](const std::string&) { return ScriptedAnswer{"", true}; });
        auto f = make(silent.base_url(), std::nullopt, std::chrono::milliseconds(500));
        const auto started = std::chrono::steady_clock::now();
        auto r = verify(*f);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, FacilitatorErrorKind::Timeout) << r.error().to_string();
        EXPECT_TRUE(r.error().retryable);
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(450));
    }
    {
        auto f = make("http://127.0.0.1:" + std::to_string(test::closed_loopback_port()));
        auto r = settle(*f);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, FacilitatorErrorKind::Unavailable) << r.error().to_string();
        EXPECT_TRUE(r.error().retryable);
    }
    {
        const std::string a =
            LoopbackServer::answer(200, R"({"success":true,"transaction":"0x1","network":"eip155:1"})");
        LoopbackServer cut([&](const std::string&) { return ScriptedAnswer{a, false, a.size() - 20}; });
        auto f = make(cut.base_url());
        auto r = settle(*f);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, FacilitatorErrorKind::Protocol) << r.error().to_string();
        EXPECT_FALSE(r.error().retryable);
    }
    {
        // Accepted at construction (a name is checked when it is resolved); every call then fails.
        auto f = make("https://no-such-host.invalid/x402");
        auto r = verify(*f);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, FacilitatorErrorKind::Protocol);
        EXPECT_TRUE(r.error().message.starts_with("endpoint refused by policy: ")) << r.error().message;
    }
}

// A kept-alive server that takes a settle and drops the connection before answering: the settle went
// out once. (libcurl re-sends a request whose reused connection dies before any answer, which for a
// settle could move money twice.) A verify, which moves nothing, may still ride the kept connection.
TEST_F(HttpFacilitatorTest, ASettleWhoseConnectionDiesIsNeverResent) {
    const std::string kept = "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n{\"isValid\":true}";
    LoopbackServer server([&](const std::string& request) {
        if (request.starts_with("POST /verify ")) return ScriptedAnswer{kept, false, SIZE_MAX, true};
        return ScriptedAnswer{"", false, 0};  // read, then closed with no answer
    });
    auto f = make(server.base_url());
    for (int round = 0; round < 2; ++round) {
        auto v = verify(*f);
        ASSERT_TRUE(v.has_value()) << v.error().to_string();
        auto s = settle(*f);
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().kind, FacilitatorErrorKind::Unavailable) << s.error().to_string();
    }
    int settles = 0;
    for (const auto& r : server.requests()) settles += r.starts_with("POST /settle ");
    EXPECT_EQ(settles, 2);
}

TEST_F(HttpFacilitatorTest, BearerCredential) {
    LoopbackServer server(
        [](const std::string&) { return ScriptedAnswer{LoopbackServer::answer(200, R"({"kinds":[]})")}; });
    {
        auto f = make(server.base_url(), std::string("s3cret token"));
        ASSERT_TRUE(supported(*f).has_value());
        auto empty = make(server.base_url(), std::string());
        ASSERT_TRUE(supported(*empty).has_value());
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_NE(requests[0].find("\r\nauthorization: Bearer s3cret token\r\n"), std::string::npos) << requests[0];
        EXPECT_NE(requests[1].find("\r\nauthorization: Bearer \r\n"), std::string::npos) << requests[1];
    }
    // A token with a line feed never reaches the wire, and never reaches a message.
    auto lf = make(server.base_url(), std::string("abc\r\nx-injected: 1"));
    for (int i = 0; i < 2; ++i) {
        auto r = i == 0 ? verify(*lf).error() : supported(*lf).error();
        EXPECT_EQ(r.kind, FacilitatorErrorKind::Protocol) << r.to_string();
        EXPECT_FALSE(r.retryable);
        EXPECT_EQ(r.message.find("abc"), std::string::npos) << r.message;
    }
    EXPECT_EQ(server.connections(), 2);
}

TEST_F(HttpFacilitatorTest, ConstructionChecks) {
    struct Case {
        const char* url;
        const char* message;  // nullptr: built
    };
    const Case cases[] = {
        {"http://10.0.0.5/",
         "facilitator endpoint `http://10.0.0.5` is plaintext http to a non-loopback host — refusing to send "
         "credentials in cleartext; use https"},
        {"ftp://10.0.0.5", "facilitator endpoint `ftp://10.0.0.5` uses unsupported scheme `ftp` (want https)"},
        {"https://169.254.169.254",
         "facilitator endpoint: destination policy (public, loopback, or private) refuses the address "
         "`169.254.169.254`"},
        {"https://[fe80::1]/x402",
         "facilitator endpoint: destination policy (public, loopback, or private) refuses "
         "the address `fe80::1`"},
        {"https://127.0.0.1:8443", nullptr},
        {"https://192.168.1.20", nullptr},
        {"https://10.0.0.5/x402///", nullptr},
        {"http://[::1]:4020", nullptr},
    };
    for (const Case& c : cases) {
        auto f = HttpFacilitator::create(c.url, std::nullopt);
        if (c.message == nullptr) {
            EXPECT_TRUE(f.has_value()) << c.url << ": " << f.error().to_string();
        } else {
            ASSERT_FALSE(f.has_value()) << c.url;
            EXPECT_EQ(f.error(), FacilitatorError::protocol(c.message)) << f.error().to_string();
        }
    }
    EXPECT_EQ(HttpFacilitator::create("https://10.0.0.5/x402///", std::nullopt).value()->base_url(),
              "https://10.0.0.5/x402");
    EXPECT_EQ(HttpFacilitator::create("http://10.0.0.5/", std::nullopt).error().to_string(),
              "facilitator Protocol (retryable=false): facilitator endpoint `http://10.0.0.5` is plaintext http to a "
              "non-loopback host — refusing to send credentials in cleartext; use https");
}

TEST_F(HttpFacilitatorTest, CarriedTextsMustBeOneJsonValue) {
    const auto body = splice_request_body(" {\"a\" : 1}\n", "[1, 2]");
    EXPECT_EQ(body.value(), R"({"x402Version":2,"paymentPayload":{"a" : 1},"paymentRequirements":[1, 2]})");
    auto two = splice_request_body("{} {}", "{}");
    ASSERT_FALSE(two.has_value());
    EXPECT_TRUE(two.error().message.starts_with("payload carry: trailing characters at line 1 column "))
        << two.error().message;
    auto not_utf8 = splice_request_body("{}", "\"\xff\"");
    ASSERT_FALSE(not_utf8.has_value());
    EXPECT_EQ(not_utf8.error(),
              FacilitatorError::protocol("requirements carry: EOF while parsing a value at line 1 column 0"));
}

// Sets the proxy variables of the environment for the life of the object.
struct ProxyEnvironment {
    explicit ProxyEnvironment(const std::string& proxy) {
        for (const char* name : kNames) setenv(name, proxy.c_str(), 1);
    }
    ~ProxyEnvironment() {
        for (const char* name : kNames) unsetenv(name);
    }
    static constexpr const char* kNames[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY"};
};

TEST_F(HttpFacilitatorTest, HttpsWithATestCaPastAProxyTrap) {
    std::string error;
    auto tls = test::TlsServer::start(error);
    ASSERT_TRUE(tls) << error;
    LoopbackServer trap(
        [](const std::string&) { return ScriptedAnswer{LoopbackServer::answer(200, R"({"kinds":[]})")}; });
    ProxyEnvironment env("http://127.0.0.1:" + std::to_string(trap.port()));

    auto trusted = make(tls->base_url(), std::string("tok"), std::chrono::seconds(10), tls->ca_file());
    auto ok = supported(*trusted);
    ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
    EXPECT_TRUE(ok->has_value() && (*ok)->kinds.empty());

    auto untrusted = make(tls->base_url());
    auto refused = supported(*untrusted);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, FacilitatorErrorKind::Unavailable) << refused.error().to_string();
    EXPECT_TRUE(refused.error().retryable);
    EXPECT_EQ(trap.connections(), 0);
}

}  // namespace
}  // namespace qel::payments::facilitator

namespace qel::payments::facilitator {
namespace {

TEST_F(HttpFacilitatorTest, CallsRunConcurrentlyOnOneFacilitator) {
    LoopbackServer server([](const std::string& request) {
        if (request.starts_with("GET ")) return ScriptedAnswer{LoopbackServer::answer(200, R"({"kinds":[]})")};
        return ScriptedAnswer{LoopbackServer::answer(200, R"({"isValid":true})")};
    });
    auto f = make(server.base_url());
    const auto pay = payment(pay_text_);
    const auto req = requirements(req_text_);
    auto one = [](std::shared_ptr<HttpFacilitator> f, const x402::DecodedPaymentPayload& pay,
                  const x402::ValidatedRequirements& req, int i) -> rt::Task<bool> {
        if (i % 2 == 0) {
            auto k = co_await f->supported();
            co_return k.has_value() && k->has_value();
        }
        auto v = co_await f->verify(pay, req);
        co_return v.has_value() && v->is_valid;
    };
    std::vector<rt::JoinHandle<bool>> calls;
    for (int i = 0; i < 16; ++i) calls.push_back(rt::spawn(*runtime_, one(f, pay, req, i)));
    for (auto& c : calls) EXPECT_TRUE(c.join_blocking().value());
    EXPECT_EQ(server.requests().size(), 16u);
}

}  // namespace
}  // namespace qel::payments::facilitator
