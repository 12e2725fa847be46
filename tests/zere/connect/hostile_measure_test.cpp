// Figures, not checks: how an honest peer's stream and the node's memory fare while a hostile peer
// floods the node. Run by hand (QEL_HOSTILE_MEASURE=1 test_zere_link --gtest_filter='HostileMeasure*');
// the suite skips it, since timing figures flake on a shared machine. Each attack prints the honest
// stream's delivered events per second, quiet and under attack, and the process's resident memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/random.hpp"
#include "runtime/runtime.hpp"
#include "zere/capability/announcement.hpp"
#include "zere/connect/routed_handshake.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/inbound/poll.hpp"
#include "zere/maintenance/liveness_component.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/peers/install.hpp"
#include "zere/peers/subprotocol_send.hpp"
#include "zere/receive/dispatcher.hpp"
#include "zere/relay/routed_handler.hpp"
#include "zere/streams/send.hpp"
#include "zere/wire/outbound.hpp"
#include "zere/wire/routing_table.hpp"
#include "zere/wire/session.hpp"

#include "support/rss.hpp"
#include "zere/connect/hostile_peer.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/support/nodes.hpp"

namespace qel::zere::connect {
namespace {

using namespace std::chrono_literals;
using node::ZereNode;

class HostileMeasure : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("QEL_HOSTILE_MEASURE")) GTEST_SKIP() << "figures only: set QEL_HOSTILE_MEASURE=1";
        // Heartbeats every half second, so that a late one shows in the gaps each run prints.
        const auto half_second_heartbeats = [](node::ZereNodeConfig& cfg) {
            cfg.heartbeat_interval = node::Duration::from_millis(kHeartbeatMs);
        };
        a_ = node::test::make_seeded_node(0x61, rt_->handle(), half_second_heartbeats);
        b_ = node::test::make_seeded_node(0x62, rt_->handle(), half_second_heartbeats);
        // A third node with a session to a, for attacks that need one.
        c_ = node::test::make_seeded_node(0x63, rt_->handle(), half_second_heartbeats);
        ASSERT_TRUE(a_ && b_ && c_);
        ASSERT_TRUE(node::test::pair_nodes(*rt_, *a_, *b_));
        ASSERT_TRUE(node::test::pair_nodes(*rt_, *a_, *c_));
        node::start_arc(a_);
        node::start_arc(b_);
        node::start_arc(c_);
        const zere::StreamConfig config{262144, 1, true, false};
        ASSERT_TRUE(
            streams::open_stream(streams::StreamSendContext::from_node(*a_), b_->node_id(), kStream, config, 4096));
        auto h = streams::open_stream(streams::StreamSendContext::from_node(*b_), a_->node_id(), kStream, config, 4096);
        ASSERT_TRUE(h);
        handle_ = *h;
    }
    void TearDown() override {
        for (auto* n : {&a_, &b_, &c_})
            if (*n) (void)rt::block_on(rt_->handle(), node::shutdown(**n));
    }

    // Events of 1 KiB from b to a for `d`, with `attack` running meanwhile; delivered events per second.
    double delivered_per_sec(std::chrono::milliseconds d, const std::function<void(std::atomic<bool>&)>& attack) {
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> failures{0};
        std::thread attacker([&] {
            if (attack) attack(stop);
        });
        auto ctx = streams::StreamSendContext::from_node(*b_);
        auto sending = rt::spawn(rt_->handle(),
                                 [](streams::StreamSendContext ctx, StreamHandle h, std::atomic<bool>* stop,
                                    std::atomic<uint64_t>* failures) -> rt::Task<void> {
                                     std::vector<uint8_t> body(1024, 0x5A);
                                     while (!stop->load()) {
                                         std::vector<Bytes> events(4, Bytes::copy_from(std::span<const uint8_t>(body)));
                                         auto sent = co_await streams::send_with_retry(ctx, h, std::move(events), 20);
                                         if (!sent && failures->fetch_add(1) == 0)
                                             std::printf("    first failure: %s\n", sent.error().to_string().c_str());
                                     }
                                 }(ctx, handle_, &stop, &failures));
        const uint16_t shard = static_cast<uint16_t>(receive::inbound_shard_index(kStream, a_->config().num_shards));
        uint64_t got = 0;
        const auto end = std::chrono::steady_clock::now() + d;
        // The longest time between two heartbeats heard, by a from c (a's receive path) and by c from a
        // (a's heartbeat task), each against the period.
        HeardGap a_heard_c, c_heard_a;
        while (std::chrono::steady_clock::now() < end) {
            got += honest_events(inbound::poll_shard(*a_->streams(), shard, 4096));
            a_heard_c.sample(*a_, c_->node_id());
            c_heard_a.sample(*c_, a_->node_id());
            std::this_thread::sleep_for(1ms);  // the sampling step
        }
        stop = true;
        attacker.join();
        (void)sending.join_blocking();
        got += honest_events(inbound::poll_shard(*a_->streams(), shard, 1 << 20));
        const auto& rc = a_->receive()->counters;
        std::printf(
            "    send failures: %llu; node: %llu datagrams, %llu unclassified, %llu malformed, %llu unknown session, "
            "%llu sealed accepted, %llu refused\n",
            static_cast<unsigned long long>(failures.load()), static_cast<unsigned long long>(rc.datagrams.load()),
            static_cast<unsigned long long>(rc.unclassified.load()),
            static_cast<unsigned long long>(rc.malformed_packets.load()),
            static_cast<unsigned long long>(rc.unknown_session.load()),
            static_cast<unsigned long long>(rc.sealed_accepted.load()),
            static_cast<unsigned long long>(rc.sealed_refused.load()));
        std::printf("    longest heartbeat gap (period %llu ms): a heard c %.0f ms, c heard a %.0f ms\n",
                    static_cast<unsigned long long>(kHeartbeatMs), a_heard_c.longest_ms, c_heard_a.longest_ms);
        return static_cast<double>(got) * 1000.0 / static_cast<double>(d.count());
    }

    // The honest stream's events in a page (an attack's events may share its shard): 1 KiB each.
    static uint64_t honest_events(const ShardPollResult& page) {
        return static_cast<uint64_t>(std::count_if(page.events.begin(), page.events.end(),
                                                   [](const StoredEvent& e) { return e.raw.size() == 1024; }));
    }

    struct HeardGap {
        uint64_t last_heard_ns = 0;
        std::chrono::steady_clock::time_point changed{};
        double longest_ms = 0;
        void sample(const ZereNode& on, uint64_t peer) {
            const uint64_t heard = on.liveness()
                                       ->peer_liveness->entries()
                                       .with(peer, [](const peers::PeerLivenessEntry& e) { return e.last_heard_ns; })
                                       .value_or(0);
            const auto now = std::chrono::steady_clock::now();
            if (changed == std::chrono::steady_clock::time_point{}) changed = now;
            if (heard != last_heard_ns) {
                last_heard_ns = heard;
                changed = now;
            }
            longest_ms = std::max(longest_ms, std::chrono::duration<double, std::milli>(now - changed).count());
        }
    };

    // Sends `frames` round-robin to a at `per_sec` until told to stop.
    void flood(const std::vector<Bytes>& frames, uint64_t per_sec, std::atomic<bool>& stop) {
        test::HostilePeer from;
        const auto start = std::chrono::steady_clock::now();
        uint64_t sent = 0;
        while (!stop.load()) {
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const auto due = static_cast<uint64_t>(elapsed * static_cast<double>(per_sec));
            while (sent < due) from.send(frames[sent++ % frames.size()], a_->local_addr());
            std::this_thread::sleep_for(200us);  // pacing of the flood
        }
        std::printf("    sent %llu datagrams\n", static_cast<unsigned long long>(sent));
    }

    void report(const char* attack, double quiet, double under) {
        std::printf("FIGURE %s: quiet %.0f events/s, under attack %.0f events/s (%.0f%%), RSS %llu MiB\n", attack,
                    quiet, under, quiet > 0 ? 100.0 * under / quiet : 0.0,
                    static_cast<unsigned long long>(qel::test::rss_kib() / 1024));
    }

    static constexpr uint64_t kStream = 0x5151;
    static constexpr uint64_t kHeartbeatMs = 500;
    std::shared_ptr<rt::Runtime> rt_ = node::test::make_runtime(4);
    std::shared_ptr<ZereNode> a_, b_, c_;
    StreamHandle handle_{};
};

TEST_F(HostileMeasure, JunkRoutedHandshakes) {
    std::vector<Bytes> frames;
    for (uint32_t i = 0; i < 256; ++i) {
        std::vector<uint8_t> body(56);
        random_bytes(std::span<uint8_t>(body));
        frames.push_back(
            relay::routed_frame(relay::RouteHeader::fresh(0x7700 + i, a_->node_id()), handshake_datagram(body).span()));
    }
    const double quiet = delivered_per_sec(3s, {});
    const double under = delivered_per_sec(3s, [&](std::atomic<bool>& stop) { flood(frames, 12000, stop); });
    report("junk routed handshakes 12000/s", quiet, under);
}

TEST_F(HostileMeasure, MalformedDatagrams) {
    std::vector<Bytes> frames;
    auto shaped = [&](size_t len, std::initializer_list<uint8_t> head) {
        std::vector<uint8_t> d(len);
        random_bytes(std::span<uint8_t>(d));
        size_t i = 0;
        for (uint8_t b : head) d[i++] = b;
        frames.push_back(Bytes(std::move(d)));
    };
    for (int k = 0; k < 16; ++k) {
        shaped(30, {'E', 'Q'});           // truncated packet
        shaped(120, {'E', 'Q', 9});       // bad version
        shaped(200, {'E', 'Q', 1, 0});    // lengths that do not add up
        shaped(140, {'R', 'T'});          // route-header shaped
        shaped(14, {'P', 'H'});           // punch shaped
        shaped(72, {});                   // pingwave shaped
        shaped(84, {'E', 'Q', 1, 0x20});  // heartbeat shaped
    }
    const double quiet = delivered_per_sec(3s, {});
    const double under = delivered_per_sec(3s, [&](std::atomic<bool>& stop) { flood(frames, 300000, stop); });
    report("malformed datagrams 300000/s", quiet, under);
}

TEST_F(HostileMeasure, SessionsUnderFreshIdentities) {
    // A holder of the pre-shared key completes handshakes under 20,000 fresh identities from 400
    // addresses, about 1,000 a second, and never sends afterwards.
    const uint64_t rss_before = qel::test::rss_kib() / 1024;
    std::vector<std::unique_ptr<test::HostilePeer>> holders;
    for (int i = 0; i < 400; ++i) holders.push_back(std::make_unique<test::HostilePeer>());
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        for (uint64_t i = 0; i < 20000 && !stop; ++i) {
            auto& from = *holders[i % holders.size()];
            from.send(from.hello(0xA000'0000'0000'0000ULL + i, *a_).frame, a_->local_addr());
            if (i % 10 == 9) std::this_thread::sleep_for(10ms);  // pacing of the flood
        }
    });
    const double under = delivered_per_sec(20s, {});
    stop = true;
    flood.join();
    auto relay = relay::routed_handler(*a_);
    std::printf(
        "FIGURE 20000 fresh identities: %llu peers kept (answered %llu, rationed %llu, over cap %llu), "
        "RSS %llu -> %llu MiB, honest stream meanwhile %.0f events/s\n",
        static_cast<unsigned long long>(a_->peers()->peers->size()),
        static_cast<unsigned long long>(relay->counters().handshakes_answered.load()),
        static_cast<unsigned long long>(relay->counters().handshakes_rate_limited.load()),
        static_cast<unsigned long long>(relay->counters().handshakes_over_cap.load()),
        static_cast<unsigned long long>(rss_before), static_cast<unsigned long long>(qel::test::rss_kib() / 1024),
        under);
}

TEST_F(HostileMeasure, StreamIdFlood) {
    // c holds a session with a and opens 50,000 fresh stream ids on it as fast as its socket takes
    // them: one sealed packet of one small event each, no pacing. QEL_FLOOD_IDS sets another count
    // (a flood that lasts the whole run shows the steady cost per packet).
    const char* ids_env = std::getenv("QEL_FLOOD_IDS");
    const uint64_t ids = ids_env ? std::strtoull(ids_env, nullptr, 10) : 50'000;
    auto session = c_->peers()->peers->with(a_->node_id(), [](const peers::PeerInfo& p) { return p.session; });
    ASSERT_TRUE(session && *session);
    const uint64_t heard_before = c_->receive()->counters.heartbeats_accepted.load();
    const double quiet = delivered_per_sec(3s, {});
    uint64_t sent = 0;
    double flood_secs = 0;
    const double under = delivered_per_sec(3s, [&](std::atomic<bool>& stop) {
        test::HostilePeer from;  // a socket of its own: the flood need not share c's
        const Bytes events[1] = {Bytes::from_string("flood!!!")};
        const auto start = std::chrono::steady_clock::now();
        for (uint64_t i = 0; i < ids && !stop.load(); ++i) {
            PooledBuilder builder = (*session)->pool().acquire();
            auto built = builder->build(0x100000 + i, 0, events, 0);
            if (!built) break;
            from.send(relay::outbound(**session, std::move(*built)), a_->local_addr());
            ++sent;
        }
        flood_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    std::printf(
        "    flood: %llu packets in %.2f s; a's table for c: %zu streams, %llu evicted; heartbeats a->c "
        "during the runs: %llu\n",
        static_cast<unsigned long long>(sent), flood_secs,
        a_->peers()
            ->peers->with(c_->node_id(), [](const peers::PeerInfo& p) { return p.session->streams().size(); })
            .value_or(0),
        static_cast<unsigned long long>(
            a_->peers()
                ->peers->with(c_->node_id(), [](const peers::PeerInfo& p) { return p.session->streams().evicted(); })
                .value_or(0)),
        static_cast<unsigned long long>(c_->receive()->counters.heartbeats_accepted.load() - heard_before));
    report((std::to_string(ids) + " fresh stream ids, unpaced").c_str(), quiet, under);
}

TEST_F(HostileMeasure, FreshSignedAnnouncements) {
    // A peer with a session (c) relays freshly signed announcements of ever new entities, each one
    // valid, so a costs a signature check and an index entry for each it takes.
    std::vector<Bytes> texts;
    for (uint64_t i = 0; i < 40000; ++i) {
        std::array<uint8_t, 32> seed{};
        seed.fill(0xC3);
        for (int k = 0; k < 8; ++k) seed[k] = static_cast<uint8_t>(i >> (8 * k));
        const EntityKeypair key = EntityKeypair::from_seed(seed);
        capability::CapabilityAnnouncement a;
        a.node_id = key.node_id();
        a.entity_id = key.entity_id();
        a.version = 1;
        a.timestamp_ns = 1'767'225'600'000'000'000ULL;
        a.ttl_secs = 3600;
        a.capabilities.tags.insert(*capability::Tag::parse("software.os=linux"));
        a.sign(key);
        a.hop_count = 1;
        texts.push_back(Bytes::from_string(a.to_json()));
    }
    const double quiet = delivered_per_sec(3s, {});
    std::atomic<uint64_t> sent{0};
    const double under = delivered_per_sec(5s, [&](std::atomic<bool>& stop) {
        auto ctx = node::SubprotocolSendContext::from_node(*c_);
        while (!stop.load() && sent.load() < texts.size()) {
            auto r =
                rt::block_on(rt_->handle(), node::send_subprotocol(ctx, a_->node_id(), 0x0C00, texts[sent.load()]));
            if (r && *r) sent.fetch_add(1);
        }
    });
    std::printf("    announcements sent %llu (%.0f/s)\n", static_cast<unsigned long long>(sent.load()),
                static_cast<double>(sent.load()) / 5.0);
    report("fresh signed announcements", quiet, under);
}

TEST(HostileMeasureInstall, InstallsPerSecondAt20000Peers) {
    if (!std::getenv("QEL_HOSTILE_MEASURE")) GTEST_SKIP() << "figures only: set QEL_HOSTILE_MEASURE=1";
    auto clock = std::make_shared<rt::ManualClock>();
    peers::InstallContext ctx;
    ctx.peers = peers::build_peers(1, std::make_shared<RoutingTable>(std::chrono::seconds(90), clock));
    ctx.packet_pool_size = 1;
    ctx.clock = clock;
    auto keys_for = [](uint64_t i) {
        crypto::SessionKeys k;
        random_bytes(k.tx_key);
        random_bytes(k.rx_key);
        k.session_id = 0x1000'0000 + i;
        return k;
    };
    auto install_range = [&](uint64_t from, uint64_t to) {
        const auto start = std::chrono::steady_clock::now();
        for (uint64_t i = from; i < to; ++i) {
            peers::EntityId id{};
            for (size_t b = 0; b < 8; ++b) id[b] = static_cast<uint8_t>(i >> (8 * b));
            ctx.peers->peer_entity_ids->insert_or_assign(100 + i, id);
            (void)peers::install_peer_session(
                ctx, 100 + i, peers::RelayedPath{std::nullopt, SocketAddr::loopback_v4(9)}, keys_for(i));
        }
        return static_cast<double>(to - from) /
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const double empty = install_range(0, 1000);
    (void)install_range(1000, 20000);
    const double full = install_range(20000, 21000);
    std::printf("FIGURE installs: %.0f/s with no peers, %.0f/s with 20000 peers\n", empty, full);
}

TEST(HostileMeasureConnects, TwoThousandConnectsFiftyAtATime) {
    if (!std::getenv("QEL_HOSTILE_MEASURE")) GTEST_SKIP() << "figures only: set QEL_HOSTILE_MEASURE=1";
    auto runtime = node::test::make_runtime(4);
    uint64_t failed = 0;
    uint8_t seed_byte = 0;
    for (int round = 0; round < 40; ++round) {
        std::vector<std::shared_ptr<ZereNode>> acceptors, initiators;
        std::vector<rt::JoinHandle<Result<SocketAddr, node::NodeError>>> accepts;
        std::vector<rt::JoinHandle<Result<uint64_t, node::NodeError>>> connects;
        for (int i = 0; i < 50; ++i) {
            std::array<uint8_t, 32> seed{};
            random_bytes(seed);
            seed[0] = seed_byte++;
            acceptors.push_back(
                *ZereNode::create(EntityKeypair::from_seed(seed), node::test::loopback_config(), runtime->handle()));
            seed[1] ^= 0xFF;
            initiators.push_back(
                *ZereNode::create(EntityKeypair::from_seed(seed), node::test::loopback_config(), runtime->handle()));
        }
        for (int i = 0; i < 50; ++i) {
            accepts.push_back(rt::spawn(runtime->handle(), accept(*acceptors[i], initiators[i]->node_id())));
            connects.push_back(
                rt::spawn(runtime->handle(), connect(*initiators[i], acceptors[i]->local_addr(),
                                                     test::static_key_of(*acceptors[i]), acceptors[i]->node_id())));
        }
        for (int i = 0; i < 50; ++i) {
            auto c = connects[i].join_blocking();
            auto a = accepts[i].join_blocking();
            if (!c || !*c || !a || !*a) ++failed;
        }
    }
    std::printf("FIGURE 2000 connects 50 at a time: %llu failed\n", static_cast<unsigned long long>(failed));
}

}  // namespace
}  // namespace qel::zere::connect
