// Binary and JSON forms of a capability set: round trip, the reader's refusals, duplicate members.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/hex.hpp"

#include "zere/capability/codec.hpp"

namespace qel::zere::capability {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(CapabilityCodec, BinaryRoundTripAndRefusals) {
    CapabilitySet s;
    s.add_tag(*Tag::parse("hardware.gpu")).add_tag(*Tag::parse("scope:region:eu")).add_tag(*Tag::parse("x"));
    s.metadata = {{"b", "2"}, {"a", "é"}};
    auto back = from_bytes(to_bytes(s));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, s);

    CapabilitySet one;
    one.add_tag(*Tag::parse("software.os=linux"));
    std::vector<uint8_t> expect = {0x01, 0x01, 17};
    for (char c : std::string("software.os=linux")) expect.push_back(static_cast<uint8_t>(c));
    expect.push_back(0x00);
    EXPECT_EQ(to_bytes(one), expect);

    struct Case {
        std::vector<uint8_t> bytes;
        bool ok;
        size_t tags;
    };
    const Case cases[] = {
        {{0x01, 0x00, 0x00}, true, 0},
        {{0x01, 0x00, 0x00, 0xff, 0x07}, true, 0},            // trailing bytes ignored
        {{0x01, 0x02, 0x01, 'a', 0x01, 'a', 0x00}, true, 1},  // equal tags collapse
        {{0x01, 0x01, 0x00, 0x00}, false, 0},                 // empty tag
        {{0x01, 0x01, 0x02, 0xc3, 0x28, 0x00}, false, 0},     // invalid UTF-8
        {{0x01, 0x01, 0x05, 'a'}, false, 0},                  // length beyond input
        {{0x01, 0xff, 0xff, 0xff, 0xff, 0x0f}, false, 0},     // huge count, nothing reserved
        {{0x01, 0x00}, false, 0},                             // metadata count missing
        {{0x01}, false, 0},
        {{}, false, 0},
        {{0x02, 0x00, 0x00}, false, 0},
        {{0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}, false, 0},  // 10th varint byte > 1
    };
    for (const auto& c : cases) {
        auto r = from_bytes(c.bytes);
        EXPECT_EQ(r.has_value(), c.ok) << ::testing::PrintToString(c.bytes);
        if (r) {
            EXPECT_EQ(r->tags.size(), c.tags);
        }
    }
    // A repeated metadata key keeps the later value.
    auto rep = from_bytes(std::vector<uint8_t>{0x01, 0x00, 0x02, 1, 'k', 1, '1', 1, 'k', 1, '2'});
    ASSERT_TRUE(rep.has_value());
    EXPECT_EQ(rep->metadata.at("k"), "2");
}

TEST(CapabilityCodec, JsonForms) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {"{}", true},
        {"{} \n", true},
        {" {}", false},
        {"{}x", false},
        {R"({"tags":["a"],"tags":["b"]})", false},
        {R"({"metadata":{},"metadata":{}})", false},
        {R"({"tags":["a"],"extra":[1,2,3]})", true},
        {R"({"tags":[""]})", false},
        {R"({"tags":"a"})", false},
        {R"({"metadata":{"k":1}})", false},
        {R"({"x":{"tags":1,"tags":2}})", true},  // nested duplicates are not the set's members
    };
    for (const auto& c : cases) {
        EXPECT_EQ(from_bytes(bytes_of(c.text)).has_value(), c.ok) << c.text;
    }
    auto s = from_bytes(bytes_of(R"({"metadata":{"k":"1","k":"2"},"tags":["a","a","hardware.gpu"]})"));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->tags.size(), 2u);
    EXPECT_EQ(s->metadata.at("k"), "2");

    std::string deep(128, '[');
    deep = R"({"x":)" + deep + std::string(128, ']') + "}";
    EXPECT_FALSE(from_bytes(bytes_of(deep)).has_value());
    std::string ok_deep = R"({"x":)" + std::string(127, '[') + std::string(127, ']') + "}";
    EXPECT_TRUE(from_bytes(bytes_of(ok_deep)).has_value());

    auto empty_tag = capability_set_from_json(nlohmann::json::parse(R"({"tags":[""]})"));
    ASSERT_FALSE(empty_tag.has_value());
    EXPECT_EQ(empty_tag.error().to_string(), "capability tag must be non-empty");
    auto arr = capability_set_from_json(nlohmann::json::parse(R"([["a"],{"k":"v"}])"));
    ASSERT_TRUE(arr.has_value());
    EXPECT_TRUE(arr->contains("a"));
    EXPECT_FALSE(capability_set_from_json(nlohmann::json::parse(R"([[],{},1])")).has_value());
    EXPECT_FALSE(capability_set_from_json(nlohmann::json::parse("5")).has_value());
}

TEST(CapabilityCodec, OrgCapabilityBytes) {
    const Tag tag = *Tag::parse("hardware.gpu");
    const auto key = org_capability_key(tag);
    // b3sum --derive-key "qel-org-capability-v1" over the text "hardware.gpu".
    EXPECT_EQ(hex_encode(key), "1e4c22dde98c69935aa224cd382d31fe6e2bfc6db571c8e342199936a1f8f975");

    CapabilitySet one;
    one.add_tag(tag);
    const auto bytes = to_bytes(one);
    EXPECT_EQ(verify_org_capability_bytes(bytes, key), OrgCapabilityCheck::Accepted);
    auto other = key;
    other[0] ^= 1;
    EXPECT_EQ(verify_org_capability_bytes(bytes, other), OrgCapabilityCheck::KeyMismatch);

    auto appended = bytes;
    appended.push_back(0);
    CapabilitySet with_meta = one;
    with_meta.metadata["k"] = "v";
    std::vector<uint8_t> long_varint = {0x01, 0x81, 0x00};  // count 1 in two bytes
    long_varint.insert(long_varint.end(), bytes.begin() + 2, bytes.end());
    CapabilitySet two = one;
    two.add_tag(*Tag::parse("x"));
    for (const auto& b : {appended, to_bytes(with_meta), long_varint, to_bytes(two), bytes_of("{}")}) {
        EXPECT_EQ(verify_org_capability_bytes(b, key), OrgCapabilityCheck::Malformed) << hex_encode(b);
    }
}

TEST(CapabilityCodec, TagsContain) {
    using V = std::vector<std::string>;
    EXPECT_TRUE(tags_contain(V{"a", "software.tool.0.tool_id=search"}, "search"));
    EXPECT_TRUE(tags_contain(V{"software.tool.x.tool_id=search"}, "search"));
    EXPECT_TRUE(tags_contain(V{"search"}, "search"));
    EXPECT_FALSE(tags_contain(V{"software.tool.0.tool_id.x=search"}, "search"));
    EXPECT_FALSE(tags_contain(V{"hardware.tool.0.tool_id=search"}, "search"));
    EXPECT_FALSE(tags_contain(V{"software.tool.0.tool_id:search2"}, "search"));
    EXPECT_FALSE(tags_contain(V{}, "search"));
}

}  // namespace
}  // namespace qel::zere::capability
