// Publishing between started nodes on 127.0.0.1: publisher A with subscribers B and C (real sessions)
// and subscribers that have no session. The fan-out modes with one failing subscriber, the publisher
// ACL, a token channel whose chain expires (found by the next publish, or by the upkeep sweep without
// one), a queue group that alternates, and the subscriber side's frame delivery.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/channel/handler_table.hpp"
#include "zere/channel/publish.hpp"
#include "zere/channel/token_chain.hpp"
#include "zere/channel/upkeep.hpp"
#include "zere/connect/connect.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"

#include "support/node_pair.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"

namespace qel::zere::channel {
namespace {

using node::ZereNode;
using node::test::eventually;

constexpr uint64_t kGhost1 = 0x2a;
constexpr uint64_t kGhost2 = 0x2b;

std::array<uint8_t, 32> seed_of(uint8_t b) {
    std::array<uint8_t, 32> s{};
    s.fill(b);
    return s;
}

// Collects the frames a subscriber's handler receives.
struct Inbox final : ChannelFrameSink {
    std::mutex mu;
    std::vector<std::string> frames;
    std::vector<uint64_t> origins;
    void on_frame(const ChannelFrame& f) override {
        std::lock_guard lock(mu);
        frames.emplace_back(f.event.bytes.begin(), f.event.bytes.end());
        origins.push_back(f.sender_origin_hash);
    }
    size_t count() {
        std::lock_guard lock(mu);
        return frames.size();
    }
};

class ChannelPublish : public ::testing::Test {
protected:
    void SetUp() override {
        a_ = make(0x71);
        b_ = make(0x72);
        c_ = make(0x73);
        ASSERT_TRUE(a_ && b_ && c_);
        link(*a_, *b_);
        link(*a_, *c_);
        node::start_arc(a_);
        node::start_arc(b_);
        node::start_arc(c_);

        state_.registry = std::make_shared<ChannelConfigRegistry>();
        state_.roster = std::make_shared<ChannelRoster>();
        state_.guard = std::make_shared<AuthGuard>();
        state_.subscriber_tokens = std::make_shared<SubscriberTokenCache>();
        state_.token_cache = std::make_shared<TokenCache>();
        state_.token_chains = std::make_shared<TokenChainsByChannel>();
        state_.peer_subnets = a_->peers()->peer_subnets;
        state_.peer_entity_ids = a_->peers()->peer_entity_ids;
        state_.own_entity = a_->identity().entity_id();
        state_.clock = clock_;
        state_.send = PublishSendContext::from_node(*a_);

        // The subscribers' entity ids as the publisher knows them, and the publisher's on each side.
        a_->peers()->peer_entity_ids->insert_or_assign(b_->node_id(), b_->identity().entity_id());
        a_->peers()->peer_entity_ids->insert_or_assign(c_->node_id(), c_->identity().entity_id());
        for (auto* sub : {&b_, &c_}) {
            (*sub)->peers()->peer_entity_ids->insert_or_assign(a_->node_id(), a_->identity().entity_id());
            auto table = std::make_shared<ChannelHandlerTable>();
            deliveries_.push_back(
                install_channel_frame_delivery(*(*sub)->receive(), table, (*sub)->peers()->peer_entity_ids));
            tables_.push_back(table);
        }
    }
    void TearDown() override {
        for (auto* n : {&a_, &b_, &c_})
            if (*n) (void)rt::block_on(rt_->handle(), node::shutdown(**n));
    }

    std::shared_ptr<ZereNode> make(uint8_t seed_byte) {
        auto made = ZereNode::create(EntityKeypair::from_seed(seed_of(seed_byte)), node::test::loopback_config(),
                                     rt_->handle());
        EXPECT_TRUE(made) << made.error().to_string();
        return made ? std::move(*made) : nullptr;
    }
    // `from` dials `to` (the handshake tried again when a datagram is lost on a loaded machine).
    void link(ZereNode& from, ZereNode& to) { ASSERT_TRUE(node::test::pair_nodes(*rt_, to, from)); }
    // A subscriber as admission leaves it: in the guard and the roster.
    void admit(const ChannelId& ch, uint64_t node, std::optional<std::string> group = std::nullopt) {
        state_.guard->allow(node, ch.name());
        state_.roster->add(ch, node, std::move(group));
    }
    std::shared_ptr<Inbox> listen(size_t which, const ChannelId& ch) {
        auto inbox = std::make_shared<Inbox>();
        EXPECT_TRUE(tables_[which]->register_handler(ch.hash(), inbox).has_value());
        return inbox;
    }
    Result<PublishReport, AdapterError> publish_now(const ChannelId& ch, OnFailure mode, std::string payload = "hello",
                                                    uint32_t max_inflight = 32) {
        PublishOptions o;
        o.on_failure = mode;
        o.max_inflight = max_inflight;
        auto r = rt::block_on(rt_->handle(), publish_one(state_, ch, o, Bytes::copy_from(payload)));
        if (!r) return std::unexpected(AdapterError::fatal("block_on failed"));
        return std::move(*r);
    }
    static std::string no_session(uint64_t n) {
        return "connection error: publish: no session for subscriber " + fmt::format("{:#x}", n);
    }

    std::shared_ptr<rt::Runtime> rt_ = node::test::make_runtime(2);
    std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
    std::shared_ptr<ZereNode> a_, b_, c_;
    std::vector<std::shared_ptr<ChannelHandlerTable>> tables_;  // B's, C's
    std::vector<std::shared_ptr<ChannelFrameDelivery>> deliveries_;
    ChannelPublishState state_;
};

TEST_F(ChannelPublish, FailureModesWithOneSubscriberWithoutSession) {
    const auto ch = *ChannelId::parse("news/open");
    auto inbox_b = listen(0, ch);
    auto inbox_c = listen(1, ch);
    admit(ch, b_->node_id());
    admit(ch, kGhost1);
    admit(ch, c_->node_id());
    const std::vector<uint64_t> order = state_.roster->members(ch);
    ASSERT_EQ(order.size(), 3u);
    const size_t ghost_at = std::find(order.begin(), order.end(), kGhost1) - order.begin();

    // FailFast: the subscribers before the ghost get it, the ones after it never do.
    auto ff = publish_now(ch, OnFailure::FailFast, "ff");
    ASSERT_TRUE(ff) << ff.error().to_string();
    EXPECT_EQ(ff->attempted, 3u);
    EXPECT_EQ(ff->delivered, ghost_at);
    ASSERT_EQ(ff->errors.size(), 1u);
    EXPECT_EQ(ff->errors[0].node_id, kGhost1);
    EXPECT_EQ(ff->errors[0].error.to_string(), no_session(kGhost1));

    for (OnFailure mode : {OnFailure::Collect, OnFailure::BestEffort}) {
        auto r = publish_now(ch, mode, "all", mode == OnFailure::Collect ? 0 : 32);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->attempted, 3u);
        EXPECT_EQ(r->delivered, 2u);
        ASSERT_EQ(r->errors.size(), 1u);
        EXPECT_EQ(r->errors[0].node_id, kGhost1);
        EXPECT_EQ(r->errors[0].error.to_string(), no_session(kGhost1));
    }
    // Both real subscribers got both concurrent publishes, bound to the publisher's entity, and the
    // FailFast frame only where they come before the ghost. Wait for each inbox's whole count: a wait on
    // two frames could end while the third is still being delivered, and the frames are read only once
    // the delivery thread is done with them.
    auto position = [&](uint64_t node) { return size_t(std::find(order.begin(), order.end(), node) - order.begin()); };
    for (const auto& sub : {std::pair{inbox_b, b_->node_id()}, std::pair{inbox_c, c_->node_id()}}) {
        const std::shared_ptr<Inbox> inbox = sub.first;
        const bool before_ghost = position(sub.second) < ghost_at;
        const size_t want = 2 + (before_ghost ? 1 : 0);
        ASSERT_TRUE(eventually([&] { return inbox->count() >= want; },
                               std::chrono::seconds(30)))  // three publishes, each delivered in turn
            << inbox->count() << " of " << want << " frames";
        std::lock_guard lock(inbox->mu);
        ASSERT_EQ(inbox->frames.size(), want);
        EXPECT_EQ(std::count(inbox->frames.begin(), inbox->frames.end(), "all"), 2);
        EXPECT_EQ(std::count(inbox->frames.begin(), inbox->frames.end(), "ff"), before_ghost ? 1 : 0);
        for (uint64_t origin : inbox->origins) EXPECT_EQ(origin, a_->identity().origin_hash());
    }

    // BestEffort where every send fails fails the call, naming the first failure in roster order.
    const auto dead = *ChannelId::parse("news/dead");
    admit(dead, kGhost2);
    admit(dead, kGhost1);
    const auto dead_order = state_.roster->members(dead);
    auto all_failed = publish_now(dead, OnFailure::BestEffort);
    ASSERT_FALSE(all_failed);
    EXPECT_EQ(all_failed.error().to_string(), fmt::format("connection error: all 2 peers failed (first: {:#x}: {})",
                                                          dead_order[0], no_session(dead_order[0])));
    // Collect in the same situation reports instead.
    auto collected = publish_now(dead, OnFailure::Collect);
    ASSERT_TRUE(collected);
    EXPECT_EQ(collected->delivered, 0u);
    ASSERT_EQ(collected->errors.size(), 2u);
    EXPECT_EQ(collected->errors[0].node_id, dead_order[0]);

    // Nothing admitted: an empty report under every mode.
    const auto empty = *ChannelId::parse("news/empty");
    state_.roster->add(empty, b_->node_id());  // in the roster, never allowed in the guard
    for (OnFailure mode : {OnFailure::BestEffort, OnFailure::FailFast, OnFailure::Collect}) {
        auto r = publish_now(empty, mode);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->attempted, 0u);
        EXPECT_TRUE(r->errors.empty());
    }
    EXPECT_TRUE(state_.roster->is_subscribed(b_->node_id(), empty));  // skipped, not revoked
}

TEST_F(ChannelPublish, RefusesAnOversizeFrameAndADeniedPublisher) {
    const auto ch = *ChannelId::parse("news/big");
    admit(ch, b_->node_id());
    auto big = publish_now(ch, OnFailure::Collect, std::string(8105, 'x'));  // 4 + 8105 > 8108
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().to_string(),
              "connection error: publish: frame payload of 8109 bytes exceeds the packet limit of 8108 bytes");
    auto fits = publish_now(ch, OnFailure::Collect, std::string(8104, 'x'));
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->delivered, 1u);

    // require_token without roots denies every publish, before the roster is read.
    ChannelConfig cfg(*ChannelId::parse("locked/feed"));
    cfg.require_token = true;
    state_.registry->insert(cfg);
    auto denied = publish_now(cfg.id, OnFailure::Collect);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().to_string(), "connection error: channel: publish denied by channel ACL");
}

TEST_F(ChannelPublish, ExpiredChainIsRevokedByPublishOrByUpkeep) {
    const EntityKeypair root = EntityKeypair::from_seed(seed_of(0x11));
    const EntityKeypair inter = EntityKeypair::from_seed(seed_of(0x12));
    ChannelConfig cfg(*ChannelId::parse("secure/feed"));
    cfg.require_token = true;
    cfg.token_roots = {root.entity_id()};
    state_.registry->insert(cfg);
    const ChannelId ch = cfg.id;
    const uint64_t h = ch.hash();
    auto inbox = listen(0, ch);

    // Without a chain of its own the publisher is denied; a direct grant from the root admits it.
    ASSERT_FALSE(publish_now(ch, OnFailure::Collect));
    auto own =
        build_token_chain(clock_->wall_secs(), root, nullptr, a_->identity().entity_id(), scope::publish, h, 3600);
    ASSERT_TRUE(own);
    state_.token_chains->insert_or_assign(h, *own);

    auto subscribe = [&](uint64_t ttl) {
        auto chain =
            build_token_chain(clock_->wall_secs(), root, &inter, b_->identity().entity_id(), scope::subscribe, h, ttl);
        ASSERT_TRUE(chain);
        state_.subscriber_tokens->insert(b_->node_id(), h, *chain, h);
        admit(ch, b_->node_id());
    };
    const uint64_t b = b_->node_id();
    auto gone = [&] {
        return !state_.guard->is_verified(Principal::node(b), ch.name()) && !state_.guard->has_exact(b, h) &&
               !state_.roster->is_subscribed(b, ch) && !state_.subscriber_tokens->get(b, h);
    };

    subscribe(60);
    auto first = publish_now(ch, OnFailure::Collect, "one");
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->delivered, 1u);
    const auto entry = state_.subscriber_tokens->get(b, h);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->signatures_checked.load());
    ASSERT_TRUE(eventually([&] { return inbox->count() == 1; }));  // this hash has bit 48 set
    EXPECT_EQ(h >> 48 & 1, 1u);
    EXPECT_EQ(deliveries_[0]->unbound_dropped(), 0u);

    // The chain ends: the next publish skips B and revokes it; the one after no longer lists it.
    clock_->advance(std::chrono::seconds(60));
    auto expired = publish_now(ch, OnFailure::Collect);
    ASSERT_TRUE(expired);
    EXPECT_EQ(expired->attempted, 0u);
    EXPECT_TRUE(gone());
    EXPECT_TRUE(state_.roster->members(ch).empty());

    // Without publishes the upkeep finds it: first sweep at once, then every 30 s.
    subscribe(45);
    node::NodeShutdown shutdown(std::make_shared<std::atomic<bool>>(false), std::make_shared<rt::Notify>());
    auto loop = rt::spawn(rt_->handle(), channel_auth_upkeep_loop(shutdown, state_, node::Duration::from_secs(30)));
    ASSERT_TRUE(clock_->wait_for_sleepers(1, qel::test::kEventuallyBound));
    EXPECT_FALSE(gone());  // the first sweep kept the valid chain
    clock_->advance(std::chrono::seconds(30));
    ASSERT_TRUE(clock_->wait_for_sleepers(1, qel::test::kEventuallyBound));
    EXPECT_FALSE(gone());  // 30 s: still valid
    clock_->advance(std::chrono::seconds(30));
    EXPECT_TRUE(eventually([&] { return gone(); }));  // 60 s: past the end
    shutdown.raise();
    EXPECT_TRUE(loop.join_blocking().has_value());
}

TEST_F(ChannelPublish, QueueGroupAlternates) {
    const auto ch = *ChannelId::parse("jobs/queue");
    auto inbox_b = listen(0, ch);
    auto inbox_c = listen(1, ch);
    admit(ch, b_->node_id(), "workers");
    admit(ch, c_->node_id(), "workers");
    std::vector<char> who;
    for (int i = 0; i < 4; ++i) {
        auto r = publish_now(ch, OnFailure::Collect, "job" + std::to_string(i));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->attempted, 1u);
        EXPECT_EQ(r->delivered, 1u);
        const size_t total = static_cast<size_t>(i) + 1;
        ASSERT_TRUE(eventually([&] { return inbox_b->count() + inbox_c->count() == total; }));
        who.push_back(inbox_b->count() > static_cast<size_t>(std::count(who.begin(), who.end(), 'b')) ? 'b' : 'c');
    }
    EXPECT_NE(who[0], who[1]);
    EXPECT_EQ(who[0], who[2]);
    EXPECT_EQ(who[1], who[3]);
}

}  // namespace
}  // namespace qel::zere::channel
