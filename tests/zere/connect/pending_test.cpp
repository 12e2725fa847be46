// The pending-handshake registry: hand-off, replacement, removal by the owner only, exact keys.
#include <gtest/gtest.h>

#include <memory>

#include "crypto/noise.hpp"
#include "zere/connect/routed_handshake.hpp"
#include "zere/node/pending_handshakes.hpp"
#include "zere/node/pending_routed.hpp"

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

namespace qel::zere::connect {
namespace {

// A waiting routed attempt is handed only what reads as its answer: a datagram of an answer's length
// that is not one (junk from the path) leaves the attempt waiting, and the real answer still completes it.
TEST(PendingRouted, JunkOfAnAnswersLengthLeavesTheAttemptWaiting) {
    const std::array<uint8_t, 32> psk{7};
    const crypto::NoiseStaticKeypair responder_key = crypto::noise_generate_static_keypair();
    const uint64_t initiator_id = 0x1111'2222'3333'4444ULL, responder_id = 0x5555'6666'7777'8888ULL;
    const auto prologue = crypto::mesh_handshake_prologue(initiator_id, responder_id);
    auto initiator = crypto::build_noise_initiator(psk, responder_key.public_key(), prologue);
    auto responder = crypto::build_noise_responder(psk, responder_key.private_key(), prologue);
    ASSERT_TRUE(initiator && responder);
    auto msg1 = initiator->write_message({});
    ASSERT_TRUE(msg1);
    ASSERT_TRUE(responder->read_message(*msg1));
    auto msg2 = responder->write_message({});
    ASSERT_TRUE(msg2);
    ASSERT_EQ(msg2->size(), kHandshakeAnswerLen);

    relay::PendingRouted pending;
    const uint64_t key = relay::PendingRouted::key_of(responder_id);
    auto reg = pending.try_register(key, std::make_shared<crypto::HandshakeState>(std::move(*initiator)));
    ASSERT_TRUE(reg);
    const SocketAddr via = SocketAddr::loopback_v4(9000);

    std::vector<uint8_t> junk(kHandshakeAnswerLen, 0x5A);
    EXPECT_FALSE(complete_routed_handshake(pending, static_cast<uint32_t>(key), junk, 1, via));
    std::vector<uint8_t> flipped = *msg2;
    flipped.back() ^= 1;  // the real answer, tampered
    EXPECT_FALSE(complete_routed_handshake(pending, static_cast<uint32_t>(key), flipped, 1, via));
    EXPECT_TRUE(pending.contains(key));
    EXPECT_FALSE(reg->reply.try_recv().has_value());

    EXPECT_TRUE(complete_routed_handshake(pending, static_cast<uint32_t>(key), *msg2, 1, via));
    // The attempt stays marked in flight (no handshake state left) until its session is installed;
    // an answer's length of anything else no longer reaches it.
    EXPECT_TRUE(pending.contains(key));
    EXPECT_FALSE(complete_routed_handshake(pending, static_cast<uint32_t>(key), *msg2, 1, via));
    auto reply = reg->reply.try_recv();
    ASSERT_TRUE(reply.has_value());
    ASSERT_TRUE(reply->has_value()) << reply->error();
    const auto responder_keys = std::move(*responder).into_session_keys();
    ASSERT_TRUE(responder_keys);
    EXPECT_EQ((**reply).keys.session_id, responder_keys->session_id);
}

}  // namespace
}  // namespace qel::zere::connect
