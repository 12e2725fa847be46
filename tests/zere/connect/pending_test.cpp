// The pending-handshake registry: hand-off, replacement, removal by the owner only, exact keys.
#include <gtest/gtest.h>

#include <memory>

#include "zere/connect/pending.hpp"

namespace qel::zere::connect {
namespace {

SocketAddr v4(uint16_t port) { return SocketAddr::v4({127, 0, 0, 1}, port); }

TEST(PendingHandshakes, HandOffReplaceAndRemove) {
    PendingHandshakes p;
    EXPECT_FALSE(p.take_pending_handshake(v4(1), Bytes::copy_from("x")));  // nobody waits: dropped

    auto first = p.register_waiter(v4(1));
    auto second = p.register_waiter(v4(1));  // replaces the first, whose channel closes
    EXPECT_EQ(p.size(), 1u);
    auto closed = first.answer.try_recv();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, rt::oneshot::TryRecvError::Kind::Closed);

    // The replaced waiter giving up leaves the newer registration alone.
    EXPECT_FALSE(p.remove(v4(1), first.token));
    EXPECT_TRUE(p.contains(v4(1)));

    EXPECT_TRUE(p.take_pending_handshake(v4(1), Bytes::copy_from("message 2")));
    EXPECT_FALSE(p.contains(v4(1)));
    auto got = second.answer.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->data()), got->size()), "message 2");
    EXPECT_FALSE(p.take_pending_handshake(v4(1), Bytes::copy_from("again")));  // taken once

    auto third = p.register_waiter(v4(2));
    EXPECT_TRUE(p.remove(v4(2), third.token));
    EXPECT_EQ(p.size(), 0u);
}

TEST(PendingHandshakes, KeysCompareExactly) {
    PendingHandshakes p;
    auto w = p.register_waiter(v4(7000));
    std::array<uint8_t, 16> mapped{};
    mapped[10] = mapped[11] = 0xFF;
    mapped[12] = 127;
    mapped[15] = 1;
    EXPECT_FALSE(p.take_pending_handshake(SocketAddr::v6(mapped, 7000), Bytes::copy_from("x")));
    EXPECT_FALSE(p.take_pending_handshake(v4(7001), Bytes::copy_from("x")));
    auto six = p.register_waiter(SocketAddr::v6(mapped, 7000, 0, 3));
    EXPECT_FALSE(p.take_pending_handshake(SocketAddr::v6(mapped, 7000, 0, 4), Bytes::copy_from("x")));  // scope id
    EXPECT_TRUE(p.take_pending_handshake(SocketAddr::v6(mapped, 7000, 0, 3), Bytes::copy_from("x")));
    EXPECT_TRUE(p.contains(v4(7000)));
}

}  // namespace
}  // namespace qel::zere::connect
