// Stream reliability: receive ranges, acknowledgements, retransmission and the congestion window.

#include <gtest/gtest.h>

#include <malloc.h>

#include <memory>
#include <vector>

#include "zere/wire/reliability.hpp"
#include "zere/wire/stream_table.hpp"

using namespace qel;
using namespace qel::zere;
using namespace std::chrono_literals;

namespace {

struct FakeClock {
    Clock::time_point t = Clock::time_point{} + 1h;
    std::function<Clock::time_point()> fn() {
        return [this] { return t; };
    }
};

StreamPacket sp(uint64_t seq) { return StreamPacket{seq, Bytes::copy_from(std::vector<uint8_t>{uint8_t(seq)})}; }

}  // namespace

TEST(StreamTable, FirstOpenWins) {
    StreamTable t;
    const uint64_t a = t.open_stream(5, true, 3, 65536);
    EXPECT_EQ(t.open_stream(5, false, 9, 0), a);
    auto s = t.get(5);
    EXPECT_TRUE(s->reliable);
    EXPECT_EQ(s->fairness_weight, 3);
    EXPECT_EQ(s->tx_window, 65536u);
    EXPECT_EQ(s->reliability->name(), "reliable");
    EXPECT_EQ(t.open_stream(6, false, 0, 0), a + 1);
    EXPECT_EQ(t.get(6)->fairness_weight, 1);
    EXPECT_EQ(t.get(6)->reliability->name(), "fire-and-forget");
}

// Every session has a table, so a hub pays it once per member before any stream is opened: a few
// kilobytes whatever the host's processor count (it was 16 KB on a 16-way host, its maps sharded by it).
TEST(StreamTable, AnEmptyTableCostsAFewKilobytesOnAnyHost) {
    constexpr size_t kTables = 64;
    const auto heap = [] {
        const auto m = mallinfo2();
        return static_cast<int64_t>(m.uordblks + m.hblkhd);
    };
    std::vector<std::unique_ptr<StreamTable>> tables;
    tables.reserve(kTables);
    const int64_t before = heap();
    for (size_t i = 0; i < kTables; ++i) tables.push_back(std::make_unique<StreamTable>());
    const int64_t per_table = (heap() - before) / static_cast<int64_t>(kTables);
    EXPECT_LE(per_table, 6 * 1024) << "bytes an empty stream table holds";
    EXPECT_EQ(tables.front()->get(1), nullptr);
}

TEST(ReliableStream, WindowFromCredit) {
    const std::vector<std::pair<uint32_t, uint64_t>> cases = {{0, 32},     {16000, 32},  {16895, 32},
                                                              {16896, 33}, {65536, 128}, {100000000, 16384}};
    for (auto [credit, window] : cases) EXPECT_EQ(ReliableStream::window_for_credit(credit), window) << credit;
}

TEST(ReliableStream, ReceiveOrderAndRanges) {
    ReliableStream r(0);
    EXPECT_TRUE(r.on_packet(0));
    EXPECT_TRUE(r.on_packet(2));  // holds [2, 3)
    EXPECT_EQ(r.received_ranges(4), (std::vector<SeqRange>{{2, 3}}));
    EXPECT_TRUE(r.on_packet(1));  // fills the gap: expected jumps to 3
    EXPECT_EQ(r.expected(), 3u);
    EXPECT_FALSE(r.on_packet(1));  // duplicate below expected
    EXPECT_TRUE(r.on_packet(5));
    EXPECT_FALSE(r.on_packet(5));  // duplicate inside a range
    EXPECT_TRUE(r.on_packet(7));
    EXPECT_TRUE(r.on_packet(6));  // merges [5,6) [6,7) [7,8)
    EXPECT_EQ(r.received_ranges(4), (std::vector<SeqRange>{{5, 8}}));
    EXPECT_TRUE(r.on_packet(4));  // extends the range downward
    EXPECT_EQ(r.received_ranges(4), (std::vector<SeqRange>{{4, 8}}));
    EXPECT_TRUE(r.on_packet(3));
    EXPECT_EQ(r.expected(), 8u);
    EXPECT_FALSE(r.ack_info());
}

TEST(ReliableStream, ReceiveWindowAndGapLimit) {
    ReliableStream r(0);  // window 32: receive window 64
    EXPECT_FALSE(r.on_packet(65));
    EXPECT_EQ(r.refused_beyond_window(), 1u);
    EXPECT_TRUE(r.on_packet(64));

    ReliableStream g(65536);  // window 128: the gaps, not the window, are the limit
    for (uint64_t i = 0; i < 32; ++i) ASSERT_TRUE(g.on_packet(2 + 2 * i));  // 32 gaps
    EXPECT_FALSE(g.on_packet(2 + 2 * 32));
    EXPECT_EQ(g.refused_too_many_gaps(), 1u);
    EXPECT_TRUE(g.on_packet(3));  // joins two ranges: no new gap needed
    EXPECT_EQ(g.received_ranges(1), (std::vector<SeqRange>{{64, 65}}));
}

TEST(ReliableStream, AckInfoBitmap) {
    ReliableStream r(0);
    for (uint64_t i = 0; i < 10; ++i) r.on_packet(i);
    r.on_packet(12);
    EXPECT_EQ(r.ack_info(), (AckInfo{10, 0b1}));  // only sequence 11 missing
    r.on_packet(14);
    EXPECT_EQ(r.ack_info(), (AckInfo{10, 0b101}));
    r.on_packet(74);  // reaches expected + 64: every uncovered bit is set
    auto a = r.ack_info();
    EXPECT_EQ(a->missing, ~uint64_t{0} & ~(uint64_t{1} << 1) & ~(uint64_t{1} << 3) & ~(uint64_t{1} << 63));
}

TEST(ReliableStream, LossReportResendsOnce) {
    FakeClock clk;
    ReliableStream r(0, clk.fn());
    for (uint64_t i = 0; i < 5; ++i) r.on_send(sp(i));
    auto resent = r.on_loss_report(1, 0b10);  // 1 and 3 missing
    ASSERT_EQ(resent.size(), 2u);
    EXPECT_EQ(resent[0].sequence, 1u);
    EXPECT_EQ(resent[1].sequence, 3u);
    // Two losses, no queue: random loss to the gate, resent without a cut.
    EXPECT_DOUBLE_EQ(r.congestion_window(), 32.0);
    EXPECT_EQ(r.congestion()->tolerated_losses(), 2u);
    EXPECT_TRUE(r.on_loss_report(1, 0b10).empty());  // the same report again
    EXPECT_TRUE(r.on_loss_report(0, 0b10).empty());  // an older one

    // Sequences the peer reported as received are not resent.
    ReliableStream p(0, clk.fn());
    for (uint64_t i = 0; i < 5; ++i) p.on_send(sp(i));
    const SeqRange got[] = {{3, 4}};
    p.on_ack_ranges(0, got);
    auto again = p.on_loss_report(1, 0b10);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].sequence, 1u);
    EXPECT_EQ(p.duplicate_reports(), 1u);
}

// The peer names its gaps again at each move of its cumulative figure (the first gap, and the
// others in its bitmap). Each loss counts once in the loss gate's sample: three random losses are
// three, not the six their three reports name, and the repeats resend nothing while the resends
// are on their way.
TEST(ReliableStream, AGapNamedAgainAsTheCumulativeFigureMovesCountsOnce) {
    FakeClock clk;
    ReliableStream r(65536, clk.fn());
    r.on_send(sp(0));
    clk.t += 20ms;
    r.on_cumulative_ack(1);  // a round trip measured
    for (uint64_t i = 1; i <= 40; ++i) r.on_send(sp(i));
    clk.t += 20ms;
    // 5, 15 and 25 lost: bit i of the bitmap is sequence cumulative + 1 + i.
    ASSERT_EQ(r.on_loss_report(5, (uint64_t{1} << 9) | (uint64_t{1} << 19)).size(), 3u);
    EXPECT_EQ(r.congestion()->tolerated_losses(), 3u);
    clk.t += 2ms;  // the resend of 5 fills the first gap; 15 and 25 are named again
    EXPECT_TRUE(r.on_loss_report(15, uint64_t{1} << 9).empty());
    EXPECT_TRUE(r.on_loss_report(25, 0).empty());
    EXPECT_EQ(r.congestion()->tolerated_losses(), 3u);
    EXPECT_EQ(r.congestion()->congestion_events(), 0u);
}

// Losses of one flight are one loss event: the window shrinks once for them, and again only for a
// packet sent after that reduction (once the flight before it is acknowledged). The gate reads
// congestion in each: more than 20 packets of one report (2 % of a sample of 1,000).
TEST(ReliableStream, WindowShrinksOncePerLossEvent) {
    FakeClock clk;
    ReliableStream r(65536, clk.fn());
    for (uint64_t i = 0; i < 40; ++i) r.on_send(sp(i));
    const uint64_t burst = (uint64_t{1} << 21) - 1;  // 21 more missing after the first: 22 lost
    ASSERT_EQ(r.on_loss_report(2, burst).size(), 22u);
    EXPECT_DOUBLE_EQ(r.congestion_window(), 32.0 * SessionCongestion::kBeta);
    ASSERT_EQ(r.on_loss_report(30, 0).size(), 1u);  // another packet of the same flight
    ASSERT_EQ(r.on_loss_report(35, 0).size(), 1u);
    EXPECT_DOUBLE_EQ(r.congestion_window(), 32.0 * SessionCongestion::kBeta);
    // The flight is acknowledged; packets sent after the reduction are lost: a new event.
    r.on_cumulative_ack(40);
    const double grown = r.congestion_window();
    for (uint64_t i = 40; i < 70; ++i) r.on_send(sp(i));
    ASSERT_EQ(r.on_loss_report(44, burst).size(), 22u);
    EXPECT_DOUBLE_EQ(r.congestion_window(), grown * SessionCongestion::kBeta);
}

// A timeout collapses the window; when the first copies of the timed-out packets are acknowledged
// within half a round trip of their resend (late, not lost: a queue on a 20 ms path), the window and
// threshold come back. An acknowledgement a whole round trip after the resend answers the resend, and
// the collapse stays; so does it on a path too short for the clock to tell, and after a reported gap.
TEST(ReliableStream, ASpuriousTimeoutGivesTheWindowBack) {
    struct Case {
        const char* name;
        Clock::duration rtt;
        Clock::duration ack_after_resend;
        bool loss_report_first;
        bool undone;
    };
    const Case cases[] = {
        {"20 ms path, first copy acknowledged 2 ms after the resend", 20ms, 2ms, false, true},
        {"20 ms path, acknowledged a round trip after the resend", 20ms, 21ms, false, false},
        {"loopback, acknowledged at once", 200us, 10us, false, false},
        {"20 ms path, a gap reported in between", 20ms, 2ms, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clk;
        ReliableStream r(65536, clk.fn());
        // A few round trips with everything acknowledged: srtt = the path's round trip, window grown.
        uint64_t seq = 0;
        for (int rtt = 0; rtt < 4; ++rtt) {
            for (int i = 0; i < 8; ++i) r.on_send(sp(seq++));
            clk.t += c.rtt;
            r.on_cumulative_ack(seq);
        }
        for (int i = 0; i < 8; ++i) r.on_send(sp(seq++));
        const double before = r.congestion_window();
        const double threshold = r.slow_start_threshold();
        clk.t += r.rto() + 1ms;
        // All 8 judged lost; the window of 2 lets two go again.
        ASSERT_EQ(r.on_tick().size(), 2u);
        ASSERT_DOUBLE_EQ(r.congestion_window(), 2.0);
        if (c.loss_report_first) (void)r.on_loss_report(seq - 8, 0);
        clk.t += c.ack_after_resend;
        const SeqRange acked{seq - 8, seq};
        r.on_ack_ranges(seq - 8, std::span<const SeqRange>(&acked, 1));
        if (c.undone) {
            EXPECT_GE(r.congestion_window(), before);
            EXPECT_EQ(r.slow_start_threshold(), threshold);
            EXPECT_EQ(r.spurious_timeouts(), 1u);
        } else {
            EXPECT_LT(r.congestion_window(), before);
            EXPECT_EQ(r.spurious_timeouts(), 0u);
        }
    }
}

// Pacing spreads a window over the smoothed round trip (twice its rate in slow start, 1.25 times
// after): each burst that left books its time, the next waits for it (at most a round trip), an
// attempt that sent nothing books nothing, and pacing stays off on short round trips, and on a path
// whose least round trip is short however long its smoothed one grew.
TEST(ReliableStream, PacingSpreadsTheWindowOverTheRoundTrip) {
    FakeClock clk;
    ReliableStream r(0, clk.fn());
    const uint64_t burst = 8 * ReliableStream::kPacingPacketBytes;
    EXPECT_FALSE(r.pacing_rate());  // no round trip measured yet
    r.on_send(sp(0));
    clk.t += 20ms;
    r.on_cumulative_ack(1);  // srtt 20 ms, slow start
    ASSERT_TRUE(r.pacing_rate());
    const double ns_per_burst = 8.0 * 20e6 / (2.0 * r.congestion_window());
    const uint64_t now = 1'000'000'000;
    EXPECT_EQ(r.pacing_wait_ns(now), 0u);
    r.pacing_sent(now, burst);
    EXPECT_NEAR(static_cast<double>(r.pacing_wait_ns(now)), ns_per_burst, 2.0);
    EXPECT_EQ(r.pacing_wait_ns(now), r.pacing_wait_ns(now));  // asking books nothing
    r.pacing_sent(now, burst);
    EXPECT_NEAR(static_cast<double>(r.pacing_wait_ns(now)), 2 * ns_per_burst, 4.0);
    // Half-way, half the wait is left; bookings far ahead wait one round trip at most.
    EXPECT_NEAR(static_cast<double>(r.pacing_wait_ns(now + static_cast<uint64_t>(ns_per_burst))), ns_per_burst, 4.0);
    for (int i = 0; i < 100; ++i) r.pacing_sent(now, burst);
    EXPECT_EQ(r.pacing_wait_ns(now), 20'000'000u);
    // After idling past the bookings, the next burst leaves at once.
    EXPECT_EQ(r.pacing_wait_ns(now + 60'000'000'000ULL), 0u);

    ReliableStream lan(0, clk.fn());
    lan.on_send(sp(0));
    clk.t += 200us;
    lan.on_cumulative_ack(1);
    EXPECT_FALSE(lan.pacing_rate());
    lan.pacing_sent(now, burst);
    EXPECT_EQ(lan.pacing_wait_ns(now), 0u);

    // A loopback whose ends' own queues hold the packets (a loaded machine, many calls at once): the
    // smoothed round trip climbs to 3 ms, the path still answered in 200 us once. Not paced: bursts
    // of eight packets, each a turn and often a timer, slowed such ends further.
    ReliableStream loaded(0, clk.fn());
    uint64_t seq = 0;
    for (int i = 0; i < 16; ++i) {
        loaded.on_send(sp(seq));
        clk.t += i == 0 ? Clock::duration(200us) : Clock::duration(3ms);
        loaded.on_cumulative_ack(++seq);
    }
    ASSERT_TRUE(loaded.smoothed_rtt());
    EXPECT_GE(*loaded.smoothed_rtt(), 2ms);
    EXPECT_FALSE(loaded.pacing_rate());
}

// A lost packet's timer doubles per resend (bounded at 2 s); the stream gives up only once packets
// stayed in flight with no acknowledgement progress for the whole silence, and then hands out what it
// could not deliver. Progress restarts the silence.
TEST(ReliableStream, ResendTimerBacksOffAndGivesUpOnlyAfterSilence) {
    FakeClock clk;
    ReliableStream r(0, clk.fn(), 1s);
    r.on_send(sp(0));
    EXPECT_TRUE(r.on_tick().empty());  // not yet expired
    for (auto wait : {50ms, 100ms, 200ms, 400ms}) {
        clk.t += wait;
        EXPECT_TRUE(r.on_tick().empty()) << wait.count();
        clk.t += 1ms;
        ASSERT_EQ(r.on_tick().size(), 1u) << wait.count();
        // No round trip was ever measured: only the timer backs off, the window stays.
        EXPECT_DOUBLE_EQ(r.congestion_window(), SessionCongestion::kInitialWindow);
    }
    EXPECT_FALSE(r.take_gave_up());
    EXPECT_TRUE(r.has_in_flight());
    clk.t += 300ms;  // 1.05 s without progress
    EXPECT_TRUE(r.on_tick().empty());
    EXPECT_FALSE(r.has_in_flight());
    EXPECT_TRUE(r.take_gave_up());
    EXPECT_FALSE(r.take_gave_up());
    auto lost = r.take_undelivered();
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].sequence, 0u);
    EXPECT_TRUE(r.take_undelivered().empty());

    // Many quick losses with the default silence: resends keep coming at most 2 s apart, no give-up.
    ReliableStream d(0, clk.fn());
    d.on_send(sp(0));
    d.on_send(sp(1));
    size_t resends = 0;
    for (int i = 0; i < 950; ++i) {  // 9.5 s
        clk.t += 10ms;
        resends += d.on_tick().size();
    }
    EXPECT_FALSE(d.take_gave_up());
    // The oldest after 50, 100, ... 1600 ms, then every 2 s: 9 each at most. No round trip was
    // measured, so a timeout resends one packet, never the two at once.
    EXPECT_GE(resends, 8u);
    EXPECT_LE(resends, 2u * 10);
    d.on_cumulative_ack(1);  // progress: the silence starts again
    for (int i = 0; i < 950; ++i) {
        clk.t += 10ms;
        d.on_tick();
    }
    EXPECT_FALSE(d.take_gave_up());
    clk.t += 600ms;
    d.on_tick();
    EXPECT_TRUE(d.take_gave_up());
    ASSERT_EQ(d.take_undelivered().size(), 1u);
}

// The round trip grows past the RTO the stream learned (a 20 ms path becomes an 80 ms one, beyond
// the probe of each flight's tail and the timer re-armed from it): every
// packet times out and is resent, and acknowledgements of resent packets give no sample. The timer
// of packets sent after a timeout backs off until one is acknowledged without a resend; that one's
// sample teaches the new round trip, and the timeouts stop. (Until the smoothed round trip has
// caught up, each round's tail is also probed: one packet, not a timeout.)
TEST(ReliableStream, ATimeoutBacksOffTheTimerUntilTheLongerRoundTripIsMeasured) {
    FakeClock clk;
    ReliableStream r(65536, clk.fn());
    uint64_t seq = 0;
    // One round: 8 packets, the clock ticking by 1 ms up to their acknowledgement `rtt` later; the
    // packets its timers judged lost.
    auto round = [&](Clock::duration rtt) {
        for (int i = 0; i < 8; ++i) r.on_send(sp(seq++));
        const uint64_t before = r.timer_losses();
        for (auto waited = Clock::duration{}; waited < rtt; waited += 1ms) {
            clk.t += 1ms;
            (void)r.on_tick();
        }
        r.on_cumulative_ack(seq);
        return static_cast<size_t>(r.timer_losses() - before);
    };
    for (int i = 0; i < 8; ++i) ASSERT_EQ(round(20ms), 0u);
    ASSERT_LT(r.rto(), 50ms);
    std::vector<size_t> resent;
    for (int i = 0; i < 6; ++i) resent.push_back(round(80ms));
    EXPECT_GT(resent.front(), 0u);
    EXPECT_EQ(resent.back(), 0u) << ::testing::PrintToString(resent);
    EXPECT_GE(r.rto(), 80ms);
}

// A first flight on a guessed timer (nothing measured yet) to a path whose round trip is longer than
// the guess: the timeout resends the oldest packet alone and backs the timer off; the rest of the
// flight waits for the acknowledgement, which takes the whole flight (before, all 32 went again).
TEST(ReliableStream, AGuessedTimeoutResendsTheOldestAloneNotTheFirstFlight) {
    FakeClock clk;
    ReliableStream r(1 << 20, clk.fn());
    for (uint64_t s = 0; s < 32; ++s) r.on_send(sp(s));
    std::vector<uint64_t> resent;
    for (int i = 0; i < 140; ++i) {  // 140 ms without an acknowledgement
        clk.t += 1ms;
        for (const StreamPacket& p : r.on_tick()) resent.push_back(p.sequence);
    }
    EXPECT_EQ(resent, std::vector<uint64_t>{0});
    EXPECT_EQ(r.timer_losses(), 1u);
    r.on_cumulative_ack(32);
    EXPECT_FALSE(r.has_in_flight());
    EXPECT_GE(r.congestion_window(), SessionCongestion::kInitialWindow);
    // A stream with a round trip of its own still judges every expired packet of a flight lost.
    for (uint64_t s = 32; s < 40; ++s) r.on_send(sp(s));
    for (int i = 0; i < 1500; ++i) {
        clk.t += 1ms;
        (void)r.on_tick();
    }
    EXPECT_GT(r.timer_losses(), 2u);
}

TEST(ReliableStream, CumulativeAckRttAndWindow) {
    FakeClock clk;
    ReliableStream r(0, clk.fn());
    for (uint64_t i = 0; i < 40; ++i) r.on_send(sp(i));  // window 32: 8 oldest evicted
    EXPECT_EQ(r.in_flight_count(), 32u);
    EXPECT_EQ(r.in_flight_evictions(), 8u);
    EXPECT_FALSE(r.can_send());
    clk.t += 100ms;
    r.on_cumulative_ack(20);
    EXPECT_EQ(r.in_flight_count(), 20u);
    // One sample of 100 ms: srtt 100, rttvar 50, RTO 300 ms.
    EXPECT_EQ(r.rto(), Clock::duration(300ms));
    EXPECT_DOUBLE_EQ(r.congestion_window(), 32.0);  // capped at the window
    EXPECT_TRUE(r.can_send());

    clk.t += 1ms;
    r.on_cumulative_ack(21);  // a 101 ms sample
    // rttvar = (3*50 + 1)/4 = 37.75 ms; srtt = (700 + 101)/8 = 100.125 ms; RTO = 251.125 ms
    EXPECT_EQ(r.rto(), Clock::duration(251125us));

    // Ranges acknowledged beyond the cumulative value leave the flight and grow the window.
    ReliableStream g(0, clk.fn());
    g.congestion()->rtt_sample(10ms);  // a timeout before any sample would only back the timer off
    for (uint64_t i = 0; i < 10; ++i) g.on_send(sp(i));
    g.on_tick();
    clk.t += 60ms;
    g.on_tick();    // everything retransmitted: cwnd 2
    clk.t += 10ms;  // the acknowledgement answers the resend (one sooner would undo the timeout)
    const SeqRange ranges[] = {{2, 6}};
    auto [steps, before] = g.on_ack_ranges(1, ranges);
    // The cumulative part (sequence 0) grew the window from 2 to 3 in slow start; then 4 removed by
    // the ranges, growth limited to the window rounded up.
    EXPECT_EQ(before, 3u);
    EXPECT_EQ(steps, 3u);
    EXPECT_EQ(g.in_flight_count(), 5u);
}

// Losses found by later deliveries. A stream on a 20 ms path sends a flight of 20 packets 1 ms apart;
// the acknowledgement of the later ones shows the gaps. Every packet of the flight that is later than
// a packet sent after it by its round trip and the reorder window (5 ms here) is judged lost and goes
// again as the window has room, without waiting for its timer and not only the first gap the peer
// names; two losses of a few dozen packets on a path with no queue are random loss to the gate, and
// the window stays. A gap just before the latest delivered packet (within
// the reorder window) waits, and is judged on the tick once it is late by that much. A resend that
// is lost again is found the same way: packets sent after it arrive and it does not.
TEST(ReliableStream, LaterDeliveriesShowEveryLossOfAFlight) {
    FakeClock clk;
    ReliableStream r(65536, clk.fn());
    uint64_t seq = 0;
    for (int round = 0; round < 4; ++round) {  // srtt and the least round trip 20 ms
        for (int i = 0; i < 8; ++i) r.on_send(sp(seq++));
        clk.t += 20ms;
        r.on_cumulative_ack(seq);
    }
    ASSERT_EQ(r.reorder_window(), 5ms);
    // `n` packets, 1 ms apart; the first one's sequence.
    auto spread = [&](int n) {
        const uint64_t first = seq;
        for (int i = 0; i < n; ++i) {
            r.on_send(sp(seq++));
            clk.t += 1ms;
        }
        return first;
    };
    const uint64_t b = spread(20);
    // 20 ms after the last: b+3, b+7 and b+17 are missing.
    clk.t += 19ms;
    const double before = r.congestion_window();
    const SeqRange got[] = {{b + 18, b + 20}, {b + 8, b + 17}, {b + 4, b + 7}};
    r.on_ack_ranges(b + 3, got);
    auto again = r.take_resends();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].sequence, b + 3);
    EXPECT_EQ(again[1].sequence, b + 7);
    EXPECT_EQ(r.delivery_losses(), 2u);
    EXPECT_GE(r.congestion_window(), before);
    EXPECT_EQ(r.congestion()->tolerated_losses(), 2u);
    const double reduced = r.congestion_window();
    // b+17 was sent 1 ms before b+18: not late enough yet. 5 ms on, the tick judges it, in the same
    // loss event; no timer expired.
    clk.t += 2ms;
    EXPECT_TRUE(r.on_tick().empty());
    clk.t += 3ms;
    auto late = r.on_tick();
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].sequence, b + 17);
    EXPECT_EQ(r.congestion_window(), reduced);
    EXPECT_EQ(r.congestion()->congestion_events(), 0u);
    EXPECT_EQ(r.timer_losses(), 0u);

    // The resend of b+7 is lost again; b+3's and b+17's arrive, and so do packets sent after them.
    const uint64_t c = spread(4);
    clk.t += 20ms;
    const SeqRange later[] = {{b + 8, c + 4}};
    r.on_ack_ranges(b + 7, later);
    auto twice = r.take_resends();
    ASSERT_EQ(twice.size(), 1u);
    EXPECT_EQ(twice[0].sequence, b + 7);
    EXPECT_EQ(r.timer_losses(), 0u);
    EXPECT_EQ(r.resends(), 4u);
}

// A loss report sent before a resend could have arrived (the peer names the first gap each time its
// cumulative figure moves, and a resend of the next gap is still on its way) asks for nothing: the
// packet goes once more only when a report comes a round trip after its resend.
TEST(ReliableStream, ALossReportOlderThanTheResendAsksForNothing) {
    FakeClock clk;
    ReliableStream r(65536, clk.fn());
    for (uint64_t i = 0; i < 8; ++i) r.on_send(sp(i));
    clk.t += 20ms;
    r.on_cumulative_ack(2);
    ASSERT_EQ(r.on_loss_report(2, 0b1).size(), 2u);  // 2 and 3 go again
    clk.t += 20ms;
    r.on_cumulative_ack(3);                       // 2's resend arrived
    EXPECT_TRUE(r.on_loss_report(3, 0).empty());  // named while 3's resend was on its way

    ReliableStream q(65536, clk.fn());
    for (uint64_t i = 0; i < 8; ++i) q.on_send(sp(i));
    clk.t += 20ms;
    q.on_cumulative_ack(2);
    ASSERT_EQ(q.on_loss_report(2, 0b1).size(), 2u);
    clk.t += 30ms;  // a round trip and the reorder window after the resend
    q.on_cumulative_ack(3);
    auto again = q.on_loss_report(3, 0);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].sequence, 3u);
}

// A path of steady delay: the variation of the samples falls toward nothing, but the timer stays
// clear of the round trip by a tick's granularity and half of it, so that a packet a queue holds
// a few milliseconds longer is not judged lost (each such expiry took the window to 2).
TEST(ReliableStream, ASteadyRoundTripKeepsTheTimerClearOfIt) {
    for (auto [rtt, rto] : {std::pair{20ms, 30ms}, std::pair{80ms, 120ms}}) {
        FakeClock clk;
        ReliableStream r(65536, clk.fn());
        uint64_t seq = 0;
        for (int i = 0; i < 40; ++i) {
            r.on_send(sp(seq++));
            clk.t += rtt;
            r.on_cumulative_ack(seq);
        }
        EXPECT_EQ(r.rto(), Clock::duration(rto)) << rtt.count();
        const double window = r.congestion_window();
        r.on_send(sp(seq++));
        clk.t += rtt + rtt / 8;
        // Not judged lost: the one packet sent again is the probe of a small message.
        EXPECT_EQ(r.on_tick().size(), 1u) << rtt.count();
        EXPECT_EQ(r.short_probes(), 1u);
        EXPECT_EQ(r.timer_losses(), 0u);
        EXPECT_EQ(r.congestion_window(), window);
    }
}

// A sender records a batch in flight once all of it has left, and on a fast path the receiver's
// acknowledgement of its first packets (or of all of them) can come before that. What the peer
// already acknowledged (below its cumulative figure, or in the ranges it holds) never enters the
// flight: kept there, the last batch of a message waited for an acknowledgement that had already
// come and went again on its timer, never lost, and the next message's acknowledgement read its
// time in flight as a round trip (an inflated round trip that turned pacing and probes on).
TEST(ReliableStream, AnAcknowledgementThatOvertakesTheRecordOfItsPacketsLeavesNothingInFlight) {
    FakeClock clk;
    ReliableStream r(65536, clk.fn());
    r.on_send(sp(0));
    clk.t += 200us;
    r.on_cumulative_ack(1);  // a first round trip of 200 us
    const auto srtt = r.smoothed_rtt();
    for (uint64_t i = 1; i < 11; ++i) ASSERT_TRUE(r.reserve());
    for (uint64_t i = 1; i < 6; ++i) r.on_send(sp(i));
    clk.t += 200us;
    // The peer holds 1..8 and 10; 9 is on its way (or lost), 6..10 not recorded yet.
    const SeqRange held[] = {{10, 11}};
    r.on_ack_ranges(9, held);
    EXPECT_EQ(r.in_flight_count(), 0u);
    for (uint64_t i = 6; i < 11; ++i) r.on_send(sp(i));
    EXPECT_EQ(r.in_flight_count(), 1u);  // 9 alone
    EXPECT_EQ(r.pipe(), 1u);
    EXPECT_EQ(r.congestion()->pipe(), 1u);
    EXPECT_EQ(r.acked_on_record(), 4u);
    clk.t += 200us;
    r.on_cumulative_ack(11);
    EXPECT_TRUE(r.idle());

    // A whole batch acknowledged before its record (the last of a message: no acknowledgement
    // follows), then a long quiet spell: nothing goes again, and the round trip stays the path's.
    for (uint64_t i = 11; i < 16; ++i) ASSERT_TRUE(r.reserve());
    clk.t += 200us;
    r.on_ack_ranges(16, {});
    for (uint64_t i = 11; i < 16; ++i) r.on_send(sp(i));
    EXPECT_TRUE(r.idle());
    EXPECT_EQ(r.congestion()->pipe(), 0u);
    for (int k = 0; k < 100; ++k) {
        clk.t += 10ms;
        EXPECT_TRUE(r.on_tick().empty()) << k;
    }
    EXPECT_EQ(r.resends(), 0u);
    EXPECT_EQ(r.timer_losses(), 0u);
    r.on_send(sp(16));
    clk.t += 200us;
    r.on_cumulative_ack(17);
    EXPECT_EQ(r.smoothed_rtt(), srtt);
    EXPECT_FALSE(r.has_in_flight());
}

TEST(ReliableStream, RtoBounds) {
    FakeClock clk;
    ReliableStream r(0, clk.fn());
    r.on_send(sp(0));
    r.on_cumulative_ack(1);  // a 0 ms sample
    EXPECT_EQ(r.rto(), Clock::duration(10ms));
    r.on_send(sp(1));
    clk.t += 10s;
    r.on_cumulative_ack(2);
    EXPECT_EQ(r.rto(), Clock::duration(2s));
}

TEST(FireAndForget, AcceptsEverything) {
    FireAndForget f;
    EXPECT_TRUE(f.on_packet(5));
    EXPECT_TRUE(f.on_packet(2));
    EXPECT_EQ(f.highest_seen(), 5u);
    EXPECT_FALSE(f.ack_info());
    EXPECT_TRUE(f.can_send());
    EXPECT_EQ(f.name(), "fire-and-forget");
}
