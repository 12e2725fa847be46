// The congestion rule of reliable streams on the manual clock: CUBIC's reduction and regrowth, the
// delay test that ends slow start before the path's queue overflows (and not on a short path's
// scheduler jitter), no reduction for a timer that expired before any round trip was measured, nor
// of the threshold for a timeout of a stream's first flight, no
// growth of a window the stream does not use, a packet window that lets a grown credit be used, the
// loss gate that resends random loss without a reduction, and the path state a closed stream hands
// on to the next one to the same peer.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>

#include "runtime/node_clock.hpp"
#include "zere/wire/reliability.hpp"
#include "zere/wire/stream_table.hpp"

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
    // Leaves slow start at `w` packets with a congestion loss event (a queue that overflowed by a
    // quarter of the window, more than the gate's loss rate): the window falls to kBeta of it.
    void lose_at(double w, Clock::duration rtt) {
        while (c.window() < w) round(rtt);
        c.on_loss(c.next_order(), std::max<uint64_t>(25, static_cast<uint64_t>(c.window() / 4)));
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

TEST(CongestionRule, ATimeoutOfTheFirstFlightRegrowsInSlowStart) {
    // 32 packets leave over a 20 ms path before any round trip is known; the first 20 are
    // acknowledged, the rest lost with the probe sent for them. Their timeout takes the window to
    // its least, but the flight left on a guess: the threshold stays, and the window regrows in slow
    // start. A later flight's timeout (sent after the stream measured its path) sets the threshold.
    auto now = Clock::time_point{};
    ReliableStream r(65536, [&] { return now; });
    uint64_t seq = 0;
    auto send = [&](uint64_t n) {
        for (uint64_t i = 0; i < n && r.reserve(); ++i)
            r.on_send(StreamPacket{seq++, {}, {Bytes::copy_from(std::string_view("x"))}, 0});
    };
    send(32);
    ASSERT_EQ(seq, 32u);
    now += 20ms;
    r.on_cumulative_ack(20);
    ASSERT_TRUE(r.smoothed_rtt());
    for (int i = 0; i < 20 && r.timer_losses() == 0; ++i) {
        now += 5ms;
        (void)r.on_tick();
    }
    ASSERT_GT(r.timer_losses(), 0u);
    EXPECT_DOUBLE_EQ(r.congestion_window(), SessionCongestion::kMinWindow);
    EXPECT_EQ(r.slow_start_threshold(), std::numeric_limits<double>::max());
    // The resends arrive (not within half a round trip: no undo); each acknowledgement grows the
    // window by a packet, past where the flight was lost.
    now += 20ms;
    r.on_cumulative_ack(32);
    EXPECT_EQ(r.slow_start_threshold(), std::numeric_limits<double>::max());
    for (int round = 0; round < 3; ++round) {
        const uint64_t from = seq;
        send(1000);
        now += 20ms;
        r.on_cumulative_ack(seq);
        ASSERT_GT(seq, from);
    }
    EXPECT_GT(r.congestion_window(), 2 * SessionCongestion::kInitialWindow);
    // A flight sent after the stream's own round trips: its timeout is a loss of the path.
    const double before = r.congestion_window();
    send(10);
    for (int i = 0; i < 40 && r.slow_start_threshold() > 1e9; ++i) {
        now += 5ms;
        (void)r.on_tick();
    }
    EXPECT_NEAR(r.slow_start_threshold(), SessionCongestion::kBeta * before, 1.0);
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

// One round trip `rtt` of a sender that keeps its window full and loses `loss` of each round's
// packets (`owed` carries the fractions), spread over the round as a lossy link loses them: eight
// round-trip samples (the fourth 4 ms short with `short_sample`), the losses coming to light among
// the round's deliveries.
// With `draw`, each packet is lost with chance `loss` instead (a link's loss, whose count per round
// varies as it does on a real path).
void lossy_round(SessionCongestion& c, Clock::time_point& t, Clock::duration rtt, double loss, double& owed,
                 bool short_sample = false, std::mt19937* draw = nullptr) {
    const uint64_t first = c.next_order();
    while (c.try_take()) (void)c.next_order();
    const uint64_t sent = c.pipe();
    uint64_t lost = 0;
    if (draw) {
        lost = std::binomial_distribution<uint64_t>(sent, loss)(*draw);
    } else {
        owed += loss * static_cast<double>(sent);
        lost = static_cast<uint64_t>(owed);
        owed -= static_cast<double>(lost);
    }
    for (uint64_t i = 0; i < 8; ++i) c.rtt_sample(short_sample && i == 3 ? rtt - 4ms : rtt, t += rtt / 8);
    const uint64_t delivered = sent - lost;
    uint64_t done = 0;
    for (uint64_t i = 0; i <= lost; ++i) {
        const uint64_t upto = delivered * (i + 1) / (lost + 1);
        c.grow(upto - done, t);
        done = upto;
        if (i == lost) break;
        c.mark_lost(1);
        c.on_loss(first + (i + 1) * sent / (lost + 1), 1);
        c.forget_lost(1);  // resent and delivered
    }
    c.remove(c.pipe());
}

TEST(CongestionRule, TheLossGateResendsRandomLossAndCutsForCongestion) {
    // A 20 ms path and a sender that keeps its window full for 60 rounds, losing a share of each
    // round's packets (spread over the round, as a lossy link loses them), with or without a queue
    // that holds every packet 10 ms longer from the tenth round on. Random loss at 1 % is resent
    // and the window grows on; a loss rate above the gate's, or a loss while a queue builds, is
    // congestion and cuts.
    // One sample 4 ms short of the path (a send stamped late on a busy machine) sets no floor that
    // every later round stands a queue's margin above, and one round whose packets all came 10 ms
    // late (a busy host, or a path emulator waiting for a processor) is no queue either.
    struct Case {
        const char* what;
        double loss;
        Clock::duration queue;
        bool cuts;
        bool short_sample = false;
        bool late_round = false;
    };
    for (const Case k : {Case{"1 % random loss", 0.01, 0ms, false}, Case{"5 % loss", 0.05, 0ms, true},
                         Case{"0.5 % loss, a queue building", 0.005, 10ms, true},
                         Case{"1 % random loss, one sample 4 ms short", 0.01, 0ms, false, true},
                         Case{"1 % random loss, one round 10 ms late", 0.01, 0ms, false, false, true}}) {
        SCOPED_TRACE(k.what);
        SessionCongestion c;
        c.join(16384);
        Clock::time_point t{};
        double owed = 0;
        double least = 1e9;
        for (int round = 0; round < 60; ++round) {
            const Clock::duration late = k.late_round && round == 20 ? 10ms : 0ms;
            lossy_round(c, t, 20ms + (round >= 10 ? k.queue : 0ms) + late, k.loss, owed, k.short_sample && round == 5);
            if (round >= 30) least = std::min(least, c.window());
        }
        if (k.cuts) {
            EXPECT_GT(c.congestion_events(), 0u);
            EXPECT_LT(least, 400.0);
        } else {
            // The old rule (one cut per loss event) held this to a few dozen packets.
            EXPECT_EQ(c.congestion_events(), 0u);
            EXPECT_GT(c.tolerated_losses(), 0u);
            EXPECT_GT(least, 1000.0);
        }
    }
}

TEST(CongestionRule, TheLossGateReadsALinksOwnLossRateAsRandom) {
    // A 50 ms path whose link loses 1.5 % of the packets, each by chance, and a sender whose window
    // the streams hold near 1,200 packets, so that each round is one sample of the gate: by chance
    // alone a round now and then loses more than 2 % of its packets (24), and a gate that read that
    // as congestion cut the window every dozen rounds. The link's own rate raises the threshold, so
    // such rounds are resent without a cut; a loss rate well above the link's (6 %) still cuts.
    struct Case {
        const char* what;
        double loss;
        bool cuts;
    };
    for (const Case k : {Case{"1.5 % random loss", 0.015, false}, Case{"6 % loss", 0.06, true}}) {
        SCOPED_TRACE(k.what);
        uint64_t cuts = 0;
        for (unsigned seed = 1; seed <= 5; ++seed) {
            std::mt19937 draw(seed);
            SessionCongestion c;
            c.join(1200);
            Clock::time_point t{};
            double owed = 0;
            for (int round = 0; round < 80; ++round) lossy_round(c, t, 50ms, k.loss, owed, false, &draw);
            cuts += c.congestion_events();
            EXPECT_GT(c.tolerated_losses(), 0u);
        }
        if (k.cuts) {
            EXPECT_GE(cuts, 5u);
        } else {
            EXPECT_EQ(cuts, 0u);
        }
    }
}

TEST(CongestionRule, AfterASilenceTheLossGateReadsThePathAsItIsNow) {
    // A stream sends over a 20 ms path at 1 % random loss, falls silent (between one transfer and
    // the next), and sends again over a path whose round trip grew to 50 ms, still at 1 % random
    // loss, or with a queue building there. The silence ended what the gate knew of the path: the
    // random loss of the longer path is resent without a cut (the old floor of 20 ms read every
    // round of it as a queue, 30 cuts here), while a queue on the new path still cuts. A stream that
    // never fell silent keeps its floor.
    struct Case {
        const char* what;
        Clock::duration silence, queue;
        bool cuts;
    };
    for (const Case k :
         {Case{"silent 3 s, random loss", 3s, 0ms, false}, Case{"silent 3 s, a queue building", 3s, 10ms, true},
          Case{"silent 100 ms, random loss", 100ms, 0ms, true}}) {
        SCOPED_TRACE(k.what);
        SessionCongestion c;
        c.join(16384);
        Clock::time_point t{};
        double owed = 0;
        for (int round = 0; round < 30; ++round) lossy_round(c, t, 20ms, 0.01, owed);
        ASSERT_EQ(c.congestion_events(), 0u);
        t += k.silence;
        c.resume(t);
        for (int round = 0; round < 40; ++round) lossy_round(c, t, 50ms + (round >= 10 ? k.queue : 0ms), 0.01, owed);
        EXPECT_EQ(c.congestion_events() > 0, k.cuts) << c.congestion_events();
        if (!k.cuts) {
            EXPECT_GT(c.tolerated_losses(), 0u);
        }
        EXPECT_EQ(c.min_rtt(), k.cuts && k.queue == 0ms ? 20ms : 50ms);
    }
}

TEST(CongestionRule, ASenderStaysWithinTheReceiversReorderWindowOfItsOldestPacket) {
    // The first packet of a flight is lost and the rest delivered and acknowledged, round after
    // round: the acknowledged ones leave the flight, but the receiver takes nothing more than its
    // reorder window (the same window) beyond its first gap. The sender stops at that edge instead
    // of sending packets the receiver refuses (each of which it would then read as a loss), and
    // goes on once the gap is filled.
    Clock::time_point now{};
    ReliableStream tx(65536, [&] { return now; });
    ReliableStream rx(65536, [&] { return now; });
    const uint64_t window = tx.window();
    uint64_t seq = 0;
    for (int round = 0; round < 12; ++round) {
        while (tx.can_send() && tx.reserve()) {
            tx.on_send(StreamPacket{seq, {}, {Bytes::copy_from(std::string_view("x"))}, 0});
            if (seq != 0) (void)rx.on_packet(seq);
            ++seq;
        }
        now += 20ms;
        const auto held = rx.received_ranges(ReliableStream::kMaxRanges);
        tx.on_ack_ranges(rx.expected(), std::span<const SeqRange>(held.data(), held.size()));
    }
    EXPECT_EQ(rx.refused_beyond_window(), 0u);
    EXPECT_EQ(seq, window);  // up to the edge, and no further
    EXPECT_FALSE(tx.can_send());
    // The gap filled: the window moves on.
    ASSERT_TRUE(rx.on_packet(0));
    tx.on_cumulative_ack(rx.expected());
    EXPECT_TRUE(tx.can_send());
    EXPECT_TRUE(tx.reserve());
}

TEST(CongestionRule, LossesOfTheEventThatCutDoNotCountAgain) {
    // A burst of 30 losses is one congestion event; the losses of packets sent before the cut that
    // are found afterwards (the rest of the burst) neither cut again nor count in the new sample, so
    // one more random loss after them is resent without a cut.
    SessionCongestion c;
    c.join(16384);
    c.rtt_sample(20ms);
    for (int i = 0; i < 200; ++i) (void)c.next_order();
    c.on_loss(10, 30);
    ASSERT_EQ(c.congestion_events(), 1u);
    const double after = c.window();
    for (uint64_t o = 40; o < 80; ++o) c.on_loss(o, 1);
    c.on_loss(c.next_order(), 1);
    EXPECT_EQ(c.congestion_events(), 1u);
    EXPECT_DOUBLE_EQ(c.window(), after);
}

// A reliable stream on a manual clock over a path of `rtt` round trip, whose estimates were taken
// from `rounds` flights of 8 packets acknowledged a round trip after they left.
struct ProbedPath {
    Clock::time_point now{};
    ReliableStream r;
    uint64_t seq = 0;
    explicit ProbedPath(Clock::duration rtt, int rounds = 8) : r(1u << 20, [this] { return now; }) {
        for (int i = 0; i < rounds; ++i) {
            send(8, 1000);
            now += rtt;
            r.on_cumulative_ack(seq);
        }
    }
    void send(int packets, size_t bytes) {
        const std::string body(bytes, 'x');
        for (int i = 0; i < packets; ++i) {
            if (!r.reserve()) ADD_FAILURE() << "no room";
            r.on_send(StreamPacket{seq++, {}, {Bytes::copy_from(std::string_view(body))}, 0});
        }
    }
    // The retransmission ticks (10 ms apart) until `until`: the sequences each one sent.
    std::vector<std::vector<uint64_t>> ticks_until(Clock::duration until, Clock::duration tick = 10ms) {
        std::vector<std::vector<uint64_t>> out;
        for (auto end = now + until; now + tick <= end;) {
            now += tick;
            std::vector<uint64_t> sent;
            for (const StreamPacket& p : r.on_tick()) sent.push_back(p.sequence);
            out.push_back(sent);
        }
        return out;
    }
};

TEST(Probes, ASmallLoneMessageIsSentAgainWithinAQuarterOfTheRoundTrip) {
    // A call over a 20 ms path is lost: a second copy leaves on the first tick after 5 ms, not after
    // the resend timer (30 ms or more) and once only; an 8000-byte packet, a flight of three small
    // ones and a loopback path (no pacing round trip) wait for the timer as before.
    struct Case {
        const char* what;
        Clock::duration rtt;
        int packets;
        size_t bytes;
        bool probed;
    };
    for (const Case k :
         {Case{"one 64-byte call", 20ms, 1, 64, true}, Case{"two small packets", 20ms, 2, 200, true},
          Case{"an 8000-byte packet", 20ms, 1, 8000, false}, Case{"three small packets", 20ms, 3, 64, false}}) {
        SCOPED_TRACE(k.what);
        ProbedPath f(k.rtt);
        const double window = f.r.congestion_window();
        const uint64_t first = f.seq;
        f.send(k.packets, k.bytes);
        f.now += 1ms;  // the ticks fall 1, 11, 21 ms after the send (the first one with nothing due)
        auto sent = f.r.on_tick();
        EXPECT_TRUE(sent.empty());
        const auto ticks = f.ticks_until(20ms);
        ASSERT_EQ(ticks.size(), 2u);
        if (k.probed) {
            EXPECT_EQ(ticks[0], std::vector<uint64_t>{first + static_cast<uint64_t>(k.packets) - 1});
            EXPECT_TRUE(ticks[1].empty());
            EXPECT_EQ(f.r.short_probes(), 1u);
        } else {
            EXPECT_TRUE(ticks[0].empty());
            EXPECT_TRUE(ticks[1].empty());
            EXPECT_EQ(f.r.short_probes(), 0u);
        }
        EXPECT_EQ(f.r.timer_losses(), 0u);
        EXPECT_DOUBLE_EQ(f.r.congestion_window(), window);
    }
    // A loopback path: its timer (10 ms) resends the call; no probe comes before it.
    ProbedPath f(200us);
    f.send(1, 64);
    f.ticks_until(11ms, 1ms);
    EXPECT_EQ(f.r.short_probes(), 0u);
    EXPECT_EQ(f.r.timer_losses(), 1u);
}

TEST(Probes, ALostTailIsFoundByAProbeNotByTheTimer) {
    // Ten packets leave over a 20 ms path; the first seven are acknowledged, the last three lost.
    // Nothing sent after them can show them lost, so their timer would expire (30 ms after they
    // left) and take the window to its least. The probe (the newest packet again, 25 ms after it
    // left, before the timer) is acknowledged; the two before it are judged lost by that delivery,
    // read by the loss gate as random (resent, the window stays), and nothing times out.
    ProbedPath f(20ms);
    const double window = f.r.congestion_window();
    const uint64_t first = f.seq;
    f.send(10, 1000);
    f.now += 20ms;
    f.r.on_cumulative_ack(first + 7);
    auto probe = f.ticks_until(10ms, 5ms);  // 25 and 30 ms after they left
    ASSERT_EQ(probe.size(), 2u);
    EXPECT_EQ(probe[0], std::vector<uint64_t>{first + 9});
    EXPECT_TRUE(probe[1].empty());
    EXPECT_EQ(f.r.tail_probes(), 1u);
    EXPECT_EQ(f.r.timer_losses(), 0u);
    // The probe's acknowledgement, a round trip after it left.
    f.now += 15ms;
    const SeqRange got{first + 9, first + 10};
    f.r.on_ack_ranges(first + 7, std::span<const SeqRange>(&got, 1));
    EXPECT_EQ(f.r.delivery_losses(), 2u);
    std::vector<uint64_t> resent;
    for (const StreamPacket& p : f.r.on_tick()) resent.push_back(p.sequence);
    EXPECT_EQ(resent, (std::vector<uint64_t>{first + 7, first + 8}));
    EXPECT_EQ(f.r.timer_losses(), 0u);
    EXPECT_EQ(f.r.congestion()->congestion_events(), 0u);
    EXPECT_GE(f.r.congestion_window(), window);
}

TEST(Probes, APacedFlightsLostTailIsProbedBeforeItsOldestPacketsTimer) {
    // Ten packets leave 2 ms apart over a 20 ms path (a paced flight spans the round trip); the first
    // five are acknowledged as they arrive, the last five lost. The oldest lost one left 8 ms before
    // the newest: a timer from its own send (30 ms) would expire before the probe of the newest
    // (25 ms after it) was due. Its timer runs from the latest acknowledgement instead: the probe
    // comes first, its acknowledgement shows the four before it lost, and nothing times out.
    ProbedPath f(20ms);
    const auto start = f.now;
    const uint64_t first = f.seq;
    std::vector<Clock::time_point> sent_at;
    std::vector<uint64_t> probes;
    for (int ms = 0; ms <= 62; ++ms) {
        f.now = start + std::chrono::milliseconds(ms);
        if (ms % 2 == 0 && ms < 20) {
            f.send(1, 1000);
            sent_at.push_back(f.now);
        }
        for (uint64_t i = 0; i < 5; ++i)
            if (f.now == sent_at.at(0) + std::chrono::milliseconds(20 + 2 * i)) f.r.on_cumulative_ack(first + i + 1);
        for (const StreamPacket& p : f.r.on_tick()) probes.push_back(p.sequence);
    }
    EXPECT_EQ(probes, std::vector<uint64_t>{first + 9});
    EXPECT_EQ(f.r.tail_probes(), 1u);
    EXPECT_EQ(f.r.timer_losses(), 0u);
    // The probe's acknowledgement, a round trip after it left (43 ms).
    f.now = start + 63ms;
    const SeqRange got{first + 9, first + 10};
    f.r.on_ack_ranges(first + 5, std::span<const SeqRange>(&got, 1));
    EXPECT_EQ(f.r.delivery_losses(), 4u);
    EXPECT_EQ(f.r.timer_losses(), 0u);
    EXPECT_EQ(f.r.congestion()->congestion_events(), 0u);
}

// A stream table on the node clock, and the reliable streams it opens, driven as a sender that keeps
// its window full over a 20 ms path.
struct Table {
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    StreamTable t{clock};
    uint64_t seq = 0;

    ReliableStream& open(uint64_t id) {
        auto s = t.open(id, StreamConfig{65536, 1, true, false});
        return static_cast<ReliableStream&>(*s->reliability);
    }
    void rounds(ReliableStream& r, int n) {
        for (int i = 0; i < n; ++i) {
            while (r.reserve()) r.on_send(StreamPacket{seq++, {}, {Bytes::copy_from(std::string_view("x"))}, 0});
            clock->advance(20ms);
            r.on_cumulative_ack(seq);
        }
    }
};

TEST(CongestionRule, ATimerOfAGuessedRoundTripKeepsTheWindow) {
    // Before its own first sample a stream times its packets by the round trip of another stream
    // (the path memory) or by its own from before a silence: a guess, as the 50 ms of a stream that
    // knows nothing is. On a path whose round trip grew from 20 ms to 50 ms the first flight's timer
    // expires before its acknowledgements can come: the timer backs off, the window and threshold
    // stay (before: the window fell to kMinWindow and the threshold to seven tenths of it), and the
    // acknowledgements then replace the guess.
    for (const bool fresh_stream : {false, true}) {
        SCOPED_TRACE(fresh_stream ? "a new stream handed the old path's round trips" : "the same stream after 3 s");
        Table f;
        ReliableStream* r = &f.open(1);
        f.rounds(*r, 4);
        if (fresh_stream) {
            f.t.close(1);
            f.clock->advance(3s);  // the window left is not handed on, the round trips are
            r = &f.open(2);
        } else {
            f.clock->advance(3s);
        }
        const double window = fresh_stream ? SessionCongestion::kInitialWindow : r->congestion_window();
        const uint64_t first = f.seq;
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(r->reserve());
            r->on_send(StreamPacket{f.seq++, {}, {Bytes::copy_from(std::string_view("x"))}, 0});
        }
        ASSERT_TRUE(r->smoothed_rtt());
        ASSERT_LT(r->rto(), 40ms);
        f.clock->advance(40ms);
        EXPECT_FALSE(r->on_tick().empty());
        EXPECT_GT(r->timer_losses(), 0u);
        EXPECT_DOUBLE_EQ(r->congestion_window(), window);
        EXPECT_EQ(r->slow_start_threshold(), std::numeric_limits<double>::max());
        EXPECT_TRUE(r->congestion()->backed_off());
        // The first copies' acknowledgements, 50 ms after they left (no sample: each was resent),
        // then the next packet's: the path's round trip replaces the guess at once.
        f.clock->advance(10ms);
        r->on_cumulative_ack(first + 20);
        ASSERT_TRUE(r->reserve());
        r->on_send(StreamPacket{f.seq++, {}, {Bytes::copy_from(std::string_view("x"))}, 0});
        f.clock->advance(50ms);
        r->on_cumulative_ack(f.seq);
        EXPECT_EQ(r->smoothed_rtt(), 50ms);
        EXPECT_EQ(r->congestion()->min_rtt(), 50ms);
    }
}

TEST(PathMemory, ANewStreamStartsFromThePathTheLastOneLeft) {
    Table f;
    ReliableStream& first = f.open(1);
    f.rounds(first, 3);
    const double grown = first.congestion_window();
    ASSERT_GE(grown, 8 * SessionCongestion::kInitialWindow);
    f.t.close(1);
    EXPECT_EQ(f.t.path_memory()->windows(), 1u);

    // A stream that only receives neither takes the window nor leaves one.
    auto rx = f.t.get_or_create(9, true);
    EXPECT_TRUE(rx->reliability->on_packet(0));
    f.t.close(9);
    EXPECT_EQ(f.t.path_memory()->windows(), 1u);

    // The next stream to the peer starts, at its first packet, from the window and round trips the
    // first one left (before: 32 packets and a 50 ms guess of the timer).
    ReliableStream& second = f.open(2);
    ASSERT_TRUE(second.reserve());
    EXPECT_DOUBLE_EQ(second.congestion_window(), grown);
    ASSERT_TRUE(second.smoothed_rtt());
    EXPECT_EQ(*second.smoothed_rtt(), 20ms);
    EXPECT_EQ(second.congestion()->min_rtt(), 20ms);
    EXPECT_LT(second.rto(), 50ms);
    // A window goes to one stream only; a third stream opened beside it gets the round trips alone.
    ReliableStream& third = f.open(3);
    ASSERT_TRUE(third.reserve());
    EXPECT_DOUBLE_EQ(third.congestion_window(), SessionCongestion::kInitialWindow);
    EXPECT_EQ(third.smoothed_rtt(), 20ms);

    // A window left more than a second ago is not handed on; round trips older than a minute are
    // forgotten.
    f.t.close(2);
    f.clock->advance(std::chrono::nanoseconds(PathMemory::kWindowAgeNs) + 1ms);
    ReliableStream& late = f.open(4);
    ASSERT_TRUE(late.reserve());
    EXPECT_DOUBLE_EQ(late.congestion_window(), SessionCongestion::kInitialWindow);
    EXPECT_EQ(late.smoothed_rtt(), 20ms);
    // The path's round trip grew to 50 ms meanwhile: the stream's own first sample replaces what it
    // was handed, at once (not an eighth at a time, with a least round trip of 20 ms for good).
    late.on_send(StreamPacket{f.seq++, {}, {Bytes::copy_from(std::string_view("x"))}, 0});
    f.clock->advance(50ms);
    late.on_cumulative_ack(f.seq);
    EXPECT_EQ(late.smoothed_rtt(), 50ms);
    EXPECT_EQ(late.congestion()->min_rtt(), 50ms);
    f.t.close(3);
    f.clock->advance(std::chrono::nanoseconds(PathMemory::kRoundTripAgeNs) + 1ms);
    ReliableStream& fresh = f.open(5);
    ASSERT_TRUE(fresh.reserve());
    EXPECT_FALSE(fresh.smoothed_rtt());
}

TEST(PathMemory, AStreamOpenedBesideARunningOnePacesAndProbesItsFirstFlightOnItsRoundTrips) {
    // The first stream of a session still runs (it left no window); a second one opened beside it
    // knows the path's round trip before its first packet: its first flight is paced, and its lost
    // tail is probed a round trip after it left instead of waiting for the timer.
    Table f;
    ReliableStream& first = f.open(1);
    f.rounds(first, 3);
    ReliableStream& second = f.open(2);
    ASSERT_TRUE(second.smoothed_rtt());
    EXPECT_EQ(*second.smoothed_rtt(), 20ms);
    EXPECT_TRUE(second.pacing_rate());
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(second.reserve());
        second.on_send(StreamPacket{f.seq++, {}, {Bytes::copy_from(std::string_view("x"))}, 0});
    }
    EXPECT_DOUBLE_EQ(second.congestion_window(), SessionCongestion::kInitialWindow);
    f.clock->advance(26ms);
    const auto probe = second.on_tick();
    ASSERT_EQ(probe.size(), 1u);
    EXPECT_EQ(probe[0].sequence, f.seq - 1);
    EXPECT_EQ(second.tail_probes(), 1u);
    EXPECT_EQ(second.timer_losses(), 0u);
}

TEST(PathMemory, ARunningStreamTakesALargerWindowAClosedOneLeftOnceNoNewStreamTookIt) {
    // Two streams of a session over a 20 ms path: the first grows large and closes; the second,
    // cut small meanwhile, takes the window the first left once a round trip passed without a new
    // stream taking it (then the session's streams together hold no more than before), and it
    // takes it once only. A smaller window than its own it leaves.
    Table f;
    ReliableStream& big = f.open(1);
    ReliableStream& small = f.open(2);
    f.rounds(small, 1);
    small.congestion()->on_loss(small.congestion()->next_order(), 100);
    const double cut = small.congestion_window();
    f.rounds(big, 4);
    const double grown = big.congestion_window();
    ASSERT_GT(grown, 4 * cut);
    f.t.close(1);
    ASSERT_EQ(f.t.path_memory()->windows(), 1u);
    f.rounds(small, 1);
    EXPECT_DOUBLE_EQ(small.congestion_window(), grown);
    EXPECT_EQ(f.t.path_memory()->windows(), 0u);
    EXPECT_LT(small.slow_start_threshold(), grown);
    // A third stream, closed at a window under the second's: the window stays for a new stream.
    ReliableStream& third = f.open(3);
    f.rounds(third, 1);
    f.t.close(3);
    f.rounds(small, 2);
    EXPECT_EQ(f.t.path_memory()->windows(), 1u);
}

// A congestion state of a session's stream on a shared path memory, driven as a sender that keeps
// its window full: each round every packet in the pipe is acknowledged, its samples spread over
// the round trip, and as many leave again.
struct SharedFlow {
    SessionCongestion c;
    explicit SharedFlow(std::shared_ptr<PathMemory> m) : c(std::move(m)) {
        c.join(16384);
        c.add(1);
    }
    void round(Clock::time_point start, Clock::duration rtt) {
        while (c.try_take()) {
        }
        const auto acked = c.pipe();
        for (uint64_t i = 1; i <= acked; ++i) c.rtt_sample(rtt, start + rtt * static_cast<int64_t>(i) / acked);
        c.remove(acked);
        c.grow(acked, start + rtt);
    }
};

TEST(PathMemory, AStreamHeldSmallByAnotherStreamsQueueRegrowsToAShareOfThePath) {
    // Two bulk streams of one session over a 50 ms path. The first ramps alone and settles in
    // congestion avoidance at several hundred packets; the second starts beside it and, as the
    // first one's queue adds 10 ms, its delay test ends its slow start at a few dozen packets. It
    // then regrows in slow start toward a share of the path instead of along a cubic curve with
    // nothing to return to (a fraction of a packet per round trip: a few per cent of the path for
    // the whole transfer).
    Clock::time_point t{};
    auto memory = std::make_shared<PathMemory>([&t] {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
    });
    SharedFlow big(memory);
    while (big.c.window() < 600) {
        big.round(t, 50ms);
        t += 50ms;
    }
    big.c.on_loss(big.c.next_order(), 200);
    ASSERT_LT(big.c.threshold(), 1e9);
    SharedFlow small(memory);
    small.round(t, 50ms);
    big.round(t, 50ms);
    t += 50ms;
    small.round(t, 60ms);
    big.round(t, 60ms);
    t += 60ms;
    ASSERT_EQ(small.c.delay_exits(), 1u);
    ASSERT_LT(small.c.window(), big.c.window() / 4);
    for (int i = 0; i < 20; ++i) {
        small.round(t, 60ms);
        big.round(t, 60ms);
        t += 60ms;
    }
    EXPECT_GE(small.c.window(), SessionCongestion::kShareBelow * big.c.window());
    EXPECT_LE(small.c.window(), big.c.window());
    EXPECT_GE(small.c.share_raises(), 1u);
    EXPECT_EQ(big.c.share_raises(), 0u);

    // A stream that does not fill its window (calls beside the bulk) is not pushed: its window
    // stays. A state that ends leaves the running windows at once; one gone quiet, after the
    // memory's window age.
    {
        SharedFlow calls(memory);
        const double start = calls.c.window();
        for (int i = 0; i < 10; ++i) {
            calls.c.rtt_sample(60ms, t);
            calls.c.grow(1, t);
            t += 60ms;
        }
        EXPECT_DOUBLE_EQ(calls.c.window(), start);
        EXPECT_EQ(memory->running(), 3u);
    }
    EXPECT_EQ(memory->running(), 2u);
    t += std::chrono::nanoseconds(PathMemory::kWindowAgeNs);
    EXPECT_FALSE(memory->largest_running_window(0));
}

TEST(PathMemory, ASessionKeepsAtMostItsCapOfWindows) {
    // A peer that opens and closes streams by the hundred leaves at most kMaxWindows behind.
    Table f;
    const uint64_t n = 3 * PathMemory::kMaxWindows;
    for (uint64_t id = 1; id <= n; ++id) f.rounds(f.open(id), 1);
    for (uint64_t id = 1; id <= n; ++id) f.t.close(id);
    EXPECT_EQ(f.t.path_memory()->windows(), PathMemory::kMaxWindows);
}

}  // namespace
}  // namespace qel::zere
