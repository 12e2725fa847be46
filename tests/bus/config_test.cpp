#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "bus/adapter/factory.hpp"
#include "bus/config.hpp"

namespace qel::bus {
namespace {

TEST(EventBusConfig, DefaultsValidateAndFollowTheShardCount) {
    const auto d = EventBusConfig::default_config();
    EXPECT_TRUE(d.validate());
    EXPECT_EQ(d.num_shards, default_num_shards());
    ASSERT_TRUE(d.scaling);
    EXPECT_EQ(d.scaling->max_shards, d.num_shards);
    EXPECT_EQ(d.ring_buffer_capacity, 1048576u);
    EXPECT_EQ(d.backpressure_mode, BackpressureMode::drop_oldest());
    EXPECT_TRUE(std::holds_alternative<NoAdapter>(d.adapter));
    EXPECT_EQ(d.adapter_timeout, Duration::from_secs(30));
    EXPECT_EQ(d.adapter_max_retries, 0u);
    EXPECT_EQ(d.batching.min_size, 1000u);
    EXPECT_EQ(d.batching.max_size, 10000u);
    EXPECT_EQ(d.batching.max_delay, Duration::from_millis(10));
    EXPECT_FALSE(d.producer_nonce_path);

    auto empty = EventBusConfigBuilder().build();
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->num_shards, default_num_shards());

    auto three = EventBusConfigBuilder().num_shards(3).build();
    ASSERT_TRUE(three && three->scaling);
    EXPECT_EQ(three->scaling->min_shards, 1);
    EXPECT_EQ(three->scaling->max_shards, 3);

    // Disabled scaling: no policy, so a broken policy given earlier plays no part.
    ScalingPolicy broken;
    broken.cooldown = Duration{};
    auto off = EventBusConfigBuilder().num_shards(3).scaling(broken).disable_scaling().build();
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->scaling);
}

struct Case {
    const char* name;
    std::function<void(EventBusConfigBuilder&)> set;
    const char* error;  // nullptr: valid
};

TEST(EventBusConfig, ValidationTable) {
    auto policy = [](auto f) {
        ScalingPolicy p = ScalingPolicy::default_for(4);
        f(p);
        return p;
    };
    auto batching = [](auto f) {
        BatchConfig b;
        f(b);
        return b;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases =
        {
            {"zero shards beats bad capacity", [](auto& b) { b.num_shards(0).ring_buffer_capacity(1000); },
             "num_shards must be > 0"},
            {"capacity 0", [](auto& b) { b.ring_buffer_capacity(0); }, "ring_buffer_capacity must be a power of 2"},
            {"capacity 1000", [](auto& b) { b.ring_buffer_capacity(1000); },
             "ring_buffer_capacity must be a power of 2"},
            {"capacity 512", [](auto& b) { b.ring_buffer_capacity(512); }, "ring_buffer_capacity must be >= 1024"},
            {"capacity 1024", [](auto& b) { b.ring_buffer_capacity(1024); }, nullptr},
            {"zero adapter timeout", [](auto& b) { b.adapter_timeout(Duration{}); }, "adapter_timeout must be > 0"},
            {"sample rate 0", [](auto& b) { b.backpressure_mode(BackpressureMode::sample(0)); },
             "BackpressureMode::Sample.rate must be > 0"},
            {"sample rate 1", [](auto& b) { b.backpressure_mode(BackpressureMode::sample(1)); }, nullptr},
            {"min_size 0", [&](auto& b) { b.batching(batching([](auto& c) { c.min_size = 0; })); },
             "min_size must be > 0"},
            {"max below min beats hostile",
             [&](auto& b) {
        b.batching(batching([](auto& c) {
            c.min_size = 2000000;
            c.max_size = 1000001;
        }));
             },
             "max_size must be >= min_size"},
            {"max_size 1000000", [&](auto& b) { b.batching(batching([](auto& c) { c.max_size = 1000000; })); },
             nullptr},
            {"max_size 1000001", [&](auto& b) { b.batching(batching([](auto& c) { c.max_size = 1000001; })); },
             "max_size must be <= 1000000 (hostile-config guard against `current_batch_size * 3 + target` overflow in "
             "adaptive batching)"},
            {"zero max_delay", [&](auto& b) { b.batching(batching([](auto& c) { c.max_delay = Duration{}; })); },
             "max_delay must be > 0"},
            {"zero window, adaptive",
             [&](auto& b) {
        b.batching(batching([](auto& c) { c.velocity_window = Duration{}; }));
             },
             "velocity_window must be > 0 when adaptive batching is enabled"},
                            {"zero window, not adaptive",
                             [&](auto& b) {
        b.batching(batching([](auto& c) {
            c.velocity_window = Duration{};
            c.adaptive = false;
        }));
                             },
                             nullptr},
        {"fill 1.0", [&](auto& b) { b.scaling(policy([](auto& p) { p.fill_ratio_threshold = 1.0; })); }, nullptr},
        {"fill 0.0", [&](auto& b) { b.scaling(policy([](auto& p) { p.fill_ratio_threshold = 0.0; })); },
         "scaling policy: fill_ratio_threshold must be in (0.0, 1.0]"},
        {"fill NaN", [&](auto& b) { b.scaling(policy([&](auto& p) { p.fill_ratio_threshold = nan; })); },
         "scaling policy: fill_ratio_threshold must be finite (NaN/±inf rejected)"},
        {"under inf",
         [&](auto& b) {
        b.scaling(policy([](auto& p) { p.underutilized_threshold = std::numeric_limits<double>::infinity(); }));
         },
         "scaling policy: underutilized_threshold must be finite (NaN/±inf rejected)"},
        {"under 0.0", [&](auto& b) { b.scaling(policy([](auto& p) { p.underutilized_threshold = 0.0; })); }, nullptr},
        {"under 1.0", [&](auto& b) { b.scaling(policy([](auto& p) { p.underutilized_threshold = 1.0; })); }, nullptr},
        {"under 1.5", [&](auto& b) { b.scaling(policy([](auto& p) { p.underutilized_threshold = 1.5; })); },
         "scaling policy: underutilized_threshold must be in [0.0, 1.0]"},
        {"min_shards 0", [&](auto& b) { b.scaling(policy([](auto& p) { p.min_shards = 0; })); },
         "scaling policy: min_shards must be > 0"},
        {"max below min shards",
         [&](auto& b) {
        b.scaling(policy([](auto& p) {
            p.min_shards = 5;
            p.max_shards = 4;
        }));
         },
         "scaling policy: max_shards must be >= min_shards"},
        {"zero cooldown", [&](auto& b) { b.scaling(policy([](auto& p) { p.cooldown = Duration{}; })); },
         "scaling policy: cooldown must be > 0"},
        {"zero metrics window", [&](auto& b) { b.scaling(policy([](auto& p) { p.metrics_window = Duration{}; })); },
         "scaling policy: metrics_window must be > 0"},
        {"zero scale-down delay", [&](auto& b) { b.scaling(policy([](auto& p) { p.scale_down_delay = Duration{}; })); },
         "scaling policy: scale_down_delay must be > 0"},
        {"redis empty url", [](auto& b) { b.adapter(RedisAdapterConfig::for_url("")); },
         "redis adapter: redis url must be non-empty"},
        {"redis pipeline 0",
         [](auto& b) {
        auto r = RedisAdapterConfig::for_url("redis://127.0.0.1");
        r.pipeline_size = 0;
        b.adapter(r);
         },
         "redis adapter: redis pipeline_size must be > 0"},
        {"redis timeouts",
         [](auto& b) {
        auto r = RedisAdapterConfig::for_url("redis://127.0.0.1");
        r.command_timeout = Duration{};
        b.adapter(r);
         },
         "redis adapter: redis command_timeout must be > 0"},
        {"second adapter choice wins", [](auto& b) { b.adapter(RedisAdapterConfig::for_url("")).adapter(NoAdapter{}); },
         nullptr},
        };
    for (const auto& c : cases) {
        EventBusConfigBuilder b;
        b.num_shards(2);
        c.set(b);
        auto r = std::move(b).build();
        if (c.error == nullptr) {
            EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
    }
}

TEST(QelAdapterSettings, ChecksInOrderWithExactTexts) {
    auto base = [] {
        QelAdapterConfig c;
        c.peer_static_pubkey = std::array<uint8_t, 32>{};
        c.heartbeat_interval = Duration::from_millis(10);
        c.session_timeout = Duration::from_secs(1);
        return c;
    };
    EXPECT_TRUE(check_qel_adapter_settings(base()));

    struct QCase {
        std::function<void(QelAdapterConfig&)> set;
        std::string error;
    };
    const std::vector<QCase> cases = {
        {[](auto& c) { c.peer_static_pubkey.reset(); }, "initiator requires peer_static_pubkey"},
        {[](auto& c) { c.role = QelAdapterConfig::Role::Responder; }, "responder requires static_keypair"},
        {[](auto& c) { c.num_shards = 0; }, "num_shards must be > 0"},
        {[](auto& c) { c.packet_pool_size = 0; }, "packet_pool_size must be > 0"},
        {[](auto& c) { c.packet_pool_size = 16385; }, "packet_pool_size 16385 exceeds upper bound 16384"},
        {[](auto& c) { c.handshake_retries = 1025; }, "handshake_retries 1025 exceeds upper bound 1024"},
        {[](auto& c) { c.heartbeat_interval = Duration{}; }, "heartbeat_interval must be > 0"},
        {[](auto& c) { c.heartbeat_interval = Duration::from_millis(5); },
         "heartbeat_interval 5ms is below the 10ms minimum"},
        {[](auto& c) { c.heartbeat_interval = Duration::from_micros(2500); },
         "heartbeat_interval 2.5ms is below the 10ms minimum"},
        {[](auto& c) { c.heartbeat_interval = Duration::from_micros(750); },
         "heartbeat_interval 750µs is below the 10ms minimum"},
        {[](auto& c) { c.session_timeout = Duration{}; }, "session_timeout must be > 0"},
        {[](auto& c) { c.session_timeout = Duration::from_millis(10); },
         "session_timeout must be > heartbeat_interval"},
    };
    for (const auto& c : cases) {
        auto cfg = base();
        c.set(cfg);
        auto r = check_qel_adapter_settings(cfg);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }

    // Building the adapter reports the check as a Fatal "invalid config: ..." error.
    auto cfg = base();
    cfg.heartbeat_interval = Duration::from_millis(5);
    auto built = build_adapter(std::make_shared<const QelAdapterConfig>(cfg));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().to_string(),
              "fatal error: invalid config: heartbeat_interval 5ms is below the 10ms minimum");
}

TEST(AdapterError, RendersEachKind) {
    EXPECT_EQ(AdapterError::transient("x").to_string(), "transient error: x");
    EXPECT_EQ(AdapterError::fatal("adapter init timed out").to_string(), "fatal error: adapter init timed out");
    EXPECT_EQ(AdapterError::backpressure().to_string(), "backend backpressure");
    EXPECT_EQ(AdapterError::connection("refused").to_string(), "connection error: refused");
    EXPECT_EQ(AdapterError::shut_down().to_string(), "adapter is shut down");
    EXPECT_EQ(AdapterError::serialization("bad").to_string(), "serialization error: bad");
}

}  // namespace
}  // namespace qel::bus
