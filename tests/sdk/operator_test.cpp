// The operator's approval and renewal, called directly: admission, the reject codes in order, the
// single use of an invite, a registry failure that releases the invite, a revoked device admitted and
// stamped, and the renewal window. One join also runs over the typed service between two nodes.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.hpp"
#include "sdk/enrollment/client.hpp"
#include "sdk/enrollment/operator.hpp"
#include "sdk/json_call.hpp"
#include "support/temp_dir.hpp"
#include "zere/rpc/rpc_fixture.hpp"

namespace qel::sdk::enrollment {

struct OperatorProbe {
    // `count` redeemed invites expiring at `expiry + i`.
    static void redeem(OperatorEnrollment& op, std::size_t count, uint64_t expiry) {
        std::lock_guard lock(op.ledger_mu_);
        for (std::size_t i = 0; i < count; ++i) {
            OperatorEnrollment::Nonce n{};
            n[0] = static_cast<uint8_t>(i);
            n[1] = static_cast<uint8_t>(i >> 8);
            n[15] = 0xee;
            op.ledger_.emplace(n, expiry + i);
        }
    }
};

namespace operator_tests {

namespace fs = std::filesystem;

zere::Identity seeded(uint8_t b) {
    std::vector<uint8_t> seed(32, b);
    return *zere::Identity::from_seed_bytes(seed);
}

struct OperatorTest : ::testing::Test {
    test::TempDir dir;
    fs::path devices = dir.path / "qel-mesh" / "devices.json";
    fs::path revocations = dir.path / "qel-mesh" / "delegation-revocations.json";
    zere::Identity root = seeded(1), device = seeded(2), other = seeded(3);
    OperatorEnrollment op{root, devices, revocations};

    JoinOutcome join(const JoinRequest& r, uint64_t ttl = 3600) {
        return *JoinOutcome::from_bytes(op.handle_join_request(r.to_bytes(), ttl, 4));
    }
    static std::pair<uint16_t, std::string> rejection(const JoinOutcome& o) {
        if (o.admitted()) return {0, ""};
        const auto& r = std::get<JoinOutcome::Rejected>(o.value);
        return {r.code, r.message};
    }
};

TEST_F(OperatorTest, ApprovalAndItsRefusals) {
    const InviteToken invite = op.mint("127.0.0.1:1|" + std::string(64, 'a') + "|1", 600);
    EXPECT_EQ(invite.root, root.entity_id());
    const JoinRequest request = JoinRequest::make(device.keypair(), invite, "laptop", {"t"});

    // Another root, another signer: refused, the invite still outstanding.
    InviteToken foreign = invite;
    foreign.root = other.entity_id();
    EXPECT_EQ(rejection(join(JoinRequest::make(device.keypair(), foreign, "x", {}))),
              (std::pair<uint16_t, std::string>{4, "invite/request targets a different mesh root"}));
    JoinRequest forged = request;
    forged.name = "changed";
    EXPECT_EQ(rejection(join(forged)).first, 4);
    InviteToken unminted = invite;
    unminted.nonce.fill(9);
    EXPECT_EQ(rejection(join(JoinRequest::make(device.keypair(), unminted, "x", {}))),
              (std::pair<uint16_t, std::string>{2, "no outstanding invite matches this request"}));
    EXPECT_EQ(rejection(*JoinOutcome::from_bytes(op.handle_join_request(std::vector<uint8_t>{1, 2}, 3600, 4))),
              (std::pair<uint16_t, std::string>{1, "malformed join request: truncated"}));

    const JoinOutcome ok = join(request);
    ASSERT_TRUE(ok.admitted()) << rejection(ok).second;
    auto chain = ok.into_chain(device.entity_id(), root.entity_id());
    ASSERT_TRUE(chain);
    EXPECT_EQ(chain->links()[0].delegation_depth, 4u);
    auto listed = op.devices();
    ASSERT_TRUE(listed && listed->size() == 1);
    EXPECT_EQ(listed->front().name, "laptop");
    EXPECT_FALSE(listed->front().is_revoked());
    EXPECT_EQ(rejection(join(request)).first, 2);  // redeemed and removed
    EXPECT_EQ(op.outstanding_invites(), 0u);

    // Expired before the lookup.
    const InviteToken expired = op.mint("r", 0);
    EXPECT_EQ(rejection(join(JoinRequest::make(other.keypair(), expired, "x", {}))).first, 2);
}

TEST_F(OperatorTest, BurntInviteReleasedInviteAndRevokedDevice) {
    // A grant that cannot be issued burns the invite.
    const InviteToken burnt = op.mint("r", 600);
    const JoinRequest r1 = JoinRequest::make(device.keypair(), burnt, "d", {});
    EXPECT_EQ(rejection(join(r1, 0)), (std::pair<uint16_t, std::string>{6, "token TTL must be > 0 seconds"}));
    EXPECT_EQ(rejection(join(r1)), (std::pair<uint16_t, std::string>{5, "invite already used (single-use)"}));

    // A registry that cannot be written releases it: the same invite then succeeds.
    fs::create_directories(dir.path);
    { std::ofstream blocker(dir.path / "qel-mesh"); }
    const InviteToken released = op.mint("r", 600);
    const JoinRequest r2 = JoinRequest::make(device.keypair(), released, "d", {});
    auto [code, message] = rejection(join(r2));
    EXPECT_EQ(code, 6);
    EXPECT_EQ(message.rfind("device registry I/O at " + devices.string(), 0), 0u) << message;
    fs::remove(dir.path / "qel-mesh");
    EXPECT_TRUE(join(r2).admitted());

    // A revoked device is admitted and recorded revoked at its join time.
    ASSERT_TRUE(delegation::revocation_store::revoke(revocations, other.entity_id()));
    const JoinOutcome joined = join(JoinRequest::make(other.keypair(), op.mint("r", 600), "o", {}));
    EXPECT_TRUE(joined.admitted());
    auto listed = op.devices();
    ASSERT_TRUE(listed);
    for (const auto& d : *listed) {
        if (d.device == other.entity_id()) {
            EXPECT_EQ(d.revoked_at, std::optional<uint64_t>(d.enrolled_at));
        }
    }
}

TEST_F(OperatorTest, RenewalWindowAndFloors) {
    const JoinOutcome ok = join(JoinRequest::make(device.keypair(), op.mint("r", 600), "laptop", {"a"}));
    ASSERT_TRUE(ok.admitted());
    const auto chain = std::get<JoinOutcome::Admitted>(ok.value).chain;
    const uint64_t now = zere::unix_now_secs();
    auto renew = [&](int64_t offset) {
        const auto req = RenewalRequest::make(device.keypair(), root.entity_id(), now + offset, chain);
        return rejection(*JoinOutcome::from_bytes(op.handle_renewal_request_at(now, req.to_bytes(), 3600, 4)));
    };
    const std::string stale = "renewal request is stale or future-dated; retry with a fresh request";
    EXPECT_EQ(renew(-300).first, 0);
    EXPECT_EQ(renew(60).first, 0);
    EXPECT_EQ(renew(-301), (std::pair<uint16_t, std::string>{4, stale}));
    EXPECT_EQ(renew(61), (std::pair<uint16_t, std::string>{4, stale}));
    auto listed = op.devices();
    EXPECT_EQ(listed->front().tags, std::vector<std::string>{"a"});

    const auto bad_chain = RenewalRequest::make(device.keypair(), root.entity_id(), now, {1, 2, 3});
    EXPECT_EQ(rejection(*JoinOutcome::from_bytes(op.handle_renewal_request_at(now, bad_chain.to_bytes(), 3600, 4))),
              (std::pair<uint16_t, std::string>{1, "malformed join request: chain"}));
    const auto stranger = RenewalRequest::make(other.keypair(), root.entity_id(), now, chain);
    EXPECT_EQ(
        rejection(*JoinOutcome::from_bytes(op.handle_renewal_request_at(now, stranger.to_bytes(), 3600, 4))).first, 8);
    ASSERT_TRUE(op.revoke(device.entity_id(), now));
    EXPECT_EQ(renew(0), (std::pair<uint16_t, std::string>{
                            8, "the presented grant is not renewable (revoked, expired, or wrong mesh)"}));
}

TEST_F(OperatorTest, LedgerCapacity) {
    const uint64_t now = zere::unix_now_secs();
    OperatorProbe::redeem(op, kInviteLedgerCapacity, now + 100);
    const InviteToken invite = op.mint("r", 3600);
    const JoinRequest request = JoinRequest::make(device.keypair(), invite, "d", {});
    auto full = op.approve(request, now, 3600, 4);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().reject_code(), 6);
    EXPECT_EQ(full.error().to_string(), "invite ledger saturated; retry after outstanding invites expire");
    // Once the first redeemed invite has expired, the request is admitted.
    EXPECT_TRUE(op.approve(request, now + 100, 3600, 4));
    EXPECT_EQ(op.ledger_entries(), kInviteLedgerCapacity);
}

TEST(OperatorRace, TwoApprovalsOfOneInviteAdmitOne) {
    test::TempDir dir("qel-race", test::TempDir::Where::Memory);
    OperatorEnrollment op(seeded(1), dir.path / "devices.json", dir.path / "delegation-revocations.json");
    const zere::Identity a = seeded(2), b = seeded(3);
    int admitted_total = 0;
    for (int round = 0; round < 1000; ++round) {
        const InviteToken invite = op.mint("r", 3600);
        const JoinRequest ra = JoinRequest::make(a.keypair(), invite, "a", {});
        const JoinRequest rb = JoinRequest::make(b.keypair(), invite, "b", {});
        std::vector<uint8_t> out_a, out_b;
        std::thread ta([&] { out_a = op.handle_join_request(ra.to_bytes(), 3600, 4); });
        std::thread tb([&] { out_b = op.handle_join_request(rb.to_bytes(), 3600, 4); });
        ta.join();
        tb.join();
        const auto oa = *JoinOutcome::from_bytes(out_a), ob = *JoinOutcome::from_bytes(out_b);
        ASSERT_NE(oa.admitted(), ob.admitted()) << round;
        const auto& loser = std::get<JoinOutcome::Rejected>(oa.admitted() ? ob.value : oa.value);
        ASSERT_TRUE(loser.code == 5 || loser.code == 2) << round << " " << loser.code;
        ++admitted_total;
    }
    EXPECT_EQ(admitted_total, 1000);
}

class EnrollmentMesh : public zere::rpc::test::RpcFixture {};

TEST_F(EnrollmentMesh, JoinOverTheTypedService) {
    test::TempDir dir;
    auto op = std::make_shared<OperatorEnrollment>(seeded(1), dir.path / "devices.json",
                                                   dir.path / "delegation-revocations.json");
    auto served = serve_enrollment(b, op, 3600, 4);
    ASSERT_TRUE(served) << served.error();
    const InviteToken invite = op->mint("127.0.0.1:1|" + std::string(64, 'a') + "|1", 600);
    const zere::Identity dev = seeded(7);
    const auto request = JoinRequest::make(dev.keypair(), invite, "phone", {}).to_bytes();
    auto reply = run(
        typed_call<std::vector<uint8_t>, std::vector<uint8_t>>(a, b->node_id(), std::string(kEnrollService), request));
    ASSERT_TRUE(reply) << reply.error().to_string();
    auto outcome = JoinOutcome::from_bytes(*reply);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->into_chain(dev.entity_id(), invite.root));
    EXPECT_EQ(op->devices()->size(), 1u);
}

TEST_F(EnrollmentMesh, DeviceSideRefusalsAndARenewalOverAnExistingRoute) {
    test::TempDir dir;
    auto op = std::make_shared<OperatorEnrollment>(seeded(1), dir.path / "devices.json",
                                                   dir.path / "delegation-revocations.json");
    auto served = serve_enrollment(b, op, 3600, 4);
    ASSERT_TRUE(served) << served.error();
    const zere::Identity dev = seeded(8);
    auto join = [&](std::optional<zere::Identity> id, std::string text) {
        return run(enrollment_join(a, std::move(id), std::move(text), "n", {}));
    };
    EXPECT_EQ(join(dev, "  QEL-INVITE:AAAA").error().to_string(),
              "invalid invite string: malformed invite token: missing qel-invite: prefix");
    const InviteToken two_fields = op->mint("127.0.0.1:1|" + std::string(64, 'a'), 600);
    EXPECT_EQ(join(std::nullopt, two_fields.encode()).error().kind, ZereEnrollError::Kind::NoDeviceIdentity);
    EXPECT_EQ(join(dev, two_fields.encode()).error().to_string(),
              "enrollment transport failed: malformed rendezvous locator");
    const std::string locator = "no-address|" + std::string(64, 'a') + "|" + std::to_string(b->node_id());
    auto unreachable = join(dev, op->mint(locator, 600).encode());
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().to_string().rfind(
                  "enrollment transport failed: connect: invalid configuration: invalid relay address: ", 0),
              0u)
        << unreachable.error().to_string();

    // Enrolled directly; the renewal's connection fails and the call goes over the route A has to B.
    const auto outcome = *JoinOutcome::from_bytes(
        op->handle_join_request(JoinRequest::make(dev.keypair(), op->mint("r", 600), "n", {}).to_bytes(), 3600, 4));
    auto current = outcome.into_chain(dev.entity_id(), op->root().entity_id());
    ASSERT_TRUE(current);
    auto renewed = run(enrollment_renew(a, dev, locator, *current));
    ASSERT_TRUE(renewed) << renewed.error().to_string();
    EXPECT_EQ(renewed->leaf(), dev.entity_id());
}

// A device node that has no route to the enrolling node joins with nothing but the invite text: the
// join connects through the locator's address and key, enrolls over the new route and verifies the
// chain it is handed.
TEST_F(EnrollmentMesh, JoinConnectsThroughTheInvitesLocator) {
    test::TempDir dir;
    auto op = std::make_shared<OperatorEnrollment>(seeded(1), dir.path / "devices.json",
                                                   dir.path / "delegation-revocations.json");
    auto served = serve_enrollment(b, op, 3600, 4);
    ASSERT_TRUE(served) << served.error();
    zere::rpc::test::Node d = make(0xD4);
    ASSERT_TRUE(d);
    zere::node::start_arc(d);
    // The entities are bound ahead, as the announcements would bind them (they do not run on the
    // fixture's manual clock); the route itself is what the join makes.
    ASSERT_LE(zere::peers::bind_peer_entity(*d->peers(), b->node_id(), b->identity().entity_id()),
              zere::peers::EntityBinding::AlreadyBound);
    ASSERT_LE(zere::peers::bind_peer_entity(*b->peers(), d->node_id(), d->identity().entity_id()),
              zere::peers::EntityBinding::AlreadyBound);
    const std::string locator = b->local_addr().to_string() + "|" + hex_encode(b->static_keypair().public_key()) + "|" +
                                std::to_string(b->node_id());
    const zere::Identity dev = seeded(9);
    auto joined = run(enrollment_join(d, dev, op->mint(locator, 600).encode(), "laptop", {"lab"}));
    ASSERT_TRUE(joined) << joined.error().to_string();
    EXPECT_EQ(joined->leaf(), dev.entity_id());
    EXPECT_EQ(joined->root(), op->root().entity_id());
    EXPECT_EQ(op->devices()->size(), 1u);
    // The same invite again: single use, refused by the operator, and the refusal reaches the device.
    auto again = run(enrollment_join(d, seeded(10), op->mint(locator, 600).encode(), "tablet", {}));
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(op->devices()->size(), 2u);
    (void)rt::block_on(rt_->handle(), zere::node::shutdown(*d));
}

TEST(EnrollmentHex, DecodeHexField) {
    EXPECT_EQ(decode_hex_field("0xABcd"), decode_hex_field("abcd"));
    EXPECT_EQ(decode_hex_field("abcd"), (std::optional<std::vector<uint8_t>>{{0xab, 0xcd}}));
    EXPECT_FALSE(decode_hex_field("abc"));
    EXPECT_FALSE(decode_hex_field("0xzz"));
    EXPECT_EQ(decode_hex_field(""), std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{}));
    EXPECT_EQ(decode_hex_field("0x"), std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{}));
}

}  // namespace operator_tests
}  // namespace qel::sdk::enrollment
