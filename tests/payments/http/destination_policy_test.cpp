// The destination policy: address classes per policy, the resolver's filter and messages, literal hosts.

#include <gtest/gtest.h>

#include "payments/http/destination_policy.hpp"
#include "payments/http/url.hpp"

namespace qel::payments::http {
namespace {

IpAddress ip(const char* text) {
    auto a = IpAddress::parse(text);
    EXPECT_TRUE(a.has_value()) << text;
    return a.value_or(IpAddress{});
}

struct AdmitCase {
    DestinationPolicy policy;
    const char* address;
    bool admitted;
};

TEST(DestinationPolicy, AdmitsByPolicy) {
    using P = DestinationPolicy;
    const AdmitCase cases[] = {
        {P::PublicOnly, "8.8.8.8", true},
        {P::PublicOnly, "2606:4700::1111", true},
        {P::PublicOnly, "10.1.2.3", false},
        {P::PublicOnly, "127.0.0.1", false},
        {P::PublicOnly, "169.254.169.254", false},
        {P::PublicOnly, "100.64.0.1", false},
        {P::PublicOnly, "192.0.2.1", false},
        {P::PublicOnly, "192.0.1.1", false},
        {P::PublicOnly, "0.0.0.0", false},
        {P::PublicOnly, "::1", false},
        {P::PublicOnly, "fe80::1", false},
        {P::PublicOnly, "fd00::1", false},
        {P::PublicOnly, "::ffff:10.0.0.1", false},
        {P::PublicOnly, "::ffff:8.8.8.8", true},
        {P::PublicOnly, "255.255.255.255", false},
        {P::PublicOnly, "224.0.0.1", false},
        {P::PublicOnly, "192.88.99.1", false},
        {P::PublicOnly, "198.19.255.255", false},
        {P::PublicOnly, "198.20.0.0", true},
        {P::PublicOnly, "203.0.113.9", false},
        {P::PublicOrLoopback, "127.5.5.5", true},
        {P::PublicOrLoopback, "::1", true},
        {P::PublicOrLoopback, "::ffff:127.0.0.1", true},
        {P::PublicOrLoopback, "10.0.0.1", false},
        {P::PublicOrLoopback, "fd00::1", false},
        {P::PublicOrLoopback, "::2", false},
        {P::AllowPrivate, "10.0.0.1", true},
        {P::AllowPrivate, "172.31.255.255", true},
        {P::AllowPrivate, "192.168.1.1", true},
        {P::AllowPrivate, "fd12::1", true},
        {P::AllowPrivate, "fec0::1", true},
        {P::AllowPrivate, "169.254.1.1", false},
        {P::AllowPrivate, "100.64.0.1", false},
        {P::AllowPrivate, "fe80::1", false},
        {P::AllowPrivate, "127.0.0.1", true},
        {P::AllowPrivate, "ff02::1", false},
        {P::PublicOnly, "172.32.0.1", true},
        {P::PublicOrLoopback, "172.32.0.1", true},
        {P::AllowPrivate, "172.32.0.1", true},
        {P::Unrestricted, "169.254.169.254", true},
        {P::Unrestricted, "::", true},
    };
    for (const AdmitCase& c : cases) {
        EXPECT_EQ(admits(c.policy, ip(c.address)), c.admitted) << display_name(c.policy) << " / " << c.address;
    }
}

TEST(DestinationPolicy, PublicRangesAtTheirEdges) {
    const std::pair<const char*, bool> cases[] = {
        {"100.128.0.1", true},     {"100.63.255.255", true},     {"100.64.0.0", false},  {"100.127.255.255", false},
        {"2001:db8::1", false},    {"2001::1", false},           {"2002::1", false},     {"3fff::1", false},
        {"2001:4860::8888", true}, {"2001:2::1", false},         {"2001:3::1", true},    {"1fff::1", false},
        {"3fef::1", true},         {"::ffff:100.64.0.1", false}, {"::127.0.0.1", false},
    };
    for (const auto& [address, pub] : cases) EXPECT_EQ(is_public_address(ip(address)), pub) << address;
}

TEST(DestinationPolicy, ParsesConfiguredNamesExactly) {
    EXPECT_EQ(parse_destination_policy(std::nullopt).value(), DestinationPolicy::PublicOnly);
    EXPECT_EQ(parse_destination_policy("public_only").value(), DestinationPolicy::PublicOnly);
    EXPECT_EQ(parse_destination_policy("public_or_loopback").value(), DestinationPolicy::PublicOrLoopback);
    EXPECT_EQ(parse_destination_policy("allow_private").value(), DestinationPolicy::AllowPrivate);
    for (const char* bad : {"Public_Only", "PUBLIC_ONLY", " public_only", "unrestricted", ""}) {
        auto r = parse_destination_policy(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().message,
                  std::string("unknown destination policy `") + bad +
                      "` — one of `public_only` (the default; correct whenever a fetch URL can be influenced by a "
                      "model), `public_or_loopback` (a local x402 server), or `allow_private` (a self-hosted server "
                      "on an internal network)");
    }
}

TEST(DestinationPolicy, ResolverFilterKeepsOrderAndNamesEveryRefusedAddress) {
    auto kept = PolicyResolver::filter(DestinationPolicy::PublicOnly, "mixed.example",
                                       {ip("10.0.0.1"), ip("8.8.4.4"), ip("::1"), ip("2606:4700::1111")});
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, (std::vector<IpAddress>{ip("8.8.4.4"), ip("2606:4700::1111")}));

    auto only_loopback = PolicyResolver::filter(DestinationPolicy::PublicOnly, "local.example", {ip("127.0.0.1")});
    ASSERT_FALSE(only_loopback.has_value());
    EXPECT_EQ(only_loopback.error().message,
              "destination policy (public only) refuses every address `local.example` resolves to: [\"127.0.0.1\"]");

    auto none = PolicyResolver::filter(DestinationPolicy::AllowPrivate, "empty.example", {});
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(
        none.error().message,
        "destination policy (public, loopback, or private) refuses every address `empty.example` resolves to: []");

    auto two =
        PolicyResolver::filter(DestinationPolicy::PublicOrLoopback, "two.example", {ip("10.0.0.1"), ip("fe80::1")});
    ASSERT_FALSE(two.has_value());
    EXPECT_EQ(two.error().message,
              "destination policy (public or loopback) refuses every address `two.example` resolves to: [\"10.0.0.1\", "
              "\"fe80::1\"]");
}

TEST(DestinationPolicy, ResolverLooksUpOnTheBlockingPool) {
    auto runtime = rt::Runtime::create({.worker_threads = 1}).value();
    const PolicyResolver public_only(DestinationPolicy::PublicOnly, runtime->handle());
    auto refused = rt::block_on(*runtime, public_only.resolve("localhost")).value();
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().message.starts_with(
        "destination policy (public only) refuses every address `localhost` resolves to: [\""))
        << refused.error().message;

    const PolicyResolver loopback(DestinationPolicy::PublicOrLoopback, runtime->handle());
    auto ok = rt::block_on(*runtime, loopback.resolve("localhost")).value();
    ASSERT_TRUE(ok.has_value());
    for (const IpAddress& a : *ok) EXPECT_TRUE(is_loopback_address(a)) << a.to_string();

    auto unknown = rt::block_on(*runtime, loopback.resolve("no-such-host.invalid")).value();
    ASSERT_FALSE(unknown.has_value());
    EXPECT_TRUE(unknown.error().message.starts_with("resolving `no-such-host.invalid`: ")) << unknown.error().message;
}

TEST(DestinationPolicy, LiteralHostsAreCheckedBeforeAnyLookup) {
    struct Case {
        const char* url;
        DestinationPolicy policy;
        const char* refusal;  // nullptr: proceeds
    };
    const Case cases[] = {
        {"https://[::1]:8443/x", DestinationPolicy::PublicOnly,
         "destination policy (public only) refuses the address `::1`"},
        {"https://169.254.169.254", DestinationPolicy::AllowPrivate,
         "destination policy (public, loopback, or private) refuses the address `169.254.169.254`"},
        {"http://2130706433/", DestinationPolicy::PublicOnly,
         "destination policy (public only) refuses the address `127.0.0.1`"},
        {"https://[::ffff:10.0.0.1]/", DestinationPolicy::PublicOrLoopback,
         "destination policy (public or loopback) refuses the address `::ffff:10.0.0.1`"},
        {"https://192.168.1.20", DestinationPolicy::AllowPrivate, nullptr},
        {"https://localhost/", DestinationPolicy::PublicOnly, nullptr},
        {"https://8.8.8.8/", DestinationPolicy::PublicOnly, nullptr},
    };
    for (const Case& c : cases) {
        auto url = parse_url(c.url);
        ASSERT_TRUE(url.has_value()) << c.url << ": " << url.error();
        auto r = check_literal_host(*url, c.policy);
        if (c.refusal == nullptr) {
            EXPECT_TRUE(r.has_value()) << c.url << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r.has_value()) << c.url;
            EXPECT_EQ(r.error().message, c.refusal);
        }
    }
}

}  // namespace
}  // namespace qel::payments::http
