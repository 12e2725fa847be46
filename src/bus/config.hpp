#pragma once
// Configuration of one event bus: shard count, ring capacity and overflow policy, the adapter choice
// and its settings, delivery bounds, batching, the shard-scaling policy and the producer-nonce file.
// EventBusConfig::default_config() gives every default; EventBusConfigBuilder fills only what a
// caller sets and validates the result.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/result.hpp"

namespace qel::bus {

// Whole seconds plus nanoseconds (below 1e9). Zero when both parts are zero.
struct Duration {
    uint64_t secs = 0;
    uint32_t nanos = 0;

    static constexpr Duration from_secs(uint64_t s) { return {s, 0}; }
    static constexpr Duration from_millis(uint64_t ms) {
        return {ms / 1000, static_cast<uint32_t>((ms % 1000) * 1000000)};
    }
    static constexpr Duration from_micros(uint64_t us) {
        return {us / 1000000, static_cast<uint32_t>((us % 1000000) * 1000)};
    }
    static constexpr Duration from_nanos(uint64_t ns) {
        return {ns / 1000000000, static_cast<uint32_t>(ns % 1000000000)};
    }
    constexpr bool is_zero() const { return secs == 0 && nanos == 0; }
    // As std::chrono nanoseconds, saturating at the largest representable count.
    std::chrono::nanoseconds to_chrono() const noexcept;
    // Total nanoseconds as an unsigned 128-bit count (never overflows).
    constexpr unsigned __int128 total_nanos() const {
        return static_cast<unsigned __int128>(secs) * 1000000000u + nanos;
    }
    friend constexpr bool operator==(const Duration&, const Duration&) = default;
};

// What a full ring does with a new event.
struct BackpressureMode {
    enum class Kind : uint32_t { DropNewest = 0, DropOldest = 1, FailProducer = 2, Sample = 3 };
    Kind kind = Kind::DropOldest;
    uint32_t rate = 0;  // only meaningful for Sample

    static constexpr BackpressureMode drop_newest() { return {Kind::DropNewest, 0}; }
    static constexpr BackpressureMode drop_oldest() { return {Kind::DropOldest, 0}; }
    static constexpr BackpressureMode fail_producer() { return {Kind::FailProducer, 0}; }
    static constexpr BackpressureMode sample(uint32_t rate) { return {Kind::Sample, rate}; }
    friend constexpr bool operator==(const BackpressureMode&, const BackpressureMode&) = default;
};

// Settings of the Redis Streams adapter. Only data: the URL is parsed when the adapter is built.
struct RedisAdapterConfig {
    std::string url;
    std::string prefix = "qel";
    std::optional<uint64_t> max_stream_len;
    uint64_t pipeline_size = 1000;
    std::optional<uint64_t> pool_size;
    Duration connect_timeout = Duration::from_secs(5);
    Duration command_timeout = Duration::from_secs(1);

    // The configuration for a URL with every other setting at its default.
    static RedisAdapterConfig for_url(std::string url);
    RedisAdapterConfig with_prefix(std::string prefix) &&;

    Result<void, std::string> validate() const;
};

// Settings of the encrypted-UDP bus adapter. The bus checks the ranges (check_qel_adapter_settings in
// adapter/factory.hpp); everything the settings mean belongs to the adapter itself.
struct QelAdapterConfig {
    enum class Role : uint8_t { Initiator, Responder };
    enum class Reliability : uint8_t { None, Light, Full };

    // The adapter's secret and public key. The secret half is wiped when the record goes away.
    struct StaticKeypair {
        std::array<uint8_t, 32> secret{};
        std::array<uint8_t, 32> public_key{};
        StaticKeypair() = default;
        StaticKeypair(const StaticKeypair&) = default;
        StaticKeypair& operator=(const StaticKeypair&) = default;
        ~StaticKeypair();
    };

    // Socket addresses in their numeric text form ("1.2.3.4:5" or "[::1]:5"), already checked by the
    // caller that filled the record.
    std::string bind_addr;
    std::string peer_addr;
    std::array<uint8_t, 32> psk{};
    Role role = Role::Initiator;
    std::optional<StaticKeypair> static_keypair;
    std::optional<std::array<uint8_t, 32>> peer_static_pubkey;
    Reliability reliability = Reliability::None;
    uint64_t packet_pool_size = 64;
    Duration heartbeat_interval = Duration::from_secs(5);
    Duration session_timeout = Duration::from_secs(30);
    bool batched_io = false;
    uint64_t handshake_retries = 3;
    Duration handshake_timeout = Duration::from_secs(5);
    uint16_t num_shards = 1;

    QelAdapterConfig() = default;
    QelAdapterConfig(const QelAdapterConfig&) = default;
    QelAdapterConfig& operator=(const QelAdapterConfig&) = default;
    QelAdapterConfig(QelAdapterConfig&&) = default;
    QelAdapterConfig& operator=(QelAdapterConfig&&) = default;
    ~QelAdapterConfig();
};

// Which adapter a bus builds. The mesh settings are large, so they are held by pointer.
struct NoAdapter {
    friend constexpr bool operator==(const NoAdapter&, const NoAdapter&) = default;
};
using AdapterConfig = std::variant<NoAdapter, RedisAdapterConfig, std::shared_ptr<const QelAdapterConfig>>;

struct BatchConfig {
    uint64_t min_size = 1000;
    uint64_t max_size = 10000;
    Duration max_delay = Duration::from_millis(10);
    Duration velocity_window = Duration::from_millis(100);
    bool adaptive = true;
};

struct ScalingPolicy {
    uint16_t min_shards = 1;
    uint16_t max_shards = 1;
    Duration cooldown = Duration::from_secs(1);
    Duration scale_down_delay = Duration::from_secs(10);
    Duration metrics_window = Duration::from_millis(100);
    double fill_ratio_threshold = 0.7;
    double underutilized_threshold = 0.1;

    // The default policy for a bus of `num_shards` shards (max_shards = num_shards).
    static ScalingPolicy default_for(uint16_t num_shards);
    Result<void, std::string> validate() const;
};

struct EventBusConfig {
    uint16_t num_shards = 1;
    uint64_t ring_buffer_capacity = 1048576;
    BackpressureMode backpressure_mode = BackpressureMode::drop_oldest();
    AdapterConfig adapter = NoAdapter{};
    Duration adapter_timeout = Duration::from_secs(30);
    uint32_t adapter_max_retries = 0;
    BatchConfig batching;
    std::optional<ScalingPolicy> scaling;
    std::optional<std::filesystem::path> producer_nonce_path;

    // Every default, with the shard count taken from the processor count. Not validated.
    static EventBusConfig default_config();
    // Success or the text of the first failing rule.
    Result<void, std::string> validate() const;
};

// The processor count rule of the default shard count: logical processors, capped at 65535, 1 when
// the system reports none.
uint16_t default_num_shards() noexcept;

// Fills a configuration field by field; unset fields take their defaults in build().
class EventBusConfigBuilder {
public:
    EventBusConfigBuilder() = default;

    EventBusConfigBuilder& num_shards(uint16_t v) {
        num_shards_ = v;
        return *this;
    }
    EventBusConfigBuilder& ring_buffer_capacity(uint64_t v) {
        ring_buffer_capacity_ = v;
        return *this;
    }
    EventBusConfigBuilder& backpressure_mode(BackpressureMode v) {
        backpressure_mode_ = v;
        return *this;
    }
    // The last adapter choice wins; the one it replaces is released.
    EventBusConfigBuilder& adapter(AdapterConfig v);
    EventBusConfigBuilder& adapter(NoAdapter);
    EventBusConfigBuilder& adapter(RedisAdapterConfig v);
    EventBusConfigBuilder& adapter(std::shared_ptr<const QelAdapterConfig> v);
    EventBusConfigBuilder& adapter_timeout(Duration v) {
        adapter_timeout_ = v;
        return *this;
    }
    EventBusConfigBuilder& adapter_max_retries(uint32_t v) {
        adapter_max_retries_ = v;
        return *this;
    }
    EventBusConfigBuilder& batching(BatchConfig v) {
        batching_ = v;
        return *this;
    }
    EventBusConfigBuilder& scaling(ScalingPolicy v) {
        scaling_ = Scaling::Given;
        policy_ = v;
        return *this;
    }
    EventBusConfigBuilder& default_scaling() {
        scaling_ = Scaling::Default;
        return *this;
    }
    EventBusConfigBuilder& disable_scaling() {
        scaling_ = Scaling::Disabled;
        return *this;
    }
    EventBusConfigBuilder& producer_nonce_path(std::filesystem::path v) {
        producer_nonce_path_ = std::move(v);
        return *this;
    }

    // The configuration with defaults filled in, or the first validation failure's text.
    // Consumes the builder's values.
    Result<EventBusConfig, std::string> build();

private:
    enum class Scaling { Unset, Default, Disabled, Given };
    std::optional<uint16_t> num_shards_;
    std::optional<uint64_t> ring_buffer_capacity_;
    std::optional<BackpressureMode> backpressure_mode_;
    std::optional<AdapterConfig> adapter_;
    std::optional<Duration> adapter_timeout_;
    std::optional<uint32_t> adapter_max_retries_;
    std::optional<BatchConfig> batching_;
    Scaling scaling_ = Scaling::Unset;
    ScalingPolicy policy_;
    std::optional<std::filesystem::path> producer_nonce_path_;
};

}  // namespace qel::bus
