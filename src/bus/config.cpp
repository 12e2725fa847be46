#include "bus/config.hpp"

#include <cmath>
#include <limits>
#include <thread>

#include "base/secure.hpp"

namespace qel::bus {

std::chrono::nanoseconds Duration::to_chrono() const noexcept {
    constexpr auto max = std::numeric_limits<std::chrono::nanoseconds::rep>::max();
    const unsigned __int128 total = total_nanos();
    if (total > static_cast<unsigned __int128>(max)) return std::chrono::nanoseconds(max);
    return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(total));
}

QelAdapterConfig::StaticKeypair::~StaticKeypair() { secure_zero(secret.data(), secret.size()); }

QelAdapterConfig::~QelAdapterConfig() { secure_zero(psk.data(), psk.size()); }

RedisAdapterConfig RedisAdapterConfig::for_url(std::string url) {
    RedisAdapterConfig c;
    c.url = std::move(url);
    return c;
}

RedisAdapterConfig RedisAdapterConfig::with_prefix(std::string p) && {
    prefix = std::move(p);
    return std::move(*this);
}

Result<void, std::string> RedisAdapterConfig::validate() const {
    if (url.empty()) return std::unexpected(std::string("redis url must be non-empty"));
    if (pipeline_size == 0) return std::unexpected(std::string("redis pipeline_size must be > 0"));
    if (connect_timeout.is_zero()) return std::unexpected(std::string("redis connect_timeout must be > 0"));
    if (command_timeout.is_zero()) return std::unexpected(std::string("redis command_timeout must be > 0"));
    return {};
}

ScalingPolicy ScalingPolicy::default_for(uint16_t num_shards) {
    ScalingPolicy p;
    p.max_shards = num_shards;
    return p;
}

Result<void, std::string> ScalingPolicy::validate() const {
    auto fail = [](const char* t) { return std::unexpected(std::string(t)); };
    if (!std::isfinite(fill_ratio_threshold)) return fail("fill_ratio_threshold must be finite (NaN/±inf rejected)");
    if (!(fill_ratio_threshold > 0.0) || fill_ratio_threshold > 1.0)
        return fail("fill_ratio_threshold must be in (0.0, 1.0]");
    if (!std::isfinite(underutilized_threshold))
        return fail("underutilized_threshold must be finite (NaN/±inf rejected)");
    if (underutilized_threshold < 0.0 || underutilized_threshold > 1.0)
        return fail("underutilized_threshold must be in [0.0, 1.0]");
    if (min_shards == 0) return fail("min_shards must be > 0");
    if (max_shards < min_shards) return fail("max_shards must be >= min_shards");
    if (cooldown.is_zero()) return fail("cooldown must be > 0");
    if (metrics_window.is_zero()) return fail("metrics_window must be > 0");
    if (scale_down_delay.is_zero()) return fail("scale_down_delay must be > 0");
    return {};
}

uint16_t default_num_shards() noexcept {
    const unsigned n = std::thread::hardware_concurrency();
    if (n == 0) return 1;
    return n > 65535 ? uint16_t{65535} : static_cast<uint16_t>(n);
}

EventBusConfig EventBusConfig::default_config() {
    EventBusConfig c;
    c.num_shards = default_num_shards();
    c.scaling = ScalingPolicy::default_for(c.num_shards);
    return c;
}

Result<void, std::string> EventBusConfig::validate() const {
    auto fail = [](std::string t) { return std::unexpected(std::move(t)); };
    if (num_shards == 0) return fail("num_shards must be > 0");
    if (ring_buffer_capacity == 0 || (ring_buffer_capacity & (ring_buffer_capacity - 1)) != 0)
        return fail("ring_buffer_capacity must be a power of 2");
    if (ring_buffer_capacity < 1024) return fail("ring_buffer_capacity must be >= 1024");
    if (adapter_timeout.is_zero()) return fail("adapter_timeout must be > 0");
    if (backpressure_mode.kind == BackpressureMode::Kind::Sample && backpressure_mode.rate == 0)
        return fail("BackpressureMode::Sample.rate must be > 0");
    if (batching.min_size == 0) return fail("min_size must be > 0");
    if (batching.max_size < batching.min_size) return fail("max_size must be >= min_size");
    if (batching.max_size > 1000000)
        return fail(
            "max_size must be <= 1000000 (hostile-config guard against `current_batch_size * 3 + target` "
            "overflow in adaptive batching)");
    if (batching.max_delay.is_zero()) return fail("max_delay must be > 0");
    if (batching.adaptive && batching.velocity_window.is_zero())
        return fail("velocity_window must be > 0 when adaptive batching is enabled");
    if (scaling) {
        if (auto r = scaling->validate(); !r) return fail("scaling policy: " + r.error());
    }
    if (const auto* redis = std::get_if<RedisAdapterConfig>(&adapter)) {
        if (auto r = redis->validate(); !r) return fail("redis adapter: " + r.error());
    }
    return {};
}

EventBusConfigBuilder& EventBusConfigBuilder::adapter(AdapterConfig v) {
    adapter_ = std::move(v);
    return *this;
}
EventBusConfigBuilder& EventBusConfigBuilder::adapter(NoAdapter) {
    adapter_.emplace(std::in_place_type<NoAdapter>);
    return *this;
}
EventBusConfigBuilder& EventBusConfigBuilder::adapter(RedisAdapterConfig v) {
    adapter_.emplace(std::in_place_type<RedisAdapterConfig>, std::move(v));
    return *this;
}
EventBusConfigBuilder& EventBusConfigBuilder::adapter(std::shared_ptr<const QelAdapterConfig> v) {
    adapter_.emplace(std::in_place_type<std::shared_ptr<const QelAdapterConfig>>, std::move(v));
    return *this;
}

Result<EventBusConfig, std::string> EventBusConfigBuilder::build() {
    EventBusConfig c;
    c.num_shards = num_shards_ ? *num_shards_ : default_num_shards();
    switch (scaling_) {
        case Scaling::Unset:
        case Scaling::Default: c.scaling = ScalingPolicy::default_for(c.num_shards); break;
        case Scaling::Disabled: c.scaling.reset(); break;
        case Scaling::Given: c.scaling = policy_; break;
    }
    if (ring_buffer_capacity_) c.ring_buffer_capacity = *ring_buffer_capacity_;
    if (backpressure_mode_) c.backpressure_mode = *backpressure_mode_;
    if (adapter_) c.adapter = std::move(*adapter_);
    if (adapter_timeout_) c.adapter_timeout = *adapter_timeout_;
    if (adapter_max_retries_) c.adapter_max_retries = *adapter_max_retries_;
    if (batching_) c.batching = *batching_;
    if (producer_nonce_path_) c.producer_nonce_path = std::move(*producer_nonce_path_);
    if (auto r = c.validate(); !r) return std::unexpected(std::move(r.error()));
    return c;
}

}  // namespace qel::bus
