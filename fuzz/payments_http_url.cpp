// The payment code's URL reader on any text: a URL that reads serialises to a text that reads back to
// the same URL; the endpoint check and the literal-host check never fail on a URL that reads.

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "payments/http/destination_policy.hpp"
#include "payments/http/url.hpp"

QEL_FUZZ_TARGET(payments_http_url) {
    using namespace qel::payments::http;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)validate_endpoint_url(text);
    auto u = parse_url(text);
    if (!u) return 0;
    auto again = parse_url(u->serialized);
    qel::fuzz::require(again.has_value());
    qel::fuzz::require(again->serialized == u->serialized && again->host == u->host && again->port == u->port &&
                       again->scheme == u->scheme);
    for (auto p : {DestinationPolicy::PublicOnly, DestinationPolicy::AllowPrivate}) (void)check_literal_host(*u, p);
    if (auto ip = IpAddress::parse(u->bare_host())) qel::fuzz::require(IpAddress::parse(ip->to_string()) == ip);
    return 0;
}

QEL_FUZZ_SEEDS(payments_http_url) {
    auto seed = [](std::string_view t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    return {
        seed("https://10.0.0.5/x402///"),
        seed("http://2130706433:4020/verify"),
        seed("http://0x7f.1"),
        seed("http://[::ffff:127.0.0.1]/"),
        seed("https://münchen.de/p?q#f"),
        seed("https://u:p@Host.COM:8443/"),
        seed("http://127.0.0.1.:80/x"),
        seed("http://1.2.3.4.5/"),
        seed("ftp://10.0.0.5"),
        seed(" https://a\tb.c/ "),
        seed("https://xn--mnchen-3ya.de"),
        seed("https:example.com"),
    };
}
