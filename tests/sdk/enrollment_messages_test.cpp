// The enrollment messages: wire forms and their reasons in order, the signed bytes, the join outcome
// and turning an admitted outcome into a verified chain.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/enrollment/messages.hpp"

namespace qel::sdk::enrollment {
namespace messages_tests {

zere::Identity seeded(uint8_t b) {
    std::vector<uint8_t> seed(32, b);
    return *zere::Identity::from_seed_bytes(seed);
}

std::string_view join_reason(std::span<const uint8_t> b) {
    auto r = JoinRequest::from_bytes(b);
    return r ? std::string_view("ok") : r.error().reason;
}

TEST(EnrollmentMessages, JoinRequest) {
    const auto root = seeded(1), device = seeded(2);
    InviteToken invite;
    invite.root = root.entity_id();
    invite.nonce.fill(7);
    const JoinRequest empty = JoinRequest::make(device.keypair(), invite, "", {});
    const auto bytes = empty.to_bytes();
    EXPECT_EQ(bytes.size(), 156u);
    EXPECT_EQ(*JoinRequest::from_bytes(bytes), empty);
    EXPECT_TRUE(empty.verify_self_signature());

    std::vector<std::string> tags(64, "t");
    EXPECT_TRUE(JoinRequest::from_bytes(JoinRequest::make(device.keypair(), invite, "n", tags).to_bytes()));
    tags.push_back("t");
    EXPECT_EQ(join_reason(JoinRequest::make(device.keypair(), invite, "n", tags).to_bytes()), "too many tags");

    const struct {
        std::size_t n;
        const char* reason;
    } cuts[] = {{3, "truncated"},
                {35, "truncated device"},
                {51, "truncated nonce"},
                {83, "truncated root"},
                {147, "truncated signature"},
                {151, "bad name"},
                {152, "truncated tag count"},
                {155, "truncated tag count"}};
    for (const auto& c : cuts) EXPECT_EQ(join_reason(std::span(bytes).first(c.n)), c.reason) << c.n;
    auto long_name = bytes;
    long_name[148] = 9;
    EXPECT_EQ(join_reason(long_name), "bad name");
    auto trailing = bytes;
    trailing.push_back(0);
    EXPECT_EQ(join_reason(trailing), "trailing bytes");
    auto magic = bytes;
    magic[2] = 'X';
    EXPECT_EQ(join_reason(magic), "bad magic or version");
    EXPECT_EQ(JoinRequest::from_bytes(magic).error().to_string(), "malformed join request: bad magic or version");

    JoinRequest changed = JoinRequest::make(device.keypair(), invite, "n", {"a", "b"});
    ASSERT_TRUE(changed.verify_self_signature());
    std::swap(changed.tags[0], changed.tags[1]);
    EXPECT_EQ(changed.verify_self_signature().error().to_string(),
              "join request signature invalid: the device does not hold the presented key");
    JoinRequest not_a_key = empty;
    not_a_key.device.fill(0);
    EXPECT_FALSE(not_a_key.verify_self_signature());
}

TEST(EnrollmentMessages, RenewalAndOutcome) {
    const auto root = seeded(1), device = seeded(2), other = seeded(3);
    const RenewalRequest r = RenewalRequest::make(device.keypair(), root.entity_id(), 99, {});
    const auto bytes = r.to_bytes();
    EXPECT_EQ(bytes.size(), 144u);
    EXPECT_EQ(*RenewalRequest::from_bytes(bytes), r);
    EXPECT_TRUE(r.signature_valid());
    EXPECT_EQ(renewal_request_signing_bytes(device.entity_id(), std::vector<uint8_t>(5, 1), root.entity_id(), 1).size(),
              122u + 5u);
    for (std::size_t n = 140; n < 144; ++n)
        EXPECT_EQ(RenewalRequest::from_bytes(std::span(bytes).first(n)).error().reason, "bad chain") << n;

    auto outcome_reason = [](std::vector<uint8_t> b) {
        auto o = JoinOutcome::from_bytes(b);
        return o ? std::string("ok") : o.error().to_string();
    };
    const std::vector<uint8_t> magic = {0x51, 0x4D, 0x4F, 0x31};
    auto with = [&](std::vector<uint8_t> tail) {
        auto v = magic;
        v.insert(v.end(), tail.begin(), tail.end());
        return v;
    };
    EXPECT_EQ(outcome_reason(magic), "malformed join outcome: truncated tag");
    EXPECT_EQ(outcome_reason(with({2})), "malformed join outcome: unknown outcome tag");
    EXPECT_EQ(outcome_reason(with({1})), "malformed join outcome: truncated code");
    EXPECT_EQ(outcome_reason(with({1, 5})), "malformed join outcome: truncated code");
    EXPECT_EQ(outcome_reason(with({1, 5, 0, 0, 0, 0})), "malformed join outcome: bad message");
    EXPECT_EQ(outcome_reason(with({0, 1, 0, 0})), "malformed join outcome: bad chain");

    const JoinOutcome rejected{JoinOutcome::Rejected{2, ""}};
    EXPECT_EQ(rejected.to_bytes().size(), 11u);
    EXPECT_EQ(rejected.into_chain(device.entity_id(), root.entity_id()).error().to_string(),
              "enrollment rejected (code 2): ");
    const JoinOutcome empty{JoinOutcome::Admitted{}};
    EXPECT_EQ(empty.to_bytes().size(), 9u);
    EXPECT_EQ(*JoinOutcome::from_bytes(empty.to_bytes()), empty);
    EXPECT_EQ(empty.into_chain(device.entity_id(), root.entity_id()).error().kind,
              delegation::JoinOutcomeError::Kind::MalformedDelegation);

    auto grant = delegation::DelegationChain::grant(root.keypair(), 0, device.entity_id(), 3600, 1);
    const JoinOutcome admitted{JoinOutcome::Admitted{grant->to_bytes()}};
    auto back = JoinOutcome::from_bytes(admitted.to_bytes());
    ASSERT_TRUE(back);
    auto chain = back->into_chain(device.entity_id(), root.entity_id());
    ASSERT_TRUE(chain);
    EXPECT_EQ(chain->leaf(), device.entity_id());
    EXPECT_EQ(admitted.into_chain(other.entity_id(), root.entity_id()).error().kind,
              delegation::JoinOutcomeError::Kind::WrongAnchor);
    EXPECT_EQ(admitted.into_chain(device.entity_id(), other.entity_id()).error().to_string(),
              "the admitted delegation does not anchor at the invited mesh root / this device");
}

}  // namespace messages_tests
}  // namespace qel::sdk::enrollment
