#include <gtest/gtest.h>

#include <future>

#include "authority_fixture.hpp"
#include "crypto/blake3.hpp"
#include "zere/authority/install.hpp"

namespace qel::zere::authority::test {
namespace {

constexpr uint64_t kMax = UINT64_MAX;

std::shared_ptr<NodeAuthority> authority_of(const Id32& org) {
    auto core = std::make_shared<RevocationStateCore>("/nonexistent/revocation-state.json", SidecarIdentity{}, FloorSnapshot{});
    NodeAuthorityConfig cfg;
    cfg.version = 1;
    cfg.owner_org = org;
    OwnerAudience audience;
    audience.audience_id.fill(0xAB);
    return std::make_shared<NodeAuthority>(core, cfg, audience, "/nonexistent", DirectoryIdentity{});
}

Id32 id_of(uint8_t b) {
    Id32 id{};
    id.fill(b);
    return id;
}

std::shared_ptr<AuthorityComponent> component(std::optional<Id32> root = std::nullopt) {
    return make_authority_component(build_org_authority_state(std::make_shared<rt::ManualClock>()), id_of(0xEE), root,
                                    std::make_shared<std::atomic<bool>>(false));
}

TEST(SensingOrgAudience, InstallsAndAdvancesTheGeneration) {
    auto node = component();
    auto auth = authority_of(id_of(1));
    ASSERT_TRUE(SensingOrgAudience::build(*node, auth));
    EXPECT_EQ(node->org.installed_authority->load(), auth);
    EXPECT_EQ(node->org.authority_state->generation.load(), 2u);
    ASSERT_TRUE(node->audience_registration);
    EXPECT_EQ(node->audience_registration->org, id_of(1));
    EXPECT_EQ(node->audience_registration->audience_id, id_of(0xAB));
    // The view sees the installation through the generation slot of its stamp.
    EXPECT_EQ(node->org.org_routing_component->view->resolve({}).stamp(), (OrgAuthorityStamp{0, 2, 0, 0, 0, 0}));

    // Same organisation: replaced. Another organisation: refused, the first stays.
    auto same = authority_of(id_of(1));
    ASSERT_TRUE(SensingOrgAudience::build(*node, same));
    EXPECT_EQ(node->org.installed_authority->load(), same);
    auto r = SensingOrgAudience::build(*node, authority_of(id_of(2)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, NodeAuthorityError::Kind::AlreadyOwned);
    EXPECT_EQ(r.error().to_string(),
              "node already owned by org " + hex_encode(id_of(1)) + "; refusing adoption by " + hex_encode(id_of(2)) +
                  " (one node one owner). To transfer, remove the WHOLE authority directory and re-adopt — deleting "
                  "only the membership file leaves the previous org's audience key in place, and the new org's private "
                  "capabilities would be sealed under a key that org does not control");
    EXPECT_EQ(node->org.installed_authority->load(), same);
    EXPECT_EQ(node->org.authority_state->generation.load(), 3u);

    node->org.authority_state->generation.store(kMax);
    ASSERT_TRUE(SensingOrgAudience::build(*node, same));
    EXPECT_EQ(node->org.authority_state->generation.load(), kMax);
}

TEST(SensingOrgAudience, SensingRootCollision) {
    const Id32 org = id_of(7);
    const Id32 commitment = crypto::blake3_derive_key("ann.zxjtzqa.jbo-pasylavd.q0", org);
    EXPECT_EQ(canonical_sensing_commitment(org), commitment);
    auto explicit_root = component(commitment);
    auto r = SensingOrgAudience::build(*explicit_root, authority_of(org));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "explicit sensing fleet root collides with the canonical sensing commitment for org " + hex_encode(org) +
                  "; installing this authority would let legacy sensing registrations coalesce with organization rows "
                  "on a shared interest key — refusing (clear or reconfigure sensing_owner_root before adopting this org)");
    EXPECT_FALSE(explicit_root->org.installed_authority->load());
    EXPECT_EQ(explicit_root->org.authority_state->generation.load(), 1u);
    // Without an explicit root the test is skipped, even when the entity id equals the commitment.
    auto implicit = make_authority_component(build_org_authority_state(std::make_shared<rt::ManualClock>()), commitment,
                                             std::nullopt, nullptr);
    EXPECT_TRUE(SensingOrgAudience::build(*implicit, authority_of(org)));
}

TEST(FlagAuthorityReannounce, SetsTheFlagAndRaisesTheGeneration) {
    auto node = component();
    auto r = flag_authority_reannounce(*node);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), 12);
    EXPECT_EQ(r.error().to_string(),
              "owner-cert emission requires an installed node authority; run `qel node adopt` and configure the "
              "authority directory first");
    EXPECT_FALSE(node->reannounce_flag->load());
    EXPECT_EQ(node->announce_generation->load(), 0u);

    ASSERT_TRUE(SensingOrgAudience::build(*node, authority_of(id_of(1))));
    ASSERT_TRUE(flag_authority_reannounce(*node));
    ASSERT_TRUE(flag_authority_reannounce(*node));
    EXPECT_TRUE(node->reannounce_flag->load());
    EXPECT_EQ(node->announce_generation->load(), 2u);
    node->announce_generation->store(kMax - 1);
    ASSERT_TRUE(flag_authority_reannounce(*node));
    EXPECT_EQ(node->announce_generation->load(), kMax);
    ASSERT_TRUE(flag_authority_reannounce(*node));
    EXPECT_EQ(node->announce_generation->load(), kMax);
}

class CountingNode final : public node::ReannounceTarget {
public:
    rt::Task<void> announce_capabilities(uint64_t request_value) override {
        requests.push_back(request_value);
        announced.set_value();
        co_return;
    }
    std::vector<uint64_t> requests;
    std::promise<void> announced;
};

rt::Task<bool> install_inside(std::shared_ptr<AuthorityComponent> node, std::shared_ptr<NodeAuthority> auth) {
    co_return SensingOrgAudience::build(*node, std::move(auth)).has_value();
}

TEST(ReannounceAfterAuthorityChange, OnlyOnARunningNodeInsideTheRuntime) {
    auto runtime = rt::Runtime::create({.worker_threads = 2});
    ASSERT_TRUE(runtime);
    auto node = component();
    auto target = std::make_shared<CountingNode>();
    auto announced = target->announced.get_future();

    // Not started yet (no self handle): nothing is spawned, inside the runtime or not.
    EXPECT_FALSE(spawn_reannounce_if_running(*node));
    ASSERT_TRUE(rt::block_on(**runtime, install_inside(node, authority_of(id_of(1)))).value());

    node->self_handle->set(target);
    EXPECT_FALSE(node->self_handle->set(std::make_shared<CountingNode>()));  // set once
    // Outside the runtime: no task.
    ASSERT_TRUE(SensingOrgAudience::build(*node, authority_of(id_of(1))));
    EXPECT_FALSE(spawn_reannounce_if_running(*node));
    EXPECT_TRUE(target->requests.empty());

    // A running node, inside the runtime: one announcement with request value 300.
    ASSERT_TRUE(rt::block_on(**runtime, install_inside(node, authority_of(id_of(1)))).value());
    ASSERT_EQ(announced.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(target->requests, (std::vector<uint64_t>{300}));
}

TEST(ReannounceAfterAuthorityChange, EndsWithoutAnnouncingWhenGoneOrShuttingDown) {
    auto runtime = rt::Runtime::create({.worker_threads = 1});
    ASSERT_TRUE(runtime);
    auto flag = std::make_shared<std::atomic<bool>>(true);
    auto target = std::make_shared<CountingNode>();
    ASSERT_TRUE(rt::block_on(**runtime, reannounce_after_authority_change(target, flag)));
    EXPECT_TRUE(target->requests.empty());

    flag->store(false);
    std::weak_ptr<node::ReannounceTarget> gone;
    {
        auto dropped = std::make_shared<CountingNode>();
        gone = dropped;
    }
    ASSERT_TRUE(rt::block_on(**runtime, reannounce_after_authority_change(gone, flag)));
}

}  // namespace
}  // namespace qel::zere::authority::test
