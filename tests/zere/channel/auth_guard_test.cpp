#include <gtest/gtest.h>

#include "base/xxh3.hpp"
#include "zere/channel/auth_guard.hpp"

namespace qel::zere::channel {
namespace {

ChannelName name_of(std::string_view s) { return *ChannelName::make(s); }

TEST(AuthGuard, AllowRevokeAndTheFilterThatKeepsItsBits) {
    AuthGuard g;
    const auto c = name_of("sensors/temp");
    const uint64_t h = channel_hash(c);
    EXPECT_FALSE(g.bloom_may_contain(7, h));
    EXPECT_FALSE(g.has_exact(7, h));
    EXPECT_FALSE(g.is_verified(Principal::node(7), c));

    g.allow(7, c);
    g.allow(7, c);  // a second allow adds nothing
    EXPECT_TRUE(g.bloom_may_contain(7, h));
    EXPECT_TRUE(g.has_exact(7, h));
    EXPECT_TRUE(g.is_verified(Principal::node(7), c));
    EXPECT_FALSE(g.is_verified(Principal{1, 7}, c));  // another principal kind
    EXPECT_FALSE(g.has_exact(8, h));
    EXPECT_EQ(g.revocations(), 0u);

    g.revoke(7, c);
    EXPECT_TRUE(g.bloom_may_contain(7, h));  // never cleared
    EXPECT_FALSE(g.has_exact(7, h));
    EXPECT_FALSE(g.is_verified(Principal::node(7), c));
    EXPECT_EQ(g.revocations(), 1u);

    g.revoke(9, name_of("never/allowed"));  // counted all the same
    EXPECT_EQ(g.revocations(), 2u);

    // allow after revoke restores both maps.
    g.allow(7, c);
    EXPECT_TRUE(g.has_exact(7, h));
    EXPECT_TRUE(g.is_verified(Principal::node(7), c));
}

TEST(AuthGuard, BloomBitsFromTheSeventeenByteKey) {
    // N = 0x0102030405060708, H = 0x1112131415161718, then 0x01.
    const uint8_t key[17] = {8, 7, 6, 5, 4, 3, 2, 1, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11, 1};
    const uint64_t h = xxh3_64(std::span<const uint8_t>(key, sizeof key));
    const auto [a, b] = AuthGuard::bloom_bits(0x0102030405060708ULL, 0x1112131415161718ULL);
    EXPECT_EQ(a, h & 0x7FFF);
    EXPECT_EQ(b, (h >> 15) & 0x7FFF);
}

TEST(AuthGuard, ExactIsByHashVerifiedIsByName) {
    // The exact map answers for the hash; only the verified set tells two names apart. A second name
    // sharing the hash is modelled by asking for another name under the allowed hash.
    AuthGuard g;
    const auto a = name_of("alpha");
    const auto b = name_of("beta");
    g.allow(3, a);
    EXPECT_TRUE(g.has_exact(3, channel_hash(a)));
    EXPECT_FALSE(g.is_verified(Principal::node(3), b));
    EXPECT_FALSE(g.has_exact(3, channel_hash(b)));
}

}  // namespace
}  // namespace qel::zere::channel
