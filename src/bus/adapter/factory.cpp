#include "bus/adapter/factory.hpp"

#include <fmt/format.h>

#include "bus/adapter/noop.hpp"

namespace qel::bus {

std::string format_short_duration(const Duration& d) {
    const unsigned __int128 ns = d.total_nanos();
    auto with_decimals = [](unsigned __int128 value, unsigned __int128 unit, int digits, const char* suffix) {
        std::string out = fmt::format("{}", static_cast<uint64_t>(value / unit));
        uint64_t frac = static_cast<uint64_t>(value % unit);
        if (frac != 0) {
            std::string f = fmt::format("{:0{}}", frac, digits);
            while (!f.empty() && f.back() == '0') f.pop_back();
            out += "." + f;
        }
        return out + suffix;
    };
    if (ns >= 1000000) return with_decimals(ns, 1000000, 6, "ms");
    if (ns >= 1000) return with_decimals(ns, 1000, 3, "µs");
    return fmt::format("{}ns", static_cast<uint64_t>(ns));
}

Result<void, std::string> check_qel_adapter_settings(const QelAdapterConfig& c) {
    auto fail = [](std::string t) { return std::unexpected(std::move(t)); };
    if (c.role == QelAdapterConfig::Role::Responder && !c.static_keypair)
        return fail("responder requires static_keypair");
    if (c.role == QelAdapterConfig::Role::Initiator && !c.peer_static_pubkey)
        return fail("initiator requires peer_static_pubkey");
    if (c.num_shards == 0) return fail("num_shards must be > 0");
    if (c.packet_pool_size == 0) return fail("packet_pool_size must be > 0");
    if (c.packet_pool_size > 16384)
        return fail(fmt::format("packet_pool_size {} exceeds upper bound {}", c.packet_pool_size, 16384));
    if (c.handshake_retries > 1024)
        return fail(fmt::format("handshake_retries {} exceeds upper bound {}", c.handshake_retries, 1024));
    if (c.heartbeat_interval.is_zero()) return fail("heartbeat_interval must be > 0");
    if (c.heartbeat_interval.total_nanos() < 10000000)
        return fail("heartbeat_interval " + format_short_duration(c.heartbeat_interval) + " is below the 10ms minimum");
    if (c.session_timeout.is_zero()) return fail("session_timeout must be > 0");
    if (c.session_timeout.total_nanos() <= c.heartbeat_interval.total_nanos())
        return fail("session_timeout must be > heartbeat_interval");
    return {};
}

Result<std::shared_ptr<Adapter>, AdapterError> build_adapter(const AdapterConfig& config) {
    if (std::holds_alternative<NoAdapter>(config)) return std::make_shared<NoopAdapter>();
    if (const auto* redis = std::get_if<RedisAdapterConfig>(&config)) return make_redis_adapter(*redis);
    const auto& qel = std::get<std::shared_ptr<const QelAdapterConfig>>(config);
    if (!qel) return std::unexpected(AdapterError::fatal("invalid config: missing encrypted-UDP adapter settings"));
    if (auto r = check_qel_adapter_settings(*qel); !r)
        return std::unexpected(AdapterError::fatal("invalid config: " + r.error()));
    return make_qel_adapter(*qel);
}

}  // namespace qel::bus
