#include "crypto/blake2s.hpp"

#include <blake2.h>
#include <sodium.h>

#include <cstring>
#include <new>

#include "base/invariant.hpp"

namespace qel::crypto {

static_assert(sizeof(blake2s_state) <= 256);

namespace {
blake2s_state* state_of(unsigned char* raw) noexcept { return std::launder(reinterpret_cast<blake2s_state*>(raw)); }
}  // namespace

Digest32 blake2s_256(std::span<const uint8_t> message) noexcept {
    Digest32 out{};
    if (::blake2s(out.data(), message.data(), nullptr, out.size(), message.size(), 0) != 0)
        QEL_BUG("BUG: blake2s refused valid parameters");
    return out;
}

Digest32 keyed_blake2s_256(std::span<const uint8_t> key, std::span<const uint8_t> message) noexcept {
    QEL_INVARIANT(!key.empty() && key.size() <= BLAKE2S_KEYBYTES, "BUG: keyed BLAKE2s key must be 1 to 32 bytes");
    Digest32 out{};
    if (::blake2s(out.data(), message.data(), key.data(), out.size(), message.size(), key.size()) != 0)
        QEL_BUG("BUG: blake2s refused valid parameters");
    return out;
}

Digest32 hmac_blake2s(std::span<const uint8_t> key, std::span<const uint8_t> message) noexcept {
    uint8_t block[BLAKE2S_BLOCKBYTES] = {};
    if (key.size() > sizeof block) {
        const Digest32 hk = blake2s_256(key);
        std::memcpy(block, hk.data(), hk.size());
    } else if (!key.empty()) {
        std::memcpy(block, key.data(), key.size());
    }
    uint8_t pad[BLAKE2S_BLOCKBYTES];
    for (size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ 0x36;
    Blake2s inner;
    inner.update(pad).update(message);
    Digest32 inner_digest = inner.finalize();
    for (size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ 0x5c;
    Blake2s outer;
    outer.update(pad).update(inner_digest);
    Digest32 out = outer.finalize();
    sodium_memzero(block, sizeof block);
    sodium_memzero(pad, sizeof pad);
    sodium_memzero(inner_digest.data(), inner_digest.size());
    return out;
}

Blake2s::Blake2s() noexcept {
    new (state_) blake2s_state;
    if (::blake2s_init(state_of(state_), BLAKE2S_OUTBYTES) != 0) QEL_BUG("BUG: blake2s_init refused valid parameters");
}

Blake2s::Blake2s(std::span<const uint8_t> key) noexcept {
    QEL_INVARIANT(!key.empty() && key.size() <= BLAKE2S_KEYBYTES, "BUG: keyed BLAKE2s key must be 1 to 32 bytes");
    new (state_) blake2s_state;
    if (::blake2s_init_key(state_of(state_), BLAKE2S_OUTBYTES, key.data(), key.size()) != 0)
        QEL_BUG("BUG: blake2s_init_key refused valid parameters");
}

Blake2s::~Blake2s() { sodium_memzero(state_, sizeof state_); }

Blake2s& Blake2s::update(std::span<const uint8_t> data) noexcept {
    ::blake2s_update(state_of(state_), data.data(), data.size());
    return *this;
}

Digest32 Blake2s::finalize() noexcept {
    Digest32 out{};
    if (::blake2s_final(state_of(state_), out.data(), out.size()) != 0) QEL_BUG("BUG: blake2s_final called twice");
    return out;
}

}  // namespace qel::crypto
