#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zere/node/config.hpp"
#include "zere/node/routing.hpp"

namespace qel::zere::node {
namespace {

const std::string kPsk(64, 'a');

std::string with(const std::string& members) {
    return R"({"bind_addr":"127.0.0.1:0","psk_hex":")" + kPsk + "\"" + (members.empty() ? "" : "," + members) + "}";
}

TEST(NodeConfig, DefaultsHoldEveryDocumentedValue) {
    std::array<uint8_t, 32> psk{};
    psk.fill(7);
    auto c = ZereNodeConfig::defaults(SocketAddr::loopback_v4(0), psk);
    EXPECT_EQ(c.psk, psk);
    EXPECT_EQ(c.heartbeat_interval, Duration::from_secs(5));
    EXPECT_EQ(c.session_timeout, Duration::from_secs(30));
    EXPECT_EQ(c.num_shards, 4);
    EXPECT_EQ(c.packet_pool_size, 64u);
    EXPECT_EQ(c.handshake_retries, 3u);
    EXPECT_EQ(c.recv_buffer_size, 262144u);
    EXPECT_EQ(c.send_buffer_size, 262144u);
    EXPECT_EQ(c.router_queue_capacity, 1024u);
    EXPECT_EQ(c.router_stream_quota, 16u);
    EXPECT_EQ(c.maintenance_duration, Duration::from_secs(300));
    EXPECT_EQ(c.capability_gc_interval, Duration::from_secs(60));
    EXPECT_EQ(c.admission_replay.max_entries, 65536u);
    EXPECT_EQ(c.admission_replay.owner_reserved_entries, 16384u);
    EXPECT_EQ(c.admission_rate_limit.burst, 64u);
    EXPECT_EQ(c.admission_rate_limit.refill_per_sec, 8u);
    EXPECT_EQ(c.nat_reclassify_interval, Duration::from_secs(150));
    EXPECT_EQ(c.reannounce_spacing, (Duration{0, 100'000'000}));
    EXPECT_EQ(c.session_refresh_interval, (Duration{0, 250'000'000}));
    EXPECT_EQ(c.sensing_admission_interval, (Duration{0, 50'000'000}));
    EXPECT_EQ(c.membership_failure_threshold, 16);
    EXPECT_TRUE(c.require_signed_capabilities);
    EXPECT_TRUE(c.auto_direct_upgrade);
    EXPECT_TRUE(c.sender_task_flag);
    EXPECT_TRUE(c.sensing_send_on_peer_failure);
    EXPECT_FALSE(c.emit_owner_cert);
    EXPECT_FALSE(c.identity_from_seed);
    EXPECT_EQ(c.aux_count, 3);
    EXPECT_EQ(c.sensing_lapse_multiplier, 3u);
    EXPECT_FALSE(c.node_authority_dir || c.reflex_override || c.subnet_attachment || c.subnet_policy ||
                 c.subnet_control_channel);
}

TEST(NodeConfig, DurationsFromMillisecondsAndRouteMaxAge) {
    EXPECT_EQ(Duration::from_millis(1500), (Duration{1, 500'000'000}));
    EXPECT_EQ(route_max_age_ns(Duration::from_secs(30)), 90'000'000'000ULL);
    // Three times a value that still fits, and values whose product or sum does not.
    EXPECT_EQ(route_max_age_ns(Duration::from_nanos(UINT64_MAX / 3)), UINT64_MAX / 3 * 3);
    EXPECT_EQ(route_max_age_ns(Duration::from_nanos(UINT64_MAX / 3 + 1)), UINT64_MAX);
    EXPECT_EQ(route_max_age_ns(Duration::max()), UINT64_MAX);
    EXPECT_EQ(route_max_age_ns(Duration{UINT64_MAX / 1'000'000'000ULL, 999'999'999}), UINT64_MAX);
}

TEST(NodeConfig, JsonObjectWithOnlyTheRequiredKeysGivesTheDefaults) {
    auto in = ZereNodeConfig::from_json(with(""));
    ASSERT_TRUE(in) << in.error().message;
    const auto& c = in->config;
    EXPECT_EQ(c.bind_addr, SocketAddr::loopback_v4(0));
    std::array<uint8_t, 32> psk;
    psk.fill(0xaa);
    EXPECT_EQ(c.psk, psk);
    EXPECT_EQ(c.heartbeat_interval, Duration::from_secs(5));
    EXPECT_EQ(c.session_timeout, Duration::from_secs(30));
    EXPECT_EQ(c.num_shards, 4);
    EXPECT_TRUE(c.auto_direct_upgrade);
    EXPECT_FALSE(c.identity_from_seed);
    EXPECT_FALSE(in->identity_seed);
}

TEST(NodeConfig, JsonKeysSetTheirFields) {
    const std::string seed = "0102030405060708090a0b0c0d0e0f101112131415161718191A1B1C1D1E1F20";
    auto in = ZereNodeConfig::from_json(
        R"({"bind_addr":"[::1]:7000","psk_hex":")" + std::string(64, 'F') +
        R"(","heartbeat_ms":1500,"session_timeout_ms":45001,"num_shards":0,"capability_gc_interval_ms":0,
            "require_signed_capabilities":false,"identity_seed_hex":")" +
        seed +
        R"(","reflex_override":"203.0.113.9:4000","try_port_mapping":true,"auto_direct_upgrade":false,
            "unknown":{"deep":[1,2,{"x":null}]},"unknown":1,"heartbeat_ms_extra":"x"})");
    ASSERT_TRUE(in) << in.error().message;
    const auto& c = in->config;
    EXPECT_TRUE(c.bind_addr.is_v6());
    EXPECT_EQ(c.bind_addr.port(), 7000);
    EXPECT_EQ(c.psk[0], 0xff);
    EXPECT_EQ(c.heartbeat_interval, (Duration{1, 500'000'000}));
    EXPECT_EQ(c.session_timeout, (Duration{45, 1'000'000}));
    EXPECT_EQ(c.num_shards, 0);
    EXPECT_TRUE(c.capability_gc_interval.is_zero());
    EXPECT_FALSE(c.require_signed_capabilities);
    EXPECT_FALSE(c.auto_direct_upgrade);
    ASSERT_TRUE(c.reflex_override);
    EXPECT_EQ(c.reflex_override->to_string(), "203.0.113.9:4000");
    EXPECT_TRUE(c.identity_from_seed);
    ASSERT_TRUE(in->identity_seed);
    EXPECT_EQ((*in->identity_seed)[0], 1);
    EXPECT_EQ((*in->identity_seed)[31], 0x20);
}

TEST(NodeConfig, JsonRefusals) {
    using K = ConfigError::Kind;
    struct Case {
        std::string text;
        K kind;
    };
    const std::vector<Case> cases = {
        {R"({"bind_addr":"127.0.0.1:0"})", K::Read},                 // psk missing
        {R"({"bind_addr":"127.0.0.1:0","psk_hex":null})", K::Read},  // psk null
        {R"({"psk_hex":")" + kPsk + "\"}", K::Read},                 // bind_addr missing
        {with(R"("heartbeat_ms":0)"), K::Read},
        {with(R"("session_timeout_ms":0)"), K::Read},
        {with(R"("heartbeat_ms":"5")"), K::Read},
        {with(R"("num_shards":65536)"), K::Read},
        {with(R"("num_shards":-1)"), K::Read},
        {with(R"("num_shards":4.0)"), K::Read},
        {with(R"("heartbeat_ms":1e3)"), K::Read},
        {with(R"("heartbeat_ms":5,"heartbeat_ms":6)"), K::Read},  // a known key twice
        {with(R"("try_port_mapping":null)"), K::Read},
        {with("") + " x", K::Read},
        {"", K::Read},
        {"  \n ", K::Read},
        {"[]", K::Read},
        {R"({"bind_addr":"localhost:80","psk_hex":")" + kPsk + "\"}", K::Invalid},  // no name lookup
        {R"({"bind_addr":"127.0.0.1:0","psk_hex":")" + std::string(62, 'a') + "\"}", K::Invalid},
        {R"({"bind_addr":"127.0.0.1:0","psk_hex":")" + std::string(66, 'a') + "\"}", K::Invalid},
        {R"({"bind_addr":"127.0.0.1:0","psk_hex":")" + std::string(63, 'a') + "\"}", K::Invalid},
        {R"({"bind_addr":"127.0.0.1:0","psk_hex":")" + std::string(63, 'a') + "g\"}", K::Invalid},
        // The key is checked before the zero heartbeat.
        {R"({"bind_addr":"127.0.0.1:0","heartbeat_ms":0,"psk_hex":"zz"})", K::Invalid},
        {with(R"("identity_seed_hex":"abcd")"), K::Invalid},
        {with(R"("reflex_override":"nowhere")"), K::Invalid},
        {with(R"("subnet":[])"), K::Invalid},
    };
    for (const auto& c : cases) {
        auto r = ZereNodeConfig::from_json(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind, c.kind) << c.text << " -> " << r.error().message;
        EXPECT_FALSE(r.error().message.empty());
    }
    // Null counts as absent for the optional keys.
    auto r = ZereNodeConfig::from_json(with(R"("heartbeat_ms":null,"subnet":null,"reflex_override":null)"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->config.heartbeat_interval, Duration::from_secs(5));
}

TEST(NodeConfig, SubnetAuthorityKeys) {
    const std::string lower(64, 'a'), upper(64, 'A');
    auto a = parse_subnet_authority(lower, {upper, lower}, 3600);
    ASSERT_TRUE(a);
    auto b = parse_subnet_authority(upper, {lower, upper}, 3600);
    ASSERT_TRUE(b);
    EXPECT_EQ(a->authority, b->authority);
    EXPECT_EQ(a->roots.size(), 2u);
    EXPECT_EQ(a->maximum_grant_lifetime_secs, 3600u);
    EXPECT_TRUE(parse_subnet_authority(lower, {}, 0));  // an empty root list is judged later
    for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
        auto r = parse_subnet_authority(bad, {}, 0);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "subnet:invalid_id_hex");
        auto root = parse_subnet_authority(lower, {lower, bad}, 0);
        ASSERT_FALSE(root);
        EXPECT_EQ(root.error().message, "subnet:invalid_id_hex");
    }
}

}  // namespace
}  // namespace qel::zere::node
