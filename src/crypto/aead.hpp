#pragma once
// ChaCha20-Poly1305 (IETF: 32-byte key, 96-bit nonce, 16-byte tag; RFC 8439) for bulk sealing: the
// mesh's packets and heartbeats. One construction, two implementations with the same bytes: libcrypto's
// assembly seals and opens 1.3-1.5 times as fast as libsodium from about 768 bytes on (1.5x at 8 KiB
// on this platform), while its fixed cost per message (about 0.4 us through EVP, key, nonce and tag
// set through its parameter layer) makes libsodium the faster one below that. So messages of
// kAeadLibcryptoFromBytes or more go through libcrypto's EVP interface and shorter ones (small
// packets, heartbeats) through libsodium. libsodium also keeps what it does alone or faster (X25519,
// Ed25519, XChaCha20, random, and the handshake, whose messages are all short).
//
// Each thread keeps one sealing and one opening libcrypto context, made on its first call (or by
// aead_prepare) and reused: a message sets only its key and nonce, with no allocation and no key
// schedule (ChaCha20 has none).

#include <cstddef>
#include <cstdint>

namespace qel::crypto {

inline constexpr size_t kAeadKeyLen = 32;
inline constexpr size_t kAeadNonceLen = 12;
inline constexpr size_t kAeadTagLen = 16;
// Messages (plaintext bytes) from this length on go through libcrypto.
inline constexpr size_t kAeadLibcryptoFromBytes = 640;

// A run of plaintext bytes; a message sealed from several pieces is the pieces one after the other.
struct AeadPiece {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// Seals the pieces into `out` (their total length, written in order; `out` may be the first piece's
// own bytes, enciphered in place) and writes the tag to `tag`. False only when the cipher could not
// run at all (an unusable libcrypto), which callers treat as a broken invariant.
bool aead_seal_pieces(const uint8_t* key, const uint8_t* nonce, const uint8_t* aad, size_t aad_len,
                      const AeadPiece* pieces, size_t piece_count, uint8_t* out, uint8_t* tag) noexcept;

inline bool aead_seal(const uint8_t* key, const uint8_t* nonce, const uint8_t* aad, size_t aad_len, const uint8_t* in,
                      size_t len, uint8_t* out, uint8_t* tag) noexcept {
    const AeadPiece piece{in, len};
    return aead_seal_pieces(key, nonce, aad, aad_len, &piece, 1, out, tag);
}

// Makes the process's libcrypto cipher and the calling thread's contexts now, so that no bulk message
// pays for them: the first use in a process loads libcrypto's provider (about 2 ms), a thread's first
// contexts cost tens of microseconds. A node calls it when it is created, a packet pool when it is
// keyed (every session, in a node or not) and a crypto helper when its thread starts. Cheap once
// done; a failure here is met again (and reported) by the first seal or open.
void aead_prepare() noexcept;

// Opens `len` bytes of ciphertext at `in` with its `tag` into `out` (which may be `in`, opened in
// place). True when the tag matches; the plaintext may be used only then. On a mismatch `out` holds
// zeros (in place too, as libsodium leaves it), never a deciphered byte.
bool aead_open(const uint8_t* key, const uint8_t* nonce, const uint8_t* aad, size_t aad_len, const uint8_t* in,
               size_t len, const uint8_t* tag, uint8_t* out) noexcept;

}  // namespace qel::crypto
