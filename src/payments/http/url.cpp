#include "payments/http/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/le_bytes.hpp"
#include "payments/http/destination_policy.hpp"

namespace qel::payments::http {

namespace {

bool special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

uint16_t default_port(std::string_view s) {
    if (s == "http" || s == "ws") return 80;
    if (s == "https" || s == "wss") return 443;
    if (s == "ftp") return 21;
    return 0;
}

// The URL Standard's first steps: leading and trailing C0 controls and spaces go, tabs and line breaks
// go anywhere; then every non-ASCII byte is percent-encoded so that the RFC 3986 grammar can read it.
std::string prepare(std::string_view text) {
    std::size_t b = 0, e = text.size();
    while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
    std::string out;
    out.reserve(e - b);
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (std::size_t i = b; i < e; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (c >= 0x80) {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// UTS #46 ToASCII as browsers apply it: non-transitional, bidi and joiner rules checked, hyphen
// positions and DNS lengths not.
Result<std::string, PaymentError> domain_to_ascii(const std::string& domain) {
    UErrorCode err = U_ZERO_ERROR;
    static UIDNA* const idna =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &err);
    if (idna == nullptr) return std::unexpected(PaymentError::internal("IDNA processing is unavailable"));
    std::vector<char> dest(domain.size() * 4 + 64);
    for (int round = 0; round < 2; ++round) {
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        err = U_ZERO_ERROR;
        const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), dest.data(),
                                                 static_cast<int32_t>(dest.size()), &info, &err);
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            dest.resize(static_cast<std::size_t>(n) + 1);
            continue;
        }
        if (U_FAILURE(err))
            return std::unexpected(PaymentError::malformed(fmt::format("invalid domain: {}", u_errorName(err))));
        constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                      UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                      UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
        if ((info.errors & ~kIgnored) != 0)
            return std::unexpected(PaymentError::malformed("invalid international domain name"));
        std::string out(dest.data(), static_cast<std::size_t>(n));
        if (out.empty()) return std::unexpected(PaymentError::malformed("empty host"));
        return out;
    }
    return std::unexpected(PaymentError::malformed("invalid international domain name"));
}

bool forbidden_domain_char(unsigned char c) {
    if (c <= 0x20 || c == 0x7f) return true;
    return std::strchr("#%/:<>?@[\\]^|", c) != nullptr && c != 0;
}

// One part of a host in the URL Standard's IPv4 number forms: decimal, 0x hex, or 0-led octal.
std::optional<uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    if (s.empty()) return 0;
    uint64_t v = 0;
    for (char c : s) {
        int d = hex_value(c);
        if (d < 0 || d >= radix) return std::nullopt;
        v = v * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
        if (v > (uint64_t{1} << 40)) v = uint64_t{1} << 40;  // beyond any valid part: stays refused
    }
    return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

bool ends_in_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return ipv4_number(last).has_value();
}

Result<std::string, PaymentError> parse_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::unexpected(PaymentError::malformed("IPv4 address has more than four parts"));
    std::vector<uint64_t> numbers;
    for (std::string_view p : parts) {
        auto n = ipv4_number(p);
        if (!n) return std::unexpected(PaymentError::malformed(fmt::format("invalid IPv4 address part `{}`", p)));
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::unexpected(PaymentError::malformed("IPv4 address part out of range"));
    }
    const uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::unexpected(PaymentError::malformed("IPv4 address out of range"));
    uint64_t v = numbers.back();
    static constexpr uint64_t kPlace[] = {16777216, 65536, 256, 1};  // the value of one unit of each octet
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] * kPlace[i];
    return fmt::format("{}.{}.{}.{}", (v >> 24) & 255, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

// The URL Standard's IPv6 serialisation: lower-case hex groups, the first longest run of two or more
// zero groups as "::", never a dotted tail.
std::string serialize_ipv6(const std::array<uint8_t, 16>& b) {
    uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = be::get16(b.data() + 2 * static_cast<std::size_t>(i));
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && g[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        out += fmt::format("{:x}", g[i]);
        if (i != 7) out += ":";
    }
    return out;
}

Result<std::string, PaymentError> parse_domain_host(std::string_view encoded) {
    const std::string decoded = percent_decode(encoded);
    auto ascii = domain_to_ascii(decoded);
    if (!ascii) return std::unexpected(ascii.error());
    for (char c : *ascii) {
        if (forbidden_domain_char(static_cast<unsigned char>(c)))
            return std::unexpected(PaymentError::malformed(fmt::format("forbidden character in host `{}`", *ascii)));
    }
    if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
    // The URL Standard lets a domain keep quotes, braces and the sub-delimiters ("a!b.com", "%22"); no
    // host name has them, and the client would be handed a URL it reads differently: refused.
    for (char c : *ascii) {
        const bool ldh = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!ldh)
            return std::unexpected(
                PaymentError::malformed(fmt::format("host `{}` holds a character no host name may hold", *ascii)));
    }
    return *ascii;
}

}  // namespace

uint16_t ParsedUrl::effective_port() const noexcept { return port ? *port : default_port(scheme); }

std::string_view ParsedUrl::bare_host() const noexcept {
    std::string_view h = host;
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
    return h;
}

Result<ParsedUrl, PaymentError> parse_url(std::string_view text) {
    const std::string prepared = prepare(text);
    auto r = boost::urls::parse_uri(prepared);
    if (!r) {
        if (prepared.find(':') == std::string::npos)
            return std::unexpected(PaymentError::malformed("relative URL without a base"));
        return std::unexpected(PaymentError::malformed(fmt::format("invalid URL: {}", r.error().message())));
    }
    const boost::urls::url_view& u = *r;
    ParsedUrl out;
    for (char c : u.scheme()) out.scheme.push_back(lower(c));
    const bool special = special_scheme(out.scheme);
    if (special && !u.has_authority()) return std::unexpected(PaymentError::malformed("missing `//` after the scheme"));
    std::string_view path(u.encoded_path().data(), u.encoded_path().size());
    std::string authority;
    if (u.has_authority()) {
        std::string_view port_text;
        bool has_port = u.has_port();
        if (has_port) port_text = std::string_view(u.port().data(), u.port().size());
        switch (u.host_type()) {
            case boost::urls::host_type::none: break;
            case boost::urls::host_type::ipvfuture:
                return std::unexpected(PaymentError::malformed("unsupported IP address form"));
            case boost::urls::host_type::ipv6: {
                const auto bytes = u.host_ipv6_address().to_bytes();
                std::array<uint8_t, 16> b{};
                for (std::size_t i = 0; i < 16; ++i) b[i] = bytes[i];
                out.host = "[" + serialize_ipv6(b) + "]";
                break;
            }
            case boost::urls::host_type::ipv4:
            case boost::urls::host_type::name: {
                std::string enc(u.encoded_host().data(), u.encoded_host().size());
                // The grammar reads a leading dotted quad as an address and leaves the rest of the host
                // ("." of "127.0.0.1.", ".5" of "1.2.3.4.5") to the path: put it back.
                if (!path.empty() && path.front() != '/' && u.host_type() == boost::urls::host_type::ipv4 &&
                    !has_port) {
                    const std::size_t slash = path.find('/');
                    std::string_view tail = path.substr(0, slash);
                    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
                    const std::size_t colon = tail.find(':');
                    if (colon != std::string_view::npos) {
                        has_port = true;
                        port_text = tail.substr(colon + 1);
                        tail = tail.substr(0, colon);
                        if (port_text.find_first_not_of("0123456789") != std::string_view::npos)
                            return std::unexpected(PaymentError::malformed("invalid port"));
                    }
                    for (char c : tail) {
                        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                        std::strchr("-._~!$&'()*+,;=%", c) != nullptr;
                        if (!ok) return std::unexpected(PaymentError::malformed("invalid host"));
                    }
                    enc += tail;
                }
                if (enc.empty()) break;
                if (!special) {
                    out.host = std::move(enc);
                    break;
                }
                auto h = parse_domain_host(enc);
                if (!h) return std::unexpected(h.error());
                out.host = std::move(*h);
                break;
            }
        }
        out.has_host = !out.host.empty();
        if (special && out.scheme != "file" && !out.has_host)
            return std::unexpected(PaymentError::malformed("empty host"));
        if (has_port && !port_text.empty()) {
            uint64_t p = 0;
            for (char c : port_text) {
                p = p * 10 + static_cast<uint64_t>(c - '0');
                if (p > 65535) return std::unexpected(PaymentError::malformed("port out of range"));
            }
            if (p != default_port(out.scheme) || !special) out.port = static_cast<uint16_t>(p);
        }
        if (u.has_userinfo()) {
            authority.append(u.encoded_userinfo().data(), u.encoded_userinfo().size());
            authority.push_back('@');
        }
        authority += out.host;
        if (out.port) authority += fmt::format(":{}", *out.port);
        // After an authority the path is empty or starts with "/".
        if (!path.empty() && path.front() != '/') return std::unexpected(PaymentError::malformed("invalid host"));
    }
    out.serialized = out.scheme + ":";
    if (u.has_authority()) out.serialized += "//" + authority;
    if (path.empty() && special) path = "/";
    out.serialized += path;
    if (u.has_query()) {
        out.serialized.push_back('?');
        out.serialized.append(u.encoded_query().data(), u.encoded_query().size());
    }
    if (u.has_fragment()) {
        out.serialized.push_back('#');
        out.serialized.append(u.encoded_fragment().data(), u.encoded_fragment().size());
    }
    return out;
}

Result<void, PaymentError> validate_endpoint_url(std::string_view url) {
    auto parsed = parse_url(url);
    if (!parsed)
        return std::unexpected(PaymentError::malformed(fmt::format("endpoint `{}`: {}", url, parsed.error().message)));
    if (parsed->scheme == "https") return {};
    if (parsed->scheme == "http") {
        if (parsed->has_host) {
            if (auto ip = IpAddress::parse(parsed->bare_host())) {
                const IpAddress a = ip->unmapped();
                if (!a.v6 && a.bytes[0] == 127) return {};
                if (a.v6 && is_loopback_address(a)) return {};
            }
        }
        return std::unexpected(PaymentError::refused(fmt::format(
            "endpoint `{}` is plaintext http to a non-loopback host — refusing to send credentials in cleartext; "
            "use https",
            url)));
    }
    return std::unexpected(PaymentError::unsupported(
        fmt::format("endpoint `{}` uses unsupported scheme `{}` (want https)", url, parsed->scheme)));
}

}  // namespace qel::payments::http
