// Credit that follows the path, on stream states alone: the receive window's round rule (growth while
// the consumer keeps up and doubling the window raises the delivery rate, so it
// settles near the path's bandwidth-delay product; halving when the consumer falls behind or the
// reliable side refused packets), its caps per stream and per node, and the figure a grant then carries; and
// the sender's side of the ledger (what reliable streams may hold in flight within the node cap).
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "zere/streams/credit.hpp"
#include "zere/streams/send.hpp"
#include "zere/streams/senders.hpp"
#include "zere/wire/reliability.hpp"
#include "zere/wire/stream_table.hpp"

namespace qel::zere::streams {
namespace {

constexpr uint32_t kBase = 65536;

std::shared_ptr<StreamState> make_state(bool reliable, uint32_t window = kBase) {
    return std::make_shared<StreamState>(StreamConfig{window, 1, reliable, false}, 1, 0);
}

// A receiver whose consumer takes everything as it arrives, a quarter of the starting window at a
// time, over a path of round trip `rtt_ns` and at most `link` bytes per second: the consumption of
// each step takes as long as the path needs for it with the receive window in flight.
struct Receiver {
    std::shared_ptr<StreamState> s;
    CreditLedger& ledger;
    double rtt_ns = 20e6;
    double link = 1e15;
    uint64_t now_ns = 1'000'000'000;
    uint64_t last_figure = 0;
    bool clock_moves = true;

    uint64_t base() const { return s->rx_window.load(); }
    // The receive window the grants follow: the starting window plus the growth.
    uint64_t window() const { return base() + ledger.growth_of(*s); }

    // Moves consumption on by `bytes`, granting at every quarter of the starting window as the control
    // sender would; the window is what holds the sender back when `pressing`, otherwise its producer,
    // which makes half what the window would carry. Returns the last figure.
    uint64_t consume(uint64_t bytes, bool pressing = true, uint64_t backlog = 0) {
        const uint64_t quarter = base() / 4;
        const double producer = static_cast<double>(window()) * 1e9 / rtt_ns / 2;
        for (uint64_t done = 0; done < bytes; done += quarter) {
            const double rate = std::min(pressing ? static_cast<double>(window()) * 1e9 / rtt_ns : producer, link);
            if (clock_moves) now_ns += static_cast<uint64_t>(static_cast<double>(quarter) * 1e9 / rate) + 1;
            s->rx_consumed.fetch_add(quarter);
            s->inbound_bytes.store(backlog);
            if (auto f = take_growing_grant(ledger, s, now_ns)) last_figure = *f;
        }
        return last_figure;
    }
};

TEST(CreditGrowth, WindowDoublesPerRoundWhileItIsWhatHoldsTheStreamBackUpToTheStreamCap) {
    // A reliable stream starting at 1 MiB (its reorder window is beyond the stream cap) on a 20 ms path
    // with room to spare: each doubling doubles what a round delivers.
    CreditLedger ledger;
    const uint64_t base = 1u << 20;
    Receiver r{make_state(true, base), ledger};
    std::vector<uint64_t> windows;
    for (int round = 0; round < 8; ++round) {
        r.consume(r.window());
        windows.push_back(r.window());
    }
    // 1 MiB doubling each round: 2 MiB, 4 MiB, 8 MiB, 16 MiB, then held at the cap.
    EXPECT_EQ(windows.front(), 2 * base);
    for (size_t i = 1; i < windows.size(); ++i)
        EXPECT_EQ(windows[i], std::min<uint64_t>(windows[i - 1] * 2, kStreamCreditCap)) << i;
    EXPECT_EQ(windows.back(), kStreamCreditCap);
    // The grant carries consumption plus the growth; grants stay due at a quarter of the starting
    // window, so the sender's own credit (capped at its window) is refilled as often as before.
    const uint64_t consumed = r.s->rx_consumed.load();
    EXPECT_EQ(r.last_figure, consumed + (kStreamCreditCap - base));
    EXPECT_EQ(r.s->rx_window.load(), base);
    EXPECT_EQ(r.s->rx_grant_limit.load(), consumed + base);
    EXPECT_EQ(ledger.growth_of(*r.s), kStreamCreditCap - base);
    EXPECT_EQ(ledger.granted_growth(), kStreamCreditCap - base);
}

TEST(CreditGrowth, WindowSettlesNearTheBandwidthDelayProductOfThePath) {
    struct Case {
        const char* name;
        double rtt_ns;
        double link;  // bytes per second
        uint64_t start;
    };
    const Case cases[] = {
        {"20 ms at 10 MB/s (200 kB in flight)", 20e6, 10e6, 1u << 20},
        {"50 ms at 40 MB/s (2 MB in flight)", 50e6, 40e6, 1u << 20},
        {"loopback: 50 us at 1 GB/s (50 kB in flight)", 50e3, 1e9, kBase},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CreditLedger ledger;
        Receiver r{make_state(true, static_cast<uint32_t>(c.start)), ledger, c.rtt_ns, c.link};
        const double bdp = c.rtt_ns * c.link / 1e9;
        uint64_t most = 0;
        for (int round = 0; round < 60; ++round) {
            r.consume(r.window());
            most = std::max(most, r.window());
        }
        // At least what keeps the path full; at the end one doubling beyond the least window that does
        // (the doubling that did not pay stays), and never more than two (a probe beyond it that did
        // not pay is taken back).
        EXPECT_GE(static_cast<double>(most), std::min(bdp, static_cast<double>(kStreamCreditCap)));
        EXPECT_LE(static_cast<double>(most), std::max(8 * bdp, 2.0 * static_cast<double>(c.start)));
        EXPECT_LE(static_cast<double>(r.window()), std::max(4 * bdp, 2.0 * static_cast<double>(c.start)));
        EXPECT_LT(r.window(), kStreamCreditCap);
    }
}

// Over a real round trip a grant reaches the sender half a round trip after it left, and the data it
// allows arrives a round trip after that: the sender works on the figures granted a round trip ago,
// never on the last one, and a window is no whole number of its packets. The window grows all the
// same, each round one round trip long.
TEST(CreditGrowth, WindowGrowsWhenTheDataOfEachFigureArrivesARoundTripLater) {
    CreditLedger ledger;
    auto s = make_state(true);
    const uint64_t cost = packet_cost(8104);  // a window is no whole number of these
    uint64_t now = 1'000'000'000;
    uint64_t limit = kBase;  // what the sender may send (its last figure heard + the window)
    uint64_t received = 0;
    std::vector<uint64_t> windows;
    for (int rtt = 0; rtt < 6; ++rtt) {
        // One round trip: what the sender's limit allowed arrives and is consumed, grants taken at
        // each quarter; they reach the sender by the next round trip.
        now += 20'000'000;
        std::optional<uint64_t> heard;
        while (received + cost <= limit) {
            received += cost;
            s->rx_received.store(received);
            if (record_consumed(*s, cost))
                if (auto f = take_growing_grant(ledger, s, now)) heard = *f;
        }
        if (heard) limit = *heard + kBase;
        windows.push_back(kBase + ledger.growth_of(*s));
    }
    EXPECT_GE(windows.back(), 8 * kBase) << ::testing::PrintToString(windows);
}

TEST(CreditGrowth, NoGrowthWithoutPressureAndShrinkingOnABacklogOrRefusals) {
    struct Case {
        const char* name;
        bool pressing;
        uint64_t backlog;       // unpolled bytes at each grant (in base windows / 8)
        bool refusals;          // the reliable side refused packets during the round
        uint64_t expect_after;  // the window after one more round from 512 KiB
    };
    const uint64_t grown = uint64_t{8} * kBase;
    const Case cases[] = {
        {"pressing, consumer keeps up", true, 0, false, 2 * grown},
        {"slow producer: the last doubling bought nothing, and the window it reached stays", false, 0, false, grown},
        {"consumer behind by over half the window", true, grown / 2 + 1, false, grown / 2},
        {"consumer a little behind", true, grown / 3, false, grown},
        {"reliable side refused packets", true, 0, true, grown / 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CreditLedger ledger;
        Receiver r{make_state(true), ledger};
        while (r.window() < grown) r.consume(r.window());
        ASSERT_EQ(r.window(), grown);
        if (c.refusals) {
            // Packets far beyond the first gap are refused by the reliable receive side.
            std::lock_guard lock(r.s->mutex);
            (void)r.s->reliability->on_packet(r.s->reliability->expected() + 100000);
        }
        // One more round (rounds end a little short of a whole window, so a round's worth of
        // consumption may end more than one): the window's next step, if any.
        for (uint64_t done = 0; done < grown && r.window() == grown; done += kBase / 4)
            r.consume(kBase / 4, c.pressing, c.backlog);
        EXPECT_EQ(r.window(), c.expect_after);
    }
    // Shrinking never goes below the starting window, and the figure never goes back.
    CreditLedger ledger;
    Receiver r{make_state(true), ledger};
    r.consume(uint64_t{4} * kBase);
    const uint64_t before = r.last_figure;
    for (int i = 0; i < 6; ++i) r.consume(r.window(), true, 1u << 30);
    EXPECT_EQ(r.window(), kBase);
    EXPECT_GE(r.last_figure, before);
}

TEST(CreditGrowth, FireAndForgetStreamsAndAStillClockNeverGrow) {
    for (const bool reliable : {false, true}) {
        SCOPED_TRACE(reliable ? "reliable, clock held still" : "fire-and-forget");
        CreditLedger ledger;
        Receiver r{make_state(reliable), ledger};
        r.clock_moves = !reliable;
        for (int round = 0; round < 12; ++round) r.consume(r.window());
        EXPECT_EQ(r.window(), kBase);
        EXPECT_EQ(r.last_figure, r.s->rx_consumed.load());
        EXPECT_EQ(ledger.granted_growth(), 0u);
    }
}

TEST(CreditGrowth, ReliableStreamsStopAtTheirReorderWindowAndTheNodeCapIsShared) {
    // A reliable stream of a small window reorders 64 packets: growth stops there (one of 16,896
    // bytes or more reorders the largest packets of 16 MiB, the per-stream cap).
    {
        CreditLedger ledger;
        Receiver r{make_state(true, 16000), ledger};
        for (int i = 0; i < 12; ++i) r.consume(r.window());
        EXPECT_LE(r.window(), 64 * kMaxPacketCost);
        EXPECT_GE(r.window(), 32 * kMaxPacketCost);
    }
    // Two streams under a 1 MiB node cap: their growth together stays within it.
    CreditLedger ledger(1u << 20);
    Receiver a{make_state(true), ledger}, b{make_state(true), ledger};
    for (int i = 0; i < 10; ++i) {
        a.consume(a.window());
        b.consume(b.window());
    }
    EXPECT_LE(ledger.granted_growth(), 1u << 20);
    EXPECT_EQ(ledger.growth_of(*a.s) + ledger.growth_of(*b.s), ledger.granted_growth());
    // A stream that is gone gives its growth back when another needs room.
    const uint64_t a_growth = ledger.growth_of(*a.s);
    ASSERT_GT(a_growth, 0u);
    a.s.reset();
    for (int i = 0; i < 4; ++i) b.consume(b.window());
    EXPECT_GT(ledger.growth_of(*b.s), 1u << 19);
    EXPECT_LE(ledger.granted_growth(), 1u << 20);
}

TEST(CreditGrowth, SubMillisecondRoundsGrowOnlyWithinTheSocketRoom) {
    // Loopback: 100 us round trips, the window what holds the stream back. Without a known socket
    // room nothing grows; with one the window grows, never past the room, and a second stream gets
    // only what the first left of it.
    const uint64_t room = 256u << 10;
    {
        CreditLedger ledger;
        Receiver r{make_state(true), ledger, 100e3};
        for (int round = 0; round < 12; ++round) r.consume(r.window());
        EXPECT_EQ(r.window(), kBase);
    }
    CreditLedger ledger;
    ledger.set_socket_room(room);
    Receiver a{make_state(true), ledger, 100e3};
    uint64_t most = 0;
    for (int round = 0; round < 12; ++round) {
        a.consume(a.window());
        most = std::max(most, a.window());
    }
    EXPECT_EQ(most, room);
    EXPECT_EQ(a.window(), room);
    Receiver b{make_state(true), ledger, 100e3};
    for (int round = 0; round < 12; ++round) b.consume(b.window());
    EXPECT_EQ(b.window(), kBase);
    EXPECT_LE(ledger.granted_growth(), room);
    // Once the first stream is gone its share is free for the other.
    a.s.reset();
    for (int round = 0; round < 12; ++round) b.consume(b.window());
    EXPECT_EQ(b.window(), room);
    // Rounds of a real path (20 ms) are not bound by the socket room: they grow to the reorder window.
    Receiver c{make_state(true), ledger};
    for (int round = 0; round < 12; ++round) c.consume(c.window());
    EXPECT_GT(c.window(), 64 * kMaxPacketCost);
}

// A stream over a real round trip, on the node clock in steps of 0.1 ms: the sender sends while its
// credit lasts (at most `link` bytes per second), each packet arrives half a round trip later and is
// consumed at once, and each grant reaches the sender half a round trip after it was taken. Nothing
// else limits the sender, so the window is what holds it back until it reaches the path's
// bandwidth-delay product. Returns the receive window after `duration_ns`, and the bytes delivered.
struct PathRun {
    uint64_t window = 0;
    uint64_t delivered = 0;
};
PathRun run_over_path(CreditLedger& ledger, double rtt_ns, double link, uint64_t duration_ns) {
    auto tx = make_state(true);
    auto rx = make_state(true);
    const uint32_t cost = packet_cost(4004);
    const uint64_t step_ns = 100'000;
    const uint64_t half = static_cast<uint64_t>(rtt_ns / 2);
    std::vector<std::pair<uint64_t, uint64_t>> arriving;  // (when, cost) on the way to the receiver
    std::vector<std::pair<uint64_t, uint64_t>> grants;    // (when, figure) on the way to the sender
    double budget = 0;
    PathRun run;
    for (uint64_t now = 1'000'000'000, end = now + duration_ns; now < end; now += step_ns) {
        for (auto it = grants.begin(); it != grants.end();)
            if (it->first <= now) {
                (void)tx->apply_grant(it->second);
                it = grants.erase(it);
            } else {
                ++it;
            }
        budget = std::min(budget + link * static_cast<double>(step_ns) / 1e9, 4.0 * cost);
        while (budget >= cost && tx->tx_credit_remaining.load() >= cost) {
            tx->tx_credit_remaining -= cost;
            tx->tx_bytes_sent += cost;
            budget -= cost;
            arriving.emplace_back(now + half, cost);
        }
        for (auto it = arriving.begin(); it != arriving.end();)
            if (it->first <= now) {
                rx->rx_received += it->second;
                run.delivered += it->second;
                if (record_consumed(*rx, it->second))
                    if (auto f = take_growing_grant(ledger, rx, now)) grants.emplace_back(now + half, *f);
                it = arriving.erase(it);
            } else {
                ++it;
            }
    }
    run.window = kBase + ledger.growth_of(*rx);
    return run;
}

// The first window leaves at once and arrives as one burst, within a millisecond whatever the round
// trip: that round's rate is a burst's. Measured against it, the first round over the path itself
// looked like a doubling that bought nothing, and the window sat at its start for eight rounds (a
// stream over 50 ms stayed at 64 KiB of credit for most of a second). Nor does the first round after
// a doubling from a held window deliver twice as much: half of it still runs on the old figures.
TEST(CreditGrowth, OverARoundTripTheWindowDoublesEachRoundFromTheFirstBurstOn) {
    for (const double rtt_ns : {20e6, 50e6}) {
        SCOPED_TRACE(rtt_ns);
        CreditLedger ledger;
        ledger.set_socket_room(8u << 20);
        const double link = 100e6;  // 2-5 MB in flight
        const double bdp = link * rtt_ns / 1e9;
        // Ten round trips: from 64 KiB, doubling each round, the window passes the path's product
        // (2 MB: five doublings, 5 MB: seven).
        const PathRun run = run_over_path(ledger, rtt_ns, link, static_cast<uint64_t>(10 * rtt_ns));
        EXPECT_GE(static_cast<double>(run.window), bdp);
        // At most two doublings past it: one whose first round (half old figures) still paid, and the
        // one after, which did not and stays.
        EXPECT_LT(static_cast<double>(run.window), 8 * bdp);
    }
}

// Two streams from one peer share a path of 50 ms and 40 MB/s (2 MB in flight), one queue for both,
// started together; each sender's congestion window has found the path. One sender leaves its
// credit at once; the other paces, raising its rate by at most a quarter per round trip (as a paced
// sender past slow start does), so the bytes of each new credit reach its receiver over the next
// round trips. The first round after each doubling of that stream's receive window then straddles
// two round trips and delivers too little more: taken at its word, the doubling went back, the probe
// eight rounds later went back the same way, and the stream stayed at an eighth of the other's
// window, a quarter of its goodput, for the whole transfer. The round after runs wholly on the
// doubled window and shows what the doubling bought: both windows grow, and the two share the path.
TEST(CreditGrowth, TwoStreamsSharingAPathBothGrowWhenOneSenderPacesItsNewCredit) {
    CreditLedger ledger;
    ledger.set_socket_room(8u << 20);
    const double rtt_ns = 50e6, link = 40e6;
    const uint64_t half = static_cast<uint64_t>(rtt_ns / 2), step_ns = 100'000, each = 32u << 20;
    const uint32_t cost = packet_cost(8104);
    const uint64_t congestion_window = static_cast<uint64_t>(1.25 * link * rtt_ns / 1e9);
    struct Flow {
        bool paced;
        std::shared_ptr<StreamState> tx = make_state(true), rx = make_state(true);
        std::deque<std::pair<uint64_t, uint64_t>> arriving, grants, sent;  // (when, bytes or figure)
        uint64_t sent_last_rtt = 0, delivered = 0;
        double budget = 0;
    };
    Flow flows[2] = {{false}, {true}};
    double queue_free_ns = 0;                            // when the path's one queue has sent what it holds
    std::vector<std::pair<uint64_t, uint64_t>> samples;  // what each had delivered, every 50 ms
    uint64_t now = 1'000'000'000;
    const uint64_t start = now;
    for (; now < start + 20'000'000'000ULL; now += step_ns) {
        if (flows[0].delivered >= each || flows[1].delivered >= each) break;
        if ((now - start) % 50'000'000 == 0) samples.emplace_back(flows[0].delivered, flows[1].delivered);
        for (Flow& f : flows) {
            while (!f.grants.empty() && f.grants.front().first <= now) {
                (void)f.tx->apply_grant(f.grants.front().second);
                f.grants.pop_front();
            }
            while (!f.sent.empty() && f.sent.front().first + static_cast<uint64_t>(rtt_ns) <= now) {
                f.sent_last_rtt -= f.sent.front().second;
                f.sent.pop_front();
            }
            // The paced sender: a quarter more than it sent over the last round trip (at least its
            // starting window's worth), at most two packets ahead.
            const double rate =
                f.paced ? 1.25 * static_cast<double>(std::max<uint64_t>(f.sent_last_rtt, kBase)) * 1e9 / rtt_ns : 1e15;
            f.budget = std::min(f.budget + rate * static_cast<double>(step_ns) / 1e9, f.paced ? 2.0 * cost : 1e15);
            while (f.budget >= cost && f.tx->tx_credit_remaining.load() >= cost &&
                   f.tx->tx_bytes_sent.load() + cost <= f.delivered + congestion_window) {
                f.tx->tx_credit_remaining -= cost;
                f.tx->tx_bytes_sent += cost;
                f.budget -= cost;
                f.sent.emplace_back(now, cost);
                f.sent_last_rtt += cost;
                queue_free_ns = std::max(queue_free_ns, static_cast<double>(now)) + cost * 1e9 / link;
                f.arriving.emplace_back(static_cast<uint64_t>(queue_free_ns) + half, cost);
            }
            while (!f.arriving.empty() && f.arriving.front().first <= now) {
                f.rx->rx_received += f.arriving.front().second;
                f.delivered += f.arriving.front().second;
                if (record_consumed(*f.rx, f.arriving.front().second))
                    if (auto figure = take_growing_grant(ledger, f.rx, now)) f.grants.emplace_back(now + half, *figure);
                f.arriving.pop_front();
            }
        }
    }
    const double elapsed_s = static_cast<double>(now - start) / 1e9;
    const uint64_t windows[2] = {kBase + ledger.growth_of(*flows[0].rx), kBase + ledger.growth_of(*flows[1].rx)};
    SCOPED_TRACE(::testing::Message() << "after " << elapsed_s << " s: delivered " << flows[0].delivered << " and "
                                      << flows[1].delivered << ", windows " << windows[0] << " and " << windows[1]);
    ASSERT_LT(elapsed_s, 3.0);  // 64 MiB at 40 MB/s take 1.7 s
    ASSERT_GE(samples.size(), 8u);
    // Both windows left their start and reached the path's reach, within a doubling of each other.
    EXPECT_GE(std::min(windows[0], windows[1]), 2 * congestion_window);
    EXPECT_GE(2 * windows[1], windows[0]);
    EXPECT_GE(2 * windows[0], windows[1]);
    // Over the last 300 ms before the first was through, the two share the path.
    const auto& last = samples.back();
    const auto& before = samples[samples.size() - 7];
    const double recent[2] = {static_cast<double>(last.first - before.first),
                              static_cast<double>(last.second - before.second)};
    EXPECT_GE(std::min(recent[0], recent[1]), 0.75 * std::max(recent[0], recent[1]));
    // And over the whole transfer the paced one, which had to catch up, took at least two fifths as
    // much as the other.
    EXPECT_GE(static_cast<double>(flows[1].delivered), 0.4 * static_cast<double>(flows[0].delivered));
}

// A stream whose doubling did not pay waits kProbeRounds rounds before it probes again; beside a
// stream of the node with a window four times its own or more (granted within the last second) it
// probes after one round, or it stays small while the other takes the path.
TEST(CreditGrowth, AStreamFarBelowAnotherOfTheNodeProbesAfterOneRound) {
    for (const bool beside : {false, true}) {
        SCOPED_TRACE(beside ? "beside a stream of 16 starting windows" : "alone");
        CreditLedger ledger;
        Receiver other{make_state(true), ledger, 50e6};
        if (beside)
            while (other.window() < uint64_t{16} * kBase) other.consume(other.window());
        // A path that carries a starting window per round trip and no more: no doubling pays.
        Receiver r{make_state(true), ledger, 50e6, kBase * 1e9 / 50e6};
        r.now_ns = other.now_ns;
        // The first measured round doubles, the two rounds after show it bought nothing, and the
        // window goes back.
        while (r.window() == kBase) r.consume(kBase / 4);
        while (r.window() > kBase) r.consume(kBase / 4);
        uint64_t steps = 0;
        while (r.window() == kBase && steps < 100) {
            r.consume(kBase / 4);
            ++steps;
        }
        // Rounds end every two quarters of the window here.
        if (beside) {
            EXPECT_LE(steps, 6u);
        } else {
            EXPECT_GE(steps, 2 * kProbeRounds);
        }
        EXPECT_GT(r.window(), kBase);
    }
}

// Once a window has grown, grants are due an eighth of its growth apart: the sender, which may run
// its own window beyond each figure, is never held back between them, and a 16 MiB transfer takes
// about a hundred grants instead of a thousand.
TEST(CreditGrowth, AGrownWindowIsGrantedAnEighthOfItsGrowthAtATime) {
    CreditLedger ledger;
    Receiver r{make_state(true), ledger};
    while (r.window() < (2u << 20)) r.consume(r.window());
    const uint64_t growth = ledger.growth_of(*r.s);
    ASSERT_EQ(r.s->rx_growth.load(), growth);
    EXPECT_EQ(grown_grant_step(kBase, growth), growth / 8);
    EXPECT_EQ(grown_grant_step(kBase, 0), kBase / 4);
    EXPECT_EQ(grown_grant_step(kBase, kBase / 2), kBase / 4);
    // Consumption a packet at a time, the rounds going on: each grant falls due once an eighth of the
    // growth (as it stood at the grant before) was taken, and up to then the last figure stays at
    // least seven eighths of that growth ahead of the consumer.
    const uint32_t cost = packet_cost(8104);
    uint64_t grants = 0, last_grant = r.s->rx_consumed.load(), growth_then = growth;
    uint64_t least_ahead = UINT64_MAX;  // as a share of 1/1000 of the growth then
    const uint64_t from = last_grant;
    while (r.s->rx_consumed.load() < from + (16u << 20)) {
        r.now_ns += 20'000;
        const bool due = record_consumed(*r.s, cost);
        const uint64_t consumed = r.s->rx_consumed.load();
        least_ahead = std::min(least_ahead, (r.last_figure - consumed) * 1000 / growth_then);
        if (!due) continue;
        EXPECT_GE(consumed - last_grant, grown_grant_step(kBase, growth_then));
        EXPECT_LT(consumed - last_grant, grown_grant_step(kBase, growth_then) + cost);
        auto f = take_growing_grant(ledger, r.s, r.now_ns);
        ASSERT_TRUE(f);
        r.last_figure = *f;
        last_grant = consumed;
        growth_then = ledger.growth_of(*r.s);
        ++grants;
    }
    EXPECT_LE(grants, (16u << 20) / (growth / 8) + 1);
    EXPECT_GE(least_ahead, 870u);
}

// A stream that follows another from the same peer (the chunks of one read) starts from the credit
// the one before it grew to, from its first grant on: the old code regrew each from the starting
// window, a round trip per doubling. Each left window goes to one stream only, for a second, within
// the stream's caps and what the node cap has left; the stream that left it gives its share of the
// node cap back at once.
TEST(CreditGrowth, AStreamFromTheSamePeerStartsFromTheCreditTheLastOneLeft) {
    constexpr uint64_t kPeer = 7;
    auto grown = [](CreditLedger& ledger) {
        Receiver r{make_state(true), ledger, 50e6};
        while (r.window() < (2u << 20)) r.consume(r.window());
        return r;
    };
    {
        CreditLedger ledger;
        Receiver first = grown(ledger);
        const uint64_t growth = ledger.growth_of(*first.s);
        ASSERT_GE(growth, 1u << 20);
        ledger.leave(kPeer, *first.s, first.now_ns);
        EXPECT_EQ(ledger.granted_growth(), 0u);
        EXPECT_EQ(ledger.left_for(kPeer), 1u);
        // Another peer finds nothing; the next stream from this one takes it all.
        EXPECT_EQ(ledger.inherit(kPeer + 1, make_state(true), first.now_ns), 0u);
        auto next = make_state(true);
        EXPECT_EQ(ledger.inherit(kPeer, next, first.now_ns + 1'000'000), growth);
        EXPECT_EQ(ledger.left_for(kPeer), 0u);
        EXPECT_EQ(ledger.granted_growth(), growth);
        // Its grants stay due at the starting window's step until the first one, which carries the
        // growth; a sender whose own window is 256000 bytes is never left waiting for it.
        EXPECT_EQ(next->rx_growth.load(), 0u);
        next->rx_consumed.store(kBase / 4);
        next->rx_received.store(kBase / 4);
        EXPECT_TRUE(grant_due(*next));
        auto figure = take_growing_grant(ledger, next, first.now_ns + 2'000'000);
        ASSERT_TRUE(figure);
        EXPECT_EQ(*figure, kBase / 4 + growth);
        EXPECT_EQ(next->rx_growth.load(), growth);
        // A third stream finds nothing left: it starts from the starting window, as every stream did.
        auto third = make_state(true);
        EXPECT_EQ(ledger.inherit(kPeer, third, first.now_ns + 3'000'000), 0u);
        third->rx_consumed.store(kBase / 4);
        auto plain = take_growing_grant(ledger, third, first.now_ns + 4'000'000);
        ASSERT_TRUE(plain);
        EXPECT_EQ(*plain, kBase / 4);
    }
    {
        // A stream leaves no more than it consumed in all: a doubling it ended before judging was
        // never used, and passed on from stream to stream it would only ratchet up.
        CreditLedger ledger;
        Receiver first = grown(ledger);
        const uint64_t moved = ledger.growth_of(*first.s) / 2;
        first.s->rx_consumed.store(moved);
        ledger.leave(kPeer, *first.s, first.now_ns);
        EXPECT_EQ(ledger.inherit(kPeer, make_state(true), first.now_ns), moved);
    }
    {
        // Nor a doubling whose first round fell short and whose second never came: the window
        // before it is left.
        CreditLedger ledger;
        Receiver first = grown(ledger);
        const uint64_t window = first.window();
        first.consume(window, false);  // a slow producer: half of what the window carries
        ASSERT_EQ(first.window(), window);
        ledger.leave(kPeer, *first.s, first.now_ns);
        EXPECT_EQ(ledger.inherit(kPeer, make_state(true), first.now_ns), window / 2 - kBase);
    }
    {
        // Older than a second, or for a fire-and-forget stream: nothing is taken.
        CreditLedger ledger;
        Receiver first = grown(ledger);
        ledger.leave(kPeer, *first.s, first.now_ns);
        EXPECT_EQ(ledger.inherit(kPeer, make_state(false), first.now_ns), 0u);
        EXPECT_EQ(ledger.inherit(kPeer, make_state(true), first.now_ns + kCreditMemoryAgeNs), 0u);
        EXPECT_EQ(ledger.left_for(kPeer), 0u);
    }
    {
        // Within the node cap: what other streams hold already counts.
        CreditLedger ledger(3u << 20);
        Receiver first = grown(ledger);
        const uint64_t growth = ledger.growth_of(*first.s);
        ledger.leave(kPeer, *first.s, first.now_ns);
        Receiver other = grown(ledger);
        const uint64_t held = ledger.growth_of(*other.s);
        ASSERT_GT(held + growth, ledger.node_cap());
        EXPECT_EQ(ledger.inherit(kPeer, make_state(true), other.now_ns), ledger.node_cap() - held);
        EXPECT_EQ(ledger.granted_growth(), ledger.node_cap());
    }
    {
        // At most kCreditMemoryPerPeer windows per peer are kept, the newest first to go.
        CreditLedger ledger;
        std::vector<Receiver> left;
        for (size_t i = 0; i < kCreditMemoryPerPeer + 2; ++i) left.push_back(grown(ledger));
        for (auto& r : left) ledger.leave(kPeer, *r.s, r.now_ns);
        EXPECT_EQ(ledger.left_for(kPeer), kCreditMemoryPerPeer);
        EXPECT_EQ(ledger.granted_growth(), 0u);
    }
}

// The whole loop on stream states: a sender of window `sender` sends 8104-byte packets while its
// credit lasts, the receiver (window `receiver`) consumes each at once and grants when one is due,
// the sender applies it. No heartbeat runs, so a step larger than the sender's window stalls it (a
// sender whose window is under kMaxGrantStep and a packet still waits for heartbeat ticks).
TEST(CreditGrowth, SendersOfAnyWindowKeepSendingWithoutHeartbeats) {
    struct Case {
        uint32_t sender, receiver;
    };
    const Case cases[] = {{65536, 65536}, {256000, 65536}, {256000, 1u << 20}, {65536, 4u << 20}, {32768, 1u << 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::vector<uint32_t>{c.sender, c.receiver}));
        CreditLedger ledger;
        auto tx = make_state(true, c.sender);
        auto rx = make_state(true, c.receiver);
        const uint32_t cost = packet_cost(8104);
        const uint64_t total = uint64_t{16} << 20;
        uint64_t sent = 0, now = 1'000'000'000;
        while (sent < total) {
            if (tx->tx_credit_remaining.load() < cost) break;  // stalled
            tx->tx_credit_remaining -= cost;
            tx->tx_bytes_sent += cost;
            sent += cost;
            now += 10'000;
            rx->rx_received += cost;
            if (record_consumed(*rx, cost))
                if (auto figure = take_growing_grant(ledger, rx, now)) (void)tx->apply_grant(*figure);
        }
        EXPECT_GE(sent, total);
    }
}

TEST(CreditGrowth, AReceiverThatNeverGrowsGrantsItsConsumptionAsBefore) {
    // Without a ledger (or before any round completes) the figure is the consumed count, to the byte.
    auto s = make_state(true);
    CreditLedger ledger;
    s->rx_consumed.store(kBase / 4);
    s->rx_received.store(kBase / 4);
    auto plain = take_grant(*s);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, kBase / 4);
    s->rx_consumed.store(kBase / 2);
    auto grown = take_growing_grant(ledger, s, 1'000'000);
    ASSERT_TRUE(grown);
    EXPECT_EQ(*grown, kBase / 2);
    EXPECT_EQ(s->rx_window.load(), kBase);
}

// One stream's credit loop, as the control and retransmission senders run it, on a scripted clock:
// the receive window grows while the consumer keeps up, shrinks back to the starting window while the
// consumer lags (the figures granted meanwhile repeat the largest one sent), and then the consumer
// takes at once everything the sender could send, and the grant this makes due is lost. Nothing more
// can be consumed, so only the grant's resend gives the sender credit again: it must not be judged
// delivered by the data the sender sent on the figure before it.
TEST(CreditGrowth, AGrantLostAfterTheWindowShrankIsSentAgainUntilTheSenderHasIt) {
    CreditLedger ledger;
    auto rx = make_state(true);
    auto tx = make_state(true);
    const uint32_t cost = packet_cost(8108);  // 8 KiB: a whole number of packets per window
    uint64_t now = 1'000'000'000;
    uint64_t inbound = 0;
    // The sender sends while it has the credit for a packet; the path delivers at once.
    auto send_all = [&] {
        while (tx->tx_credit_remaining.load() >= cost) {
            tx->tx_credit_remaining.fetch_sub(cost);
            tx->tx_bytes_sent.fetch_add(cost);
            rx->rx_received.fetch_add(cost);
            rx->rx_last_data_ns.store(now);
            inbound += cost;
        }
    };
    // The consumer polls up to `most` bytes and counts them consumed; the control sender's pass then
    // takes the grant this made due, which reaches the sender unless `lose`.
    auto consume = [&](uint64_t most, bool lose) {
        const uint64_t polled = std::min(inbound, most / cost * cost);
        inbound -= polled;
        rx->inbound_bytes.store(inbound);
        bool due = false;
        for (uint64_t taken = 0; taken < polled; taken += cost) due = record_consumed(*rx, cost) || due;
        auto figure = due ? take_grant_to_send(rx, &ledger, now) : std::nullopt;
        if (figure && !lose) (void)tx->apply_grant(*figure);
        return figure.has_value();
    };
    // Round trips of 10 ms with the consumer keeping up: the window grows (a few rounds: a window
    // grown further takes longer to shrink back at the lagging consumer's pace).
    for (int rtt = 0; rtt < 3; ++rtt) {
        now += 10'000'000;
        send_all();
        (void)consume(UINT64_MAX, false);
    }
    ASSERT_GE(ledger.growth_of(*rx), 2u * kBase);
    // The consumer lags, a quarter window per round trip: the window shrinks back to the start.
    send_all();
    for (int rtt = 0; rtt < 200 && ledger.growth_of(*rx) > 0; ++rtt) {
        now += 10'000'000;
        (void)consume(kBase / 4, false);
        send_all();
    }
    ASSERT_EQ(ledger.growth_of(*rx), 0u);
    ASSERT_GT(inbound, kBase);
    ASSERT_LT(tx->tx_credit_remaining.load(), cost) << "the sender has sent all its credit allows";
    // Everything is consumed at once; the grant this makes due is lost.
    now += 10'000'000;
    ASSERT_TRUE(consume(UINT64_MAX, true));
    ASSERT_EQ(inbound, 0u);
    const uint64_t stalled_at = tx->tx_bytes_sent.load();
    // The retransmission sender's ticks over the next seconds: the grant goes again.
    for (int tick = 0; tick < 500 && tx->tx_credit_remaining.load() < cost; ++tick) {
        now += 10'000'000;
        if (auto f = grant_resend_due(*rx, now)) (void)tx->apply_grant(*f);
    }
    send_all();
    EXPECT_GT(tx->tx_bytes_sent.load(), stalled_at) << "the sender never got credit again";
}

// Opens the congestion window of a reliable stream as far as its reliable window (a full window sent
// and acknowledged per step: only a window in use grows), leaving nothing in flight.
void open_congestion_window(StreamState& s) {
    std::lock_guard lock(s.mutex);
    auto* r = static_cast<ReliableStream*>(s.reliability.get());
    uint64_t seq = 0;
    for (int round = 0; round < 64 && r->congestion_window() < static_cast<double>(r->window()); ++round) {
        const uint64_t from = seq;
        const auto n = std::min<uint64_t>(static_cast<uint64_t>(r->congestion_window()), r->window());
        for (uint64_t i = 0; i < n; ++i) r->on_send(StreamPacket{seq++, {}, {}, 0x01});
        const SeqRange acked{from, seq};
        r->on_ack_ranges(0, std::span<const SeqRange>(&acked, 1));
    }
}

TEST(CreditHold, ReliableSendersHoldWithinTheStreamAndNodeCaps) {
    // Per stream: at most kStreamCreditCap of largest packets, whatever its window allows.
    auto big = make_state(true, 64u << 20);
    open_congestion_window(*big);
    size_t taken = 0;
    while (taken < 100000 && take_reliable_slot(big, nullptr)) ++taken;
    EXPECT_EQ(taken, kStreamCreditCap / kMaxPacketCost);

    // Per node: beyond the uncounted packets of each stream, all streams share the node cap.
    const uint64_t cap_packets = 64;
    CreditLedger ledger(cap_packets * kMaxPacketCost);
    auto a = make_state(true, 64u << 20);
    auto b = make_state(true, 64u << 20);
    open_congestion_window(*a);
    open_congestion_window(*b);
    uint64_t held = 0;
    for (int i = 0; i < 200; ++i) {
        if (take_reliable_slot(a, &ledger)) ++held;
        if (take_reliable_slot(b, &ledger)) ++held;
    }
    EXPECT_EQ(held, 2 * kUncountedHeldPackets + cap_packets);
    EXPECT_LE(ledger.held_packets(), cap_packets);
    // Room comes back as packets leave flight, and a stream that is gone leaves its room to the others.
    EXPECT_FALSE(take_reliable_slot(b, &ledger));
    give_back_reliable_slot(*a);
    EXPECT_TRUE(take_reliable_slot(b, &ledger));
    EXPECT_FALSE(take_reliable_slot(b, &ledger));
    a.reset();
    EXPECT_TRUE(take_reliable_slot(b, &ledger));
}

}  // namespace
}  // namespace qel::zere::streams
