// The sensing table, continuity and delivery, driven by explicit instants.
#include <gtest/gtest.h>

#include "zere/sensing/delivery.hpp"

namespace qel::zere::sensing {
namespace {

Id32 id_of(uint8_t b) {
    Id32 a{};
    a.fill(b);
    return a;
}
Instant at_ms(uint64_t ms) { return Duration::from_millis(ms); }
const SensingStreamKey kKey{"s", id_of(1), 50};
const Id32 kAudience = id_of(9);

TEST(SensingTableOps, AdmissionFloorAndLimit) {
    SensingTable t(2);
    const auto r1 = SensingSubscriber::remote(1);
    auto a = t.admit(kKey, r1, Duration::from_millis(100), Duration::from_secs(5), kAudience, at_ms(0));
    ASSERT_TRUE(a.admitted());
    EXPECT_EQ(a.change, PeriodChange::changed(Duration::from_millis(100)));
    // Renewal with the same period: unchanged; a different period: changed.
    EXPECT_TRUE(t.admit(kKey, r1, Duration::from_millis(100), Duration::from_secs(5), kAudience, at_ms(1))
                    .change.is_unchanged());
    EXPECT_EQ(t.admit(kKey, r1, Duration::from_millis(80), Duration::from_secs(5), kAudience, at_ms(2)).change,
              PeriodChange::changed(Duration::from_millis(80)));

    // Floor: equal admitted, one nanosecond shorter refused; set_floor evicts shorter subscribers.
    auto [evicted, change] = t.set_floor(kKey, Duration::from_millis(90), at_ms(3));
    ASSERT_EQ(evicted.size(), 1u);
    EXPECT_TRUE(change.is_cleared());
    EXPECT_EQ(t.get(kKey), nullptr);  // its only subscriber left
    t.admit(kKey, r1, Duration::from_millis(100), Duration::from_secs(5), kAudience, at_ms(4));
    t.set_floor(kKey, Duration::from_millis(90), at_ms(4));
    EXPECT_EQ(t.admit(kKey, SensingSubscriber::remote(2), Duration{0, 89'999'999}, Duration::from_secs(5), kAudience,
                      at_ms(4))
                  .kind,
              AdmitOutcome::Kind::BelowFloor);
    EXPECT_TRUE(t.admit(kKey, SensingSubscriber::remote(2), Duration::from_millis(90), Duration::from_secs(5),
                        kAudience, at_ms(4))
                    .admitted());

    // The limit: r1 holds 2 streams; renewing still works, a third is refused.
    const SensingStreamKey k2{"s", id_of(2), 50}, k3{"s", id_of(3), 50};
    EXPECT_TRUE(t.admit(k2, r1, Duration::from_millis(100), Duration::from_secs(5), kAudience, at_ms(5)).admitted());
    EXPECT_EQ(t.subscriber_count(r1), 2u);
    EXPECT_TRUE(t.admit(k2, r1, Duration::from_millis(100), Duration::from_secs(5), kAudience, at_ms(6)).admitted());
    EXPECT_EQ(t.admit(k3, r1, Duration::from_millis(100), Duration::from_secs(5), kAudience, at_ms(6)).kind,
              AdmitOutcome::Kind::LimitReached);
    SensingTable zero(0);
    EXPECT_EQ(zero.admit(kKey, r1, Duration::from_millis(1), Duration::from_secs(1), kAudience, at_ms(0)).kind,
              AdmitOutcome::Kind::LimitReached);

    // A lease reaching past the largest instant clamps instead of failing.
    SensingTable big(4);
    EXPECT_TRUE(big.admit(kKey, r1, Duration::from_millis(1), Duration::max(), kAudience, at_ms(7)).admitted());
    EXPECT_EQ(big.find_subscriber(kKey, r1)->deadline, Duration::max());
}

TEST(SensingTableOps, LivenessWithdrawalAndPeriods) {
    SensingTable t(16);
    t.admit(kKey, SensingSubscriber::remote(1), Duration::from_millis(100), Duration::from_secs(1), kAudience,
            at_ms(0));
    t.admit(kKey, SensingSubscriber{0, 0}, Duration::from_millis(300), Duration::from_secs(5), kAudience, at_ms(0));
    // Kinds other than 3 ignore the node id.
    EXPECT_TRUE(t.find_subscriber(kKey, SensingSubscriber{0, 77}).has_value());
    EXPECT_EQ(t.live_period(kKey, at_ms(999)), Duration::from_millis(100));
    EXPECT_EQ(t.local_period(kKey, at_ms(999)), Duration::from_millis(300));
    // Deadline equal to now is not live.
    EXPECT_EQ(t.live_period(kKey, at_ms(1000)), Duration::from_millis(300));
    EXPECT_EQ(t.live_subscribers(kKey, at_ms(1000)).size(), 1u);
    EXPECT_EQ(t.recompute(kKey, at_ms(1000)), PeriodChange::changed(Duration::from_millis(300)));

    const SensingStreamKey other{"s", id_of(1), 60};
    t.admit(other, SensingSubscriber::remote(1), Duration::from_millis(100), Duration::from_secs(5), kAudience,
            at_ms(0));
    // Match-peer restricts to one stream; the last subscriber's withdrawal clears and removes it.
    auto w = t.withdraw_matching(id_of(1), true, 60, SensingSubscriber::remote(1), at_ms(1));
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].first, other);
    EXPECT_TRUE(w[0].second.is_cleared());
    EXPECT_EQ(t.get(other), nullptr);
    EXPECT_EQ(t.subscriber_count(SensingSubscriber::remote(1)), 1u);
    // The stored effective period is already 300 ms: an unchanged result is not reported.
    EXPECT_TRUE(t.withdraw_peer(1, at_ms(1)).empty());
    EXPECT_FALSE(t.find_subscriber(kKey, SensingSubscriber::remote(1)).has_value());
    EXPECT_EQ(t.subscriber_count(SensingSubscriber::remote(1)), 0u);
    EXPECT_TRUE(t.withdraw_peer(1, at_ms(1)).empty());
}

ContinuityObservation obs(uint64_t epoch, uint64_t mark, uint8_t status, bool source,
                          Duration period = Duration::from_secs(1)) {
    return {period, std::nullopt, epoch, mark, mark, status, source};
}

TEST(SensingContinuityRules, ObserveSteps) {
    // First flagless observation: stays Refreshed with the creation deadline.
    ContinuityState s = ContinuityState::make(at_ms(0), Duration::from_secs(1), 3);
    EXPECT_EQ(s.observe(at_ms(500), obs(1, 5, 1, false)).first, kRefreshed);
    EXPECT_EQ(s.deadline, at_ms(3000));
    EXPECT_EQ(s.cause, kCauseNone);
    // Sourced; then a flagless record of another epoch lapses at once, even with a new mark.
    s.observe(at_ms(600), obs(1, 6, 1, true, Duration::from_secs(2)));
    EXPECT_EQ(s.state, kSourced);
    EXPECT_EQ(s.deadline, at_ms(600 + 6000));
    EXPECT_EQ(s.observe(at_ms(700), obs(2, 7, 1, false)).first, kLapsed);
    EXPECT_EQ(s.cause, 1);
    EXPECT_EQ(s.deadline, at_ms(6600));
    // A new sample recovers a lapsed stream; the same sample again moves nothing.
    EXPECT_EQ(s.observe(at_ms(800), obs(2, 8, 1, false)).first, kRefreshed);
    EXPECT_EQ(s.deadline, at_ms(3800));
    EXPECT_EQ(s.cause, 2);
    EXPECT_EQ(s.observe(at_ms(900), obs(3, 8, 1, false)).first, kRefreshed);
    EXPECT_EQ(s.deadline, at_ms(3800));
    // Refreshed with a new epoch and mark stays Refreshed.
    EXPECT_EQ(s.observe(at_ms(1000), obs(9, 9, 1, false)).first, kRefreshed);
    EXPECT_EQ(s.deadline, at_ms(4000));

    // Sweep lapses at the deadline; a zero multiplier lapses on the next sweep.
    EXPECT_FALSE(s.sweep(at_ms(3999)));
    EXPECT_TRUE(s.sweep(at_ms(4000)));
    EXPECT_EQ(s.last->outcome, kLapsed);
    ContinuityState z = ContinuityState::make(at_ms(0), Duration::from_secs(1), 0);
    z.observe(at_ms(10), obs(1, 1, 1, true));
    EXPECT_EQ(z.deadline, at_ms(10));
    EXPECT_TRUE(z.sweep(at_ms(10)));
}

TEST(SensingContinuityRules, SetIntervalAndAdvance) {
    ContinuityState s = ContinuityState::make(at_ms(0), Duration::from_secs(10), 3);
    s.set_interval(Duration::from_secs(4));
    EXPECT_EQ(s.deadline, at_ms(12'000));  // 18 s earlier
    ContinuityState l = s;
    l.state = kLapsed;
    l.set_interval(Duration::from_secs(1));
    EXPECT_EQ(l.deadline, at_ms(12'000));
    // Sourced with a declared period above both intervals: the deadline stays.
    ContinuityState src = ContinuityState::make(at_ms(0), Duration::from_secs(1), 3);
    src.observe(at_ms(0), obs(1, 1, 1, true, Duration::from_secs(20)));
    const Instant d = src.deadline;
    src.set_interval(Duration::from_secs(5));
    EXPECT_EQ(src.deadline, d);
    // Moving before the clock's origin leaves the deadline.
    ContinuityState early = ContinuityState::make(at_ms(0), Duration::from_secs(10), 3);
    early.deadline = at_ms(1);
    early.set_interval(Duration::from_secs(1));
    EXPECT_EQ(early.deadline, at_ms(1));

    SensingContinuity table;
    // Status 0, no extent, mark 0 on the first flagless record: no visible change.
    EXPECT_FALSE(table.advance(kKey, obs(1, 0, 0, false), Duration::from_secs(1), 3, at_ms(0)));
    EXPECT_TRUE(table.advance(kKey, obs(1, 1, 0, false), Duration::from_secs(1), 3, at_ms(1)));
    EXPECT_FALSE(table.advance(kKey, obs(1, 1, 0, false), Duration::from_secs(1), 3, at_ms(2)));
    EXPECT_TRUE(table.advance(kKey, obs(1, 1, 1, true), Duration::from_secs(1), 3, at_ms(3)));
    EXPECT_TRUE(table.sweep(at_ms(10'000)));
    EXPECT_FALSE(table.sweep(at_ms(10'001)));
}

DeliveryRecord rec(uint64_t epoch, uint64_t seq, uint8_t status, uint8_t digest = 0) {
    DeliveryRecord r;
    r.stream_name = kKey.name;
    r.stream_id = kKey.stream_id;
    r.peer = kKey.peer;
    r.sample_mark = seq;
    r.declared_period = Duration::from_millis(100);
    r.epoch = epoch;
    r.sequence = seq;
    r.digest = id_of(digest);
    r.status = status;
    return r;
}

TEST(SensingDuplicates, Verdicts) {
    SensingDuplicateFilter f;
    const Id32 s = id_of(1);
    EXPECT_EQ(f.check(1, s, 5, 10, id_of(0)), DuplicateVerdict::Fresh);
    EXPECT_EQ(f.check(1, s, 5, 10, id_of(0)), DuplicateVerdict::Stale);
    EXPECT_EQ(f.check(1, s, 5, 9, id_of(0)), DuplicateVerdict::Stale);
    EXPECT_EQ(f.check(1, s, 4, 99, id_of(0)), DuplicateVerdict::OlderEpoch);
    EXPECT_EQ(f.check(1, s, 5, 10, id_of(7)), DuplicateVerdict::Conflict);
    EXPECT_EQ(f.check(1, s, 5, 11, id_of(0)), DuplicateVerdict::Closed);
    EXPECT_EQ(f.check(1, s, 6, 1, id_of(0)), DuplicateVerdict::Fresh);
    EXPECT_EQ(f.check(2, s, 5, 10, id_of(0)), DuplicateVerdict::Fresh);  // other peer

    // Trim at 8193 to 6144; closed entries outlive every open one.
    SensingDuplicateFilter big;
    Id32 closed = id_of(0xCC);
    big.check(0, closed, 1, 1, id_of(0));
    big.check(0, closed, 1, 1, id_of(1));  // conflict: closed
    for (uint64_t n = 1; n < 8193; ++n) big.check(n, s, 1, 1, id_of(0));
    EXPECT_EQ(big.size(), 6144u);
    EXPECT_TRUE(big.contains(0, closed));
    EXPECT_TRUE(big.contains(8192, s));
    EXPECT_FALSE(big.contains(1, s));
}

TEST(SensingDeliveryOps, PacingReplayAndDuplicates) {
    SensingDelivery d(16, 3);
    const auto sub = SensingSubscriber::remote(7);
    // Records of a stream without an entry are dropped before the filter.
    EXPECT_TRUE(d.deliver(at_ms(0), rec(1, 1, 1), true).empty());
    EXPECT_FALSE(d.filter().contains(kKey.peer, kKey.stream_id));

    auto s = d.subscribe(kKey, sub, Duration::from_millis(100), Duration::from_secs(10), kAudience, at_ms(0));
    ASSERT_TRUE(std::holds_alternative<std::optional<DeliveryItem>>(s));
    EXPECT_FALSE(std::get<1>(s).has_value());
    auto items = d.deliver(at_ms(10), rec(1, 1, 1), true);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].sourced);
    // Same record again: nothing, continuity and last record untouched.
    EXPECT_TRUE(d.deliver(at_ms(20), rec(1, 1, 1), false).empty());
    EXPECT_EQ(d.stream(kKey)->continuity.state, kSourced);
    // Same status inside the interval: pending; a status change goes at once.
    EXPECT_TRUE(d.deliver(at_ms(30), rec(1, 2, 1), true).empty());
    EXPECT_TRUE(d.flush_pending(at_ms(109)).empty());
    auto flushed = d.flush_pending(at_ms(110));
    ASSERT_EQ(flushed.size(), 1u);
    EXPECT_EQ(flushed[0].record.sequence, 2u);
    EXPECT_TRUE(d.flush_pending(at_ms(500)).empty());
    EXPECT_EQ(d.deliver(at_ms(120), rec(1, 3, 2), true).size(), 1u);
    // Older epoch: nothing stored.
    EXPECT_TRUE(d.deliver(at_ms(130), rec(0, 9, 0), true).empty());
    EXPECT_EQ(d.stream(kKey)->last->sequence, 3u);

    // A second subscriber gets a replay (sourced false); the first re-subscribing gets none.
    auto r2 = d.subscribe(kKey, SensingSubscriber::remote(8), Duration::from_millis(100), Duration::from_secs(10),
                          kAudience, at_ms(140));
    ASSERT_TRUE(std::get<1>(r2).has_value());
    EXPECT_FALSE(std::get<1>(r2)->sourced);
    EXPECT_EQ(std::get<1>(r2)->record.sequence, 3u);
    EXPECT_FALSE(
        std::get<1>(d.subscribe(kKey, sub, Duration::from_millis(100), Duration::from_secs(10), kAudience, at_ms(140)))
            .has_value());
    auto local = d.subscribe(kKey, SensingSubscriber{1, 5}, Duration::from_millis(100), Duration::from_secs(10),
                             kAudience, at_ms(140));
    ASSERT_TRUE(std::get<1>(local).has_value());
    EXPECT_FALSE(std::get<1>(d.subscribe(kKey, SensingSubscriber{1, 6}, Duration::from_millis(100),
                                         Duration::from_secs(10), kAudience, at_ms(140)))
                     .has_value());

    // Expired subscribers receive nothing; pruning drops their states.
    EXPECT_TRUE(d.deliver(at_ms(20'000), rec(1, 10, 0), true).empty());
    EXPECT_EQ(d.subscription_count(), 3u);
    d.prune_expired(at_ms(20'000));
    EXPECT_EQ(d.subscription_count(), 0u);

    // Peer loss lapses the stream with the reason and mirrors it into the table.
    d.close_peer_streams(kKey.peer, 1);
    EXPECT_EQ(d.stream(kKey)->continuity.state, kLapsed);
    EXPECT_EQ(d.stream(kKey)->continuity.cause, 1);
    EXPECT_EQ(d.table().get(kKey)->state, kLapsed);
    d.remove_stream(kKey);
    EXPECT_EQ(d.stream(kKey), nullptr);
}

TEST(SensingDeliveryOps, RefusalChangesNothing) {
    SensingDelivery d(0, 3);
    auto s = d.subscribe(kKey, SensingSubscriber::remote(7), Duration::from_millis(100), Duration::from_secs(1),
                         kAudience, at_ms(0));
    ASSERT_TRUE(std::holds_alternative<AdmitOutcome::Kind>(s));
    EXPECT_EQ(std::get<0>(s), AdmitOutcome::Kind::LimitReached);
    EXPECT_EQ(d.stream_count(), 0u);
    EXPECT_EQ(d.subscription_count(), 0u);
}

}  // namespace
}  // namespace qel::zere::sensing
