// Invite tokens: wire and text forms, the reasons in their order, the fingerprint vectors, and the
// rendezvous locator.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/enrollment/invite.hpp"

namespace qel::sdk::enrollment {
namespace invite_tests {

InviteToken sample(std::string rendezvous = "127.0.0.1:9000|" + std::string(64, 'a') + "|7") {
    InviteToken t;
    t.rendezvous = std::move(rendezvous);
    t.root.fill(0x11);
    t.nonce.fill(0x22);
    t.expires_at = 1'800'000'000;
    return t;
}

std::string_view reason_of(std::span<const uint8_t> b) {
    auto r = InviteToken::from_bytes(b);
    return r ? std::string_view("ok") : r.error().reason;
}

TEST(Invite, WireAndTextForms) {
    const InviteToken empty = sample("");
    const auto bytes = empty.to_bytes();
    ASSERT_EQ(bytes.size(), 64u);
    EXPECT_EQ(*InviteToken::from_bytes(bytes), empty);
    const std::string text = empty.encode();
    EXPECT_EQ(text.size(), 97u);
    EXPECT_EQ(*InviteToken::parse(" \t\u3000" + text + "\n\u00a0"), empty);
    const InviteToken full = sample();
    EXPECT_EQ(*InviteToken::parse(full.encode()), full);
    EXPECT_FALSE(full.is_expired(full.expires_at - 1));
    EXPECT_TRUE(full.is_expired(full.expires_at));

    std::vector<uint8_t> trailing = bytes;
    trailing.push_back(0);
    EXPECT_EQ(reason_of(trailing), "trailing bytes");
    for (std::size_t n = 0; n < 4; ++n) EXPECT_EQ(reason_of(std::span(bytes).first(n)), "truncated") << n;
    std::vector<uint8_t> magic = bytes;
    magic[3] = '2';
    EXPECT_EQ(reason_of(magic), "bad magic or version");
    const struct {
        std::size_t n;
        const char* reason;
    } cuts[] = {{4, "truncated root"},    {35, "truncated root"},   {36, "truncated nonce"}, {51, "truncated nonce"},
                {52, "truncated expiry"}, {59, "truncated expiry"}, {60, "bad rendezvous"},  {63, "bad rendezvous"}};
    for (const auto& c : cuts) EXPECT_EQ(reason_of(std::span(bytes).first(c.n)), c.reason) << c.n;
    std::vector<uint8_t> long_len = bytes;
    long_len[60] = 5;
    EXPECT_EQ(reason_of(long_len), "bad rendezvous");
    std::vector<uint8_t> bad_utf8 = sample("ab").to_bytes();
    bad_utf8[64] = 0xff;
    bad_utf8.push_back(1);
    EXPECT_EQ(reason_of(bad_utf8), "bad rendezvous");

    const std::string body = text.substr(11);
    const struct {
        std::string text;
        const char* message;
    } texts[] = {
        {"QEL-INVITE:" + body, "malformed invite token: missing qel-invite: prefix"},
        {"qel-invite", "malformed invite token: missing qel-invite: prefix"},
        {text + "==", "malformed invite token: invalid base64"},
        {"qel-invite:+/" + body.substr(2), "malformed invite token: invalid base64"},
        {"qel-invite:" + body.substr(0, 85), "malformed invite token: invalid base64"},
        {"qel-invite:" + body + "A", "malformed invite token: trailing bytes"},
        {"qel-invite:AAAB", "malformed invite token: truncated"},
    };
    for (const auto& row : texts) {
        auto r = InviteToken::parse(row.text);
        ASSERT_FALSE(r) << row.text;
        EXPECT_EQ(r.error().to_string(), row.message) << row.text;
    }
}

TEST(Invite, FingerprintsAndLocators) {
    std::array<uint8_t, 32> zero{}, counting{};
    for (uint8_t i = 0; i < 32; ++i) counting[i] = i;
    EXPECT_EQ(root_fingerprint(zero), "CAE4-2643-2624-5F61");
    EXPECT_EQ(root_fingerprint(counting), "F1FC-6BB5-09BD-6708");

    const std::string key(64, 'a'), upper(64, 'F');
    auto ok = parse_rendezvous("127.0.0.1:9000|" + key + "|7");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->address, "127.0.0.1:9000");
    EXPECT_EQ(ok->node_id, 7u);
    EXPECT_EQ(ok->static_key[0], 0xaa);
    EXPECT_TRUE(parse_rendezvous("[::1]:9|" + upper + "|+7"));
    EXPECT_TRUE(parse_rendezvous("a|" + key + "|18446744073709551615"));
    for (const std::string& bad :
         {"|" + key + "|7", "a|" + key.substr(1) + "|7", "a|" + key + "a|7", "a|" + key.substr(1) + "g|7",
          "a|" + key + "|-7", "a|" + key + "|18446744073709551616", "a|" + key, "a|" + key + "|7|", "a|" + key + "|",
          "a|" + key + "|+", "a|" + key + "| 7"})
        EXPECT_FALSE(parse_rendezvous(bad)) << bad;
}

}  // namespace invite_tests
}  // namespace qel::sdk::enrollment
