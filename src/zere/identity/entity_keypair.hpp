#pragma once
// EntityKeypair: the ed25519 keypair that names every node, user, operator and daemon. Its 32-byte
// public key is the EntityId; the node id and origin hash are derived from it once, at construction.
// A keypair without its seed is public-only: it verifies but cannot sign.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace qel::zere {

using EntityId = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;

class EntityKeypair {
public:
    // A fresh keypair from the operating system's random generator (a failing generator ends the process).
    static EntityKeypair generate();
    // Deterministic: the same seed always gives the same keypair (RFC 8032 key generation).
    static EntityKeypair from_seed(std::span<const uint8_t, 32> seed);
    // A verifying-only keypair for a known EntityId.
    static EntityKeypair public_only(const EntityId& id);

    EntityKeypair(const EntityKeypair&) = default;
    EntityKeypair& operator=(const EntityKeypair&) = default;
    ~EntityKeypair();

    bool is_read_only() const noexcept { return !has_secret_; }
    const EntityId& entity_id() const noexcept { return id_; }
    uint64_t origin_hash() const noexcept { return origin_hash_; }
    uint64_t node_id() const noexcept { return node_id_; }

    // The 32-byte seed. Asking a public-only keypair is a programming fault that stops the process.
    std::span<const uint8_t, 32> secret_bytes() const noexcept;
    std::optional<std::span<const uint8_t, 32>> try_secret_bytes() const noexcept;

    // Plain ed25519. Signing with a public-only keypair is a programming fault that stops the process.
    Signature sign(std::span<const uint8_t> message) const noexcept;
    std::optional<Signature> try_sign(std::span<const uint8_t> message) const noexcept;
    bool verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const noexcept;

private:
    EntityKeypair() = default;

    std::array<uint8_t, 64> sk_{};  // libsodium's secret key form: seed then public key
    bool has_secret_ = false;
    EntityId id_{};
    uint64_t origin_hash_ = 0;
    uint64_t node_id_ = 0;
};

// True when `key` is the canonical encoding of a point of the main subgroup (not of small order).
bool is_valid_ed25519_point(std::span<const uint8_t, 32> key) noexcept;

// Strict ed25519 verification: refuses non-canonical S, non-canonical or small-order keys and R, and a
// signature of any length but 64.
bool verify_ed25519(std::span<const uint8_t, 32> public_key, std::span<const uint8_t> message,
                    std::span<const uint8_t> signature) noexcept;

// The signed digest of an organisation call: BLAKE3 key derivation with the context "ask-vka-jxoe-l0"
// over the call's 304-byte canonical form (bytes 32-63 are the caller's EntityId).
inline constexpr size_t kOrgCallCanonicalLen = 304;
std::array<uint8_t, 32> org_call_signing_bytes(std::span<const uint8_t, kOrgCallCanonicalLen> canonical) noexcept;
Signature sign_org_call(const EntityKeypair& caller, std::span<const uint8_t, kOrgCallCanonicalLen> canonical) noexcept;
// Verifies with the key in bytes 32-63 of the canonical form.
bool verify_org_call(std::span<const uint8_t, kOrgCallCanonicalLen> canonical,
                     std::span<const uint8_t> signature) noexcept;

}  // namespace qel::zere
