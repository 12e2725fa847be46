#pragma once
// URLs of the payment code's outbound requests, read the way browsers and x402 peers read them, but
// never more loosely.
//
// The text is first trimmed as the URL Standard does (leading and trailing C0 controls and spaces
// dropped, tabs and line breaks removed anywhere) and its non-ASCII bytes percent-encoded; then it
// must parse as an absolute RFC 3986 URI. The scheme is lower-cased; a host name is percent-decoded,
// mapped through UTS #46 (which lower-cases it and turns non-ASCII labels into "xn--" ones), refused
// when it holds a character no domain may hold, and read as an IPv4 address when its last label is a
// number ("2130706433", "0x7f.1" and "127.1" are 127.0.0.1). A port above 65535 is refused; the scheme's
// default port is dropped. What only the URL Standard accepts (backslashes, raw spaces, "https:host"
// without "//") is refused.
//
// The serialised URL is what the HTTP client is handed, so the client never interprets the caller's
// text on its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "payments/error.hpp"

namespace qel::payments::http {

struct ParsedUrl {
    std::string scheme;  // lower case
    bool has_host = false;
    // The serialised host: a domain in ASCII lower case, a dotted quad, or "[v6]" in compressed form.
    std::string host;
    std::optional<uint16_t> port;  // absent when not given or the scheme's default
    std::string serialized;

    // The port a connection goes to: the given one, else 80 (http) or 443 (https); 0 for other schemes.
    uint16_t effective_port() const noexcept;
    // The host without the brackets of an IPv6 literal.
    std::string_view bare_host() const noexcept;
};

// The parsed URL, or the parser's description of what is wrong (Malformed).
Result<ParsedUrl, PaymentError> parse_url(std::string_view text);

// The endpoint check of a URL that credentials or signed payments are sent to: https to any host, or
// http to a loopback address (127.0.0.0/8, ::1, ::ffff:127.x.y.z); {url} in the messages is the text as
// given:
//   "endpoint `{url}`: {fault}"
//   "endpoint `{url}` is plaintext http to a non-loopback host — refusing to send credentials in
//    cleartext; use https"
//   "endpoint `{url}` uses unsupported scheme `{scheme}` (want https)"
// (Malformed, Refused and Unsupported in that order).
Result<void, PaymentError> validate_endpoint_url(std::string_view url);
inline bool endpoint_url_ok(std::string_view url) { return validate_endpoint_url(url).has_value(); }

}  // namespace qel::payments::http
