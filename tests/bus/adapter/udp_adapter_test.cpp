// The encrypted UDP bus adapter's parts on their own: its settings checks, the handshake limiter, the
// receive ordering, packet packing, many datagrams per system call, and event ids. The real links on
// loopback are in udp_link_test.cpp and udp_relay_bus_test.cpp.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <functional>
#include <thread>

#include "bus/adapter/qel/handshake_limiter.hpp"
#include "bus/adapter/qel/inbound_sequence.hpp"
#include "bus/adapter/qel/link_io.hpp"
#include "bus/adapter/qel/packing.hpp"
#include "support/wait.hpp"
#include "udp_link.hpp"

namespace qel::bus::udp_test {

// ---- settings ----

TEST(UdpAdapterConfig, RefusesBrokenSettingsWithTheirTexts) {
    using Role = QelAdapterConfig::Role;
    struct Case {
        const char* what;
        std::function<void(QelAdapterConfig&)> change;
        const char* text;  // empty: accepted
    };
    const std::vector<Case> cases =
        {
            {"responder without keypair", [](auto& c) { c.role = Role::Responder; },
             "responder requires static_keypair"},
            {"initiator without peer key", [](auto& c) { c.peer_static_pubkey.reset(); },
             "initiator requires peer_static_pubkey"},
            {"no shards", [](auto& c) { c.num_shards = 0; }, "num_shards must be > 0"},
            {"empty pool", [](auto& c) { c.packet_pool_size = 0; }, "packet_pool_size must be > 0"},
            {"pool at bound", [](auto& c) { c.packet_pool_size = 16384; }, ""},
            {"pool above bound", [](auto& c) { c.packet_pool_size = 16385; },
             "packet_pool_size 16385 exceeds upper bound 16384"},
            {"no retries", [](auto& c) { c.handshake_retries = 0; }, ""},
            {"too many retries", [](auto& c) { c.handshake_retries = 1025; },
             "handshake_retries 1025 exceeds upper bound 1024"},
            {"zero heartbeat", [](auto& c) { c.heartbeat_interval = {}; }, "heartbeat_interval must be > 0"},
            {"fast heartbeat", [](auto& c) { c.heartbeat_interval = Duration::from_millis(5); },
             "heartbeat_interval 5ms is below the 10ms minimum"},
            {"zero timeout", [](auto& c) { c.session_timeout = {}; }, "session_timeout must be > 0"},
            {"timeout equal to heartbeat",
             [](auto& c) {
        c.heartbeat_interval = Duration::from_millis(10);
        c.session_timeout = Duration::from_millis(10);
             },
             "session_timeout must be > heartbeat_interval"},
            {"timeout just above heartbeat",
             [](auto& c) {
        c.heartbeat_interval = Duration::from_millis(10);
        c.session_timeout = Duration::from_millis(11);
             },
             ""},
                            {"responder with keypair",
                             [](auto& c) {
        c.role = Role::Responder;
        c.peer_static_pubkey.reset();
        c.static_keypair = make_keypair();
                             },
                             ""},
        {"unparsable bind address", [](auto& c) { c.bind_addr = "localhost:1"; },
         "bind_addr: invalid socket address syntax"},
        };
    for (const auto& k : cases) {
        auto c = initiator_config();
        k.change(c);
        auto a = QelAdapter::create(std::move(c));
        if (std::string(k.text).empty()) {
            EXPECT_TRUE(a) << k.what << ": " << (a ? "" : a.error().to_string());
            if (a) {
                EXPECT_EQ((*a)->name(), "qel");
            }
        } else {
            ASSERT_FALSE(a) << k.what;
            EXPECT_EQ(a.error().kind, AdapterError::Kind::Fatal) << k.what;
            EXPECT_EQ(a.error().to_string(), std::string("fatal error: invalid config: ") + k.text) << k.what;
        }
    }
}

// ---- handshake limiter ----

TEST(UdpHandshakeLimiter, FiveMessagesPerSourceAndSecond) {
    using C = HandshakeLimiter::Clock;
    const C::time_point t0{};
    HandshakeLimiter lim(t0);
    const auto a = SocketAddr::loopback_v4(4000), b = SocketAddr::loopback_v4(4001);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(lim.admit(a, t0 + i * 100ms)) << i;
    EXPECT_FALSE(lim.admit(a, t0 + 600ms));   // the sixth within the second
    EXPECT_TRUE(lim.admit(b, t0 + 600ms));    // another source has its own count
    EXPECT_FALSE(lim.admit(a, t0 + 1000ms));  // exactly one second later: still the same window
    EXPECT_TRUE(lim.admit(a, t0 + 1001ms));   // more than a second: a new window
    // A source silent for two windows is pruned.
    EXPECT_TRUE(lim.admit(b, t0 + 5s));
    EXPECT_EQ(lim.tracked(), 1u);
}

// ---- receive ordering ----

TEST(UdpInboundSequence, FireAndForgetDeliversEverything) {
    InboundSequence s(false, 128);
    for (uint64_t q : {5, 5, 1, 0, 900}) EXPECT_TRUE(s.accept(q));
    EXPECT_EQ(s.highest_seen(), 900u);
}

TEST(UdpInboundSequence, ReliableDeliversEachSequenceOnceInAnyOrder) {
    InboundSequence s(true, 128);
    EXPECT_TRUE(s.accept(0));
    EXPECT_FALSE(s.accept(0));
    EXPECT_TRUE(s.accept(2));
    EXPECT_TRUE(s.accept(4));
    EXPECT_TRUE(s.accept(3));  // joins the runs 2 and 4
    EXPECT_EQ(s.runs(), 1u);
    EXPECT_FALSE(s.accept(3));
    EXPECT_TRUE(s.accept(1));  // closes the gap: everything up to 4 is in
    EXPECT_EQ(s.expected(), 5u);
    EXPECT_EQ(s.runs(), 0u);
    EXPECT_EQ(s.refused(), 2u);
    EXPECT_EQ(s.skipped(), 0u);
}

// Mended fault (landed earlier): a reliable stream used to wait for a lost sequence for ever, and since
// this link never resends, every packet more than the reorder window past the hole was dropped (with 7
// lost, 136 and all later packets). Holes are given up instead, and counted as skipped.
TEST(UdpInboundSequence, OneLostPacketDoesNotStallTheStream) {
    InboundSequence s(true, 128);
    for (uint64_t q = 0; q < 7; ++q) ASSERT_TRUE(s.accept(q));
    for (uint64_t q = 8; q <= 135; ++q) ASSERT_TRUE(s.accept(q)) << q;  // within the window of 7
    EXPECT_EQ(s.expected(), 7u);
    // 136 is beyond the window: 7 is given up instead of everything that follows.
    for (uint64_t q = 136; q < 1000; ++q) ASSERT_TRUE(s.accept(q)) << q;
    EXPECT_EQ(s.skipped(), 1u);
    EXPECT_EQ(s.expected(), 1000u);
    EXPECT_FALSE(s.accept(7));  // too late now: refused like any old sequence
}

TEST(UdpInboundSequence, ScatteredLossesNeverRefuseAnArrivingPacket) {
    InboundSequence s(true, 128);
    ASSERT_TRUE(s.accept(0));
    // Every other sequence lost: each arrival opens a new run; the 33rd gives up the oldest hole.
    for (uint64_t q = 2; q <= uint64_t{2} * 40; q += 2) ASSERT_TRUE(s.accept(q)) << q;
    EXPECT_LE(s.runs(), InboundSequence::kMaxRuns);
    EXPECT_EQ(s.refused(), 0u);
    EXPECT_GT(s.skipped(), 0u);
    // A packet inside a hole that is still held is delivered; a given-up one is refused.
    EXPECT_TRUE(s.accept(79));
    EXPECT_FALSE(s.accept(1));
}

// The per-stream gates are filled by what the peer sends, so their number is capped. Every stream a
// bus peer can send on (one per shard id) still gets its gate; a stream beyond the cap is refused and
// counted, and the streams already open keep their state.
TEST(UdpInboundStreams, EveryShardStreamFitsAndStreamsBeyondTheCapAreRefused) {
    InboundStreams streams(true, 128);
    for (uint64_t id = 0; id <= 0xFFFF; ++id) {
        InboundSequence* gate = streams.gate(id);
        ASSERT_NE(gate, nullptr) << id;
        ASSERT_TRUE(gate->accept(0)) << id;
    }
    EXPECT_EQ(streams.size(), InboundStreams::kMaxStreams);
    EXPECT_EQ(streams.refused(), 0u);

    EXPECT_EQ(streams.gate(0x10000), nullptr);
    EXPECT_EQ(streams.gate(UINT64_MAX), nullptr);
    EXPECT_EQ(streams.refused(), 2u);
    EXPECT_EQ(streams.size(), InboundStreams::kMaxStreams);
    // An open stream still delivers once: its gate was neither replaced nor reset.
    ASSERT_NE(streams.gate(7), nullptr);
    EXPECT_FALSE(streams.gate(7)->accept(0));
    EXPECT_TRUE(streams.gate(7)->accept(1));
}

// ---- packing ----

TEST(UdpPacking, FillsPacketsUpToThePayloadBound) {
    auto events = [](size_t n, size_t len) {
        std::vector<Event> v(n);
        for (auto& e : v) e.raw = Bytes(std::vector<uint8_t>(len, 'x'));
        return v;
    };
    auto zero = events(2028, 0);
    auto plan = plan_packets(zero);
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0], (PacketSpan{0, 2027, 8108}));
    EXPECT_EQ(plan[1], (PacketSpan{2027, 1, 4}));

    auto big = events(3, kLinkMaxEvent);
    uint64_t oversized = 0;
    plan = plan_packets(big, &oversized);
    ASSERT_EQ(plan.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(plan[i], (PacketSpan{i, 1, 8108}));
    EXPECT_EQ(oversized, 0u);

    // An event no packet can carry is left out; the events on either side travel in packets of their own.
    auto mixed = events(4, 10);
    mixed[1].raw = Bytes(std::vector<uint8_t>(kLinkMaxEvent + 1, 'y'));
    plan = plan_packets(mixed, &oversized);
    EXPECT_EQ(oversized, 1u);
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0], (PacketSpan{0, 1, 14}));
    EXPECT_EQ(plan[1], (PacketSpan{2, 2, 28}));
    EXPECT_TRUE(plan_packets(std::span<const Event>()).empty());
}

// ---- many datagrams per system call ----

TEST(UdpLinkIo, ReceivesInBulkAndDropsWhatDoesNotFit) {
    platform::SocketOptions opts;
    opts.recv_buffer_bytes = 1 << 20;  // as much as the system grants; small datagrams fit its default too
    auto a = platform::bind_udp(SocketAddr::loopback_v4(0));
    auto b = platform::bind_udp(SocketAddr::loopback_v4(0), opts);
    ASSERT_TRUE(a && b);
    // More than one system call's worth, of varying sizes; datagram 50 is one byte too long for the
    // receiving buffers.
    constexpr size_t kRoom = 100;
    std::vector<Bytes> out;
    for (size_t i = 0; i < 150; ++i) {
        const size_t len = i == 50 ? kRoom + 1 : 1 + (i * 37) % kRoom;
        std::vector<uint8_t> d(len, static_cast<uint8_t>(i));
        out.push_back(Bytes(std::move(d)));
    }
    for (const Bytes& d : out)
        ASSERT_EQ(::sendto(a->fd.get(), d.data(), d.size(), 0, b->local.sockaddr_ptr(), b->local.sockaddr_len()),
                  static_cast<ssize_t>(d.size()));

    qel_link::DatagramBatch batch(kRoom);
    std::vector<Bytes> in;
    std::string failed;
    // The socket does not block: received until all but the oversized one came, or a receive failed.
    qel::test::wait_until(
        [&] {
        auto got = batch.receive(b->fd.get());
        if (!got) {
            failed = got.error().to_string();
            return true;
        }
        EXPECT_LE(*got, qel_link::DatagramBatch::kSlots);
        for (size_t i = 0; i < *got; ++i) {
            EXPECT_EQ(batch.source(i), a->local);
            in.push_back(Bytes::copy_from(batch.datagram(i).span()));  // the view lasts until the next receive
        }
        return in.size() >= out.size() - 1;
        },
        10s, 1ms);
    ASSERT_TRUE(failed.empty()) << failed;
    ASSERT_EQ(in.size(), out.size() - 1);
    for (size_t i = 0, j = 0; i < out.size(); ++i) {
        if (i == 50) continue;
        EXPECT_EQ(in[j++], out[i]) << "datagram " << i;
    }
    EXPECT_EQ(batch.oversized(), 1u);
    auto empty = batch.receive(b->fd.get());
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, 0u);
}

// ---- event ids ----

TEST(UdpEventIds, CompareNumericallyOrAsText) {
    struct Case {
        const char *a, *b;
        int order;
    };
    for (const auto& c : std::vector<Case>{{"10:0", "9:99", 1},
                                           {"5:3", "5:3", 0},
                                           {"5:2", "5:3", -1},
                                           {"+5:3", "5:3", 0},
                                           {"abc", "abd", -1},
                                           {"ab", "abc", -1},
                                           {"9", "10", 1},  // no colon: compared as text
                                           {"1:x", "1:0", 1},
                                           {"18446744073709551616:0", "2:0", -1}}) {
        EXPECT_EQ(compare_event_ids(c.a, c.b), c.order) << c.a << " vs " << c.b;
        EXPECT_EQ(compare_event_ids(c.b, c.a), -c.order) << c.b << " vs " << c.a;
    }
}

}  // namespace qel::bus::udp_test
