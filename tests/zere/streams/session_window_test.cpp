// Congestion states: streams given one share its window, loss events, round-trip estimate and pacing
// (the table gives each stream its own); after a resend timeout the packets judged lost leave the
// pipe and go again only as the window lets them, before any new data. On the manual node clock.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include "crypto/session.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "support/wait.hpp"
#include "zere/streams/pacing.hpp"
#include "zere/streams/send.hpp"
#include "zere/wire/reliability.hpp"
#include "zere/wire/session.hpp"
#include "zere/wire/stream_table.hpp"

namespace qel::zere::streams {
namespace {

using namespace std::chrono_literals;

ReliableStream& reliable(StreamState& s) { return *static_cast<ReliableStream*>(s.reliability.get()); }

// Reserves and sends packets on `s` until the windows refuse; returns how many left.
size_t fill(StreamState& s, size_t at_most = 100000) {
    size_t sent = 0;
    while (sent < at_most && take_reliable_slot(s)) {
        std::lock_guard lock(s.mutex);
        const uint64_t seq = s.tx_seq.fetch_add(1);
        reliable(s).on_send(StreamPacket{seq, {}, {Bytes::copy_from(std::string_view("x"))}, kFlagReliable});
        ++sent;
    }
    return sent;
}

std::vector<uint64_t> sequences(const std::vector<StreamPacket>& packets) {
    std::vector<uint64_t> out;
    for (const StreamPacket& p : packets) out.push_back(p.sequence);
    return out;
}

// Two reliable streams over one congestion state, on the manual clock.
std::shared_ptr<StreamState> sharing(const std::shared_ptr<rt::ManualClock>& clock,
                                     const std::shared_ptr<SessionCongestion>& congestion) {
    return std::make_shared<StreamState>(
        StreamConfig{65536, 1, true, false}, 1, 0, ReliableStream::kDefaultGiveUpSilence,
        [clock] { return Clock::time_point(std::chrono::nanoseconds(clock->monotonic_ns())); }, congestion);
}

TEST(SessionWindow, StreamsGivenOneCongestionStateShareItsWindow) {
    auto clock = std::make_shared<rt::ManualClock>();
    auto shared = std::make_shared<SessionCongestion>();
    auto a = sharing(clock, shared);
    auto b = sharing(clock, shared);
    ASSERT_EQ(reliable(*a).congestion(), reliable(*b).congestion());

    // The starting window is the session's: what one stream takes, the other no longer has, but for
    // the one packet a stream with nothing in flight may always send.
    EXPECT_EQ(fill(*a), 32u);
    EXPECT_EQ(fill(*b), 1u);
    {
        std::lock_guard lock(a->mutex);
        EXPECT_FALSE(a->reliability->can_send());
    }

    // An acknowledgement of the first stream's packets makes room the second can use, and grows the
    // window both see (slow start: one packet per packet acknowledged).
    clock->advance(20ms);
    {
        std::lock_guard lock(a->mutex);
        a->reliability->on_cumulative_ack(8);
    }
    EXPECT_DOUBLE_EQ(reliable(*b).congestion_window(), 40.0);
    EXPECT_EQ(fill(*b), 15u);  // 24 of the first stream's and one of the second's still in flight

    // A congestion loss the first stream learns of (22 of its packets, beyond the loss gate's rate)
    // cuts the window of the session to 0.7, once per loss event.
    {
        std::lock_guard lock(a->mutex);
        ASSERT_EQ(a->reliability->on_loss_report(8, (uint64_t{1} << 21) - 1).size(), 22u);
        ASSERT_EQ(a->reliability->on_loss_report(30, 0).size(), 1u);  // the same flight: the same event
    }
    EXPECT_DOUBLE_EQ(reliable(*b).congestion_window(), 28.0);
    EXPECT_DOUBLE_EQ(reliable(*b).slow_start_threshold(), 28.0);

    // The round trip measured on one stream paces the other: their bursts share one schedule.
    const uint64_t now = clock->monotonic_ns();
    EXPECT_EQ(reliable(*b).pacing_wait_ns(now), 0u);
    reliable(*a).pacing_sent(now, 8 * ReliableStream::kPacingPacketBytes);
    EXPECT_GT(reliable(*b).pacing_wait_ns(now), 0u);

    // A stream that goes takes its packets out of the pipe: the other gets the whole window.
    a.reset();
    EXPECT_EQ(shared->pipe(), 16u);
    EXPECT_EQ(fill(*b), 12u);

    // The table gives each reliable stream a state of its own.
    StreamTable t(clock);
    auto c = t.open(1, StreamConfig{65536, 1, true, false});
    auto d = t.open(2, StreamConfig{65536, 1, true, false});
    EXPECT_NE(reliable(*c).congestion(), reliable(*d).congestion());
    EXPECT_EQ(fill(*c), 32u);
    EXPECT_EQ(fill(*d), 32u);
}

// Sent packets recorded in flight together go in as one at a time would: in their order, the first
// of a stream with nothing in flight reported as such, each reserved slot taken up; on a stream the
// session no longer holds (closed while they left), every slot they held is given back.
TEST(SessionWindow, PacketsRecordedTogetherTakeUpTheirSlotsOrGiveThemBack) {
    std::array<uint8_t, 32> h{}, k1{}, k2{}, rs{};
    h.fill(1);
    k1.fill(2);
    k2.fill(3);
    auto session = Session::create(crypto::derive_session_keys(true, h, k1, k2, rs), 1);
    auto packets = [](uint64_t from, size_t n) {
        std::vector<StreamPacket> out;
        for (size_t i = 0; i < n; ++i)
            out.push_back(StreamPacket{from + i, {}, {Bytes::copy_from(std::string_view("x"))}, kFlagReliable});
        return out;
    };
    auto s = session->streams().open(5, StreamConfig{65536, 1, true, false});
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(take_reliable_slot(*s));
    auto first = packets(0, 3);
    EXPECT_TRUE(record_in_flight(*session, s, 5, std::span(first)));
    auto more = packets(3, 2);
    EXPECT_FALSE(record_in_flight(*session, s, 5, std::span(more)));
    {
        std::lock_guard lock(s->mutex);
        EXPECT_EQ(reliable(*s).in_flight_count(), 5u);
        EXPECT_EQ(reliable(*s).reserved(), 0u);
        // In their order: an acknowledgement of the first three leaves the last two in flight.
        s->reliability->on_cumulative_ack(3);
        EXPECT_EQ(reliable(*s).in_flight_count(), 2u);
    }

    auto gone = session->streams().open(6, StreamConfig{65536, 1, true, false});
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(take_reliable_slot(*gone));
    ASSERT_TRUE(session->streams().close(6));
    auto late = packets(0, 4);
    EXPECT_FALSE(record_in_flight(*session, gone, 6, std::span(late)));
    std::lock_guard lock(gone->mutex);
    EXPECT_EQ(reliable(*gone).in_flight_count(), 0u);
    EXPECT_EQ(reliable(*gone).reserved(), 0u);
}

// A pacing wait shorter than a timer can keep is not slept: the burst goes at once and is booked, so
// the next burst waits for it; a longer wait sleeps on the node clock until it is over.
TEST(SessionWindow, PacingWaitsUnderTheMinimumSleepAreNotSlept) {
    auto clock = std::make_shared<rt::ManualClock>();
    auto s = sharing(clock, std::make_shared<SessionCongestion>());
    ASSERT_EQ(fill(*s, 8), 8u);
    clock->advance(20ms);
    {
        std::lock_guard lock(s->mutex);
        s->reliability->on_cumulative_ack(8);  // a 20 ms round trip: pacing on
    }
    const auto rate = reliable(*s).pacing_rate();
    ASSERT_TRUE(rate);
    auto bytes_for = [&](uint64_t ns) { return static_cast<uint64_t>(static_cast<double>(ns) * *rate); };
    rt::RuntimeOptions options;
    options.worker_threads = 1;
    auto runtime = *rt::Runtime::create(options);
    const std::array<uint8_t, 32> key{};
    auto session = Session::create(crypto::derive_session_keys(true, key, key, key, key));

    const uint64_t now = clock->monotonic_ns();
    reliable(*s).pacing_sent(now, bytes_for(kMinPacingSleepNs / 2));
    ASSERT_GT(reliable(*s).pacing_wait_ns(now), 0u);
    auto short_wait = rt::spawn(runtime->handle(), pace_burst(clock, s, BurstBooking::AfterSend, session));
    ASSERT_TRUE(qel::test::eventually([&] { return short_wait.is_finished(); }));
    EXPECT_EQ(short_wait.join_blocking().value_or(0), kPacedBurst);

    reliable(*s).pacing_sent(now, bytes_for(2 * kMinPacingSleepNs));
    const uint64_t wait = reliable(*s).pacing_wait_ns(now);
    ASSERT_GE(wait, kMinPacingSleepNs);
    auto long_wait = rt::spawn(runtime->handle(), pace_burst(clock, s, BurstBooking::AfterSend, session));
    ASSERT_TRUE(clock->wait_for_sleepers(1, qel::test::kEventuallyBound));
    EXPECT_FALSE(long_wait.is_finished());
    clock->advance(std::chrono::nanoseconds(wait));
    ASSERT_TRUE(qel::test::eventually([&] { return long_wait.is_finished(); }));
    EXPECT_EQ(long_wait.join_blocking().value_or(0), kPacedBurst);
}

// A timeout judges what was in flight lost: it leaves the pipe, the oldest packet goes again at
// once, and the rest follow as acknowledgements open the window (slow start from two packets), not
// all in one burst. New data of any stream sharing the state waits until nothing is left to resend.
TEST(SessionWindow, AfterATimeoutResendsFollowTheWindow) {
    auto clock = std::make_shared<rt::ManualClock>();
    auto shared = std::make_shared<SessionCongestion>();
    // A round trip is known (a timer that expires before one is only backed off).
    shared->rtt_sample(10ms);
    auto a = sharing(clock, shared);
    auto b = sharing(clock, shared);
    ASSERT_EQ(fill(*a, 20), 20u);
    ReliableStream& r = reliable(*a);

    std::lock_guard lock(a->mutex);
    clock->advance(r.rto() + 1ms);
    EXPECT_EQ(sequences(r.on_tick()), (std::vector<uint64_t>{0, 1}));
    EXPECT_DOUBLE_EQ(r.congestion_window(), 2.0);
    EXPECT_EQ(r.lost_count(), 18u);
    EXPECT_EQ(r.congestion()->pipe(), 2u);
    EXPECT_FALSE(r.can_send());
    // Another stream's first packet goes; its second waits.
    EXPECT_TRUE(take_reliable_slot(*b));
    EXPECT_FALSE(take_reliable_slot(*b));
    give_back_reliable_slot(*b);
    EXPECT_TRUE(r.on_tick().empty());  // the resent pair's timers have not expired; no room yet

    // Each acknowledgement of the resends makes room for twice as many (slow start).
    std::vector<size_t> rounds;
    uint64_t acked = 2;
    for (int i = 0; i < 8 && r.lost_count() > 0; ++i) {
        clock->advance(10ms);
        r.on_cumulative_ack(acked);
        auto again = r.take_resends();
        rounds.push_back(again.size());
        ASSERT_FALSE(again.empty());
        EXPECT_EQ(again.front().sequence, acked);
        acked = again.back().sequence + 1;
    }
    EXPECT_EQ(rounds, (std::vector<size_t>{4, 8, 6}));
    EXPECT_EQ(r.lost_count(), 0u);
    EXPECT_EQ(r.congestion()->pipe(), 6u);
    EXPECT_DOUBLE_EQ(r.congestion_window(), 16.0);
    // Nothing left to resend: new data has the room again.
    EXPECT_TRUE(r.can_send());
}

// A lost packet acknowledged after all (its first copy was late) needs no resend and frees its place;
// a stream that gives up takes its lost packets with it.
TEST(SessionWindow, LostPacketsLeaveTheCountsWhenAcknowledgedOrGivenUp) {
    auto clock = std::make_shared<rt::ManualClock>();
    StreamTable t(clock);
    t.set_give_up_silence(1s);
    auto a = t.open(1, StreamConfig{65536, 1, true, false});
    ReliableStream& r = reliable(*a);
    const auto congestion = r.congestion();
    congestion->rtt_sample(10ms);
    ASSERT_EQ(fill(*a, 10), 10u);
    {
        std::lock_guard lock(a->mutex);
        clock->advance(r.rto() + 1ms);
        ASSERT_EQ(r.on_tick().size(), 2u);
        const SeqRange late{4, 8};
        r.on_ack_ranges(0, std::span<const SeqRange>(&late, 1));
        EXPECT_EQ(r.lost_count(), 4u);  // 2, 3, 8 and 9
        EXPECT_EQ(congestion->lost(), 4u);
        clock->advance(2s);
        (void)r.on_tick();
        EXPECT_TRUE(r.take_gave_up());
    }
    EXPECT_EQ(congestion->pipe(), 0u);
    EXPECT_EQ(congestion->lost(), 0u);
}

}  // namespace
}  // namespace qel::zere::streams
