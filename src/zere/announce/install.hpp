#pragma once
// Puts the announce path on a node under construction: its component (clones of the node parts it
// uses), the greeting of a newly connected peer with the stored announcement, and the re-announce and
// NAT classification loops that the node's start runs.

#include <memory>

namespace qel::zere::node {
class ZereNode;
}

namespace qel::zere::announce {

struct AnnounceComponent;

std::shared_ptr<AnnounceComponent> build_announce_component(const node::ZereNode& node);
void install_announce_layer(const node::ZereNode& node, const std::shared_ptr<AnnounceComponent>& component);

}  // namespace qel::zere::announce
