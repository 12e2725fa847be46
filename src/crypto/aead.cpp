#include "crypto/aead.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/secure.hpp"

namespace qel::crypto {
namespace {

// The cipher, fetched once for the process. libcrypto is asked first not to tear itself down at exit:
// sessions held by static objects may still seal while the process exits, after the exit handlers
// ran. The first fetch in a process loads libcrypto's provider (about 2 ms); an explicitly fetched
// cipher also spares each new context the implicit fetch (and its locks) that the built-in one costs.
// Never freed, for the same reason.
const EVP_CIPHER* cipher() noexcept {
    static const EVP_CIPHER* const fetched = []() -> const EVP_CIPHER* {
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        if (const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr)) return c;
        return EVP_chacha20_poly1305();
    }();
    return fetched;
}

// The cipher contexts of one thread, made on its first seal or open and freed when it ends.
struct ThreadContexts {
    EVP_CIPHER_CTX* seal = nullptr;
    EVP_CIPHER_CTX* open = nullptr;
    ThreadContexts() = default;
    ThreadContexts(const ThreadContexts&) = delete;
    ThreadContexts& operator=(const ThreadContexts&) = delete;
    ~ThreadContexts() {
        EVP_CIPHER_CTX_free(seal);
        EVP_CIPHER_CTX_free(open);
    }
};

thread_local ThreadContexts t_contexts;

// A context with the cipher chosen and no key yet; every message then sets key and nonce alone.
EVP_CIPHER_CTX* context(EVP_CIPHER_CTX*& slot, int enc) noexcept {
    if (slot != nullptr) return slot;
    const EVP_CIPHER* chosen = cipher();
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    if (c == nullptr) return nullptr;
    if (EVP_CipherInit_ex2(c, chosen, nullptr, nullptr, enc, nullptr) != 1) {
        EVP_CIPHER_CTX_free(c);
        return nullptr;
    }
    slot = c;
    return c;
}

// EVP's lengths are ints: longer runs go in parts (the cipher streams across calls).
bool update(EVP_CIPHER_CTX* c, uint8_t* out, const uint8_t* in, size_t len) noexcept {
    constexpr size_t kPart = size_t{1} << 30;
    while (len > 0) {
        const size_t n = std::min(len, kPart);
        int written = 0;
        if (EVP_CipherUpdate(c, out, &written, in, static_cast<int>(n)) != 1) return false;
        if (out != nullptr) {
            if (static_cast<size_t>(written) != n) return false;
            out += n;
        }
        in += n;
        len -= n;
    }
    return true;
}

bool seal_with(EVP_CIPHER_CTX* c, const uint8_t* key, const uint8_t* nonce, const uint8_t* aad, size_t aad_len,
               const AeadPiece* pieces, size_t piece_count, uint8_t* out, uint8_t* tag) noexcept {
    if (c == nullptr) return false;
    if (EVP_CipherInit_ex2(c, nullptr, key, nonce, 1, nullptr) != 1) return false;
    if (aad_len > 0 && !update(c, nullptr, aad, aad_len)) return false;
    for (size_t i = 0; i < piece_count; ++i) {
        if (pieces[i].size == 0) continue;
        if (!update(c, out, pieces[i].data, pieces[i].size)) return false;
        out += pieces[i].size;
    }
    int written = 0;
    uint8_t none[1];
    if (EVP_CipherFinal_ex(c, none, &written) != 1) return false;
    return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagLen), tag) == 1;
}

}  // namespace

void aead_prepare() noexcept {
    (void)context(t_contexts.seal, 1);
    (void)context(t_contexts.open, 0);
}

bool aead_seal_pieces(const uint8_t* key, const uint8_t* nonce, const uint8_t* aad, size_t aad_len,
                      const AeadPiece* pieces, size_t piece_count, uint8_t* out, uint8_t* tag) noexcept {
    size_t total = 0;
    for (size_t i = 0; i < piece_count; ++i) total += pieces[i].size;
    if (total >= kAeadLibcryptoFromBytes)
        return seal_with(context(t_contexts.seal, 1), key, nonce, aad, aad_len, pieces, piece_count, out, tag);
    // A short message: libsodium, from one run (pieces are put together first, on the stack).
    qel::sodium_ready();
    uint8_t joined[kAeadLibcryptoFromBytes];
    const uint8_t* in = total == 0 ? joined : pieces[0].data;
    if (piece_count > 1) {
        size_t at = 0;
        for (size_t i = 0; i < piece_count; ++i) {
            if (pieces[i].size > 0) std::memcpy(joined + at, pieces[i].data, pieces[i].size);
            at += pieces[i].size;
        }
        in = joined;
    }
    uint8_t none[1];
    unsigned long long tag_len = 0;
    const bool ok = crypto_aead_chacha20poly1305_ietf_encrypt_detached(total == 0 ? none : out, tag, &tag_len, in,
                                                                       total, aad, aad_len, nullptr, nonce, key) == 0;
    if (in == joined && total > 0) qel::secure_zero(joined, total);
    return ok;
}

bool aead_open(const uint8_t* key, const uint8_t* nonce, const uint8_t* aad, size_t aad_len, const uint8_t* in,
               size_t len, const uint8_t* tag, uint8_t* out) noexcept {
    if (len < kAeadLibcryptoFromBytes) {
        // libsodium checks the tag (in constant time) before it deciphers, and clears `out` on a mismatch.
        qel::sodium_ready();
        uint8_t none[1];
        const bool ok =
            crypto_aead_chacha20poly1305_ietf_decrypt_detached(len == 0 ? none : out, nullptr, len == 0 ? none : in,
                                                               len, tag, aad, aad_len, nonce, key) == 0;
        if (!ok && len > 0) qel::secure_zero(out, len);
        return ok;
    }
    EVP_CIPHER_CTX* c = context(t_contexts.open, 0);
    if (c == nullptr) return false;
    // libcrypto deciphers as it authenticates and compares the tag (in constant time) at the end.
    const bool started =
        EVP_CipherInit_ex2(c, nullptr, key, nonce, 0, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagLen), const_cast<uint8_t*>(tag)) == 1 &&
        (aad_len == 0 || update(c, nullptr, aad, aad_len));
    if (!started) {
        if (len > 0) qel::secure_zero(out, len);
        return false;
    }
    const bool deciphered = update(c, out, in, len);
    int written = 0;
    uint8_t none[1];
    if (deciphered && EVP_CipherFinal_ex(c, none, &written) == 1) return true;
    // A mismatch leaves no deciphered byte behind.
    if (len > 0) qel::secure_zero(out, len);
    return false;
}

}  // namespace qel::crypto
