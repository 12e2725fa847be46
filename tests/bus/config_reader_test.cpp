// What the bus configuration reader takes from a JSON document, checked on the settings themselves
// (qel_init, which hands its text here, can only say NULL or not).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "bus/config_reader.hpp"

namespace qel::bus {
namespace {

const std::string kZeros(64, '0');
const std::string kOnes(64, '1');

Result<BusSettings, std::string> read(const std::string& text) {
    auto doc = json_parse_strict(text);
    EXPECT_TRUE(doc) << text;
    return read_bus_settings(*doc);
}

std::string qel_section(const std::string& extra) {
    return "{\"qel\": {\"bind_addr\": \"127.0.0.1:7000\", \"peer_addr\": \"[::1]:7001\", \"psk\": \"" + kZeros +
           "\", \"peer_public_key\": \"" + kOnes + "\"" + extra + "}}";
}

TEST(BusConfig, TopLevelKeys) {
    auto s = read(
        "{\"num_shards\": 2, \"ring_buffer_capacity\": 4096, \"backpressure_mode\": {\"sample\": {\"rate\": 10}}}");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->num_shards, 2);
    EXPECT_EQ(s->ring_buffer_capacity, 4096u);
    EXPECT_EQ(s->backpressure_mode, BackpressureMode::sample(10));

    auto ignored = read("{\"num_shards\": \"4\", \"ring_buffer_capacity\": 4.0, \"redis\": {\"prefix\": \"x\"}}");
    ASSERT_TRUE(ignored);
    EXPECT_FALSE(ignored->num_shards || ignored->ring_buffer_capacity || ignored->redis);

    EXPECT_EQ(read("{\"backpressure_mode\": \"fail_producer\"}")->backpressure_mode, BackpressureMode::fail_producer());
    EXPECT_FALSE(read("{\"num_shards\": 65536}"));
    EXPECT_FALSE(read("{\"backpressure_mode\": {\"Sample\": 10}}"));
}

TEST(BusConfig, RedisSection) {
    auto s = read(
        "{\"redis\": {\"url\": \"redis://h:1\", \"prefix\": \"p\", \"max_stream_len\": 50, \"pipeline_size\": 9}}");
    ASSERT_TRUE(s && s->redis);
    EXPECT_EQ(s->redis->url, "redis://h:1");
    EXPECT_EQ(s->redis->prefix, "p");
    EXPECT_EQ(s->redis->max_stream_len, 50u);
    EXPECT_EQ(s->redis->pipeline_size, 9u);

    auto d = read("{\"redis\": {\"url\": \"redis://h:1\", \"prefix\": 1, \"max_stream_len\": -1}}");
    ASSERT_TRUE(d && d->redis);
    EXPECT_EQ(d->redis->prefix, "qel");
    EXPECT_FALSE(d->redis->max_stream_len);
    EXPECT_EQ(d->redis->pipeline_size, 1000u);
    EXPECT_EQ(d->redis->command_timeout, Duration::from_secs(1));

    // An empty URL is read here and refused when the configuration is built.
    auto empty = read("{\"redis\": {\"url\": \"\"}}");
    ASSERT_TRUE(empty && empty->redis);
    EXPECT_FALSE(build_bus_config(std::move(*empty)));
}

TEST(BusConfig, QelSectionDefaultsAndRoles) {
    auto s = read(qel_section(""));
    ASSERT_TRUE(s && s->qel);
    const QelAdapterConfig& c = *s->qel;
    EXPECT_EQ(c.bind_addr, "127.0.0.1:7000");
    EXPECT_EQ(c.peer_addr, "[::1]:7001");
    EXPECT_EQ(c.role, QelAdapterConfig::Role::Initiator);
    ASSERT_TRUE(c.peer_static_pubkey);
    EXPECT_EQ((*c.peer_static_pubkey)[0], 0x11);
    EXPECT_FALSE(c.static_keypair);
    EXPECT_EQ(c.reliability, QelAdapterConfig::Reliability::None);
    EXPECT_EQ(c.packet_pool_size, 64u);
    EXPECT_EQ(c.heartbeat_interval, Duration::from_secs(5));
    EXPECT_EQ(c.session_timeout, Duration::from_secs(30));
    EXPECT_FALSE(c.batched_io);
    EXPECT_EQ(c.handshake_retries, 3u);
    EXPECT_EQ(c.handshake_timeout, Duration::from_secs(5));
    EXPECT_EQ(c.num_shards, 1);

    auto t =
        read(qel_section(", \"reliability\": \"full\", \"packet_pool_size\": 8, \"heartbeat_interval_ms\": 250, "
                         "\"session_timeout_ms\": 1500, \"batched_io\": true, \"role\": 7"));
    ASSERT_TRUE(t && t->qel);
    EXPECT_EQ(t->qel->reliability, QelAdapterConfig::Reliability::Full);
    EXPECT_EQ(t->qel->packet_pool_size, 8u);
    EXPECT_EQ(t->qel->heartbeat_interval, Duration::from_millis(250));
    EXPECT_EQ(t->qel->session_timeout, Duration::from_millis(1500));
    EXPECT_TRUE(t->qel->batched_io);
    EXPECT_EQ(t->qel->role, QelAdapterConfig::Role::Initiator);

    // A responder needs its own keys and ignores the peer's.
    auto r = read("{\"qel\": {\"bind_addr\": \"0.0.0.0:1\", \"peer_addr\": \"10.0.0.1:2\", \"psk\": \"" + kZeros +
                  "\", \"role\": \"responder\", \"peer_public_key\": \"zz\", \"secret_key\": \"" + kOnes +
                  "\", \"public_key\": \"" + std::string(64, 'A') + "\"}}");
    ASSERT_TRUE(r && r->qel);
    ASSERT_TRUE(r->qel->static_keypair);
    EXPECT_EQ(r->qel->static_keypair->secret[31], 0x11);
    EXPECT_EQ(r->qel->static_keypair->public_key[0], 0xAA);
    EXPECT_FALSE(r->qel->peer_static_pubkey);

    // Both sections: the encrypted-UDP adapter is the one built.
    auto both = read("{\"redis\": {\"url\": \"redis://h:1\"}, " + qel_section("").substr(1));
    ASSERT_TRUE(both);
    auto built = build_bus_config(std::move(*both));
    ASSERT_TRUE(built) << built.error();
    EXPECT_TRUE(std::holds_alternative<std::shared_ptr<const QelAdapterConfig>>(built->adapter));
}

TEST(BusConfig, QelSectionRefusals) {
    for (const std::string& text : {
             std::string("{\"qel\": {}}"),
             std::string("{\"qel\": null}"),
             std::string("{\"qel\": []}"),
             qel_section(", \"role\": \"leader\""),
             qel_section(", \"reliability\": \"FULL\""),
             qel_section(", \"heartbeat_interval_ms\": 0"),
             qel_section(", \"session_timeout_ms\": 0"),
             "{\"qel\": {\"bind_addr\": \"localhost:1\", \"peer_addr\": \"1.2.3.4:5\", \"psk\": \"" + kZeros +
                 "\", \"peer_public_key\": \"" + kOnes + "\"}}",
             "{\"qel\": {\"bind_addr\": \"1.2.3.4:5\", \"peer_addr\": \"1.2.3.4:5\", \"psk\": \"" + kZeros.substr(1) +
                 "\", \"peer_public_key\": \"" + kOnes + "\"}}",
             "{\"qel\": {\"bind_addr\": \"1.2.3.4:5\", \"peer_addr\": \"1.2.3.4:5\", \"psk\": \"" + kZeros + "00" +
                 "\", \"peer_public_key\": \"" + kOnes + "\"}}",
             "{\"qel\": {\"bind_addr\": \"1.2.3.4:5\", \"peer_addr\": \"1.2.3.4:5\", \"psk\": \"" + kZeros + "\"}}",
         })
        EXPECT_FALSE(read(text)) << text;
    // Range checks belong to the adapter build, not to this reader.
    EXPECT_TRUE(read(qel_section(", \"heartbeat_interval_ms\": 5")));
}

TEST(BusConfig, SocketAddresses) {
    for (const char* ok : {"127.0.0.1:0", "0.0.0.0:65535", "[::1]:80", "[fe80::1:2]:9"})
        EXPECT_TRUE(is_numeric_socket_address(ok)) << ok;
    for (const char* bad : {"127.0.0.1", "127.0.0.1:65536", "localhost:80", "::1:80", "[::1]80", "[::1]:", "1.2.3:4",
                            "01.2.3.4:5", "1.2.3.4:+5", "[127.0.0.1]:5", "1.2.3.4:123456"})
        EXPECT_FALSE(is_numeric_socket_address(bad)) << bad;
}

}  // namespace
}  // namespace qel::bus
