// The record reader of the C interface's JSON inputs, on the records that use it: the node
// configuration (with its subnet records) and the capability filter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/json_record.hpp"
#include "ffi/capability_json.hpp"
#include "zere/node/config.hpp"
#include "zere/node/subnet_policy.hpp"

namespace qel::ffi {
namespace {

using zere::node::config_from_json;
using zere::node::ConfigError;

const std::string kPsk(64, 'a');
const std::string kKeyA(64, 'b');
const std::string kKeyB(64, 'C');

std::string with(const std::string& members) {
    return R"({"bind_addr":"127.0.0.1:0","psk_hex":")" + kPsk + "\"" + (members.empty() ? "" : "," + members) + "}";
}

// 0 read, -3 reading failure, -110 refused value: the codes qel_zere_new reports.
int code_of(const std::string& text) {
    auto r = config_from_json(text);
    if (r) return 0;
    return r.error().kind == ConfigError::Kind::Read ? -3 : -110;
}

TEST(JsonRecord, StrictMembersModeKeepsRepeatedNames) {
    auto doc = json_parse_strict_members(R"({"a":1,"b":{"x":1,"x":2},"a":3})");
    ASSERT_TRUE(doc);
    ASSERT_EQ(doc->size(), 3u);
    EXPECT_EQ(doc->begin().value(), 1);
    EXPECT_EQ((*doc)["b"].size(), 2u);
    // The merging reader keeps the later one, as before.
    auto merged = json_parse_strict_ordered(R"({"a":1,"a":3})");
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->size(), 1u);
    EXPECT_EQ((*merged)["a"], 3);
    EXPECT_FALSE(json_parse_strict_members("{} x"));
}

TEST(JsonRecord, NodeConfigurationTable) {
    const std::string arr14 =
        "[\"127.0.0.1:0\",\"" + kPsk + "\",null,null,null,null,null,null,null,null,null,null,null,null";
    struct Case {
        std::string text;
        int code;
    };
    const std::vector<Case> cases = {
        {with(""), 0},
        {with(R"("heartbeat_ms":5,"heartbeat_ms":6)"), -3},
        {with(R"("subnet_policy":{"rules":[{"tag_prefix":"r:","level":1,"values":{"eu":1,"eu":2}}]})"), 0},
        {R"({"bind_addr":"127.0.0.1:0","psk_hex":null})", -3},
        {with(R"("reflex_override":null)"), 0},
        {with(R"("try_port_mapping":null)"), -3},
        {with(R"("try_port_mapping":true)"), 0},
        {with(R"("num_shards":65536)"), -3},
        {with(R"("num_shards":-1)"), -3},
        {with(R"("num_shards":4.0)"), -3},
        {with(R"("num_shards":"4")"), -3},
        {with(R"("heartbeat_ms":1e3)"), -3},
        {with(R"("num_shards":0,"capability_gc_interval_ms":0)"), 0},
        {with(R"("heartbeat_ms":0)"), -3},
        {with(R"("session_timeout_ms":0)"), -3},
        {R"({"bind_addr":"127.0.0.1:0","psk_hex":"zz","heartbeat_ms":0})", -110},
        {R"({"bind_addr":"127.0.0.1:0","psk_hex":"zz","subnet":[]})", -110},
        {with(R"("heartbeat_ms":0,"subnet":[])"), -3},
        {with(R"("unknown":{"deep":[1,{"x":null}],"deep":2},"unknown":[[]])"), 0},
        {arr14 + "]", 0},
        {arr14 + ",null,false,true]", 0},
        {"[\"127.0.0.1:0\",\"" + kPsk + "\",null,null,null,null,null,null,null,null,null,null,null]", -3},
        {arr14 + ",null,null,null,null]", -3},
        {arr14 + ",null,null]", -3},  // try_port_mapping null, also in the array form
        {"", -3},
        {"  \n\t", -3},
        {"{} x", -3},
        {with("") + " x", -3},
        {"[]", -3},
        {"\"text\"", -3},
        {R"({"bind_addr":"localhost:80","psk_hex":")" + kPsk + "\"}", -110},
        {R"({"bind_addr":"[::1]:7000","psk_hex":")" + kPsk + "\"}", 0},
        {R"({"bind_addr":"127.0.0.1:0","psk_hex":")" + std::string(62, 'a') + "\"}", -110},
        {R"({"bind_addr":"127.0.0.1:0","psk_hex":")" + std::string(66, 'a') + "\"}", -110},
        {R"({"bind_addr":"127.0.0.1:0","psk_hex":")" + std::string(63, 'a') + "\"}", -110},
        {R"({"bind_addr":"127.0.0.1:0","psk_hex":")" + std::string(64, 'F') + "\"}", 0},
        {with(R"("identity_seed_hex":"abcd")"), -110},
        // Subnet settings.
        {with(R"("subnet":[10,2])"), 0},
        {with(R"("subnet":[])"), -110},
        {with(R"("subnet":[1,2,3,4,5])"), -110},
        {with(R"("subnet":[256])"), -110},
        {with(R"("subnet_attachment":[256])"), -3},
        {with(R"("subnet_attachment":[])"), 0},
        {with(R"("subnet_attachment":[1,2,3,4,5])"), -110},
        {with(R"("subnet_policy":{})"), 0},
        {with(R"("subnet_policy":{"rules":null})"), -3},
        {with(R"("subnet_policy":{"rules":[{"tag_prefix":"r:","level":4}]})"), -110},
        {with(R"("subnet_policy":{"rules":[{"tag_prefix":"r:","level":3,"extra":1}]})"), 0},
        {with(R"("subnet_policy":{"rules":[{"tag_prefix":"r:","level":1,"values":{"a":0}}]})"), -110},
        {with(R"("subnet_policy":{"rules":[{"tag_prefix":"r:","level":1,"values":{"a":256}}]})"), -110},
        {with(R"("subnet_policy":{"rules":[{"level":1}]})"), -3},
        {with(R"("subnet_authorities":[{"authority_hex":")" + kKeyA + R"(","root_hexes":[")" + kKeyB +
              R"("],"maximum_grant_lifetime_secs":60}])"),
         0},
        {with(R"("subnet_authorities":[{"authority_hex":")" + kKeyA +
              R"(","root_hexes":[],"maximum_grant_lifetime_secs":60}])"),
         -110},
        {with(R"("subnet_authorities":[{"authority_hex":")" + kKeyA + R"(","root_hexes":[")" + kKeyB + R"(",")" +
              kKeyB + R"("],"maximum_grant_lifetime_secs":60}])"),
         -110},
        {with(R"("subnet_authorities":[{"authority_hex":")" + kKeyA + R"(","root_hexes":[")" + kKeyB +
              R"("],"maximum_grant_lifetime_secs":0}])"),
         -110},
        {with(R"("subnet_authorities":[{"authority_hex":")" + std::string(63, 'b') + R"(","root_hexes":[")" + kKeyB +
              R"("],"maximum_grant_lifetime_secs":1}])"),
         -110},
        {with(R"("subnet_control_channel":"ops/control")"), 0},
        {with(R"("subnet_control_channel":"Ops")"), -110},
        {with(R"("subnet_exports":[{"name":"x","access":"sameOrg","binding":{"subnet":{"authority_hex":")" + kKeyA +
              R"(","path":[[10,2]]},"topology_epoch":7}}])"),
         0},
        {with(R"("subnet_exports":[{"name":"x","access":"Granted","binding":{"subnet":{"authority_hex":")" + kKeyA +
              R"(","path":{"levels":[]}},"topology_epoch":7}}])"),
         -110},
        {with(R"("subnet_exports":[{"name":"x","access":"granted","binding":{"subnet":{"authority_hex":")" + kKeyA +
              R"(","path":{"levels":[1,2,3,4,5]}},"topology_epoch":7}}])"),
         -110},
        {with(R"("subnet_exports":[{"name":"x","access":"granted"}])"), -3},
    };
    for (const auto& c : cases) EXPECT_EQ(code_of(c.text), c.code) << c.text;
}

TEST(JsonRecord, NodeConfigurationSubnetValues) {
    auto r = config_from_json(with(
        R"("subnet":[10,2],"subnet_attachment":[],"subnet_policy":{"rules":[{"tag_prefix":"r:","level":1,"values":{"eu":1,"us":3,"eu":2}}]},)"
        R"("subnet_exports":[{"name":"x","access":"granted","binding":{"subnet":{"authority_hex":")" +
        kKeyB + R"(","path":[[10,2]]},"topology_epoch":7}}])"));
    ASSERT_TRUE(r) << r.error().message;
    const auto& c = r->config;
    EXPECT_EQ(c.subnet, 0x0A020000u);
    ASSERT_TRUE(c.subnet_attachment);
    EXPECT_EQ(*c.subnet_attachment, 0u);
    ASSERT_TRUE(c.subnet_policy);
    ASSERT_EQ(c.subnet_policy->rules.size(), 1u);
    const std::vector<std::pair<std::string, uint8_t>> values = {{"eu", 2}, {"us", 3}};
    EXPECT_EQ(c.subnet_policy->rules[0].values, values);  // a repeated value name keeps the last
    ASSERT_EQ(c.subnet_exports.size(), 1u);
    EXPECT_EQ(c.subnet_exports[0].subnet, 0x0A020000u);
    EXPECT_EQ(c.subnet_exports[0].topology_epoch, 7u);
    EXPECT_EQ(c.subnet_exports[0].authority[0], 0xcc);
    EXPECT_EQ(c.subnet_exports[0].access, zere::node::SubnetExportAccess::Granted);

    auto arr =
        config_from_json("[\"127.0.0.1:9\",\"" + kPsk + "\",1500,null,8,null,false,null,null,null,null,null,null,\"" +
                         kKeyA + "\",null,false,false]");
    ASSERT_TRUE(arr) << arr.error().message;
    EXPECT_EQ(arr->config.heartbeat_interval, (zere::node::Duration{1, 500'000'000}));
    EXPECT_EQ(arr->config.num_shards, 8);
    EXPECT_FALSE(arr->config.require_signed_capabilities);
    EXPECT_FALSE(arr->config.auto_direct_upgrade);
    EXPECT_TRUE(arr->config.identity_from_seed);
    ASSERT_TRUE(arr->identity_seed);
    EXPECT_EQ((*arr->identity_seed)[0], 0xbb);
}

Result<zere::capability::CapabilityFilter, std::string> filter(const std::string& text) {
    json_record::Json doc;
    auto rec = json_record::read_text(text, kCapabilityFilterSpec, doc);
    if (!rec) return std::unexpected("read: " + rec.error().message);
    return capability_filter_into(*rec);
}

TEST(JsonRecord, CapabilityFilter) {
    auto empty = filter("{}");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->is_empty());

    auto vendor = filter(R"({"gpu_vendor":"NVIDIA"})");
    ASSERT_TRUE(vendor);
    EXPECT_FALSE(vendor->require_gpu);  // only "require_gpu" asks for a GPU
    EXPECT_EQ(vendor->gpu_vendor, zere::capability::GpuVendor::Nvidia);
    EXPECT_EQ(filter(R"({"gpu_vendor":"acme"})")->gpu_vendor, zere::capability::GpuVendor::Unknown);
    EXPECT_FALSE(filter(R"({"min_vram_gb":8,"require_gpu":false})")->require_gpu);

    auto modalities = filter(R"({"require_modalities":["Text","Tool_Use"],"min_memory_gb":null})");
    ASSERT_TRUE(modalities);
    EXPECT_EQ(modalities->require_modalities,
              (std::vector{zere::capability::Modality::Text, zere::capability::Modality::ToolUse}));
    EXPECT_FALSE(modalities->min_memory_gb);

    auto arr = filter(R"([["a"],[],[],16,null,null,null,4096,[]])");
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->require_tags, std::vector<std::string>{"a"});
    EXPECT_EQ(arr->min_memory_gb, 16u);
    EXPECT_EQ(arr->min_context_length, 4096u);

    // Conversion failures (an unknown modality) and reading failures.
    auto unknown = filter(R"({"require_modalities":["text","smell"]})");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(),
              "Invalid modality: smell. Use one of: text, image, audio, video, code, embedding, tool-use");
    EXPECT_FALSE(filter(R"({"require_modalities":["text",""]})"));
    for (const char* bad : {R"({"require_tags":null})", R"({"min_memory_gb":16.5})", R"({"min_memory_gb":-1})",
                            R"({"min_context_length":4294967296})", R"({"require_gpu":"yes"})",
                            R"({"require_tags":[],"require_tags":[]})", R"([[],[],[],null,null,null,null,null])",
                            R"({"require_tags":[1]})"}) {
        auto r = filter(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().starts_with("read: ")) << bad;
    }
    EXPECT_TRUE(filter(R"({"other":{"require_tags":null,"x":[1,2]}})"));
}

}  // namespace
}  // namespace qel::ffi
