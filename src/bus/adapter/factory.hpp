#pragma once
// Building the adapter a configuration chooses.

#include <memory>

#include "base/result.hpp"
#include "bus/adapter/adapter.hpp"
#include "bus/config.hpp"

namespace qel::bus {

// The adapter of the configuration's choice, not yet initialised. The mesh settings are checked first
// (a Fatal "invalid config: ..." error).
Result<std::shared_ptr<Adapter>, AdapterError> build_adapter(const AdapterConfig& config);

// The range checks of the encrypted-UDP adapter's settings; the failure text without its prefix.
Result<void, std::string> check_qel_adapter_settings(const QelAdapterConfig& config);

// A short duration in the largest of the units ms, µs and ns in which it is at least 1, with the
// decimals it needs ("5ms", "2.5ms", "750µs", "12ns").
std::string format_short_duration(const Duration& d);

// The network adapters, built by their own code (the Redis Streams and encrypted-UDP adapters).
Result<std::shared_ptr<Adapter>, AdapterError> make_redis_adapter(RedisAdapterConfig config);
Result<std::shared_ptr<Adapter>, AdapterError> make_qel_adapter(QelAdapterConfig config);

}  // namespace qel::bus
