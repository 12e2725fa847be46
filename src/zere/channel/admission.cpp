#include "zere/channel/admission.hpp"

#include <fmt/format.h>

#include "base/xxh3.hpp"
#include "runtime/node_clock.hpp"
#include "zere/channel/token_chain.hpp"
#include "zere/folds/capability_queries.hpp"
#include "zere/identity/node_id.hpp"

namespace qel::zere::channel {

uint64_t queue_group_channel_hash(std::string_view channel, std::string_view group) noexcept {
    std::string joined;
    joined.reserve(channel.size() + 1 + group.size());
    joined.append(channel).push_back('#');
    joined.append(group);
    return xxh3_64(joined);
}

namespace {

Ack refuse(uint64_t nonce, AckReason reason) { return Ack{nonce, false, reason}; }

// The capability filter of a channel against the peer's announced tags in the capability index (an
// empty set when the peer has not announced).
bool capability_test(const AdmissionContext& ctx, uint64_t peer, const CapabilityFilterRef& filter) {
    if (filter == nullptr) return true;
    if (!ctx.capabilities) return filter->matches_tags({});
    return filter->matches_tags(capability::announced_tags(*ctx.capabilities, peer)->tags);
}

bool chain_verifies(const AdmissionContext& ctx, const std::optional<TokenChain>& chain, const ChannelConfig& config,
                    uint64_t hash, const EntityId& subject) {
    if (!chain || config.token_roots.empty()) return false;
    const auto& cache = ctx.channel->token_cache;
    ChainPolicy policy;
    policy.required_scope = scope::subscribe;
    policy.channel_hash = hash;
    policy.expected_subject = subject;
    policy.trust_roots = config.token_roots;
    policy.floors = cache ? cache->revocation_floors().get() : nullptr;
    policy.skew_secs = cache ? cache->skew_secs() : 0;
    policy.check_signatures = true;
    return verify_token_chain(chain->tokens, policy, *ctx.clock) == kTokenChainOk;
}

struct Decision {
    std::optional<AckReason> refusal;
    std::optional<TokenChain> chain_to_cache;
    uint64_t verified_hash = 0;
};

Decision decide(const AdmissionContext& ctx, uint64_t peer, const Subscribe& req) {
    const ChannelComponent& ch = *ctx.channel;
    const uint64_t nonce = req.nonce;
    (void)nonce;
    // 3. Without a registry the open-channel mode decides.
    if (!ch.registry) {
        switch (ch.settings.open_channel_mode) {
            case 0: ch.open_admission_flag->store(true, std::memory_order_release); return {};
            case 1: return {};
            default: return {AckReason::Unauthorized};
        }
    }
    // 4. Configuration.
    auto resolved = ch.registry->resolve_with_prefix(req.channel.str());
    if (!resolved) return {AckReason::UnknownChannel};
    const ChannelConfig& config = resolved->config;
    const uint64_t hash = channel_hash(req.channel);

    // 5. Visibility.
    std::optional<SubnetId> peer_subnet = ctx.peer_subnets ? ctx.peer_subnets->get(peer) : std::nullopt;
    if (!visibility_allows(config.visibility, ctx.own_subnet, peer_subnet, hash, ch.exports.get()))
        return {AckReason::Unauthorized};

    const std::optional<EntityId> entity = ctx.peer_entity_ids ? ctx.peer_entity_ids->get(peer) : std::nullopt;

    // 6. Owner-bound reply channels.
    if (config.origin_suffix_bound) {
        if (!entity || !resolved->prefix) return {AckReason::Unauthorized};
        const std::string_view name = req.channel.str();
        const std::string& prefix = *resolved->prefix;
        if (name.size() < prefix.size() || name.substr(0, prefix.size()) != prefix) return {AckReason::Unauthorized};
        const std::string expected = fmt::format("{:016x}", derive_origin_hash(*entity));
        if (name.substr(prefix.size()) != expected) return {AckReason::Unauthorized};
    }

    // 7. Token prerequisites and decoding.
    if (config.tokens_enforced() && !ch.token_cache) return {AckReason::Unauthorized};
    std::optional<TokenChain> chain;
    if (!req.token.empty()) chain = decode_subscribe_chain(req.token);

    // 8. Decision.
    const bool group_open = !req.queue_group || config.queue_group_auth == QueueGroupAuth::AnyAdmitted;
    if (!config.publish_caps && !config.subscribe_caps && !config.tokens_enforced() && group_open) return {};
    if (!entity) {
        if (!config.tokens_enforced() && group_open && capability_test(ctx, peer, config.subscribe_caps)) return {};
        return {AckReason::Unauthorized};
    }
    if (req.queue_group && config.queue_group_auth == QueueGroupAuth::Nobody) return {AckReason::Unauthorized};
    if (req.queue_group && config.queue_group_auth == QueueGroupAuth::GroupToken) {
        const uint64_t group_hash = queue_group_channel_hash(req.channel.str(), *req.queue_group);
        if (!chain_verifies(ctx, chain, config, group_hash, *entity) ||
            !capability_test(ctx, peer, config.subscribe_caps))
            return {AckReason::Unauthorized};
        return {std::nullopt, std::move(chain), group_hash};
    }
    if (!capability_test(ctx, peer, config.subscribe_caps)) return {AckReason::Unauthorized};
    if (config.tokens_enforced() && !chain_verifies(ctx, chain, config, hash, *entity))
        return {AckReason::Unauthorized};
    return {std::nullopt, std::move(chain), hash};
}

}  // namespace

namespace {

// An RPC reply channel: owner-bound, so its check is a name compare with the peer's pinned identity.
// Its subscriptions neither count strikes nor are refused by them: a peer that retries refused
// subscriptions of other channels must still be able to take the answers of its calls.
bool is_reply_channel(const ChannelComponent& ch, const Subscribe& req) {
    if (!ch.registry) return false;
    auto resolved = ch.registry->resolve_with_prefix(req.channel.str());
    return resolved && resolved->config.origin_suffix_bound;
}

}  // namespace

Ack admit_subscribe(const AdmissionContext& ctx, uint64_t peer, const Subscribe& req) {
    ChannelComponent& ch = *ctx.channel;
    const bool reply_channel = is_reply_channel(ch, req);
    // 1. Strikes.
    if (!reply_channel && ch.penalties->is_blocked(peer)) return refuse(req.nonce, AckReason::RateLimited);
    // 2. Channel limit.
    const ChannelId id(req.channel);
    if (!ch.roster->is_subscribed(peer, id) && ch.roster->channel_count(peer) >= ch.settings.max_channels_per_peer)
        return refuse(req.nonce, AckReason::TooManyChannels);

    Decision d = decide(ctx, peer, req);
    if (d.refusal) {
        if (!reply_channel && (*d.refusal == AckReason::Unauthorized || *d.refusal == AckReason::UnknownChannel))
            ch.penalties->record_failure(peer);
        return refuse(req.nonce, *d.refusal);
    }
    // 9. Token record, under the channel hash (the publish check, the upkeep and Unsubscribe look it
    // up there), holding the hash the chain was checked against.
    if (d.chain_to_cache) ch.subscriber_tokens->insert(peer, id.hash(), std::move(*d.chain_to_cache), d.verified_hash);
    // 10. Admission.
    ch.guard->allow(peer, req.channel);
    ch.roster->add(id, peer, req.queue_group);
    if (!reply_channel) ch.penalties->clear(peer);
    return Ack{req.nonce, true, std::nullopt};
}

Ack handle_unsubscribe(const AdmissionContext& ctx, uint64_t peer, const Unsubscribe& req) {
    ChannelComponent& ch = *ctx.channel;
    const ChannelId id(req.channel);
    ch.guard->revoke(peer, req.channel);
    (void)ch.subscriber_tokens->take(peer, id.hash());
    ch.roster->remove(id, peer);
    return Ack{req.nonce, true, std::nullopt};
}

}  // namespace qel::zere::channel
