#include "zere/channel/publish_check.hpp"

#include "runtime/node_clock.hpp"
#include "zere/channel/token_chain.hpp"

namespace qel::zere::channel {

void revoke_subscriber(const ChannelPublishState& state, const ChannelId& channel, uint64_t subscriber) {
    state.guard->revoke(subscriber, channel.name());
    state.roster->remove(channel, subscriber);
    if (state.subscriber_tokens) state.subscriber_tokens->take(subscriber, channel.hash());
}

bool check_subscriber(const ChannelPublishState& state, const DeliveryContext& ctx, uint64_t subscriber) {
    const uint64_t hash = ctx.channel.hash();

    // Visibility, counted on the gateway state whatever the later steps decide.
    std::optional<SubnetId> peer_subnet;
    if (!ctx.global() && state.peer_subnets) peer_subnet = state.peer_subnets->get(subscriber);
    if (!visibility_allows(ctx.visibility, state.own_subnet, peer_subnet, hash, state.exports.get())) return false;

    // The guard: the lock-free filter first, the verified set last.
    const AuthGuard& guard = *state.guard;
    if (!guard.bloom_may_contain(subscriber, hash)) return false;
    const bool exact = guard.has_exact(subscriber, hash);
    if (!guard.is_verified(Principal::node(subscriber), ctx.channel.name())) return false;
    if (!exact) state.guard->allow(subscriber, ctx.channel.name());

    if (!ctx.token_required) return true;

    bool keep = false;
    const auto entity =
        state.token_cache && state.peer_entity_ids ? state.peer_entity_ids->get(subscriber) : std::nullopt;
    const auto entry = entity && state.subscriber_tokens ? state.subscriber_tokens->get(subscriber, hash) : nullptr;
    if (entry) {
        const std::vector<EntityId> no_roots;
        const auto& roots = ctx.config ? ctx.config->token_roots : no_roots;
        const bool checked = entry->signatures_checked.load(std::memory_order_acquire);
        ChainPolicy policy{scope::subscribe,
                           entry->verified_hash,
                           *entity,
                           roots,
                           state.token_cache->revocation_floors().get(),
                           state.token_cache->skew_secs(),
                           !checked};
        if (verify_token_chain(entry->chain.tokens, policy, *state.clock) == kTokenChainOk) {
            if (!checked) entry->signatures_checked.store(true, std::memory_order_release);
            keep = true;
        }
    }
    if (keep) return true;
    revoke_subscriber(state, ctx.channel, subscriber);
    return false;
}

}  // namespace qel::zere::channel
