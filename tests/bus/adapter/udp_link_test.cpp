// The encrypted UDP bus adapter on loopback: an adapter without a peer (idle, unanswered, a wrong PSK,
// the handshake limit), and two linked adapters (batches both ways, streams and polls, positions,
// many packets, a full device queue, an event no packet can carry, a peer that falls silent).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>

#include "bus/adapter/qel/packing.hpp"
#include "support/send_faults.hpp"
#include "udp_link.hpp"

// Sends of data packets (datagrams over 1000 bytes: heartbeats stay clear of it) to one loopback port
// can be made to fail (support/send_faults.hpp).

namespace qel::bus::udp_test {

// ---- the adapter without a peer ----

TEST_F(UdpLink, IdleAdapterRefusesBatchesAndShutsDownQuietly) {
    auto a = make(initiator_config());
    auto r = run(a->on_batch(batch_of(0, {"x"})));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "connection error: not connected");
    EXPECT_TRUE(run(a->flush()));
    EXPECT_FALSE(run(a->is_healthy()));
    auto page = run(a->poll_shard(0, std::nullopt, 10));
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->events.empty());
    EXPECT_FALSE(page->next_id);
    EXPECT_FALSE(page->has_more);
    EXPECT_TRUE(run(a->shutdown()));
    EXPECT_TRUE(run(a->shutdown()));
    EXPECT_TRUE(run(a->flush()));
}

TEST_F(UdpLink, UnansweredResponderTimesOutAfterItsAttempts) {
    auto p = pair_config();
    p.responder.handshake_timeout = Duration::from_millis(150);
    p.responder.handshake_retries = 2;
    auto a = make(std::move(p.responder));
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run(a->init());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "connection error: handshake timeout");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);  // two attempts and 100 ms between them
    EXPECT_TRUE(a->local_addr());                             // left bound
    EXPECT_EQ(run(a->on_batch(batch_of(0, {"x"}))).error().to_string(), "connection error: not connected");
}

TEST_F(UdpLink, WrongPskFailsTheHandshake) {
    auto p = pair_config();
    p.initiator.psk = random_key();
    for (auto* c : {&p.responder, &p.initiator}) c->handshake_retries = 1;
    // The initiator gives up after one unanswered second. The responder passes over the message it
    // cannot decrypt and waits out its time-out, then reports that message's failure; the two seconds
    // more than the initiator's cover an initiator that a loaded machine starts late (a responder that
    // heard nothing would read "handshake timeout").
    p.initiator.handshake_timeout = Duration::from_millis(1000);
    p.responder.handshake_timeout = Duration::from_millis(3000);
    auto responder = make(std::move(p.responder));
    auto initiator = make(std::move(p.initiator));
    auto [r, i] = init_both(responder, initiator);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AdapterError::Kind::Connection);
    EXPECT_EQ(r.error().to_string(), "connection error: read_message failed: decrypt failed");
    ASSERT_FALSE(i);
    EXPECT_EQ(i.error().to_string(), "connection error: handshake timeout");
}

TEST_F(UdpLink, SixthHandshakeMessageFromOneSourceIsDropped) {
    auto p = pair_config();
    p.responder.handshake_retries = 1;
    p.responder.handshake_timeout = Duration::from_millis(300);
    auto responder = make(p.responder);
    auto initiator_addr = SocketAddr::loopback_v4(free_port());
    // The initiator's source has already had its five messages in the current window. They are counted
    // in a window that begins a minute from now, which the handshake below falls in however long a busy
    // machine delays it (a window begun now would be over after one second).
    const auto window = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(responder->handshake_limiter().admit(initiator_addr, window));
    p.initiator.bind_addr = initiator_addr.to_string();
    p.initiator.handshake_retries = 1;
    p.initiator.handshake_timeout = Duration::from_millis(300);
    auto initiator = make(p.initiator);
    auto [r, i] = init_both(responder, initiator);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "connection error: handshake timeout");
    ASSERT_FALSE(i);
    EXPECT_EQ(responder->counters().handshakes_limited, 1u);
}

// ---- linked adapters ----

TEST_F(UdpLink, CarriesBatchesBothWaysInOrder) {
    auto [responder, initiator] = linked(pair_config());
    EXPECT_TRUE(run(initiator->is_healthy()));
    EXPECT_TRUE(run(responder->is_healthy()));
    EXPECT_TRUE(run(initiator->init()));  // a second init changes nothing

    ASSERT_TRUE(run(initiator->on_batch(batch_of(3, {"a", "b", "c"}))));
    ASSERT_TRUE(run(initiator->on_batch(batch_of(3, {"d"}))));
    ASSERT_TRUE(run(responder->on_batch(batch_of(0, {"pong"}))));
    ASSERT_TRUE(run(responder->on_batch(batch_of(0, {}))));  // nothing sent, still success

    auto got = collect(*responder, 0, 4);  // one inbound shard: everything lands in shard 0
    ASSERT_EQ(texts_of(got), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(got[0].id, "0:0");
    EXPECT_EQ(got[2].id, "0:2");
    EXPECT_EQ(got[3].id, "1:0");  // the second batch of stream 3 continues its sequence
    EXPECT_EQ(got[3].insertion_ts, 1u);
    EXPECT_EQ(got[3].shard_id, 0u);
    EXPECT_FALSE(got[3].dedup_id);
    auto back = collect(*initiator, 0, 1);
    ASSERT_EQ(texts_of(back), (std::vector<std::string>{"pong"}));
    EXPECT_EQ(responder->counters().packets_sent, 1u);
}

TEST_F(UdpLink, StreamsPickInboundShardsAndPollsConsume) {
    auto p = pair_config();
    p.responder.num_shards = 4;
    auto [responder, initiator] = linked(std::move(p));
    ASSERT_TRUE(run(initiator->on_batch(batch_of(6, {"s6-0", "s6-1", "s6-2"}))));
    ASSERT_TRUE(run(initiator->on_batch(batch_of(4, {"s4"}))));
    ASSERT_EQ(texts_of(collect(*responder, 0, 1)), (std::vector<std::string>{"s4"}));  // 4 % 4

    // Wait until the three events of stream 6 sit in shard 2, then page through them.
    (void)eventually([&] { return responder->counters().events_delivered >= 4; }, 10s);
    auto page = run(responder->poll_shard(2, std::nullopt, 2));
    ASSERT_TRUE(page);
    EXPECT_EQ(texts_of(page->events), (std::vector<std::string>{"s6-0", "s6-1"}));
    EXPECT_EQ(page->next_id, "0:1");
    EXPECT_TRUE(page->has_more);
    page = run(responder->poll_shard(2, std::string("0:1"), 10));
    EXPECT_EQ(texts_of(page->events), (std::vector<std::string>{"s6-2"}));
    EXPECT_FALSE(page->has_more);
    EXPECT_TRUE(run(responder->poll_shard(2, std::nullopt, 10))->events.empty());  // consumed
}

TEST_F(UdpLink, FromIdDiscardsWhatIsNotAfterIt) {
    auto [responder, initiator] = linked(pair_config());
    ASSERT_TRUE(run(initiator->on_batch(batch_of(0, {"0:0", "0:1", "0:2"}))));
    (void)eventually([&] { return responder->counters().events_delivered >= 3; }, 10s);
    auto page = run(responder->poll_shard(0, std::string("0:1"), 10));
    EXPECT_EQ(texts_of(page->events), (std::vector<std::string>{"0:2"}));
    EXPECT_TRUE(run(responder->poll_shard(0, std::nullopt, 10))->events.empty());
}

TEST_F(UdpLink, PollPositionsWithinAndAcrossPackets) {
    // Each case queues three packets of three events ("p<k>e<j>", ids "<base + k>:<j>") and polls once
    // from a position relative to the first of them; whatever the poll leaves is then drained.
    struct Case {
        const char* what;
        std::function<std::optional<std::string>(uint64_t base)> from;
        uint64_t limit;
        std::vector<std::string> expected;
        bool has_more;
    };
    auto at = [](uint64_t packet, const char* index) {
        return [packet, index](uint64_t base) {
            return std::optional<std::string>(fmt::format("{}:{}", base + packet, index));
        };
    };
    const std::vector<Case> cases = {
        // First, while the ids "0:0".."2:2" all have one digit: a position that is not "<n>:<n>"
        // compares as text, event by event ("1:1" and "1:0" sort before "1:1x", "1:2" after it).
        {"text position", at(1, "1x"), 10, {"p1e2", "p2e0", "p2e1", "p2e2"}, false},
        {"no position, page cut inside a packet",
         [](uint64_t) { return std::nullopt; },
         4,
         {"p0e0", "p0e1", "p0e2", "p1e0"},
         true},
        {"position inside the first packet", at(0, "1"), 2, {"p0e2", "p1e0"}, true},
        {"position at a packet's first event", at(1, "0"), 10, {"p1e1", "p1e2", "p2e0", "p2e1", "p2e2"}, false},
        {"position past a packet's last index", at(1, "99"), 10, {"p2e0", "p2e1", "p2e2"}, false},
        {"position at the last event", at(2, "2"), 10, {}, false},
        {"position beyond everything", at(7, "0"), 10, {}, false},
        {"limit of one", at(0, "0"), 1, {"p0e1"}, true},
    };
    auto [responder, initiator] = linked(pair_config());
    uint64_t base = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (int k = 0; k < 3; ++k) {
            std::vector<std::string> texts;
            for (int j = 0; j < 3; ++j) texts.push_back(fmt::format("p{}e{}", k, j));
            ASSERT_TRUE(run(initiator->on_batch(batch_of(0, texts))));
        }
        const uint64_t want = (base + 3) * 3;
        (void)eventually([&] { return responder->counters().events_delivered >= want; }, 10s);
        ASSERT_EQ(responder->counters().events_delivered, want);

        auto page = run(responder->poll_shard(0, c.from(base), c.limit));
        ASSERT_TRUE(page);
        EXPECT_EQ(texts_of(page->events), c.expected);
        EXPECT_EQ(page->has_more, c.has_more);
        if (!page->events.empty()) {
            EXPECT_EQ(page->next_id, page->events.back().id);
        }
        for (size_t i = 0; i < page->events.size(); ++i) {
            const auto& e = page->events[i];
            const auto k = static_cast<uint64_t>(e.raw.as_string_view()[1] - '0');
            EXPECT_EQ(e.id, fmt::format("{}:{}", base + k, e.raw.as_string_view()[3]));
            EXPECT_EQ(e.insertion_ts, base + k);  // the stream's own sequence number
        }
        (void)run(responder->poll_shard(0, std::nullopt, 100));
        EXPECT_TRUE(run(responder->poll_shard(0, std::nullopt, 100))->events.empty());
        base += 3;
    }
}

TEST_F(UdpLink, ManyPacketsArriveWholeAndInOrder) {
    // Bursts of full packets, sealed and sent in groups and read in groups, must enter the queue whole
    // and exactly in the order they were sent. Each burst (about 20 packets) waits for the one before
    // it, so that a small default socket buffer loses nothing.
    auto [responder, initiator] = linked(pair_config());
    constexpr int kBursts = 12, kPerBurst = 2500, kEvents = kBursts * kPerBurst;
    auto text = [](int i) { return fmt::format("{:060}", i); };
    for (int b = 0; b < kBursts; ++b) {
        auto batch = std::make_shared<EventBatch>();
        for (int i = b * kPerBurst; i < (b + 1) * kPerBurst; ++i)
            batch->events.push_back(Event{Bytes::from_string(text(i)), 0, 0});
        auto r = run(initiator->on_batch(batch));
        ASSERT_TRUE(r) << r.error().to_string();
        (void)eventually([&] { return responder->counters().packets_delivered >= initiator->counters().packets_sent; },
                         10s);
    }
    const uint64_t packets = initiator->counters().packets_sent;
    EXPECT_GT(packets, 200u);

    std::vector<StoredEvent> got;
    (void)eventually(
        [&] {
        auto page = run(responder->poll_shard(0, std::nullopt, 4096));
        for (auto& e : page->events) got.push_back(std::move(e));
        return got.size() >= kEvents;
        },
        10s);
    ASSERT_EQ(got.size(), size_t{kEvents});
    for (int i = 0; i < kEvents; ++i) ASSERT_EQ(got[i].raw.as_string_view(), text(i)) << i;
    const auto c = responder->counters();
    EXPECT_EQ(c.packets_delivered, packets);
    EXPECT_EQ(c.events_delivered, uint64_t{kEvents});
    EXPECT_EQ(c.datagrams_dropped, 0u);
}

// A full device queue (ENOBUFS) met partway through a batch, or at its first packet, is waited out:
// the batch succeeds and every event arrives in order. A hard error ends the batch with "send failed"
// at the packet that met it; the packets before it stay sent and arrive.
TEST_F(UdpLink, FullDeviceQueueIsWaitedOutAndHardErrorsEndTheBatch) {
    for (const send_faults::Case c : send_faults::kCases) {
        SCOPED_TRACE(c.error);
        auto p = pair_config();
        const uint16_t to = SocketAddr::parse(p.responder.bind_addr)->port();
        auto [responder, initiator] = linked(std::move(p));
        // Three groups of full packets: more than one system call's worth.
        constexpr int kEvents = 3 * 32 * 8;
        auto text = [](int i) { return fmt::format("{:01000}", i); };
        auto batch = std::make_shared<EventBatch>();
        for (int i = 0; i < kEvents; ++i) batch->events.push_back(Event{Bytes::from_string(text(i)), 0, 0});
        BatchResult sent;
        {
            send_faults::Armed armed({.port = to, .longer_than = 1000}, c.error, c.pass, 3);
            auto r = rt::block_on(*runtime_, initiator->on_batch(batch));
            ASSERT_TRUE(r);
            sent = std::move(*r);
            EXPECT_EQ(send_faults::fail.load(), c.transient ? 0 : 2);  // the faults were met
        }
        const uint64_t packets = initiator->counters().packets_sent;
        if (c.transient) {
            EXPECT_TRUE(sent) << sent.error().to_string();
            EXPECT_EQ(packets, uint64_t{kEvents / 8});
        } else {
            ASSERT_FALSE(sent);
            EXPECT_TRUE(sent.error().to_string().find("send failed") != std::string::npos) << sent.error().to_string();
            EXPECT_GT(packets, 0u);
            EXPECT_LT(packets, uint64_t{kEvents / 8});
        }
        const auto got = collect(*responder, 0, packets * 8);
        ASSERT_EQ(got.size(), packets * 8);
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].raw.as_string_view(), text(static_cast<int>(i))) << i;
        for (auto& a : adapters_) (void)run(a->shutdown());
        adapters_.clear();
    }
}

TEST_F(UdpLink, LeavesOutOnlyAnEventNoPacketCanCarry) {
    auto [responder, initiator] = linked(pair_config());
    // Mended fault: one event above 8104 bytes made on_batch refuse the whole batch as Fatal, so every
    // event of it was lost. Only that event is left out now, and the receipt counts it.
    auto b = batch_of(0, {"before"});
    b->events.push_back(Event{Bytes(std::vector<uint8_t>(kLinkMaxEvent + 1, 'z')), 0, 0});
    b->events.push_back(Event{Bytes::copy_from(std::string_view("after")), 0, 0});
    auto r = run(initiator->on_batch(b));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->events_dropped, 1u);
    EXPECT_EQ(initiator->counters().packets_sent, 2u);  // one packet on each side of the left-out event
    auto got = collect(*responder, 0, 2);
    EXPECT_EQ(texts_of(got), (std::vector<std::string>{"before", "after"}));

    // The largest event that fits travels alone and arrives whole.
    auto max = std::make_shared<EventBatch>();
    max->events.push_back(Event{Bytes(std::vector<uint8_t>(kLinkMaxEvent, 'm')), 0, 0});
    max->events.push_back(Event{Bytes::copy_from(std::string_view("last")), 0, 0});
    auto m = run(initiator->on_batch(max));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->events_dropped, 0u);
    got = collect(*responder, 0, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].raw.size(), kLinkMaxEvent);
    EXPECT_EQ(got[1].raw.as_string_view(), "last");
}

TEST_F(UdpLink, ReportsUnhealthyOnceThePeerFallsSilent) {
    auto p = pair_config();
    for (auto* c : {&p.responder, &p.initiator}) {
        c->heartbeat_interval = Duration::from_millis(20);
        c->session_timeout = Duration::from_millis(300);
    }
    auto [responder, initiator] = linked(std::move(p));
    // Heartbeats keep both sides healthy past the session time-out.
    ASSERT_TRUE(nothing_within(
        600ms, [&] { return !run(responder->is_healthy()); }, 20ms));
    EXPECT_GT(responder->counters().heartbeats_accepted, 5u);

    // The silence starts when the initiator stops its heartbeats, during its shutdown, not when the
    // shutdown has returned (on a busy machine that can be a good part of the time-out later).
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(run(initiator->shutdown()));
    (void)wait_until([&] { return !run(responder->is_healthy()); }, 10s, 10ms);
    EXPECT_FALSE(run(responder->is_healthy()));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
    // Dropped for good: new packets do not bring the session back.
    ASSERT_TRUE(run(responder->on_batch(batch_of(0, {"still sent"}))));
    EXPECT_FALSE(run(responder->is_healthy()));
}

}  // namespace qel::bus::udp_test
