#pragma once
// The channel authorisation upkeep: a background task of the node that re-verifies, once per period
// (30 s by default; the first sweep runs at once), every subscription resting on a token-requiring
// channel, with full signature checks, and revokes those that no longer verify (guard, roster,
// subscriber token cache). It sends nothing; a revoked subscriber just stops receiving. The publish
// path catches the same subscribers when something is published; this catches them without.
//
// Only peers with a known entity id are visited; a node without a token cache or a configuration
// registry never revokes anything here.

#include <cstddef>

#include "runtime/runtime.hpp"
#include "zere/channel/publish_check.hpp"
#include "zere/node/config.hpp"

namespace qel::zere::node {
class NodeShutdown;
class StartRegistry;
}  // namespace qel::zere::node

namespace qel::zere::channel {

// One sweep; the number of subscriptions it revoked.
size_t channel_auth_sweep(const ChannelPublishState& state);

// Sweeps at once, then every `period`, until the node shuts down.
rt::Task<void> channel_auth_upkeep_loop(node::NodeShutdown shutdown, ChannelPublishState state, node::Duration period);

// Hands the loop to the node's start (its ChannelAuthUpkeep slot); false when the slot is taken.
bool install_channel_auth_upkeep(node::StartRegistry& registry, ChannelPublishState state, node::Duration period);

}  // namespace qel::zere::channel
