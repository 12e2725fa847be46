#pragma once
// The publish-time subscriber check: before a publish sends anything, every subscriber of its roster
// snapshot must still be allowed to see the channel from where it sits in the subnet hierarchy, must
// still be recorded in the authorisation guard, and - on a channel that requires tokens - must still
// hold a token chain that verifies. A subscriber whose chain no longer verifies (or that has none, or
// whose entity id is unknown) is revoked: taken out of the guard, the roster and the subscriber token
// cache, so later publishes no longer see it. Visibility and guard refusals only skip it.
//
// ChannelPublishState is what publishing, this check and the authorisation upkeep read of the node;
// the channel component hands it out, tests build it from parts.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/keyed_hash.hpp"
#include "base/sharded_map.hpp"
#include "zere/channel/auth_guard.hpp"
#include "zere/channel/config_registry.hpp"
#include "zere/channel/publish_frame.hpp"
#include "zere/channel/roster.hpp"
#include "zere/channel/subscriber_tokens.hpp"
#include "zere/folds/capability_index.hpp"
#include "zere/identity/token.hpp"
#include "zere/node/channel_name.hpp"
#include "zere/peers/peers.hpp"

namespace qel::rt {
class NodeClock;
}

namespace qel::zere::channel {

// The chains this node holds for publishing, by channel hash.
using TokenChainsByChannel = ShardedMap<uint64_t, TokenChain, KeyedHash<uint64_t>>;

struct ChannelPublishState {
    std::shared_ptr<ChannelConfigRegistry> registry;  // none: no channel has a configuration
    std::shared_ptr<ChannelRoster> roster;
    std::shared_ptr<AuthGuard> guard;
    std::shared_ptr<SubnetExportTable> exports;  // the subnet gateway state; none: no gateway
    std::shared_ptr<SubscriberTokenCache> subscriber_tokens;
    std::shared_ptr<const TokenCache> token_cache;             // none: the node has no token cache
    std::shared_ptr<TokenChainsByChannel> token_chains;        // none: holds no chains
    std::shared_ptr<const peers::PeerSubnetMap> peer_subnets;  // none: no subnet entries
    std::shared_ptr<const peers::PeerEntityMap> peer_entity_ids;
    SubnetId own_subnet = 0;
    ChannelVisibility default_visibility = ChannelVisibility::Global;
    EntityId own_entity{};
    std::shared_ptr<rt::NodeClock> clock;
    PublishSendContext send;
    // The capability index and this node's id: the node's own announced tags, which `publish_caps`
    // tests (an empty set until the node has announced, or without an index).
    std::shared_ptr<folds::CapabilityFold> capabilities;
    uint64_t own_node_id = 0;
};

// Computed once per publish.
struct DeliveryContext {
    ChannelId channel;
    ChannelVisibility visibility = ChannelVisibility::Global;
    bool token_required = false;
    std::optional<ChannelConfig> config;

    bool global() const noexcept { return visibility == ChannelVisibility::Global; }
};

// True: deliver to `subscriber` on this publish. Counts the visibility decision on the gateway state,
// re-records a verified pair that lost its exact entry, raises the cached chain's signatures-checked
// flag after its first full verification, and revokes a subscriber whose chain does not verify.
bool check_subscriber(const ChannelPublishState& state, const DeliveryContext& ctx, uint64_t subscriber);

// Revokes `subscriber` from `channel`: guard, roster, then the subscriber token cache entry.
void revoke_subscriber(const ChannelPublishState& state, const ChannelId& channel, uint64_t subscriber);

}  // namespace qel::zere::channel
