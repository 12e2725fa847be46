#pragma once
// The wiring steps of the node's assembly: each puts one mechanism on a node under construction,
// handing it the parts of the node it works on. Only the assembly's own units include this.

#include <memory>

#include "zere/receive/stream_arms.hpp"

namespace qel::zere::announce {
struct AnnounceComponent;
}
namespace qel::zere::channel {
struct ChannelComponent;
}
namespace qel::zere::node {
class ZereNode;
}

namespace qel::zere::control {
struct ControlContext;
}

namespace qel::zere::assembly {

// The session refresh of the peer liveness hooks sends the node's pingwave burst, so that a bring-up
// (1 extra round), a recovered peer and the capability re-announcement (0 extra rounds) each send a
// debounced burst to the direct peers. A second call changes nothing (false).
bool install_observers(const node::ZereNode& node);

// The stream bookkeeping of received data into the receive path's registration point (`after` runs
// once a packet is admitted: the credit loop schedules its acks there), and the stream sweep into the
// heartbeat task's hooks (idle streams, the per-session limit, aged close records).
void install_stream_layer(const node::ZereNode& node, receive::AfterAdmit after = {});

// NAT traversal: hands the traversal component its node parts and advert source, and installs the
// 0x0D01 handler, the punch datagram handler and the direct-path upgrade pass.
void install_traversal(node::ZereNode& node);

// Channels: the 0x0A00 membership arm, the delivery of channel frames to registered handlers, and the
// authorisation upkeep task the node's start runs.
void install_channel_layer(const node::ZereNode& node, const std::shared_ptr<channel::ChannelComponent>& channel);

// Control: the 0x0C00 announcement arm and the 0x0C01 departure arm share one context (and so one seen
// table, one rate table and one notice sequence); the node's peer-loss hook starts departure notices
// through it.
void install_control(const node::ZereNode& node);

// The announce path: its component (clones of the node parts it uses), the greeting of a newly
// connected peer with the stored announcement, and the re-announce and NAT classification loops that
// the node's start runs.
std::shared_ptr<announce::AnnounceComponent> build_announce_component(const node::ZereNode& node);
void install_announce_layer(const node::ZereNode& node, const std::shared_ptr<announce::AnnounceComponent>& c);

// The organisation component's scoped side over the node's organisation index: the 0x0C04 receiver
// (relaying every checked record, applying those of audiences the node holds), the index expiry loop
// with the routing producers in the IndexExpiry start slot, and the organisation routing task over
// the routing entries in the OrgRouting slot. Leaves the side empty on a node built with another index.
void install_org_scoped(const node::ZereNode& node);

// With the sensing switch on: builds the sensing plane (and, with a producer cap, its producer interest
// table) and points its seams at the node's routed send and sensing change watch.
void install_sensing_plane(const node::ZereNode& node);
// Points the sensing plane at the node's served RPC services, once they exist.
void link_sensing_served_services(const node::ZereNode& node);
// The control arms' sensing steps (accepted announcements, departed nodes) on a node with the plane.
void add_sensing_control_hooks(const node::ZereNode& node, control::ControlContext& ctx);

}  // namespace qel::zere::assembly
