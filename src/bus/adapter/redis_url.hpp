#pragma once
// Connection settings of a Redis or Valkey server, read from a Redis URL:
//   redis://[user[:password]@]host[:port][/db][?protocol=2]   (also valkey://)
//   unix:///path/to/socket[?db=N&user=U&pass=P&protocol=2]     (also redis+unix://, valkey+unix://)
// TLS schemes (rediss://, valkeys://) are refused: this build has no TLS transport.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qel::bus {

struct RedisConnectionSettings {
    enum class Transport { Tcp, Unix };

    Transport transport = Transport::Tcp;
    std::string host;         // Tcp: a host name or an IP address (IPv6 without brackets)
    uint16_t port = 6379;     // Tcp
    std::string socket_path;  // Unix
    int64_t db = 0;           // selected after every connect when not 0
    std::optional<std::string> username;
    std::optional<std::string> password;  // never printed; wiped when the settings go away

    RedisConnectionSettings() = default;
    RedisConnectionSettings(const RedisConnectionSettings&) = default;
    RedisConnectionSettings(RedisConnectionSettings&&) = default;
    RedisConnectionSettings& operator=(const RedisConnectionSettings&) = default;
    RedisConnectionSettings& operator=(RedisConnectionSettings&&) = default;
    ~RedisConnectionSettings();
};

// Refusal texts of parse_redis_url.
inline constexpr std::string_view kRedisUrlNotRedis = "URL provided is not a redis URL";
inline constexpr std::string_view kRedisUrlDidNotParse = "Redis URL did not parse";
inline constexpr std::string_view kRedisUrlMissingHost = "Missing hostname";
inline constexpr std::string_view kRedisUrlMissingPath = "Missing path";
inline constexpr std::string_view kRedisUrlBadDb = "Invalid database number";
inline constexpr std::string_view kRedisUrlBadPassword = "Password is not valid UTF-8 string";
inline constexpr std::string_view kRedisUrlBadUsername = "Username is not valid UTF-8 string";
inline constexpr std::string_view kRedisUrlWildcard = "Cannot connect to a wildcard address (0.0.0.0 or ::)";
inline constexpr std::string_view kRedisUrlBadProtocol = "Invalid protocol version";
inline constexpr std::string_view kRedisUrlNoTls = "can't connect with TLS, the feature is not enabled";
// The replies of RESP3 need a reader this client does not have; the adapter's data is the same over
// RESP2, so a caller is told to ask for that instead of being served something else silently.
inline constexpr std::string_view kRedisUrlNoResp3 =
    "RESP3 (protocol=3) is not supported by this client; use protocol=2 or leave the parameter out";

// The settings of `url`, or the refusal text. Opens nothing.
Result<RedisConnectionSettings, std::string> parse_redis_url(std::string_view url);

}  // namespace qel::bus
