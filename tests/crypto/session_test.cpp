#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <limits>

#include "crypto/session.hpp"
#include "test_util.hpp"

namespace qel::crypto {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

struct Step {
    uint64_t counter;
    bool accepted;
};

void run(ReplayWindow& w, std::initializer_list<Step> steps) {
    for (const auto& s : steps) EXPECT_EQ(w.check_and_set(s.counter), s.accepted) << "counter " << s.counter;
}

TEST(ReplayWindow, AcceptsEachCounterOnceWithinTheWindow) {
    {
        ReplayWindow w;  // the first packet may carry 0
        run(w, {{0, true}, {0, false}, {1, true}, {1, false}});
    }
    {
        ReplayWindow w;  // out of order within the window
        run(w, {{5, true}, {3, true}, {4, true}, {3, false}, {5, false}});
    }
    {
        const uint64_t h = 5000;
        ReplayWindow w;
        run(w, {{h, true}, {h - 1023, true}, {h - 1023, false}, {h - 1024, false}, {h - 1, true}});
        EXPECT_EQ(w.next(), h + 1);
    }
    {
        // A jump of 1024 leaves only the new highest in the map.
        const uint64_t h = 100;
        ReplayWindow w;
        run(w, {{h, true}, {h + 1024, true}, {h, false}, {h + 1, true}, {h + 1, false}, {h + 1024, false}});
    }
    {
        // Shifts by amounts that are not whole words keep the older bits in place.
        ReplayWindow w;
        for (uint64_t c = 0; c < 200; c += 3) ASSERT_TRUE(w.check_and_set(c));
        for (uint64_t c = 0; c < 200; ++c) EXPECT_EQ(w.check_and_set(c), c % 3 != 0) << c;
        ASSERT_TRUE(w.check_and_set(200 + 70));  // shift by 71
        for (uint64_t c = 0; c < 200; ++c) EXPECT_FALSE(w.check_and_set(c)) << c;
        EXPECT_TRUE(w.check_and_set(230));
    }
}

TEST(ReplayWindow, EndOfCounterSpace) {
    ReplayWindow w;
    EXPECT_FALSE(w.check_and_set(kMax));
    EXPECT_TRUE(w.check_and_set(kMax - 1));
    // Once the highest accepted counter is 2^64 - 2 nothing more is accepted.
    EXPECT_FALSE(w.check_and_set(kMax - 2));
    EXPECT_FALSE(w.check_and_set(kMax));
    EXPECT_FALSE(w.check_and_set(0));
}

// A heartbeat as the sender builds it: header with flags 0x20, nonce prefix, counter and session id,
// then the tag of an empty plaintext under the sender's tx key.
std::vector<uint8_t> heartbeat(const Key32& tx_key, uint64_t session_id, uint64_t counter) {
    std::vector<uint8_t> pkt(84, 0);
    pkt[0] = 0x45;
    pkt[1] = 0x51;
    pkt[2] = 1;
    pkt[3] = 0x20;
    const uint32_t prefix = SessionKeys::nonce_prefix_of(session_id);
    const auto nonce = packet_nonce(prefix, counter);
    std::memcpy(pkt.data() + 12, nonce.data(), 12);
    for (int i = 0; i < 8; ++i) pkt[24 + i] = static_cast<uint8_t>(session_id >> (8 * i));
    const auto aad = packet_aad(pkt);
    unsigned long long tag_len = 0;
    uint8_t none[1];
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(none, pkt.data() + 68, &tag_len, none, 0, aad.data(), aad.size(),
                                                       nullptr, nonce.data(), tx_key.data());
    return pkt;
}

TEST(Heartbeat, VerifiesTagLengthAndFreshness) {
    ASSERT_GE(sodium_init(), 0);
    Key32 key{};
    key.fill(0x42);
    const uint64_t sid = 0x0123456789abcdefull;
    const uint32_t prefix = SessionKeys::nonce_prefix_of(sid);
    EXPECT_EQ(prefix, 0x01234567u ^ 0x89abcdefu);
    SessionReplayState state(5);
    auto check = [&](const std::vector<uint8_t>& pkt, size_t payload_len) {
        return verify_heartbeat(key, prefix, std::span(pkt).first(68), std::span(pkt).subspan(68, payload_len), state);
    };

    auto hb = heartbeat(key, sid, 7);
    EXPECT_FALSE(check(hb, 15));
    auto longer = hb;
    longer.push_back(0);
    EXPECT_FALSE(check(longer, 17));
    EXPECT_EQ(state.last_heard_ns(), 5u);

    EXPECT_TRUE(check(hb, 16));
    const uint64_t heard = state.last_heard_ns();
    EXPECT_GT(heard, 5u);
    // Replayed counter: refused, last-heard time untouched.
    state.set_last_heard_ns(9);
    EXPECT_FALSE(check(hb, 16));
    EXPECT_EQ(state.last_heard_ns(), 9u);

    // Byte 6 is outside the tag; the nonce prefix in the header is not read (the session's own is used).
    auto moved = heartbeat(key, sid, 8);
    moved[6] = 0xff;
    moved[12] ^= 0xff;
    EXPECT_TRUE(check(moved, 16));
    state.set_last_heard_ns(9);
    // Any other header byte, or another key, breaks the tag.
    for (size_t byte : {0, 3, 8, 16, 24, 40, 64}) {
        auto bad = heartbeat(key, sid, 100 + byte);
        bad[byte] ^= 1;
        EXPECT_FALSE(check(bad, 16)) << "byte " << byte;
    }
    Key32 other = key;
    other[0] ^= 1;
    EXPECT_FALSE(check(heartbeat(other, sid, 500), 16));
    EXPECT_EQ(state.last_heard_ns(), 9u);
}

}  // namespace
}  // namespace qel::crypto
