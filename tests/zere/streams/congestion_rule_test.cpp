// The congestion rule of reliable streams on the manual clock: CUBIC's reduction and regrowth, the
// delay test that ends slow start before the path's queue overflows (and not on a short path's
// scheduler jitter), no reduction for a timer that expired before any round trip was measured, no
// growth of a window the stream does not use, and a packet window that lets a grown credit be used.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "runtime/node_clock.hpp"
#include "zere/wire/reliability.hpp"

namespace qel::zere {
namespace {

using namespace std::chrono_literals;

// Drives a congestion state as a sender that keeps its window full would: every round trip `rtt`
// one window of packets is acknowledged, and as many leave again.
struct Flow {
    SessionCongestion c;
    Clock::time_point t{};
    explicit Flow(Clock::duration rtt) {
        c.join(16384);
        c.rtt_sample(rtt);
    }
    void fill() {
        while (c.try_take()) {
        }
    }
    void round(Clock::duration rtt) {
        t += rtt;
        const auto acked = c.pipe();
        c.remove(acked);
        c.grow(acked, t);
        fill();
    }
    void rounds_for(Clock::duration span, Clock::duration rtt) {
        for (auto spent = Clock::duration{}; spent < span; spent += rtt) round(rtt);
    }
    // Leaves slow start at `w` packets with a loss event: the window falls to kBeta of it.
    void lose_at(double w, Clock::duration rtt) {
        while (c.window() < w) round(rtt);
        c.on_loss(c.next_order());
    }
};

TEST(CongestionRule, ALossEventCutsToSevenTenthsAndTheWindowRegrowsAlongTheCube) {
    // A short path: the window comes back at least as fast as a Reno flow's would from 0.7 (about
    // half a packet per round trip), and the reduction is once per loss event.
    Flow f(20ms);
    f.fill();
    f.lose_at(100, 20ms);
    const double w_max = f.c.window() / SessionCongestion::kBeta;
    EXPECT_NEAR(f.c.window(), SessionCongestion::kBeta * w_max, 1e-9);
    f.c.on_loss(0);  // a packet sent before the reduction: the same event
    EXPECT_NEAR(f.c.window(), SessionCongestion::kBeta * w_max, 1e-9);

    // A long path with a large window: Reno would regrow one packet per 200 ms round trip; the cube
    // is back near W_max within about K = cbrt(0.3 W_max / C) seconds and flat around it.
    Flow g(200ms);
    g.fill();
    g.lose_at(1000, 200ms);
    const double big = g.c.window() / SessionCongestion::kBeta;
    g.fill();
    const double k_s = std::cbrt((1.0 - SessionCongestion::kBeta) * big / SessionCongestion::kCubicC);
    g.rounds_for(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(k_s / 2)), 200ms);
    EXPECT_GT(g.c.window(), 0.9 * big);  // concave: most of the way back in half of K
    EXPECT_LT(g.c.window(), big);
    g.rounds_for(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(k_s / 2 - 1)), 200ms);
    EXPECT_NEAR(g.c.window(), big, 0.03 * big);  // the plateau
    g.rounds_for(8s, 200ms);
    EXPECT_GT(g.c.window(), 1.05 * big);  // then convex: probing beyond
}

TEST(CongestionRule, RisingDelayEndsSlowStart) {
    // Round trips of 20 ms while the window doubles, then 30 ms as the queue fills: slow start ends
    // at the window reached, before the queue overflows.
    SessionCongestion c;
    c.join(16384);
    Clock::time_point t{};
    auto round = [&](Clock::duration rtt) {
        while (c.try_take()) {
        }
        const auto acked = c.pipe();
        for (uint64_t i = 0; i < acked; ++i) {
            t += rtt / static_cast<int>(acked);
            c.rtt_sample(rtt, t);
        }
        c.remove(acked);
        c.grow(acked, t);
    };
    round(20ms);
    round(20ms);
    EXPECT_EQ(c.threshold(), std::numeric_limits<double>::max());
    round(30ms);
    EXPECT_EQ(c.delay_exits(), 1u);
    EXPECT_LT(c.threshold(), 1e9);
    EXPECT_LE(c.window(), c.threshold() + 1.0);
}

TEST(CongestionRule, AShortPathsSchedulerJitterDoesNotEndSlowStart) {
    // A loopback of a loaded machine: the path answers in 0.3 ms, but a busy scheduler delays half
    // the answers to 8 ms, and every other round all of them to 6 ms. The smoothed round trip stays
    // above a millisecond, yet no queue fills: slow start goes on. A steady 20 ms path whose
    // queue adds 10 ms ends it.
    auto run = [](Clock::duration base, Clock::duration late, Clock::duration stall) {
        SessionCongestion c;
        c.join(16384);
        Clock::time_point t{};
        auto round = [&](bool stalled) {
            while (c.try_take()) {
            }
            const auto acked = c.pipe();
            for (uint64_t i = 0; i < acked; ++i) {
                const Clock::duration r = stalled ? stall : (i % 2 == 0 ? base : late);
                t += r / static_cast<int>(acked) + 1us;
                c.rtt_sample(r, t);
            }
            c.remove(acked);
            c.grow(acked, t);
        };
        for (int i = 0; i < 3; ++i) {
            round(false);
            round(true);
        }
        return c.delay_exits();
    };
    EXPECT_EQ(run(300us, 8ms, 6ms), 0u);
    EXPECT_EQ(run(20ms, 20ms, 30ms), 1u);
}

TEST(CongestionRule, OneAcknowledgementOfARoundsPacketsIsNoRisingDelay) {
    // A 20 ms path whose receiver acknowledges a whole round's packets at once: the packets sent
    // first waited for the later ones, so their samples run from 40 ms down to 20 ms, the same in
    // every round. Nothing rises; slow start goes on.
    auto now = Clock::time_point{};
    ReliableStream r(1u << 20, [&] { return now; });
    uint64_t next = 0;
    for (int round = 0; round < 4; ++round) {
        const uint64_t from = next;
        while (r.reserve()) {
            r.on_send(StreamPacket{next++, {}, {Bytes::copy_from(std::string_view("x"))}, 0});
            now += 20000us / 64;
        }
        now += 20ms;
        const SeqRange all{from, next};
        r.on_ack_ranges(0, std::span<const SeqRange>(&all, 1));
    }
    EXPECT_EQ(r.congestion()->delay_exits(), 0u);
    EXPECT_EQ(r.slow_start_threshold(), std::numeric_limits<double>::max());
    EXPECT_GT(r.congestion_window(), 4 * SessionCongestion::kInitialWindow);
}

TEST(CongestionRule, TimerExpiredBeforeAnyRoundTripKeepsTheWindow) {
    // A path of 60 ms round trip: the first packets' timer (50 ms before any sample) expires before
    // their acknowledgements can come. That was a guess, not congestion: window and threshold stay,
    // the timer backs off.
    auto now = Clock::time_point{};
    ReliableStream r(65536, [&] { return now; });
    for (uint64_t s = 0; s < 20; ++s) {
        ASSERT_TRUE(r.reserve());
        r.on_send(StreamPacket{s, {}, {Bytes::copy_from(std::string_view("x"))}, 0});
    }
    now += r.rto() + 1ms;
    EXPECT_FALSE(r.on_tick().empty());
    EXPECT_DOUBLE_EQ(r.congestion_window(), SessionCongestion::kInitialWindow);
    EXPECT_EQ(r.slow_start_threshold(), std::numeric_limits<double>::max());
    ASSERT_TRUE(r.congestion()->backed_off());
    // Once a round trip is known, a timeout is a loss again.
    r.on_cumulative_ack(20);
    auto send = [&](uint64_t from, uint64_t to) {
        for (uint64_t s = from; s < to; ++s) {
            ASSERT_TRUE(r.reserve());
            r.on_send(StreamPacket{s, {}, {Bytes::copy_from(std::string_view("x"))}, 0});
        }
    };
    send(20, 30);
    now += 60ms;
    r.on_cumulative_ack(25);  // first copies: a sample
    ASSERT_TRUE(r.smoothed_rtt());
    send(30, 40);
    now += 3s;
    EXPECT_FALSE(r.on_tick().empty());
    EXPECT_DOUBLE_EQ(r.congestion_window(), SessionCongestion::kMinWindow);
}

TEST(CongestionRule, AWindowNotInUseDoesNotGrow) {
    // Two packets in flight under a window of 32 (the credit or the producer holds the stream back):
    // their acknowledgements do not grow the window, which would otherwise leave in one burst once
    // the limit lifts.
    SessionCongestion c;
    c.join(16384);
    Clock::time_point t{};
    for (int i = 0; i < 100; ++i) {
        c.add(2);
        c.remove(2);
        c.grow(2, t += 20ms);
    }
    EXPECT_DOUBLE_EQ(c.window(), SessionCongestion::kInitialWindow);
    // A full window grows.
    c.add(32);
    c.remove(32);
    c.grow(32, t += 20ms);
    EXPECT_DOUBLE_EQ(c.window(), 64.0);
}

TEST(CongestionRule, AGrownCreditIsNotHeldToTheStartingWindowsPackets) {
    // A 64 KiB stream whose receiver grew its credit: its packet window (what it keeps in flight, and
    // the reorder window of its receive side) must hold the largest packets of a grown credit, not
    // 128 (1 MiB in flight, whatever the path).
    ReliableStream r(65536);
    EXPECT_EQ(r.window(), ReliableStream::kGrowingWindow);
    EXPECT_TRUE(r.on_packet(1500));  // 1500 packets beyond the first gap
    EXPECT_EQ(r.refused_beyond_window(), 0u);
    // Streams with small or no windows keep theirs.
    EXPECT_EQ(ReliableStream(0).window(), 32u);
    EXPECT_EQ(ReliableStream(16000).window(), 32u);
    EXPECT_EQ(ReliableStream(8u << 20).window(), 16384u);
}

}  // namespace
}  // namespace qel::zere
