#include "crypto/session.hpp"

#include <sodium.h>

#include <cstring>

#include "base/clock.hpp"
#include "base/invariant.hpp"
#include "base/secure.hpp"
#include "crypto/aead.hpp"
#include "crypto/blake2s.hpp"

namespace qel::crypto {

namespace {
constexpr std::string_view kPrkInfo = "isz-ynw-s4";

void put_u64_le(uint8_t* p, uint64_t v) noexcept {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t get_u64_le(const uint8_t* p) noexcept {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
}  // namespace

SessionKeys::~SessionKeys() {
    sodium_memzero(tx_key.data(), tx_key.size());
    sodium_memzero(rx_key.data(), rx_key.size());
    sodium_memzero(route_hop_tx.data(), route_hop_tx.size());
    sodium_memzero(route_hop_rx.data(), route_hop_rx.size());
}

std::array<uint8_t, 12> packet_nonce(uint32_t nonce_prefix, uint64_t counter) noexcept {
    std::array<uint8_t, 12> n{};
    for (int i = 0; i < 4; ++i) n[i] = static_cast<uint8_t>(nonce_prefix >> (8 * i));
    put_u64_le(n.data() + 4, counter);
    return n;
}

Key32 session_key_kdf(std::span<const uint8_t, 32> handshake_hash, std::span<const uint8_t, 64> split_keys,
                      std::string_view label) noexcept {
    QEL_INVARIANT(label.size() <= 64, "BUG: session key label longer than 64 bytes");
    uint8_t info[10 + 64];
    std::memcpy(info, kPrkInfo.data(), kPrkInfo.size());
    std::memcpy(info + kPrkInfo.size(), split_keys.data(), split_keys.size());
    Digest32 prk = keyed_blake2s_256(handshake_hash, info);
    Key32 out = keyed_blake2s_256(prk, as_bytes(label));
    sodium_memzero(info, sizeof info);
    sodium_memzero(prk.data(), prk.size());
    return out;
}

SessionKeys derive_session_keys(bool initiator, std::span<const uint8_t, 32> handshake_hash,
                                std::span<const uint8_t, 32> k1, std::span<const uint8_t, 32> k2,
                                std::span<const uint8_t, 32> remote_static) noexcept {
    std::array<uint8_t, 64> split{};
    std::memcpy(split.data(), k1.data(), 32);
    std::memcpy(split.data() + 32, k2.data(), 32);
    Key32 i_tx = session_key_kdf(handshake_hash, split, "initiator-tx");
    Key32 i_rx = session_key_kdf(handshake_hash, split, "initiator-rx");
    Key32 hop_tx = session_key_kdf(handshake_hash, split, "route-hop-tx-v1");
    Key32 hop_rx = session_key_kdf(handshake_hash, split, "route-hop-rx-v1");
    SessionKeys keys;
    keys.tx_key = initiator ? i_tx : i_rx;
    keys.rx_key = initiator ? i_rx : i_tx;
    keys.route_hop_tx = initiator ? hop_tx : hop_rx;
    keys.route_hop_rx = initiator ? hop_rx : hop_tx;
    std::memcpy(keys.remote_static.data(), remote_static.data(), 32);
    keys.session_id = get_u64_le(handshake_hash.data());
    for (Key32* k : {&i_tx, &i_rx, &hop_tx, &hop_rx}) sodium_memzero(k->data(), k->size());
    sodium_memzero(split.data(), split.size());
    return keys;
}

void ReplayWindow::shift_older(uint64_t s) noexcept {
    constexpr size_t words = kBits / 64;
    if (s >= kBits) {
        bits_.fill(0);
        return;
    }
    const size_t word_shift = static_cast<size_t>(s / 64);
    const unsigned bit_shift = static_cast<unsigned>(s % 64);
    // Bit k moves to bit k + s: higher word indexes hold older counters.
    for (size_t i = words; i-- > 0;) {
        uint64_t v = 0;
        if (i >= word_shift) {
            const size_t src = i - word_shift;
            v = bits_[src] << bit_shift;
            if (bit_shift != 0 && src > 0) v |= bits_[src - 1] >> (64 - bit_shift);
        }
        bits_[i] = v;
    }
}

bool ReplayWindow::check_and_set(uint64_t counter) noexcept {
    constexpr uint64_t kMax = ~uint64_t{0};
    if (counter == kMax) return false;
    if (next_ == kMax) return false;
    if (counter < next_) {
        const uint64_t d = next_ - 1 - counter;
        if (d >= kBits) return false;
        uint64_t& word = bits_[d / 64];
        const uint64_t mask = uint64_t{1} << (d % 64);
        if (word & mask) return false;
        word |= mask;
        return true;
    }
    const uint64_t s = counter - next_ + 1;
    shift_older(s);
    bits_[0] |= 1;
    next_ = counter + 1;
    return true;
}

std::array<uint8_t, 56> packet_aad(std::span<const uint8_t> header) noexcept {
    QEL_INVARIANT(header.size() >= 68, "BUG: packet header shorter than 68 bytes");
    std::array<uint8_t, 56> aad{};
    std::memcpy(aad.data(), header.data(), 12);
    std::memcpy(aad.data() + 12, header.data() + 24, 44);
    aad[6] = 0;
    return aad;
}

bool verify_heartbeat(std::span<const uint8_t, 32> rx_key, uint32_t nonce_prefix, std::span<const uint8_t> header,
                      std::span<const uint8_t> payload, SessionReplayState& state) noexcept {
    if (payload.size() != kAeadTagLen) return false;
    if (header.size() < 68) return false;
    const uint64_t counter = get_u64_le(header.data() + 16);
    const auto nonce = packet_nonce(nonce_prefix, counter);
    const auto aad = packet_aad(header);
    // Opening an empty ciphertext is checking its tag (in constant time).
    uint8_t no_output[1];
    if (!aead_open(rx_key.data(), nonce.data(), aad.data(), aad.size(), no_output, 0, payload.data(), no_output))
        return false;
    if (!state.check_and_set(counter)) return false;
    state.set_last_heard_ns(qel::wall_ns());
    return true;
}

}  // namespace qel::crypto
