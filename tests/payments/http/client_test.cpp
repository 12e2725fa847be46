// The payment HTTP client against scripted loopback servers: capped bodies (announced and chunked),
// headers checked before connecting, no redirects, no proxies, the destination policy at the socket,
// the failure kinds, and TLS with a test CA.

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "payments/http/capped_body.hpp"
#include "payments/http/client.hpp"
#include "payments/http/loopback_server.hpp"
#include "payments/http/tls_fixture.hpp"
#include "runtime/time.hpp"
#include "support/wait.hpp"

namespace qel::payments::http {
namespace {

using test::LoopbackServer;
using test::ScriptedAnswer;

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override { runtime_ = rt::Runtime::create({.worker_threads = 2}).value(); }

    std::shared_ptr<HttpClient> client(DestinationPolicy policy = DestinationPolicy::PublicOrLoopback,
                                       std::chrono::milliseconds request_timeout = std::chrono::seconds(10),
                                       std::string ca_file = {}) {
        HttpClientSettings s;
        s.policy = policy;
        s.request_timeout = request_timeout;
        s.connect_timeout = std::chrono::seconds(5);
        s.ca_file = std::move(ca_file);
        s.runtime = runtime_->handle();
        auto c = HttpClient::build(std::move(s));
        EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
        return c.value_or(nullptr);
    }

    // The status and the capped body of one GET, or the error's kind and text.
    struct Outcome {
        int status = 0;
        Result<std::string, BodyReadError> body = std::string();
        std::optional<HttpError> error;
    };
    Outcome get(const std::shared_ptr<HttpClient>& c, std::string url, uint64_t cap = 1 << 20, Headers headers = {}) {
        auto task = [](std::shared_ptr<HttpClient> c, std::string url, uint64_t cap,
                       Headers headers) -> rt::Task<Outcome> {
            Outcome o;
            HttpRequest req;
            req.url = std::move(url);
            req.headers = std::move(headers);
            auto r = co_await c->send(std::move(req));
            if (!r) {
                o.error = r.error();
                co_return o;
            }
            o.status = r->status();
            o.body = co_await read_capped_body(std::move(*r), cap);
            co_return o;
        };
        return rt::block_on(*runtime_, task(c, std::move(url), cap, std::move(headers))).value();
    }

    std::shared_ptr<rt::Runtime> runtime_;
};

TEST_F(HttpClientTest, CapsAnnouncedAndChunkedBodies) {
    constexpr uint64_t kCap = 100'000;
    const std::string exact(kCap, 'a');
    const std::string over(kCap + 1, 'b');
    struct Case {
        std::string name;
        std::string answer;
        bool too_large;
    };
    const Case cases[] = {
        {"announced exact", LoopbackServer::answer(200, exact), false},
        {"announced over", LoopbackServer::answer(200, over), true},
        {"chunked exact", LoopbackServer::answer(200, exact, "", true, 7000), false},
        {"chunked over", LoopbackServer::answer(200, over, "", true, 7000), true},
        {"chunked over in one chunk", LoopbackServer::answer(200, over, "", true, kCap + 1), true},
        // A length above the cap is refused at once, even when fewer bytes would come.
        {"announced over, short body", "HTTP/1.1 200 OK\r\nContent-Length: 100001\r\nConnection: close\r\n\r\nshort",
         true},
        {"empty", LoopbackServer::answer(200, ""), false},
        {"empty chunked", LoopbackServer::answer(200, "", "", true), false},
    };
    auto c = client();
    for (const Case& k : cases) {
        LoopbackServer server([&](const std::string&) { return ScriptedAnswer{k.answer}; });
        Outcome o = get(c, server.base_url() + "/body", kCap);
        ASSERT_FALSE(o.error) << k.name << ": " << o.error->message;
        EXPECT_EQ(o.status, 200) << k.name;
        if (k.too_large) {
            ASSERT_FALSE(o.body.has_value()) << k.name;
            EXPECT_EQ(o.body.error().kind, BodyReadError::Kind::TooLarge) << k.name;
            EXPECT_EQ(o.body.error().to_string(), "response body exceeded the 100000-byte cap");
        } else {
            ASSERT_TRUE(o.body.has_value()) << k.name << ": " << o.body.error().to_string();
            EXPECT_EQ(*o.body, k.name.starts_with("empty") ? std::string() : exact) << k.name;
        }
    }
    EXPECT_EQ((BodyReadError{BodyReadError::Kind::TooLarge, 33'554'432, {}}.to_string()),
              "response body exceeded the 33554432-byte cap");
}

TEST_F(HttpClientTest, RedirectsAreAnswersAndHeadersAreSent) {
    LoopbackServer server([](const std::string&) {
        return ScriptedAnswer{LoopbackServer::answer(302, "moved", "Location: http://127.0.0.1:1/elsewhere\r\n")};
    });
    auto c = client();
    Outcome o = get(c, server.base_url() + "/start", 1 << 20, {{"x-test", "a\tb"}, {"authorization", "Bearer "}});
    ASSERT_FALSE(o.error) << o.error->message;
    EXPECT_EQ(o.status, 302);
    EXPECT_EQ(o.body.value(), "moved");
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string req = server.requests()[0];
    EXPECT_TRUE(req.starts_with("GET /start HTTP/1.1\r\n")) << req;
    EXPECT_NE(req.find("\r\nx-test: a\tb\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("\r\nauthorization: Bearer \r\n"), std::string::npos) << req;
}

TEST_F(HttpClientTest, InvalidHeadersFailBeforeConnecting) {
    LoopbackServer server([](const std::string&) { return ScriptedAnswer{LoopbackServer::answer(200, "{}")}; });
    auto c = client();
    const Headers bad[] = {{{"authorization", "Bearer a\nb"}},
                           {{"authorization", "Bearer a\rb"}},
                           {{"x", std::string("a\0b", 3)}},
                           {{"x", "a\x7f"}},
                           {{"bad name", "v"}},
                           {{"", "v"}}};
    for (const Headers& h : bad) {
        Outcome o = get(c, server.base_url() + "/", 1024, h);
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.error->kind, HttpError::Kind::Build) << o.error->message;
        EXPECT_EQ(o.error->message.find("a\nb"), std::string::npos) << "a header value must not reach messages";
    }
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(HttpClientTest, FailureKinds) {
    auto c = client(DestinationPolicy::PublicOrLoopback, std::chrono::milliseconds(400));
    {
        LoopbackServer silent([](const std::string&) { return ScriptedAnswer{"", true}; });
        Outcome o = get(c, silent.base_url() + "/");
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.error->kind, HttpError::Kind::Timeout) << o.error->message;
    }
    {
        Outcome o = get(c, "http://127.0.0.1:" + std::to_string(test::closed_loopback_port()) + "/");
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.error->kind, HttpError::Kind::Connect) << o.error->message;
    }
    {
        // The answer announces 1000 bytes and the connection drops after 10 of them.
        const std::string a = LoopbackServer::answer(200, std::string(1000, 'x'));
        LoopbackServer cut([&](const std::string&) { return ScriptedAnswer{a, false, a.size() - 990}; });
        Outcome o = get(c, cut.base_url() + "/");
        ASSERT_FALSE(o.error) << o.error->message;
        ASSERT_FALSE(o.body.has_value());
        EXPECT_EQ(o.body.error().kind, BodyReadError::Kind::Transport);
        EXPECT_EQ(o.body.error().transport.kind, HttpError::Kind::Body) << o.body.error().to_string();
    }
    {
        // Closed before any answer: the exchange failed while sending.
        LoopbackServer closes([](const std::string&) { return ScriptedAnswer{"", false, 0}; });
        Outcome o = get(c, closes.base_url() + "/");
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.error->kind, HttpError::Kind::Send) << o.error->message;
    }
    {
        // A password in the URL never reaches a message.
        Outcome o = get(c, "http://user:s3cret@127.0.0.1:" + std::to_string(test::closed_loopback_port()) + "/p");
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.error->message.find("s3cret"), std::string::npos) << o.error->message;
        EXPECT_NE(o.error->message.find("GET http://127.0.0.1:"), std::string::npos) << o.error->message;
    }
    {
        Outcome o = get(c, "ftp://127.0.0.1/x");
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.error->kind, HttpError::Kind::Build) << o.error->message;
    }
}

TEST_F(HttpClientTest, PolicyHoldsAtTheResolverAndAtTheSocket) {
    LoopbackServer server([](const std::string&) { return ScriptedAnswer{LoopbackServer::answer(200, "{}")}; });
    auto c = client(DestinationPolicy::PublicOnly);
    const std::string port = std::to_string(server.port());
    for (const std::string& url : {"http://127.0.0.1:" + port + "/", "http://2130706433:" + port + "/",
                                   "http://[::ffff:127.0.0.1]:" + port + "/", "http://localhost:" + port + "/"}) {
        Outcome o = get(c, url);
        ASSERT_TRUE(o.error) << url;
        EXPECT_EQ(o.error->kind, HttpError::Kind::Policy) << url << ": " << o.error->message;
        EXPECT_NE(o.error->message.find("destination policy (public only) refuses"), std::string::npos)
            << o.error->message;
    }
    Outcome unknown = get(c, "http://no-such-host.invalid/");
    ASSERT_TRUE(unknown.error);
    EXPECT_EQ(unknown.error->kind, HttpError::Kind::Policy) << unknown.error->message;
    EXPECT_NE(unknown.error->message.find("resolving `no-such-host.invalid`: "), std::string::npos);
    EXPECT_EQ(server.connections(), 0);

    // Resolved names reach the server through their admitted addresses only.
    auto loopback = client(DestinationPolicy::PublicOrLoopback);
    Outcome ok = get(loopback, "http://localhost:" + port + "/named");
    ASSERT_FALSE(ok.error) << ok.error->message;
    EXPECT_EQ(ok.status, 200);
}

// Sets the proxy variables of the environment for the life of the object.
struct ProxyEnvironment {
    explicit ProxyEnvironment(const std::string& proxy) {
        for (const char* name : kNames) setenv(name, proxy.c_str(), 1);
    }
    ~ProxyEnvironment() {
        for (const char* name : kNames) unsetenv(name);
    }
    static constexpr const char* kNames[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
};

TEST_F(HttpClientTest, TlsWithATestCaAndProxiesNeverUsed) {
    std::string error;
    auto tls = test::TlsServer::start(error);
    ASSERT_TRUE(tls) << error;
    LoopbackServer trap([](const std::string&) { return ScriptedAnswer{LoopbackServer::answer(200, "trapped")}; });
    LoopbackServer plain([](const std::string&) { return ScriptedAnswer{LoopbackServer::answer(200, "plain")}; });
    ProxyEnvironment env("http://127.0.0.1:" + std::to_string(trap.port()));

    auto trusted = client(DestinationPolicy::PublicOrLoopback, std::chrono::seconds(10), tls->ca_file());
    Outcome ok = get(trusted, tls->base_url() + "/supported");
    ASSERT_FALSE(ok.error) << ok.error->message;
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body.value(), R"({"kinds":[]})");
    Outcome cleartext = get(trusted, plain.base_url() + "/");
    ASSERT_FALSE(cleartext.error) << cleartext.error->message;
    EXPECT_EQ(cleartext.body.value(), "plain");

    // The system's store does not know the test CA.
    auto untrusted = client(DestinationPolicy::PublicOrLoopback);
    Outcome refused = get(untrusted, tls->base_url() + "/supported");
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->kind, HttpError::Kind::Connect) << refused.error->message;
    EXPECT_EQ(trap.connections(), 0);

    HttpClientSettings bad;
    bad.ca_file = "/nonexistent/qel-ca.pem";
    auto built = HttpClient::build(bad);
    ASSERT_FALSE(built.has_value());
    EXPECT_TRUE(built.error().message.starts_with("http tls config: ")) << built.error().message;
    EXPECT_EQ(built.error().kind, PaymentError::Kind::Setup);
}

}  // namespace
}  // namespace qel::payments::http

namespace qel::payments::http {
namespace {

TEST_F(HttpClientTest, AbandonedRequestsAreRemoved) {
    auto c = client();
    // A send abandoned while it waits for the answer closes its connection.
    LoopbackServer silent([](const std::string&) { return ScriptedAnswer{"", true}; });
    auto wait = [](std::shared_ptr<HttpClient> c, std::string url) -> rt::Task<bool> {
        HttpRequest req;
        req.url = std::move(url);
        auto r = co_await rt::timeout(std::chrono::milliseconds(200), c->send(std::move(req)));
        co_return !r.has_value();
    };
    EXPECT_TRUE(rt::block_on(*runtime_, wait(c, silent.base_url() + "/")).value());
    EXPECT_TRUE(qel::test::eventually([&] { return silent.abandoned() != 0; }));
    EXPECT_EQ(silent.abandoned(), 1);

    // A response dropped after its headers leaves the rest of a large body unread, and the client goes on.
    const std::string big = LoopbackServer::answer(200, std::string(8 << 20, 'x'), "", true, 1 << 16);
    LoopbackServer large([&](const std::string&) { return ScriptedAnswer{big}; });
    auto drop = [](std::shared_ptr<HttpClient> c, std::string url) -> rt::Task<int> {
        HttpRequest req;
        req.url = std::move(url);
        auto r = co_await c->send(std::move(req));
        if (!r) co_return -1;
        auto first = co_await r->next_chunk();
        co_return first&&* first ? r->status() : -2;
    };
    EXPECT_EQ(rt::block_on(*runtime_, drop(c, large.base_url() + "/big")).value(), 200);
    LoopbackServer next([](const std::string&) { return ScriptedAnswer{LoopbackServer::answer(200, "after")}; });
    Outcome o = get(c, next.base_url() + "/");
    ASSERT_FALSE(o.error) << o.error->message;
    EXPECT_EQ(o.body.value(), "after");
}

}  // namespace
}  // namespace qel::payments::http
