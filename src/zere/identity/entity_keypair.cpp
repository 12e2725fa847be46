#include "zere/identity/entity_keypair.hpp"

#include <sodium.h>

#include <cstring>

#include "base/invariant.hpp"
#include "base/secure.hpp"
#include "crypto/blake3.hpp"
#include "crypto/secure_random.hpp"
#include "zere/identity/node_id.hpp"

namespace qel::zere {

EntityKeypair EntityKeypair::generate() {
    std::array<uint8_t, 32> seed{};
    crypto::fill_secret_random(
        seed, "FATAL: EntityKeypair::generate getrandom failure ({}); aborting to avoid weak ed25519 secret");
    EntityKeypair kp = from_seed(seed);
    sodium_memzero(seed.data(), seed.size());
    return kp;
}

EntityKeypair EntityKeypair::from_seed(std::span<const uint8_t, 32> seed) {
    qel::sodium_ready();
    EntityKeypair kp;
    if (crypto_sign_seed_keypair(kp.id_.data(), kp.sk_.data(), seed.data()) != 0)
        QEL_BUG("BUG: ed25519 key generation from a seed failed");
    kp.has_secret_ = true;
    kp.origin_hash_ = derive_origin_hash(kp.id_);
    kp.node_id_ = derive_node_id(kp.id_);
    return kp;
}

EntityKeypair EntityKeypair::public_only(const EntityId& id) {
    EntityKeypair kp;
    kp.id_ = id;
    kp.origin_hash_ = derive_origin_hash(kp.id_);
    kp.node_id_ = derive_node_id(kp.id_);
    return kp;
}

EntityKeypair::~EntityKeypair() { sodium_memzero(sk_.data(), sk_.size()); }

std::span<const uint8_t, 32> EntityKeypair::secret_bytes() const noexcept {
    if (!has_secret_)
        QEL_BUG(
            "EntityKeypair::secret_bytes called on public-only keypair — use try_secret_bytes or check is_read_only()");
    return std::span<const uint8_t, 64>(sk_).first<32>();
}

std::optional<std::span<const uint8_t, 32>> EntityKeypair::try_secret_bytes() const noexcept {
    if (!has_secret_) return std::nullopt;
    return std::span<const uint8_t, 64>(sk_).first<32>();
}

Signature EntityKeypair::sign(std::span<const uint8_t> message) const noexcept {
    if (!has_secret_)
        QEL_BUG(
            "EntityKeypair::sign called on public-only keypair — use try_sign or check is_read_only() before signing");
    qel::sodium_ready();
    Signature sig{};
    if (crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk_.data()) != 0)
        QEL_BUG("signature operation failed");
    return sig;
}

std::optional<Signature> EntityKeypair::try_sign(std::span<const uint8_t> message) const noexcept {
    if (!has_secret_) return std::nullopt;
    return sign(message);
}

bool EntityKeypair::verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const noexcept {
    return verify_ed25519(id_, message, signature);
}

bool is_valid_ed25519_point(std::span<const uint8_t, 32> key) noexcept {
    qel::sodium_ready();
    return crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

bool verify_ed25519(std::span<const uint8_t, 32> public_key, std::span<const uint8_t> message,
                    std::span<const uint8_t> signature) noexcept {
    if (signature.size() != crypto_sign_BYTES) return false;
    qel::sodium_ready();
    // libsodium's verifier is the strict one: it refuses S >= L, small-order R and A, non-canonical A,
    // and compares the encoding of R byte for byte (so a non-canonical R fails too).
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

std::array<uint8_t, 32> org_call_signing_bytes(std::span<const uint8_t, kOrgCallCanonicalLen> canonical) noexcept {
    return crypto::blake3_derive_key("ask-vka-jxoe-l0", canonical);
}

Signature sign_org_call(const EntityKeypair& caller,
                        std::span<const uint8_t, kOrgCallCanonicalLen> canonical) noexcept {
    const auto digest = org_call_signing_bytes(canonical);
    return caller.sign(digest);
}

bool verify_org_call(std::span<const uint8_t, kOrgCallCanonicalLen> canonical,
                     std::span<const uint8_t> signature) noexcept {
    const auto key = canonical.subspan<32, 32>();
    if (!is_valid_ed25519_point(key)) return false;
    const auto digest = org_call_signing_bytes(canonical);
    return verify_ed25519(key, digest, signature);
}

}  // namespace qel::zere
