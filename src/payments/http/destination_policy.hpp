#pragma once
// The destination policy of the payment code's outbound HTTP requests: which IP addresses a request may
// reach, so that a URL a model or a remote document chose cannot steer a fetch at this machine or at
// the operator's internal network.
//
// It is enforced where an address enters a connection: every address a host name resolves to is
// filtered before the connector sees it (PolicyResolver), and a URL that names a literal address,
// which no resolver sees, is checked before the request is made (check_literal_host). The HTTP client
// checks each address once more when it opens the socket.
//
// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is classified as its IPv4 address under every policy;
// the IPv4-compatible form (::a.b.c.d) is not unmapped.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "runtime/runtime.hpp"

struct sockaddr;

namespace qel::payments::http {

struct ParsedUrl;

enum class DestinationPolicy : uint8_t {
    PublicOnly,        // "public_only", the default
    PublicOrLoopback,  // "public_or_loopback"
    AllowPrivate,      // "allow_private": also 10/8, 172.16/12, 192.168/16, fc00::/7, fec0::/10
    Unrestricted,      // no configured name: every address
};

// No name gives PublicOnly; a name is matched exactly (case-sensitive, untrimmed); any other name is
// refused with the unknown-policy message (the Python face raises it as ValueError).
Result<DestinationPolicy, TextError> parse_destination_policy(std::optional<std::string_view> name);
// What messages show in their parentheses: "public only", "public or loopback",
// "public, loopback, or private", "unrestricted".
std::string_view display_name(DestinationPolicy policy) noexcept;

// An IPv4 (four octets in bytes[0..3]) or IPv6 address.
struct IpAddress {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};

    static IpAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) noexcept;
    // A dotted quad (exactly four decimal octets) or an IPv6 text (RFC 4291 forms); nothing else.
    static std::optional<IpAddress> parse(std::string_view text) noexcept;
    // An AF_INET or AF_INET6 socket address.
    static std::optional<IpAddress> from_sockaddr(const sockaddr* sa) noexcept;
    // The IPv4 address of an IPv4-mapped IPv6 one; itself otherwise.
    IpAddress unmapped() const noexcept;
    // Dotted quad, or the compressed IPv6 form (RFC 5952).
    std::string to_string() const;
    friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

bool is_public_address(const IpAddress& ip) noexcept;
bool is_loopback_address(const IpAddress& ip) noexcept;
bool is_private_address(const IpAddress& ip) noexcept;
bool admits(DestinationPolicy policy, const IpAddress& ip) noexcept;

// The resolver's error; it displays as its text.
struct PolicyError {
    std::string message;
    // The policy refused an address (not a lookup that failed).
    bool refused = true;
    const std::string& to_string() const noexcept { return message; }
};

// Resolves host names through the system's resolver (getaddrinfo, on the blocking pool) and keeps the
// admitted addresses in the resolver's order. A failed lookup is "resolving `{host}`: {reason}"; a name
// with no admitted address (none at all included) "destination policy ({display}) refuses every address
// `{host}` resolves to: [\"a\", \"b\"]".
class PolicyResolver {
public:
    PolicyResolver(DestinationPolicy policy, rt::RuntimeHandle runtime)
        : policy_(policy), runtime_(std::move(runtime)) {}

    rt::Task<Result<std::vector<IpAddress>, PolicyError>> resolve(std::string host) const;
    // The filter of resolve over addresses already looked up.
    static Result<std::vector<IpAddress>, PolicyError> filter(DestinationPolicy policy, std::string_view host,
                                                              const std::vector<IpAddress>& resolved);
    DestinationPolicy policy() const noexcept { return policy_; }

private:
    DestinationPolicy policy_;
    rt::RuntimeHandle runtime_;
};

// A URL whose host is a literal address the policy refuses: "destination policy ({display}) refuses the
// address `{address}`". A URL without a host, or with a host name, proceeds.
Result<void, PolicyError> check_literal_host(const ParsedUrl& url, DestinationPolicy policy);

}  // namespace qel::payments::http
