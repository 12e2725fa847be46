// Greedy placement on three started nodes over 127.0.0.1: A publishes on channels that B and C
// follow; B runs greedy placement. B caches A's payloads, announces the chain it holds (C's index
// shows B's "causal:" tag), forgets the oldest channel under its caps (C sees the tag go), prefetches
// a published blob reference into its adapter, and with data gravity publishes heat that C sees rise
// and fall.

#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "crypto/blake3.hpp"
#include "dataforts/greedy/install.hpp"
#include "dataforts/zere_adapter.hpp"
#include "redex/file.hpp"
#include "redex/manager.hpp"
#include "zere/announce/attempt.hpp"
#include "zere/blob/node_link.hpp"
#include "zere/channel/channel_component.hpp"
#include "zere/channel/config_registry.hpp"
#include "zere/channel/handler_table.hpp"
#include "zere/channel/membership_arm.hpp"
#include "zere/channel/membership_client.hpp"
#include "zere/channel/publish.hpp"
#include "zere/folds/capability_queries.hpp"
#include "zere/folds/folds.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/peers/entity_binding.hpp"
#include "zere/streams/credit.hpp"
#include "zere/streams/senders.hpp"
#include "zere/support/blob_resets.hpp"
#include "zere/support/nodes.hpp"
#include "zere/wire/reliability.hpp"

namespace qel::dataforts::greedy {
namespace {

using namespace std::chrono_literals;
using zere::channel::ChannelId;
using zere::node::ZereNode;
namespace ntest = zere::node::test;

struct Inbox final : zere::channel::ChannelFrameSink {
    std::atomic<uint64_t> frames{0};
    void on_frame(const zere::channel::ChannelFrame&) override { frames.fetch_add(1); }
};

class GreedyMesh : public ::testing::Test {
protected:
    void SetUp() override {
        a = make(0x61);
        b = make(0x62);
        c = make(0x63);
        ASSERT_TRUE(a && b && c);
        ASSERT_TRUE(ntest::pair_nodes(*rt_, *a, *b));
        ASSERT_TRUE(ntest::pair_nodes(*rt_, *a, *c));
        ASSERT_TRUE(ntest::pair_nodes(*rt_, *b, *c));
        for (auto& n : {a, b, c}) zere::node::start_arc(n);
        for (auto& [on, of] : {std::pair{a, b}, {a, c}, {b, a}, {c, a}, {b, c}, {c, b}})
            ASSERT_LE(zere::peers::bind_peer_entity(*on->peers(), of->node_id(), of->identity().entity_id()),
                      zere::peers::EntityBinding::AlreadyBound);
        // B's own capabilities: what its greedy runtime reads as the local record.
        zere::capability::CapabilitySet own;
        for (const char* t : {"hardware.cpu_cores=8", "dataforts.blob.storage", "dataforts.greedy.enabled",
                              "dataforts.greedy.proximity=3"})
            own.tags.insert(zere::capability::Tag::parse(t).value());
        auto announced = rt::block_on(rt_->handle(), zere::announce::announce_capabilities(b->announce(), own));
        ASSERT_TRUE(announced && *announced);
    }
    void TearDown() override {
        if (redex_b) disable_greedy_dataforts(*redex_b);
        for (auto& n : {a, b, c})
            if (n) (void)rt::block_on(rt_->handle(), zere::node::shutdown(*n));
    }

    std::shared_ptr<ZereNode> make(uint8_t seed_byte) {
        auto n = ntest::make_steady_node(ntest::seeded_keypair(seed_byte), rt_->handle(), rt::system_node_clock(),
                                         [](zere::node::ZereNodeConfig& cfg) {
            // Announcements leave at once instead of 10 s apart.
            cfg.nat_reclassify_spacing = zere::node::Duration::from_millis(20);
        });
        if (!n) return nullptr;
        EXPECT_TRUE(zere::test::route_resets_to_blob(n));
        return n;
    }

    // An open channel on A that B and C follow, each with a local frame handler.
    ChannelId follow(std::string_view name) {
        const auto id = ChannelId::parse(name).value();
        a->channel()->registry->insert(zere::channel::ChannelConfig(id));
        for (auto& sub : {b, c}) {
            auto inbox = std::make_shared<Inbox>();
            inboxes[id.hash()].push_back(inbox);
            EXPECT_TRUE(sub->channel()->handlers->register_handler(id.hash(), inbox).has_value());
            auto r = rt::block_on(rt_->handle(),
                                  zere::channel::request_membership_async(
                                      zere::channel::membership_client_context(*sub, *sub->channel()), a->node_id(),
                                      zere::channel::SubscribeRequest{id.name(), {}, std::nullopt}));
            EXPECT_TRUE(r && *r) << (r && !*r ? r->error().to_string() : "");
        }
        return id;
    }
    void publish(const ChannelId& id, Bytes payload) {
        zere::channel::PublishOptions o;
        o.reliability = zere::channel::Reliability::Reliable;
        auto r = rt::block_on(
            rt_->handle(),
            zere::channel::publish_one(zere::channel::publish_state_of(*a, *a->channel()), id, o, std::move(payload)));
        ASSERT_TRUE(r && *r) << (r && !*r ? r->error().to_string() : "");
        // A copy refused for one follower fails only that follower's entry.
        for (const auto& e : (*r)->errors) ADD_FAILURE() << fmt::format("{:#x}: {}", e.node_id, e.error.to_string());
    }
    // Publishes `n` copies of `payload`, each once both followers took the previous one and A has room
    // for it on both streams.
    void publish_paced(const ChannelId& id, int n, const std::string& payload) {
        for (int i = 0; i < n; ++i) {
            const auto cost = static_cast<uint32_t>(4 + payload.size() + zere::streams::kPacketOverhead);
            // Above the kit's bound: a sender's window comes back only as the far side's grants arrive.
            ASSERT_TRUE(ntest::eventually([&] { return sender_settled(id, cost); }, std::chrono::seconds(30)));
            const uint64_t before = inboxes[id.hash()][0]->frames.load();
            publish(id, Bytes::copy_from(std::string_view(payload)));
            // A follower whose runtime also runs the cache's append tasks can take seconds per frame on a
            // loaded two-core machine.
            // Above the kit's bound: a sender's window comes back only as the far side's grants arrive.
            ASSERT_TRUE(ntest::eventually(
                [&] {
                for (auto& inbox : inboxes[id.hash()])
                    if (inbox->frames.load() <= before) return false;
                return true;
                },
                std::chrono::seconds(30)));
        }
    }
    // True once A holds no frame of the channel in flight to either follower and has credit for one
    // more of `cost` bytes: a publish then finds room on both streams. Delivery alone does not say so:
    // under load an acknowledgement can trail its frame, and a congestion window shrunk by a spurious
    // resend timer may then be full, which fails that follower's copy ("backpressured").
    bool sender_settled(const ChannelId& id, uint32_t cost) {
        const uint64_t sid = zere::channel::publish_stream_id(id.hash());
        for (auto& sub : {b, c}) {
            auto peer = a->peers()->peers->get(sub->node_id());
            if (!peer || !peer->session) return false;
            auto st = peer->session->streams().get(sid);
            if (!st) continue;  // opened by the first publish
            if (st->tx_credit_remaining.load() < cost) return false;
            std::lock_guard lock(st->mutex);
            auto* r = dynamic_cast<zere::ReliableStream*>(st->reliability.get());
            if (r && r->in_flight_count() != 0) return false;
        }
        return true;
    }
    void enable(GreedyConfig config = {}) {
        redex_b = redex::Redex::create({rt_->handle(), nullptr});
        ASSERT_TRUE(enable_greedy_dataforts(redex_b, b, std::move(config)));
        runtime_b = installed_greedy_runtime(*redex_b);
        ASSERT_TRUE(runtime_b);
    }
    std::shared_ptr<redex::RedexFile> cache_file(const ChannelId& id) {
        const auto name =
            zere::channel::ChannelName::make(cache_channel_name(static_cast<uint16_t>(id.hash()))).value();
        auto f = redex_b->open_existing(name, {});
        return f ? *f : nullptr;
    }
    // B's tags as C's capability index holds them.
    std::shared_ptr<const zere::capability::CapabilitySet> b_as_seen_by_c() {
        return zere::capability::announced_tags(*c->folds()->capability_index, b->node_id());
    }
    std::string causal_of_a() const { return fmt::format("causal:{:016x}:0", a->identity().origin_hash()); }
    // The value of B's heat tag for A's origin as C sees it; none without one.
    std::optional<double> heat_seen_by_c() {
        const std::string prefix = fmt::format("heat:{:016x}=", a->identity().origin_hash());
        // Held in a local: a range over a member of the temporary would outlive the set.
        const auto seen = b_as_seen_by_c();
        for (const auto& t : seen->tags) {
            const std::string s = t.to_string();
            if (s.starts_with(prefix)) return std::stod(s.substr(prefix.size()));
        }
        return std::nullopt;
    }

    std::shared_ptr<rt::Runtime> rt_ = ntest::make_runtime(4);
    std::shared_ptr<ZereNode> a, b, c;
    std::map<uint64_t, std::vector<std::shared_ptr<Inbox>>> inboxes;  // by channel hash: B's, C's
    std::shared_ptr<redex::Redex> redex_b;
    std::shared_ptr<GreedyRuntime> runtime_b;
};

TEST_F(GreedyMesh, CachesPayloadsAndAnnouncesTheChain) {
    enable();
    const auto ch = follow("greedy/one");
    std::vector<std::string> sent;
    for (int i = 0; i < 5; ++i) {
        sent.push_back(fmt::format("event-{}", i));
        // Room on both streams first: under load the previous frame's acknowledgement can still be
        // on its way, and a reliable publish into a full window is refused as backpressured.
        const auto cost = static_cast<uint32_t>(4 + sent.back().size() + zere::streams::kPacketOverhead);
        // Above the kit's bound: a sender's window comes back only as the far side's grants arrive.
        ASSERT_TRUE(ntest::eventually([&] { return sender_settled(ch, cost); }, std::chrono::seconds(30)));
        publish(ch, Bytes::copy_from(std::string_view(sent.back())));
        ASSERT_TRUE(ntest::eventually([&] {
            auto f = cache_file(ch);
            return f && f->len() == static_cast<size_t>(i + 1);
        })) << "event "
            << i;
    }
    auto f = cache_file(ch);
    const auto events = f->read_range(0, f->next_seq());
    ASSERT_EQ(events.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(std::string(events[i].payload.begin(), events[i].payload.end()), sent[i]);
    EXPECT_EQ(redex_b->greedy_cached_channel_count(), 1u);
    EXPECT_TRUE(ntest::eventually([&] { return b_as_seen_by_c()->contains(causal_of_a()); }));
    // C follows the channel but caches nothing: no greedy runtime there.
    EXPECT_FALSE(
        zere::capability::announced_tags(*b->folds()->capability_index, c->node_id())->contains(causal_of_a()));
}

// Caps of 1 MiB per channel and 2 MiB in all over three channels: the first is evicted, and C sees
// B's chain tag for it go.
TEST_F(GreedyMesh, CapsEvictTheFirstChannel) {
    GreedyConfig cfg;
    cfg.per_channel_cap_bytes = 1048576;
    cfg.total_cap_bytes = uint64_t{2} * 1048576;
    enable(cfg);
    const ChannelId chans[] = {follow("greedy/cap-one"), follow("greedy/cap-two"), follow("greedy/cap-three")};
    const std::string payload(8000, 'x');
    for (size_t k = 0; k < 3; ++k) {
        publish_paced(chans[k], 100, payload);
        if (k == 0) {
            ASSERT_TRUE(ntest::eventually([&] { return b_as_seen_by_c()->contains(causal_of_a()); }));
        }
        // Above the kit's bound: a sender's window comes back only as the far side's grants arrive.
        ASSERT_TRUE(ntest::eventually(
            [&] {
            return runtime_b->pending_tasks() == 0 && cache_file(chans[k]) && cache_file(chans[k])->len() == 100;
            },
            std::chrono::seconds(30)));
    }
    EXPECT_EQ(redex_b->greedy_cached_channel_count(), 2u);
    runtime_b->with_index([&](const GreedyCacheIndex& i) {
        EXPECT_FALSE(i.find(cache_channel_name(static_cast<uint16_t>(chans[0].hash()))));
        EXPECT_LE(i.total_bytes(), cfg.total_cap_bytes);
        return 0;
    });
    const std::string text = redex_b->greedy_prometheus_text();
    EXPECT_NE(text.find(fmt::format("dataforts_greedy_evictions_total{{channel=\"{}\"}} 1\n",
                                    cache_channel_name(static_cast<uint16_t>(chans[0].hash())))),
              std::string::npos)
        << text;
    EXPECT_TRUE(ntest::eventually([&] { return !b_as_seen_by_c()->contains(causal_of_a()); }));
}

// A blob reference published by A is prefetched into B's attached adapter.
TEST_F(GreedyMesh, PublishedBlobRefLandsInBsAdapter) {
    enable();
    auto holder = ZereBlobAdapter::create(redex::Redex::create({rt_->handle(), nullptr}), "holder");
    holder->attach(*a);
    auto local = ZereBlobAdapter::create(redex::Redex::create({rt_->handle(), nullptr}), "local");
    local->attach(*b);
    // C serves blobs too (it has none: it answers NotFound), so B's peer reads may ask it first.
    auto bystander = ZereBlobAdapter::create(redex::Redex::create({rt_->handle(), nullptr}), "bystander");
    bystander->attach(*c);
    runtime_b->set_prefetch_adapter(local);

    std::vector<uint8_t> content(70000);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 31 + 7);
    const Hash hash = crypto::blake3_hash(content);
    const auto ref = BlobRef::small("zere://" + hash_hex(hash), hash, content.size());
    auto stored = rt::block_on(rt_->handle(), holder->store(ref, Bytes(std::vector<uint8_t>(content))));
    ASSERT_TRUE(stored && *stored);

    const auto ch = follow("greedy/blobs");
    publish(ch, Bytes(ref.to_bytes()));
    ASSERT_TRUE(ntest::eventually([&] {
        return runtime_b->metrics().snapshot().totals.blob_prefetches[0] == 1 && runtime_b->pending_tasks() == 0;
    })) << redex_b->greedy_prometheus_text();
    EXPECT_NE(redex_b->greedy_prometheus_text().find("dataforts_greedy_blob_prefetches_total{outcome=\"ok\"} 1\n"),
              std::string::npos);
    EXPECT_EQ(runtime_b->metrics().snapshot().totals.blob_pulls_admitted, 1u);
    auto has = local->has_chunk(hash);
    ASSERT_TRUE(has);
    EXPECT_TRUE(*has);
    auto read = rt::block_on(rt_->handle(), local->fetch(ref));
    ASSERT_TRUE(read && *read);
    EXPECT_TRUE(std::equal(content.begin(), content.end(), (*read)->data(), (*read)->data() + (*read)->size()));
}

// With gravity on B (ratio 1.01, reference 1.5, tick 50 ms, half-life 1 s), C sees B's heat tag for
// A's origin within a second of A's events, and its value fall once A stops.
TEST_F(GreedyMesh, GravityHeatRisesAndFalls) {
    enable();
    redex::GravityConfig gc;
    gc.emit_threshold_ratio = 1.01f;
    gc.normalization_reference_rate = 1.5f;
    gc.decay_half_life = 1s;
    ASSERT_TRUE(enable_gravity_for_greedy(*redex_b, *b, gc, 50));
    EXPECT_TRUE(runtime_b->blob_registry());
    const auto ch = follow("greedy/hot");
    for (int i = 0; i < 3; ++i) publish(ch, Bytes::copy_from(std::string_view("warm")));
    // The kit's bound, not the second the heat takes to show: the tag rides on B's gravity tick and its
    // announcement to C, real time that a loaded machine stretches (a late look sees a cooler value).
    ASSERT_TRUE(ntest::eventually([&] { return heat_seen_by_c().has_value(); }));
    const double first = *heat_seen_by_c();
    EXPECT_GT(first, 0.0);
    EXPECT_TRUE(ntest::eventually([&] {
        auto v = heat_seen_by_c();
        return v && *v < first;
    })) << "heat stayed at "
        << first;
    redex_b->disable_gravity_for_greedy();
    EXPECT_FALSE(runtime_b->blob_registry());
}

}  // namespace
}  // namespace qel::dataforts::greedy

namespace qel::dataforts::greedy {
namespace {

// The observer gets the sender's capability-index entry: empty before A announced (its events fail
// the scope check), A's announced tags afterwards.
TEST_F(GreedyMesh, OriginRecordIsTheSendersIndexEntry) {
    GreedyConfig cfg;
    cfg.scopes = {"eu"};
    enable(cfg);
    const auto ch = follow("greedy/scoped");
    publish_paced(ch, 1, "before");
    ASSERT_TRUE(ntest::eventually([&] {
        return runtime_b->metrics().snapshot().totals.admit_rejected[static_cast<size_t>(AdmitReason::Scope)] == 1;
    }));
    zere::capability::CapabilitySet own;
    own.tags.insert(zere::capability::Tag::parse("scope:eu").value());
    auto announced = rt::block_on(rt_->handle(), zere::announce::announce_capabilities(a->announce(), own));
    ASSERT_TRUE(announced && *announced);
    ASSERT_TRUE(ntest::eventually([&] {
        return zere::capability::announced_tags(*b->folds()->capability_index, a->node_id())->contains("scope:eu");
    }));
    publish_paced(ch, 1, "after");
    ASSERT_TRUE(ntest::eventually([&] { return redex_b->greedy_cached_channel_count() == 1; }));
    // The channel counts as cached once its file is open, a moment before the event is in it.
    std::shared_ptr<redex::RedexFile> f;
    ASSERT_TRUE(ntest::eventually([&] { return (f = cache_file(ch)) && f->next_seq() > 0; }));
    const auto events = f->read_range(0, f->next_seq());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::string(events[0].payload.begin(), events[0].payload.end()), "after");
}

}  // namespace
}  // namespace qel::dataforts::greedy
