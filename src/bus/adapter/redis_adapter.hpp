#pragma once
// The Redis Streams back end of the bus: one stream per shard ("{prefix}:shard:{id}"), one MULTI/XADD
// .../EXEC transaction per batch, pages read back with XRANGE from an exclusive start. Nothing else is
// stored on the server. Retried batches may append an event twice, with the same `dedup_id`; consumers
// drop the repeats with RedisStreamDedup.

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "bus/adapter/adapter.hpp"
#include "bus/adapter/redis_connection.hpp"
#include "bus/adapter/redis_url.hpp"
#include "bus/config.hpp"

namespace qel::bus {

// Fixed texts of the adapter's own failures.
inline constexpr std::string_view kRedisReinitRace = "redis: re-init race; conn not yet set";
inline constexpr std::string_view kRedisCommandTimeout = "Redis command timeout";
inline constexpr std::string_view kRedisXrangeTimeout = "Redis XRANGE timeout";

// Whether a server error code makes a failed write worth repeating (a replica still loading, a
// cluster slot moving, a read-only replica about to be promoted, ...).
bool is_retryable_redis_error_code(std::string_view code);

class RedisAdapter final : public Adapter {
public:
    // Parses the URL and opens nothing; a URL that does not parse is a Connection error with the
    // refusal text.
    static Result<std::shared_ptr<RedisAdapter>, AdapterError> create(RedisAdapterConfig config);

    RedisAdapter(RedisAdapterConfig config, RedisConnectionSettings settings);

    rt::Task<AdapterResult> init() override;
    rt::Task<BatchResult> on_batch(std::shared_ptr<const EventBatch> batch) override;
    rt::Task<AdapterResult> flush() override;
    rt::Task<AdapterResult> shutdown() override;
    rt::Task<Result<ShardPollResult, AdapterError>> poll_shard(uint16_t shard_id, std::optional<std::string> from_id,
                                                               uint64_t limit) override;
    std::string_view name() const override { return "redis"; }
    rt::Task<bool> is_healthy() override;

    // The stream key of a shard, formatted once and then shared.
    std::shared_ptr<const std::string> stream_key(uint16_t shard_id) const;

    const RedisAdapterConfig& config() const { return config_; }
    // The managed connection, absent before the first successful init.
    std::shared_ptr<RedisConnection> connection() const { return conn_.load(); }

    // Settings of the managed connection: fixed, but for its reply time-out, which is the configured
    // command time-out.
    static RedisConnection::Options connection_options(const RedisAdapterConfig& config);

private:
    RedisAdapterConfig config_;
    RedisConnectionSettings settings_;
    std::atomic<std::shared_ptr<RedisConnection>> conn_;
    std::atomic<bool> connected_{false};
    mutable std::shared_mutex keys_mu_;
    mutable std::unordered_map<uint16_t, std::shared_ptr<const std::string>> keys_;
};

}  // namespace qel::bus
