// The announce path: the announce lock, pacing (Sent / Deferred / Stale), the announce task, the owner
// certificate checks, the certificate rebuild of the stored announcement, the re-announce and NAT
// classification loops, and the greeting of a new peer.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "support/wait.hpp"
#include "zere/announce/attempt.hpp"
#include "zere/announce/completion.hpp"
#include "zere/announce/delivery.hpp"
#include "zere/announce/lock.hpp"
#include "zere/announce/loops.hpp"
#include "zere/announce/owner_cert.hpp"
#include "zere/announce/refresh.hpp"
#include "zere/announce/state.hpp"
#include "zere/connect/connect.hpp"
#include "zere/folds/capability_index.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/maintenance/liveness_component.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"

#include "zere/capability/component.hpp"
#include "zere/control/install.hpp"
#include "zere/control/tables.hpp"
#include "zere/folds/folds.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/support/nodes.hpp"
#include "zere/support/subprotocol_capture.hpp"
#include "zere/traversal/component.hpp"
#include "zere/wire/subprotocol.hpp"

namespace qel::zere::announce {
namespace {

using namespace std::chrono_literals;
using node::test::eventually;
using node::test::seeded_keypair;

// ---- the lock ------------------------------------------------------------------------------------

class AnnounceLockTest : public ::testing::Test {
protected:
    std::shared_ptr<rt::Runtime> rt_ = node::test::make_runtime();
    std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
    std::shared_ptr<AnnounceLock> lock_ = std::make_shared<AnnounceLock>();

    static rt::Task<bool> acquire(std::shared_ptr<AnnounceLock> lock, std::shared_ptr<rt::NodeClock> clock) {
        auto guard = co_await acquire_announce_lock(std::move(lock), std::move(clock));
        co_return guard.has_value();
    }
};

TEST_F(AnnounceLockTest, UncontendedAtOnceHeldGivesUpAfterThirtySecondsReleasedIsTakenAtTheRelease) {
    {
        auto got = rt::block_on(rt_->handle(), acquire_announce_lock(lock_, clock_));
        ASSERT_TRUE(got && got->has_value());
        EXPECT_TRUE(lock_->is_locked());
        EXPECT_EQ(clock_->sleepers(), 0u);  // no wait at all
    }
    EXPECT_FALSE(lock_->is_locked());  // the guard released it

    // Held for longer than the wait: nothing after 30 s (plus at most one slice).
    ASSERT_TRUE(lock_->try_lock());
    auto waiting = rt::spawn(rt_->handle(), acquire(lock_, clock_));
    ASSERT_TRUE(clock_->wait_for_sleepers(1, qel::test::kEventuallyBound));
    clock_->advance(29'950ms);
    ASSERT_TRUE(clock_->wait_for_sleepers(1, qel::test::kEventuallyBound));  // still trying
    clock_->advance(50ms);
    auto gave_up = waiting.join_blocking();
    ASSERT_TRUE(gave_up);
    EXPECT_FALSE(*gave_up);

    // Released while a caller waits: taken within that slice, at the release, with the clock standing
    // still (a waiter that only slept out its slices would never get it here).
    auto second = rt::spawn(rt_->handle(), acquire(lock_, clock_));
    ASSERT_TRUE(clock_->wait_for_sleepers(1, qel::test::kEventuallyBound));
    lock_->unlock();
    ASSERT_TRUE(eventually([&] { return second.is_finished(); }));
    auto taken = second.join_blocking();
    ASSERT_TRUE(taken);
    EXPECT_TRUE(*taken);
}

// ---- a node ----------------------------------------------------------------------------------------

class AnnounceNode : public ::testing::Test {
protected:
    using Node = std::shared_ptr<node::ZereNode>;

    std::shared_ptr<rt::Runtime> rt_ = node::test::make_runtime();
    std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
    std::vector<Node> nodes_;

    void TearDown() override {
        for (const Node& n : nodes_) (void)rt::block_on(rt_->handle(), node::shutdown(*n));
    }

    Node make(uint8_t seed, std::function<void(node::ZereNodeConfig&)> tweak = {}) {
        Node n =
            node::test::make_steady_node(seeded_keypair(seed), rt_->handle(), clock_, [&](node::ZereNodeConfig& cfg) {
                cfg.auto_direct_upgrade = false;
                if (tweak) tweak(cfg);
            });
        // These tests count every announcement: the nodes' own greetings would add to them.
        if (n) n->announce()->settings.greet_unannounced = false;
        if (n) nodes_.push_back(n);
        return n;
    }

    AnnounceResult run(rt::Task<AnnounceResult> task) {
        auto r = rt::block_on(rt_->handle(), std::move(task));
        EXPECT_TRUE(r);
        return r ? std::move(*r) : std::unexpected(AdapterError::fatal("not run"));
    }

    // Moves the clock by `step` until `pred` holds (each step waits briefly for the tasks it wakes);
    // a task that reaches its wait after a step is caught by the next one. Bounded in node time by
    // `max_steps` steps; after the last one the wait goes on with the clock standing, for `last_wait`
    // (by default as long as a loaded machine needs for the work the steps woke; a check that nothing
    // happens names a short window).
    bool advance_until(std::chrono::nanoseconds step, const std::function<bool()>& pred, int max_steps = 50,
                       std::chrono::milliseconds last_wait = qel::test::kEventuallyBound) {
        for (int i = 0; i < max_steps; ++i) {
            if (pred()) return true;
            clock_->advance(step);
            if (eventually(pred, 20ms)) return true;
        }
        return eventually(pred, last_wait);
    }

    // Nodes 1 and 2, paired (1 accepts 2's connect) and started; nulls when the pairing failed.
    std::pair<Node, Node> started_pair() {
        Node a = make(1);
        Node b = make(2);
        if (!a || !b || !node::test::pair_nodes(*rt_, *a, *b)) return {};
        node::start_arc(a);
        node::start_arc(b);
        return {a, b};
    }

    static CapabilitySet set_with(std::initializer_list<const char*> texts) {
        CapabilitySet s;
        for (const char* t : texts) s.add_tag(*capability::Tag::parse(t));
        return s;
    }
    static AnnounceState state(const Node& n) {
        std::lock_guard lock(*n->announce()->state_mu);
        return *n->announce()->state;
    }
    static std::shared_ptr<const LocalAnnouncement> stored(const Node& n) { return n->announce()->local->load(); }
    static std::vector<folds::IndexedEntry> own_entries(const Node& n) {
        return folds::CapabilityIndex::entries_of(*n->folds()->capability_index, n->node_id());
    }
};

TEST_F(AnnounceNode, FirstIsSentThenDeferredUntilTheIntervalWithOneTaskThatSendsLater) {
    auto a = make(1);
    auto b = make(2);
    ASSERT_TRUE(node::test::pair_nodes(*rt_, *a, *b));
    node::start_arc(a);
    node::start_arc(b);
    auto c = a->announce();
    EXPECT_EQ(base_capabilities(*c), CapabilitySet{});  // fresh node: empty base set

    auto first = run(announce_capabilities(c, set_with({"alpha"})));
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, AnnounceOutcome::Sent);
    EXPECT_EQ(base_capabilities(*c), set_with({"alpha"}));
    const uint64_t v1 = stored(a)->announcement.version;
    // The self-index holds the node's own entry with the completed tags (NAT and feature tag added).
    auto own = own_entries(a);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].generation, v1);
    // B receives A's delivery and indexes it.
    ASSERT_TRUE(eventually(
        [&] { return folds::CapabilityIndex::entries_of(*b->folds()->capability_index, a->node_id()).size() == 1; }));

    // Within the minimum interval: Deferred, one task scheduled with the rest of the interval.
    clock_->advance(4s);
    auto second = run(announce_capabilities(c, set_with({"beta"})));
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, AnnounceOutcome::Deferred);
    EXPECT_EQ(base_capabilities(*c), set_with({"beta"}));  // the base set is the second set anyway
    EXPECT_TRUE(state(a).pending);
    EXPECT_EQ(state(a).ticket, 1u);
    // Stored and self-indexed although not sent.
    EXPECT_EQ(stored(a)->announcement.version, v1 + 1);
    EXPECT_TRUE(stored(a)->announcement.capabilities.contains("beta"));
    EXPECT_EQ(own_entries(a)[0].generation, v1 + 1);

    auto third = run(reannounce_capabilities(c));
    ASSERT_TRUE(third);
    EXPECT_EQ(*third, AnnounceOutcome::Deferred);
    EXPECT_EQ(state(a).ticket, 1u);  // no second task
    const uint64_t count_before = state(a).announce_count;

    // The task sends after the remaining 6 s; B then indexes the third version.
    clock_->advance(5'999ms);
    EXPECT_TRUE(state(a).pending);
    clock_->advance(1ms);
    ASSERT_TRUE(eventually([&] { return !state(a).pending && state(a).announce_count == count_before + 1; }));
    ASSERT_TRUE(eventually([&] {
        auto e = folds::CapabilityIndex::entries_of(*b->folds()->capability_index, a->node_id());
        return e.size() == 1 && e[0].generation == v1 + 2;
    }));

    // bypass_interval sends at once, whatever the interval.
    auto now = run(announce_capabilities_now(c));
    ASSERT_TRUE(now);
    EXPECT_EQ(*now, AnnounceOutcome::Sent);
}

TEST_F(AnnounceNode, ServiceChangeSendsAtOnceWithoutSelfHandleDeferredSchedulesNothing) {
    auto a = make(1);  // not started through its shared handle
    auto c = a->announce();
    ASSERT_EQ(*run(reannounce_capabilities(c)), AnnounceOutcome::Sent);
    ASSERT_EQ(*run(reannounce_capabilities(c)), AnnounceOutcome::Deferred);
    EXPECT_FALSE(state(a).pending);
    EXPECT_EQ(state(a).ticket, 0u);

    // A served service above the highest announced generation sends now.
    c->served->insert("echo", ServiceScope::Public);
    c->served->insert("vault", ServiceScope::OwnerOrg);
    ASSERT_EQ(*run(reannounce_capabilities(c)), AnnounceOutcome::Sent);
    const auto& sent = stored(a)->announcement.capabilities;
    EXPECT_TRUE(sent.contains("qrpc:echo"));
    EXPECT_FALSE(sent.contains("qrpc:vault"));  // served to the organisation only
    // The own index entry lists the organisation-only service too.
    auto own = own_entries(a);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_NE(std::find(own[0].content.tags.begin(), own[0].content.tags.end(), "qrpc:vault"),
              own[0].content.tags.end());
}

TEST_F(AnnounceNode, CompletionKeepsExactlyOneNatTagToolsAndFeatureTag) {
    auto a = make(1);
    auto c = a->announce();
    a->traversal()->nat_class->store(3);
    ToolDescriptor tool;
    tool.tool_id = "sum";
    tool.name = "Sum";
    tool.streaming = true;
    tool.tags = {"a", "b"};
    c->tools->publish(tool);
    ToolDescriptor described;
    described.tool_id = "doc";
    described.description = "the tool's";
    described.pricing_terms = "free";
    c->tools->publish(described);
    CapabilitySet base = set_with({"nat:open", "nat:cone", "keep"});
    base.metadata["tool::doc::description"] = "caller's";
    ASSERT_EQ(*run(announce_capabilities(c, base)), AnnounceOutcome::Sent);
    const auto& set = stored(a)->announcement.capabilities;
    int nat_tags = 0;
    for (const auto& t : set.tags)
        if (t.to_string().rfind("nat:", 0) == 0) ++nat_tags;
    EXPECT_EQ(nat_tags, 1);
    EXPECT_TRUE(set.contains("nat:symmetric"));
    EXPECT_TRUE(set.contains("keep"));
    EXPECT_TRUE(set.contains("ai-tool:sum"));
    EXPECT_TRUE(set.contains(kAckRangesTag));
    // Streaming with tags a,b and no description: exactly two entries; a description replaces the
    // caller's value under its key.
    const std::map<std::string, std::string> expected_meta = {{"tool::doc::description", "the tool's"},
                                                              {"tool::doc::pricing_terms", "free"},
                                                              {"tool::sum::streaming", "1"},
                                                              {"tool::sum::tags", "a,b"}};
    EXPECT_EQ(set.metadata, expected_meta);
    EXPECT_TRUE(set.contains("ai-tool:doc"));
    EXPECT_FALSE(set.metadata.contains("tool::sum::pricing_terms"));
    EXPECT_TRUE(stored(a)->announcement.verify_signature());
    // NAT type values above 3 read as unknown.
    EXPECT_EQ(nat_tag_text(7), "nat:unknown");
}

TEST_F(AnnounceNode, TtlIsTheRequestsWholeSecondsCappedAtU32) {
    auto a = make(1);
    auto c = a->announce();
    ASSERT_TRUE(run(announce_with_ttl(c, Duration{300, 900'000'000})));
    EXPECT_EQ(stored(a)->announcement.ttl_secs, 300u);
    ASSERT_TRUE(run(announce_capabilities_now(c)));
    EXPECT_EQ(stored(a)->announcement.ttl_secs, 300u);
    AnnounceRequest big{Duration::from_secs(uint64_t(1) << 32), std::nullopt, true};
    ASSERT_TRUE(run(announce_with_retry(c, std::move(big))));
    EXPECT_EQ(stored(a)->announcement.ttl_secs, UINT32_MAX);
}

TEST_F(AnnounceNode, LockTimeOutFailsAtOnceAndLeavesTheBaseSet) {
    auto a = make(1);
    auto c = a->announce();
    ASSERT_TRUE(run(announce_capabilities(c, set_with({"old"}))));
    const uint64_t version = c->version->load();
    ASSERT_TRUE(c->lock->try_lock());
    const size_t idle = clock_->sleepers();
    auto pending = rt::spawn(rt_->handle(), announce_capabilities(c, set_with({"new"})));
    ASSERT_TRUE(clock_->wait_for_sleepers(idle + 1, qel::test::kEventuallyBound));
    clock_->advance(30s);
    auto r = pending.join_blocking();
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind, AdapterError::Kind::Connection);
    EXPECT_EQ(r->error().to_string(),
              "connection error: announce: the announce lock was not obtainable within 30s; refusing rather than "
              "blocking an exported call indefinitely");
    EXPECT_EQ(base_capabilities(*c), set_with({"old"}));
    EXPECT_EQ(c->version->load(), version);  // a single attempt, and it changed nothing
    c->lock->unlock();
}

// ---- owner certificates ------------------------------------------------------------------------------

struct OwnerFixture {
    EntityKeypair org = seeded_keypair(0x51);
    EntityKeypair member = seeded_keypair(0x52);

    authority::OwnerCert cert(uint64_t not_before, uint64_t not_after, uint32_t generation = 3) const {
        authority::OwnerCert c;
        c.org = org.entity_id();
        c.member = member.entity_id();
        c.not_before = not_before;
        c.not_after = not_after;
        c.generation = generation;
        c.extra = 9;
        const auto msg = c.signed_bytes();
        c.signature = org.sign(msg);
        return c;
    }
    std::shared_ptr<authority::NodeAuthority> authority_with(const authority::OwnerCert& c, uint64_t skew,
                                                             authority::FloorSnapshot floors = {}) const {
        authority::NodeAuthorityConfig m;
        m.version = 1;
        m.owner_org = c.org;
        m.owner_cert = c;
        m.verification_skew_secs = skew;
        auto core = std::make_shared<authority::RevocationStateCore>("/nonexistent/revocation-state.json",
                                                                     authority::SidecarIdentity{}, std::move(floors));
        return std::make_shared<authority::NodeAuthority>(core, m, authority::OwnerAudience{}, "/nonexistent",
                                                          authority::DirectoryIdentity{});
    }
};

TEST(OwnerCertificate, OwnCertificateChecks) {
    OwnerFixture f;
    const uint64_t nb = 1'000'000, na = nb + 1000;
    struct Row {
        const char* name;
        uint64_t not_before, not_after, skew, now;
        bool flag;
        bool accepted;
    };
    const Row rows[] = {
        {"valid", nb, na, 0, nb + 1, true, true},
        {"owner-cert flag off", nb, na, 0, nb + 1, false, false},
        {"skew 300", nb, na, 300, nb + 1, true, true},
        {"skew 301", nb, na, 301, nb + 1, true, false},
        {"window of 63072000 s", nb, nb + 63'072'000, 0, nb + 1, true, true},
        {"window of 63072001 s", nb, nb + 63'072'001, 0, nb + 1, true, false},
        {"not_before equal to not_after", nb, nb, 0, nb, true, false},
        {"now = not_before - skew", nb, na, 100, nb - 100, true, true},
        {"now one before not_before - skew", nb, na, 100, nb - 101, true, false},
        {"now = not_after + skew", nb, na, 100, na + 100, true, false},
        {"now one before not_after + skew", nb, na, 100, na + 99, true, true},
    };
    for (const Row& r : rows) {
        auto auth = f.authority_with(f.cert(r.not_before, r.not_after), r.skew);
        EXPECT_EQ(verify_own_owner_cert(r.flag, *auth, r.now).has_value(), r.accepted) << r.name;
    }
    // Floors: the generation equal to the floor passes, one below does not; a closed authority never.
    const auto c = f.cert(nb, na, 5);
    EXPECT_TRUE(verify_own_owner_cert(true, *f.authority_with(c, 0, {{{c.org, c.member}, 5}}), nb));
    EXPECT_FALSE(verify_own_owner_cert(true, *f.authority_with(c, 0, {{{c.org, c.member}, 6}}), nb));
    auto closed = f.authority_with(c, 0);
    closed->close();
    EXPECT_FALSE(verify_own_owner_cert(true, *closed, nb));
    // A certificate whose signature does not verify.
    auto forged = c;
    forged.extra += 1;
    EXPECT_FALSE(verify_own_owner_cert(true, *f.authority_with(forged, 0), nb));
}

TEST(OwnerCertificate, AnnouncementCertificateChecks) {
    OwnerFixture f;
    const uint64_t nb = 1'000'000, na = nb + 1000;
    CapabilityAnnouncement a;
    a.entity_id = f.member.entity_id();
    a.node_id = f.member.node_id();
    a.owner_cert = f.cert(nb, na, 4);
    const VerifiedOwner expected{a.entity_id, f.org.entity_id(), 4};
    EXPECT_EQ(verify_announcement_owner_cert(a, true, nullptr, nb), expected);  // now = not_before
    EXPECT_FALSE(verify_announcement_owner_cert(a, true, nullptr, na));         // now = not_after
    EXPECT_FALSE(verify_announcement_owner_cert(a, false, nullptr, nb));        // unsigned announcement
    authority::FloorSnapshot floors{{{f.org.entity_id(), a.entity_id}, 4}};
    EXPECT_TRUE(verify_announcement_owner_cert(a, true, &floors, nb));
    floors.begin()->second = 5;
    EXPECT_FALSE(verify_announcement_owner_cert(a, true, &floors, nb));
    const authority::FloorSnapshot empty;
    EXPECT_TRUE(verify_announcement_owner_cert(a, true, &empty, nb));
    auto wrong_node = a;
    wrong_node.node_id ^= 1;
    EXPECT_FALSE(verify_announcement_owner_cert(wrong_node, true, nullptr, nb));
    auto other_member = a;
    other_member.entity_id = f.org.entity_id();
    EXPECT_FALSE(verify_announcement_owner_cert(other_member, true, nullptr, nb));
}

TEST_F(AnnounceNode, RefreshRebuildsForANewOwnerCertificateThenReusesIt) {
    OwnerFixture f;
    f.member = seeded_keypair(1);  // the node's own entity
    auto a = make(1);
    auto c = a->announce();
    EXPECT_FALSE(rt::block_on(rt_->handle(), refresh_local_announcement(c, clock_->wall_secs())).value());
    ASSERT_EQ(*run(reannounce_capabilities(c)), AnnounceOutcome::Sent);
    const auto before = stored(a);
    // Nothing changed: the stored JSON, no new version.
    auto same = rt::block_on(rt_->handle(), refresh_local_announcement(c, clock_->wall_secs()));
    ASSERT_TRUE(same && *same);
    EXPECT_EQ((*same)->json, before->announcement.to_json());
    EXPECT_EQ(stored(a), before);

    // An authority with a valid certificate, emitting: one rebuild, then the rebuilt announcement.
    const uint64_t now = clock_->wall_secs();
    c->installed_authority->store(f.authority_with(f.cert(now - 10, now + 1000), 0));
    c->owner_cert_flag->store(true);
    clock_->advance(1s);
    auto rebuilt = rt::block_on(rt_->handle(), refresh_local_announcement(c, clock_->wall_secs()));
    ASSERT_TRUE(rebuilt && *rebuilt);
    const auto after = stored(a);
    ASSERT_TRUE(after->announcement.owner_cert);
    EXPECT_EQ(after->announcement.version, before->announcement.version + 1);
    EXPECT_GT(after->announcement.timestamp_ns, before->announcement.timestamp_ns);
    EXPECT_TRUE(after->announcement.verify_signature());
    EXPECT_TRUE((*rebuilt)->scoped_frames.empty());
    EXPECT_EQ((*rebuilt)->json, after->announcement.to_json());
    EXPECT_EQ(own_entries(a)[0].generation, after->announcement.version);

    // A served-service change makes the stored record stale at once.
    c->served->insert("svc", ServiceScope::Public);
    EXPECT_FALSE(rt::block_on(rt_->handle(), refresh_local_announcement(c, clock_->wall_secs())).value());
}

TEST_F(AnnounceNode, UnusableOwnerStateMakesEveryAttemptStaleFourTimes) {
    OwnerFixture f;
    auto a = make(1);
    auto c = a->announce();
    auto auth = f.authority_with(f.cert(1, 2), 0);
    auth->close();  // marked unusable: nothing stored can be reused
    c->installed_authority->store(auth);
    const uint64_t version = c->version->load();
    auto r = run(announce_capabilities(c, set_with({"x"})));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, AnnounceOutcome::Stale);
    EXPECT_EQ(c->version->load(), version + 4);  // four attempts, each one stored and self-indexed
    EXPECT_FALSE(state(a).last_announce_ns);     // each attempt put the previous time back
    EXPECT_EQ(state(a).announce_count, 4u);
    EXPECT_EQ(base_capabilities(*c), set_with({"x"}));
}

// ---- loops ---------------------------------------------------------------------------------------------

TEST(ReannounceTtl, Rows) {
    const auto s = [](uint64_t x) { return Duration::from_secs(x); };
    const auto ms = [](uint64_t x) { return Duration::from_millis(x); };
    EXPECT_EQ(reannounce_ttl(s(150), s(10)), s(300));
    EXPECT_EQ(reannounce_ttl(std::nullopt, s(1000)), s(300));
    EXPECT_EQ(reannounce_ttl(ms(200), ms(300)), s(1));
    EXPECT_EQ(reannounce_ttl(ms(200), ms(500)), s(1));  // exactly 1 s
    EXPECT_EQ(reannounce_ttl(ms(200), ms(501)), ms(1002));
    EXPECT_EQ(reannounce_ttl(s(3), s(10)), s(20));
    EXPECT_EQ(reannounce_ttl(s(UINT64_MAX / 2 + 1), s(1)), Duration::max());
}

TEST_F(AnnounceNode, ReannounceLoopCoalescesTriggersWithinTheSettleDelay) {
    auto a = make(1, [](node::ZereNodeConfig& cfg) { cfg.nat_reclassify_interval = Duration::max(); });
    auto c = a->announce();
    node::start_arc(a);
    const uint64_t v0 = c->version->load();
    // Three changes before the clock moves: all within one settle delay.
    c->served->insert("one", ServiceScope::Public);
    c->served->insert("two", ServiceScope::Public);
    c->served->insert("three", ServiceScope::Public);
    ASSERT_TRUE(advance_until(100ms, [&] { return stored(a) != nullptr; }));
    for (int i = 0; i < 3; ++i) clock_->advance(100ms);
    ASSERT_TRUE(eventually([&] { return state(a).announce_count == 1; }));
    EXPECT_EQ(c->version->load(), v0 + 1);  // one announcement for three changes
    const auto& ann = stored(a)->announcement;
    EXPECT_EQ(ann.ttl_secs, 300u);  // without a base interval: the fixed 300 s
    for (const char* t : {"qrpc:one", "qrpc:two", "qrpc:three"}) EXPECT_TRUE(ann.capabilities.contains(t)) << t;

    // A removal: one more announcement after the settle delay, without the removed service.
    c->served->remove("two");
    // The version moves when the attempt begins and the stored announcement when it ends.
    ASSERT_TRUE(advance_until(100ms, [&] {
        return c->version->load() == v0 + 2 && !stored(a)->announcement.capabilities.contains("qrpc:two");
    }));
    EXPECT_EQ(c->version->load(), v0 + 2);
    EXPECT_TRUE(stored(a)->announcement.capabilities.contains("qrpc:one"));
}

TEST_F(AnnounceNode, ReannounceLoopDefaultTtlAndShutdownSendsNothingMore) {
    auto a = make(1, [](node::ZereNodeConfig& cfg) { cfg.nat_reclassify_interval = Duration::from_secs(150); });
    auto c = a->announce();
    node::start_arc(a);
    c->served->insert("svc", ServiceScope::Public);
    ASSERT_TRUE(advance_until(100ms, [&] { return stored(a) != nullptr; }));
    EXPECT_EQ(stored(a)->announcement.ttl_secs, 300u);  // 2 x max(150 s, 10 s)
    // A change pending at shutdown is never announced: once shutdown has returned, the version stays.
    c->served->insert("svc2", ServiceScope::Public);
    (void)rt::block_on(rt_->handle(), node::shutdown(*a));
    const uint64_t v = c->version->load();
    clock_->advance(1s);
    clock_->advance(1s);
    EXPECT_EQ(c->version->load(), v);
}

TEST_F(AnnounceNode, ReannounceLoopNeverAnnouncesWithoutSelfHandle) {
    auto a = make(1);
    auto c = a->announce();
    node::start(*a);  // not through the shared handle
    const uint64_t start = c->version->load();
    c->served->insert("svc", ServiceScope::Public);
    EXPECT_FALSE(advance_until(
        200ms, [&] { return c->version->load() != start; }, 5, 20ms));
}

TEST_F(AnnounceNode, NatClassificationLoopAnnouncesEveryPeriodWithTtl300) {
    auto a = make(1, [](node::ZereNodeConfig& cfg) { cfg.nat_reclassify_interval = Duration::from_secs(150); });
    auto c = a->announce();
    node::start_arc(a);
    EXPECT_EQ(stored(a), nullptr);
    ASSERT_TRUE(advance_until(150s, [&] { return stored(a) != nullptr; }));
    EXPECT_EQ(stored(a)->announcement.ttl_secs, 300u);
    EXPECT_TRUE(stored(a)->announcement.capabilities.contains("nat:unknown"));  // no peers to classify with
    const uint64_t v = c->version->load();
    ASSERT_TRUE(advance_until(150s, [&] { return c->version->load() > v; }));
}

TEST_F(AnnounceNode, NatClassificationLoopIdlesWithoutSelfHandle) {
    auto a = make(1);
    auto c = a->announce();
    node::start(*a);
    const uint64_t start = c->version->load();
    EXPECT_FALSE(advance_until(
        150s, [&] { return c->version->load() != start; }, 4, 20ms));
}

// A fleet started at once re-announces spread over the period, each node at its own offset, none later
// than the period, and each node a period after its first pass.
TEST_F(AnnounceNode, NatClassificationLoopsOfAFleetStartedAtOnceAreSpreadOverThePeriod) {
    constexpr int kNodes = 16;
    const auto period = 150s;
    const auto step = 10s;
    std::vector<Node> fleet;
    for (int i = 0; i < kNodes; ++i) {
        auto n = make(static_cast<uint8_t>(40 + i),
                      [](node::ZereNodeConfig& cfg) { cfg.nat_reclassify_interval = Duration::from_secs(150); });
        ASSERT_TRUE(n);
        fleet.push_back(n);
    }
    for (const Node& n : fleet) node::start_arc(n);
    const uint64_t floor_ns = fleet[0]->announce()->settings.min_announce_interval.as_nanos_saturating();
    auto offset_of = [&](const Node& n) {
        return std::chrono::nanoseconds(
            reannounce_offset_ns(n->node_id(), uint64_t(std::chrono::nanoseconds(period).count()), floor_ns));
    };
    auto announced = [](const Node& n) { return stored(n) != nullptr; };
    // None comes before the least interval between two announcements.
    EXPECT_FALSE(eventually([&] { return std::any_of(fleet.begin(), fleet.end(), announced); }, 50ms));
    std::vector<int> first_step(kNodes, -1);
    std::map<int, int> per_step;
    for (int k = 1; k * step <= period; ++k) {
        clock_->advance(step);
        // Every node whose offset has come announces at this step; the others stay quiet.
        const auto elapsed = k * step;
        ASSERT_TRUE(eventually([&] {
            for (const Node& n : fleet)
                if ((offset_of(n) <= elapsed) != announced(n)) return false;
            return true;
        })) << "step "
            << k;
        for (int i = 0; i < kNodes; ++i) {
            if (first_step[i] >= 0 || !announced(fleet[i])) continue;
            first_step[i] = k;
            ++per_step[k];
        }
    }
    for (int i = 0; i < kNodes; ++i) EXPECT_GE(first_step[i], 1) << "node " << i << " never re-announced";
    int busiest = 0;
    for (const auto& [k, n] : per_step) busiest = std::max(busiest, n);
    EXPECT_GE(per_step.size(), 8u) << "re-announces bunched into few steps";
    EXPECT_LE(busiest, 4) << "one step of " << step.count() << " s took " << busiest << " of " << kNodes;

    // The next pass of a node comes one period after its first (which ran at the step that reached
    // its offset).
    const Node& probe = fleet[0];
    const uint64_t v = probe->announce()->version->load();
    const auto next = first_step[0] * step + period;
    clock_->advance(next - period - 1s);
    EXPECT_FALSE(eventually([&] { return probe->announce()->version->load() > v; }, 50ms));
    clock_->advance(1s);
    EXPECT_TRUE(eventually([&] { return probe->announce()->version->load() > v; }));
}

// A pass that waits (here 5 s for the announce lock) does not push the next one back: it comes a period
// after the pass began.
TEST_F(AnnounceNode, NatClassificationPassThatWaitedKeepsTheNextAPeriodAfterItBegan) {
    const auto period = 150s;
    auto n = make(40, [](node::ZereNodeConfig& cfg) { cfg.nat_reclassify_interval = Duration::from_secs(150); });
    ASSERT_TRUE(n);
    auto c = n->announce();
    node::start_arc(n);
    // The first pass, at the node's offset; `parked` is what sleeps on the clock between passes.
    size_t parked = 0;
    for (int i = 0; i < 200 && !stored(n); ++i) {
        parked = clock_->sleepers();
        clock_->advance(1s);
        (void)eventually([&] { return stored(n) != nullptr; }, 20ms);
    }
    ASSERT_TRUE(stored(n));
    ASSERT_TRUE(clock_->wait_for_sleepers(parked, qel::test::kEventuallyBound));
    // The second pass waits 5 s for the lock.
    const uint64_t v = c->version->load();
    ASSERT_TRUE(c->lock->try_lock());
    clock_->advance(period);
    // The pass has begun once every sleeper the step woke is parked again, the pass's own in the
    // lock's wait.
    ASSERT_TRUE(clock_->wait_for_sleepers(parked, qel::test::kEventuallyBound));
    EXPECT_EQ(c->version->load(), v);
    clock_->advance(5s);
    c->lock->unlock();
    ASSERT_TRUE(eventually([&] { return c->version->load() > v; }));
    // The third comes a period after the second began.
    const uint64_t after_second = c->version->load();
    clock_->advance(period - 5s - 1s);
    EXPECT_FALSE(eventually([&] { return c->version->load() > after_second; }, 50ms));
    clock_->advance(1s);
    EXPECT_TRUE(eventually([&] { return c->version->load() > after_second; }))
        << "the next pass came later than a period after the last began";
}

TEST(ReannounceOffset, SpreadOverThePeriodAboveTheFloor) {
    const uint64_t period = 150'000'000'000ULL;
    const uint64_t floor = 10'000'000'000ULL;
    std::array<int, 14> buckets{};  // ten seconds each, from the floor
    for (uint64_t id = 1; id <= 1400; ++id) {
        const uint64_t at = reannounce_offset_ns(id * 0x9E3779B97F4A7C15ULL, period, floor);
        ASSERT_GE(at, floor);
        ASSERT_LE(at, period);
        ++buckets[std::min<uint64_t>((at - floor) / 10'000'000'000ULL, 13)];
    }
    for (int n : buckets) {
        EXPECT_GT(n, 60);
        EXPECT_LT(n, 140);
    }
    EXPECT_EQ(reannounce_offset_ns(7, period, period), period);
    EXPECT_EQ(reannounce_offset_ns(7, floor, period), floor);
    EXPECT_EQ(reannounce_offset_ns(7, period, floor), reannounce_offset_ns(7, period, floor));
}

// ---- greeting --------------------------------------------------------------------------------------------

TEST_F(AnnounceNode, NewPeerIsGreetedWithTheStoredAnnouncement) {
    auto a = make(1);
    auto b = make(2);
    auto ca = a->announce();
    ASSERT_EQ(*run(announce_capabilities(ca, set_with({"greeting"}))), AnnounceOutcome::Sent);  // no peers yet
    ASSERT_TRUE(node::test::pair_nodes(*rt_, *b, *a));
    node::start_arc(a);
    node::start_arc(b);
    ASSERT_TRUE(eventually(
        [&] { return folds::CapabilityIndex::entries_of(*b->folds()->capability_index, a->node_id()).size() == 1; }));
    auto entry = folds::CapabilityIndex::entries_of(*b->folds()->capability_index, a->node_id())[0];
    EXPECT_EQ(entry.generation, stored(a)->announcement.version);
    EXPECT_NE(std::find(entry.content.tags.begin(), entry.content.tags.end(), "greeting"), entry.content.tags.end());
    EXPECT_EQ(a->liveness()->announcement_push->unfilled(), 0u);
}

// ---- the size of one message ------------------------------------------------------------------------

// The size an oversized announcement was refused with, read from its error text.
size_t refused_bytes(const AdapterError& e) {
    size_t bytes = 0;
    EXPECT_TRUE(is_oversized_announcement(e)) << e.to_string();
    EXPECT_EQ(std::sscanf(e.message.c_str(), "announcement of %zu bytes", &bytes), 1) << e.message;
    return bytes;
}

TEST_F(AnnounceNode, SetAtTheLimitStaysAcceptedAndAGrownSetKeepsTheLastThatFits) {
    auto a = make(1);
    auto b = make(2);
    auto ca = a->announce();
    // The edge: a tag as much shorter than a refused one as that one was over the limit.
    const size_t probe = 9000;
    const std::string long_tag = "edge=" + std::string(probe, 'x');
    auto refused = rt::block_on(rt_->handle(), announce_capabilities(ca, set_with({long_tag.c_str()})));
    ASSERT_TRUE(refused);
    ASSERT_FALSE(*refused);
    const size_t over = refused_bytes(refused->error()) - kMaxSubprotocolMessage;
    const std::string edge = "edge=" + std::string(probe - over, 'x');
    ASSERT_TRUE(run(announce_capabilities(ca, set_with({edge.c_str()}))));

    // Later announces of the same set, with versions a digit longer each, are accepted too.
    for (uint64_t version : {99'998ull, 999'999'998ull, 999'999'999'999'999'998ull}) {
        ca->version->store(version);
        auto again = rt::block_on(rt_->handle(), announce_with_ttl(ca, kDefaultAnnounceTtl, set_with({edge.c_str()})));
        ASSERT_TRUE(again);
        ASSERT_TRUE(*again) << "version " << version << ": " << again->error().to_string();
    }
    EXPECT_EQ(ca->oversize->refused.load() + ca->oversize->kept_last_fit.load(),
              0u);  // a caller's set is refused to the caller

    ASSERT_TRUE(node::test::pair_nodes(*rt_, *b, *a));
    node::start_arc(a);
    node::start_arc(b);
    auto b_holds = [&](uint64_t version) {
        auto entries = folds::CapabilityIndex::entries_of(*b->folds()->capability_index, a->node_id());
        return entries.size() == 1 && entries[0].generation == version;
    };
    ASSERT_TRUE(eventually([&] { return b_holds(stored(a)->announcement.version); }));

    // A service served behind the serve path's check (as two racing serves could): the re-announce
    // reports the size and announces the last set that fitted, with a new version, to the node itself
    // and to its peer alike.
    ca->served->insert("zzzz", ServiceScope::Public);
    const uint64_t before = stored(a)->announcement.version;
    auto grown = rt::block_on(rt_->handle(), reannounce_capabilities(ca));
    ASSERT_TRUE(grown);
    ASSERT_FALSE(*grown);
    EXPECT_GT(refused_bytes(grown->error()), kMaxSubprotocolMessage);
    EXPECT_EQ(ca->oversize->kept_last_fit.load(), 1u);
    EXPECT_EQ(ca->oversize->last_kept_bytes.load(), kMaxSubprotocolMessage);
    const auto kept = stored(a);
    ASSERT_GT(kept->announcement.version, before);
    EXPECT_EQ(kept->service_generation, ca->served->generation());
    EXPECT_TRUE(kept->announcement.capabilities.tags.contains(*capability::Tag::parse(edge)));
    EXPECT_FALSE(kept->announcement.capabilities.tags.contains(*capability::Tag::parse("qrpc:zzzz")));
    EXPECT_LE(kept->announcement.to_json().size(), kMaxSubprotocolMessage);
    // So does the copy a relay forwards: its hop count raised, where it saw the origin written in.
    CapabilityAnnouncement relayed = kept->announcement;
    relayed.hop_count = UINT8_MAX;
    std::array<uint8_t, 16> widest{};
    widest.fill(0xff);
    relayed.seen_at = platform::SocketAddr::v6(widest, UINT16_MAX, 0, UINT32_MAX);
    EXPECT_LE(relayed.to_json().size(), kMaxSubprotocolMessage);
    ASSERT_TRUE(eventually([&] { return b_holds(kept->announcement.version); }));
    const auto refusal = service_announcement_refusal(*ca, "yyyy");
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->find("serving `yyyy` would make"), std::string::npos) << *refusal;
}

// ---- a late joiner -----------------------------------------------------------------------------------

TEST_F(AnnounceNode, LateJoinerHearsEveryPeerItAcceptedBeforeStartWithinTwoHeartbeats) {
    const auto beat = Duration::from_secs(1);
    auto with_beat = [&](node::ZereNodeConfig& cfg) { cfg.heartbeat_interval = beat; };
    auto a = make(1, with_beat);
    auto b = make(2, with_beat);
    auto c = make(3, with_beat);
    ASSERT_TRUE(run(announce_capabilities(a->announce(), set_with({"cap-a"}))));
    ASSERT_TRUE(run(announce_capabilities(b->announce(), set_with({"cap-b"}))));
    ASSERT_TRUE(run(announce_capabilities(c->announce(), set_with({"cap-late"}))));
    node::start_arc(a);
    node::start_arc(b);
    // C accepts both before it starts. A's connect returns once its greeting is sent, so that greeting
    // waits in C's socket and the accept of B reads it away; only B's greeting is still there at start.
    ASSERT_TRUE(node::test::pair_nodes(*rt_, *c, *a));
    ASSERT_TRUE(node::test::pair_nodes(*rt_, *c, *b));
    node::start_arc(c);

    auto holds = [](const Node& at, const Node& of) {
        return folds::CapabilityIndex::entries_of(*at->folds()->capability_index, of->node_id()).size() == 1;
    };
    auto everyone = [&] { return holds(c, a) && holds(c, b) && holds(a, c) && holds(b, c); };
    bool found = false;
    // A short look after each of the first beats; after the second the clock stands there, and the wait
    // is for as long as a loaded machine needs to deliver what those beats sent.
    for (int beats = 0; beats <= 2 && !found; ++beats) {
        if (beats > 0) clock_->advance(beat.to_chrono());
        found = eventually(everyone, beats < 2 ? std::chrono::milliseconds(300) : qel::test::kEventuallyBound);
    }
    EXPECT_TRUE(found) << "c holds a: " << holds(c, a) << ", c holds b: " << holds(c, b)
                       << ", a holds c: " << holds(a, c) << ", b holds c: " << holds(b, c);
}

// ---- a restarted node, a newcomer ------------------------------------------------------------------

bool holds_tag(const node::ZereNode& at, const node::ZereNode& of, const std::string& tag) {
    const auto entries = folds::CapabilityIndex::entries_of(*at.folds()->capability_index, of.node_id());
    return std::any_of(entries.begin(), entries.end(), [&](const folds::IndexedEntry& e) {
        return std::find(e.content.tags.begin(), e.content.tags.end(), tag) != e.content.tags.end();
    });
}

TEST_F(AnnounceNode, NodeRestartedWithItsIdentityIsFoundAtItsFirstAnnouncement) {
    const auto [first, second] = started_pair();
    Node a = first;
    Node b = second;
    ASSERT_TRUE(a && b);
    // A first life that announced a few times, each seen by b.
    ASSERT_TRUE(run(announce_capabilities(a->announce(), set_with({"life-1"}))));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(announce_capabilities_now(a->announce())));
    const uint64_t last = stored(a)->announcement.version;
    ASSERT_TRUE(eventually([&] {
        const auto held = folds::CapabilityIndex::entries_of(*b->folds()->capability_index, a->node_id());
        return held.size() == 1 && held[0].generation == last;
    }));
    (void)rt::block_on(rt_->handle(), node::shutdown(*a));
    std::erase(nodes_, a);
    clock_->advance(1s);

    // The second life: same identity, a new process state; b dials it, and it announces once.
    auto again = make(1);
    ASSERT_TRUE(run(announce_capabilities(again->announce(), set_with({"life-2"}))));
    ASSERT_TRUE(node::test::pair_nodes(*rt_, *again, *b));
    node::start_arc(again);
    EXPECT_TRUE(eventually([&] { return holds_tag(*b, *again, "life-2"); }))
        << "b still holds the first life's version";
    EXPECT_GT(stored(again)->announcement.version, last);
}

TEST_F(AnnounceNode, NewcomerIsHandedTheAnnouncementsItsPeerHolds) {
    const auto [first, second] = started_pair();
    Node a = first;
    Node b = second;
    ASSERT_TRUE(a && b);
    auto c = make(3);
    ASSERT_TRUE(run(announce_capabilities(b->announce(), set_with({"cap-b"}))));
    ASSERT_TRUE(eventually([&] { return holds_tag(*a, *b, "cap-b"); }));

    // c connects to a only; b announces nothing more (hour-long heartbeats, no change), so c can learn
    // b's service only from what a hands it.
    ASSERT_TRUE(run(announce_capabilities(c->announce(), set_with({"cap-c"}))));
    ASSERT_TRUE(node::test::pair_nodes(*rt_, *c, *a));
    node::start_arc(c);
    EXPECT_TRUE(eventually([&] { return holds_tag(*c, *b, "cap-b"); }));
    EXPECT_TRUE(eventually([&] { return holds_tag(*b, *c, "cap-c"); }));  // relayed by a as before
    const auto handed = control::installed_control(*a).state->counters.handed_over.load();
    EXPECT_EQ(handed, 1u);  // b's, and nothing of c itself
}

// A hub dials a newcomer that accepts before its start: the hub's hand-over of what it holds lands in
// the newcomer's socket, and the newcomer's next accept reads it away. The session's first heartbeat
// (the newcomer's receive loop runs) brings it once more, within two heartbeats of the start.
TEST_F(AnnounceNode, NewcomerDialledBeforeItsStartIsHandedOverAgainAtItsFirstHeartbeat) {
    const auto beat = Duration::from_secs(1);
    auto with_beat = [&](node::ZereNodeConfig& cfg) { cfg.heartbeat_interval = beat; };
    auto hub = make(1, with_beat);
    auto b = make(2, with_beat);
    auto c = make(3, with_beat);
    auto d = make(4, with_beat);
    ASSERT_TRUE(hub && b && c && d);
    ASSERT_TRUE(node::test::pair_nodes(*rt_, *hub, *b));
    node::start_arc(hub);
    node::start_arc(b);
    ASSERT_TRUE(run(announce_capabilities(b->announce(), set_with({"cap-b"}))));
    ASSERT_TRUE(eventually([&] { return holds_tag(*hub, *b, "cap-b"); }));

    const auto& counters = control::installed_control(*hub).state->counters;
    ASSERT_TRUE(node::test::pair_nodes(*rt_, *c, *hub));  // the hub dials c
    ASSERT_TRUE(eventually([&] { return counters.handed_over.load() == 1u; }));
    ASSERT_TRUE(node::test::pair_nodes(*rt_, *c, *d));  // c's accept of d discards what waits in its socket
    node::start_arc(c);

    bool found = false;
    for (int beats = 0; beats <= 2 && !found; ++beats) {
        if (beats > 0) clock_->advance(beat.to_chrono());
        found = eventually([&] { return holds_tag(*c, *b, "cap-b"); },
                           beats < 2 ? std::chrono::milliseconds(300) : qel::test::kEventuallyBound);
    }
    EXPECT_TRUE(found) << "c never holds b's announcement; handed over again " << counters.handed_over_again.load();

    // A member that dials the started hub is heard before the hub hands over: once is enough.
    auto e = make(5, with_beat);
    ASSERT_TRUE(e);
    node::start_arc(e);
    const uint64_t again = counters.handed_over_again.load();
    // The started hub answers the routed form of message 1, which follows the plain one on the node clock.
    auto joining = rt::spawn(rt_->handle(),
                             connect::connect(*e, hub->local_addr(), node::test::static_key_of(*hub), hub->node_id()));
    ASSERT_TRUE(qel::test::eventually_advancing(
        *clock_, [&] { return joining.is_finished(); }, 1s));
    auto joined = joining.join_blocking();
    ASSERT_TRUE(joined && *joined);
    // The hub greets e, and hands it over what it holds, once e's first heartbeat on the session is
    // heard; the hub looks for it on the node clock, so the clock moves while the test waits (e's
    // heartbeat may be heard only after the connect's last tick).
    const uint64_t handed = counters.handed_over.load();
    EXPECT_TRUE(qel::test::eventually_advancing(
        *clock_, [&] { return holds_tag(*e, *b, "cap-b"); }, 2 * beat.to_chrono()))
        << "handed over " << handed << " -> " << counters.handed_over.load() << ", e holds the hub: "
        << !folds::CapabilityIndex::entries_of(*e->folds()->capability_index, hub->node_id()).empty();
    // Once the hub has heard e's heartbeats (the first of its session among them), nothing more went.
    const auto sightings = [&] {
        auto entry = hub->liveness()->peer_liveness->entries().get(e->node_id());
        return entry ? entry->sightings : 0;
    };
    const uint64_t seen = sightings();
    EXPECT_TRUE(advance_until(
        beat.to_chrono(), [&] { return sightings() >= seen + 2; }, 5));
    EXPECT_EQ(counters.handed_over_again.load(), again);
}

// A hub answering more sessions at once than greetings may wait for their proof greets the ones past
// that at no bring-up, and so handed them nothing of what it holds: they waited for every member's
// periodic re-announce. The session's first heartbeat hands over all the same.
TEST_F(AnnounceNode, NewcomerAnsweredPastTheWaitingGreetingsIsHandedOverAtItsFirstHeartbeat) {
    const auto beat = Duration::from_secs(1);
    auto with_beat = [&](node::ZereNodeConfig& cfg) { cfg.heartbeat_interval = beat; };
    auto hub = make(1, with_beat);
    auto b = make(2, with_beat);
    auto e = make(3, with_beat);
    ASSERT_TRUE(hub && b && e);
    ASSERT_TRUE(node::test::pair_nodes(*rt_, *hub, *b));
    node::start_arc(hub);
    node::start_arc(b);
    node::start_arc(e);
    ASSERT_TRUE(run(announce_capabilities(b->announce(), set_with({"cap-b"}))));
    ASSERT_TRUE(eventually([&] { return holds_tag(*hub, *b, "cap-b"); }));

    // Every place among the hub's waiting greetings is taken, as by a crowd of newcomers at once.
    connect::AnnouncementPush& push = *hub->liveness()->announcement_push;
    uint32_t taken = 0;
    while (push.try_hold_waiting()) ++taken;
    const uint64_t refused = push.greetings_refused();
    const auto& counters = control::installed_control(*hub).state->counters;
    auto joining = rt::spawn(rt_->handle(),
                             connect::connect(*e, hub->local_addr(), node::test::static_key_of(*hub), hub->node_id()));
    ASSERT_TRUE(qel::test::eventually_advancing(
        *clock_, [&] { return joining.is_finished(); }, 1s));
    auto joined = joining.join_blocking();
    ASSERT_TRUE(joined && *joined);
    EXPECT_GT(push.greetings_refused(), refused) << "the newcomer's greeting found a place";
    EXPECT_TRUE(qel::test::eventually_advancing(
        *clock_, [&] { return holds_tag(*e, *b, "cap-b"); }, 2 * beat.to_chrono()))
        << "handed over " << counters.handed_over.load() << ", at a first heartbeat "
        << counters.handed_over_late.load();
    EXPECT_EQ(counters.handed_over_late.load(), 1u);
    for (uint32_t i = 0; i < taken; ++i) push.release_waiting();
}

// A node killed without a word leaves the index of a node that knows it only through the hub, within
// the hub's session time-out (the hub fails it and tells its other peers it departed); a new life of it
// is indexed again at its first announcement.
TEST_F(AnnounceNode, KilledNodeLeavesTheIndexOfNodesThatSeeItOnlyThroughTheHub) {
    const auto beat = Duration::from_secs(1);
    const auto timeout = Duration::from_secs(3);
    auto quick = [&](node::ZereNodeConfig& cfg) {
        cfg.heartbeat_interval = beat;
        cfg.session_timeout = timeout;
    };
    auto hub = make(1, quick);
    auto dead = make(2, quick);
    auto c = make(3, quick);
    ASSERT_TRUE(hub && dead && c);
    ASSERT_TRUE(node::test::pair_nodes(*rt_, *hub, *dead));
    ASSERT_TRUE(node::test::pair_nodes(*rt_, *hub, *c));
    for (const Node& n : {hub, dead, c}) node::start_arc(n);
    ASSERT_TRUE(run(announce_capabilities(dead->announce(), set_with({"cap-dead"}))));
    ASSERT_TRUE(eventually([&] { return holds_tag(*c, *dead, "cap-dead") && holds_tag(*hub, *dead, "cap-dead"); }));
    ASSERT_FALSE(c->peers()->peers->contains(dead->node_id()));  // c knows it through the hub only

    const uint64_t dead_id = dead->node_id();
    (void)rt::block_on(rt_->handle(), node::shutdown(*dead));
    std::erase(nodes_, dead);
    dead.reset();
    const auto held_at = [&](const Node& at) {
        return !folds::CapabilityIndex::entries_of(*at->folds()->capability_index, dead_id).empty();
    };
    // Heartbeats go on between the others; the dead node is gone from c's index once the hub's time-out
    // (and the heartbeat pass that finds it) has passed, well before any announcement expires.
    int beats = 0;
    const auto gone = [&] { return !held_at(c) && !held_at(hub); };
    while (!gone() && beats < 12) {
        clock_->advance(beat.to_chrono() / 2);
        ++beats;
        (void)eventually(gone, 50ms);
    }
    EXPECT_TRUE(gone()) << "c holds it: " << held_at(c) << ", the hub holds it: " << held_at(hub);
    EXPECT_LE(beats, 2 * 5) << "half beats until it left";
    EXPECT_EQ(control::installed_control(*c).state->counters.index_departures.load(), 1u);

    // Its next life joins the running hub with a connect, announces and is found again through it.
    auto again = make(2, quick);
    // The started hub answers the routed form of message 1, which follows the plain one on the node clock.
    auto joining = rt::spawn(
        rt_->handle(), connect::connect(*again, hub->local_addr(), node::test::static_key_of(*hub), hub->node_id()));
    ASSERT_TRUE(qel::test::eventually_advancing(
        *clock_, [&] { return joining.is_finished(); }, 1s));
    auto joined = joining.join_blocking();
    ASSERT_TRUE(joined && *joined) << (joined ? joined->error().to_string() : "not run");
    node::start_arc(again);
    ASSERT_TRUE(run(announce_capabilities(again->announce(), set_with({"cap-again"}))));
    EXPECT_TRUE(advance_until(beat.to_chrono() / 4, [&] { return holds_tag(*c, *again, "cap-again"); }));
}

using Capture = qel::test::SubprotocolCapture;

TEST_F(AnnounceNode, DeliveryIsTheJsonThenEachScopedFrameInOrderAndNothingWithoutPeers) {
    auto a = make(1);
    auto b = make(2);
    // No peers: finishes at once, sends nothing.
    auto lonely = std::make_shared<const RefreshedAnnouncement>(RefreshedAnnouncement{"{}", {{1}}, 0});
    ASSERT_TRUE(rt::block_on(rt_->handle(), deliver_announcement(a->announce()->send, lonely)));

    auto json = std::make_shared<Capture>();
    auto scoped = std::make_shared<Capture>();
    (void)b->receive()->capability[0].install(json);
    (void)b->receive()->capability[4].install(scoped);
    ASSERT_TRUE(node::test::pair_nodes(*rt_, *b, *a));
    node::start_arc(a);
    node::start_arc(b);
    auto refreshed =
        std::make_shared<const RefreshedAnnouncement>(RefreshedAnnouncement{"{\"k\":1}", {{0xAA, 0xBB}, {0xCC}}, 0});
    ASSERT_TRUE(rt::block_on(rt_->handle(), deliver_announcement(a->announce()->send, refreshed)));
    ASSERT_TRUE(eventually([&] { return json->size() == 1 && scoped->size() == 2; }));
    std::lock_guard l1(json->mu), l2(scoped->mu);
    EXPECT_EQ(std::string(json->got[0].begin(), json->got[0].end()), "{\"k\":1}");
    EXPECT_EQ(scoped->got[0], (std::vector<uint8_t>{0x01, 0x00, 0xAA, 0xBB}));
    EXPECT_EQ(scoped->got[1], (std::vector<uint8_t>{0x01, 0x00, 0xCC}));
}

}  // namespace
}  // namespace qel::zere::announce
