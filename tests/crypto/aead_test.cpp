// The bulk AEAD (libcrypto) against libsodium's IETF ChaCha20-Poly1305: the same bytes for every
// length a packet payload can have, from buffers at odd offsets, sealed whole, in place and in pieces;
// each opens what the other sealed; and a forged message leaves no deciphered byte behind.
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <thread>
#include <vector>

#include "base/secure.hpp"
#include "crypto/aead.hpp"

namespace qel::crypto {
namespace {

struct Sealed {
    std::vector<uint8_t> cipher;
    std::array<uint8_t, 16> tag{};
};

Sealed sodium_seal(const uint8_t* key, const uint8_t* nonce, std::span<const uint8_t> aad,
                   std::span<const uint8_t> plain) {
    Sealed s;
    s.cipher.resize(plain.size() + 1);
    unsigned long long tag_len = 0;
    EXPECT_EQ(
        crypto_aead_chacha20poly1305_ietf_encrypt_detached(s.cipher.data(), s.tag.data(), &tag_len, plain.data(),
                                                           plain.size(), aad.data(), aad.size(), nullptr, nonce, key),
        0);
    s.cipher.resize(plain.size());
    return s;
}

// Bytes that differ per length, key and offset, so a slip of one position shows.
void fill(std::span<uint8_t> b, uint32_t seed) {
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>((i * 167 + static_cast<size_t>(seed) * 31 + (i >> 8)) ^ (seed >> 3));
}

TEST(Aead, SameBytesAsLibsodiumForEveryPayloadLength) {
    qel::sodium_ready();
    constexpr size_t kMax = 8104;
    constexpr std::array<size_t, 4> kOffsets{0, 1, 3, 7};
    constexpr std::array<size_t, 4> kAadLens{56, 0, 1, 77};
    std::vector<uint8_t> arena(kMax + 64), out(kMax + 64), back(kMax + 64);
    std::array<uint8_t, 32> key{};
    std::array<uint8_t, 12> nonce{};
    std::array<uint8_t, 80> aad_bytes{};
    fill(aad_bytes, 99);
    size_t mismatches = 0;
    for (size_t len = 0; len <= kMax; ++len) {
        const size_t off = kOffsets[len % kOffsets.size()];
        const size_t out_off = kOffsets[(len / 4) % kOffsets.size()];
        const std::span<const uint8_t> aad(aad_bytes.data(), kAadLens[(len / 16) % kAadLens.size()]);
        fill(key, static_cast<uint32_t>(len));
        fill(nonce, static_cast<uint32_t>(len * 7 + 1));
        uint8_t* plain = arena.data() + off;
        fill({plain, len}, static_cast<uint32_t>(len + 5));
        const Sealed ref = sodium_seal(key.data(), nonce.data(), aad, {plain, len});

        // Whole, into another buffer at its own offset.
        std::array<uint8_t, 16> tag{};
        uint8_t* sealed = out.data() + out_off;
        ASSERT_TRUE(aead_seal(key.data(), nonce.data(), aad.data(), aad.size(), plain, len, sealed, tag.data()));
        const bool same = std::memcmp(sealed, ref.cipher.data(), len) == 0 && tag == ref.tag;

        // In pieces: a 4-byte head (the packet frame's length) and the rest, and a split at len / 3.
        bool pieces_same = true;
        for (size_t cut : {std::min<size_t>(4, len), len / 3}) {
            const std::array<AeadPiece, 2> pieces{AeadPiece{plain, cut}, AeadPiece{plain + cut, len - cut}};
            std::vector<uint8_t> p_out(len + 1);
            std::array<uint8_t, 16> p_tag{};
            ASSERT_TRUE(aead_seal_pieces(key.data(), nonce.data(), aad.data(), aad.size(), pieces.data(), pieces.size(),
                                         p_out.data(), p_tag.data()));
            pieces_same = pieces_same && std::memcmp(p_out.data(), ref.cipher.data(), len) == 0 && p_tag == ref.tag;
        }

        // libcrypto opens libsodium's message, in place and into another buffer.
        uint8_t* opened = back.data() + off;
        const bool opened_ok = aead_open(key.data(), nonce.data(), aad.data(), aad.size(), ref.cipher.data(), len,
                                         ref.tag.data(), opened) &&
                               std::memcmp(opened, plain, len) == 0;
        std::vector<uint8_t> in_place = ref.cipher;
        in_place.push_back(0);
        const bool in_place_ok = aead_open(key.data(), nonce.data(), aad.data(), aad.size(), in_place.data(), len,
                                           ref.tag.data(), in_place.data()) &&
                                 std::memcmp(in_place.data(), plain, len) == 0;

        // libsodium opens libcrypto's, sealed in place.
        std::vector<uint8_t> ours(plain, plain + len);
        ours.push_back(0);
        std::array<uint8_t, 16> ours_tag{};
        ASSERT_TRUE(aead_seal(key.data(), nonce.data(), aad.data(), aad.size(), ours.data(), len, ours.data(),
                              ours_tag.data()));
        std::vector<uint8_t> check(len + 1);
        const bool sodium_ok =
            crypto_aead_chacha20poly1305_ietf_decrypt_detached(check.data(), nullptr, ours.data(), len, ours_tag.data(),
                                                               aad.data(), aad.size(), nonce.data(), key.data()) == 0 &&
            std::memcmp(check.data(), plain, len) == 0;

        if (!(same && pieces_same && opened_ok && in_place_ok && sodium_ok)) {
            ADD_FAILURE() << "length " << len << " offset " << off << " aad " << aad.size() << ": sealed " << same
                          << " pieces " << pieces_same << " opened " << opened_ok << " in place " << in_place_ok
                          << " by libsodium " << sodium_ok;
            if (++mismatches > 8) return;
        }
    }
}

// A changed tag, ciphertext byte, AAD byte or nonce is refused, on both sides of the length where
// libcrypto takes over; the output, separate or in place, holds zeros rather than any deciphered byte;
// the next message on the same thread's context opens normally.
TEST(Aead, ForgeriesAreRefusedAndLeaveNoPlaintext) {
    qel::sodium_ready();
    std::array<uint8_t, 32> key{};
    std::array<uint8_t, 12> nonce{};
    std::array<uint8_t, 56> aad{};
    fill(key, 1);
    fill(nonce, 2);
    fill(aad, 3);
    for (size_t len : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, kAeadLibcryptoFromBytes - 1,
                       kAeadLibcryptoFromBytes, size_t{1400}, size_t{8104}}) {
        std::vector<uint8_t> plain(len);
        fill(plain, static_cast<uint32_t>(len));
        const Sealed good = sodium_seal(key.data(), nonce.data(), aad, plain);
        enum Change { Tag, Cipher, Aad, Nonce };
        for (Change change : {Tag, Cipher, Aad, Nonce}) {
            if (change == Cipher && len == 0) continue;
            Sealed bad = good;
            auto bad_aad = aad;
            auto bad_nonce = nonce;
            if (change == Tag) bad.tag[15] ^= 0x80;
            if (change == Cipher) bad.cipher[len / 2] ^= 1;
            if (change == Aad) bad_aad[6] ^= 4;
            if (change == Nonce) bad_nonce[11] ^= 1;
            std::vector<uint8_t> out(len + 1, 0xee);
            EXPECT_FALSE(aead_open(key.data(), bad_nonce.data(), bad_aad.data(), bad_aad.size(), bad.cipher.data(), len,
                                   bad.tag.data(), out.data()))
                << "length " << len << " change " << change;
            EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(len)),
                      std::vector<uint8_t>(len, 0))
                << "length " << len << " change " << change;
            std::vector<uint8_t> in_place = bad.cipher;
            in_place.push_back(0);
            EXPECT_FALSE(aead_open(key.data(), bad_nonce.data(), bad_aad.data(), bad_aad.size(), in_place.data(), len,
                                   bad.tag.data(), in_place.data()));
            in_place.pop_back();
            EXPECT_EQ(in_place, std::vector<uint8_t>(len, 0)) << "length " << len << " change " << change;
        }
        std::vector<uint8_t> out(len + 1);
        EXPECT_TRUE(aead_open(key.data(), nonce.data(), aad.data(), aad.size(), good.cipher.data(), len,
                              good.tag.data(), out.data()));
        EXPECT_TRUE(len == 0 || std::memcmp(out.data(), plain.data(), len) == 0);
    }
}

// Every thread has its own contexts: threads sealing under their own keys at once get libsodium's bytes.
TEST(Aead, ThreadsSealAtOnceWithTheirOwnKeys) {
    qel::sodium_ready();
    constexpr int kThreads = 6;
    std::array<int, kThreads> wrong{};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &wrong] {
            std::array<uint8_t, 32> key{};
            std::array<uint8_t, 12> nonce{};
            std::array<uint8_t, 56> aad{};
            fill(key, static_cast<uint32_t>(100 + t));
            fill(aad, 7);
            std::vector<uint8_t> plain(1400 + static_cast<size_t>(t));
            fill(plain, static_cast<uint32_t>(t));
            for (uint32_t i = 0; i < 300; ++i) {
                std::memcpy(nonce.data() + 4, &i, 4);
                const Sealed ref = sodium_seal(key.data(), nonce.data(), aad, plain);
                std::vector<uint8_t> out(plain.size());
                std::array<uint8_t, 16> tag{};
                if (!aead_seal(key.data(), nonce.data(), aad.data(), aad.size(), plain.data(), plain.size(), out.data(),
                               tag.data()) ||
                    out != ref.cipher || tag != ref.tag)
                    ++wrong[static_cast<size_t>(t)];
            }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[static_cast<size_t>(t)], 0) << "thread " << t;
}

}  // namespace
}  // namespace qel::crypto
