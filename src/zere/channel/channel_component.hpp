#pragma once
// The channel part of a node: the tables of its channels as a publisher (roster, configuration
// registry, subnet export table, authorisation guard, subscriber token cache, strike table) and as a
// subscriber (pending membership requests), with the settings admission applies. Tasks and hooks hold
// clones of the parts they use.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "zere/channel/auth_guard.hpp"
#include "zere/channel/config_registry.hpp"
#include "zere/channel/handler_table.hpp"
#include "zere/channel/membership_client.hpp"
#include "zere/channel/penalty_table.hpp"
#include "zere/channel/publish_check.hpp"
#include "zere/channel/roster.hpp"
#include "zere/channel/subscriber_tokens.hpp"
#include "zere/identity/token.hpp"

namespace qel::rt {
class NodeClock;
}

namespace qel::zere::channel {

struct ChannelSettings {
    // Channels one peer may hold on this node; a channel it already holds is exempt.
    uint64_t max_channels_per_peer = 1024;
    // Used when the node has no registry: 0 admits (and raises the open-admission flag), 1 admits,
    // anything else refuses.
    uint8_t open_channel_mode = 0;
    bool with_registry = true;
    bool with_subnet_gateway = false;
    bool with_token_context = true;
    std::chrono::nanoseconds membership_ack_timeout = std::chrono::seconds(5);
    PenaltySettings penalties;
};

struct ChannelComponent {
    ChannelSettings settings;
    std::shared_ptr<ChannelRoster> roster;
    std::shared_ptr<ChannelConfigRegistry> registry;  // null: the open-channel mode decides
    std::shared_ptr<SubnetExportTable> exports;       // null: no subnet gateway
    std::shared_ptr<AuthGuard> guard;
    std::shared_ptr<SubscriberTokenCache> subscriber_tokens;
    // Tokens this node holds, with the revocation floors and clock-skew allowance that every chain
    // verification of the node applies. Null: the node verifies no tokens (token channels refuse).
    std::shared_ptr<TokenCache> token_cache;
    std::shared_ptr<PenaltyTable> penalties;
    std::shared_ptr<MembershipAcks> pending_acks;
    // Raised once when open-channel mode 0 admits a subscription; never cleared.
    std::shared_ptr<std::atomic<bool>> open_admission_flag;
    // Subscriber side: the handlers of the channels this node listens on, and the receive path's
    // delivery over them (its counter of frames dropped for want of a bound sender).
    std::shared_ptr<ChannelHandlerTable> handlers;
    std::shared_ptr<ChannelFrameDelivery> frame_delivery;
    // Publisher side: the token chains this node presents when it publishes, by channel hash.
    std::shared_ptr<TokenChainsByChannel> token_chains;
};

std::shared_ptr<ChannelComponent> build_channel(ChannelSettings settings, std::shared_ptr<rt::NodeClock> clock);

}  // namespace qel::zere::channel
