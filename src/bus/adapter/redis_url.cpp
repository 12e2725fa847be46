#include "bus/adapter/redis_url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/record_codec.hpp"
#include "base/secure.hpp"

namespace qel::bus {

RedisConnectionSettings::~RedisConnectionSettings() {
    if (password && !password->empty()) secure_zero(password->data(), password->size());
}

namespace {

std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string(text)); }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding; with `plus_as_space` also the form encoding of query strings. A '%' that does not
// start an escape stays as it is.
std::string percent_decode(std::string_view s, bool plus_as_space) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_as_space && c == '+' ? ' ' : c);
    }
    return out;
}

// The query's pairs, form-decoded; a key given twice keeps its last value.
std::map<std::string, std::string> query_pairs(const boost::urls::url_view& u) {
    std::map<std::string, std::string> out;
    if (!u.has_query()) return out;
    std::string_view q = u.encoded_query();
    while (!q.empty()) {
        size_t amp = q.find('&');
        std::string_view part = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
        if (part.empty()) continue;
        size_t eq = part.find('=');
        std::string key = percent_decode(part.substr(0, eq), true);
        std::string value = eq == std::string_view::npos ? std::string() : percent_decode(part.substr(eq + 1), true);
        out[std::move(key)] = std::move(value);
    }
    return out;
}

// A database number: an optional sign and decimal digits that fit a signed 64-bit integer.
std::optional<int64_t> parse_db(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

Result<void, std::string> parse_protocol(const std::map<std::string, std::string>& query) {
    auto it = query.find("protocol");
    if (it == query.end() || it->second == "2" || it->second == "resp2") return {};
    if (it->second == "3" || it->second == "resp3") return refuse(kRedisUrlNoResp3);
    return refuse(kRedisUrlBadProtocol);
}

Result<RedisConnectionSettings, std::string> tcp_settings(const boost::urls::url_view& u, bool tls) {
    RedisConnectionSettings s;
    s.transport = RedisConnectionSettings::Transport::Tcp;
    if (!u.has_authority()) return refuse(kRedisUrlMissingHost);
    switch (u.host_type()) {
        case boost::urls::host_type::ipv4:
            if (u.host_ipv4_address().to_uint() == 0) return refuse(kRedisUrlWildcard);
            s.host = u.host_ipv4_address().to_string();
            break;
        case boost::urls::host_type::ipv6:
            if (u.host_ipv6_address().is_unspecified()) return refuse(kRedisUrlWildcard);
            s.host = u.host_ipv6_address().to_string();
            break;
        case boost::urls::host_type::name: s.host = percent_decode(u.encoded_host(), false); break;
        default: return refuse(kRedisUrlDidNotParse);
    }
    if (s.host.empty()) return refuse(kRedisUrlMissingHost);
    if (u.has_port() && !u.port().empty()) {
        std::string_view p = u.port();
        unsigned v = 0;
        auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
        if (ec != std::errc() || ptr != p.data() + p.size() || v > 65535) return refuse(kRedisUrlDidNotParse);
        s.port = static_cast<uint16_t>(v);
    }
    if (tls) return refuse(kRedisUrlNoTls);

    std::string_view path = u.encoded_path();
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (!path.empty()) {
        auto db = parse_db(path);
        if (!db) return refuse(kRedisUrlBadDb);
        s.db = *db;
    }
    if (u.has_userinfo() && !u.encoded_user().empty()) {
        std::string user = percent_decode(u.encoded_user(), false);
        if (!utf8_valid(user)) return refuse(kRedisUrlBadUsername);
        s.username = std::move(user);
    }
    if (u.has_password()) {
        std::string pass = percent_decode(u.encoded_password(), false);
        if (!utf8_valid(pass)) {
            secure_zero(pass.data(), pass.size());
            return refuse(kRedisUrlBadPassword);
        }
        s.password = std::move(pass);
    }
    auto query = query_pairs(u);
    if (auto r = parse_protocol(query); !r) return std::unexpected(r.error());
    return s;
}

Result<RedisConnectionSettings, std::string> unix_settings(const boost::urls::url_view& u) {
    RedisConnectionSettings s;
    s.transport = RedisConnectionSettings::Transport::Unix;
    // A file path: no host, or the local host by name.
    if (u.has_authority() && !u.encoded_host().empty() && u.encoded_host() != "localhost")
        return refuse(kRedisUrlMissingPath);
    s.socket_path = percent_decode(u.encoded_path(), false);
    if (s.socket_path.empty() || s.socket_path.front() != '/') return refuse(kRedisUrlMissingPath);
    auto query = query_pairs(u);
    if (auto it = query.find("db"); it != query.end()) {
        auto db = parse_db(it->second);
        if (!db) return refuse(kRedisUrlBadDb);
        s.db = *db;
    }
    if (auto it = query.find("user"); it != query.end()) s.username = it->second;
    if (auto it = query.find("pass"); it != query.end()) s.password = it->second;
    if (auto r = parse_protocol(query); !r) return std::unexpected(r.error());
    return s;
}

}  // namespace

Result<RedisConnectionSettings, std::string> parse_redis_url(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return refuse(kRedisUrlDidNotParse);
    const boost::urls::url_view& u = *parsed;
    std::string scheme(u.scheme());
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme == "redis" || scheme == "valkey") return tcp_settings(u, false);
    if (scheme == "rediss" || scheme == "valkeys") return tcp_settings(u, true);
    if (scheme == "unix" || scheme == "redis+unix" || scheme == "valkey+unix") return unix_settings(u);
    return refuse(kRedisUrlNotRedis);
}

}  // namespace qel::bus
