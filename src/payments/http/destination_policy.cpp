#include "payments/http/destination_policy.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include <fmt/format.h>

#include "base/le_bytes.hpp"
#include "payments/http/url.hpp"

namespace qel::payments::http {

Result<DestinationPolicy, TextError> parse_destination_policy(std::optional<std::string_view> name) {
    if (!name) return DestinationPolicy::PublicOnly;
    if (*name == "public_only") return DestinationPolicy::PublicOnly;
    if (*name == "public_or_loopback") return DestinationPolicy::PublicOrLoopback;
    if (*name == "allow_private") return DestinationPolicy::AllowPrivate;
    return text_error(fmt::format(
        "unknown destination policy `{}` — one of `public_only` (the default; correct whenever a fetch URL can "
        "be influenced by a model), `public_or_loopback` (a local x402 server), or `allow_private` (a "
        "self-hosted server on an internal network)",
        *name));
}

std::string_view display_name(DestinationPolicy policy) noexcept {
    switch (policy) {
        case DestinationPolicy::PublicOnly: return "public only";
        case DestinationPolicy::PublicOrLoopback: return "public or loopback";
        case DestinationPolicy::AllowPrivate: return "public, loopback, or private";
        case DestinationPolicy::Unrestricted: return "unrestricted";
    }
    return "unrestricted";
}

IpAddress IpAddress::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) noexcept {
    IpAddress ip;
    ip.bytes[0] = a;
    ip.bytes[1] = b;
    ip.bytes[2] = c;
    ip.bytes[3] = d;
    return ip;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) noexcept {
    if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
    char buf[INET6_ADDRSTRLEN + 1];
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    IpAddress ip;
    // inet_pton's AF_INET form is exactly the dotted quad of four decimal octets.
    if (inet_pton(AF_INET, buf, ip.bytes.data()) == 1) return ip;
    ip.v6 = true;
    if (inet_pton(AF_INET6, buf, ip.bytes.data()) == 1) return ip;
    return std::nullopt;
}

std::optional<IpAddress> IpAddress::from_sockaddr(const sockaddr* sa) noexcept {
    if (sa == nullptr) return std::nullopt;
    IpAddress ip;
    if (sa->sa_family == AF_INET) {
        sockaddr_in in;
        std::memcpy(&in, sa, sizeof in);
        std::memcpy(ip.bytes.data(), &in.sin_addr, 4);
        return ip;
    }
    if (sa->sa_family == AF_INET6) {
        sockaddr_in6 in6;
        std::memcpy(&in6, sa, sizeof in6);
        ip.v6 = true;
        std::memcpy(ip.bytes.data(), &in6.sin6_addr, 16);
        return ip;
    }
    return std::nullopt;
}

IpAddress IpAddress::unmapped() const noexcept {
    if (!v6) return *this;
    for (int i = 0; i < 10; ++i) {
        if (bytes[i] != 0) return *this;
    }
    if (bytes[10] != 0xff || bytes[11] != 0xff) return *this;
    return v4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

std::string IpAddress::to_string() const {
    char buf[INET6_ADDRSTRLEN];
    if (inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf) == nullptr) return {};
    return buf;
}

namespace {

bool v4_in(const IpAddress& ip, uint8_t a, uint8_t b, uint8_t c, uint8_t d, int prefix) noexcept {
    const uint32_t addr = be::get32(ip.bytes.data());
    const uint32_t net = (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | uint32_t{d};
    const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    return (addr & mask) == (net & mask);
}

uint16_t v6_group(const IpAddress& ip, int i) noexcept {
    return be::get16(ip.bytes.data() + 2 * static_cast<std::size_t>(i));
}

bool public_v4(const IpAddress& ip) noexcept {
    struct Range {
        uint8_t a, b, c, d;
        int prefix;
    };
    static constexpr Range kNotPublic[] = {
        {0, 0, 0, 0, 8},       {10, 0, 0, 0, 8},     {100, 64, 0, 0, 10},  {127, 0, 0, 0, 8},    {169, 254, 0, 0, 16},
        {172, 16, 0, 0, 12},   {192, 0, 0, 0, 16},   {192, 88, 99, 0, 24}, {192, 168, 0, 0, 16}, {198, 18, 0, 0, 15},
        {198, 51, 100, 0, 24}, {203, 0, 113, 0, 24}, {224, 0, 0, 0, 4},    {240, 0, 0, 0, 4},
    };
    for (const Range& r : kNotPublic) {
        if (v4_in(ip, r.a, r.b, r.c, r.d, r.prefix)) return false;
    }
    return true;
}

bool public_v6(const IpAddress& ip) noexcept {
    const uint16_t g0 = v6_group(ip, 0);
    const uint16_t g1 = v6_group(ip, 1);
    if (g0 < 0x2000 || g0 > 0x3fff) return false;            // outside 2000::/3
    if (g0 == 0x2001 && (g1 == 0 || g1 == 2)) return false;  // 2001::/32, 2001:2::/32
    if (g0 == 0x2001 && ip.bytes[2] == 0x0d) return false;   // 2001:d00::/24
    if (g0 == 0x2002) return false;                          // 6to4
    if (g0 >= 0x3ff0) return false;                          // 3ff0::/12
    return true;
}

}  // namespace

bool is_public_address(const IpAddress& ip) noexcept {
    const IpAddress a = ip.unmapped();
    return a.v6 ? public_v6(a) : public_v4(a);
}

bool is_loopback_address(const IpAddress& ip) noexcept {
    const IpAddress a = ip.unmapped();
    if (!a.v6) return a.bytes[0] == 127;
    for (int i = 0; i < 15; ++i) {
        if (a.bytes[i] != 0) return false;
    }
    return a.bytes[15] == 1;
}

bool is_private_address(const IpAddress& ip) noexcept {
    const IpAddress a = ip.unmapped();
    if (!a.v6) return v4_in(a, 10, 0, 0, 0, 8) || v4_in(a, 172, 16, 0, 0, 12) || v4_in(a, 192, 168, 0, 0, 16);
    if ((a.bytes[0] & 0xfe) == 0xfc) return true;              // fc00::/7
    return a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0xc0;  // fec0::/10
}

bool admits(DestinationPolicy policy, const IpAddress& ip) noexcept {
    switch (policy) {
        case DestinationPolicy::PublicOnly: return is_public_address(ip);
        case DestinationPolicy::PublicOrLoopback: return is_public_address(ip) || is_loopback_address(ip);
        case DestinationPolicy::AllowPrivate:
            return is_public_address(ip) || is_loopback_address(ip) || is_private_address(ip);
        case DestinationPolicy::Unrestricted: return true;
    }
    return false;
}

Result<std::vector<IpAddress>, PolicyError> PolicyResolver::filter(DestinationPolicy policy, std::string_view host,
                                                                   const std::vector<IpAddress>& resolved) {
    std::vector<IpAddress> kept;
    for (const IpAddress& ip : resolved) {
        if (admits(policy, ip)) kept.push_back(ip);
    }
    if (!kept.empty()) return kept;
    std::string list = "[";
    for (std::size_t i = 0; i < resolved.size(); ++i) {
        if (i) list += ", ";
        list += fmt::format("\"{}\"", resolved[i].to_string());
    }
    list += "]";
    return std::unexpected(PolicyError{fmt::format("destination policy ({}) refuses every address `{}` resolves to: {}",
                                                   display_name(policy), host, list)});
}

namespace {

// getaddrinfo's answer in its order, or the lookup's error text.
Result<std::vector<IpAddress>, PolicyError> lookup(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
        std::string why = rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(gai_strerror(rc));
        return std::unexpected(PolicyError{std::move(why), false});
    }
    std::vector<IpAddress> out;
    for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
        if (auto ip = IpAddress::from_sockaddr(p->ai_addr)) out.push_back(*ip);
    }
    freeaddrinfo(res);
    return out;
}

}  // namespace

rt::Task<Result<std::vector<IpAddress>, PolicyError>> PolicyResolver::resolve(std::string host) const {
    const DestinationPolicy policy = policy_;
    // The job is a named variable (see the g++ 12 note in runtime/runtime.hpp).
    auto job = [name = host] { return lookup(name); };
    auto looked = co_await rt::spawn_blocking(runtime_, std::move(job));
    if (!looked)
        co_return std::unexpected(PolicyError{fmt::format("resolving `{}`: {}", host, looked.error().message), false});
    co_return filter(policy, host, *looked);
}

Result<void, PolicyError> check_literal_host(const ParsedUrl& url, DestinationPolicy policy) {
    if (!url.has_host) return {};
    const std::optional<IpAddress> ip = IpAddress::parse(url.bare_host());
    if (!ip) return {};
    if (admits(policy, *ip)) return {};
    return std::unexpected(PolicyError{
        fmt::format("destination policy ({}) refuses the address `{}`", display_name(policy), ip->to_string())});
}

}  // namespace qel::payments::http
