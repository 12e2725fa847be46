#pragma once
// IdentityEnvelope: an entity's seed sealed to a target node's X25519 static key (ephemeral X25519,
// XChaCha20-Poly1305) and attested by the entity's own ed25519 signature, bound to a 32-byte value
// that the opener must present again. Wire form: 209 bytes starting with version 1.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"
#include "zere/identity/entity_keypair.hpp"

namespace qel::zere {

enum class IdentityEnvelopeErrorKind : uint8_t {
    attestation_invalid = 0,
    seal_open_failed = 1,
    origin_hash_mismatch = 2,
    signer_not_a_point = 3,
    source_public_only = 4,
    unknown_version = 5,
};

struct IdentityEnvelopeError {
    IdentityEnvelopeErrorKind kind;
    uint8_t version = 0;  // the version byte read, for unknown_version

    uint8_t code() const noexcept { return static_cast<uint8_t>(kind); }
    std::string to_string() const;
    friend bool operator==(const IdentityEnvelopeError&, const IdentityEnvelopeError&) = default;
};

struct IdentityEnvelope {
    static constexpr size_t kWireSize = 209;
    static constexpr uint8_t kVersion = 1;

    Signature signature{};
    std::array<uint8_t, 32> target_static{};
    EntityId signer{};
    std::array<uint8_t, 32> ephemeral{};
    std::array<uint8_t, 48> sealed_seed{};

    // Seals `source`'s own seed to `target_static`. Fails only for a public-only source; a target key of
    // small order (which would give an all-zero shared secret) is refused as a failed seal.
    static Result<IdentityEnvelope, IdentityEnvelopeError> seal(const EntityKeypair& source,
                                                                std::span<const uint8_t, 32> target_static,
                                                                std::span<const uint8_t, 32> binding);
    // Opens with the target's X25519 static secret and rebuilds the keypair.
    Result<EntityKeypair, IdentityEnvelopeError> open(std::span<const uint8_t, 32> target_secret,
                                                      std::span<const uint8_t, 32> binding,
                                                      const EntityId& expected_signer) const;

    std::array<uint8_t, kWireSize> to_bytes() const noexcept;
    static Result<IdentityEnvelope, IdentityEnvelopeError> from_bytes(std::span<const uint8_t, kWireSize> bytes);
};

// The three values a daemon state snapshot carries for its identity.
struct SnapshotIdentity {
    std::optional<IdentityEnvelope> envelope;
    EntityId entity_id{};
    std::array<uint8_t, 32> binding{};
};

// Nothing when the snapshot has no envelope; else the rebuilt keypair, which must carry the snapshot's
// EntityId. The caller's copy of the target secret is wiped when the call ends.
Result<std::optional<EntityKeypair>, IdentityEnvelopeError> open_from_snapshot(const SnapshotIdentity& snapshot,
                                                                               std::span<uint8_t, 32> target_secret);

}  // namespace qel::zere
