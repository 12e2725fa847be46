#pragma once
// The JSON configuration of qel_init: a narrow view of the bus configuration that reaches the shard
// count, the ring capacity, the back-pressure mode and the adapter with its settings. Everything else
// keeps its default.

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "bus/config.hpp"

namespace qel::ffi {

// What a configuration document says, before the bus configuration is built from it.
struct BusInitSettings {
    std::optional<uint16_t> num_shards;
    std::optional<uint64_t> ring_buffer_capacity;
    std::optional<bus::BackpressureMode> backpressure_mode;
    std::optional<bus::RedisAdapterConfig> redis;
    // The encrypted-UDP adapter; when present it is the adapter, whatever "redis" says.
    std::shared_ptr<const bus::QelAdapterConfig> qel;
};

// Reads the settings from one JSON value (any value other than an object means all defaults). The
// document is taken by reference so that key material read from it can be wiped in place.
Result<BusInitSettings, std::string> read_bus_init_settings(nlohmann::json& document);

// The validated bus configuration the settings describe (unset fields take their defaults).
Result<bus::EventBusConfig, std::string> build_bus_config(BusInitSettings settings);

// The whole path from qel_init's argument: NULL or empty means the defaults; otherwise UTF-8 text
// holding one strict JSON value.
Result<bus::EventBusConfig, std::string> bus_config_from_text(const char* text);

// A socket address in numeric form: "a.b.c.d:port" or "[ipv6]:port"; host names are not accepted.
bool is_numeric_socket_address(std::string_view text);

}  // namespace qel::ffi
