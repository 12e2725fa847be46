#include "zere/identity/envelope.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <cstring>

#include "base/invariant.hpp"
#include "base/secure.hpp"
#include "crypto/blake2s.hpp"
#include "crypto/secure_random.hpp"

namespace qel::zere {

namespace {

using Err = IdentityEnvelopeError;
using Kind = IdentityEnvelopeErrorKind;

std::unexpected<Err> fail(Kind k) { return std::unexpected(Err{k, 0}); }

// Key and nonce of the seal: keyed BLAKE2s of the shared secret, and of ephemeral || target.
void derive(std::span<const uint8_t, 32> shared, std::span<const uint8_t, 32> ephemeral,
            std::span<const uint8_t, 32> target, crypto::Digest32& key, std::array<uint8_t, 24>& nonce) noexcept {
    key = crypto::keyed_blake2s_256("pqh-caacslde-kbhgrevy", shared);
    uint8_t both[64];
    std::memcpy(both, ephemeral.data(), 32);
    std::memcpy(both + 32, target.data(), 32);
    const auto n = crypto::keyed_blake2s_256("wbi-zuabhhnf-fjinb", both);
    std::memcpy(nonce.data(), n.data(), nonce.size());
}

std::array<uint8_t, 64> attested_message(std::span<const uint8_t, 32> target,
                                         std::span<const uint8_t, 32> binding) noexcept {
    std::array<uint8_t, 64> m{};
    std::memcpy(m.data(), target.data(), 32);
    std::memcpy(m.data() + 32, binding.data(), 32);
    return m;
}

}  // namespace

std::string IdentityEnvelopeError::to_string() const {
    switch (kind) {
        case Kind::attestation_invalid: return "identity envelope: attestation signature invalid";
        case Kind::seal_open_failed:
            return "identity envelope: seal_open failed (wrong target key or tampered ciphertext)";
        case Kind::origin_hash_mismatch:
            return "identity envelope: decrypted seed's origin_hash does not match expected";
        case Kind::signer_not_a_point: return "identity envelope: signer_pub is not a valid ed25519 point";
        case Kind::source_public_only: return "identity envelope: source keypair is public-only; cannot attest";
        case Kind::unknown_version:
            return fmt::format("identity envelope: unknown wire version {} (expected {})", version,
                               IdentityEnvelope::kVersion);
    }
    return {};
}

Result<IdentityEnvelope, IdentityEnvelopeError> IdentityEnvelope::seal(const EntityKeypair& source,
                                                                       std::span<const uint8_t, 32> target_static,
                                                                       std::span<const uint8_t, 32> binding) {
    auto seed_view = source.try_secret_bytes();
    if (!seed_view) return fail(Kind::source_public_only);
    qel::sodium_ready();
    std::array<uint8_t, 32> seed{};
    std::memcpy(seed.data(), seed_view->data(), 32);
    std::array<uint8_t, 32> eph_secret{};
    crypto::fill_secret_random(
        eph_secret, "FATAL: IdentityEnvelope::seal getrandom failure ({}); aborting to avoid weak X25519 ephemeral");

    IdentityEnvelope env;
    std::array<uint8_t, 32> shared{};
    crypto::Digest32 key{};
    std::array<uint8_t, 24> nonce{};
    auto wipe_all = [&] {
        sodium_memzero(seed.data(), seed.size());
        sodium_memzero(eph_secret.data(), eph_secret.size());
        sodium_memzero(shared.data(), shared.size());
        sodium_memzero(key.data(), key.size());
    };
    if (crypto_scalarmult_base(env.ephemeral.data(), eph_secret.data()) != 0) {
        wipe_all();
        QEL_BUG("BUG: X25519 public key of a fresh ephemeral secret failed");
    }
    // A small-order target key would make the shared secret all zeros and the seal readable by anyone.
    if (crypto_scalarmult(shared.data(), eph_secret.data(), target_static.data()) != 0) {
        wipe_all();
        return fail(Kind::seal_open_failed);
    }
    derive(shared, env.ephemeral, target_static, key, nonce);
    unsigned long long ct_len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(env.sealed_seed.data(), &ct_len, seed.data(), seed.size(),
                                                   binding.data(), binding.size(), nullptr, nonce.data(),
                                                   key.data()) != 0 ||
        ct_len != env.sealed_seed.size()) {
        wipe_all();
        QEL_BUG("XChaCha20Poly1305 encrypt with fresh key+nonce cannot fail on 32-byte msg");
    }
    std::memcpy(env.target_static.data(), target_static.data(), 32);
    env.signature = source.sign(attested_message(target_static, binding));
    env.signer = source.entity_id();
    wipe_all();
    return env;
}

Result<EntityKeypair, IdentityEnvelopeError> IdentityEnvelope::open(std::span<const uint8_t, 32> target_secret,
                                                                    std::span<const uint8_t, 32> binding,
                                                                    const EntityId& expected_signer) const {
    if (signer != expected_signer || !is_valid_ed25519_point(signer)) return fail(Kind::signer_not_a_point);
    if (!verify_ed25519(signer, attested_message(target_static, binding), signature))
        return fail(Kind::attestation_invalid);
    qel::sodium_ready();
    std::array<uint8_t, 32> target_public{};
    if (crypto_scalarmult_base(target_public.data(), target_secret.data()) != 0 || target_public != target_static)
        return fail(Kind::seal_open_failed);

    std::array<uint8_t, 32> shared{};
    crypto::Digest32 key{};
    std::array<uint8_t, 24> nonce{};
    std::array<uint8_t, 32> seed{};
    auto wipe_all = [&] {
        sodium_memzero(shared.data(), shared.size());
        sodium_memzero(key.data(), key.size());
        sodium_memzero(seed.data(), seed.size());
    };
    if (crypto_scalarmult(shared.data(), target_secret.data(), ephemeral.data()) != 0) {
        wipe_all();
        return fail(Kind::seal_open_failed);
    }
    derive(shared, ephemeral, target_static, key, nonce);
    unsigned long long pt_len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(seed.data(), &pt_len, nullptr, sealed_seed.data(),
                                                   sealed_seed.size(), binding.data(), binding.size(), nonce.data(),
                                                   key.data()) != 0 ||
        pt_len != seed.size()) {
        wipe_all();
        return fail(Kind::seal_open_failed);
    }
    EntityKeypair kp = EntityKeypair::from_seed(seed);
    wipe_all();
    if (kp.entity_id() != signer) return fail(Kind::attestation_invalid);
    return kp;
}

std::array<uint8_t, IdentityEnvelope::kWireSize> IdentityEnvelope::to_bytes() const noexcept {
    std::array<uint8_t, kWireSize> b{};
    b[0] = kVersion;
    std::memcpy(b.data() + 1, target_static.data(), 32);
    std::memcpy(b.data() + 33, ephemeral.data(), 32);
    std::memcpy(b.data() + 65, sealed_seed.data(), 48);
    std::memcpy(b.data() + 113, signer.data(), 32);
    std::memcpy(b.data() + 145, signature.data(), 64);
    return b;
}

Result<IdentityEnvelope, IdentityEnvelopeError> IdentityEnvelope::from_bytes(std::span<const uint8_t, kWireSize> b) {
    if (b[0] != kVersion) return std::unexpected(Err{Kind::unknown_version, b[0]});
    IdentityEnvelope env;
    std::memcpy(env.target_static.data(), b.data() + 1, 32);
    std::memcpy(env.ephemeral.data(), b.data() + 33, 32);
    std::memcpy(env.sealed_seed.data(), b.data() + 65, 48);
    std::memcpy(env.signer.data(), b.data() + 113, 32);
    std::memcpy(env.signature.data(), b.data() + 145, 64);
    return env;
}

Result<std::optional<EntityKeypair>, IdentityEnvelopeError> open_from_snapshot(const SnapshotIdentity& snapshot,
                                                                               std::span<uint8_t, 32> target_secret) {
    struct WipeOnExit {
        std::span<uint8_t, 32> s;
        ~WipeOnExit() { sodium_memzero(s.data(), s.size()); }
    } wipe{target_secret};
    if (!snapshot.envelope) return std::optional<EntityKeypair>();
    auto kp = snapshot.envelope->open(target_secret, snapshot.binding, snapshot.entity_id);
    if (!kp) return std::unexpected(kp.error());
    if (kp->entity_id() != snapshot.entity_id) return fail(Kind::origin_hash_mismatch);
    return std::optional<EntityKeypair>(std::move(*kp));
}

}  // namespace qel::zere
