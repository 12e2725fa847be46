// Channel names: the seven checks in order with their exact texts, UTF-8 handling, and the channel
// hash (expected values computed once with `xxhsum -H3`, xxHash 0.8.1).

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_map>

#include "zere/node/channel_name.hpp"

namespace qel::zere::channel {
namespace {

struct NameCase {
    std::string name;
    std::string error;  // empty: valid
};

TEST(ChannelNameTest, RulesInOrder) {
    std::string e_acute;
    for (int i = 0; i < 128; ++i) e_acute += "\xC3\xA9";  // 128 x U+00E9 = 256 bytes
    const std::string upper_reason =
        "invalid channel name format: uppercase character 'S' not allowed \xE2\x80\x94 channel names are lowercase "
        "only";
    const NameCase cases[] = {
        {"", "channel name is empty"},
        {std::string(255, 'a'), ""},
        {std::string(256, 'a'), "channel name too long (256 > 255)"},
        {"/" + std::string(299, 'a'), "channel name too long (300 > 255)"},   // length first
        {e_acute, "channel name too long (256 > 255)"},                       // bytes, not characters
        {e_acute.substr(2), "invalid character '\xC3\xA9' in channel name"},  // 254 bytes: the character
        {"/a", "invalid channel name format: must not start or end with '/'"},
        {"a/", "invalid channel name format: must not start or end with '/'"},
        {"a//b", "invalid channel name format: must not contain '//'"},
        {"A//B", "invalid channel name format: must not contain '//'"},  // before the character scan
        {"Sensors", upper_reason},
        {"ab C", "invalid character ' ' in channel name"},  // the space comes before the 'C'
        {"temp\xC2\xB0", "invalid character '\xC2\xB0' in channel name"},
        {"tab\tx", "invalid character '\t' in channel name"},
        {"bad\xFFutf8", "invalid character '\xEF\xBF\xBD' in channel name"},  // not UTF-8: U+FFFD
        {"over\xC0\xAFlong", "invalid character '\xEF\xBF\xBD' in channel name"},
        {"cut\xE2\x80", "invalid character '\xEF\xBF\xBD' in channel name"},
        {".", "invalid channel name format: segment \".\" is reserved"},
        {"..", "invalid channel name format: segment \"..\" is reserved"},
        {"a/./b", "invalid channel name format: segment \".\" is reserved"},
        {"a/..", "invalid channel name format: segment \"..\" is reserved"},
        {"a/.b/c..d", ""},
        {"..a", ""},
        {".hidden/a..b", ""},
        {"-", ""},
        {"_", ""},
        {"0", ""},
        {"a.b_c-d/e", ""},
    };
    for (const auto& c : cases) {
        auto r = ChannelName::make(c.name);
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
            EXPECT_EQ(r->str(), c.name);
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().to_string(), c.error) << c.name;
        }
    }
    // The carried values, not just the texts.
    EXPECT_EQ(ChannelName::make(std::string(256, 'a')).error(), ChannelNameError::too_long(256));
    EXPECT_EQ(ChannelName::make("temp\xC2\xB0").error(), ChannelNameError::invalid_char(U'\u00B0'));
    EXPECT_EQ(ChannelNameError::already_exists("a/b").to_string(), "channel 'a/b' already exists");
}

TEST(ChannelNameTest, HashMatchesXxhsumAndHintIsLow16Bits) {
    const std::pair<std::string, uint64_t> vectors[] = {
        {"a", 0xe6c632b61e964e1fULL},
        {"sensors/temp", 0xe477434ef307172dULL},
        {"svc.requests", 0x78c42b6e5587df23ULL},
        {"a.b_c-d/e", 0xb6082dc016dca915ULL},
        {std::string(255, 'a'), 0xa582b761e1e78c49ULL},
    };
    for (const auto& [name, expected] : vectors) {
        auto id = ChannelId::parse(name);
        ASSERT_TRUE(id.has_value()) << name;
        EXPECT_EQ(id->hash(), expected) << name;
        EXPECT_EQ(id->hint(), static_cast<uint16_t>(expected & 0xFFFF));
        EXPECT_EQ(channel_hash_checked(name), expected);
    }
    EXPECT_EQ(channel_hash_checked("Bad"), std::nullopt);
}

TEST(ChannelNameTest, IdsSharingAHintStayDistinct) {
    // Find two names whose hashes share the low 16 bits (a few hundred names suffice).
    std::unordered_map<uint16_t, std::string> by_hint;
    std::optional<std::pair<std::string, std::string>> pair;
    for (int i = 0; i < 100000 && !pair; ++i) {
        std::string n = "c" + std::to_string(i);
        auto [it, fresh] = by_hint.emplace(channel_hint(channel_hash(n)), n);
        if (!fresh) pair.emplace(it->second, n);
    }
    ASSERT_TRUE(pair.has_value());
    auto a = ChannelId::parse(pair->first).value();
    auto b = ChannelId::parse(pair->second).value();
    EXPECT_EQ(a.hint(), b.hint());
    EXPECT_NE(a.hash(), b.hash());
    EXPECT_FALSE(a == b);
    // Copies share the text; an id made again from the same text is equal.
    auto a2 = a;
    EXPECT_TRUE(a2.name().same_text(a.name()));
    EXPECT_TRUE(ChannelId::parse(pair->first).value() == a);
}

}  // namespace
}  // namespace qel::zere::channel
