#include <gtest/gtest.h>
#include <sodium.h>
#include "support/process.hpp"

#include <cstdio>
#include <sstream>

#include "base/hex.hpp"
#include "crypto/blake3.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/identity/identity.hpp"
#include "zere/identity/node_id.hpp"

namespace qel::zere {
namespace {

std::array<uint8_t, 32> seed_of(uint8_t b) {
    std::array<uint8_t, 32> s{};
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(b + i);
    return s;
}

std::string run_python(const std::string& code) {
    std::string cmd = QEL_PYTHON;
    cmd.append(" -c \"").append(code).append("\"");
    int status = 0;
    std::string out = qel::test::run_capture(cmd, &status);
    EXPECT_EQ(status, 0);
    return out;
}

TEST(EntityKeypair, SameSeedSameKeypairAndSignatures) {
    const auto a = EntityKeypair::from_seed(seed_of(1));
    const auto b = EntityKeypair::from_seed(seed_of(1));
    const auto c = EntityKeypair::from_seed(seed_of(2));
    EXPECT_EQ(a.entity_id(), b.entity_id());
    EXPECT_EQ(a.node_id(), b.node_id());
    EXPECT_EQ(a.origin_hash(), b.origin_hash());
    EXPECT_NE(a.entity_id(), c.entity_id());
    const std::string msg = "hello mesh";
    const std::span<const uint8_t> m(reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
    EXPECT_EQ(a.sign(m), b.sign(m));
    EXPECT_TRUE(c.verify(m, c.sign(m)));
    EXPECT_FALSE(c.verify(m, a.sign(m)));
    EXPECT_TRUE(std::equal(a.secret_bytes().begin(), a.secret_bytes().end(), seed_of(1).begin()));

    // RFC 8032 test 1: the seed 9d61b1... gives the public key d75a98...
    auto rfc_seed = *qel::hex_decode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    auto rfc = EntityKeypair::from_seed(std::span<const uint8_t, 32>(rfc_seed.data(), 32));
    EXPECT_EQ(qel::hex_encode(rfc.entity_id()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

TEST(EntityKeypair, StrictVerificationRefusesMalleableAndSmallOrderForms) {
    const auto kp = EntityKeypair::from_seed(seed_of(9));
    const std::array<uint8_t, 3> m = {1, 2, 3};
    const auto sig = kp.sign(m);
    ASSERT_TRUE(verify_ed25519(kp.entity_id(), m, sig));
    // S + L verifies under a lax check of the group equation but is not the canonical S.
    static const uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                  0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                  0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    auto malleable = sig;
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        const unsigned s = unsigned{malleable[32 + static_cast<size_t>(i)]} + L[i] + carry;
        malleable[32 + static_cast<size_t>(i)] = static_cast<uint8_t>(s);
        carry = s >> 8;
    }
    EXPECT_FALSE(verify_ed25519(kp.entity_id(), m, malleable));
    // The identity point (small order) as the key, and as R.
    EntityId identity_point{};
    identity_point[0] = 1;
    EXPECT_FALSE(is_valid_ed25519_point(identity_point));
    EXPECT_FALSE(verify_ed25519(identity_point, m, sig));
    auto small_r = sig;
    std::copy(identity_point.begin(), identity_point.end(), small_r.begin());
    EXPECT_FALSE(verify_ed25519(kp.entity_id(), m, small_r));
    EXPECT_FALSE(verify_ed25519(kp.entity_id(), m, std::span(sig).first(63)));
    EXPECT_TRUE(is_valid_ed25519_point(kp.entity_id()));
}

TEST(EntityKeypair, PublicOnlyKeypairVerifiesButCannotSign) {
    const auto full = EntityKeypair::from_seed(seed_of(3));
    const auto pub = EntityKeypair::public_only(full.entity_id());
    EXPECT_TRUE(pub.is_read_only());
    EXPECT_FALSE(full.is_read_only());
    EXPECT_EQ(pub.node_id(), full.node_id());
    const std::array<uint8_t, 1> m = {7};
    EXPECT_TRUE(pub.verify(m, full.sign(m)));
    EXPECT_FALSE(pub.try_sign(m));
    EXPECT_FALSE(pub.try_secret_bytes());
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((void)pub.sign(m), "EntityKeypair::sign called on public-only keypair");
    EXPECT_DEATH((void)pub.secret_bytes(), "EntityKeypair::secret_bytes called on public-only keypair");
    EXPECT_DEATH((void)Identity(pub).at_generation(1), "secret_bytes called on public-only keypair");
}

// Node ids and origin hashes recomputed by Python's hashlib.blake2s.
TEST(NodeId, DerivationsAgreeWithPythonBlake2s) {
    std::vector<EntityId> ids;
    for (uint8_t s : {1, 2, 77}) ids.push_back(EntityKeypair::from_seed(seed_of(s)).entity_id());
    std::string code = "import hashlib\nfor h in [";
    for (const auto& id : ids) code.append("'").append(qel::hex_encode(id)).append("',");
    code.append(
        "]:\n    e = bytes.fromhex(h)\n"
        "    for k in (b'nwb-oirp-he-u9', b'kbc-dspvqm-t7'):\n"
        "        print(int.from_bytes(hashlib.blake2s(e, key=k, digest_size=32).digest()[:8], 'little'))\n");
    std::istringstream out(run_python(code));
    std::vector<uint64_t> origins;
    for (const auto& id : ids) {
        uint64_t node = 0, origin = 0;
        ASSERT_TRUE(out >> node >> origin);
        origins.push_back(origin);
        EXPECT_EQ(derive_node_id(id), node);
        EXPECT_EQ(derive_origin_hash(id), origin);
        EXPECT_NE(node, origin);
        uint64_t prefix = 0;
        for (int i = 7; i >= 0; --i) prefix = (prefix << 8) | id[static_cast<size_t>(i)];
        EXPECT_NE(node, prefix);
        EXPECT_NE(origin, prefix);
    }
    // Asked again for the same key and for keys in turn (the receive path asks once a packet): the
    // same values, whatever was asked just before.
    for (const size_t i : std::initializer_list<size_t>{0, 0, 1, 0, 2, 2, 1})
        EXPECT_EQ(derive_origin_hash(ids[i]), origins[i]) << i;
    const auto kp = EntityKeypair::from_seed(seed_of(1));
    EXPECT_EQ(kp.node_id(), derive_node_id(kp.entity_id()));
    EXPECT_EQ(kp.origin_hash(), derive_origin_hash(kp.entity_id()));
}

TEST(OrgCall, DigestIsBlake3DeriveKeyAndSignatureUsesCallerKeyInTheCall) {
    const auto caller = EntityKeypair::from_seed(seed_of(5));
    std::array<uint8_t, kOrgCallCanonicalLen> call{};
    for (size_t i = 0; i < call.size(); ++i) call[i] = static_cast<uint8_t>(i * 3);
    std::copy(caller.entity_id().begin(), caller.entity_id().end(), call.begin() + 32);
    EXPECT_EQ(org_call_signing_bytes(call), crypto::blake3_derive_key("ask-vka-jxoe-l0", call));
    const auto sig = sign_org_call(caller, call);
    EXPECT_TRUE(caller.verify(org_call_signing_bytes(call), sig));
    EXPECT_TRUE(verify_org_call(call, sig));
    auto changed = call;
    changed[300] ^= 1;
    EXPECT_FALSE(verify_org_call(changed, sig));
    auto other_key = call;
    other_key[32] = 1;  // not the caller and, as 01 00.., not a usable point
    std::fill(other_key.begin() + 33, other_key.begin() + 64, 0);
    EXPECT_FALSE(verify_org_call(other_key, sig));
}

}  // namespace
}  // namespace qel::zere
