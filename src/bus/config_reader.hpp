#pragma once
// The bus configuration as a document gives it: a narrow view that reaches the shard count, the ring
// capacity, the back-pressure mode and the adapter with its settings. Everything else keeps the
// default of its field in config.hpp. The C face hands qel_init's text here; the Python face fills
// the same settings from its keyword arguments and builds the configuration through here too.

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "bus/config.hpp"

namespace qel::bus {

// What a configuration says, before the bus configuration is built from it.
struct BusSettings {
    std::optional<uint16_t> num_shards;
    std::optional<uint64_t> ring_buffer_capacity;
    std::optional<BackpressureMode> backpressure_mode;
    std::optional<RedisAdapterConfig> redis;
    // The encrypted-UDP adapter; when present it is the adapter, whatever "redis" says.
    std::shared_ptr<const QelAdapterConfig> qel;
};

// Reads the settings from one JSON value (any value other than an object means all defaults). The
// document is taken by reference so that key material read from it can be wiped in place.
Result<BusSettings, std::string> read_bus_settings(nlohmann::json& document);

// The validated bus configuration the settings describe (unset fields take their defaults).
Result<EventBusConfig, std::string> build_bus_config(BusSettings settings);

// The whole path from a configuration text: empty means the defaults; otherwise UTF-8 text holding
// one strict JSON value.
Result<EventBusConfig, std::string> read_bus_config_text(std::string_view text);

// A socket address in numeric form: "a.b.c.d:port" or "[ipv6]:port"; host names are not accepted.
bool is_numeric_socket_address(std::string_view text);

// The lower-case names of the choices, as every face spells them: "drop_newest", "drop_oldest",
// "fail_producer"; "initiator", "responder"; "none", "light", "full". Matched exactly.
std::optional<BackpressureMode> backpressure_mode_named(std::string_view name);
std::optional<QelAdapterConfig::Role> qel_role_named(std::string_view name);
std::optional<QelAdapterConfig::Reliability> qel_reliability_named(std::string_view name);

}  // namespace qel::bus
