// The re-plan trigger on a manual clock: the debounce per stream name, the deferred run's generation
// check, the table's bound, the candidate builder, and what one re-plan sends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zere/sensing/plane.hpp"
#include "zere/sensing/replan.hpp"

namespace qel::zere::sensing {
namespace replan_test {

using Kind = ReplanDebounce::Decision::Kind;

Instant ms(uint64_t v) { return Duration::from_millis(v); }
Instant at(uint64_t base_ms, uint64_t plus_ns) { return add_saturating(ms(base_ms), Duration::from_nanos(plus_ns)); }

TEST(SensingReplanDebounce, EdgeTable) {
    // 30 ms after a run: deferred by the rest of the window; 50 ms: skipped (one pending per name);
    // the deferred run then claims its generation once.
    ReplanDebounce d;
    const Instant t0 = ms(1000);
    EXPECT_EQ(d.enter("temp", t0).kind, Kind::RunNow);
    const auto second = d.enter("temp", ms(1030));
    EXPECT_EQ(second.kind, Kind::Defer);
    EXPECT_EQ(second.delay, Duration::from_millis(70));
    EXPECT_EQ(second.generation, 1u);
    EXPECT_EQ(second.key, replan_key("temp"));
    EXPECT_EQ(d.enter("temp", ms(1050)).kind, Kind::Skip);
    EXPECT_FALSE(d.claim(second.key, 2, ms(1100)));  // another generation
    EXPECT_TRUE(d.claim(second.key, 1, ms(1100)));
    EXPECT_FALSE(d.claim(second.key, 1, ms(1100)));  // once only
    EXPECT_EQ(d.find(second.key)->last_run, ms(1100));
    // Other names have windows of their own.
    EXPECT_EQ(d.enter("other", ms(1101)).kind, Kind::RunNow);

    // A run 100 ms or more after the last one runs at once and leaves a pending deferred run stale.
    ReplanDebounce e;
    EXPECT_EQ(e.enter("temp", t0).kind, Kind::RunNow);
    const auto deferred = e.enter("temp", ms(1030));
    ASSERT_EQ(deferred.kind, Kind::Defer);
    EXPECT_EQ(e.enter("temp", ms(1130)).kind, Kind::RunNow);
    EXPECT_FALSE(e.claim(deferred.key, deferred.generation, ms(1100)));
    // Next deferral carries the next generation.
    const auto next = e.enter("temp", ms(1131));
    EXPECT_EQ(next.generation, 2u);
    EXPECT_EQ(next.delay, Duration::from_millis(99));

    // Window borders (nanoseconds), and a clock reading earlier than the last run (no time passed).
    struct Case {
        Instant second;
        Kind kind;
        Duration delay;
    };
    const Case cases[] = {
        {at(1000, 100'000'000), Kind::RunNow, {}},
        {at(1000, 99'999'999), Kind::Defer, Duration::from_nanos(1)},
        {at(1000, 1), Kind::Defer, Duration::from_nanos(99'999'999)},
        {ms(1000), Kind::Defer, Duration::from_millis(100)},
        {ms(900), Kind::Defer, Duration::from_millis(100)},
        {ms(2000), Kind::RunNow, {}},
    };
    for (const Case& c : cases) {
        ReplanDebounce f;
        ASSERT_EQ(f.enter("n", t0).kind, Kind::RunNow);
        const auto got = f.enter("n", c.second);
        EXPECT_EQ(got.kind, c.kind) << c.second.secs << "." << c.second.nanos;
        EXPECT_EQ(got.delay, c.delay) << c.second.secs << "." << c.second.nanos;
    }
}

TEST(SensingReplanDebounce, TableStaysBounded) {
    ReplanDebounce d;
    // A name with a deferred run pending survives every prune.
    ASSERT_EQ(d.enter("pending", ms(1000)).kind, Kind::RunNow);
    ASSERT_EQ(d.enter("pending", ms(1001)).kind, Kind::Defer);
    // Fresh entries are within their window: nothing can go yet.
    for (int i = 0; i < 5000; ++i) (void)d.enter("flood-" + std::to_string(i), ms(1050));
    EXPECT_EQ(d.size(), 5001u);
    // 100 ms later the next entry past the bound prunes every idle entry whose window passed.
    (void)d.enter("late", ms(1150));
    EXPECT_EQ(d.size(), 2u);  // "pending" and the entry that pruned
    EXPECT_TRUE(d.find(replan_key("late")).has_value());
    EXPECT_EQ(d.find(replan_key("pending"))->pending, 1u);
    // Below the bound nothing is pruned, however old.
    ReplanDebounce small;
    for (int i = 0; i < 4096; ++i) (void)small.enter("n" + std::to_string(i), ms(1000));
    (void)small.enter("n0", ms(5000));
    EXPECT_EQ(small.size(), 4096u);
}

Id32 filled(uint8_t b) {
    Id32 a{};
    a.fill(b);
    return a;
}

TEST(SensingReplanCandidates, BuiltFromMatchesAndNodeTables) {
    const Id32 owner = filled(7);
    CandidateContext ctx;
    ctx.own_node = 5;
    ctx.own_entity = owner;
    ctx.owner_root = owner;
    ctx.entity_of = [&](uint64_t n) -> std::optional<Id32> {
        if (n == 10) return owner;
        if (n == 11) return filled(9);
        return std::nullopt;
    };
    ctx.rtt = [](uint64_t n) { return Duration::from_millis(n); };
    ctx.is_peer = [](uint64_t n) { return n == 10; };
    ctx.has_route = [](uint64_t n) { return n == 11; };
    bool restricted = false;
    ctx.serves_restricted = [&](std::string_view s) { return s == "svc" && restricted; };

    std::vector<CandidateSource> sources = {
        {12, 4, {"temp"}},
        {10, 9, {"temp", "zone=north", "a=b=c"}},
        {5, 1, {"qrpc:svc", "temp"}},
        {11, 2, {"temp"}},
    };
    const auto out = build_producer_candidates(sources, "temp", ctx);
    ASSERT_EQ(out.size(), 4u);
    // Ascending node ids.
    EXPECT_EQ(out[0].node, 5u);
    EXPECT_EQ(out[1].node, 10u);
    EXPECT_EQ(out[2].node, 11u);
    EXPECT_EQ(out[3].node, 12u);
    // The own node: its own entity, always reachable.
    EXPECT_EQ(out[0].eligible, 1);
    EXPECT_TRUE(out[0].reachable);
    EXPECT_EQ(out[0].version, 1u);
    // A peer with the owner's entity: eligible, tags split at the first '=' and scoped to the entity.
    EXPECT_EQ(out[1].eligible, 1);
    EXPECT_TRUE(out[1].reachable);
    EXPECT_EQ(out[1].rtt, Duration::from_millis(10));
    EXPECT_EQ(out[1].version, 9u);
    ASSERT_EQ(out[1].scoped_tags.size(), 3u);
    EXPECT_EQ(out[1].scoped_tags[1].key, "zone");
    EXPECT_EQ(out[1].scoped_tags[1].value, "north");
    EXPECT_EQ(out[1].scoped_tags[1].scope, owner);
    EXPECT_EQ(out[1].scoped_tags[2].key, "a");
    EXPECT_EQ(out[1].scoped_tags[2].value, "b=c");
    EXPECT_EQ(out[1].scoped_tags[0].value, "");
    EXPECT_TRUE(out[1].entity_ids.empty());
    // Another entity: tags scoped to it, not eligible; reachable by route only.
    EXPECT_EQ(out[2].eligible, 0);
    EXPECT_TRUE(out[2].reachable);
    EXPECT_EQ(out[2].scoped_tags.size(), 1u);
    EXPECT_EQ(out[2].scoped_tags[0].scope, filled(9));
    // Unknown entity: no scoped tags, not eligible; neither peer nor route: unreachable.
    EXPECT_EQ(out[3].eligible, 0);
    EXPECT_TRUE(out[3].scoped_tags.empty());
    EXPECT_FALSE(out[3].reachable);

    // A "qrpc:" stream of a service this node serves restricted never lists the node itself; a
    // public one or a bare prefix does.
    restricted = true;
    const auto svc = build_producer_candidates(sources, "qrpc:svc", ctx);
    EXPECT_EQ(svc.size(), 3u);
    EXPECT_TRUE(std::none_of(svc.begin(), svc.end(), [](const auto& c) { return c.node == 5; }));
    EXPECT_EQ(build_producer_candidates(sources, "qrpc:", ctx).size(), 4u);
    EXPECT_EQ(build_producer_candidates(sources, "qrpc:other", ctx).size(), 4u);
    restricted = false;
    EXPECT_EQ(build_producer_candidates(sources, "qrpc:svc", ctx).size(), 4u);
}

// A plane with recording seams: sends, deferrals, candidate look-ups and change-watch bumps.
struct ReplanPlane : ::testing::Test {
    static constexpr uint64_t kOwn = 1;
    static constexpr uint64_t kRequester = 99;
    Id32 owner = filled(3);
    std::shared_ptr<SensingPlane> plane;
    std::vector<ProducerCandidate> offered;
    int lookups = 0;
    int changes = 0;
    struct Sent {
        uint64_t to;
        uint16_t subprotocol;
        SensingMessage message;
    };
    std::vector<Sent> sent;
    struct Deferred {
        Duration delay;
        Id32 key;
        uint64_t generation;
        std::string name;
    };
    std::vector<Deferred> deferred;

    void SetUp() override {
        SensingPlaneConfig c;
        c.own_node = kOwn;
        c.owner_root = owner;
        plane = std::make_shared<SensingPlane>(c);
        plane->candidates = [this](const std::string&) {
            ++lookups;
            return offered;
        };
        plane->notify_change = [this] { ++changes; };
        plane->send = [this](uint64_t to, uint32_t, uint16_t sp, std::vector<uint8_t> ev) {
            auto m = decode_message(ev);
            ASSERT_TRUE(m.has_value());
            sent.push_back({to, sp, *m});
        };
        plane->defer_replan = [this](Duration d, const Id32& k, uint64_t g, const std::string& n) {
            deferred.push_back({d, k, g, n});
        };
    }

    static ProducerCandidate cand(uint64_t node, uint64_t rtt_ms) {
        ProducerCandidate c;
        c.node = node;
        c.rtt = Duration::from_millis(rtt_ms);
        c.eligible = 1;
        c.reachable = true;
        return c;
    }

    SensingInterest interest(const std::string& name) const {
        SensingInterest in;
        in.name = name;
        in.owner_root = owner;
        return in;
    }

    // Registers the requester's interest as the 0x0C02 arm does: the controller subscription, then the
    // node's own holder on each accepted producer's stream.
    Id32 subscribe(const SensingInterest& in, Instant now) {
        std::vector<uint64_t> accepted;
        {
            std::lock_guard lock(plane->controller_lock);
            auto r = plane->controller->register_interest(in, kRequester, Duration::from_millis(100),
                                                          Duration::from_secs(30), offered, now);
            EXPECT_TRUE(r.has_value());
            if (r) accepted = r->accepted;
        }
        const Id32 id = in.digest();
        std::lock_guard lock(plane->table_lock);
        for (uint64_t p : accepted)
            EXPECT_TRUE(
                plane->table
                    .admit({in.name, id, p}, kHolder, Duration::from_millis(100), Duration::from_secs(30), owner, now)
                    .admitted());
        return id;
    }
};

TEST_F(ReplanPlane, TriggerRunsDefersAndSkipsPerName) {
    offered = {cand(10, 5)};
    (void)subscribe(interest("temp"), ms(1000));
    (void)subscribe(interest("wind"), ms(1000));
    // Same candidates: the run changes nothing and leaves the change watch alone.
    replan_sensing_streams(*plane, ms(1000));
    EXPECT_EQ(lookups, 2);
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(sent.empty());
    replan_sensing_streams(*plane, ms(1030));
    ASSERT_EQ(deferred.size(), 2u);
    EXPECT_EQ(deferred[0].delay, Duration::from_millis(70));
    EXPECT_EQ(lookups, 2);
    replan_sensing_streams(*plane, ms(1050));
    EXPECT_EQ(deferred.size(), 2u);
    EXPECT_EQ(lookups, 2);
    // The deferred runs re-plan once each; a stale generation does nothing.
    for (const auto& d : deferred) run_deferred_replan(*plane, d.key, d.generation, d.name, ms(1100));
    EXPECT_EQ(lookups, 4);
    for (const auto& d : deferred) run_deferred_replan(*plane, d.key, d.generation, d.name, ms(1101));
    EXPECT_EQ(lookups, 4);
    // Without a controller nothing runs.
    {
        std::lock_guard lock(plane->controller_lock);
        plane->controller.reset();
    }
    replan_sensing_streams(*plane, ms(2000));
    EXPECT_EQ(lookups, 4);
    EXPECT_FALSE(replan_sensing_stream(*plane, "temp", ms(2000)));
}

TEST_F(ReplanPlane, DroppedProducerIsWithdrawnAndNewOneIsSentTheInterest) {
    offered = {cand(10, 5), cand(11, 9)};
    const SensingInterest in = interest("temp");
    const Id32 id = subscribe(in, ms(1000));
    // Producer 10 leaves; 11 and 12 remain, 12 nearer.
    offered = {cand(11, 9), cand(12, 2)};
    replan_sensing_streams(*plane, ms(1000));
    EXPECT_EQ(changes, 1);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].to, 10u);
    EXPECT_EQ(sent[0].subprotocol, kSensingMessageSubprotocol);
    EXPECT_EQ(sent[0].message.tag, SensingMessage::Tag::Withdraw);
    EXPECT_EQ(sent[0].message.withdraw.interest_id, id);
    EXPECT_EQ(sent[0].message.withdraw.peer, std::optional<uint64_t>(10));
    EXPECT_EQ(sent[1].to, 12u);
    EXPECT_EQ(sent[1].message.tag, SensingMessage::Tag::RoutedInterest);
    EXPECT_EQ(sent[1].message.interest.target, 12u);
    EXPECT_EQ(sent[1].message.interest.interest_id, id);
    EXPECT_EQ(sent[1].message.interest.period, Duration::from_millis(100));
    {
        std::lock_guard lock(plane->table_lock);
        EXPECT_FALSE(plane->table.find_subscriber({"temp", id, 10}, kHolder).has_value());
        EXPECT_TRUE(plane->table.find_subscriber({"temp", id, 12}, kHolder).has_value());
    }
    {
        std::lock_guard lock(plane->controller_lock);
        const InterestEntry* e = plane->controller->find("temp", id);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->primaries, (std::vector<uint64_t>{12}));
        EXPECT_EQ(e->backups, (std::vector<uint64_t>{11}));
    }
}

TEST_F(ReplanPlane, OwnProducerDroppedGetsNoWithdraw) {
    // This node is the chosen producer; when it no longer offers the stream its holder subscription
    // goes, without a Withdraw on the wire.
    offered = {cand(kOwn, 0)};
    const Id32 id = subscribe(interest("temp"), ms(1000));
    offered = {};
    EXPECT_TRUE(replan_sensing_stream(*plane, "temp", ms(1000)));
    EXPECT_TRUE(sent.empty());
    std::lock_guard lock(plane->table_lock);
    EXPECT_FALSE(plane->table.find_subscriber({"temp", id, kOwn}, kHolder).has_value());
    std::lock_guard c(plane->controller_lock);
    EXPECT_EQ(plane->controller->find("temp", id), nullptr);
}

}  // namespace replan_test
}  // namespace qel::zere::sensing
