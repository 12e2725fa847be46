#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <unordered_set>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "support/wait.hpp"
#include "zere/proximity/pingwave.hpp"

namespace qel::zere::proximity {
namespace {

using namespace std::chrono_literals;
using D = PingwaveDisposition;

constexpr uint64_t kSelf = 0x1111;
constexpr uint64_t kSender = 0xA1;
constexpr uint64_t kOrigin = 0xF0;

SocketAddr addr_of(uint64_t node) { return SocketAddr::v4({10, 0, 0, static_cast<uint8_t>(node)}, 7000); }

std::vector<uint8_t> datagram(const Pingwave& pw) {
    auto b = encode_pingwave(pw);
    return {b.begin(), b.end()};
}

// The next datagram `peer` hears from `from`, within 5 s. Other test processes bind loopback ports
// too, and one still sending to a port this test now holds (a peer it knew before the port was freed)
// can land here: such strays are passed over.
std::optional<Datagram> recv_from(rt::RuntimeHandle runtime, Transport& peer, const SocketAddr& from) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto got = rt::block_on(runtime, rt::timeout(5s, peer.recv()));
        if (!got || !*got || !**got) return std::nullopt;
        if ((***got).source == from) return std::move(***got);
    }
    return std::nullopt;
}

Pingwave wave(uint64_t origin, uint64_t seq, uint8_t ttl = 3, uint8_t hops = 0) {
    Pingwave pw;
    pw.origin = node_key(origin);
    pw.sequence = seq;
    pw.ttl = ttl;
    pw.hop_count = hops;
    return pw;
}

struct PathFixture {
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<peers::AddrIndex> addr_index = std::make_shared<peers::AddrIndex>();
    std::shared_ptr<PartitionSet> partitioned = std::make_shared<PartitionSet>();
    PingwavePath path;

    PathFixture() {
        path.graph = ProximityGraph::create(kSelf);
        path.addr_index = addr_index;
        path.routing_table = std::make_shared<RoutingTable>(90s, clock);
        path.partitioned = partitioned;
        path.clock = clock;
        direct_peer(kSender, addr_of(kSender));
    }
    void direct_peer(uint64_t node, const SocketAddr& a) { addr_index->insert_or_assign(a, node); }
    PingwaveReceipt accept(const Pingwave& pw, uint64_t from = kSender) {
        return accept_pingwave(path, datagram(pw), addr_of(from), from);
    }
};

TEST(PingwavePath, RecordedPingwavesTeachAHopRouteOfHopCountPlusTwo) {
    PathFixture f;
    ASSERT_EQ(f.accept(wave(kOrigin, 1, 3, 2)).disposition, D::Forwarded);
    auto e = f.path.routing_table->entry(kOrigin);
    ASSERT_TRUE(e && e->primary);
    EXPECT_EQ(e->primary->metric, 4);
    EXPECT_EQ(e->primary->next_hop, addr_of(kSender));
    EXPECT_EQ(f.path.routing_table->best_route(kOrigin), addr_of(kSender));
    EXPECT_EQ(f.path.graph->nodes().get(node_key(kOrigin))->next_hop, addr_of(kSender));

    // Expired still teaches, and sends nothing.
    auto expired = f.accept(wave(0xE1, 1, 0, 0));
    EXPECT_EQ(expired.disposition, D::Expired);
    EXPECT_TRUE(expired.targets.empty());
    EXPECT_EQ(f.path.routing_table->entry(0xE1)->primary->metric, 2);

    // A duplicate teaches nothing more: the route keeps its sequence.
    const uint64_t seq = f.path.routing_table->entry(kOrigin)->sequence;
    auto dup = f.accept(wave(kOrigin, 1, 3, 5), 0xB2);
    EXPECT_EQ(dup.disposition, D::Ignored);
    EXPECT_TRUE(dup.targets.empty());
    EXPECT_EQ(f.path.routing_table->entry(kOrigin)->sequence, seq);
    EXPECT_EQ(f.path.routing_table->entry(kOrigin)->primary->metric, 4);
    EXPECT_EQ(f.path.routing_table->route_count(), 2u);

    const std::vector<uint8_t> short_one(71);
    EXPECT_EQ(accept_pingwave(f.path, short_one, addr_of(kSender), kSender).disposition, D::WrongSize);
}

TEST(PingwavePath, ForwardsToEveryOtherDirectPeerExceptTheBestHopAndPartitionedOnes) {
    PathFixture f;
    const uint64_t b = 0xB2, c = 0xC3, cut = 0xD4;
    f.direct_peer(b, addr_of(b));
    f.direct_peer(c, addr_of(c));
    f.direct_peer(cut, addr_of(cut));
    f.partitioned->insert(addr_of(cut));
    // The origin is itself a direct peer: its direct route is the best way to it, so it is not sent
    // its own pingwave back.
    f.direct_peer(kOrigin, addr_of(kOrigin));
    f.path.routing_table->set_direct_route(kOrigin, addr_of(kOrigin), kOrigin);

    auto r = f.accept(wave(kOrigin, 7, 2, 1));
    ASSERT_EQ(r.disposition, D::Forwarded);
    std::unordered_set<SocketAddr> targets(r.targets.begin(), r.targets.end());
    EXPECT_EQ(targets, (std::unordered_set<SocketAddr>{addr_of(b), addr_of(c)}));
    EXPECT_EQ(r.targets.size(), 2u);
    EXPECT_EQ(decode_pingwave(r.forward), wave(kOrigin, 7, 1, 2));
    // The hop route was learned beside the direct route, which still wins.
    EXPECT_EQ(f.path.routing_table->entry(kOrigin)->primary->metric, 3);
    EXPECT_EQ(f.path.routing_table->best_route(kOrigin), addr_of(kOrigin));
}

TEST(PingwavePath, EntrySendsTheForwardedDatagramOverTheSocket) {
    auto runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
    auto bind = [&] { return *Transport::bind(runtime->handle(), TransportSettings{SocketAddr::loopback_v4(0)}); };
    auto node = bind();
    auto sender = bind();
    auto peer_b = bind();
    auto peer_c = bind();

    PathFixture f;
    f.addr_index->clear();
    f.direct_peer(kSender, sender->local_addr());
    f.direct_peer(0xB2, peer_b->local_addr());
    f.direct_peer(0xC3, peer_c->local_addr());
    f.path.transport = node;
    auto entry = make_pingwave_entry(f.path, runtime->handle());

    const auto d = datagram(wave(kOrigin, 1, 3, 0));
    entry.take(Datagram{Bytes::copy_from(std::span<const uint8_t>(d)), sender->local_addr()}, kSender);
    // Nothing leaves before the end of the batch.
    EXPECT_EQ(entry.forwarder->sent(), 0u);
    entry.flush();
    for (const auto& peer : {peer_b, peer_c}) {
        auto got = recv_from(runtime->handle(), *peer, node->local_addr());
        ASSERT_TRUE(got);
        const Datagram& dg = *got;
        EXPECT_EQ(decode_pingwave(dg.data.span()), wave(kOrigin, 1, 2, 1));
    }
    EXPECT_EQ(f.path.graph->counters().forwarded, 1u);
    EXPECT_EQ(entry.forwarder->sent(), 2u);
    runtime->shutdown();
}

// A hub's forwards: the pingwaves of a receive batch, each to every peer but its sender, leave at the
// batch's end, more of them than one system call takes, and more pingwaves than the queue holds (it
// sends the first receive batch's worth early). They leave peer by peer, so a socket with send offload
// hands the kernel one segmented run per peer and flush; every peer still hears every pingwave once,
// each its own 72-byte datagram, in the order they came. (No hold here: the clock stands still, and
// the pingwaves after the early send would open one.)
TEST(PingwavePath, ForwardsOfABatchReachEveryPeerOnceInOrderAndPeerByPeer) {
    auto runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
    auto bind = [&] { return *Transport::bind(runtime->handle(), TransportSettings{SocketAddr::loopback_v4(0)}); };
    auto hub = bind();
    auto sender = bind();
    constexpr size_t kPeers = 50;
    constexpr uint64_t kWaves = Transport::kRecvBatch + 4;
    std::vector<std::shared_ptr<Transport>> peers;
    PathFixture f;
    f.addr_index->clear();
    f.direct_peer(kSender, sender->local_addr());
    for (size_t i = 0; i < kPeers; ++i) {
        peers.push_back(bind());
        f.direct_peer(0x100 + i, peers.back()->local_addr());
    }
    f.path.transport = hub;
    f.path.forward_hold = 0ns;
    auto entry = make_pingwave_entry(f.path, runtime->handle());

    for (uint64_t seq = 1; seq <= kWaves; ++seq) {
        const auto d = datagram(wave(kOrigin + seq, seq, 3, 0));
        entry.take(Datagram{Bytes::copy_from(std::span<const uint8_t>(d)), sender->local_addr()}, kSender);
    }
    entry.flush();
    std::vector<uint64_t> expected;
    for (uint64_t seq = 1; seq <= kWaves; ++seq) expected.push_back(seq);
    for (const auto& peer : peers) {
        std::vector<uint64_t> heard;
        for (uint64_t k = 0; k < kWaves; ++k) {
            auto got = recv_from(runtime->handle(), *peer, hub->local_addr());
            ASSERT_TRUE(got);
            const Datagram& dg = *got;
            const auto pw = decode_pingwave(dg.data.span());
            ASSERT_TRUE(pw);
            EXPECT_EQ(*pw, wave(kOrigin + pw->sequence, pw->sequence, 2, 1));
            heard.push_back(pw->sequence);
        }
        EXPECT_EQ(heard, expected);
    }
    // What a full socket held back is counted when its task ends.
    EXPECT_TRUE(test::eventually([&] { return entry.forwarder->sent() == kPeers * kWaves; }));
    EXPECT_EQ(entry.forwarder->dropped(), 0u);
    EXPECT_EQ(f.path.graph->counters().forwarded, kWaves);
    // Two flushes (the early one and the batch's end), each one run per peer.
    if (hub->send_offload()) {
        EXPECT_EQ(hub->segmented_sends(), 2 * kPeers);
    }
    runtime->shutdown();
}

// A hub whose pingwaves come one at a time, but often, holds their forwards for its window and sends
// them together: nothing leaves before the window since the first held one has passed, everything
// leaves once it has (the hold's timer: no batch end follows), and what comes within the window does
// not push its end on. A pingwave after a quiet spell leaves at its batch's end; a hold that reaches
// the queue's cap leaves at once, and the timer set for it does not send the next hold early. Every
// peer hears every pingwave once, from the hub, byte for byte as forwarded, in order; a sender never
// hears its own.
TEST(PingwavePath, HeldForwardsLeaveWhenTheirWindowEndsAndNothingIsLost) {
    auto runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
    auto bind = [&] { return *Transport::bind(runtime->handle(), TransportSettings{SocketAddr::loopback_v4(0)}); };
    auto hub = bind();
    constexpr uint64_t kA = 0xA1, kB = 0xB2;
    auto sender_a = bind();
    auto sender_b = bind();
    PathFixture f;
    f.addr_index->clear();
    f.direct_peer(kA, sender_a->local_addr());
    f.direct_peer(kB, sender_b->local_addr());
    std::vector<std::shared_ptr<Transport>> others;
    for (uint64_t i = 0; i < 5; ++i) {
        others.push_back(bind());
        f.direct_peer(0x100 + i, others.back()->local_addr());
    }
    constexpr auto kHold = 100ms;
    f.path.transport = hub;
    f.path.forward_hold = kHold;
    auto entry = make_pingwave_entry(f.path, runtime->handle());
    const PingwaveForwarder& fw = *entry.forwarder;
    // Each pingwave goes to the five others and the sender it did not come from.
    constexpr uint64_t kTargets = 6;

    std::vector<std::pair<uint64_t, uint64_t>> taken;  // (sequence, sender)
    // One receive batch of pingwaves from `from`, ended as the receive loop ends it.
    auto batch = [&](std::initializer_list<uint64_t> seqs, uint64_t from) {
        const auto& source = from == kA ? sender_a : sender_b;
        for (const uint64_t seq : seqs) {
            const auto d = datagram(wave(kOrigin + seq, seq, 3, 0));
            entry.take(Datagram{Bytes::copy_from(std::span<const uint8_t>(d)), source->local_addr()}, from);
            taken.emplace_back(seq, from);
        }
        entry.flush();
    };
    auto sent_all = [&] { return fw.sent() == kTargets * taken.size(); };

    // The first pingwave has none before it: it leaves at its batch's end.
    batch({1}, kA);
    EXPECT_TRUE(sent_all());
    // The next within the window opens a hold, which what follows joins without moving its end.
    f.clock->advance(10ms);
    batch({2}, kB);
    f.clock->advance(50ms);
    batch({3}, kA);
    batch({4}, kB);
    f.clock->advance(kHold - 50ms - 1ns);
    entry.flush();
    EXPECT_EQ(fw.sent(), kTargets);
    EXPECT_EQ(fw.queued(), 3u);
    f.clock->advance(1ns);
    EXPECT_TRUE(qel::test::eventually(sent_all)) << fw.sent();
    EXPECT_EQ(fw.queued(), 0u);

    // After a quiet spell nothing is held.
    f.clock->advance(1s);
    batch({5}, kA);
    EXPECT_TRUE(sent_all());

    // A hold that reaches the queue's cap leaves at once. The next pingwave opens a hold of its own,
    // which the first hold's timer, coming due, leaves alone.
    f.clock->advance(10ms);
    std::vector<uint64_t> many;
    for (uint64_t seq = 6; seq < 6 + Transport::kRecvBatch; ++seq) many.push_back(seq);
    for (const uint64_t seq : many) batch({seq}, seq % 2 == 0 ? kA : kB);
    EXPECT_TRUE(sent_all());
    const uint64_t after = 6 + Transport::kRecvBatch;
    f.clock->advance(kHold / 2);
    batch({after}, kA);
    f.clock->advance(kHold / 2);  // the first hold's end
    EXPECT_TRUE(qel::test::nothing_within(50ms, sent_all));
    EXPECT_EQ(fw.queued(), 1u);
    f.clock->advance(kHold / 2);
    EXPECT_TRUE(qel::test::eventually(sent_all)) << fw.sent();

    // What each peer heard: every pingwave it did not send, in order, as the hub forwards it.
    auto heard_by = [&](uint64_t peer) {
        std::vector<uint64_t> seqs;
        for (const auto& [seq, from] : taken)
            if (from != peer) seqs.push_back(seq);
        return seqs;
    };
    std::vector<std::pair<std::shared_ptr<Transport>, uint64_t>> listeners{{sender_a, kA}, {sender_b, kB}};
    for (const auto& o : others) listeners.emplace_back(o, 0);
    for (const auto& [peer, id] : listeners) {
        std::vector<uint64_t> heard;
        for (const uint64_t seq : heard_by(id)) {
            auto got = recv_from(runtime->handle(), *peer, hub->local_addr());
            ASSERT_TRUE(got) << "peer " << id << " missed sequence " << seq;
            const auto expected = encode_pingwave(wave(kOrigin + seq, seq, 2, 1));
            const auto bytes = got->data.span();
            ASSERT_TRUE(std::equal(bytes.begin(), bytes.end(), expected.begin(), expected.end())) << seq;
            heard.push_back(decode_pingwave(bytes)->sequence);
        }
        EXPECT_EQ(heard, heard_by(id));
    }
    EXPECT_EQ(fw.dropped(), 0u);
    EXPECT_EQ(f.path.graph->counters().forwarded, taken.size());
    runtime->shutdown();
}

}  // namespace
}  // namespace qel::zere::proximity
