// Membership message codec: the published byte vectors, every decode failure, and the limits.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zere/channel/membership_client.hpp"
#include "zere/channel/membership_msg.hpp"

namespace qel::zere::channel {
namespace {

using Bytes8 = std::vector<uint8_t>;

ChannelName name(std::string_view n) { return ChannelName::make(n).value(); }

Bytes8 subscribe_bytes(std::string_view channel, Bytes8 tail) {
    Bytes8 b = {0, 1, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(channel.size())};
    for (char ch : channel) b.push_back(static_cast<uint8_t>(ch));
    for (uint8_t t : tail) b.push_back(t);
    return b;
}

TEST(MembershipMsgTest, EncodesThePublishedVectorsAndRoundTrips) {
    EXPECT_EQ(encode_membership(Ack{1, false, AckReason::TooManyChannels}),
              (Bytes8{0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x04}));
    EXPECT_EQ(encode_membership(Unsubscribe{name("ab"), 0x0102030405060708ULL}),
              (Bytes8{0x01, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x02, 0x61, 0x62}));
    // Subscribe: T is always written; G only with a group.
    EXPECT_EQ(encode_membership(Subscribe{name("ab"), 1, {}, std::nullopt}), subscribe_bytes("ab", {0, 0}));
    EXPECT_EQ(encode_membership(Subscribe{name("ab"), 1, {9, 8}, std::string("g")}),
              subscribe_bytes("ab", {2, 0, 9, 8, 1, 'g'}));

    const MembershipMsg msgs[] = {
        Subscribe{name("a/b"), 7, Bytes8(170, 0xAB), std::string("workers")},
        Subscribe{name("a/b"), 8, {}, std::nullopt},
        Unsubscribe{name("x.y"), ~0ULL},
        Ack{5, true, std::nullopt},
        Ack{6, false, AckReason::Unauthorized},
        Ack{7, false, AckReason::RateLimited},
    };
    for (const auto& m : msgs) {
        auto d = decode_membership(encode_membership(m));
        ASSERT_TRUE(d.has_value()) << d.error().to_string();
        EXPECT_EQ(encode_membership(*d), encode_membership(m));
    }
    auto s = std::get<Subscribe>(decode_membership(encode_membership(msgs[0])).value());
    EXPECT_EQ(s.token.size(), 170u);
    EXPECT_EQ(s.queue_group, "workers");
    EXPECT_EQ(std::get<Ack>(decode_membership(encode_membership(msgs[4])).value()).reason, AckReason::Unauthorized);
}

TEST(MembershipMsgTest, DecodeAcceptsShortSubscribeForms) {
    // Ends right after the name, T = 0 and nothing after, G = 0 and nothing after: no token, no group.
    for (const Bytes8& tail : {Bytes8{}, Bytes8{0, 0}, Bytes8{0, 0, 0}}) {
        auto d = decode_membership(subscribe_bytes("ab", tail));
        ASSERT_TRUE(d.has_value()) << d.error().to_string();
        auto s = std::get<Subscribe>(*d);
        EXPECT_TRUE(s.token.empty());
        EXPECT_FALSE(s.queue_group.has_value());
    }
}

TEST(MembershipMsgTest, DecodeFailures) {
    Bytes8 ack = {2, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    auto with = [](Bytes8 b, size_t i, uint8_t v) {
        b[i] = v;
        return b;
    };
    Bytes8 ack12 = ack;
    ack12.push_back(0);
    const std::pair<Bytes8, std::string> cases[] = {
        {{}, "empty membership message"},
        {{3}, "unknown byte 3"},
        {{1, 0, 0, 0, 0, 0, 0, 0, 0}, "subscribe header"},  // an Unsubscribe under 10 bytes
        {{0, 0, 0, 0, 0, 0, 0, 0, 0}, "subscribe header"},
        {subscribe_bytes("", {}), "empty channel name"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 'a', 'b'}, "truncated: need 15 bytes, have 12"},
        {subscribe_bytes("a\xFF", {}), "non-utf8 channel name"},
        {subscribe_bytes("Ab", {}),
         "invalid channel name format: uppercase character 'A' not allowed \xE2\x80\x94 channel names are lowercase "
         "only"},
        {subscribe_bytes("ab", {0}), "subscribe token length prefix"},
        {subscribe_bytes("ab", {3, 0, 1}), "truncated: need 17 bytes, have 15"},
        {subscribe_bytes("ab", {0, 0, 2, 'g'}), "truncated: need 17 bytes, have 16"},
        {subscribe_bytes("ab", {0, 0, 1, 0xC3}), "non-utf8 subscribe queue-group name"},
        {subscribe_bytes("ab", {0, 0, 1, 'g', 'x'}), "trailing bytes after subscribe queue-group"},
        {subscribe_bytes("ab", {0, 0, 0, 'x'}), "trailing bytes after subscribe queue-group"},
        {Bytes8(ack.begin(), ack.end() - 1), "ack"},
        {with(ack, 9, 2), "unknown byte 2"},
        {with(ack, 10, 5), "unknown byte 5"},
        {ack12, "trailing bytes after ack"},
    };
    for (const auto& [bytes, text] : cases) {
        auto d = decode_membership(bytes);
        ASSERT_FALSE(d.has_value()) << text;
        EXPECT_EQ(d.error().to_string(), text);
    }
    Bytes8 unsub = encode_membership(Unsubscribe{name("ab"), 1});
    unsub.push_back(0);
    EXPECT_EQ(decode_membership(unsub).error().to_string(), "trailing bytes after unsubscribe");
    EXPECT_TRUE(decode_membership(ack).has_value());
    EXPECT_FALSE(std::get<Ack>(*decode_membership(ack)).reason.has_value());
}

TEST(MembershipMsgTest, WriterCutsLongGroupNamesWhichTheClientRefuses) {
    const std::string group(300, 'g');
    auto bytes = encode_membership(Subscribe{name("ab"), 1, {}, group});
    auto s = std::get<Subscribe>(decode_membership(bytes).value());
    EXPECT_EQ(s.queue_group, std::string(255, 'g'));
    // Cut inside a two-byte character the message would not decode at all: the client refuses first
    // (see MembershipClient tests); here the writer's own limit.
    std::string accents;
    for (int i = 0; i < 128; ++i) accents += "\xC3\xA9";
    auto cut = encode_membership(Subscribe{name("ab"), 1, {}, accents});
    EXPECT_EQ(decode_membership(cut).error().to_string(), "non-utf8 subscribe queue-group name");
}

TEST(MembershipMsgTest, ReasonDebugAndDurationTexts) {
    EXPECT_EQ(reason_debug(std::nullopt), "None");
    EXPECT_EQ(reason_debug(AckReason::Unauthorized), "Some(Unauthorized)");
    EXPECT_EQ(reason_debug(AckReason::UnknownChannel), "Some(UnknownChannel)");
    EXPECT_EQ(reason_debug(AckReason::RateLimited), "Some(RateLimited)");
    EXPECT_EQ(reason_debug(AckReason::TooManyChannels), "Some(TooManyChannels)");
    using namespace std::chrono_literals;
    EXPECT_EQ(format_duration(5s), "5s");
    EXPECT_EQ(format_duration(1500ms), "1.5s");
    EXPECT_EQ(format_duration(250ms), "250ms");
    EXPECT_EQ(format_duration(std::chrono::nanoseconds(7)), "7ns");
}

}  // namespace
}  // namespace qel::zere::channel
