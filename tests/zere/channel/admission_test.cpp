// Subscriber admission without a network: the order of the checks, visibility and owner-bound rows,
// queue-group rules, the token record, strikes and the penalty window (on a manual clock), and the
// registry lookups admission relies on.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>

#include "runtime/node_clock.hpp"
#include "zere/capability/filter.hpp"
#include "zere/channel/admission.hpp"
#include "zere/channel/token_chain.hpp"
#include "zere/folds/sweeper.hpp"
#include "zere/identity/node_id.hpp"
#include "zere/peers/entity_binding.hpp"
#include "zere/subnet/id.hpp"
#include "zere/support/seeds.hpp"

namespace qel::zere::channel {
namespace {

using namespace std::chrono_literals;

ChannelId id(std::string_view n) { return ChannelId::parse(n).value(); }
ChannelName name(std::string_view n) { return ChannelName::make(n).value(); }

using node::test::seeded_keypair;

class AdmissionTest : public ::testing::Test {
protected:
    AdmissionTest() { rebuild({}); }

    void rebuild(ChannelSettings s) {
        ctx.channel = build_channel(s, clock);
        ctx.peer_subnets = subnets;
        ctx.peer_entity_ids = entities;
        ctx.clock = clock;
    }
    // A peer whose node id is derived from its entity, bound as a signed announcement would bind it.
    uint64_t bound_peer(const EntityKeypair& k) {
        const uint64_t node = derive_node_id(k.entity_id());
        EXPECT_EQ(peers::bind_peer_entity(*entities, *origins, node, k.entity_id()), peers::EntityBinding::Bound);
        return node;
    }
    Ack sub(uint64_t peer, std::string_view channel, std::vector<uint8_t> token = {},
            std::optional<std::string> group = std::nullopt) {
        return admit_subscribe(ctx, peer, Subscribe{name(channel), ++nonce, std::move(token), std::move(group)});
    }
    void reg(std::string_view channel, const std::function<void(ChannelConfig&)>& edit = {}) {
        ChannelConfig c(id(channel));
        if (edit) edit(c);
        ctx.channel->registry->insert(std::move(c));
    }
    static std::optional<AckReason> reason(const Ack& a) { return a.accepted ? std::nullopt : a.reason; }

    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<peers::PeerSubnetMap> subnets = std::make_shared<peers::PeerSubnetMap>();
    std::shared_ptr<peers::PeerEntityMap> entities = std::make_shared<peers::PeerEntityMap>();
    std::shared_ptr<peers::OriginNodeMap> origins = std::make_shared<peers::OriginNodeMap>();
    AdmissionContext ctx;
    uint64_t nonce = 0;
};

TEST_F(AdmissionTest, RegistryExactBeatsPrefixAndPrefixesAreBytewise) {
    auto& r = *ctx.channel->registry;
    reg("svc.requests");
    r.insert_prefix("svc.replies.", ChannelConfig(id("svc.replies.prefix")));
    r.insert_prefix("a", ChannelConfig(id("pa")));
    r.insert_prefix("a/b", ChannelConfig(id("pab")));
    r.insert_prefix("a/b/c/d", ChannelConfig(id("long")));
    reg("a/b/c/d/e");
    struct Row {
        std::string name;
        std::optional<std::string> config;  // the representative name found
        std::optional<std::string> prefix;
    };
    const Row rows[] = {
        {"svc.requests", "svc.requests", std::nullopt},
        {"svc.replies.00000000000000ab", "svc.replies.prefix", "svc.replies."},
        {"svc.other", std::nullopt, std::nullopt},
        {"a/b/c", "pab", "a/b"},
        {"ab", "pa", "a"},
        {"a/b/c/d/e", "a/b/c/d/e", std::nullopt},  // exact wins over a longer prefix
        {"b", std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        auto got = r.resolve_with_prefix(row.name);
        ASSERT_EQ(got.has_value(), row.config.has_value()) << row.name;
        if (!got) continue;
        EXPECT_EQ(got->config.id.to_string(), *row.config) << row.name;
        EXPECT_EQ(got->prefix, row.prefix) << row.name;
    }
    r.insert_prefix("", ChannelConfig(id("everything")));
    EXPECT_EQ(r.get("b")->id.to_string(), "everything");
    // A prefix registered only where none is: the first registration stays, a new one takes part at once.
    EXPECT_FALSE(r.insert_prefix_if_absent("a/b", ChannelConfig(id("late"))));
    EXPECT_EQ(r.get("a/b/c")->id.to_string(), "pab");
    EXPECT_TRUE(r.insert_prefix_if_absent("a/b/c", ChannelConfig(id("pabc"))));
    EXPECT_EQ(r.resolve_with_prefix("a/b/c/x")->prefix, "a/b/c");
    EXPECT_EQ(r.prefix_count(), 6u);
    // Name indexes: hash and hint lists without duplicates.
    reg("svc.requests");
    EXPECT_EQ(r.names_by_hash(id("svc.requests").hash()), (std::vector<std::string>{"svc.requests"}));
    EXPECT_EQ(r.names_by_hint(id("svc.requests").hint()).size(), 1u);
    EXPECT_EQ(visibility_from_byte(3), ChannelVisibility::Global);
    EXPECT_EQ(visibility_from_byte(4), std::nullopt);
    EXPECT_EQ(to_string(ChannelVisibility::ParentVisible), "parent-visible");
}

TEST_F(AdmissionTest, VisibilityRows) {
    struct Row {
        ChannelVisibility vis;
        SubnetId own;
        std::optional<SubnetId> peer;
        std::optional<std::vector<SubnetId>> targets;  // exported: the channel's targets
        bool allowed;
    };
    auto make_subnet = [](uint8_t l0, uint8_t l1 = 0, uint8_t l2 = 0) {
        return subnet::SubnetId::of_levels(l0, l1, l2).value();
    };
    const SubnetId s1 = make_subnet(1), s12 = make_subnet(1, 2), s123 = make_subnet(1, 2, 3), s13 = make_subnet(1, 3),
                   s15 = make_subnet(1, 5), s157 = make_subnet(1, 5, 7), s2 = make_subnet(2);
    const std::vector<SubnetId> to1 = {s1}, to_root = {0};
    const Row rows[] = {
        {ChannelVisibility::SubnetLocal, 0, std::nullopt, {}, true},
        {ChannelVisibility::SubnetLocal, 0, s1, {}, false},
        {ChannelVisibility::SubnetLocal, s12, s12, {}, true},
        {ChannelVisibility::ParentVisible, s12, s1, {}, true},
        {ChannelVisibility::ParentVisible, s12, s12, {}, true},
        {ChannelVisibility::ParentVisible, s12, s123, {}, false},
        {ChannelVisibility::ParentVisible, s12, s13, {}, false},
        {ChannelVisibility::ParentVisible, s12, s2, {}, false},
        {ChannelVisibility::ParentVisible, s12, 0, {}, true},
        {ChannelVisibility::ParentVisible, s12, std::nullopt, {}, false},
        {ChannelVisibility::ParentVisible, 0, std::nullopt, {}, true},
        {ChannelVisibility::Exported, 0, s1, to1, true},
        {ChannelVisibility::Exported, 0, s15, to1, true},
        {ChannelVisibility::Exported, 0, s157, to1, true},
        {ChannelVisibility::Exported, 0, s2, to1, false},
        {ChannelVisibility::Exported, 0, std::nullopt, to1, false},
        {ChannelVisibility::Exported, 0, s2, to_root, true},
        {ChannelVisibility::Exported, 0, s2, std::nullopt, false},
        {ChannelVisibility::Exported, 0, s2, std::vector<SubnetId>{}, false},
        {ChannelVisibility::Global, s1, s2, {}, true},
    };
    const uint64_t h = id("v").hash();
    for (const auto& row : rows) {
        SubnetExportTable exports;
        if (row.targets) exports.set_targets(h, *row.targets);
        EXPECT_EQ(visibility_allows(row.vis, row.own, row.peer, h, &exports), row.allowed)
            << static_cast<int>(row.vis) << " own " << row.own << " peer " << (row.peer ? *row.peer : 0xFFFFFFFF);
        EXPECT_EQ(exports.allowed() + exports.denied(), 1u);  // every decision counted
    }
    // Without a gateway an exported channel is refused and nothing counts.
    EXPECT_FALSE(visibility_allows(ChannelVisibility::Exported, 0, s1, h, nullptr));
    SubnetExportTable counted;
    counted.set_targets(h, {s1});
    EXPECT_TRUE(visibility_allows(ChannelVisibility::Global, 0, s1, h, &counted));
    EXPECT_TRUE(visibility_allows(ChannelVisibility::Exported, 0, s1, h, &counted));
    EXPECT_FALSE(visibility_allows(ChannelVisibility::Exported, 0, s2, h, &counted));
    EXPECT_EQ(counted.allowed(), 2u);
    EXPECT_EQ(counted.denied(), 1u);
}

TEST_F(AdmissionTest, OwnerBoundReplyChannels) {
    ChannelConfig reply(id("svc.replies.prefix"));
    reply.origin_suffix_bound = true;
    ctx.channel->registry->insert_prefix("svc.replies.", reply);
    ChannelConfig exact(id("svc.exact"));
    exact.origin_suffix_bound = true;
    ctx.channel->registry->insert(exact);

    const auto k = seeded_keypair(7), other = seeded_keypair(8);
    const uint64_t peer = bound_peer(k);
    const uint64_t origin = derive_origin_hash(k.entity_id());
    const std::string hex = fmt::format("{:016x}", origin);
    const uint64_t unbound = derive_node_id(seeded_keypair(9).entity_id());
    struct Row {
        uint64_t peer;
        std::string channel;
        bool accepted;
    };
    const Row rows[] = {
        {peer, "svc.replies." + hex, true},
        {peer, "svc.replies." + hex.substr(1), false},  // 15 digits
        {peer, "svc.replies." + fmt::format("{:016x}", derive_origin_hash(other.entity_id())), false},
        {unbound, "svc.replies." + hex, false},  // entity not pinned
        {peer, "svc.exact", false},              // owner-bound on an exact entry admits nobody
    };
    for (const auto& row : rows) EXPECT_EQ(sub(row.peer, row.channel).accepted, row.accepted) << row.channel;
    // Upper-case digits are not even a channel name; the 16 digits with leading zeros are required.
    EXPECT_FALSE(ChannelName::make("svc.replies.ABC").has_value());
}

// A peer whose refused subscriptions of other channels opened a penalty still takes the reply
// channels of its calls: their refusals count no strike, and the penalty does not refuse them.
TEST_F(AdmissionTest, ReplyChannelsKeepAPeerCallingWhileItsOtherSubscriptionsArePenalised) {
    ChannelSettings s;
    s.penalties.threshold = 3;
    rebuild(s);
    reg("ok");
    ChannelConfig reply(id("svc.replies.prefix"));
    reply.origin_suffix_bound = true;
    ctx.channel->registry->insert_prefix("svc.replies.", reply);
    const auto k = seeded_keypair(7);
    const uint64_t peer = bound_peer(k);
    const std::string own = "svc.replies." + fmt::format("{:016x}", derive_origin_hash(k.entity_id()));
    const std::string foreign =
        "svc.replies." + fmt::format("{:016x}", derive_origin_hash(seeded_keypair(8).entity_id()));

    for (int i = 0; i < 5; ++i) EXPECT_EQ(reason(sub(peer, foreign)), AckReason::Unauthorized);
    EXPECT_FALSE(ctx.channel->penalties->get(peer).has_value()) << "a reply channel's refusal counts no strike";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(reason(sub(peer, "nope")), AckReason::UnknownChannel);
    EXPECT_EQ(reason(sub(peer, "ok")), AckReason::RateLimited);
    EXPECT_TRUE(sub(peer, own).accepted) << "the penalty refused the peer's own reply channel";
    EXPECT_EQ(ctx.channel->penalties->get(peer)->strikes, 3) << "the reply channel's admission left the record";
}

TEST_F(AdmissionTest, OpenModeWithoutRegistry) {
    for (uint8_t mode : {0, 1, 2}) {
        ChannelSettings s;
        s.with_registry = false;
        s.open_channel_mode = mode;
        rebuild(s);
        EXPECT_EQ(sub(1, "never/registered").accepted, mode != 2);
        EXPECT_EQ(ctx.channel->open_admission_flag->load(), mode == 0);
        if (mode == 2) {
            EXPECT_EQ(reason(sub(1, "x")), AckReason::Unauthorized);
        }
    }
}

TEST_F(AdmissionTest, ChannelLimitExemptsHeldChannelsAndDoesNotStrike) {
    ChannelSettings s;
    s.max_channels_per_peer = 2;
    s.penalties.threshold = 1;  // any strike would block at once
    rebuild(s);
    reg("a");
    reg("b");
    reg("c");
    EXPECT_TRUE(sub(5, "a").accepted);
    EXPECT_TRUE(sub(5, "b").accepted);
    EXPECT_EQ(reason(sub(5, "c")), AckReason::TooManyChannels);
    EXPECT_TRUE(sub(5, "a").accepted);  // held: exempt
    EXPECT_FALSE(ctx.channel->penalties->get(5).has_value());
}

TEST_F(AdmissionTest, StrikesOpenAPenaltyWindowThenThePeerIsJudgedAfresh) {
    ChannelSettings s;
    s.penalties.threshold = 3;
    rebuild(s);
    reg("ok");
    EXPECT_EQ(reason(sub(5, "nope")), AckReason::UnknownChannel);
    EXPECT_EQ(reason(sub(5, "nope")), AckReason::UnknownChannel);
    EXPECT_EQ(reason(sub(5, "nope")), AckReason::UnknownChannel);  // the third still gets its own reason
    EXPECT_EQ(reason(sub(5, "ok")), AckReason::RateLimited);       // valid channel, no further check
    EXPECT_EQ(ctx.channel->penalties->get(5)->strikes, 3);         // RateLimited does not strike
    clock->advance(29s);
    EXPECT_EQ(reason(sub(5, "ok")), AckReason::RateLimited);
    clock->advance(1s);
    EXPECT_TRUE(sub(5, "ok").accepted);
    EXPECT_FALSE(ctx.channel->penalties->get(5).has_value());  // an admission clears the record

    // Strikes 60 s or more apart restart the count.
    EXPECT_EQ(reason(sub(6, "nope")), AckReason::UnknownChannel);
    EXPECT_EQ(reason(sub(6, "nope")), AckReason::UnknownChannel);
    clock->advance(60s);
    EXPECT_EQ(reason(sub(6, "nope")), AckReason::UnknownChannel);
    EXPECT_EQ(ctx.channel->penalties->get(6)->strikes, 1);

    // 65535 switches strikes off.
    s.penalties.threshold = PenaltySettings::kOff;
    rebuild(s);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(reason(sub(7, "nope")), AckReason::UnknownChannel);
    EXPECT_FALSE(ctx.channel->penalties->get(7).has_value());
}

TEST_F(AdmissionTest, PenaltyEndSaturatesInsteadOfWrapping) {
    PenaltySettings s;
    s.threshold = 1;
    s.duration_ns = UINT64_MAX - 5;  // now + duration cannot be represented
    PenaltyTable table(s, clock);
    table.record_failure(9);
    EXPECT_EQ(table.get(9)->penalty_end_ns, UINT64_MAX);
    EXPECT_TRUE(table.is_blocked(9));  // a wrapped end would lie in the past and block nothing
}

TEST_F(AdmissionTest, TokenChannelsQueueGroupsAndTheTokenRecord) {
    const auto root = seeded_keypair(1), inter = seeded_keypair(2), subscriber = seeded_keypair(3);
    const uint64_t peer = bound_peer(subscriber);
    const uint64_t anonymous = 777;  // no bound entity
    const auto tokened = [&](ChannelConfig& c) { c.token_roots = {root.entity_id()}; };
    reg("open");
    reg("tok", tokened);
    reg("strict", [](ChannelConfig& c) { c.require_token = true; });  // no roots: refuses everyone
    reg("closed-groups", [](ChannelConfig& c) { c.queue_group_auth = QueueGroupAuth::Nobody; });
    reg("group-tok", [&](ChannelConfig& c) {
        c.token_roots = {root.entity_id()};
        c.queue_group_auth = QueueGroupAuth::GroupToken;
    });
    // A subscriber must have announced the model "llama": `peer` has, `unannounced` has not.
    reg("caps", [](ChannelConfig& c) {
        capability::CapabilityFilter f;
        f.require_models = {"llama"};
        c.subscribe_caps = std::make_shared<const capability::CapabilityFilter>(std::move(f));
    });
    const uint64_t unannounced = bound_peer(seeded_keypair(4));
    ctx.capabilities = folds::make_fold<folds::CapabilityState, folds::TagPostings>(nullptr, clock);
    folds::CapabilityIndexEntry announced;
    announced.envelope.node_id = peer;
    announced.envelope.seq = 1;
    announced.payload.tags = {"software.model.0.id=llama"};
    ASSERT_TRUE(folds::CapabilityIndex::upsert(*ctx.capabilities, std::move(announced)).has_value());

    const uint64_t now = clock->wall_secs();
    auto chain_for = [&](uint64_t hash) {
        auto chain = build_token_chain(now, root, &inter, subscriber.entity_id(), scope::subscribe, hash, 3600);
        EXPECT_TRUE(chain.has_value()) << std::string(to_string(chain.error()));
        if (!chain) return std::vector<uint8_t>{};
        auto bytes = chain->to_bytes();
        EXPECT_TRUE(bytes.has_value());
        return bytes ? *bytes : std::vector<uint8_t>{};
    };
    const auto tok_chain = chain_for(id("tok").hash());

    // Open channel: admitted; a chain that came along is not recorded (fast path).
    EXPECT_TRUE(sub(peer, "open", tok_chain).accepted);
    EXPECT_EQ(ctx.channel->subscriber_tokens->get(peer, id("open").hash()), nullptr);
    // Token channel with a real chain R -> I -> subscriber: admitted, recorded under the channel hash.
    EXPECT_TRUE(sub(peer, "tok", tok_chain).accepted);
    auto rec = ctx.channel->subscriber_tokens->get(peer, id("tok").hash());
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->verified_hash, id("tok").hash());
    EXPECT_EQ(rec->chain.tokens.size(), 2u);
    EXPECT_FALSE(rec->signatures_checked.load());
    EXPECT_TRUE(ctx.channel->guard->has_exact(peer, id("tok").hash()));
    EXPECT_TRUE(ctx.channel->roster->is_subscribed(peer, id("tok")));

    // Refusals: no chain, an undecodable chain, another channel's chain, unknown entity, no roots.
    auto bad_count = tok_chain;
    bad_count[0] = 9;
    auto short_chain = tok_chain;
    short_chain.pop_back();
    struct Row {
        uint64_t peer;
        std::string channel;
        std::vector<uint8_t> token;
        std::optional<std::string> group;
        bool accepted;
    };
    const Row rows[] = {
        {peer, "tok", {}, std::nullopt, false},
        {peer, "tok", bad_count, std::nullopt, false},
        {peer, "tok", short_chain, std::nullopt, false},
        {peer, "tok", chain_for(id("other").hash()), std::nullopt, false},
        {anonymous, "tok", tok_chain, std::nullopt, false},
        {peer, "strict", tok_chain, std::nullopt, false},
        {peer, "strict", {}, std::nullopt, false},
        {peer, "closed-groups", {}, std::string("g"), false},  // otherwise open
        {peer, "closed-groups", {}, std::nullopt, true},
        {anonymous, "open", {}, std::nullopt, true},
        {anonymous, "open", {}, std::string("g"), true},
        {peer, "group-tok", tok_chain, std::string("g"), false},  // valid for a channel, not for "C#Q"
        {peer, "group-tok", chain_for(queue_group_channel_hash("group-tok", "g")), std::string("g"), true},
        {peer, "caps", {}, std::nullopt, true},
        {unannounced, "caps", {}, std::nullopt, false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(sub(row.peer, row.channel, row.token, row.group).accepted, row.accepted)
            << row.channel << " token " << row.token.size() << " group " << row.group.value_or("-");
    // The group admission is cached under the channel hash, holding the group hash.
    auto grec = ctx.channel->subscriber_tokens->get(peer, id("group-tok").hash());
    ASSERT_NE(grec, nullptr);
    EXPECT_EQ(grec->verified_hash, queue_group_channel_hash("group-tok", "g"));
    EXPECT_EQ(queue_group_channel_hash("group-tok", "g"), channel_hash(std::string_view("group-tok#g")));

    // Unsubscribe: guard, token record and roster entry go; always accepted, also for a stranger.
    const Ack ack = handle_unsubscribe(ctx, peer, Unsubscribe{name("tok"), 99});
    EXPECT_TRUE(ack.accepted);
    EXPECT_EQ(ack.nonce, 99u);
    EXPECT_EQ(ctx.channel->subscriber_tokens->get(peer, id("tok").hash()), nullptr);
    EXPECT_FALSE(ctx.channel->guard->has_exact(peer, id("tok").hash()));
    EXPECT_FALSE(ctx.channel->roster->is_subscribed(peer, id("tok")));
    EXPECT_TRUE(handle_unsubscribe(ctx, 4242, Unsubscribe{name("never"), 1}).accepted);
}

TEST(EntityBindingTest, FirstBindingWinsAndNodeIdMustDerive) {
    peers::PeerEntityMap entities;
    peers::OriginNodeMap origins;
    const auto a = seeded_keypair(1), b = seeded_keypair(2);
    const uint64_t node = derive_node_id(a.entity_id());
    EXPECT_EQ(peers::bind_peer_entity(entities, origins, node + 1, a.entity_id()),
              peers::EntityBinding::NodeIdMismatch);
    EXPECT_FALSE(entities.contains(node + 1));
    EXPECT_EQ(peers::bind_peer_entity(entities, origins, node, a.entity_id()), peers::EntityBinding::Bound);
    EXPECT_EQ(origins.get(derive_origin_hash(a.entity_id())), node);
    EXPECT_EQ(peers::bind_peer_entity(entities, origins, node, a.entity_id()), peers::EntityBinding::AlreadyBound);
    // A node id already bound to another entity (a binding from elsewhere) keeps it.
    const uint64_t node_b = derive_node_id(b.entity_id());
    entities.insert_or_assign(node_b, a.entity_id());
    EXPECT_EQ(peers::bind_peer_entity(entities, origins, node_b, b.entity_id()), peers::EntityBinding::Refused);
    EXPECT_EQ(entities.get(node_b), a.entity_id());
    EXPECT_FALSE(origins.contains(derive_origin_hash(b.entity_id())));
}

}  // namespace
}  // namespace qel::zere::channel
