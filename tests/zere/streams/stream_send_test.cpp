// Streams: the table (first open wins, ordinals, limit sweep, recently closed, stats JSON), packing
// of batches, and sends on loopback to a raw peer socket that opens the packets with the mirrored
// session: credit back-pressure, oversize events refused before anything leaves, reliable batches
// waiting for window room instead of evicting, concurrent senders, a retry's back-off that only room on
// its own stream ends early, and send_blocking's end at the call deadline.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "base/random.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/peers/install.hpp"
#include "zere/streams/send.hpp"
#include "zere/wire/stream_table.hpp"

#include "support/wait.hpp"
#include "zere/support/loopback_socket.hpp"

namespace qel::zere::streams {
namespace {

using namespace std::chrono_literals;

Bytes event_of(size_t n, uint8_t fill = 0xAB) { return Bytes(std::vector<uint8_t>(n, fill)); }

TEST(StreamTableEdges, OpenRulesAndStats) {
    auto clock = std::make_shared<rt::ManualClock>();
    StreamTable t(clock);
    auto a = t.open(5, StreamConfig{1000, 3, true, false});
    auto again = t.open(5, StreamConfig{9000, 9, false, false});
    EXPECT_EQ(a, again);
    EXPECT_EQ(a->ordinal, 1u);
    EXPECT_EQ(a->tx_window, 1000u);
    EXPECT_EQ(a->fairness_weight, 3);
    EXPECT_TRUE(a->reliable);

    auto zero = t.open(6, StreamConfig{0, 0, true, false});
    EXPECT_EQ(zero->ordinal, 2u);
    EXPECT_EQ(zero->fairness_weight, 1);
    EXPECT_EQ(zero->tx_credit_remaining.load(), 0u);
    EXPECT_EQ(static_cast<ReliableStream&>(*zero->reliability).window(), 32u);

    EXPECT_EQ(t.get_or_create_default(7)->ordinal, 0u);
    EXPECT_EQ(t.get_or_create_default(7)->tx_window, kDefaultStreamWindow);

    // Open, close, open: a new incarnation; the close is remembered for 2 s exactly.
    EXPECT_TRUE(t.close(5));
    EXPECT_FALSE(t.close(5));
    EXPECT_GT(t.open(5, StreamConfig{})->ordinal, a->ordinal);
    EXPECT_TRUE(t.recently_closed(5));
    clock->advance(1900ms);
    t.sweep(UINT64_MAX, 100);
    EXPECT_TRUE(t.recently_closed(5));
    clock->advance(100ms);
    EXPECT_FALSE(t.recently_closed(5));
    t.sweep(UINT64_MAX, 100);
    EXPECT_FALSE(t.recently_closed(5));

    EXPECT_EQ(stream_stats_json(std::nullopt), "null");
    EXPECT_EQ(stream_stats_json(StreamStats::of(*t.get(6))),
              "{\"tx_seq\":0,\"rx_seq\":0,\"inbound_pending\":0,\"last_activity_ns\":1767225600000000000,"
              "\"active\":true,\"backpressure_events\":0,\"tx_credit_remaining\":0,\"tx_window\":0,"
              "\"credit_grants_received\":0,\"credit_grants_sent\":0}");
}

TEST(StreamTableEdges, SweepLimitAndIdle) {
    auto clock = std::make_shared<rt::ManualClock>();
    StreamTable t(clock);
    for (uint64_t id = 1; id <= 3; ++id) {
        t.open(id, StreamConfig{});
        clock->advance(1ms);
    }
    t.get(1)->touch(clock->wall_ns());  // 2 is now the least recently active
    t.open(4, StreamConfig{});
    t.sweep(UINT64_MAX, 3);
    EXPECT_EQ(t.size(), 3u);
    EXPECT_EQ(t.get(2), nullptr);
    EXPECT_TRUE(t.recently_closed(2));

    // Idle strictly above the time-out.
    clock->advance(10ms);
    t.get(4)->touch(clock->wall_ns());
    const uint64_t age3 = clock->wall_ns() - t.get(3)->last_activity_ns.load();
    t.sweep(age3, 100);
    EXPECT_NE(t.get(3), nullptr);
    t.sweep(age3 - 1, 100);
    EXPECT_EQ(t.get(3), nullptr);
    EXPECT_NE(t.get(4), nullptr);
}

TEST(StreamTableEdges, GrantsAndRelease) {
    StreamTable t;
    auto s = t.open(1, StreamConfig{1000, 1, false, false});
    s->tx_credit_remaining = 200;
    s->tx_bytes_sent = 800;
    EXPECT_EQ(s->apply_grant(500), 500u);
    EXPECT_EQ(s->tx_credit_remaining.load(), 700u);
    EXPECT_EQ(s->apply_grant(400), 0u);  // below what was acknowledged: nothing
    // A figure beyond what was sent (a grown receive window): the window beyond the figure.
    EXPECT_EQ(s->apply_grant(5000), 4500u);
    EXPECT_EQ(s->tx_credit_remaining.load(), 5200u);
    // However far a receiver claims, the sender runs at most kGrantAheadCap beyond what it sent.
    EXPECT_EQ(s->apply_grant(UINT64_MAX), 800 + kGrantAheadCap - 5000);
    EXPECT_EQ(s->tx_credit_remaining.load(), 1000u + kGrantAheadCap);
    EXPECT_EQ(s->credit_grants_received.load(), 4u);
}

// A reliable stream's resend timer and give-up silence run on the node clock: a manual clock that
// stands still resends nothing however long the test takes, and moving it past the timeout resends.
TEST(StreamTableEdges, ReliableTimersRunOnTheNodeClock) {
    auto clock = std::make_shared<rt::ManualClock>();
    StreamTable t(clock);
    auto s = t.open(1, StreamConfig{65536, 1, true, false});
    std::lock_guard lock(s->mutex);
    s->reliability->on_send(StreamPacket{0, {}, {Bytes::copy_from(std::vector<uint8_t>{1})}, kFlagReliable});
    std::this_thread::sleep_for(std::chrono::milliseconds(120));  // past the 50 ms first timeout, in real time
    EXPECT_TRUE(s->reliability->on_tick().empty());
    clock->advance(std::chrono::milliseconds(51));
    EXPECT_EQ(s->reliability->on_tick().size(), 1u);
    clock->advance(std::chrono::seconds(11));  // the give-up silence, on the node clock
    EXPECT_TRUE(s->reliability->on_tick().empty());
    EXPECT_TRUE(s->reliability->take_gave_up());
}

TEST(PackEvents, Boundaries) {
    struct Case {
        std::vector<size_t> sizes;
        std::optional<std::vector<size_t>> packets;  // events per packet; none: refused
        size_t room = kMaxPayload;                   // the path's room per packet
    };
    const std::vector<Case> cases = {
        {{}, std::vector<size_t>{}},
        {{4050, 4050}, std::vector<size_t>{2}},     // 8108 payload bytes: one packet
        {{4050, 4051}, std::vector<size_t>{1, 1}},  // one more byte: two
        {{8104}, std::vector<size_t>{1}},           // the largest event
        {{8105}, std::nullopt},                     // no packet can carry it
        {{10, 8105, 10}, std::nullopt},             // refused as a whole
        {{1000, 1000, 1000, 6000}, std::vector<size_t>{3, 1}},
        // A path of less room: packets stay within it; an event larger alone still goes, on its own.
        {{683, 683}, std::vector<size_t>{2}, 1374},
        {{683, 684}, std::vector<size_t>{1, 1}, 1374},
        {{100, 8000, 100, 100}, std::vector<size_t>{1, 1, 2}, 1374},
        {{4050, 4050}, std::vector<size_t>{2}, 20000},  // never beyond the largest payload
    };
    for (const auto& c : cases) {
        std::vector<Bytes> ev;
        for (size_t n : c.sizes) ev.push_back(event_of(n));
        auto got = pack_events(ev, c.room);
        ASSERT_EQ(got.has_value(), c.packets.has_value());
        if (!got) continue;
        std::vector<size_t> counts;
        for (const auto& p : *got) {
            counts.push_back(p.end - p.begin);
            EXPECT_LT(p.payload_len, kMaxPayload + 1);
            if (p.end - p.begin > 1) {
                EXPECT_LE(p.payload_len, c.room);
            }
        }
        EXPECT_EQ(counts, *c.packets);
    }
}

// A loopback socket standing for the peer, with room for a whole window of packets; it opens what it
// receives with the mirrored session.
struct RawPeer : test::LoopbackSocket {
    RawPeer() : LoopbackSocket(0, 8 << 20) {}
};

class StreamSendTest : public ::testing::Test {
protected:
    static constexpr uint64_t kPeer = 0x42;

    void SetUp() override {
        rt::RuntimeOptions o;
        o.worker_threads = 2;
        rt_ = *rt::Runtime::create(o);
        TransportSettings s;
        s.bind_addr = SocketAddr::loopback_v4(0);
        ctx_.transport = *Transport::bind(rt_->handle(), s);
        ctx_.peers = peers::build_peers(1, std::make_shared<RoutingTable>());
        ctx_.partitioned = partitioned_;
        ctx_.clock = rt::system_node_clock();
        std::array<uint8_t, 32> h, k1, k2, rs{};
        random_bytes(h);
        random_bytes(k1);
        random_bytes(k2);
        peers::InstallContext install;
        install.peers = ctx_.peers;
        peers::install_peer_session(install, kPeer, peers::DirectPath{peer_.addr},
                                    crypto::derive_session_keys(true, h, k1, k2, rs));
        peer_end_ = Session::create(crypto::derive_session_keys(false, h, k1, k2, rs));
    }
    void TearDown() override { rt_->shutdown(); }

    Result<void, StreamSendError> send(const StreamHandle& hd, std::vector<Bytes> ev) {
        return *rt::block_on(*rt_, send_on_stream(ctx_, hd, std::move(ev)));
    }
    StreamHandle open(uint64_t id, StreamConfig c) { return *open_stream(ctx_, kPeer, id, c, 4096); }
    std::shared_ptr<StreamState> state(uint64_t id) { return peer_session(ctx_, kPeer)->streams().get(id); }

    // The next packet the peer receives, opened.
    // A packet the test expects waits up to the kit's bound; one it expects not to see gets a window.
    std::optional<OpenedPacket> next_packet(std::chrono::milliseconds wait = qel::test::kEventuallyBound) {
        auto d = peer_.recv(wait);
        if (!d) return std::nullopt;
        auto p = QelHeader::parse(*d, ctx_.transport->local_addr());
        if (!p) return std::nullopt;
        return peer_end_->accept_packet(*p);
    }

    std::shared_ptr<rt::Runtime> rt_;
    std::shared_ptr<PartitionSet> partitioned_ = std::make_shared<PartitionSet>();
    StreamSendContext ctx_;
    RawPeer peer_;
    std::shared_ptr<Session> peer_end_;
};

TEST_F(StreamSendTest, BatchArrivesInPacketsWithSequences) {
    auto hd = open(9, StreamConfig{});
    std::vector<Bytes> ev = {event_of(4050, 1), event_of(4050, 2), event_of(10, 3)};
    ASSERT_TRUE(send(hd, ev));
    auto p0 = next_packet();
    auto p1 = next_packet();
    ASSERT_TRUE(p0 && p1);
    EXPECT_EQ(p0->header.stream_id(), 9u);
    EXPECT_EQ(p0->header.sequence(), 0u);
    EXPECT_EQ(p1->header.sequence(), 1u);
    ASSERT_EQ(p0->events.size(), 2u);
    ASSERT_EQ(p1->events.size(), 1u);
    EXPECT_EQ(p1->events[0].to_vector(), ev[2].to_vector());
    auto st = *stream_stats(ctx_, kPeer, 9);
    EXPECT_EQ(st.tx_seq, 2u);
    EXPECT_EQ(st.tx_credit_remaining, 65536u - (8108 + 84) - (14 + 84));
    EXPECT_TRUE(send(hd, {}));  // empty batch: ok, nothing sent
    EXPECT_EQ(stream_stats(ctx_, kPeer, 9)->tx_seq, 2u);
}

TEST_F(StreamSendTest, OversizeEventRefusedBeforeAnythingLeaves) {
    auto hd = open(9, StreamConfig{});
    auto r = send(hd, {event_of(100), event_of(8105), event_of(100)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StreamSendError::Kind::Transport);
    EXPECT_TRUE(r.error().message.starts_with(kEventTooLarge)) << r.error().message;
    EXPECT_FALSE(next_packet(100ms));
    EXPECT_EQ(state(9)->tx_seq.load(), 0u);
    EXPECT_EQ(state(9)->tx_credit_remaining.load(), 65536u);
}

TEST_F(StreamSendTest, FailureTable) {
    // Unknown peer, unknown stream, closed and reopened stream: NotConnected.
    auto hd = open(9, StreamConfig{});
    StreamHandle stranger = hd;
    stranger.peer_node_id = 0x99;
    EXPECT_EQ(send(stranger, {event_of(1)}).error().kind, StreamSendError::Kind::NotConnected);
    StreamHandle other = hd;
    other.stream_id = 10;
    EXPECT_EQ(send(other, {event_of(1)}).error().kind, StreamSendError::Kind::NotConnected);
    close_stream(ctx_, kPeer, 9);
    auto again = open(9, StreamConfig{});
    EXPECT_EQ(send(hd, {event_of(1)}).error().kind, StreamSendError::Kind::NotConnected);
    EXPECT_TRUE(send(again, {event_of(1)}));
    EXPECT_TRUE(next_packet());
    EXPECT_EQ(open_stream(ctx_, 0xabc, 1, StreamConfig{}, 10).error().message,
              "open_stream: no session for peer 0xabc");
    EXPECT_FALSE(stream_stats(ctx_, kPeer, 77));

    // A window below one packet's cost: back-pressure on every attempt, counted.
    auto tight = open(11, StreamConfig{50, 1, false, false});
    EXPECT_EQ(send(tight, {event_of(1)}).error().kind, StreamSendError::Kind::Backpressure);
    EXPECT_EQ(send(tight, {event_of(1)}).error().kind, StreamSendError::Kind::Backpressure);
    EXPECT_EQ(state(11)->backpressure_events.load(), 2u);
    EXPECT_EQ(state(11)->tx_seq.load(), 0u);

    // Window 0: never back-pressured for credit.
    auto open_ended = open(12, StreamConfig{0, 1, false, false});
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(send(open_ended, {event_of(8104)}));
    EXPECT_EQ(state(12)->backpressure_events.load(), 0u);

    // Partitioned: ok, nothing sent, nothing charged.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(next_packet());
    partitioned_->insert(peer_.addr);
    EXPECT_TRUE(send(tight, {event_of(1)}));
    EXPECT_EQ(state(11)->backpressure_events.load(), 2u);
    EXPECT_FALSE(next_packet(100ms));
}

TEST_F(StreamSendTest, RetryBacksOffOnTheClock) {
    auto clock = std::make_shared<rt::ManualClock>();
    ctx_.clock = clock;
    auto tight = open(11, StreamConfig{50, 1, false, false});
    auto done = std::make_shared<std::atomic<int>>(0);
    auto ctx = ctx_;
    auto task = [](StreamSendContext c, StreamHandle h, std::shared_ptr<std::atomic<int>> d) -> rt::Task<void> {
        std::vector<Bytes> ev;
        ev.push_back(Bytes(std::vector<uint8_t>(1, 1)));
        auto r = co_await send_with_retry(c, h, std::move(ev), 1);
        d->store(!r && r.error().kind == StreamSendError::Kind::Backpressure ? 1 : 2);
    };
    rt::spawn(rt_->handle(), task(ctx, tight, done)).detach();
    // Two attempts, each followed by a sleep: 5 ms, then 10 ms (the last one included).
    ASSERT_TRUE(clock->wait_for_sleepers(1, qel::test::kEventuallyBound));
    clock->advance(5ms);
    ASSERT_TRUE(qel::test::eventually([&] { return state(11)->backpressure_events.load() >= 2; }));
    ASSERT_TRUE(clock->wait_for_sleepers(1, qel::test::kEventuallyBound));
    EXPECT_EQ(done->load(), 0);
    clock->advance(9ms);
    EXPECT_EQ(done->load(), 0);
    clock->advance(1ms);
    ASSERT_TRUE(qel::test::eventually([&] { return done->load() != 0; }));
    EXPECT_EQ(done->load(), 1);
    EXPECT_EQ(state(11)->backpressure_events.load(), 2u);
}

TEST_F(StreamSendTest, ReliableBatchWaitsForWindowInsteadOfEvicting) {
    auto clock = std::make_shared<rt::ManualClock>();
    ctx_.clock = clock;
    // Window 0: no credit, a reliable window of 32 packets; the batch needs 40.
    auto hd = open(3, StreamConfig{0, 1, true, false});
    std::vector<Bytes> ev;
    for (int i = 0; i < 40; ++i) ev.push_back(event_of(8104, static_cast<uint8_t>(i)));
    auto done = std::make_shared<std::atomic<int>>(0);
    auto task = [](StreamSendContext c, StreamHandle h, std::vector<Bytes> e,
                   std::shared_ptr<std::atomic<int>> d) -> rt::Task<void> {
        auto r = co_await send_on_stream(c, h, std::move(e));
        d->store(r ? 1 : 2);
    };
    rt::spawn(rt_->handle(), task(ctx_, hd, ev, done)).detach();

    std::set<uint64_t> seen;
    for (int i = 0; i < 32; ++i) {
        auto p = next_packet();
        ASSERT_TRUE(p);
        EXPECT_TRUE(p->header.flags() & kFlagReliable);
        seen.insert(p->header.sequence());
    }
    ASSERT_TRUE(clock->wait_for_sleepers(1, qel::test::kEventuallyBound));  // waiting for room, nothing evicted
    EXPECT_FALSE(next_packet(50ms));
    auto s = state(3);
    auto& mode = static_cast<ReliableStream&>(*s->reliability);
    {
        std::lock_guard lock(s->mutex);
        EXPECT_EQ(mode.in_flight_count(), 32u);
        mode.on_cumulative_ack(8);  // sequences 0..7 acknowledged
    }
    clock->advance(5ms);
    while (seen.size() < 40) {
        auto p = next_packet();
        ASSERT_TRUE(p);
        seen.insert(p->header.sequence());
    }
    ASSERT_TRUE(qel::test::eventually([&] { return done->load() != 0; }));
    EXPECT_EQ(done->load(), 1);
    EXPECT_EQ(seen.size(), 40u);
    EXPECT_EQ(*seen.rbegin(), 39u);
    std::lock_guard lock(s->mutex);
    EXPECT_EQ(mode.in_flight_evictions(), 0u);
    EXPECT_EQ(mode.in_flight_count(), 32u);
}

TEST_F(StreamSendTest, ReliablePacketIsKeptAsItsFrameAndResentFromIt) {
    auto hd = open(5, StreamConfig{0, 1, true, false});
    std::vector<Bytes> ev;
    for (int i = 0; i < 100; ++i) ev.push_back(event_of(64, static_cast<uint8_t>(i)));
    ASSERT_TRUE(send(hd, ev));
    auto first = next_packet();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->events.size(), 100u);

    // In flight as one framed payload, holding none of the caller's events; the peer's report of it
    // as missing resends it sealed from that frame, under a fresh counter.
    auto s = state(5);
    std::vector<StreamPacket> again;
    {
        std::lock_guard lock(s->mutex);
        again = s->reliability->on_loss_report(0, 0);
    }
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(again[0].events.empty());
    EXPECT_EQ(again[0].event_count(), 100u);
    EXPECT_EQ(again[0].framed.size(), 100u * (4 + 64));
    auto sent =
        rt::block_on(*rt_, send_stream_packet(ctx_.transport, peer_session(ctx_, kPeer), peer_.addr, 5, again[0]));
    ASSERT_TRUE(sent && *sent);
    auto resent = next_packet();  // opens: its counter passed the peer's replay window
    ASSERT_TRUE(resent);
    EXPECT_EQ(resent->header.sequence(), 0u);
    EXPECT_GT(resent->header.counter(), first->header.counter());
    EXPECT_TRUE(resent->header.flags() & kFlagReliable);
    ASSERT_EQ(resent->events.size(), 100u);
    for (size_t i = 0; i < ev.size(); ++i) EXPECT_EQ(resent->events[i].to_vector(), ev[i].to_vector()) << i;

    // A packet of a few events keeps references to them instead, and resends them just the same.
    const std::vector<Bytes> few = {event_of(10, 1), event_of(20, 2)};
    ASSERT_TRUE(send(hd, few));
    ASSERT_TRUE(next_packet());
    {
        std::lock_guard lock(s->mutex);
        again = s->reliability->on_loss_report(1, 0);
    }
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(again[0].framed.empty());
    EXPECT_EQ(again[0].event_count(), 2u);
    sent = rt::block_on(*rt_, send_stream_packet(ctx_.transport, peer_session(ctx_, kPeer), peer_.addr, 5, again[0]));
    ASSERT_TRUE(sent && *sent);
    resent = next_packet();
    ASSERT_TRUE(resent);
    EXPECT_EQ(resent->header.sequence(), 1u);
    ASSERT_EQ(resent->events.size(), 2u);
    EXPECT_EQ(resent->events[1].to_vector(), few[1].to_vector());
}

TEST_F(StreamSendTest, CreditWaitStallsAfterThirtySeconds) {
    auto clock = std::make_shared<rt::ManualClock>();
    ctx_.clock = clock;
    // Credit for exactly one full packet: the second packet of the batch waits, then gives up.
    auto hd = open(4, StreamConfig{8108 + 84, 1, false, false});
    auto result = std::make_shared<std::optional<Result<void, StreamSendError>>>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto task = [](StreamSendContext c, StreamHandle h, auto res, auto d) -> rt::Task<void> {
        std::vector<Bytes> ev;
        ev.push_back(Bytes(std::vector<uint8_t>(8104, 1)));
        ev.push_back(Bytes(std::vector<uint8_t>(1, 2)));
        *res = co_await send_on_stream(c, h, std::move(ev));
        d->store(true);
    };
    rt::spawn(rt_->handle(), task(ctx_, hd, result, done)).detach();
    ASSERT_TRUE(next_packet());
    // Back-off 5, 10, ..., 160, then 200 ms steps until 30 s have passed.
    // Each step waits for the send to sleep on the clock again (or to end): a slow look is waited
    // out, not counted as a step.
    for (int i = 0; i < 400; ++i) {
        ASSERT_TRUE(qel::test::eventually([&] { return done->load() || clock->sleepers() >= 1; }));
        if (done->load()) break;
        clock->advance(200ms);
    }
    ASSERT_TRUE(qel::test::eventually([&] { return done->load(); }));
    ASSERT_FALSE(**result);
    EXPECT_EQ((*result)->error().message, kCreditStalled);
    // The failure says what of the batch left, so a retry sends only the rest.
    EXPECT_EQ((*result)->error().accepted, 1u);
    EXPECT_EQ((*result)->error().batch, 2u);
    EXPECT_EQ((*result)->error().to_string(),
              std::string(kCreditStalled) + " (1 of the 2 events of this batch were sent)");
    EXPECT_EQ(state(4)->tx_seq.load(), 1u);
    EXPECT_EQ(state(4)->tx_credit_remaining.load(), 0u);
}

// A refused retry sleeps out its back-off unless its own stream gets room for what was refused: the
// session's room notice for a grant on another stream, or for a grant that leaves this stream short of
// the packet, spends no retry (it used to, and a retry budget burnt so in a few milliseconds); the
// grant that makes the room ends the sleep at once, without the clock moving.
TEST_F(StreamSendTest, BackOffEndsOnlyWhenTheStreamHasRoom) {
    auto clock = std::make_shared<rt::ManualClock>();
    ctx_.clock = clock;
    auto full = open(11, StreamConfig{1024, 1, false, false});
    auto other = open(12, StreamConfig{1024, 1, false, false});
    // 900 + 4 + 84 = 988 bytes of credit each: 36 are left on both streams.
    ASSERT_TRUE(send(full, {event_of(900)}));
    ASSERT_TRUE(send(other, {event_of(900)}));
    auto result = std::make_shared<std::optional<Result<void, StreamSendError>>>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto task = [](StreamSendContext c, StreamHandle h, auto res, auto d) -> rt::Task<void> {
        std::vector<Bytes> ev;
        ev.push_back(event_of(900));
        *res = co_await send_with_retry(c, h, std::move(ev), 1);
        d->store(true);
    };
    rt::spawn(rt_->handle(), task(ctx_, full, result, done)).detach();
    ASSERT_TRUE(clock->wait_for_sleepers(1, qel::test::kEventuallyBound));
    ASSERT_EQ(state(11)->backpressure_events.load(), 1u);
    auto session = peer_session(ctx_, kPeer);
    // What the control arm does with a grant that adds credit.
    auto grant = [&](uint64_t id, uint64_t consumed) {
        EXPECT_GT(state(id)->apply_grant(consumed), 0u);
        session->streams().send_room().notify_all();
    };
    grant(12, 988);
    grant(11, 100);  // 136 bytes of credit: still short of the packet
    EXPECT_TRUE(
        qel::test::nothing_within(100ms, [&] { return state(11)->backpressure_events.load() != 1u || done->load(); }));
    EXPECT_EQ(state(11)->backpressure_events.load(), 1u) << "a notice without room spent a retry";
    EXPECT_FALSE(done->load());
    grant(11, 988);
    ASSERT_TRUE(qel::test::eventually([&] { return done->load(); }));
    EXPECT_TRUE(**result) << (*result)->error().to_string();
    EXPECT_EQ(state(11)->backpressure_events.load(), 1u);
    ASSERT_TRUE(next_packet());
    ASSERT_TRUE(next_packet());
    ASSERT_TRUE(next_packet());
}

// send_blocking waits for room no longer than the call deadline of its context: then back-pressure,
// nothing of the batch sent, with a text that names the wait, its bound, the stream and the peer.
TEST_F(StreamSendTest, BlockingSendEndsByTheCallDeadline) {
    auto clock = std::make_shared<rt::ManualClock>();
    ctx_.clock = clock;
    ctx_.call_deadline = 2s;
    auto full = open(11, StreamConfig{1024, 1, false, false});
    ASSERT_TRUE(send(full, {event_of(900)}));
    auto result = std::make_shared<std::optional<Result<void, StreamSendError>>>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto task = [](StreamSendContext c, StreamHandle h, auto res, auto d) -> rt::Task<void> {
        std::vector<Bytes> ev;
        ev.push_back(event_of(900));
        *res = co_await send_blocking(c, h, std::move(ev));
        d->store(true);
    };
    rt::spawn(rt_->handle(), task(ctx_, full, result, done)).detach();
    auto advanced = 0ms;
    while (advanced < 2000ms) {
        ASSERT_TRUE(clock->wait_for_sleepers(1, qel::test::kEventuallyBound))
            << "no back-off at " << advanced.count() << " ms";
        ASSERT_FALSE(done->load()) << "ended before its deadline, at " << advanced.count() << " ms";
        clock->advance(50ms);
        advanced += 50ms;
    }
    ASSERT_TRUE(qel::test::eventually([&] { return done->load(); })) << "still waiting past its deadline";
    ASSERT_FALSE(**result);
    const StreamSendError& e = (*result)->error();
    EXPECT_EQ(e.kind, StreamSendError::Kind::Backpressure);
    EXPECT_EQ(e.accepted, 0u);
    EXPECT_TRUE(e.message.starts_with(kBlockingDeadline)) << e.message;
    EXPECT_NE(e.to_string().find("of 2000 ms (stream 0xb to peer 0x42;"), std::string::npos) << e.to_string();
    EXPECT_EQ(state(11)->tx_seq.load(), 1u);
}

// A batch that fits the window is all or nothing: without credit for all its packets it is refused at
// once with back-pressure, nothing of it sent and no credit or sequence taken; with the credit it all
// goes.
TEST_F(StreamSendTest, BatchWithinTheWindowIsAllOrNothing) {
    auto hd = open(6, StreamConfig{65536, 1, false, false});
    auto s = state(6);
    s->tx_credit_remaining.store(12000);  // room for one full packet, not two
    std::vector<Bytes> two = {event_of(8104, 1), event_of(4000, 2)};
    auto refused = send(hd, two);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, StreamSendError::Kind::Backpressure);
    EXPECT_EQ(refused.error().accepted, 0u);
    EXPECT_FALSE(next_packet(50ms));
    EXPECT_EQ(s->tx_seq.load(), 0u);
    EXPECT_EQ(s->tx_credit_remaining.load(), 12000u);
    EXPECT_EQ(s->tx_bytes_sent.load(), 0u);
    EXPECT_EQ(s->backpressure_events.load(), 1u);

    s->tx_credit_remaining.store(8192 + 4088);  // exactly the batch's cost
    ASSERT_TRUE(send(hd, two));
    EXPECT_TRUE(next_packet());
    EXPECT_TRUE(next_packet());
    EXPECT_EQ(s->tx_seq.load(), 2u);
    EXPECT_EQ(s->tx_credit_remaining.load(), 0u);
    EXPECT_EQ(s->tx_bytes_sent.load(), 8192u + 4088u);
}

TEST_F(StreamSendTest, FourTasksOnOneStreamGiveGapFreeSequences) {
    auto hd = open(5, StreamConfig{0, 1, false, false});
    constexpr int kPerTask = 50;
    std::atomic<int> ok{0};
    auto task = [](StreamSendContext c, StreamHandle h, std::atomic<int>* n) -> rt::Task<void> {
        for (int i = 0; i < kPerTask; ++i) {
            std::vector<Bytes> ev;
            ev.push_back(Bytes(std::vector<uint8_t>(64, 7)));
            auto r = co_await send_on_stream(c, h, std::move(ev));
            if (r) n->fetch_add(1);
        }
    };
    std::vector<rt::JoinHandle<void>> hs;
    for (int t = 0; t < 4; ++t) hs.push_back(rt::spawn(rt_->handle(), task(ctx_, hd, &ok)));
    std::map<uint64_t, int> seen;
    for (int i = 0; i < 4 * kPerTask; ++i) {
        auto p = next_packet();
        ASSERT_TRUE(p);
        ++seen[p->header.sequence()];
    }
    for (auto& h : hs) (void)rt::block_on(*rt_, std::move(h).join());
    EXPECT_EQ(ok.load(), 4 * kPerTask);
    ASSERT_EQ(seen.size(), static_cast<size_t>(4 * kPerTask));
    EXPECT_EQ(seen.begin()->first, 0u);
    EXPECT_EQ(seen.rbegin()->first, static_cast<uint64_t>(4 * kPerTask - 1));
    for (auto& [seq, n] : seen) EXPECT_EQ(n, 1) << seq;
}

}  // namespace
}  // namespace qel::zere::streams
