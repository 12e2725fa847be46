// Interest registration, producer selection and re-planning of the sensing controller.
#include <gtest/gtest.h>

#include "zere/sensing/controller.hpp"

namespace qel::zere::sensing {
namespace {

Id32 root_of(uint8_t b) {
    Id32 a{};
    a.fill(b);
    return a;
}
Instant ms(uint64_t v) { return Duration::from_millis(v); }

ProducerCandidate cand(uint64_t node, uint64_t rtt_ms, uint8_t eligible = 1, bool reachable = true) {
    ProducerCandidate c;
    c.node = node;
    c.rtt = Duration::from_millis(rtt_ms);
    c.eligible = eligible;
    c.reachable = reachable;
    return c;
}

SensingControllerLimits limits(uint64_t def, uint64_t backup, uint64_t max, uint64_t max_all) {
    SensingControllerLimits l;
    l.default_producers = def;
    l.backup_producers = backup;
    l.max_producers = max;
    l.max_all_producers = max_all;
    return l;
}

TEST(SensingSelection, CountsOrderAndFilters) {
    SensingController c(limits(2, 0, 4, 4), 512, 3);
    const std::vector<ProducerCandidate> four = {cand(1, 40), cand(2, 10), cand(3, 10), cand(4, 5)};
    const Id32 root = root_of(1);
    const SensingScope any = SensingScope::unscoped();
    EXPECT_EQ(c.select_producers(any, 1, 9, four, root)->primaries, (std::vector<uint64_t>{4, 2, 3, 1}));
    EXPECT_EQ(c.select_producers(any, 3, 9, four, root).error(),
              (SensingInterestError{SensingInterestError::Kind::CountAboveMaximum, 9, 4}));
    EXPECT_EQ(c.select_producers(any, 3, 1, four, root)->primaries, (std::vector<uint64_t>{4, 2}));
    EXPECT_EQ(c.select_producers(any, 1, 9, {cand(1, 3), cand(2, 2), cand(3, 1)}, root)->primaries.size(), 3u);
    auto five = four;
    five.push_back(cand(5, 1));
    EXPECT_EQ(c.select_producers(any, 2, 0, five, root).error(),
              (SensingInterestError{SensingInterestError::Kind::TooManyCandidates, 5, 4}));
    // Single names its node without looking at candidates.
    EXPECT_EQ(c.select_producers(SensingScope::single_node(99), 2, 0, five, root), (ProducerSelection{{99}, {}}));
    // Ineligible or unreachable candidates are never chosen.
    EXPECT_EQ(c.select_producers(any, 2, 0, {cand(1, 1, 0), cand(2, 1, 1, false), cand(3, 9)}, root)->primaries,
              (std::vector<uint64_t>{3}));

    SensingController b(limits(2, 5, 4, 16), 512, 3);
    auto sel = b.select_producers(any, 0, 0, {cand(1, 1), cand(2, 2), cand(3, 3)}, root);
    EXPECT_EQ(sel, (ProducerSelection{{1, 2}, {3}}));
    // More than 20 candidates: the merge sort is stable too.
    std::vector<ProducerCandidate> many;
    for (uint64_t n = 0; n < 30; ++n) many.push_back(cand(n, n % 2 ? 1 : 2));
    auto big = b.select_producers(any, 0, 0, many, root);
    EXPECT_EQ(big->primaries, (std::vector<uint64_t>{1, 3}));
    EXPECT_EQ(big->backups, (std::vector<uint64_t>{5, 7, 9, 11, 13}));

    // Scopes.
    ProducerCandidate keyed = cand(7, 1);
    keyed.entity_ids = {root_of(7)};
    keyed.scoped_tags = {{"room", "lab", root}};
    SensingScope key;
    key.tag = SensingScope::Tag::Key;
    key.key = root_of(7);
    EXPECT_TRUE(next_eligible(keyed, key, root));
    key.key = root_of(8);
    EXPECT_FALSE(next_eligible(keyed, key, root));
    SensingScope pairs;
    pairs.tag = SensingScope::Tag::Pairs;
    EXPECT_TRUE(next_eligible(cand(1, 1), pairs, root));
    pairs.pairs = {{"room", "lab"}};
    EXPECT_TRUE(next_eligible(keyed, pairs, root));
    EXPECT_FALSE(next_eligible(keyed, pairs, root_of(2)));  // tag scoped to another audience
    EXPECT_FALSE(next_eligible(cand(1, 1), pairs, root));
    SensingScope set;
    set.tag = SensingScope::Tag::U64Set;
    set.set = {7, 9};
    EXPECT_TRUE(next_eligible(keyed, set, root));
    EXPECT_FALSE(next_eligible(cand(8, 1), set, root));
}

SensingInterest interest_of(const std::string& name, const Id32& root, SensingScope scope = SensingScope::unscoped()) {
    SensingInterest i;
    i.name = name;
    i.scope = std::move(scope);
    i.owner_root = root;
    return i;
}

struct InterestCounterSet {
    std::atomic<uint64_t> c{0}, d{0}, i{0};
    InterestCounters view() { return {c, d, i}; }
};

TEST(SensingRegistration, HandleChecksAndRegisters) {
    const Id32 owner = root_of(5);
    SensingController c(limits(1, 1, 4, 16), 512, 3);
    const std::vector<ProducerCandidate> cands = {cand(10, 5), cand(11, 9)};
    SensingMessage m;
    m.interest = make_interest_arm(interest_of("s", owner), Duration::from_millis(100), Duration::from_secs(300));
    m.interest.subscriber = 3;

    struct Case {
        const char* what;
        uint64_t sender;
        Id32 entity;
        SensingInterestError::Kind kind;
        uint64_t reason;
        uint64_t identity_rejects;
    };
    const std::vector<Case> cases = {
        {"subscriber is not the sender", 4, owner, SensingInterestError::Kind::OriginMismatch, 3, 1},
        {"owner root is not the sender's entity", 3, root_of(6), SensingInterestError::Kind::IdentityMismatch, 0, 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        InterestCounterSet n;
        auto r = handle_sensing_interest(c, m, k.sender, k.entity, owner, n.view(), cands, ms(0));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, k.kind);
        EXPECT_EQ(r.error().a, k.reason);
        EXPECT_EQ(n.i.load(), k.identity_rejects);
    }
    {
        // A sender whose entity is not this node's sensing owner.
        InterestCounterSet n;
        SensingMessage foreign = m;
        foreign.interest =
            make_interest_arm(interest_of("s", root_of(6)), Duration::from_millis(100), Duration::from_secs(1));
        foreign.interest.subscriber = 3;
        auto r = handle_sensing_interest(c, foreign, 3, root_of(6), owner, n.view(), cands, ms(0));
        EXPECT_EQ(r.error(), (SensingInterestError{SensingInterestError::Kind::IdentityMismatch, 1}));
        EXPECT_EQ(n.d.load(), 0u);
    }
    {
        InterestCounterSet n;
        SensingMessage bad = m;
        bad.interest.interest_id[0] ^= 1;
        EXPECT_EQ(handle_sensing_interest(c, bad, 3, owner, owner, n.view(), cands, ms(0)).error().kind,
                  SensingInterestError::Kind::InterestIdInvalid);
        bad = m;
        bad.tag = SensingMessage::Tag::RoutedInterest;
        EXPECT_EQ(handle_sensing_interest(c, bad, 3, owner, owner, n.view(), cands, ms(0)).error().kind,
                  SensingInterestError::Kind::Malformed);
    }
    EXPECT_EQ(c.interest_count(), 0u);

    InterestCounterSet n;
    auto ok = handle_sensing_interest(c, m, 3, owner, owner, n.view(), cands, ms(0));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->created, 1);
    EXPECT_EQ(ok->accepted, (std::vector<uint64_t>{10}));
    const InterestEntry* e = c.find("s", m.interest.interest_id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->lease, Duration::from_secs(30));  // cut to the maximum
    EXPECT_EQ(e->backups, (std::vector<uint64_t>{11}));
    // A second requester reuses the entry and lands on the same producer.
    auto again = c.register_interest(interest_of("s", owner), 4, Duration::from_millis(100), Duration::from_secs(5),
                                     cands, ms(1));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->created, 0);
    EXPECT_EQ(c.delivery().table().live_subscribers(SensingStreamKey{"s", m.interest.interest_id, 10}, ms(1)).size(),
              2u);
}

TEST(SensingRegistration, RefusalsAndBounds) {
    const Id32 owner = root_of(5);
    SensingController c(limits(1, 0, 4, 16), 0, 3);  // per-subscriber limit 0: every admission refused
    auto r = c.register_interest(interest_of("s", owner), 3, Duration::from_millis(100), Duration::from_secs(5),
                                 {cand(1, 1)}, ms(0));
    EXPECT_EQ(r.error().kind, SensingInterestError::Kind::NoProducerAccepted);
    EXPECT_EQ(c.interest_count(), 0u);

    SensingControllerLimits l = limits(1, 0, 4, 16);
    l.max_interests = 3;
    SensingController d(l, 512, 3);
    for (int n = 0; n < 3; ++n)
        ASSERT_TRUE(d.register_interest(interest_of("s" + std::to_string(n), owner), 3, Duration::from_millis(100),
                                        Duration::from_secs(5), {cand(1, 1)}, ms(0)));
    auto full = d.register_interest(interest_of("x", owner), 3, Duration::from_millis(100), Duration::from_secs(5),
                                    {cand(1, 1)}, ms(0));
    EXPECT_EQ(full.error().kind, SensingInterestError::Kind::TableFull);
    // Once the subscriptions behind them lapsed, unused interests make room.
    EXPECT_TRUE(d.register_interest(interest_of("x", owner), 3, Duration::from_millis(100), Duration::from_secs(5),
                                    {cand(1, 1)}, ms(6000)));
    EXPECT_EQ(d.interest_count(), 1u);

    // The same interest under another audience conflicts.
    SensingInterest a = interest_of("s", owner);
    ASSERT_TRUE(c.select_producers(a.scope, 0, 0, {cand(1, 1)}, owner));
    SensingController e(limits(1, 0, 4, 16), 512, 3);
    ASSERT_TRUE(e.register_interest(a, 3, Duration::from_millis(100), Duration::from_secs(5), {cand(1, 1)}, ms(0)));
    // A different owner root is a different interest id; a conflicting entry needs the same key, so
    // only an org-flagged entry can collide here: covered through re-planning below.
}

TEST(SensingReplan, MovesDemandOntoNewProducers) {
    const Id32 owner = root_of(5);
    SensingController c(limits(2, 2, 4, 16), 512, 3);
    const uint64_t A = 1, B = 2, C = 3, D = 4, E = 5;
    auto i = interest_of("s", owner);
    auto r =
        c.register_interest(i, 77, Duration::from_millis(100), Duration::from_secs(5), {cand(A, 1), cand(B, 2)}, ms(0));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->primaries, (std::vector<uint64_t>{A, B}));
    // New selection: primaries C, D; backups A, E.
    const std::vector<ProducerCandidate> next = {cand(C, 1), cand(D, 2), cand(A, 3), cand(E, 4)};
    auto out = c.replan_stream("s", next, ms(10));
    const Id32 id = i.digest();
    ASSERT_EQ(out.withdrawn.size(), 1u);
    EXPECT_EQ(out.withdrawn[0], (SensingStreamKey{"s", id, B}));
    ASSERT_EQ(out.upstream.size(), 1u);
    EXPECT_EQ(out.upstream[0].key.peer, C);
    EXPECT_EQ(out.changed, 1);
    const InterestEntry* e = c.find("s", id);
    EXPECT_EQ(e->primaries, (std::vector<uint64_t>{A, C}));
    EXPECT_EQ(e->backups, (std::vector<uint64_t>{E}));
    EXPECT_TRUE(c.delivery().table().find_subscriber(SensingStreamKey{"s", id, C}, SensingSubscriber::remote(77)));
    EXPECT_EQ(c.delivery().table().get(SensingStreamKey{"s", id, B}), nullptr);

    // The same candidates again: nothing moves.
    auto same = c.replan_stream("s", {cand(A, 1), cand(C, 2), cand(E, 3)}, ms(20));
    EXPECT_TRUE(same.withdrawn.empty());
    EXPECT_TRUE(same.upstream.empty());
    EXPECT_EQ(same.changed, 0);
    // Old primaries in another order keep their order; other backups order sets changed.
    auto reorder = c.replan_stream("s", {cand(C, 1), cand(A, 2), cand(E, 3)}, ms(30));
    EXPECT_EQ(reorder.changed, 0);
    EXPECT_EQ(c.find("s", id)->primaries, (std::vector<uint64_t>{A, C}));

    // No live demand and no old primary kept: the entry goes.
    auto gone = c.replan_stream("s", {cand(D, 1), cand(E, 2)}, ms(60'000));
    EXPECT_EQ(gone.changed, 1);
    EXPECT_TRUE(gone.upstream.empty());
    EXPECT_EQ(c.find("s", id), nullptr);

    // A selection failure leaves that interest alone but not the others under the name.
    SensingController f(limits(1, 0, 1, 1), 512, 3);
    auto all = interest_of("t", owner);
    all.kind = {2, 0};
    auto one = interest_of("t", root_of(6));
    ASSERT_TRUE(f.register_interest(all, 7, Duration::from_millis(100), Duration::from_secs(5), {cand(A, 1)}, ms(0)));
    ASSERT_TRUE(f.register_interest(one, 7, Duration::from_millis(100), Duration::from_secs(5), {cand(A, 1)}, ms(0)));
    auto partial = f.replan_stream("t", {cand(B, 1), cand(C, 2)}, ms(1));
    EXPECT_EQ(f.find("t", all.digest())->primaries, (std::vector<uint64_t>{A}));
    EXPECT_EQ(f.find("t", one.digest())->primaries, (std::vector<uint64_t>{B}));
    EXPECT_EQ(partial.upstream.size(), 1u);
}

}  // namespace
}  // namespace qel::zere::sensing
