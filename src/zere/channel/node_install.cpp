#include "zere/channel/node_install.hpp"

#include "zere/channel/channel_component.hpp"
#include "zere/channel/handler_table.hpp"
#include "zere/channel/membership_arm.hpp"
#include "zere/channel/publish.hpp"
#include "zere/channel/upkeep.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/receive/slots.hpp"

namespace qel::zere::channel {

void install_channel_layer(const node::ZereNode& node, const std::shared_ptr<ChannelComponent>& channel) {
    install_membership_arm(node, channel);
    channel->frame_delivery =
        install_channel_frame_delivery(*node.receive(), channel->handlers, node.peers()->peer_entity_ids);
    install_channel_auth_upkeep(*node.lifecycle()->start_registry, publish_state_of(node, *channel, channel->token_chains),
                                node.config().channel_auth_interval);
}

}  // namespace qel::zere::channel
