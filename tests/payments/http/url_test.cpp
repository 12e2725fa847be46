// URL reading: host forms (IPv4 number forms, IPv6, international names), trimming, refusals, the
// endpoint check, and agreement with Node's WHATWG URL on a host table.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "payments/http/url.hpp"
#include "support/process.hpp"

namespace qel::payments::http {
namespace {

struct HostCase {
    const char* url;
    const char* host;                // nullptr: refused
    bool node_accepts_more = false;  // refused here although the URL Standard reads it: stricter on purpose
};

const HostCase kHosts[] = {
    {"http://EXAMPLE.com/", "example.com"},
    {"https://ExAmPlE.CoM:443/x", "example.com"},
    {"http://2130706433", "127.0.0.1"},
    {"http://0x7f.1", "127.0.0.1"},
    {"http://127.1", "127.0.0.1"},
    {"http://0177.0.0.1", "127.0.0.1"},
    {"http://127.0.0.1.", "127.0.0.1"},
    {"http://0x", "0.0.0.0"},
    {"http://4294967295/", "255.255.255.255"},
    {"http://4294967296/", nullptr},
    {"http://1.2.3.4.5/", nullptr},
    {"http://1.2.3.4.5:8080/x", nullptr},
    {"http://127.0.0.1.:4020/x", "127.0.0.1"},
    {"http://u@10.0.0.1.5/", nullptr},
    {"http://999.1.1.1/", nullptr},
    {"http://1.2.3.09/", nullptr},
    {"http://foo.09/", nullptr},
    {"http://foo.0x/", nullptr},
    {"http://[::1]:4020", "[::1]"},
    {"http://[0:0:0:0:0:0:0:1]", "[::1]"},
    {"http://[::ffff:127.0.0.1]", "[::ffff:7f00:1]"},
    {"http://[::127.0.0.1]", "[::7f00:1]"},
    {"http://[2001:DB8:0:0:1:0:0:1]/", "[2001:db8::1:0:0:1]"},
    {"https://münchen.de/", "xn--mnchen-3ya.de"},
    {"https://MÜNCHEN.DE/", "xn--mnchen-3ya.de"},
    {"https://faß.de/", "xn--fa-hia.de"},
    {"https://xn--mnchen-3ya.de/", "xn--mnchen-3ya.de"},
    {"https://%6Dunich.de/", "munich.de"},
    {"https://ex%41mple.com/", "example.com"},
    {"https://exa%20mple.com/", nullptr},
    {"https://exa%2Fmple.com/", nullptr},
    {"https://example.com./", "example.com."},
    {"https://user:pw@Host.COM:8080/p?q#f", "host.com"},
    {"  https://example.com/  ", "example.com"},
    {"https://exa\tmple.co\nm/", "example.com"},
    {"http://example.com:65536/", nullptr},
    {"http://exa mple.com/", nullptr},
    {"https://", nullptr},
    {"http:\\\\example.com\\", nullptr, true},
    {"https:example.com", nullptr, true},
    {"https://example.com/a b", nullptr, true},
    {"http://%22/", nullptr, true},
    {"https://a!b.com/", nullptr, true},
    {"https://a_b.example/", "a_b.example"},
};

std::string node_program() { return "node"; }

TEST(Url, HostTable) {
    for (const HostCase& c : kHosts) {
        auto u = parse_url(c.url);
        if (c.host == nullptr) {
            EXPECT_FALSE(u.has_value()) << c.url << " read as " << (u ? u->host : "");
        } else {
            ASSERT_TRUE(u.has_value()) << c.url << ": " << u.error();
            EXPECT_EQ(u->host, c.host) << c.url;
        }
    }
}

TEST(Url, SerialisesWhatTheClientIsHanded) {
    EXPECT_EQ(parse_url("HTTPS://Example.COM").value().serialized, "https://example.com/");
    EXPECT_EQ(parse_url("http://example.com:80/a?b#c").value().serialized, "http://example.com/a?b#c");
    EXPECT_EQ(parse_url("https://example.com:8443/x402/verify").value().serialized,
              "https://example.com:8443/x402/verify");
    EXPECT_EQ(parse_url("http://2130706433:4020/v").value().serialized, "http://127.0.0.1:4020/v");
    EXPECT_EQ(parse_url("https://münchen.de/p").value().serialized, "https://xn--mnchen-3ya.de/p");
    const ParsedUrl v6 = parse_url("https://[::1]:8443/").value();
    EXPECT_EQ(v6.bare_host(), "::1");
    EXPECT_EQ(v6.effective_port(), 8443);
    EXPECT_EQ(parse_url("http://a.example").value().effective_port(), 80);
    EXPECT_EQ(parse_url("https://a.example").value().effective_port(), 443);
    EXPECT_FALSE(parse_url("/relative/path").has_value());
}

TEST(Url, AgreesWithNodeOnTheHostTable) {
    nlohmann::json inputs = nlohmann::json::array();
    for (const HostCase& c : kHosts) inputs.push_back(c.url);
    const auto dir = std::filesystem::temp_directory_path() / ("qel_url_hosts_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "inputs.json";
    std::ofstream(file) << inputs.dump();
    int status = 0;
    const std::string out = test::run_capture(
        node_program() + " " + QEL_SOURCE_DIR "/tests/payments/node/url_hosts.mjs " + file.string(), &status);
    std::filesystem::remove_all(dir);
    ASSERT_EQ(status, 0) << "node is required for this test (scripts/deps.sh installs it): " << out;
    const nlohmann::json node = nlohmann::json::parse(out);
    ASSERT_EQ(node.size(), std::size(kHosts));
    for (std::size_t i = 0; i < std::size(kHosts); ++i) {
        const HostCase& c = kHosts[i];
        const nlohmann::json& n = node[i];
        auto ours = parse_url(c.url);
        if (!ours) {
            // Refusing is allowed only where the table says so, never reading a different host.
            EXPECT_TRUE(!n["ok"].get<bool>() || c.node_accepts_more) << c.url << " is read by node as " << n.dump();
            continue;
        }
        ASSERT_TRUE(n["ok"].get<bool>()) << c.url << " is refused by node but read here as " << ours->host;
        EXPECT_EQ(ours->host, n["hostname"].get<std::string>()) << c.url;
        EXPECT_EQ(ours->scheme + ":", n["protocol"].get<std::string>()) << c.url;
        EXPECT_EQ(ours->port ? std::to_string(*ours->port) : std::string(), n["port"].get<std::string>()) << c.url;
    }
}

TEST(Url, EndpointCheck) {
    const char* pass[] = {"http://127.0.0.1:4020",     "http://127.9.9.9",    "http://[::1]:4020",
                          "http://[::ffff:127.0.0.1]", "http://2130706433",   "HTTPS://10.0.0.5",
                          "https://example.com/x402",  "https://192.168.1.20"};
    for (const char* url : pass) EXPECT_TRUE(validate_endpoint_url(url).has_value()) << url;
    const char* plaintext[] = {"http://localhost:4020", "http://10.0.0.5", "http://[::2]", "http://[::127.0.0.1]",
                               "http://example.com"};
    for (const char* url : plaintext) {
        auto r = validate_endpoint_url(url);
        ASSERT_FALSE(r.has_value()) << url;
        EXPECT_EQ(r.error(), PaymentError::refused(std::string("endpoint `") + url +
                                                   "` is plaintext http to a non-loopback host — refusing to send "
                                                   "credentials in cleartext; use https"));
        EXPECT_FALSE(endpoint_url_ok(url));
    }
    EXPECT_EQ(validate_endpoint_url("ftp://10.0.0.5").error(),
              PaymentError::unsupported("endpoint `ftp://10.0.0.5` uses unsupported scheme `ftp` (want https)"));
    EXPECT_EQ(
        validate_endpoint_url("MAILTO:ops@example.com").error(),
        PaymentError::unsupported("endpoint `MAILTO:ops@example.com` uses unsupported scheme `mailto` (want https)"));
    auto relative = validate_endpoint_url("/verify");
    ASSERT_FALSE(relative.has_value());
    EXPECT_EQ(relative.error().kind, PaymentError::Kind::Malformed);
    EXPECT_TRUE(relative.error().message.starts_with("endpoint `/verify`: ")) << relative.error().message;
}

}  // namespace
}  // namespace qel::payments::http
