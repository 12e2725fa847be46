#pragma once
// Puts the stream layer into a built node: the stream bookkeeping of received data into the receive
// path's registration point, and the stream sweep into the heartbeat task's hooks (idle streams,
// the per-session limit, aged close records). The credit loop passes `after` to schedule its acks.

#include "zere/receive/stream_arms.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::zere::streams {

void install_stream_layer(const node::ZereNode& node, receive::AfterAdmit after = {});

}  // namespace qel::zere::streams
