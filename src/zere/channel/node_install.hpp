#pragma once
// Puts the channel layer on a node under construction: the 0x0A00 membership arm, the delivery of
// channel frames to registered handlers, and the authorisation upkeep task the node's start runs.

#include <memory>

namespace qel::zere::node {
class ZereNode;
}

namespace qel::zere::channel {

struct ChannelComponent;

void install_channel_layer(const node::ZereNode& node, const std::shared_ptr<ChannelComponent>& channel);

}  // namespace qel::zere::channel
