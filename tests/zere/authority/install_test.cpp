#include <gtest/gtest.h>

#include <future>

#include "authority_fixture.hpp"
#include "crypto/blake3.hpp"
#include "zere/authority/install.hpp"

namespace qel::zere::authority::test {
namespace {

constexpr uint64_t kMax = UINT64_MAX;

Id32 id_of(uint8_t b) {
    Id32 id{};
    id.fill(b);
    return id;
}

// The node of these tests has entity id EE..EE; organisation keys come from fixed seeds.
const Id32 kEntity = id_of(0xEE);
EntityKeypair org_key(uint8_t seed) { return EntityKeypair::from_seed(id_of(seed)); }
Id32 org_id(uint8_t seed) { return org_key(seed).entity_id(); }

std::shared_ptr<RevocationStateCore> store_at(const std::string& path, FloorSnapshot floors = {}) {
    return std::make_shared<RevocationStateCore>(path, SidecarIdentity{}, std::move(floors));
}

// An authority of organisation `seed` over `store`, its certificate of `generation` valid at kNow.
std::shared_ptr<NodeAuthority> authority_of(uint8_t seed, std::shared_ptr<RevocationStateCore> store = nullptr,
                                            uint32_t generation = 3) {
    if (!store) store = store_at("/nonexistent/revocation-state.json");
    NodeAuthorityConfig cfg;
    cfg.version = 1;
    cfg.owner_org = org_id(seed);
    cfg.owner_cert = sign_cert(org_key(seed), kEntity, kNow - 3600, kNow + 86400, generation);
    OwnerAudience audience;
    audience.audience_id.fill(0xAB);
    return std::make_shared<NodeAuthority>(store, cfg, audience, "/nonexistent", DirectoryIdentity{});
}

std::shared_ptr<AuthorityComponent> component(std::optional<Id32> root = std::nullopt) {
    auto clock = std::make_shared<rt::ManualClock>();
    return make_authority_component(build_org_authority_state(clock), kEntity, root,
                                    std::make_shared<std::atomic<bool>>(false), clock);
}

TEST(SensingOrgAudience, InstallsAndAdvancesTheGeneration) {
    auto node = component();
    auto auth = authority_of(1);
    ASSERT_TRUE(SensingOrgAudience::build(*node, auth));
    EXPECT_EQ(node->org.installed_authority->load(), auth);
    EXPECT_EQ(node->org.authority_state->generation.load(), 2u);
    ASSERT_TRUE(node->audience_registration);
    EXPECT_EQ(node->audience_registration->org, org_id(1));
    EXPECT_EQ(node->audience_registration->audience_id, id_of(0xAB));
    // The view sees the installation through the generation slot of its stamp.
    EXPECT_EQ(node->org.org_routing_component->view->resolve({}).stamp(), (OrgAuthorityStamp{0, 2, 0, 0, 0, 0}));

    // Same organisation: replaced. Another organisation: refused, the first stays.
    auto same = authority_of(1);
    ASSERT_TRUE(SensingOrgAudience::build(*node, same));
    EXPECT_EQ(node->org.installed_authority->load(), same);
    auto r = SensingOrgAudience::build(*node, authority_of(2));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, NodeAuthorityError::Kind::AlreadyOwned);
    EXPECT_EQ(r.error().to_string(),
              "node already owned by org " + hex_encode(org_id(1)) + "; refusing adoption by " + hex_encode(org_id(2)) +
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
    const Id32 org = org_id(7);
    const Id32 commitment = crypto::blake3_derive_key("ann.zxjtzqa.jbo-pasylavd.q0", org);
    EXPECT_EQ(canonical_sensing_commitment(org), commitment);
    auto explicit_root = component(commitment);
    auto r = SensingOrgAudience::build(*explicit_root, authority_of(7));
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().to_string(),
        "explicit sensing fleet root collides with the canonical sensing commitment for org " + hex_encode(org) +
            "; installing this authority would let legacy sensing registrations coalesce with organization rows "
            "on a shared interest key — refusing (clear or reconfigure sensing_owner_root before adopting this org)");
    EXPECT_FALSE(explicit_root->org.installed_authority->load());
    EXPECT_EQ(explicit_root->org.authority_state->generation.load(), 1u);
    // Without an explicit root the test is skipped, even when the entity id equals the commitment.
    auto clock = std::make_shared<rt::ManualClock>();
    auto implicit = make_authority_component(build_org_authority_state(clock), kEntity, std::nullopt, nullptr, clock);
    implicit->sensing_owner_root = commitment;
    EXPECT_TRUE(SensingOrgAudience::build(*implicit, authority_of(7)));
}

TEST(FlagAuthorityReannounce, SetsTheFlagAndRaisesTheGeneration) {
    auto node = component();
    auto r = flag_authority_reannounce(*node);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), 12);
    EXPECT_EQ(r.error().to_string(),
              "owner-cert emission requires an installed node authority; provision the authority directory "
              "(README, \"Organisations\") and install it with install_org_authority first");
    EXPECT_FALSE(node->reannounce_flag->load());
    EXPECT_EQ(node->announce_generation->load(), 0u);

    ASSERT_TRUE(SensingOrgAudience::build(*node, authority_of(1)));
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
    ASSERT_TRUE(rt::block_on(**runtime, install_inside(node, authority_of(1))).value());

    node->self_handle->set(target);
    EXPECT_FALSE(node->self_handle->set(std::make_shared<CountingNode>()));  // set once
    // Outside the runtime: no task.
    ASSERT_TRUE(SensingOrgAudience::build(*node, authority_of(1)));
    EXPECT_FALSE(spawn_reannounce_if_running(*node));
    EXPECT_TRUE(target->requests.empty());

    // A running node, inside the runtime: one announcement with request value 300.
    ASSERT_TRUE(rt::block_on(**runtime, install_inside(node, authority_of(1))).value());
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

namespace qel::zere::authority::test {
namespace {

struct CountingHooks final : OrgFloorHooks {
    std::vector<RaisedFloor> retracted;
    std::vector<std::vector<RaisedFloor>> scoped;
    void retract_ownership(const Id32& org, const Id32& member, uint32_t floor) override {
        retracted.push_back({org, member, floor});
    }
    void apply_scoped_floors(const std::vector<RaisedFloor>& floors) override { scoped.push_back(floors); }
    void invalidate_routing(uint64_t, bool) override {}
};

// What an installation may change, to compare before and after a refusal.
struct NodeState {
    std::shared_ptr<NodeAuthority> installed;
    std::shared_ptr<RevocationStateCore> store;
    const ListenerHandle* registration = nullptr;
    uint64_t generation = 0;
    uint64_t count = 0;
    size_t hook_calls = 0;
    friend bool operator==(const NodeState&, const NodeState&) = default;
};
NodeState state_of(AuthorityComponent& n, const CountingHooks& hooks) {
    std::lock_guard l(n.store_registration_lock);
    return {n.org.installed_authority->load(),
            n.revocation_store->load(),
            n.store_registration.get(),
            n.org.authority_state->generation.load(),
            n.org.authority_install_count->value.load(),
            hooks.retracted.size() + hooks.scoped.size()};
}

const Id32 kMember = id_of(0x42);

TEST(InstallAuthority, EachRefusalLeavesTheNodeAsItWas) {
    auto node = component();
    auto hooks = std::make_shared<CountingHooks>();
    node->floor_hooks->store(hooks);
    auto installed_store = store_at("/nonexistent/b/revocation-state.json", {{{org_id(1), kMember}, 5}});
    ASSERT_TRUE(SensingOrgAudience::build(*node, authority_of(1, installed_store)));

    const SidecarIdentity poisoned_identity{0xFFFF'0001, 0xFFFF'0002, 0, 0, false};
    const std::string poisoned_path = "/nonexistent/poisoned/revocation-state.json";
    PoisonedPathRegistry::poison(poisoned_identity, poisoned_path);

    auto unsupported = authority_of(1);
    const_cast<NodeAuthorityConfig&>(unsupported->membership()).version = 2;

    struct Row {
        const char* what;
        std::shared_ptr<NodeAuthority> candidate;
        NodeAuthorityError::Kind kind;
        std::string text;
    };
    const std::string lower_path_a = "/nonexistent/a/revocation-state.json";
    const std::string lower_path_c = "/nonexistent/c/revocation-state.json";
    const Row rows[] = {
        {"membership", unsupported, NodeAuthorityError::Kind::UnsupportedVersion,
         "authority file owner-membership.json has unsupported version 2"},
        {"certificate below the candidate store's floor",
         authority_of(1, store_at(lower_path_a, {{{org_id(1), kMember}, 5}, {{org_id(1), kEntity}, 4}})),
         NodeAuthorityError::Kind::GenerationBelowFloor,
         "owner certificate generation 3 is below the persisted revocation floor 4"},
        {"another organisation", authority_of(2), NodeAuthorityError::Kind::AlreadyOwned, ""},
        {"poisoned store",
         authority_of(1, std::make_shared<RevocationStateCore>(poisoned_path, poisoned_identity, FloorSnapshot{})),
         NodeAuthorityError::Kind::RevocationState,
         "revocation store path " + poisoned_path +
             " is poisoned after a durability-uncertain write; recovery requires a locked reread republished "
             "through the shared store plus a successful parent-directory fsync (restarting the process is one "
             "route, not the requirement)"},
        {"floor would lower", authority_of(1, store_at(lower_path_c, {{{org_id(1), kMember}, 4}})),
         NodeAuthorityError::Kind::RevocationState,
         "refusing to replace the installed revocation store with " + lower_path_c +
             ": its live view is lower on at least one (org, member) floor — an installed floor never lowers; "
             "apply a bundle instead"},
        {"floor missing from the candidate", authority_of(1, store_at(lower_path_a)),
         NodeAuthorityError::Kind::RevocationState, ""},
    };
    for (const Row& r : rows) {
        const NodeState before = state_of(*node, *hooks);
        auto result = SensingOrgAudience::build(*node, r.candidate);
        ASSERT_FALSE(result) << r.what;
        EXPECT_EQ(result.error().kind, r.kind) << r.what;
        if (!r.text.empty()) {
            EXPECT_EQ(result.error().to_string(), r.text) << r.what;
        }
        EXPECT_EQ(state_of(*node, *hooks), before) << r.what;
        EXPECT_EQ(r.candidate->revocation_state()->listener_count(), 0u) << r.what;
    }
    EXPECT_EQ(installed_store->listener_count(), 1u);
    PoisonedPathRegistry::clear(poisoned_identity, poisoned_path);

    // Equal or higher floors on every pair replace the store.
    auto higher = store_at(lower_path_a, {{{org_id(1), kMember}, 5}, {{org_id(2), kMember}, 1}});
    ASSERT_TRUE(SensingOrgAudience::build(*node, authority_of(1, higher)));
    EXPECT_EQ(node->revocation_store->load(), higher);
}

TEST(InstallAuthority, StoreChangesMoveTheListenerAndApplyTheFloors) {
    auto node = component();
    auto hooks = std::make_shared<CountingHooks>();
    node->floor_hooks->store(hooks);
    auto first = store_at("/nonexistent/a/revocation-state.json", {{{org_id(1), kMember}, 2}});

    auto a1 = authority_of(1, first);
    ASSERT_TRUE(SensingOrgAudience::build(*node, a1));
    EXPECT_EQ(node->revocation_store->load(), first);
    EXPECT_EQ(first->listener_count(), 1u);
    EXPECT_EQ(hooks->retracted, (std::vector<RaisedFloor>{{org_id(1), kMember, 2}}));
    ASSERT_EQ(hooks->scoped.size(), 1u);
    EXPECT_EQ(node->org.authority_install_count->value.load(), 1u);
    const ListenerHandle* registration = node->store_registration.get();

    // Re-installing over the same store publishes the authority but neither re-registers nor re-applies.
    auto a2 = authority_of(1, first);
    ASSERT_TRUE(SensingOrgAudience::build(*node, a2));
    EXPECT_EQ(node->org.installed_authority->load(), a2);
    EXPECT_EQ(node->store_registration.get(), registration);
    EXPECT_EQ(first->listener_count(), 1u);
    EXPECT_EQ(hooks->retracted.size(), 1u);
    EXPECT_EQ(node->org.authority_install_count->value.load(), 2u);

    // The same object again changes nothing, not even the count.
    ASSERT_TRUE(SensingOrgAudience::build(*node, a2));
    EXPECT_EQ(node->org.authority_install_count->value.load(), 2u);

    // A new store (path before the current one's: the locks are taken the other way round).
    auto second = store_at("/nonexistent/0/revocation-state.json", {{{org_id(1), kMember}, 3}});
    ASSERT_TRUE(SensingOrgAudience::build(*node, authority_of(1, second)));
    EXPECT_EQ(first->listener_count(), 0u);
    EXPECT_EQ(second->listener_count(), 1u);
    EXPECT_EQ(hooks->retracted.back(), (RaisedFloor{org_id(1), kMember, 3}));
    EXPECT_EQ(hooks->scoped.size(), 2u);

    // The change count is pinned at the maximum once it passes 2^64 - 3.
    node->org.authority_install_count->value.store(kMax - 4);
    ASSERT_TRUE(SensingOrgAudience::build(*node, authority_of(1, second)));
    EXPECT_EQ(node->org.authority_install_count->value.load(), kMax - 3);
    ASSERT_TRUE(SensingOrgAudience::build(*node, authority_of(1, second)));
    EXPECT_EQ(node->org.authority_install_count->value.load(), kMax);
}

TEST(InstallAuthority, PublicationWakesTheAuthorityWatch) {
    auto node = component();
    auto rx = node->org.authority_generation->tx.subscribe();
    ASSERT_TRUE(SensingOrgAudience::build(*node, authority_of(1)));
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(rx.borrow_and_update(), node->org.authority_state->generation.load());
}

}  // namespace
}  // namespace qel::zere::authority::test
