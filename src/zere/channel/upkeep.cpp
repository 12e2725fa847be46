#include "zere/channel/upkeep.hpp"

#include <functional>
#include <utility>
#include <vector>

#include "runtime/node_clock.hpp"
#include "zere/channel/token_chain.hpp"
#include "zere/node/lifecycle.hpp"

namespace qel::zere::channel {

size_t channel_auth_sweep(const ChannelPublishState& state) {
    if (!state.token_cache || !state.registry || !state.peer_entity_ids) return 0;
    std::vector<std::pair<uint64_t, EntityId>> peers;
    state.peer_entity_ids->for_each([&](const uint64_t& n, const EntityId& e) { peers.emplace_back(n, e); });

    size_t revoked = 0;
    const RevocationFloors* floors = state.token_cache->revocation_floors().get();
    for (const auto& [node, entity] : peers) {
        for (const ChannelId& channel : state.roster->channels_of(node)) {
            const auto config = state.registry->get(channel.name().str());
            if (!config || !config->tokens_enforced()) continue;
            const uint64_t hash = channel.hash();
            bool keep = false;
            if (auto entry = state.subscriber_tokens ? state.subscriber_tokens->get(node, hash) : nullptr) {
                ChainPolicy policy{scope::subscribe, entry->verified_hash,           entity, config->token_roots,
                                   floors,           state.token_cache->skew_secs(), true};
                keep = verify_token_chain(entry->chain.tokens, policy, *state.clock) == kTokenChainOk;
            }
            if (keep) continue;
            revoke_subscriber(state, channel, node);
            ++revoked;
        }
    }
    return revoked;
}

namespace {

rt::Task<void> sweep_once(std::shared_ptr<const ChannelPublishState> state) {
    channel_auth_sweep(*state);
    co_return;
}

}  // namespace

rt::Task<void> channel_auth_upkeep_loop(node::NodeShutdown shutdown, ChannelPublishState state, node::Duration period) {
    std::shared_ptr<rt::NodeClock> clock = state.clock;
    auto shared = std::make_shared<const ChannelPublishState>(std::move(state));
    // A plain callable that hands the state to a free coroutine: the sweep's frame then owns its
    // own reference instead of pointing into the callable.
    std::function<rt::Task<void>()> body = [shared] { return sweep_once(shared); };
    co_await node::run_periodic(std::move(shutdown), std::move(clock), period, std::move(body),
                                /*immediate_first=*/true);
}

bool install_channel_auth_upkeep(node::StartRegistry& registry, ChannelPublishState state, node::Duration period) {
    auto shared = std::make_shared<const ChannelPublishState>(std::move(state));
    return registry.install(node::StartSlot::ChannelAuthUpkeep, [shared, period](const node::StartContext& ctx) {
        ChannelPublishState s = *shared;
        if (ctx.clock) s.clock = ctx.clock;
        std::vector<rt::Task<void>> tasks;
        tasks.push_back(channel_auth_upkeep_loop(ctx.shutdown, std::move(s), period));
        return tasks;
    });
}

}  // namespace qel::zere::channel
