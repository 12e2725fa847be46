// The encrypted UDP bus adapter: its settings checks, the handshake limiter, the receive ordering,
// packet packing, event ids, and real links on loopback (adapter to adapter, through a lossy relay,
// and bus to bus).

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "base/random.hpp"
#include "bus/adapter/qel/handshake_limiter.hpp"
#include "bus/adapter/qel/inbound_sequence.hpp"
#include "bus/adapter/qel/link_io.hpp"
#include "bus/adapter/qel/packing.hpp"
#include "bus/adapter/qel/qel_adapter.hpp"
#include "bus/event_bus.hpp"
#include "crypto/noise.hpp"
#include "platform/net.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "support/send_faults.hpp"
#include "support/wait.hpp"
#include "zere/wire/protocol.hpp"
#include "zere/wire/transport.hpp"

using namespace qel;
using namespace qel::bus;
using namespace std::chrono_literals;
using platform::SocketAddr;
using qel::test::eventually;
using qel::test::nothing_within;
using qel::test::wait_until;

// Sends of data packets (datagrams over 1000 bytes: heartbeats stay clear of it) to one loopback port
// can be made to fail (support/send_faults.hpp).

namespace {

std::array<uint8_t, 32> random_key() {
    std::array<uint8_t, 32> k;
    random_bytes(k);
    return k;
}

QelAdapterConfig::StaticKeypair make_keypair() {
    const auto kp = crypto::noise_generate_static_keypair();
    QelAdapterConfig::StaticKeypair out;
    std::copy(kp.private_key().begin(), kp.private_key().end(), out.secret.begin());
    std::copy(kp.public_key().begin(), kp.public_key().end(), out.public_key.begin());
    return out;
}

// A loopback port that was free a moment ago.
uint16_t free_port() {
    auto s = platform::bind_udp(SocketAddr::loopback_v4(0));
    EXPECT_TRUE(s);
    return s ? s->local.port() : 0;
}

std::string loopback(uint16_t port) { return SocketAddr::loopback_v4(port).to_string(); }

QelAdapterConfig initiator_config() {
    QelAdapterConfig c;
    c.bind_addr = "127.0.0.1:0";
    c.peer_addr = "127.0.0.1:9";
    c.psk = random_key();
    c.peer_static_pubkey = random_key();
    return c;
}

// A linked pair's settings: short timings so the suite stays fast.
struct PairConfig {
    QelAdapterConfig responder, initiator;
};

PairConfig pair_config(QelAdapterConfig::Reliability reliability = QelAdapterConfig::Reliability::None) {
    PairConfig p;
    const auto psk = random_key();
    const auto kp = make_keypair();
    const uint16_t rport = free_port();
    p.responder.role = QelAdapterConfig::Role::Responder;
    p.responder.bind_addr = loopback(rport);
    p.responder.peer_addr = "127.0.0.1:9";  // the responder learns its peer from the handshake
    p.responder.psk = psk;
    p.responder.static_keypair = kp;
    p.initiator.role = QelAdapterConfig::Role::Initiator;
    p.initiator.bind_addr = "127.0.0.1:0";
    p.initiator.peer_addr = loopback(rport);
    p.initiator.psk = psk;
    p.initiator.peer_static_pubkey = kp.public_key;
    for (auto* c : {&p.responder, &p.initiator}) {
        c->reliability = reliability;
        c->heartbeat_interval = Duration::from_millis(50);
        c->session_timeout = Duration::from_millis(2000);
        c->handshake_timeout = Duration::from_millis(3000);
        c->handshake_retries = 3;
    }
    return p;
}

std::shared_ptr<EventBatch> batch_of(uint16_t shard, std::vector<std::string> texts) {
    auto b = std::make_shared<EventBatch>();
    b->shard_id = shard;
    for (auto& t : texts) b->events.push_back(Event{Bytes::copy_from(std::string_view(t)), 0, shard});
    return b;
}

std::vector<std::string> texts_of(const std::vector<StoredEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(e.raw.as_string_view());
    return out;
}

class UdpLink : public ::testing::Test {
protected:
    void SetUp() override {
        rt::RuntimeOptions o;
        o.worker_threads = 2;
        runtime_ = *rt::Runtime::create(o);
    }
    void TearDown() override {
        for (auto& a : adapters_) (void)run(a->shutdown());
        adapters_.clear();
        runtime_->shutdown();
    }

    template <class T>
    T run(rt::Task<T> task) {
        auto r = rt::block_on(*runtime_, std::move(task));
        EXPECT_TRUE(r.has_value());
        if constexpr (!std::is_void_v<T>) return std::move(*r);
    }

    std::shared_ptr<QelAdapter> make(QelAdapterConfig c) {
        auto a = QelAdapter::create(std::move(c));
        EXPECT_TRUE(a) << (a ? "" : a.error().to_string());
        if (!a) return nullptr;
        adapters_.push_back(*a);
        return *a;
    }

    // Runs both inits at once (each waits for the other) and returns their outcomes.
    std::pair<AdapterResult, AdapterResult> init_both(const std::shared_ptr<QelAdapter>& responder,
                                                      const std::shared_ptr<QelAdapter>& initiator) {
        auto r = rt::spawn(*runtime_, responder->init());
        auto i = rt::spawn(*runtime_, initiator->init());
        auto ri = r.join_blocking();
        auto ii = i.join_blocking();
        EXPECT_TRUE(ri && ii);
        return {ri ? *ri : AdapterResult{}, ii ? *ii : AdapterResult{}};
    }

    std::pair<std::shared_ptr<QelAdapter>, std::shared_ptr<QelAdapter>> linked(PairConfig p) {
        auto responder = make(std::move(p.responder));
        auto initiator = make(std::move(p.initiator));
        auto [r, i] = init_both(responder, initiator);
        EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
        EXPECT_TRUE(i) << (i ? "" : i.error().to_string());
        return {responder, initiator};
    }

    // Polls shard `shard` until `count` events have come (or ten seconds have passed).
    std::vector<StoredEvent> collect(Adapter& a, uint16_t shard, size_t count) {
        std::vector<StoredEvent> got;
        (void)wait_until(
            [&] {
            auto page = run(a.poll_shard(shard, std::nullopt, 1000));
            if (!page) return true;
            for (auto& e : page->events) got.push_back(std::move(e));
            return got.size() >= count;
            },
            10s);
        return got;
    }

    std::shared_ptr<rt::Runtime> runtime_;
    std::vector<std::shared_ptr<QelAdapter>> adapters_;
};

}  // namespace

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
    const auto deadline = std::chrono::steady_clock::now() + 10s;

    qel_link::DatagramBatch batch(kRoom);
    std::vector<Bytes> in;
    while (in.size() < out.size() - 1 && std::chrono::steady_clock::now() < deadline) {
        auto got = batch.receive(b->fd.get());
        ASSERT_TRUE(got) << got.error().to_string();
        ASSERT_LE(*got, qel_link::DatagramBatch::kSlots);
        if (*got == 0) std::this_thread::sleep_for(1ms);  // the socket does not block: a pause between empty receives
        for (size_t i = 0; i < *got; ++i) {
            EXPECT_EQ(batch.source(i), a->local);
            in.push_back(Bytes::copy_from(batch.datagram(i).span()));  // the view lasts until the next receive
        }
    }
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
    for (auto* c : {&p.responder, &p.initiator}) {
        c->handshake_retries = 1;
        c->handshake_timeout = Duration::from_millis(1000);
    }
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

// ---- through a relay that loses and duplicates packets ----

namespace {

// Forwards datagrams between an initiator (whoever sends first) and a responder, letting a filter
// drop or duplicate packets on their way to the responder.
struct Relay {
    enum class Action { Forward, Drop, Duplicate };
    std::shared_ptr<zere::Transport> socket;
    SocketAddr responder;
    std::function<Action(const zere::QelHeader&)> to_responder;

    rt::Task<void> run() {
        std::optional<SocketAddr> initiator;
        for (;;) {
            auto d = co_await socket->recv();
            if (!d) continue;
            if (d->source == responder) {
                if (initiator) co_await socket->send_to(d->data, *initiator);
                continue;
            }
            initiator = d->source;
            auto p = zere::QelHeader::parse(d->data, d->source);
            const Action a = p && to_responder ? to_responder(p->header) : Action::Forward;
            if (a == Action::Drop) continue;
            co_await socket->send_to(d->data, responder);
            if (a == Action::Duplicate) co_await socket->send_to(d->data, responder);
        }
    }
};

}  // namespace

TEST_F(UdpLink, LostAndDuplicatedPacketsThroughALossyPath) {
    // Every mode delivers all 299 packets that arrived. For the reliable modes this is the mended fault
    // of OneLostPacketDoesNotStallTheStream: they once stalled behind the lost packet 7 and dropped
    // everything from packet 136 on; now they give up the hole (sequences_skipped 1).
    for (auto mode : {QelAdapterConfig::Reliability::None, QelAdapterConfig::Reliability::Light,
                      QelAdapterConfig::Reliability::Full}) {
        auto p = pair_config(mode);
        auto relay_sock = zere::Transport::bind(runtime_->handle(), {SocketAddr::loopback_v4(0)});
        ASSERT_TRUE(relay_sock);
        auto relay = std::make_shared<Relay>();
        relay->socket = *relay_sock;
        relay->responder = *SocketAddr::parse(p.initiator.peer_addr);
        relay->to_responder = [](const zere::QelHeader& h) {
            if (h.is_handshake() || h.is_heartbeat()) return Relay::Action::Forward;
            if (h.sequence() == 7) return Relay::Action::Drop;  // lost for good: nothing resends it
            if (h.sequence() == 3) return Relay::Action::Duplicate;
            return Relay::Action::Forward;
        };
        auto relay_task = rt::spawn(*runtime_, relay->run());
        p.initiator.peer_addr = (*relay_sock)->local_addr().to_string();
        auto [responder, initiator] = linked(std::move(p));

        // 300 packets, one event each, well beyond the reorder window of the lost one.
        constexpr int kPackets = 300;
        for (int i = 0; i < kPackets; ++i) ASSERT_TRUE(run(initiator->on_batch(batch_of(1, {std::to_string(i)}))));
        auto got = collect(*responder, 0, kPackets - 1);
        ASSERT_EQ(got.size(), size_t{kPackets - 1});
        for (int i = 0, j = 0; i < kPackets; ++i) {
            if (i == 7) continue;
            EXPECT_EQ(got[j++].raw.as_string_view(), std::to_string(i));
        }
        // The duplicate failed the replay check, in every mode.
        EXPECT_GE(responder->counters().datagrams_dropped, 1u);
        if (mode != QelAdapterConfig::Reliability::None) {
            EXPECT_EQ(responder->counters().sequences_skipped, 1u);
        }
        relay_task.abort();
        (void)relay_task.join_blocking();
        for (auto& a : adapters_) (void)run(a->shutdown());
        adapters_.clear();
    }
}

// ---- two buses ----

TEST_F(UdpLink, TwoBusesCarryEventsBothWays) {
    auto p = pair_config(QelAdapterConfig::Reliability::Light);
    auto ra = make(std::move(p.responder));
    auto ia = make(std::move(p.initiator));
    auto bus_config = [] { return *EventBusConfigBuilder().num_shards(2).ring_buffer_capacity(4096).build(); };
    auto rb = rt::spawn(*runtime_, EventBus::create_with_adapter(bus_config(), ra));
    auto ib = rt::spawn(*runtime_, EventBus::create_with_adapter(bus_config(), ia));
    auto rbus_r = rb.join_blocking();
    auto ibus_r = ib.join_blocking();
    ASSERT_TRUE(rbus_r && *rbus_r) << (rbus_r && !*rbus_r ? rbus_r->error().to_string() : "");
    ASSERT_TRUE(ibus_r && *ibus_r) << (ibus_r && !*ibus_r ? ibus_r->error().to_string() : "");
    auto rbus = **rbus_r, ibus = **ibus_r;

    constexpr int kEvents = 500;
    for (int i = 0; i < kEvents; ++i) {
        ASSERT_TRUE(ibus->ingest_raw(RawEvent::make(Bytes::copy_from(std::string_view("i" + std::to_string(i))))));
        ASSERT_TRUE(rbus->ingest_raw(RawEvent::make(Bytes::copy_from(std::string_view("r" + std::to_string(i))))));
    }
    auto drain = [&](EventBus& bus, char prefix) {
        std::set<std::string> seen;
        std::optional<std::string> cursor;
        (void)wait_until(
            [&] {
            ConsumeRequest req;
            req.cursor = cursor;
            req.limit = 200;
            auto page = run(bus.poll(req));
            if (!page) {
                ADD_FAILURE() << "poll failed";
                return true;
            }
            for (auto& e : page->events) {
                EXPECT_EQ(e.raw.as_string_view().front(), prefix);
                seen.emplace(e.raw.as_string_view());
            }
            if (page->next_id) cursor = page->next_id;
            return seen.size() >= kEvents;
            },
            20s, 5ms);
        return seen.size();
    };
    // Two sending shards feed one inbound shard: paging with the cursor must not pass over any event.
    EXPECT_EQ(drain(*rbus, 'i'), size_t{kEvents});
    EXPECT_EQ(drain(*ibus, 'r'), size_t{kEvents});
    EXPECT_TRUE(run(ra->is_healthy()));
    EXPECT_TRUE(run(EventBus::shutdown(std::move(ibus))));
    EXPECT_TRUE(run(EventBus::shutdown(std::move(rbus))));
}

// ---- a bus polling a link ----

TEST_F(UdpLink, MergedPollsHandOutEveryQueuedEventExactlyOnce) {
    // Mended fault: the merge asked each shard for twice (three times with a filter) its share of the
    // page and cut the rest, but this adapter's polls consume what they return, so the cut events were
    // gone (1000 queued, polls of 10 on one shard: 500 lost). Paging with the cursor must now return
    // every queued event once, whatever the shard count, limit and filter.
    constexpr int kEvents = 600;
    auto even = Filter::from_text(R"({"path": "even", "value": true})");
    ASSERT_TRUE(even);
    for (uint16_t shards : {1, 4}) {
        auto p = pair_config();
        p.responder.num_shards = shards;
        auto [responder, initiator] = linked(std::move(p));
        auto c = *EventBusConfigBuilder().num_shards(shards).ring_buffer_capacity(1024).build();
        auto built = run(EventBus::create_with_adapter(c, responder));
        ASSERT_TRUE(built) << built.error().to_string();
        auto bus = *built;
        uint64_t queued = 0;
        for (uint64_t limit : {1, 7, 10, 250}) {
            for (bool filtered : {false, true}) {
                SCOPED_TRACE(::testing::Message()
                             << "shards " << shards << " limit " << limit << " filter " << filtered);
                // Uneven queues: five streams land on the inbound shards by stream id modulo the count.
                std::vector<std::vector<std::string>> per_stream(5);
                for (int i = 0; i < kEvents; ++i) {
                    per_stream[(i * 7) % 5].push_back(fmt::format(R"({{"n":{},"even":{}}})", i, i % 2 == 0));
                    if (per_stream[(i * 7) % 5].size() == 37 || i == kEvents - 1)
                        for (uint16_t s = 0; s < 5; ++s)
                            if (!per_stream[s].empty()) {
                                ASSERT_TRUE(run(initiator->on_batch(batch_of(s, per_stream[s]))));
                                per_stream[s].clear();
                            }
                }
                queued += kEvents;
                (void)eventually([&] { return responder->counters().events_delivered >= queued; }, 10s);
                ASSERT_EQ(responder->counters().events_delivered, queued);

                std::map<int, int> seen;
                ConsumeRequest req;
                req.limit = limit;
                if (filtered) req.filter = *even;
                for (int polls = 0; polls < 4 * kEvents; ++polls) {
                    auto page = run(bus->poll(req));
                    ASSERT_TRUE(page) << page.error().to_string();
                    ASSERT_LE(page->events.size(), limit);
                    for (const auto& e : page->events)
                        ++seen[nlohmann::json::parse(e.raw.as_string_view())["n"].get<int>()];
                    req.cursor = page->next_id;
                    if (!page->has_more && page->events.empty()) break;
                }
                const int expected = filtered ? kEvents / 2 : kEvents;
                EXPECT_EQ(seen.size(), size_t(expected));
                for (const auto& [n, times] : seen) {
                    EXPECT_EQ(times, 1) << "event " << n;
                    if (filtered) {
                        EXPECT_EQ(n % 2, 0) << "event " << n;
                    }
                }
            }
        }
        ASSERT_TRUE(run(EventBus::shutdown(std::move(bus))));
        for (auto& a : adapters_) (void)run(a->shutdown());
        adapters_.clear();
    }
}

TEST_F(UdpLink, OversizedEventThroughABusCostsOnlyItself) {
    auto p = pair_config();
    auto ra = make(std::move(p.responder));
    auto ia = make(std::move(p.initiator));
    auto bus_config = [] { return *EventBusConfigBuilder().num_shards(1).ring_buffer_capacity(4096).build(); };
    auto rb = rt::spawn(*runtime_, EventBus::create_with_adapter(bus_config(), ra));
    auto ib = rt::spawn(*runtime_, EventBus::create_with_adapter(bus_config(), ia));
    auto rbus_r = rb.join_blocking();
    auto ibus_r = ib.join_blocking();
    ASSERT_TRUE(rbus_r && *rbus_r && ibus_r && *ibus_r);
    auto rbus = **rbus_r, ibus = **ibus_r;

    // Mended fault: 100 small events and one of 9000 bytes used to arrive as nothing at all, with 101
    // counted dropped. The small ones arrive; exactly one is dropped.
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(ibus->ingest_raw(RawEvent::make(Bytes::from_string(std::to_string(i)))));
        if (i == 50) {
            ASSERT_TRUE(ibus->ingest_raw(RawEvent::make(Bytes(std::vector<uint8_t>(9000, 'x')))));
        }
    }
    ASSERT_TRUE(run(ibus->flush()));
    EXPECT_EQ(ibus->stats().events_dropped, 1u);
    EXPECT_EQ(ibus->stats().events_delivered, 100u);

    std::set<std::string> got;
    ConsumeRequest req;
    req.limit = 1000;
    (void)wait_until(
        [&] {
        auto page = run(rbus->poll(req));
        if (!page) {
            ADD_FAILURE() << "poll failed";
            return true;
        }
        for (const auto& e : page->events) got.emplace(e.raw.as_string_view());
        req.cursor = page->next_id;
        return got.size() >= 100;
        },
        10s);
    EXPECT_EQ(got.size(), 100u);
    EXPECT_TRUE(run(EventBus::shutdown(std::move(ibus))));
    EXPECT_TRUE(run(EventBus::shutdown(std::move(rbus))));
}

TEST_F(UdpLink, JunkHandshakeDatagramsDoNotEndTheResponderAttempt) {
    // Mended fault: a datagram with the handshake flag that failed read_message ended the responder's
    // attempt, so four junk datagrams (no key needed) made init fail. They are dropped now and the
    // responder keeps waiting for its initiator until the deadline.
    auto p = pair_config();
    p.responder.handshake_retries = 3;
    auto responder = make(p.responder);
    auto initiator = make(p.initiator);
    auto r = rt::spawn(*runtime_, responder->init());
    ASSERT_TRUE(eventually([&] { return responder->local_addr().has_value(); }, 10s));

    auto junk_sock = zere::Transport::bind(runtime_->handle(), {SocketAddr::loopback_v4(0)});
    ASSERT_TRUE(junk_sock);
    std::vector<uint8_t> junk(48);
    for (int i = 0; i < 4; ++i) {
        random_bytes(junk);
        const Bytes packet = zere::PacketBuilder::for_handshake(zere::Key32{})->build_handshake(junk);
        ASSERT_TRUE(run((*junk_sock)->send_to(packet, *responder->local_addr())));
    }
    (void)eventually([&] { return responder->counters().datagrams_dropped >= 4; }, 2s);

    auto i = rt::spawn(*runtime_, initiator->init());
    auto ri = r.join_blocking();
    auto ii = i.join_blocking();
    ASSERT_TRUE(ri && ii);
    ASSERT_TRUE(*ri) << ri->error().to_string();
    ASSERT_TRUE(*ii) << ii->error().to_string();
    EXPECT_EQ(responder->counters().datagrams_dropped, 4u);
    ASSERT_TRUE(run(initiator->on_batch(batch_of(0, {"through"}))));
    EXPECT_EQ(texts_of(collect(*responder, 0, 1)), (std::vector<std::string>{"through"}));
}
