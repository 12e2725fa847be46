#include <gtest/gtest.h>
#include <sodium.h>

#include "crypto/noise.hpp"
#include "zere/identity/envelope.hpp"

namespace qel::zere {
namespace {

using Kind = IdentityEnvelopeErrorKind;

struct Fixture {
    EntityKeypair daemon = EntityKeypair::generate();
    crypto::NoiseStaticKeypair target = crypto::noise_generate_static_keypair();
    crypto::NoiseStaticKeypair other = crypto::noise_generate_static_keypair();
    std::array<uint8_t, 32> binding{};
    Fixture() { binding.fill(0x5a); }
    std::array<uint8_t, 32> target_secret() const {
        std::array<uint8_t, 32> s{};
        std::copy(target.private_key().begin(), target.private_key().end(), s.begin());
        return s;
    }
};

TEST(IdentityEnvelope, SealOpenAndWireForm) {
    Fixture f;
    auto env = IdentityEnvelope::seal(f.daemon, f.target.public_key(), f.binding);
    ASSERT_TRUE(env);
    const auto wire = env->to_bytes();
    ASSERT_EQ(wire.size(), 209u);
    EXPECT_EQ(wire[0], 1);
    EXPECT_TRUE(std::equal(wire.begin() + 113, wire.begin() + 145, f.daemon.entity_id().begin()));
    auto back = IdentityEnvelope::from_bytes(wire);
    ASSERT_TRUE(back);
    auto kp = back->open(f.target.private_key(), f.binding, f.daemon.entity_id());
    ASSERT_TRUE(kp) << kp.error().to_string();
    EXPECT_EQ(kp->entity_id(), f.daemon.entity_id());
    EXPECT_FALSE(kp->is_read_only());
    EXPECT_TRUE(std::equal(kp->secret_bytes().begin(), kp->secret_bytes().end(), f.daemon.secret_bytes().begin()));

    // A second seal of the same seed differs but opens to the same keypair.
    auto again = IdentityEnvelope::seal(f.daemon, f.target.public_key(), f.binding);
    EXPECT_NE(again->ephemeral, env->ephemeral);
    EXPECT_NE(again->sealed_seed, env->sealed_seed);
    EXPECT_EQ(again->open(f.target.private_key(), f.binding, f.daemon.entity_id())->entity_id(), f.daemon.entity_id());

    auto bad_version = wire;
    bad_version[0] = 2;
    auto err = IdentityEnvelope::from_bytes(bad_version).error();
    EXPECT_EQ(err.code(), 5);
    EXPECT_EQ(err.to_string(), "identity envelope: unknown wire version 2 (expected 1)");
}

TEST(IdentityEnvelope, RefusalsCarryTheirCodes) {
    Fixture f;
    const auto env = *IdentityEnvelope::seal(f.daemon, f.target.public_key(), f.binding);
    auto other_binding = f.binding;
    other_binding[0] ^= 1;
    auto flip_seed = env;
    flip_seed.sealed_seed[3] ^= 0x10;
    auto flip_sig = env;
    flip_sig.signature[10] ^= 0x01;
    auto flip_eph = env;
    flip_eph.ephemeral[0] ^= 0x01;
    const EntityId stranger = EntityKeypair::generate().entity_id();

    struct Case {
        const char* name;
        const IdentityEnvelope& env;
        std::span<const uint8_t, 32> secret;
        std::span<const uint8_t, 32> binding;
        EntityId expected_signer;
        Kind expected;
    } cases[] = {
        {"another target secret", env, f.other.private_key(), f.binding, f.daemon.entity_id(), Kind::seal_open_failed},
        {"another binding value", env, f.target.private_key(), other_binding, f.daemon.entity_id(),
         Kind::attestation_invalid},
        {"flipped sealed seed", flip_seed, f.target.private_key(), f.binding, f.daemon.entity_id(),
         Kind::seal_open_failed},
        {"flipped ephemeral", flip_eph, f.target.private_key(), f.binding, f.daemon.entity_id(),
         Kind::seal_open_failed},
        {"flipped signature", flip_sig, f.target.private_key(), f.binding, f.daemon.entity_id(),
         Kind::attestation_invalid},
        {"another expected signer", env, f.target.private_key(), f.binding, stranger, Kind::signer_not_a_point},
    };
    for (const auto& c : cases) {
        auto r = c.env.open(c.secret, c.binding, c.expected_signer);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.expected) << c.name;
    }

    // A signer that is not a point is refused before anything else.
    auto not_point = env;
    not_point.signer.fill(0);
    not_point.signer[0] = 1;
    EXPECT_EQ(not_point.open(f.target.private_key(), f.binding, not_point.signer).error().kind,
              Kind::signer_not_a_point);

    // Sealing another entity's seed under a forged signer: the signature is by the real source, so
    // the attestation check under the claimed signer fails.
    auto swapped = env;
    swapped.signer = stranger;
    EXPECT_EQ(swapped.open(f.target.private_key(), f.binding, stranger).error().kind, Kind::attestation_invalid);
}

TEST(IdentityEnvelope, SealRefusesPublicOnlySourceAndSmallOrderTarget) {
    Fixture f;
    auto r = IdentityEnvelope::seal(EntityKeypair::public_only(f.daemon.entity_id()), f.target.public_key(), f.binding);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), 4);
    EXPECT_EQ(r.error().to_string(), "identity envelope: source keypair is public-only; cannot attest");
    std::array<uint8_t, 32> zero_point{};  // X25519 small-order point: shared secret would be all zeros
    EXPECT_EQ(IdentityEnvelope::seal(f.daemon, zero_point, f.binding).error().kind, Kind::seal_open_failed);
}

TEST(IdentityEnvelope, ErrorTexts) {
    const std::pair<Kind, const char*> rows[] = {
        {Kind::attestation_invalid, "identity envelope: attestation signature invalid"},
        {Kind::seal_open_failed, "identity envelope: seal_open failed (wrong target key or tampered ciphertext)"},
        {Kind::origin_hash_mismatch, "identity envelope: decrypted seed's origin_hash does not match expected"},
        {Kind::signer_not_a_point, "identity envelope: signer_pub is not a valid ed25519 point"},
        {Kind::source_public_only, "identity envelope: source keypair is public-only; cannot attest"},
    };
    for (const auto& [k, text] : rows) EXPECT_EQ(IdentityEnvelopeError{k}.to_string(), text);
}

TEST(IdentityEnvelope, OpenFromSnapshotWipesTheSecretAndChecksTheEntity) {
    Fixture f;
    SnapshotIdentity snap;
    snap.entity_id = f.daemon.entity_id();
    snap.binding = f.binding;
    auto secret = f.target_secret();
    auto none = open_from_snapshot(snap, secret);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(secret, (std::array<uint8_t, 32>{}));

    snap.envelope = *IdentityEnvelope::seal(f.daemon, f.target.public_key(), f.binding);
    secret = f.target_secret();
    auto kp = open_from_snapshot(snap, secret);
    ASSERT_TRUE(kp);
    ASSERT_TRUE(kp->has_value());
    EXPECT_EQ((*kp)->entity_id(), f.daemon.entity_id());
    EXPECT_EQ(secret, (std::array<uint8_t, 32>{}));

    snap.entity_id = EntityKeypair::generate().entity_id();
    secret = f.target_secret();
    EXPECT_EQ(open_from_snapshot(snap, secret).error().kind, Kind::signer_not_a_point);
}

}  // namespace
}  // namespace qel::zere
